/*
 * intake.cpp - jobs submitted as option lists become queue entries, and
 * delivery reports that clients inject go to the report matcher.
 *
 * A submitted list comes from a client: every option is copied only when
 * the session may set it (ROUTE, ROUTEDLR and XUSERNAME with ALLOWROUTE,
 * QPRIORITY and XUSERNAME with the user's permission bits, never the
 * keywords the gateway sets itself), and an injected report can only name
 * messages of the user who injects it.
 *
 * Ownership: the entry made here belongs to the intake until it is handed
 * to the engine's intake or to the MMS submission, both of which take it
 * over in every case; on every refusal before that it is freed here. A
 * decoded MMS belongs to the intake unless the decoder tied it to the
 * entry (the entry's `mms`), and is released before returning.
 */
#include "intake.h"
#include "intake_calls.h"

#include "accessuser.h"
#include "qe_holder.h"
#include "recode.h"
#include "scoped.h"
#include "seqno.h"
#include "throttle.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUnset = INT_MIN;

/* Permission bits of the session user. */
constexpr int kPermQpriority = 0x800;
constexpr int kPermXusername = 0x400;

/* Result codes of the intake itself. */
constexpr int kInvalid = 11;      /* bad hex, undecodable MMS, empty with REJECT_EMPTY */
constexpr int kBadUdh = 15;       /* a user data header that does not parse */
constexpr int kPluginFailed = 10; /* a plugin failed (negative answer) */
constexpr int kMmsFailed = 8;     /* the MMS could not be submitted */
constexpr int kNoEntry = 1;       /* no entry could be made */

void pause_ms(int ms) { usleep((useconds_t)ms * 1000); }

// What the intake meets while no engine is installed: nothing. No entry
// can be made, so a job ends at once; an entry handed over is freed, as the
// engine would take it over. The layer's own steps (the receive throttle,
// the report matcher, the pause) stay.
constexpr intake_calls_t kNoEngine = {
    [](connectorchild_t *, int, const char *) { return 0; },
    [](connectorchild_t *) -> QE * { return nullptr; },
    [](connector_t *, const char *, const char *) { return -1; },
    [](connectorchild_t *, int) { return 0; },
    [](connectorchild_t *, QE *, const char *, const char *, int *) { return 0; },
    [](connectorchild_t *, int, QE *, pluginresponse_t **) { return 0; },
    throttle_control_cc,
    [](connectorchild_t *, QE *qe, qeid_t *) {
      qe_free(qe);
      return -1;
    },
    dlrinfo_create,
    dlr_extract_and_send,
    [](QE *, const void *, int, int *status, vbuf_t *) -> mms_t * {
      *status = 0x81;
      return nullptr;
    },
    [](connectorchild_t *, QE *qe, mms_t *, vbuf_t *) {
      qe_free(qe);
      return -1;
    },
    [](const char *, int *) { return YRP_ADDRTYPE_NONE; },
    [](pbuf_t *, const char *, int) {},
    [](void *) {},
    pause_ms,
};

// The engine's table, and a test's stand-in for it.
std::atomic<const intake_calls_t *> installed{&kNoEngine};
std::atomic<const intake_calls_t *> stand_in{nullptr};

const intake_calls_t &calls()
{
  const intake_calls_t *table = stand_in.load(std::memory_order_acquire);
  return table != nullptr ? *table : *installed.load(std::memory_order_acquire);
}

/* Decodes hexadecimal text; false unless it is an even number of hex digits. */
bool decode_hex(const char *text, int len, std::vector<char> &bytes)
{
  if (text == nullptr || len % 2 != 0 || (int)strlen(text) != len || !valid_hexmessage(text))
    return false;
  bytes.resize((size_t)len / 2 + 1);
  int n = hex_decode2(text, bytes.data(), len);
  bytes.resize((size_t)n);
  return true;
}

/* The connector's flag words and what the options of the list leave for
 * the later steps. */
struct job_values {
  int flags0, flags1;
  int msgtype;
  int foundvp = kUnset;
  int sourceton = -1, sourcenpi = -1, destton = -1, destnpi = -1;
  int bufferedstatus = -1;
};

/* Copies one option of the submitted list into the entry as far as the
 * session may set it; 0, or the error that ends the intake. */
int take_option(connectorchild_t *cc, QE *qe, const yrp_option_t *o, job_values &v)
{
  const bool allowroute = (v.flags0 & CONNF_ALLOWROUTE) != 0;
  int len = 0;
  const char *text = yrp_option_get2(o, &len);
  switch (o->key) {
  case YRP_KEY_SOURCEADDR:
  case YRP_KEY_DESTADDR:
  case YRP_KEY_MESSAGE:
  case YRP_KEY_CHARCODE:
    return 0; // taken in their own steps
  case YRP_KEY_SOURCEADDRTON:
    v.sourceton = yrp_option_getint(o, -1);
    return 0;
  case YRP_KEY_SOURCEADDRNPI:
    v.sourcenpi = yrp_option_getint(o, -1);
    return 0;
  case YRP_KEY_DESTADDRTON:
    v.destton = yrp_option_getint(o, -1);
    return 0;
  case YRP_KEY_DESTADDRNPI:
    v.destnpi = yrp_option_getint(o, -1);
    return 0;
  case YRP_KEY_UDH: {
    std::vector<char> bytes;
    if (!decode_hex(text, len, bytes))
      return kInvalid;
    int consumed = 0;
    if (qe_update_udh(qe, bytes.data(), &consumed, (int)bytes.size(), 0) == nullptr)
      return kBadUdh;
    return 0;
  }
  case YRP_KEY_VP:
    v.foundvp = yrp_option_getint(o, kUnset);
    return 0;
  case YRP_KEY_DLR:
    qe_option_replaceint(qe, YRP_KEY_DLR, yrp_option_getint(o, 0));
    return 0;
  case YRP_KEY_DELTIME:
    // Clients give a delay; the entry keeps the time it may be sent.
    qe_option_replacetime(qe, YRP_KEY_DELTIME,
                          (int64_t)xgetsecs2(__func__) + yrp_option_getint(o, 0));
    return 0;
  case YRP_KEY_ROUTE:
  case YRP_KEY_ROUTEDLR:
    if (allowroute)
      qe_option_replace0(qe, yrp_option_dup(o));
    return 0;
  case YRP_KEY_MSGTYPE:
    qe_option_replace0(qe, yrp_option_dup(o));
    return 0;
  case YRP_KEY_SINGLESHOT:
    if (yrp_option_getint(o, 0) > 0)
      qe_option_replaceint(qe, YRP_KEY_MESSAGEMODE, YRP_MESSAGEMODE_TRANSACTION);
    return 0;
  case YRP_KEY_DCS:
    qe_parsedcs(qe, yrp_option_getint(o, 0));
    return 0;
  case YRP_KEY_QPRIORITY:
    if (calls().havepermission(cc, kPermQpriority))
      qe_option_replaceint(qe, YRP_KEY_QPRIORITY, yrp_option_getint(o, 3));
    return 0;
  case YRP_KEY_XUSERNAME:
    if (allowroute || calls().havepermission(cc, kPermXusername))
      qe_option_replace0(qe, yrp_option_dup(o));
    return 0;
  case YRP_KEY_MESSAGEIDIN:
    if (v.msgtype == YRP_MSGTYPE_QUERY)
      qe_option_add0(qe, yrp_option_dup(o));
    return 0;
  case YRP_KEY_SMPPOPTION:
  case YRP_KEY_EXTRA_DESTADDR:
    qe_option_add0(qe, yrp_option_dup(o));
    return 0;
  case YRP_KEY_BUFFEREDSTATUS:
    v.bufferedstatus = yrp_option_getint(o, -1);
    return 0;
  case YRP_KEY_XSER_EXTRA: {
    std::vector<char> bytes;
    if (!decode_hex(text, len, bytes))
      return kInvalid;
    qe_option_add2(qe, YRP_KEY_XSER_EXTRA, bytes.data(), (int)bytes.size());
    return 0;
  }
  default:
    break;
  }
  const yrp_kwh_t *kwh = yrp_getkwhfromkey(o->key);
  if (kwh != nullptr) {
    // Keywords the gateway sets itself (USERNAME, CHARGE, ...) are never
    // taken from a client.
    if (!yrp_issystemkwh(kwh))
      qe_option_add0(qe, yrp_option_dup(o));
  } else if ((v.flags1 & CONNF2_ALLOW_CUSTOM_OPTIONS_IN) && len > 0) {
    qe_option_add_int_custom(qe, o->key, text, len);
  }
  return 0;
}

/* Releases a decoded MMS unless the entry holds it. */
void release_mms(mms_t *mms, const QE *qe)
{
  if (mms != nullptr && (qe == nullptr || qe->mms != mms))
    calls().mms_destroy(mms);
}

} // namespace

void intake_install_calls(const intake_calls_t *table)
{
  installed.store(table != nullptr ? table : &kNoEngine, std::memory_order_release);
}

void intake_set_calls(const intake_calls_t *table) { stand_in.store(table, std::memory_order_release); }

extern "C" {

int job_to_queue(connectorchild_t *cc, yrp_oh_t *oh, qeid_t *id, int hexmess)
{
  if (id != nullptr) {
    id->i = 0;
    id->s[0] = '\0';
  }
  if (cc == nullptr || cc->connector == nullptr || oh == nullptr)
    return kNoEntry;
  connector_t *c = cc->connector;
  job_values v;
  v.flags0 = connector_getflags(c, 0);
  v.flags1 = connector_getflags(c, 1);
  v.msgtype = yrp_oh_getint(oh, YRP_KEY_MSGTYPE, c->default_msgtype);

  if (v.msgtype != YRP_MSGTYPE_DLR) {
    int rc = calls().checkcredit(cc, 1, nullptr);
    if (rc != 0)
      return rc;
  }
  qe_holder qe(calls().createqe(cc));
  if (!qe)
    return kNoEntry;
  qe_option_replaceint(qe.get(), YRP_KEY_MSGTYPE, v.msgtype);

  const bool udhi = yrp_oh_getint(oh, YRP_KEY_UDHI, 0) > 0;
  if (udhi)
    yrp_option_delete(oh, YRP_KEY_UDHI);

  int charcode = c->default_charcode_text_in >= 0 ? c->default_charcode_text_in : kUnset;
  const char *cctext = yrp_oh_get(oh, YRP_KEY_CHARCODE);
  if (cctext != nullptr) {
    int parsed = calls().parse_charcode(c, "CHARCODE", cctext);
    if (parsed >= 0)
      charcode = parsed;
  }
  xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG,
          "%s: %s got charcode %d\n", __func__, cc->nameno, charcode);
  if (charcode > 0) {
    qe_option_replaceint(qe.get(), YRP_KEY_CHARCODE, charcode);
    qe_option_replaceint(qe.get(), YRP_KEY_ORIGINAL_CHARCODE, charcode);
  }

  // The body.
  mms_t *mms = nullptr;
  bool body = false;
  int mlen = 0;
  const char *message = yrp_oh_get2(oh, YRP_KEY_MESSAGE, &mlen);
  if (message != nullptr) {
    std::vector<char> decoded;
    const char *bytes = message;
    int nbytes = mlen;
    if (hexmess) {
      if (!decode_hex(message, mlen, decoded))
        return kInvalid;
      bytes = decoded.data();
      nbytes = (int)decoded.size();
    }
    if (v.msgtype == YRP_MSGTYPE_MMS) {
      int status = 0;
      stack_vbuf<128> error;
      mms = calls().mms_decode(qe.get(), bytes, nbytes, &status, error);
      if (mms == nullptr) {
        xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_INFO,
                "%s: %s MMS Parse Error %d: %s\n", __func__, cc->nameno, status, error.c_str());
        return kInvalid;
      }
      v.foundvp = qe_option_getint(qe.get(), YRP_KEY_VP, kUnset);
    } else {
      int consumed = 0;
      if (udhi && qe_update_udh(qe.get(), bytes, &consumed, nbytes, 0) == nullptr)
        return kBadUdh;
      if (connector_formatmessage_in(cc, qe.get(), bytes + consumed, nbytes - consumed) > 0)
        body = true;
    }
  }

  // The other options, in list order; the first error ends the intake.
  for (int i = 0; i < oh->noptions; i++) {
    const yrp_option_t *o = oh->options[i];
    if (o == nullptr || o->key <= 0 || yrp_option_isdeleted(o))
      continue;
    int rc = take_option(cc, qe.get(), o, v);
    if (rc != 0) {
      release_mms(mms, qe.get());
      return rc;
    }
  }

  // Addresses; an MMS sender may name its kind ("/TYPE=PLMN"), which goes
  // into SOURCEADDRTYPE while the address part is the source.
  const char *listed = yrp_oh_get(oh, YRP_KEY_SOURCEADDR);
  std::string source = listed != nullptr ? listed : "";
  const char *dest = yrp_oh_get(oh, YRP_KEY_DESTADDR);
  if (mms != nullptr && mms->from != nullptr) {
    if (listed == nullptr)
      source = mms->from;
    int type = -1, alen = (int)source.size();
    type = (int)calls().mms_getaddrtype(source.c_str(), &alen);
    if (alen < 0 || alen > (int)source.size())
      alen = (int)source.size();
    xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG,
            "%s: %s source %s -> %.*s, type %d\n", __func__, cc->nameno, source.c_str(), alen,
            source.c_str(), type);
    if (type != -1)
      qe_option_replaceint(qe.get(), YRP_KEY_SOURCEADDRTYPE, type);
    source.resize((size_t)alen);
  }
  int forced = 0;
  int rc = calls().setaddresses(cc, qe.get(), source.c_str(), dest != nullptr ? dest : "", &forced);
  if (rc != 0) {
    release_mms(mms, qe.get());
    return rc;
  }
  if (forced)
    v.sourceton = v.sourcenpi = -1; // the connector's source has its own type
  connector_setaddrton(c, qe.get(), 0, 0, v.sourceton);
  connector_setaddrnpi(c, qe.get(), 0, 0, v.sourcenpi);
  connector_setaddrton(c, qe.get(), 1, 0, v.destton);
  connector_setaddrnpi(c, qe.get(), 1, 0, v.destnpi);

  int error = 0;
  if (v.msgtype != YRP_MSGTYPE_DLR && !body && (v.flags0 & CONNF_REJECT_EMPTY))
    error = kInvalid;
  connector_checkvp(cc, qe.get(), v.foundvp);
  if (error == 0) {
    rc = calls().plugin(cc, 1, qe.get(), nullptr);
    error = rc < 0 ? kPluginFailed : rc;
  }
  if (error != 0) {
    release_mms(mms, qe.get());
    return error;
  }

  if (mms != nullptr) {
    if (dest != nullptr) {
      pbuf_clear(&mms->to);
      pbuf_clear(&mms->cc);
      pbuf_clear(&mms->bcc);
      calls().mms_add_name(&mms->to, dest, (int)strlen(dest));
      qe_option_replace(qe.get(), YRP_KEY_DESTADDR, dest);
    }
    stack_vbuf<64> sender;
    qe_option_to_vbuf(qe.get(), YRP_KEY_SOURCEADDR, sender);
    const bool owned_by_entry = qe->mms == mms;
    // mms_submit takes the entry over whatever happens to it.
    rc = calls().mms_submit(cc, qe.release(), mms, sender);
    if (!owned_by_entry)
      calls().mms_destroy(mms);
    return rc != 0 ? kMmsFailed : 0;
  }

  if (v.msgtype == YRP_MSGTYPE_DLR) {
    if (v.flags1 & CONNF2_ALLOW_INJECT_DLR) {
      if (inject_dlr(cc, qe.get(), v.bufferedstatus, id) == 0) {
        // The report may have overtaken the submit response that gives its
        // message the next hop's id: one more try a second later.
        calls().pause_ms(1000);
        inject_dlr(cc, qe.get(), v.bufferedstatus, id);
      }
    } else {
      xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_INFO,
              "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n",
              __func__, cc->nameno);
    }
    return 0; // the holder frees the entry
  }

  calls().throttle(cc);
  // The engine's intake takes the entry over whatever happens to it.
  return calls().handle_received(cc, qe.release(), id);
}

int inject_dlr(connectorchild_t *cc, QE *qe, int buffered_status, qeid_t *id)
{
  if (cc == nullptr || qe == nullptr)
    return 0;
  dlrinfo_t *info = calls().dlrinfo_create();
  if (info == nullptr)
    return 0;
  info->network_error = qe_option_getint(qe, YRP_KEY_NETWORK_ERROR, info->network_error);
  info->bufferedstatus = buffered_status;
  qe_option_to_vbuf(qe, YRP_KEY_MESSAGE_ERROR, &info->err);
  info->status = (yrp_status_t)yrp_getstatus(qe_option_get(qe, YRP_KEY_MESSAGESTATE));
  qe_option_to_vbuf(qe, YRP_KEY_ORIGID, &info->keyword);
  // Whoever injects may only report on their own messages: the matcher
  // compares this name with the submitter of the record it finds.
  info->injected = 1;
  mutex_lock(cc->userlock);
  vbuf_init(&info->injected_by);
  vbuf_appendbuf(&info->injected_by, &cc->username);
  mutex_unlock(cc->userlock);
  // The matcher takes the report over.
  return calls().extract_and_send(cc, qe_option_get(qe, YRP_KEY_SOURCEADDR),
                                  qe_option_get(qe, YRP_KEY_DESTADDR), info, id);
}

} // extern "C"
