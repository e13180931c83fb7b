/*
 * smpp_dlr.cpp - delivery receipts over SMPP: reading the receipt text of
 * a deliver_sm or data_sm from a message centre into a parsed report for
 * the matcher, and writing the receipt text and TLVs of a report entry
 * sent to an application.
 *
 * A receipt carries its news twice: in the text ("id:... stat:...") and,
 * from version 3.4 on, in TLVs. The text is read first (the id form, else
 * the fixed-column form); a message_state TLV then overrides the status
 * and a receipted_message_id TLV the id. The compiled text pattern is
 * shared by every SMPP connector and lives until smpp_cleanup.
 *
 * An application on an incoming connector may not report on messages at
 * will: its receipts are taken only when the connector allows injected
 * reports or the session is a proxy partner, and the matcher then pairs
 * them only with messages that application's user submitted.
 */
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector_services.h"
#include "connector.h"
#include "dlrtype.h"
#include "queuetype.h"
#include "smpp.h"
#include "threadtype.h"
#include "xlog.h"
#include "xtime.h"
#include "scoped.h"

namespace {

constexpr const char *kPattern =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) *stat:([^ ]*)"
    "(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: +[tT]ext:(.*)$)?";

mutex_t g_regexp_lock = MUTEX_INITIALIZER;
pcre2_code *dlr_regexp = nullptr;

struct Word {
  const char *word;
  int status;
};

/* Status words of the id form. */
constexpr Word kNormalWords[] = {
    {"DELIVRD", YRP_STATUS_DELIVERED}, {"UNDELIV", YRP_STATUS_FAILED},  {"FAILED", YRP_STATUS_FAILED},
    {"UNKNOWN", YRP_STATUS_FAILED},    {"EXPIRED", YRP_STATUS_EXPIRED}, {"DELETED", YRP_STATUS_DELETED},
    {"REJECTD", YRP_STATUS_REJECTED},  {"BUFFERD", YRP_STATUS_RELAYED}, {"ACCEPTD", YRP_STATUS_RELAYED},
    {"ENROUTE", YRP_STATUS_RELAYED},
};

/* Status words of the fixed-column form. */
constexpr Word kFixedWords[] = {
    {"DELIVRD", YRP_STATUS_DELIVERED}, {"UNDELIV", YRP_STATUS_FAILED},  {"FAILED", YRP_STATUS_FAILED},
    {"EXPIRED", YRP_STATUS_EXPIRED},   {"DELETED", YRP_STATUS_DELETED}, {"REJECTD", YRP_STATUS_REJECTED},
    {"ENROUTE", YRP_STATUS_RELAYED},
};

template <size_t N>
int lookup(const Word (&table)[N], const char *word)
{
  for (const Word &w : table)
    if (strcmp(w.word, word) == 0)
      return w.status;
  return 0;
}

pcre2_code *pattern()
{
  mutex_guard g(&g_regexp_lock);
  if (dlr_regexp == nullptr) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    dlr_regexp = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &error,
                               &offset, nullptr);
    if (dlr_regexp == nullptr)
      xlog(XF_DLR + XL_ERROR, "%s: receipt pattern does not compile (error %d at %d)\n", __func__, error,
           (int)offset);
  }
  return dlr_regexp;
}

/* Both dates: a done date equal to the submit date's text takes its value. */
void parse_dates(connectorchild_t *cc, dlrinfo_t *info, const char *sdate, const char *ddate)
{
  if (sdate[0] != '\0') {
    info->sdate = smpp_parsedate(sdate);
    if (info->sdate == (time_t)-1)
      CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG, "bad sdatebuf `%s'", sdate);
  }
  if (ddate[0] != '\0') {
    if (sdate[0] != '\0' && strcmp(sdate, ddate) == 0) {
      info->ddate = info->sdate;
    } else {
      info->ddate = smpp_parsedate(ddate);
      if (info->ddate == (time_t)-1)
        CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG, "bad ddatebuf `%s'", ddate);
    }
  }
}

const char *message_text(const dlrinfo_t *info, std::string &copy)
{
  copy.assign(info->mess != nullptr ? info->mess : "", info->mess != nullptr ? (size_t)info->messlen : 0);
  return copy.c_str();
}

} // namespace

extern "C" {

void smpp_initialize_regexps(void)
{
  pattern();
}

void smpp_cleanup(void)
{
  mutex_guard g(&g_regexp_lock);
  if (dlr_regexp != nullptr)
    pcre2_code_free(dlr_regexp);
  dlr_regexp = nullptr;
}

time_t smpp_parsedate(const char *text)
{
  return calc_parsetime(text, PROTOCOL_SMPP);
}

int smpp_match_dlr_body(dlrinfo_t *info, vbuf_t *sdate, vbuf_t *ddate)
{
  vbuf_t *fields[] = {&info->keyword, sdate, ddate, &info->statustext, &info->err,
                      &info->mcc,     &info->mnc, &info->infotext};
  for (vbuf_t *f : fields) {
    f->len = 0;
    vbuf_append(f, "");
  }
  pcre2_code *re = pattern();
  if (re == nullptr || info->mess == nullptr)
    return 0;
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(info->mess), (PCRE2_SIZE)info->messlen, 0, 0, md, nullptr);
  if (rc < 0) {
    std::string copy;
    xlog(XF_DLR + XL_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", __func__, rc, message_text(info, copy));
  } else {
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    for (int group = 1; group < rc && group <= 8; group++) {
      PCRE2_SIZE from = ov[2 * group], to = ov[2 * group + 1];
      if (from == PCRE2_UNSET || to < from)
        continue;
      vbuf_t *f = fields[group - 1];
      f->len = 0;
      vbuf_append2(f, info->mess + from, (int)(to - from));
    }
  }
  pcre2_match_data_free(md);
  return 0;
}

int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info)
{
  if (info->mess == nullptr || info->messlen <= 3 || strncmp(info->mess, "id:", 3) != 0) {
    CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG, "message format doesn't match the normal SMPP format");
    return 0;
  }
  vbuf_t sdate, ddate;
  vbuf_init0(&sdate);
  vbuf_init0(&ddate);
  smpp_match_dlr_body(info, &sdate, &ddate);
  CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG, "got keyword %s, sdate %s, ddate %s, status `%s', err `%s', text `%s'",
                  vbuf_notnull(&info->keyword), vbuf_notnull(&sdate), vbuf_notnull(&ddate),
                  vbuf_notnull(&info->statustext), vbuf_notnull(&info->err), vbuf_notnull(&info->infotext));
  int status = lookup(kNormalWords, vbuf_notnull(&info->statustext));
  if (status != 0) {
    info->status = (yrp_status_t)status;
    parse_dates(cc, info, vbuf_notnull(&sdate), vbuf_notnull(&ddate));
  }
  vbuf_freeptr(&sdate);
  vbuf_freeptr(&ddate);
  return status != 0;
}

int smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info)
{
  if (info->mess == nullptr || info->messlen < 46)
    return 0;
  std::string copy;
  const char *text = message_text(info, copy);
  char id[11] = "", sub[4] = "", dlvrd[4] = "", sdate[11] = "", ddate[11] = "", word[8] = "", err[4] = "";
  int n = sscanf(text, "%10[0-9]%3[0-9]%3[0-9]%10[0-9]%10[0-9]%7[A-Z]%3[0-9]", id, sub, dlvrd, sdate, ddate, word,
                 err);
  CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG2, "sscanf returned %d", n);
  if (n < 7)
    return 0;
  info->keyword.len = 0;
  vbuf_append(&info->keyword, id);
  info->statustext.len = 0;
  vbuf_append(&info->statustext, word);
  parse_dates(cc, info, sdate, ddate);
  int status = lookup(kFixedWords, word);
  if (status != 0)
    info->status = (yrp_status_t)status;
  return 1;
}

int smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info)
{
  if (smpp_handle_dlr_body_normal(cc, info))
    return 1;
  return smpp_handle_dlr_body_comverse(cc, info);
}

int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp, connectorchild_t *proxy, int *deferred)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
  // An application's receipt names messages it claims to have seen
  // delivered: taken only where the connector trusts it or a proxy
  // partner speaks for it.
  if (incoming && proxy == nullptr && (connector_getflags(c, 1) & CONNF2_ALLOW_INJECT_DLR) == 0) {
    CCLOG_GLOBAL_AT(XF_DLR, cc, XL_INFO, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)");
    return SMPP_ESME_RINVESMCLASS;
  }
  dlrinfo_t *info = dlrinfo_create();
  int len = 0;
  const char *text = smpp_op_message(op, &len);
  if (text == nullptr)
    len = 0;
  // The matcher may hold the report past this PDU: the text lives behind
  // the answer record, which the report owns and frees.
  auto *pd = static_cast<smpp_pd_t *>(kjo_calloc(1, sizeof(smpp_pd_t) + (size_t)len + 1));
  pd->operation = op->header.command_id;
  pd->trn = op->header.trn;
  pd->cc = cc;
  char *mess = reinterpret_cast<char *>(pd + 1);
  if (len > 0)
    memcpy(mess, text, (size_t)len);
  info->proxydata = pd;
  info->mess = mess;
  info->messlen = len;
  {
    std::string copy;
    CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG, "message=\"%s\"", message_text(info, copy));
  }
  smpp_handle_dlr_body(cc, info);
  if (op->message_state2 > 0) {
    int status = smpp_statustoyrp(op->message_state2);
    CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG, "SMPP status %d => YRP status %d", op->message_state2, status);
    info->status = (yrp_status_t)status;
  }
  if (info->status == 0) {
    vbuf_t note;
    vbuf_init0(&note);
    vbuf_append(&note, "unrecognized status `");
    vbuf_appendbuf(&note, &info->statustext);
    vbuf_append(&note, "' in DLR on connector `");
    vbuf_append(&note, c->name != nullptr ? c->name : "");
    vbuf_append(&note, "'");
    if (ct->username.len > 0) {
      vbuf_append(&note, " for user `");
      vbuf_appendbuf(&note, &ct->username);
      vbuf_append(&note, "'");
    }
    periodic_entry(cc, XL_INFO, &note);
    vbuf_freeptr(&note);
    dlrinfo_free(info);
    return 0;
  }
  if ((connector_getflags(c, 1) & CONNF2_DLR_IGNORE_RECEIPTED_MESSAGE_ID) == 0 && op->receipted_message_id.len > 0) {
    info->keyword.len = 0;
    vbuf_append(&info->keyword, vbuf_notnull(&op->receipted_message_id));
  }
  bool as_is = (connector_getflags(c, 0) & CONNF_REVDLR_IN) != 0;
  std::string source = as_is ? vbuf_notnull(&op->sourceaddr) : vbuf_notnull(&op->destaddr);
  std::string dest = as_is ? vbuf_notnull(&op->destaddr) : vbuf_notnull(&op->sourceaddr);
  if (op->network_error_code.len == 3) {
    auto *b = reinterpret_cast<const unsigned char *>(op->network_error_code.ptr);
    info->network_error = b[1] << 8 | b[2];
    CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG2, "got network error code %d", info->network_error);
  }
  // The option list is the operation's and dies with it; a held report
  // must not point at it.
  info->oh = nullptr;
  vbuf_append(&info->service_type, vbuf_notnull(&op->service_type));
  info->delayed = deferred;
  // Without a proxy partner the dispatcher answers this PDU at once; the
  // report keeps the delayed-answer hook for a matcher that would answer
  // later instead, and the matcher does not call it, so no PDU is answered
  // twice.
  if (proxy != nullptr)
    info->post_response = smpp_post_response;
  else
    info->dlr_post_response = smpp_post_dlr_response;
  if (incoming) {
    // The matcher pairs an injected receipt only with this user's messages.
    info->injected = 1;
    vbuf_append(&info->injected_by, vbuf_notnull(&ct->username));
  }
  // The matcher copies what it keeps; the text and option list stay the
  // operation's.
  int matched = dlr_extract_and_send(cc, source.c_str(), dest.c_str(), info, nullptr);
  (void)resp;
  // Refused as a burst refuses the answer whose entries it could not
  // store: the centre sends the receipt again.
  if (proxy == nullptr && matched < 0)
    return SMPP_ESME_RMSGQFUL;
  if (proxy != nullptr) {
    if (matched == 0)
      return SMPP_ESME_RINVMSGID;
    if (deferred != nullptr)
      *deferred = 1;
  }
  return 0;
}

const char *smpp_statustextfromyrp(int status)
{
  switch (status) {
  case YRP_STATUS_DELIVERED: return "DELIVRD";
  case YRP_STATUS_FAILED: return "UNDELIV";
  case YRP_STATUS_DELETED:
  case YRP_STATUS_CANCELED: return "DELETED";
  case YRP_STATUS_EXPIRED: return "EXPIRED";
  case YRP_STATUS_REJECTED: return "REJECTD";
  case YRP_STATUS_RELAYED: return "BUFFERD";
  default: return "UNKNOWN";
  }
}

int smpp_build_dlr_text(connectorchild_t *cc, QE *qe, vbuf_t *out)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  // The whole id, however long: the application matches the receipt by
  // it. Only the 255-character cut of the whole text below may shorten it.
  char hexid[32] = "";
  const char *id = "";
  const char *idin = qe_option_get(qe, YRP_KEY_MESSAGEIDIN);
  if (idin != nullptr) {
    if (c != nullptr && (connector_getflags(c, 0) & CONNF_HEXID) != 0) {
      snprintf(hexid, sizeof hexid, "%lX", strtoul(idin, nullptr, 0));
      id = hexid;
    } else {
      id = idin;
    }
  }
  int status = qe_option_getint(qe, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN);
  time_t start = (time_t)qe_option_gettime(qe, YRP_KEY_STARTSECS, 0);
  time_t submitted = (time_t)qe_option_gettime(qe, YRP_KEY_SUBMITTS, start);
  time_t done = (time_t)qe_option_gettime(qe, YRP_KEY_DONETS, start);
  vbuf_t sdate, ddate;
  vbuf_init0(&sdate);
  vbuf_init0(&ddate);
  calc_prototime(&sdate, submitted, PROTOCOL_SMPP, nullptr, 0);
  calc_prototime(&ddate, done, PROTOCOL_SMPP, nullptr, 0);
  char err[16] = "000";
  if (status != YRP_STATUS_DELIVERED) {
    int code = qe_option_getint(qe, YRP_KEY_BUFFEREDSTATUS, qe_option_getint(qe, YRP_KEY_MESSAGE_ERROR, 0));
    bool hex = c != nullptr && (connector_getflags(c, 1) & CONNF2_DLR_ERR_HEX) != 0;
    snprintf(err, sizeof err, hex ? "%03x" : "%03d", code);
  }
  const char *text = qe_option_get(qe, YRP_KEY_SMPP_DLR_TEXT);
  int textlen = text != nullptr ? (int)strnlen(text, 20) : 0;
  if (text == nullptr)
    text = "";
  const char *word = smpp_statustextfromyrp(status);
  const char *sd = vbuf_notnull(&sdate), *dd = vbuf_notnull(&ddate);
  // At most 255 characters; a text longer than 254 bytes goes out in
  // message_payload (smpp_build_message).
  char buf[256];
  switch (c != nullptr ? c->dlr_text_format : 0) {
  default:
  case 0:
    snprintf(buf, sizeof buf, "id:%s sub:001 dlvrd:001 submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s", id,
             sd, dd, word, err, textlen, text);
    break;
  case 1:
    snprintf(buf, sizeof buf, "id:%s submit date:%.10s done date:%.10s stat:%s err:%s", id, sd, dd, word, err);
    break;
  case 2:
    snprintf(buf, sizeof buf, "id:%s submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s", id, sd, dd, word,
             err, textlen, text);
    break;
  case 3:
    snprintf(buf, sizeof buf, "id:%s submit date:%.10s done date:%.10s stat:%s", id, sd, dd, word);
    break;
  case 4:
    snprintf(buf, sizeof buf, "id:%s submit date:%.10s done date:%.10s stat:%s text:%.*s", id, sd, dd, word, textlen,
             text);
    break;
  case 5:
    snprintf(buf, sizeof buf, "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s", id, dd, word, err);
    break;
  case 6:
    snprintf(buf, sizeof buf, "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s text:%.*s", id, dd, word, err,
             textlen, text);
    break;
  case 7:
    snprintf(buf, sizeof buf, "id:%s submit date:20%.12s done date:20%.12s stat:%s err:%s", id, sd, dd, word, err);
    break;
  }
  vbuf_freeptr(&sdate);
  vbuf_freeptr(&ddate);
  out->len = 0;
  vbuf_append(out, buf);
  return (int)out->len;
}

void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, QE *qe)
{
  int code = qe_option_getint(qe, YRP_KEY_NETWORK_ERROR, qe_option_getint(qe, YRP_KEY_MESSAGE_ERROR, 0));
  if (code < 1)
    return;
  unsigned char bytes[3] = {0x03, (unsigned char)(code >> 8), (unsigned char)code};
  op->network_error_code.len = 0;
  vbuf_append2(&op->network_error_code, reinterpret_cast<const char *>(bytes), 3);
  CCLOG_GLOBAL_AT(XF_DLR, cc, XL_DEBUG2, "sending network_error_code %d", code);
}

} // extern "C"
