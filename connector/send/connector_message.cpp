/*
 * connector_message.cpp - the generic message record (message_t) that
 * driver libraries and HTTP client connectors work on, converted to and
 * from queue entries.
 *
 * Outgoing, qe_unpack applies the connector's rules for addresses,
 * character sets, reports, validity and options to fill the record from
 * an entry that is about to be sent; the entry stays with the caller.
 * Incoming, a received record becomes a new entry through the same checks
 * every driver's received message passes (throttles, credit, total queue
 * size, addresses), and connector_handle_message takes it in. Every
 * failure is a result code, and no entry is left behind.
 */
#include "registry/registry.h"
#include "intake/intake.h"
#include "send.h"
#include "connector_message.h"

#include <climits>
#include <string>

#include "accessuser.h"
#include "scoped.h"
#include "message.h"
#include "mms.h"
#include "queuetype.h"
#include "seqno.h"
#include "throttle.h"
#include "udh.h"

namespace {

// Refusal codes come back as plain int results where 0 means success, so none of them may be 0.
constexpr int kNoEntry = 5;
constexpr int kEmpty = 11;
constexpr int kBadHeader = 15;
constexpr int kQueueFull = 17;

// The connector's flag word: the thread's snapshot when there is one.
int flagword(const connectorthread_t *ct, const connector_t *c, int index)
{
  if (ct != nullptr)
    return ct->connector_flags[index];
  // connector_getflags takes a non-const pointer, hence the cast.
  return connector_getflags(const_cast<connector_t *>(c), index);
}

// Options that travel in fields of their own, or that the connector sets
// itself, never go out in the record's option list.
bool kept_back(int key, bool custom_out)
{
  switch (key) {
  case YRP_KEY_SOURCEADDR:
  case YRP_KEY_SOURCEADDRTON:
  case YRP_KEY_SOURCEADDRNPI:
  case YRP_KEY_DESTADDR:
  case YRP_KEY_DESTADDRTON:
  case YRP_KEY_DESTADDRNPI:
  case YRP_KEY_VP:
  case YRP_KEY_DLR:
  case YRP_KEY_DELTIME:
  case YRP_KEY_CHARCODE:
  case YRP_KEY_ROUTE:
  case YRP_KEY_PROTOCOLID:
  case YRP_KEY_KEYWORD:
  // The text and its header travel converted in their own fields; a raw
  // copy in the list would send them a second time, unconverted.
  case YRP_KEY_MESSAGE:
  case YRP_KEY_UDH:
    return true;
  case YRP_KEY_SMPPOPTION:
  // These two pass when custom_out is set, which qe_unpack derives from
  // CONNF2_ALLOW_CUSTOM_OPTIONS_OUT.
  case YRP_KEY_CUSTOM_OPTION:
    return !custom_out;
  default:
    return false;
  }
}

// A key with no table entry counts as non-system, so an unknown option is still copied in both
// directions.
bool is_system(int key)
{
  const yrp_kwh_t *kwh = yrp_getkwhfromkey(key);
  return kwh != nullptr && yrp_issystemkwh(kwh);
}

// Carries the target list and the custom-option permission through the void pointer of
// qe_foreach_option2.
struct CopyOut {
  yrp_oh_t *oh;
  bool custom_out;
};

void copy_out(yrp_option_t *o, void *arg)
{
  auto *c = static_cast<CopyOut *>(arg);
  if (o == nullptr || o->key <= 0 || yrp_option_isdeleted(o) || is_system(o->key) ||
      kept_back(o->key, c->custom_out))
    return;
  // The record gets a duplicate, so the entry and the record do not share one option.
  yrp_oh_add0(c->oh, yrp_option_dup(o));
}

} // namespace

extern "C" {

// Returns 0, or 2 with the reason in *status. *status is not written on success, so test the
// return value first. After a failure the record may be partly filled.
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status)
{
  if (qe == nullptr || message == nullptr) {
    *status = kNoEntry;
    return 2;
  }
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const int flags0 = flagword(ct, c, 0);
  const int flags1 = flagword(ct, c, 1);

  // Addresses come first because the report value and the address types and plans below are worked
  // out from them.
  int rc = connector_getaddresses(cc, qe, &message->sourceaddr, &message->destaddr);
  if (rc != 0) {
    *status = rc;
    return 2;
  }

  message->messagetype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  const bool mms = message->messagetype == YRP_MSGTYPE_MMS;
  if (mms) {
    mms_t *record = mms_createfromqe(qe);
    message->mmsbody = record != nullptr ? record->body : nullptr;
  }

  // Here each part carries its own text and header in pdus, and the record's message, udh and len
  // are not filled. An MMS takes the other branch whatever the flag says.
  if ((flags1 & CONNF2_SPLIT) != 0 && !mms) {
    // A record that is filled again would otherwise lose its earlier list. The new list releases
    // its parts through qepdu_free.
    pbuf_free(message->pdus);
    message->pdus = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(qepdu_free));
    int event = 0;
    rc = connector_split(cc, message->pdus, qe, &event);
    if (rc != 0) {
      CCLOG(cc, XL_ERROR, "error splitting message %s on the way out", qe_id_s(qe));
      *status = rc;
      return 2;
    }
    // The first part speaks for the whole record; a split that yields no parts leaves both values
    // 0.
    const auto *first = static_cast<const qepdu_t *>(pbuf_getat(message->pdus, 0));
    message->charcode = first != nullptr ? first->charcode : 0;
    message->dlr = first != nullptr ? first->dlr : 0;
  } else {
    int charcode = connector_getcharcode(c, qe);
    message->charcode = charcode;
    vbuf_t text;
    vbuf_init0(&text);
    // The formatter receives the wanted code and a pointer to the record's code, so the two may
    // differ afterwards. Later steps use the record's.
    connector_formatmessage_out(cc, qe, charcode, &message->charcode, &text);
    // The text is appended, so message must be empty on entry or len will also count the old
    // bytes.
    vbuf_appendbuf(&message->message, &text);
    vbuf_freeptr(&text);
    message->len = (int)message->message.len;
    message->dlr = connector_dlrvalue(cc, qe, vbuf_notnull(&message->sourceaddr), vbuf_notnull(&message->destaddr));
    if (qe->udh != nullptr)
      udh_generate(qe->udh, &message->udh);
    message->udhlen = (int)message->udh.len;
    // Tested after formatting, so a text that conversion leaves empty is refused too, even when
    // the entry has a header.
    if ((flags0 & CONNF_REJECT_EMPTY) != 0 && message->len == 0) {
      CCLOG(cc, XL_INFO, "rejecting empty message %s on the way out", qe_id_s(qe));
      *status = kEmpty;
      return 2;
    }
  }

  // In these four calls the third argument picks the address: 0 for the source, 1 for the
  // destination.
  message->sourceaddr_ton = (yrp_addrton_t)connector_getaddrton(c, qe, 0, 1, &message->sourceaddr);
  message->sourceaddr_npi = (yrp_addrnpi_t)connector_getaddrnpi(c, qe, 0, 1, &message->sourceaddr);
  message->destaddr_ton = (yrp_addrton_t)connector_getaddrton(c, qe, 1, 1, &message->destaddr);
  message->destaddr_npi = (yrp_addrnpi_t)connector_getaddrnpi(c, qe, 1, 1, &message->destaddr);
  kjo_free(message->id);
  message->id = xstrdup(qe_id_s(qe));
  message->vp = connector_get_vp(c, qe);

  qe_option_to_vbuf(qe, YRP_KEY_MESSAGEIDIN, &message->messageid_in);
  message->status = (yrp_status_t)qe_option_getint(qe, YRP_KEY_STATUS, 0);
  // Needs the final character code, so it must stay after both branches above.
  message->dcs = qe_calculate_dcs(ct, qe, message->charcode);
  int msgclass = qe_option_getint(qe, YRP_KEY_MSGCLASS, INT_MIN);
  // INT_MIN stands for an absent option, which becomes -1. A stored value keeps its low two bits:
  // 5 becomes 1, and a stored -1 becomes 3, so it is not mistaken for absent.
  message->msgclass = msgclass == INT_MIN ? -1 : (msgclass & 3);
  if ((flags0 & CONNF_USEDELTIME) == 0)
    message->deltime = qe->deltime;
  message->protocolid = connector_fqeoption_getint(c, qe, YRP_KEY_PROTOCOLID, 0);
  unsigned keylen = 0;
  // The returned keyword belongs to this function and is freed once copied; its length comes
  // separately in keylen.
  char *keyword = connector_getkeyword(c, qe, &keylen);
  if (keyword != nullptr) {
    vbuf_append2(&message->keyword, keyword, (int)keylen);
    kjo_free(keyword);
  }

  if ((flags0 & CONNF_UDHVIAOPTIONAL) != 0) {
    // -1 marks an absent value, which keeps 0 usable as a real one.
    message->sourceport = qe_option_getint(qe, YRP_KEY_SOURCEPORT, -1);
    message->destport = qe_option_getint(qe, YRP_KEY_DESTPORT, -1);
    message->concatsmsref = qe_option_getint(qe, YRP_KEY_CONCATSMSREF, -1);
    message->concatsmsseq = qe_option_getint(qe, YRP_KEY_CONCATSMSSEQ, -1);
    message->concatsmsmax = qe_option_getint(qe, YRP_KEY_CONCATSMSMAX, -1);
  }

  CopyOut copy{&message->oh, (flags1 & CONNF2_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
  qe_foreach_option2(qe, copy_out, &copy, 0);
  // A borrowed pointer, set on success alone: the entry must outlive the record's use of it.
  message->qe = qe;
  return 0;
}

// Returns 0 or a refusal code. A refusal can leave qe half filled, so the caller should discard
// it, as connector_message_to_qe does.
int connector_message_fill_qe(connectorchild_t *cc, message_t *message, QE *qe)
{
  const connector_t *c = cc->connector;
  int forced = 0;
  int rc = connector_setaddresses(cc, qe, vbuf_notnull(&message->sourceaddr), vbuf_notnull(&message->destaddr),
                                  &forced);
  if (rc != 0)
    return rc;
  // When connector_setaddresses reports a forced source, the record's type and plan for it are
  // replaced by -1. The destination keeps the record's values.
  connector_setaddrton(c, qe, 0, 0, forced ? -1 : (int)message->sourceaddr_ton);
  connector_setaddrnpi(c, qe, 0, 0, forced ? -1 : (int)message->sourceaddr_npi);
  connector_setaddrton(c, qe, 1, 0, (int)message->destaddr_ton);
  connector_setaddrnpi(c, qe, 1, 0, (int)message->destaddr_npi);

  if (message->udh.len > 0) {
    int consumed = 0;
    // Success is judged by whether the entry holds a header afterwards.
    qe_update_udh(qe, message->udh.ptr, &consumed, (int)message->udh.len, 0);
    if (qe->udh == nullptr)
      return kBadHeader;
  }
  // A positive dcs wins over charcode; with dcs 0 and charcode 8, the entry stores 8. This
  // precedes the text because connector_formatmessage_in is given no code of its own.
  if (message->dcs > 0)
    qe_parsedcs(qe, message->dcs);
  else if (message->charcode != 0)
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, message->charcode);

  int len = connector_formatmessage_in(cc, qe, message->message.ptr, (int)message->message.len);
  if (len == 0 && (connector_getflags(const_cast<connector_t *>(c), 0) & CONNF_REJECT_EMPTY) != 0)
    return kEmpty;
  connector_checkvp(cc, qe, message->vp);
  if (message->dlr != 0)
    qe_option_replaceint(qe, YRP_KEY_DLR, message->dlr);

  // Runs last, so a non-system option in the list replaces a value stored above under the same
  // key.
  for (int i = 0; i < message->oh.noptions; i++) {
    const yrp_option_t *o = message->oh.options[i];
    if (o == nullptr || yrp_option_isdeleted(o))
      continue;
    switch (o->key) {
    // These five are stored as integers without the system-key test, with 0 as the fallback value.
    case YRP_KEY_SOURCEPORT:
    case YRP_KEY_DESTPORT:
    case YRP_KEY_CONCATSMSREF:
    case YRP_KEY_CONCATSMSSEQ:
    case YRP_KEY_CONCATSMSMAX:
      qe_option_replaceint(qe, o->key, yrp_option_getint(o, 0));
      break;
    default:
      if (!is_system(o->key))
        qe_option_replace0(qe, yrp_option_dup(o));
      break;
    }
  }
  return 0;
}

// Returns a new entry that the caller owns, or null with the refusal code in *result.
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *result)
{
  *result = 0;
  if (cc == nullptr || cc->connector == nullptr || message == nullptr) {
    *result = kNoEntry;
    return nullptr;
  }
  CCLOG(cc, XL_DEBUG2, "enter message at %p", (void *)message);
  // Cleared up front so that a refusal does not leave an earlier id with the caller.
  if (id != nullptr) {
    id->i = 0;
    id->s[0] = '\0';
  }
  // Throttle, credit and queue size are dealt with before an entry exists, so a refusal here has
  // nothing to release.
  throttle_control_cc(cc);
  int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
  if (rc != 0) {
    *result = rc;
    return nullptr;
  }
  if (connectors_totalqueuesizeexceeded(cc->connector, nullptr)) {
    *result = kQueueFull;
    return nullptr;
  }
  QE *qe = connector_createqe(cc);
  if (qe == nullptr) {
    CCLOG(cc, XL_ERROR, "no entry could be made for message at %p", (void *)message);
    *result = kQueueFull;
    return nullptr;
  }
  rc = connector_message_fill_qe(cc, message, qe);
  if (rc != 0) {
    qe_free2(qe, 0);
    *result = rc;
    return nullptr;
  }
  return qe;
}

int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id)
{
  int result = 0;
  QE *qe = connector_message_to_qe(cc, message, id, &result);
  if (qe == nullptr)
    return result;
  // Set after the options are copied, so it replaces a username from the list, and before the
  // plugin call, which then gets the entry with it.
  if (message->username.len > 0)
    qe_option_replace2(qe, YRP_KEY_USERNAME, message->username.ptr, (int)message->username.len);
  int rc = connector_plugin(cc, 1, qe, nullptr);
  if (rc != 0) {
    // A nonzero plugin result ends the message while the entry still belongs to this function, so
    // it is freed here.
    qe_free2(qe, 0);
    return rc;
  }
  // The intake owns the entry from here, whatever it decides.
  return connector_handle_received(cc, qe, id);
}

} // extern "C"
