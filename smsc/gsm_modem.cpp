/*
 * gsm_modem.cpp - the GSM modem driver: a modem or phone driven by AT
 * commands in PDU mode, on a serial device (MODEM) or behind a terminal
 * server (ADDRESS).
 *
 * A GSM instance has no reader thread and no outstanding operations. Its
 * worker thread runs gsm_serve: it opens the line and puts the modem into
 * PDU mode, lets the engine run the poll slot (AT+CMGL, intake, AT+CMGD),
 * and sends queued entries one at a time, each PDU in a whole AT+CMGS
 * dialogue whose outcome is known before the next one starts. Everything
 * runs on that one thread; the connection buffer is taken and given back
 * around each dialogue.
 *
 * A received message leaves the modem's store only once it is settled:
 * taken by intake, refused for good, or not decodable at all. A refusal
 * that may pass later (a full queue, a store that failed) leaves it on the
 * modem for the next poll, so that nothing received is lost.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buff.h"
#include "connector.h"
#include "gsm.h"
#include "gsm_private.h"
#include "modemline.h"
#include "queues.h"
#include "queuetype.h"
#include "throttle.h"
#include "xlog.h"
#include "xtime.h"

namespace {

/* One message listed by AT+CMGL. The poll fills index, stat, msglen and
 * rawdata; the rest stays empty. */
struct gsmmessage_t {
  int index = -1;
  int stat = -1;
  int oanumplan = 0;
  int scnumplan = 0;
  int msglen = 0;       // characters of rawdata
  std::string oa;
  std::string sc;
  std::string rawdata;  // the PDU in hex
  std::string message;
  time_t rectime = 0;
};

constexpr int kMaxListed = 100;       // messages kept per poll
constexpr int kLineSize = 2048;       // longest line read; longer ones are cut
constexpr int kResultWait = 20;       // tenths: one result of the set-up dialogue
constexpr int kPromptWait = 10;       // tenths: the "> " of AT+CMGS
constexpr int kSentWait = 60;         // tenths: the answer to the PDU
constexpr int kFinalWait = 50;        // tenths: the final result after +CMGS
constexpr int kLastLineWait = 5;      // tenths: a line left behind it
constexpr int kSendFailed = 13;
constexpr char kCtrlZ = 0x1A;

// Store statuses of messages the modem keeps for sending: not received.
constexpr int kStoredUnsent = 2;
constexpr int kStoredSent = 3;

// Intake refusals that may pass later: the entry could not be saved or
// queued, had no id, or every target queue was full.
bool refused_for_now(int rc)
{
  return rc == ADDQE_FAILED || rc == ADDQE_NOID || rc == INTAKE_FULL;
}

bool starts_with(const char *text, const char *prefix)
{
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

const char *label(connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// A line of the PDU log (file and table, as the connector logs PDUs).
void pdulog(connectorchild_t *cc, int incoming, const char *operation, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void pdulog(connectorchild_t *cc, int incoming, const char *operation, const char *format, ...)
{
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  char text[kLineSize + 128];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  connector_t *c = cc->connector;
  if ((where & 1) != 0)
    xlog_cb3(connectorchild_logcheck, cc, c->name, &c->rotate_params, XF_PDU + XL_INFO, "%s %s\n", label(cc), text);
  if ((where & 2) != 0)
    connector_logpdu_db(cc, incoming, 0, 0, operation, text);
}

bool draining(connectorthread_t *ct)
{
  return (ct->cc_flags & CCF_DRAIN) != 0;
}

bool line_open(connectorchild_t *cc)
{
  BUFF *fb = fd_fb_get(cc->FD);
  bool open = fb != nullptr && fb_isvalid(fb);
  fd_fb_release(cc->FD, fb);
  return open;
}

int read_for(connectorchild_t *cc, int tenths)
{
  deadline_t d;
  deadline_init(tenths, &d);
  return gsm_read_logged(cc, &d);
}

bool got(connectorchild_t *cc, int rc, int code)
{
  return rc == 0 && cc->FD->message == code;
}

// Reads up to reads results until a final one (OK or ERROR) has come, so
// that an information line in front of it ("+CPMS: ...") leaves nothing
// behind for the next command; true when the final one was OK.
bool read_final(connectorchild_t *cc, int reads)
{
  for (int i = 0; i < reads; i++) {
    int rc = read_for(cc, kResultWait);
    if (rc != 0)
      return false;
    if (cc->FD->message == MODEM_OK)
      return true;
    if (cc->FD->message == MODEM_ERROR || starts_with(cc->FD->msgtxt, "+CMS ERROR"))
      return false;
  }
  return false;
}

int command(connectorchild_t *cc, const char *line)
{
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == nullptr)
    return -1;
  int rc = gsm_send_logged(cc, fb, line);
  fd_fb_release(cc->FD, fb);
  return rc;
}

// Opens the line when it is not open yet; 0, or -1 reported.
int open_line(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (line_open(cc))
    return 0;
  if (c->conntype == CONNTYPE_SERIAL) {
    if (modem_open(cc) != 0) {
      CCLOG(cc, XL_ERROR, "Could not open tty %s", cc->FD->line != nullptr ? cc->FD->line : "");
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
      return -1;
    }
    cc_register_instance(cc);
  } else if (connector_connect_ct(ct) != 0) {
    // The connect has reported its own failure with its result.
    CCLOG(cc, XL_ERROR, "Could not connect");
    return -1;
  }
  cc->lastop = ct->now.tv_sec;
  if (!connector_shouldterminate(cc))
    cc_setstate(cc, KJOTHREADSTATE_BOUND);
  return 0;
}

// The "> " prompt of AT+CMGS, which has no line end: 0 once it came, 1
// for an error answer, -1 when the time ran out (the dialogue goes on
// then, as some modems send no prompt at all).
int wait_prompt(connectorchild_t *cc, int tenths)
{
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == nullptr)
    return 1;
  deadline_t d;
  deadline_init(tenths, &d);
  std::string line;
  int rc = -1;
  for (;;) {
    char ch;
    if (xbreadt(fb, &ch, 1, &d) != 1)
      break;
    if (ch == '\r' || ch == '\n') {
      if (line == "ERROR" || starts_with(line.c_str(), "+CMS ERROR")) {
        pdulog(cc, 1, "result", "Read: `%s' (status %d)", line.c_str(), MODEM_ERROR);
        rc = 1;
        break;
      }
      if (!line.empty())
        pdulog(cc, 1, "result", "Read: `%s'", line.c_str());
      line.clear();
      continue;
    }
    if (line.size() < 255)
      line.push_back(ch);
    if (line == "> ") {
      pdulog(cc, 1, "prompt", "Read: `%s'", line.c_str());
      rc = 0;
      break;
    }
  }
  fd_fb_release(cc->FD, fb);
  return rc;
}

// The service-centre address in front of a TPDU: SCAADDR with its type of
// address and the digits in swapped semi-octets, else "00" (the modem's
// own) unless GSMNOSCA asks for none.
void append_sca(connector_t *c, vbuf_t *text)
{
  const char *sca = connector_option_get(c, YRP_KEY_SCAADDR);
  if (sca != nullptr && *sca != '\0') {
    int digits = (int)strlen(sca);
    char octet[3];
    snprintf(octet, sizeof octet, "%02X", ((digits + 3) / 2) & 0xFF);
    vbuf_append(text, octet);
    int ton = connector_option_getint(c, YRP_KEY_SCAADDRTON, 0);
    int npi = connector_option_getint(c, YRP_KEY_SCAADDRNPI, 0);
    snprintf(octet, sizeof octet, "%02X", 0x80 + ((ton * 16) & 0x70) + (npi & 0x0F));
    vbuf_append(text, octet);
    for (int i = 0; i < digits; i += 2) {
      char pair[3];
      int n = get_octet_str_swapped(sca + i, digits - i >= 2 ? 2 : 1, pair);
      vbuf_append2(text, pair, n);
    }
  } else if ((connector_getflags(c, 0) & CONNF_GSMNOSCA) == 0) {
    vbuf_append(text, "00");
  }
}

// One "+CMGL: index,stat,[alpha],length" line: false when it has fewer
// than two commas or no number where the index and status stand.
bool parse_listed(const char *line, gsmmessage_t *m)
{
  const char *first = strchr(line, ',');
  const char *second = first != nullptr ? strchr(first + 1, ',') : nullptr;
  if (second == nullptr || strlen(line) < 8)
    return false;
  char *end = nullptr;
  // A number must stand there: an empty field is no index 0 to delete.
  long index = strtol(line + 7, &end, 10);
  if (end == line + 7 || end != first || index < 0 || index > 0x7FFFFFFF)
    return false;
  long stat = strtol(first + 1, &end, 10);
  if (end == first + 1 || end != second || stat < 0 || stat > 255)
    return false;
  m->index = (int)index;
  m->stat = (int)stat;
  return true;
}

} // namespace

extern "C" {

const connector_driver_t gsm_driver = {
    .name = "GSM",
    .setup = gsm_func_setup,
    .login = nullptr,
    .send = gsm_send,
    .keepalive = nullptr,
    .pollreceive = gsm_poll,
    .readoperation = nullptr,
    .logout = nullptr,
    .serve = nullptr,
    .refuse = nullptr,
    .run = gsm_serve,
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = nullptr,
    .refuse_answer = nullptr,
};

void gsm_func_setup(connector_t *connector)
{
  if (connector != nullptr)
    connector->driver = &gsm_driver;
}

int should_be_ignored(const char *text)
{
  if (text == nullptr)
    return 0;
  return strcmp(text, "CONNECTED") == 0 || strcmp(text, "RING") == 0 || starts_with(text, "+CMTI:") ||
         text[0] == '^';
}

int gsm_send_logged(connectorchild_t *cc, BUFF *fb, const char *line)
{
  if (cc == nullptr || fb == nullptr || line == nullptr)
    return -1;
  pdulog(cc, 0, "command", "Write: `%s'", line);
  return send_line(fb, line);
}

int gsm_read_logged(connectorchild_t *cc, const deadline_t *deadline)
{
  if (cc == nullptr)
    return -1;
  for (;;) {
    int rc = mread_message(cc->FD, deadline);
    pdulog(cc, 1, "result", "Read: `%s' (status %d)", cc->FD->msgtxt, cc->FD->message);
    if (rc != 0 || !should_be_ignored(cc->FD->msgtxt))
      return rc;
  }
}

int gsm_read_logged_line(connectorchild_t *cc, char *line, int size)
{
  if (cc == nullptr || line == nullptr || size <= 0)
    return -1;
  for (;;) {
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) {
      line[0] = '\0';
      return -1;
    }
    int rc = get_line(fb, line, size);
    fd_fb_release(cc->FD, fb);
    if (rc >= 0 && line[0] != '\0')
      pdulog(cc, 1, "line", "Read: `%s'", line);
    if (rc < 0 || !should_be_ignored(line))
      return rc;
  }
}

int gsm_init(connectorthread_t *ct)
{
  if (ct == nullptr || ct->cc == nullptr)
    return -1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (open_line(ct) != 0)
    return -1;

  // A modem that still echoes answers ATE0 with its echo first.
  bool ok = false;
  for (int attempt = 0; attempt < 4 && !ok; attempt++) {
    command(cc, "ATE0");
    ok = got(cc, read_for(cc, kResultWait), MODEM_OK) || got(cc, read_for(cc, kResultWait), MODEM_OK);
  }
  if (!ok) {
    CCLOG(cc, XL_ERROR, "no OK to ATE0");
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 2);
    return -1;
  }

  bool store_ok = true;
  const char *store = c->gsmstore != nullptr ? c->gsmstore : "";
  if (strcmp(store, "ME") == 0) {
    command(cc, "AT+CPMS=\"ME\",\"ME\"");
    store_ok = read_final(cc, 2);
  } else if (strcmp(store, "SM") == 0) {
    command(cc, "AT+CPMS=\"SM\",\"SM\",\"SM\"");
    store_ok = read_final(cc, 2);
  }
  command(cc, "AT+CMGF=0");
  bool pdu_mode = read_final(cc, 2);
  if (!store_ok || !pdu_mode) {
    CCLOG(cc, XL_ERROR, "the modem refused the %s setting", store_ok ? "PDU mode" : "message store");
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 3);
    return -1;
  }
  connector_log_link(XL_DEBUG, CONNECTOR_EVENT_CONNECT, cc, 0, nullptr);
  return 0;
}

void gsm_poll(connectorthread_t *ct, void *arg)
{
  (void)arg;
  if (ct == nullptr || ct->cc == nullptr)
    return;
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "enter");
  if (gsm_init(ct) != 0)
    return;
  command(cc, "AT+CMGL=4");

  std::vector<gsmmessage_t> listed;
  std::vector<char> line(kLineSize);
  while (gsm_read_logged_line(cc, line.data(), kLineSize) >= 0) {
    const char *text = line.data();
    if (starts_with(text, "OK"))
      break;
    if (starts_with(text, "ERROR")) {
      CCLOG(cc, XL_ERROR, "Could not poll for messages, failed");
      break;
    }
    if (!starts_with(text, "+CMGL:"))
      continue;
    CCLOG(cc, XL_DEBUG, "line=%s", text);
    gsmmessage_t m;
    if (!parse_listed(text, &m))
      continue;
    if (gsm_read_logged_line(cc, line.data(), kLineSize) < 0 || line[0] == '\0')
      continue;
    m.rawdata = line.data();
    m.msglen = (int)m.rawdata.size();
    CCLOG(cc, XL_DEBUG, "index=%d, stat=%d", m.index, m.stat);
    if ((int)listed.size() >= kMaxListed) {
      CCLOG(cc, XL_ERROR, "Max messages per session exceeded, %d!", m.index);
      continue;
    }
    listed.push_back(std::move(m));
  }

  for (const gsmmessage_t &m : listed) {
    if (m.stat != kStoredUnsent && m.stat != kStoredSent) {
      QE *qe = gsm_unpack_tpdu(cc, m.rawdata.c_str(), m.msglen);
      if (qe != nullptr) {
        // Hand-over: intake takes the entry, whatever it answers.
        int rc = connector_handle_received(cc, qe, nullptr);
        if (refused_for_now(rc)) {
          CCLOG(cc, XL_WARNING, "message %d refused for now (%d), kept on the modem for the next poll", m.index,
                 rc);
          continue;
        }
        if (rc != 0)
          CCLOG(cc, XL_INFO, "message %d refused (%d), deleted", m.index, rc);
      } else {
        CCLOG(cc, XL_WARNING, "message %d does not decode, deleted", m.index);
      }
    }
    char del[32];
    snprintf(del, sizeof del, "AT+CMGD=%d", m.index);
    command(cc, del);
    read_for(cc, kResultWait);
  }
  cc->lastop = xgetsecs2(__func__);
}

int gsm_send(connectorthread_t *ct, qepdu_t *qepdu)
{
  if (qepdu == nullptr)
    return 0;
  if (qepdu->qe == nullptr || ct == nullptr || ct->cc == nullptr) {
    qepdu_free(qepdu);
    return 0;
  }
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == nullptr)
    return kSendFailed;
  int rc = kSendFailed;
  vbuf_t text;
  vbuf_init0(&text);
  append_sca(c, &text);
  size_t prefix = text.len;
  char cmgs[32];
  deadline_t d;
  if (gsm_encode_qepdu(&text, ct, qepdu) < 0)
    goto done;
  snprintf(cmgs, sizeof cmgs, "AT+CMGS=%d", (int)((text.len - prefix) / 2));
  gsm_send_logged(cc, fb, cmgs);
  if (wait_prompt(cc, kPromptWait) == 1)
    goto done;
  pdulog(cc, 0, "pdu", "Write: `%.*s' (destaddr `%s')", (int)text.len, vbuf_notnull(&text),
         vbuf_notnull(&qepdu->destaddr));
  vbuf_appendbyte(&text, kCtrlZ);
  if (xbwrite(fb, text.ptr, (int)text.len) != (int)text.len) {
    CCLOG(cc, XL_ERROR, "write failed");
    goto done;
  }
  deadline_init(kSentWait, &d);
  if (gsm_read_logged(cc, &d) != 0 || cc->FD->message == MODEM_ERROR) {
    CCLOG(cc, XL_ERROR, "bad response");
    goto done;
  }
  if (starts_with(cc->FD->msgtxt, "+CMS ERROR: ")) {
    CCLOG(cc, XL_ERROR, "modem error: `%s'", cc->FD->msgtxt);
    goto done;
  }
  deadline_init(kFinalWait, &d);
  if (gsm_read_logged(cc, &d) != 0 || cc->FD->message == MODEM_ERROR)
    goto done;
  deadline_init(kLastLineWait, &d);
  mread_message(cc->FD, &d);
  qepdu_free(qepdu);
  cc->lastop = xgetsecs2(__func__);
  rc = 0;
done:
  vbuf_freeptr(&text);
  fd_fb_release(cc->FD, fb);
  return rc;
}

void gsm_serve(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "enter");
  for (;;) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    if (dobreak)
      break;
    if (docontinue)
      continue;
    if (draining(ct)) {
      // The server stops. A modem has nothing outstanding: the dialogue
      // in hand has ended, so the line closes and nothing new is taken.
      if (line_open(cc))
        connector_disconnect(cc);
      xpause(100);
      continue;
    }
    if (ct->state != KJOTHREADSTATE_BOUND) {
      if (gsm_init(ct) != 0) {
        CCLOG(cc, XL_ERROR, "Could not init GSM modem");
        // A line that cannot be opened fails at once: no busy loop.
        xpause(1000);
        continue;
      }
      ct_update(ct);
    }
    check_pollreceive(ct, 0, nullptr);

    bool stop = false;
    QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
    while (qe != nullptr) {
      for (;;) {
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak || !docontinue)
          break;
      }
      if (dobreak || draining(ct)) {
        // Not sent: back into the queue without counting a try.
        retryornotbusy(qe, cc);
        stop = dobreak != 0;
        break;
      }
      throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
      vbuf_t what, error;
      vbuf_init0(&what);
      vbuf_init0(&error);
      vbuf_append(&what, "sending message ");
      vbuf_append(&what, qe_id_s(qe));
      vbuf_append(&what, " on ");
      vbuf_append(&what, label(cc));
      profiling_t prof;
      profiling_init(&prof);
      profiling_start(&prof);
      int event = CONNECTOR_EVENT_SEND;
      int rc = connector_send(ct, qe, &event, &error);
      profiling_complete(&prof, &what);
      profiling_release(&prof);
      // Hand-over: the after-send step ends or retries the entry.
      connector_after_send(ct, qe, 1, rc, error.len > 0 ? vbuf_notnull(&error) : nullptr,
                           rc == 0 ? QE_AFTER_SEND_FROM_UNLOCK : 0);
      vbuf_freeptr(&what);
      vbuf_freeptr(&error);
      if (rc != 0)
        break;
      if (c->msgdelay > 0)
        xpause(c->msgdelay);
      ct_update(ct);
      qe = draining(ct) ? nullptr : ct_getqeorwait(ct, 0, nullptr);
    }
    if (stop)
      break;
  }
  CCLOG(cc, XL_DEBUG, "exit");
}

} // extern "C"
