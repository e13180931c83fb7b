/*
 * qe_util.cpp - operations on whole queue entries: release with the stored
 * copy, duplication, the data coding scheme to send and to read, the text
 * block handed to external programs and the packing of alphanumeric
 * addresses.
 *
 * A duplicate owns only what it allocated itself. The source entry's
 * part lists, proxy and report-proxy data and pending operation stay with
 * the source (the copy gets its own operation only through op_dup), so
 * the two entries can be freed in any order without freeing anything
 * twice.
 */
#include "queuetype.h"

#include <climits>
#include <cstring>
#include <string>

#include "connector.h"
#include "gsm.h"
#include "qe_db.h"
#include "qe_slots.h"
#include "recode.h"
#include "scoped.h"
#include "xstring.h"
#include "xtime.h"

namespace {

connectorchild_t *view_cc(const connectorthread_t *ct)
{
  return ct != nullptr ? ct->cc : nullptr;
}

connector_t *view_connector(const connectorthread_t *ct)
{
  connectorchild_t *cc = view_cc(ct);
  return cc != nullptr ? cc->connector : nullptr;
}

const char *cc_label(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const rotate_params_t *cc_rotate(const connectorchild_t *cc)
{
  return cc != nullptr && cc->connector != nullptr ? &cc->connector->rotate_params : nullptr;
}

// ---- the block for external programs ---------------------------------------

// A value that holds a control byte cannot go into a "key TAB value" line:
// a line feed would start a line of the program's choosing (a forged
// USERNAME or ROUTE), a TAB would shift the value.
bool line_safe(const char *text, int len)
{
  for (int i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c == 0x7F)
      return false;
  }
  return true;
}

struct block {
  connectorchild_t *cc;
  vbuf_t *out;

  void key(int key)
  {
    if (out->len > 0)
      vbuf_appendbyte(out, '\n');
    vbuf_appendint(out, key);
    vbuf_appendbyte(out, '\t');
  }

  void text(int k, const char *value, int len)
  {
    if (value == nullptr)
      len = 0;
    if (!line_safe(value, len)) {
      // Logged whatever the connector's level: it may be an attack.
      xlog(XF_GENERAL + XL_WARNING,
           "%s: %s value of key %d holds a control character, left out of the block\n",
           "qe_print", cc_label(cc), k);
      return;
    }
    key(k);
    if (len > 0)
      vbuf_append2(out, value, len);
  }

  void hex(int k, const void *value, int len)
  {
    key(k);
    if (value != nullptr && len > 0)
      vbuf_appendhex2(out, value, len);
  }

  void number(int k, long long value)
  {
    key(k);
    vbuf_appendint64(out, value);
  }

  template <qe_slots::Slot S> void slot(int k, const S &s)
  {
    int len = 0;
    qe_slots::View v(s);
    const char *value = yrp_option_get2(v, &len);
    if (value != nullptr)
      text(k, value, len);
  }
};

bool print_hex_key(int key)
{
  switch (key) {
  case YRP_KEY_SOURCESUBADDRESS:
  case YRP_KEY_DESTSUBADDRESS:
  case YRP_KEY_HEADER:
  case YRP_KEY_REFERENCES:
  case YRP_KEY_QUOTEDREPLY:
  case YRP_KEY_ITSSESSIONINFO:
  case YRP_KEY_XSER_EXTRA:
  case YRP_KEY_SMPP_DLR_TEXT:
  case YRP_KEY_ORIGINAL_UDH:
    return true;
  default:
    return false;
  }
}

// Keys written from the connector's view after the list.
bool print_later_key(int key)
{
  switch (key) {
  case 2: case 3: case 4: case 8: case 9: case 10: case 14: case 19: case 28: case 43:
    return true;
  default:
    return false;
  }
}

// The source slot's type, value and text, as a NEW option: what
// yrp_option_init_from gives, without formatting the numbers again. A
// deleted value is not carried over, as the list's deleted options are
// not: the copy's slot is unset.
template <qe_slots::Slot S> void copy_slot(S &dst, const S &src)
{
  if (src.valuetype == YRP_TYPE_NONE || qe_slots::slot_isdeleted(src)) {
    qe_slots::slot_init(dst);
    return;
  }
  qe_slots::slot_copy(dst, src);
  dst.state = YRP_STATE_NEW;
  dst.flags = 0;
}

} // namespace

extern "C" {

/* ---- release ----------------------------------------------------------------- */

void qe_unlink(QE *qe, int how)
{
  if (qe != nullptr)
    qe_db_remove(qe, how);
}

void qe_free2(QE *qe, int unlink)
{
  if (qe == nullptr)
    return;
  if (unlink == 1)
    qe_db_remove_freed(qe);
  if (qe_domaininfo(qe) != nullptr)
    dns_releasedomain(qe_domaininfo(qe));
  qe_free0(qe);
}

void qe_free(QE *qe)
{
  qe_free2(qe, 1);
}

void qe_addendtime(QE *qe)
{
  if (qe == nullptr)
    return;
  time_t secs = 0;
  long usecs = 0;
  xgettime2(&secs, &usecs);
  qe_option_addint(qe, YRP_KEY_ENDSECS, (int)secs);
  qe_option_addint(qe, YRP_KEY_ENDMSECS, (int)(usecs / 1000));
}

/* ---- duplication ------------------------------------------------------------------ */

QE *qe_duplicate(const QE *src)
{
  if (src == nullptr)
    return nullptr;
  // Every member starts as the source's; what the copy must not share is
  // replaced below.
  QE *copy = static_cast<QE *>(kjo_malloc(sizeof(QE)));
  qe_note_created();
  memcpy(static_cast<void *>(copy), static_cast<const void *>(src), sizeof *copy);

  // Not carried over: the id (the copy gets its own), and what belongs to
  // the source's journey.
  copy->id_private = 0;
  copy->id_s[0] = '\0';
  copy->mms = nullptr;
  copy->url = nullptr;
  // Owned by the source alone: copying the pointers would free them twice.
  copy->parts = nullptr;
  copy->proxydata = nullptr;
  copy->proxydata_free = nullptr;
  copy->op = nullptr;
  copy->op_free = nullptr;
  if (src->op_dup != nullptr && src->op != nullptr) {
    copy->op = src->op_dup(src->op);
    copy->op_free = src->op_free;
  }

  // Slots with their own texts (the memcpy left them pointing at the
  // source's storage).
  qe_slots::for_each_slot(
      [copy, src](int, auto slot) { copy_slot(copy->*slot, src->*slot); });

  vbuf_init0(&copy->remoteip);
  vbuf_appendbuf(&copy->remoteip, &src->remoteip);
  // The side record: its texts and XUSERNAME; the rest is the source's
  // journey or the source's own. None when nothing is carried.
  copy->rare = nullptr;
  if (src->rare != nullptr) {
    qe_rare_t *rare = qe_rare(copy);
    const qe_rare_t *from = src->rare;
    bool any = from->xusername.len > 0;
    qe_slots::for_each_rare_slot([rare, from, &any](int, auto slot) {
      copy_slot(rare->*slot, from->*slot);
      any = any || !qe_slots::slot_isdeleted(rare->*slot);
    });
    vbuf_appendbuf(&rare->xusername, &from->xusername);
    if (!any) {
      vbuf_freeptr(&rare->xusername);
      kjo_free(rare);
      copy->rare = nullptr;
    }
  }
  copy->udh = udh_duplicate(src->udh);

  copy->oh = yrp_oh_t{}; // its array comes with its first option
  for (int i = 0; i < src->oh.noptions; i++) {
    const yrp_option_t *o = src->oh.options[i];
    if (o->key > 0 && !yrp_option_isdeleted(o))
      yrp_oh_add0(&copy->oh, yrp_option_dup(o));
  }
  // The source's lock may be held right now: the copy's starts afresh.
  memset(static_cast<void *>(&copy->lock_own), 0, sizeof copy->lock_own);
  pthread_mutex_init(&copy->lock_own.mutex, nullptr);
  copy->lock = &copy->lock_own;
  return copy;
}

/* ---- data coding ---------------------------------------------------------------- */

int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode)
{
  connectorchild_t *cc = view_cc(ct);
  const connector_t *c = view_connector(ct);
  const char *label = cc_label(cc);
  const rotate_params_t *rp = cc_rotate(cc);
  const int level = XF_GENERAL + XL_DEBUG2;
  if (qe == nullptr) {
    xlog_cb(connectorchild_logcheck, cc, rp, level, "%s: %s no qe, return -1\n", __func__, label);
    return -1;
  }
  int force_dcs = c != nullptr ? c->force_dcs : -1;
  if (force_dcs >= 0) {
    xlog_cb(connectorchild_logcheck, cc, rp, level, "%s: %s connector force_dcs, return %d\n",
            __func__, label, force_dcs);
    return force_dcs;
  }
  int dcs = qe_slots::slot_getint(qe->dcs, -1);
  if (dcs >= 0) {
    xlog_cb(connectorchild_logcheck, cc, rp, level, "%s: %s qe->dcs, return %d\n", __func__, label,
            dcs);
    return dcs;
  }
  int flags0 = ct != nullptr ? ct->connector_flags[0] : 0;
  int flags1 = ct != nullptr ? ct->connector_flags[1] : 0;
  bool subunit = (flags0 & CONNF_USESUBUNIT) != 0;
  int cls = qe_slots::slot_isdeleted(qe->msgclass) || subunit
                ? 1
                : qe_slots::slot_getint(qe->msgclass, 1) & 3;
  int base = 0;
  if (c != nullptr && (c->protocol == PROTOCOL_CIMD2 || c->protocol == PROTOCOL_SMPP)) {
    if (charcode == CHARCODE_GSM7)
      base = c->dcs_for_ia5;
    else if (charcode == CHARCODE_LATIN1)
      base = c->dcs_for_latin1;
  }
  int result;
  switch (charcode) {
  case CHARCODE_8BIT:
    result = subunit || (flags0 & CONNF_CDMA) || (flags1 & CONNF2_USE_DCS4_FOR_8BIT) ? 4
                                                                                   : cls | 0xF4;
    break;
  case CHARCODE_UCS2:
    result = cls == 1 ? 8 : cls | 0x18;
    break;
  case CHARCODE_UNKNOWN:
  case CHARCODE_GSM7:
  case CHARCODE_LATIN1: {
    int force_text = c != nullptr ? c->force_dcs_text : -1;
    result = cls == 1 ? (force_text >= 0 ? force_text : base) : cls | 0xF0;
    break;
  }
  default:
    result = base;
    break;
  }
  xlog_cb(connectorchild_logcheck, cc, rp, level,
          "%s: %s normal return for charcode %d, return %d\n", __func__, label, charcode, result);
  return result;
}

void qe_parsedcs(QE *qe, int dcs)
{
  if (qe == nullptr)
    return;
  int cls = dcs & 3;
  int charcode;
  if (dcs >= 128) {
    charcode = (dcs & 4) ? CHARCODE_8BIT : CHARCODE_UNKNOWN;
    int group = (dcs >> 4) & 0xF;
    // Message-waiting groups: the coding carries the indication itself.
    if (group == 0xC || group == 0xD)
      qe_option_addint(qe, YRP_KEY_DCS, dcs);
  } else {
    if (!(dcs & 16))
      cls = 1;
    switch (dcs & 15) {
    case 1: charcode = CHARCODE_GSM7; break;
    case 3: charcode = CHARCODE_LATIN1; break;
    case 2: case 4: charcode = CHARCODE_8BIT; break;
    case 8: charcode = CHARCODE_UCS2; break;
    default: charcode = CHARCODE_UNKNOWN; break;
    }
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Converted dcs %d to msgclass %d / charcode %d\n", __func__, dcs,
       cls, charcode);
  if (cls != 1)
    qe_option_addint(qe, YRP_KEY_MSGCLASS, cls);
  if (charcode != CHARCODE_UNKNOWN)
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, charcode);
  qe_option_replaceint(qe, YRP_KEY_ORIGINAL_DCS, dcs);
  if (charcode != CHARCODE_UNKNOWN)
    qe_option_replaceint(qe, YRP_KEY_ORIGINAL_CHARCODE, charcode);
}

int charcode_other(int charcode, int text_charcode)
{
  if (charcode == CHARCODE_UNKNOWN || charcode == CHARCODE_GSM7 || charcode == CHARCODE_LATIN1) {
    if (text_charcode > 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: text_charcode is %d (%s), returning that\n", __func__,
           text_charcode, charset_name(text_charcode));
      return text_charcode;
    }
  } else if (charcode == CHARCODE_UCS2 && text_charcode == CHARCODE_UTF8) {
    return CHARCODE_UTF8;
  } else if (charcode == CHARCODE_UTF8 && text_charcode == CHARCODE_UCS2) {
    return CHARCODE_UCS2;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: incoming charcode is %d (%s), returning that\n", __func__,
       charcode, charset_name(charcode));
  return charcode;
}

/* ---- the block for external programs ------------------------------------------- */

void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *vbuf, const vbuf_t *sourceaddr,
              const vbuf_t *destaddr)
{
  if (vbuf == nullptr)
    return;
  vbuf_init(vbuf);
  if (qe == nullptr)
    return;
  connectorchild_t *cc = view_cc(ct);
  connector_t *c = view_connector(ct);
  int flags0 = ct != nullptr ? ct->connector_flags[0] : 0;
  int flags1 = ct != nullptr ? ct->connector_flags[1] : 0;
  block b{cc, vbuf};

  b.text(YRP_KEY_ID, qe->id_s, (int)strlen(qe->id_s));
  b.slot(YRP_KEY_MSGTYPE, qe->msgtype);
  if (qe_slots::slot_getint(qe->msgmode, -1) > 0)
    b.slot(YRP_KEY_MESSAGEMODE, qe->msgmode);
  b.slot(YRP_KEY_CONNECTOR, qe->connector);

  yrp_oh_sort(&qe->oh);
  bool system_options = (flags0 & (int)CONNF_SYSTEM_OPTIONS) != 0;
  bool custom_out = (flags1 & CONNF2_ALLOW_CUSTOM_OPTIONS_OUT) != 0;
  for (int i = 0; i < qe->oh.noptions; i++) {
    yrp_option_t *o = qe->oh.options[i];
    int key = o->key;
    if (key <= 0 || yrp_option_isdeleted(o) || print_later_key(key))
      continue;
    if (!system_options && yrp_issystemkwh(yrp_getkwhfromkey(key)))
      continue;
    if (!custom_out && (key == YRP_KEY_SMPPOPTION || key == YRP_KEY_CUSTOM_OPTION))
      continue;
    int len = 0;
    const char *value = yrp_option_get2(o, &len);
    if (print_hex_key(key)) {
      b.hex(key, value, len);
    } else if (key == YRP_KEY_KEYWORD) {
      unsigned keylen = 0;
      char *keyword = connector_getkeyword(c, qe, &keylen);
      if (keyword != nullptr)
        b.hex(key, keyword, (int)keylen);
      kjo_free(keyword);
    } else if (key == YRP_KEY_CUSTOM_OPTION) {
      vbuf_t custom;
      vbuf_init0(&custom);
      yrp_option_print(o, &custom, YRP_FLAG_CUSTOM_OPTION);
      b.text(key, custom.ptr, (int)custom.len);
      vbuf_freeptr(&custom);
    } else {
      b.text(key, value, len);
    }
  }

  if (sourceaddr != nullptr && sourceaddr->len > 0) {
    b.text(YRP_KEY_SOURCEADDR, sourceaddr->ptr, (int)sourceaddr->len);
    int ton = connector_getaddrton(c, qe, 0, 1, sourceaddr);
    int npi = connector_getaddrnpi(c, qe, 0, 1, sourceaddr);
    if (ton != -1)
      b.number(YRP_KEY_SOURCEADDRTON, ton);
    if (npi != -1)
      b.number(YRP_KEY_SOURCEADDRNPI, npi);
  }
  if (destaddr != nullptr && destaddr->len > 0) {
    b.text(YRP_KEY_DESTADDR, destaddr->ptr, (int)destaddr->len);
    int ton = connector_getaddrton(c, qe, 1, 1, destaddr);
    int npi = connector_getaddrnpi(c, qe, 1, 1, destaddr);
    if (ton != -1)
      b.number(YRP_KEY_DESTADDRTON, ton);
    if (npi != -1)
      b.number(YRP_KEY_DESTADDRNPI, npi);
  }
  int dlr = connector_dlrvalue(cc, qe, sourceaddr != nullptr ? vbuf_notnull(sourceaddr) : "",
                               destaddr != nullptr ? vbuf_notnull(destaddr) : "");
  if (dlr > 0)
    b.number(YRP_KEY_DLR, dlr);
  int pid = connector_getprotocolid(c, qe, 0);
  if (pid > 0)
    b.number(YRP_KEY_PROTOCOLID, pid);

  if ((flags0 & CONNF_PRESERVESAR) && qe->udh != nullptr)
    qe->udh->flags |= UDH_FLAG_CONCAT_ALWAYS;
  char udhbuf[4096];
  vbuf_t udhhex;
  vbuf_initbuf(&udhhex, udhbuf, sizeof udhbuf);
  if (udh_generatehex(qe->udh, &udhhex) > 0) {
    b.key(YRP_KEY_UDH);
    vbuf_appendbuf(vbuf, &udhhex);
  }
  vbuf_freeptr(&udhhex);

  int len = 0;
  const char *value =
      qe_slots::slot_get2(qe_slots::text_slot(qe, *qe_slots::row_of(YRP_KEY_SOURCESUBADDRESS)), &len);
  if (value != nullptr)
    b.hex(YRP_KEY_SOURCESUBADDRESS, value, len);
  if (qe->remoteip.len > 0)
    b.text(YRP_KEY_REMOTEIP, qe->remoteip.ptr, (int)qe->remoteip.len);
  b.slot(YRP_KEY_ROUTE, qe->route);
  b.slot(YRP_KEY_SMSCID, qe->smscid);
  b.slot(YRP_KEY_USERNAME, qe->username);
  if (const vbuf_t *xuser = qe_xusername(qe); xuser->len > 0)
    b.text(YRP_KEY_XUSERNAME, xuser->ptr, (int)xuser->len);

  int vp = connector_get_vp(c, qe);
  if (vp != INT_MIN)
    b.number(YRP_KEY_VP, vp);
  b.slot(YRP_KEY_SMSCOP, qe->smscop);
  b.slot(YRP_KEY_MSGCLASS, qe->msgclass);
  if (qe_slots::slot_getint(qe->yrpstatus, 0) > 0)
    b.slot(YRP_KEY_STATUS, qe->yrpstatus);

  if (qe_slots::slot_getint(qe->startsecs, -1) >= 0)
    b.slot(YRP_KEY_STARTSECS, qe->startsecs);
  if (qe_slots::slot_getint(qe->startmsecs, -1) >= 0)
    b.slot(YRP_KEY_STARTMSECS, qe->startmsecs);
  if (qe->endsecs >= 0)
    b.number(YRP_KEY_ENDSECS, qe->endsecs);
  if (qe->endmsecs >= 0)
    b.number(YRP_KEY_ENDMSECS, qe->endmsecs);
  b.slot(YRP_KEY_QPRIORITY, qe->qpriority);
  b.slot(YRP_KEY_ORIGSOURCEADDR, qe->origsourceaddr);
  b.slot(YRP_KEY_ORIGDESTADDR, qe->origdestaddr);

  if (!qe_slots::slot_isdeleted(qe->message)) {
    char msgbuf[4096];
    vbuf_t out;
    vbuf_initbuf(&out, msgbuf, sizeof msgbuf);
    int charcode = connector_getcharcode(c, qe);
    int used = charcode;
    connector_formatmessage_out(cc, qe, charcode, &used, &out);
    b.number(YRP_KEY_CHARCODE, used);
    int dcs = qe_calculate_dcs(ct, qe, used);
    if (dcs >= 0)
      b.number(YRP_KEY_DCS, dcs);
    b.hex(YRP_KEY_MESSAGE, out.ptr, (int)out.len);
    vbuf_freeptr(&out);
  }
  vbuf_appendbyte(vbuf, '\n');
  xlog_cb(connectorchild_logcheck, cc, cc_rotate(cc), XF_GENERAL + XL_DEBUG,
          "%s: %s QE block: `%s'\n", __func__, cc_label(cc), vbuf_notnull(vbuf));
}

/* ---- addresses -------------------------------------------------------------------- */

void encode_alphanumeric_address(const char *addr, vbuf_t *dest)
{
  if (addr == nullptr || dest == nullptr)
    return;
  encode_alphanumeric_address2(addr, (int)strlen(addr), dest);
}

void encode_alphanumeric_address2(const char *gsm, int len, vbuf_t *dest)
{
  if (gsm == nullptr || len < 0 || dest == nullptr)
    return;
  std::string packed((size_t)(2 * GSM_PACKED_OCTETS(len, 0) + 1), '\0');
  int semioctets = gsm_encode(gsm, packed.data(), len, 0);
  vbuf_append2(dest, vbuf_hex[semioctets & 0xFF], 2);
  vbuf_append(dest, packed.c_str());
}

void encode_alphanumeric_latin1(const char *addr, vbuf_t *dest)
{
  if (addr == nullptr || dest == nullptr)
    return;
  // The converted text holds "@" as code 0: its length, not a NUL, ends it.
  stack_vbuf<64> gsm;
  conv_iso88591_to_gsm(addr, (int)strlen(addr), gsm, '?');
  encode_alphanumeric_address2(gsm.c_str(), (int)gsm->len, dest);
}

} // extern "C"
