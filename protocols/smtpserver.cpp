/*
 * smtpserver.cpp - the incoming SMTP connector: one ESMTP dialogue per
 * accepted connection, run on the instance thread by smtp_server. A mail
 * becomes one queue entry per recipient (text, the whole mail, or an
 * MMS), or, when it is a delivery status notification, delivery reports.
 *
 * The dialogue is strict where being lenient would let a peer desync it:
 * a command line is read whole once its first byte has come (the 1-second
 * poll covers only the wait for that byte); a line longer than 1,000
 * bytes ends the connection; DATA ends only at CR LF "." CR LF, and a time
 * out inside DATA answers 421 and closes, so body lines are never read as
 * commands. STARTTLS drops what the client sent before the handshake and
 * starts the dialogue over (EHLO, envelope and AUTH). Credentials never
 * reach a log: AUTH lines are logged masked and secrets compare in
 * constant time.
 *
 * This module also owns smtp_write and smtp_pdudumpraw, which the client
 * uses too.
 */
#include "smtp_private.h"

#include "accessuser.h"
#include "buff.h"
#include "connector_admin.h"
#include "connector.h"
#include "md5.h"
#include "acl.h"
#include "dlrtype.h"
#include "mime.h"
#include "mms.h"
#include "message.h"
#include "queuetype.h"
#include "recode.h"
#include "scoped.h"
#include "seqno.h"
#include "throttle.h"
#include "udh.h"
#include "version.h"
#include "xstring.h"
#include "xtime.h"
#include "yrp.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quzsmtp;

namespace quzsmtp {

int read_line(connectorchild_t *cc, std::string *line, size_t max, const deadline_t *first, const deadline_t *rest,
              bool crlf_only, bool *overflow)
{
  line->clear();
  *overflow = false;
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == nullptr)
    return -2;
  bool begun = false, cr = false;
  int result = 0;
  for (;;) {
    char ch;
    int n = xbreadt(fb, &ch, 1, begun ? rest : first);
    if (n == -2 || (n == 0 && !begun)) {
      result = n == 0 ? -1 : -2;
      break;
    }
    if (n <= 0) {
      result = begun ? -3 : -1;
      break;
    }
    begun = true;
    if (ch == '\n' && (cr || !crlf_only)) {
      result = (int)line->size();
      break;
    }
    if (cr) {
      // A CR that did not end the line is data.
      if (line->size() < max)
        *line += '\r';
      else
        *overflow = true;
      cr = false;
    }
    if (ch == '\r') {
      cr = true;
      continue;
    }
    if (line->size() < max)
      *line += ch;
    else
      *overflow = true;
  }
  fd_fb_release(cc->FD, fb);
  return result;
}

} // namespace quzsmtp

namespace {

constexpr int kCommandWait = 10;    /* tenths: the poll for a command's first byte */
constexpr int kLineDeadline = 300;  /* tenths: the rest of a begun command line */
constexpr int kAuthDeadline = 3000; /* tenths: an AUTH continuation line */
constexpr int kDataDeadline = 3000; /* tenths: the whole mail */

int reply(connectorchild_t *cc, const char *text) { return smtp_write(cc, text, -1); }

/* The largest mail taken without MAXMESSAGELENGTH: a mail is held whole
 * in memory until it is parsed, so "no limit" still has one. */
constexpr size_t kMailCeiling = (size_t)64 << 20;
/* The mail buffer is made this large at most before the mail arrives,
 * whatever SIZE= announced; it grows with what really comes. */
constexpr size_t kMailReserve = (size_t)1 << 20;

size_t mail_limit(const connector_t *c)
{
  return c->maxmessagelength > 0 && (size_t)c->maxmessagelength < kMailCeiling ? (size_t)c->maxmessagelength
                                                                               : kMailCeiling;
}

std::string hostname()
{
  char buf[64];
  if (gethostname(buf, sizeof buf) != 0)
    return "localhost";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

bool same_secret(const std::string &a, const std::string &b)
{
  // Constant time over the longer length: no early exit to measure.
  size_t n = std::max(a.size(), b.size());
  std::string x = a, y = b;
  x.resize(n, '\0');
  y.resize(n, '\0');
  return CRYPTO_memcmp(x.data(), y.data(), n) == 0 && a.size() == b.size();
}

bool starts(const std::string &line, const char *prefix)
{
  size_t n = strlen(prefix);
  return line.size() >= n && strncasecmp(line.data(), prefix, n) == 0;
}

struct Session {
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
  std::string host;
  bool seenauth = false;
  bool fromlocal = false;
  bool tls = false;
  bool need_ehlo = false; /* after STARTTLS: a new EHLO before anything else */
  size_t approx_size = 0;
  std::string ret, envid;
  address_t *from = nullptr;
  std::vector<address_t *> recipients;

  void clear()
  {
    address_free(from);
    from = nullptr;
    for (address_t *a : recipients)
      address_free(a);
    recipients.clear();
    ret.clear();
    envid.clear();
  }
  ~Session() { clear(); }
};

connector_t *conn(Session &s) { return s.cc->connector; }

/* ---- EHLO and HELO ---- */

std::string auth_line(connector_t *c)
{
  std::string mech = c->xauth != nullptr && *c->xauth != '\0' ? c->xauth : "CRAM-MD5 LOGIN PLAIN";
  std::string line = "250 AUTH " + mech;
  for (char &ch : line)
    ch = (char)toupper((unsigned char)ch);
  return line + "\r\n";
}

void ehlo(Session &s, const std::string &client, bool extended)
{
  connector_t *c = conn(s);
  std::string hello = s.host + " Hello" + (client.empty() ? "" : " " + client);
  if (!extended && c->xauth == nullptr) {
    reply(s.cc, ("250 " + hello + "\r\n").c_str());
    return;
  }
  std::vector<std::string> lines = {"250-" + hello + "\r\n", "250-8BITMIME\r\n", "250-SMTPUTF8\r\n"};
  if (extended) {
    if ((connector_getflags(c, 0) & CONNF_DSN) != 0)
      lines.push_back("250-DSN\r\n");
    if (c->tls > 0 && !s.tls)
      lines.push_back("250-STARTTLS\r\n");
    if (c->maxmessagelength > 0)
      lines.push_back("250-SIZE " + std::to_string(c->maxmessagelength) + "\r\n");
  }
  lines.push_back(c->xauth != nullptr ? auth_line(c) : "250 ok\r\n");
  for (const std::string &l : lines)
    if (reply(s.cc, l.c_str()) != 0)
      return;
}

/* ---- AUTH ---- */

/* One continuation line, logged masked. */
bool read_secret(Session &s, std::string *out)
{
  deadline_t dl;
  deadline_init(kAuthDeadline, &dl);
  bool overflow = false;
  int n = read_line(s.cc, out, kMaxCommandLine, &dl, &dl, false, &overflow);
  if (n < 0 || overflow)
    return false;
  smtp_pdudumpraw(s.cc, "****", 4, 1);
  return true;
}

/* The user of the table logged in with a password, or the connector's own
 * account, which must be a user of the table too. */
bool check_password(Session &s, const std::string &user, const std::string &pass, bool own_account_first)
{
  connector_t *c = conn(s);
  if (user.empty() || user.size() > kMaxAuthUser || user.find('\0') != std::string::npos ||
      pass.find('\0') != std::string::npos)
    return false;
  if (own_account_first && c->authusername != nullptr) {
    if (!same_secret(user, c->authusername))
      return false;
    if (c->authpassword != nullptr && !same_secret(pass, c->authpassword))
      return false;
  }
  return accessuser_login(s.cc, user.c_str(), pass.c_str()) == 0;
}

bool cram_md5(Session &s)
{
  connector_t *c = conn(s);
  unsigned int rnd = 0;
  RAND_bytes(reinterpret_cast<unsigned char *>(&rnd), sizeof rnd);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string challenge = "<" + std::to_string(rnd) + "." + std::to_string((long)tv.tv_usec) + "@" + s.host + ">";
  if (reply(s.cc, ("334 " + to_base64(challenge) + "\r\n").c_str()) != 0)
    return false;
  std::string answer;
  if (!read_secret(s, &answer))
    return false;
  std::string decoded = from_base64(answer);
  size_t blank = decoded.rfind(' ');
  if (blank == std::string::npos)
    return false;
  std::string user = decoded.substr(0, blank), digest = decoded.substr(blank + 1);
  if (user.empty() || user.size() > kMaxAuthUser)
    return false;
  // The key: the connector's own account, else the user's stored password.
  // Either way the name must be a user of the table, which the session
  // then runs as.
  accessuser_t *au = accessuser_getau(s.cc, user.c_str());
  if (au == nullptr)
    return false;
  std::string key;
  bool have_key = false;
  if (c->authusername != nullptr && same_secret(user, c->authusername) && c->authpassword != nullptr) {
    key = c->authpassword;
    have_key = true;
  } else if (au->crypt_password == nullptr && (au->flags & ACCESSUSER_FLAG_MD5) == 0 && au->password != nullptr &&
             *au->password != '\0') {
    key = au->password;
    have_key = true;
  }
  bool ok = false;
  if (have_key) {
    unsigned char md[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(challenge.data()), (int)challenge.size(),
             reinterpret_cast<const unsigned char *>(key.data()), (int)key.size(), md);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char d : md) {
      hex += digits[d >> 4];
      hex += digits[d & 15];
    }
    ok = same_secret(hex, digest);
  }
  if (ok && access_validate(s.cc, au) == 0) {
    connector_set_au(s.cc, au, user.c_str());
    accessuser_release(s.cc, au);
    return true;
  }
  accessuser_release(s.cc, au);
  return false;
}

void handle_auth(Session &s, const std::string &line)
{
  connector_t *c = conn(s);
  std::string arg = line.substr(5);
  int mech = 0; // 1 PLAIN, 2 LOGIN, 3 CRAM-MD5
  if (*c->xauth != '\0') {
    if (strncasecmp(arg.c_str(), c->xauth, strlen(c->xauth)) != 0) {
      CCLOG(s.cc, XL_WARNING, "Bad protocol '%.20s' != '%s'", arg.c_str(), c->xauth);
      reply(s.cc, "504 Unsupported protocol\r\n");
      return;
    }
    mech = strcasecmp(c->xauth, "PLAIN") == 0 ? 1 : strcasecmp(c->xauth, "LOGIN") == 0 ? 2 : 3;
  } else if (strncasecmp(arg.c_str(), "PLAIN", 5) == 0) {
    mech = 1;
  } else if (strcasecmp(arg.c_str(), "LOGIN") == 0) {
    mech = 2;
  } else if (strcasecmp(arg.c_str(), "CRAM-MD5") == 0) {
    mech = 3;
  } else {
    CCLOG(s.cc, XL_WARNING, "Bad auth protcol '%.20s'", arg.c_str());
    reply(s.cc, "504 Unsupported protocol\r\n");
    return;
  }
  bool ok = false;
  if (mech == 1) {
    std::string token = arg.size() > 6 ? std::string(trim(std::string_view(arg).substr(6))) : std::string();
    std::string decoded = from_base64(token);
    size_t a = decoded.find('\0');
    size_t b = a == std::string::npos ? a : decoded.find('\0', a + 1);
    if (!token.empty() && b != std::string::npos)
      ok = check_password(s, decoded.substr(a + 1, b - a - 1), decoded.substr(b + 1), false);
  } else if (mech == 2) {
    std::string user, pass;
    ok = reply(s.cc, "334 VXNlcm5hbWU6\r\n") == 0 && read_secret(s, &user);
    user = from_base64(user);
    if (ok && user.size() > kMaxAuthUser)
      ok = false;
    ok = ok && reply(s.cc, "334 UGFzc3dvcmQ6\r\n") == 0 && read_secret(s, &pass);
    ok = ok && check_password(s, user, from_base64(pass), true);
  } else {
    ok = cram_md5(s);
  }
  if (ok) {
    s.seenauth = true;
    reply(s.cc, "235 Go Ahead\r\n");
  } else {
    CCLOG(s.cc, XL_INFO, "authentication failed");
    reply(s.cc, "535 auth failure\r\n");
  }
}

/* ---- MAIL and RCPT ---- */

bool is_local(connector_t *c, const std::string &address)
{
  if (c->localdomains == nullptr)
    return false;
  size_t at = address.find('@');
  if (at == std::string::npos)
    return true;
  std::string domain = address.substr(at + 1);
  for (int i = 0; i < pbuf_size(c->localdomains); i++)
    if (domain == static_cast<const char *>(pbuf_getat(c->localdomains, i)))
      return true;
  return false;
}

void handle_mail(Session &s, const std::string &line)
{
  connector_t *c = conn(s);
  if (connectors_totalqueuesizeexceeded(c, s.ct)) {
    smtp_err_serverbusy(s.cc);
    return;
  }
  if (s.from != nullptr) {
    smtp_err_dupmail(s.cc);
    return;
  }
  std::string address;
  params_t p;
  if (parse_path(std::string_view(line).substr(5), &address, &p) != 0) {
    smtp_err_syntax(s.cc);
    return;
  }
  // The buffer is sized by SIZE= only up to our own limit; a larger
  // announcement is refused now rather than after the transfer.
  if (p.has_size && p.size > mail_limit(c)) {
    smtp_err_size(s.cc);
    return;
  }
  if (p.has_size)
    s.approx_size = (size_t)p.size;
  if (address.empty()) {
    const char *def = c->addressinfo[ADDR_DEFAULT][ADDR_SOURCE][ADDR_IN].address;
    if (def != nullptr)
      address = def;
  }
  s.fromlocal = is_local(c, address);
  if (s.fromlocal && !ipaccess_isok(c->localips, &s.cc->remoteaddr)) {
    smtp_err_denied(s.cc);
    return;
  }
  address_t *a = address_create();
  vbuf_append2(&a->orig, address.data(), (int)address.size());
  vbuf_append2(&a->formatted, address.data(), (int)address.size());
  int forced = 0;
  if (connector_formatsource(s.cc, &a->formatted, c->default_msgtype, &forced) != 0) {
    address_free(a);
    smtp_err_denied(s.cc);
    return;
  }
  s.ret = p.ret;
  s.envid = p.envid;
  s.from = a;
  smtp_ok(s.cc);
}

void handle_rcpt(Session &s, const std::string &line)
{
  connector_t *c = conn(s);
  if (s.from == nullptr) {
    smtp_err_mail(s.cc);
    return;
  }
  std::string address;
  params_t p;
  if (parse_path(std::string_view(line).substr(5), &address, &p) != 0) {
    smtp_err_syntax(s.cc);
    return;
  }
  if (c->localdomains != nullptr && !s.fromlocal && !is_local(c, address)) {
    smtp_err_denied(s.cc);
    return;
  }
  address_t *a = address_create();
  vbuf_append2(&a->orig, p.orcpt.data(), (int)p.orcpt.size());
  vbuf_append2(&a->formatted, address.data(), (int)address.size());
  a->dlr = p.notify;
  if (connector_formatdest(s.cc, &a->formatted, c->default_msgtype) != 0) {
    address_free(a);
    smtp_err_denied(s.cc);
    return;
  }
  s.recipients.push_back(a);
  smtp_ok(s.cc);
}

/* ---- from a mail to entries ---- */

std::string trace_date()
{
  time_t now = xgetsecs2(__func__);
  struct tm tm;
  localtime_r(&now, &tm);
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long off = tm.tm_gmtoff / 60;
  char buf[96];
  snprintf(buf, sizeof buf, "; %d %s %d %02d:%02d:%02d %c%02ld%02ld (%s)\r\n", tm.tm_mday, months[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', labs(off) / 60, labs(off) % 60,
           tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
  return buf;
}

/* A header value with its folding undone: a line break followed by white
 * space is the white space alone. */
std::string unfold(const char *text)
{
  std::string out;
  for (const char *p = text != nullptr ? text : ""; *p != '\0'; p++) {
    if ((*p == '\r' || *p == '\n'))
      continue;
    out += *p;
  }
  return out;
}

/* The id text of one submitted entry, or "-" and the failure code. */
std::string result_text(int rc, const qeid_t &id)
{
  if (rc != 0)
    return std::string("-").append(std::to_string(rc < 0 ? 5 : rc));
  if (id.s[0] != '\0')
    return id.s;
  return std::to_string((long long)id.i);
}

/* Submits one text entry for its recipient: pre-split, plugin, intake. */
int submit_text(Session &s, QE *qe, address_t *rcpt, std::string *ids)
{
  connectorchild_t *cc = s.cc;
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  vbuf_appendbuf(&source, &s.from->formatted);
  vbuf_appendbuf(&dest, &rcpt->formatted);
  int rc = connector_setformattedaddresses(cc, qe, &source, &dest);
  if (rc != 0) {
    qe_free2(qe, 0);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    *ids += "-" + std::to_string(rc < 0 ? 5 : rc);
    return rc;
  }
  pbuf_t *list = pbuf_create(4, 0, PBUF_NOFREE);
  int event = 0;
  rc = connector_pre_split(cc, qe, &source, &dest, list, &event);
  bool in_list = false;
  for (int i = 0; i < pbuf_size(list); i++)
    in_list = in_list || pbuf_getat(list, i) == qe;
  if (!in_list)
    qe_free2(qe, 0);
  std::string text;
  for (int i = 0; i < pbuf_size(list); i++) {
    QE *part = static_cast<QE *>(pbuf_getat(list, i));
    if (rc != 0) {
      qe_free2(part, 0);
      continue;
    }
    rc = connector_plugin(cc, 1, part, nullptr);
    if (rc != 0) {
      qe_free2(part, 0);
      continue;
    }
    qeid_t id{};
    // The intake takes the entry over whatever it answers.
    rc = connector_handle_received(cc, part, &id);
    if (rc == 0)
      text += (text.empty() ? "" : ",") + result_text(0, id);
  }
  pbuf_free(list);
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  if (rc != 0 || text.empty())
    *ids += "-" + std::to_string(rc <= 0 ? 5 : rc);
  else
    *ids += text;
  return rc;
}

int submit_mms(Session &s, QE *qe, address_t *rcpt, mimemail_t *mail, std::string *ids)
{
  connectorchild_t *cc = s.cc;
  int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
  if (rc == 0) {
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_appendbuf(&source, &s.from->formatted);
    vbuf_appendbuf(&dest, &rcpt->formatted);
    rc = connector_setformattedaddresses(cc, qe, &source, &dest);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
  }
  if (rc != 0) {
    qe_free2(qe, 0);
    *ids += "-" + std::to_string(rc < 0 ? 5 : rc);
    return rc;
  }
  mms_fixaddresstypes(cc, qe);
  mms_encodebody(mail->parts, qe);
  rc = connector_plugin(cc, 1, qe, nullptr);
  qeid_t id{};
  if (rc != 0)
    qe_free2(qe, 0);
  else
    rc = connector_handle_received(cc, qe, &id);
  *ids += result_text(rc, id);
  return rc;
}

/* Delivery status notifications become reports; true when the mail was
 * one. *stored is cleared when a report's entry could not be stored: the
 * mail is then refused for now, and its records stay for the mail sent
 * again. */
bool handle_report(Session &s, const std::string &text, mimemail_t *mail, bool *stored)
{
  *stored = true;
  connector_t *c = conn(s);
  const char *ctype = nullptr;
  for (int i = 0; mail->headers != nullptr && i < pbuf_size(mail->headers); i++) {
    auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(mail->headers, i));
    if (h != nullptr && h->key != nullptr && strcasecmp(h->key, "Content-Type") == 0) {
      ctype = h->value;
      break;
    }
  }
  if (ctype == nullptr || strncasecmp(trim(ctype).data(), "multipart/report", 16) != 0)
    return false;
  int charcode = c->force_charcode != INT_MIN ? c->force_charcode : 0;
  mimemail_t *again = mime_parse2(text.data(), (int)text.size(), (int)text.size() * 2, YRP_MSGTYPE_NORMAL, 0, 0,
                                  nullptr, charcode);
  std::vector<mimepart_t *> stack;
  for (int i = 0; again != nullptr && again->parts != nullptr && i < pbuf_size(again->parts); i++)
    stack.push_back(static_cast<mimepart_t *>(pbuf_getat(again->parts, i)));
  while (!stack.empty()) {
    mimepart_t *part = stack.back();
    stack.pop_back();
    if (part == nullptr)
      continue;
    for (int i = 0; part->parts != nullptr && i < pbuf_size(part->parts); i++)
      stack.push_back(static_cast<mimepart_t *>(pbuf_getat(part->parts, i)));
    if (part->content_type == nullptr || strcasecmp(part->content_type, "message/delivery-status") != 0 ||
        part->body == nullptr)
      continue;
    std::string body(vbuf_notnull(part->body), (size_t)vbuf_length(part->body));
    dsn_t dsn;
    int rc = read_dsn(body, &dsn);
    if (rc == 1) {
      CCLOG(s.cc, XL_INFO, "message id doesn't start with QE: %.10s", body.c_str());
      continue;
    }
    if (rc != 0) {
      CCLOG(s.cc, XL_INFO, "could not find the original message id in:\n%s", body.c_str());
      continue;
    }
    if (dsn.status < 0) {
      CCLOG(s.cc, XL_DEBUG, "delayed notice for %s, no final report", dsn.envid.c_str());
      continue;
    }
    dlrinfo_t *info = dlrinfo_create();
    info->status = static_cast<yrp_status_t>(dsn.status);
    vbuf_append(&info->keyword, dsn.envid.c_str());
    // The matcher owns the report from here on.
    if (dlr_extract_and_send(s.cc, "", dsn.recipient.c_str(), info, nullptr) < 0) {
      CCLOG(s.cc, XL_WARNING, "the report for %s could not be stored", dsn.envid.c_str());
      *stored = false;
    }
  }
  mimemail_free(again);
  return true;
}

/* A report mail's status: the "X-QUZ-Option-STATUS" line the sending
 * gateway wrote. STATUS is the gateway's own option, which mail never sets
 * on an ordinary message; a report is made of it, so a report mail (type
 * DLR) brings it along. A value that is no status is left out (the report
 * then counts as of unknown status). */
void take_report_status(connectorchild_t *cc, QE *qe, const mimemail_t *mail)
{
  rfc822_headerfield_t *h = rfc822_findheader(mail->headers, "X-QUZ-Option-STATUS");
  if (h == nullptr || h->value == nullptr)
    return;
  std::string value(trim(h->value));
  char *end = nullptr;
  long status = strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || status < YRP_STATUS_NOT_SET || status > YRP_STATUS_LAST) {
    CCLOG(cc, XL_INFO, "a report mail's STATUS is no status, left out");
    return;
  }
  qe_option_replaceint(qe, YRP_KEY_STATUS, (int)status);
}

/* The prototype entry of a mail, before the recipients. nullptr and a reply
 * sent when the mail is refused. */
QE *prototype(Session &s, mimemail_t *mail, int *msgtype, std::string *msgtext, std::string *received1,
              std::string *received2)
{
  connectorchild_t *cc = s.cc;
  connector_t *c = conn(s);
  QE *qe = connector_createqe(cc);
  *msgtype = yrp_option_getint(yrp_option_getraw(&mail->oh, YRP_KEY_MSGTYPE, 0), c->default_msgtype);
  if (*msgtype != YRP_MSGTYPE_NORMAL)
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, *msgtype);
  int charcode = mail->charset;
  if (charcode == 0)
    charcode = yrp_option_getint(yrp_option_getraw(&mail->oh, YRP_KEY_CHARCODE, 0), 0);
  if (charcode == 0 && c->force_charcode != INT_MIN)
    charcode = c->force_charcode;
  if (charcode != 0) {
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, charcode);
    qe_option_replaceint(qe, YRP_KEY_ORIGINAL_CHARCODE, charcode);
  }
  std::string body = mail->body != nullptr ? std::string(vbuf_notnull(mail->body), (size_t)vbuf_length(mail->body))
                                           : std::string();
  // The code of the text in body; it becomes UCS-2 when the sender or
  // subject put in front needs it.
  int textcode = mail->charset;
  if (*msgtype != YRP_MSGTYPE_DLR) {
    std::string sep = c->separator != nullptr ? c->separator : " ";
    std::string prefix;
    if ((connector_getflags(c, 0) & CONNF_USESENDER) != 0)
      prefix = std::string(vbuf_notnull(&s.from->formatted)) + sep;
    if ((connector_getflags(c, 0) & CONNF_USESUBJECT) != 0 && vbuf_length(&mail->subject) > 0)
      prefix += unfold(vbuf_notnull(&mail->subject)) + sep;
    // The text is joined first and its code chosen for the whole: a prefix
    // in another code than the body would garble both.
    int joined = charcode;
    body = join_text(prefix, body, &joined, c->force_charcode != INT_MIN);
    if (joined != charcode) {
      charcode = textcode = joined;
      qe_option_replaceint(qe, YRP_KEY_CHARCODE, charcode);
      qe_option_replaceint(qe, YRP_KEY_ORIGINAL_CHARCODE, charcode);
    }
  }
  if ((connector_getflags(c, 0) & CONNF_USEPRIORITY) != 0 && mail->priority != 0) {
    qe_option_replaceint(qe, YRP_KEY_PRIORITY, mail->priority);
    qe_option_replaceint(qe, YRP_KEY_QPRIORITY, 2);
    CCLOG(cc, XL_DEBUG, "priority %d", mail->priority);
  }
  if (*msgtype != YRP_MSGTYPE_MMS && !body.empty()) {
    int src = qe_option_getint(qe, YRP_KEY_CHARCODE, 0);
    int dst = textcode;
    int def = c->default_charcode_text_in;
    if ((src == 1 || src == 3) && (def == 1 || def == 3))
      dst = def;
    vbuf_t out;
    vbuf_init0(&out);
    int code = connector_formatmessage2(c, qe, src, dst, 8, MAPPINGTYPE_IN, body.data(), (int)body.size(), &out);
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, code);
    msgtext->assign(vbuf_notnull(&out), (size_t)vbuf_length(&out));
    vbuf_freeptr(&out);
  }
  connector_setaddrton(c, qe, 0, 0, yrp_option_getint(yrp_option_getraw(&mail->oh, YRP_KEY_SOURCEADDRTON, 0), -1));
  connector_setaddrnpi(c, qe, 0, 0, yrp_option_getint(yrp_option_getraw(&mail->oh, YRP_KEY_SOURCEADDRNPI, 0), -1));
  connector_setaddrton(c, qe, 1, 0, yrp_option_getint(yrp_option_getraw(&mail->oh, YRP_KEY_DESTADDRTON, 0), -1));
  connector_setaddrnpi(c, qe, 1, 0, yrp_option_getint(yrp_option_getraw(&mail->oh, YRP_KEY_DESTADDRNPI, 0), -1));
  int vp = INT_MIN;
  const bool custom = (connector_getflags(c, 1) & CONNF2_ALLOW_CUSTOM_OPTIONS_IN) != 0;
  for (int i = 0; i < mail->oh.noptions; i++) {
    yrp_option_t *o = mail->oh.options[i];
    if (o == nullptr || o->key <= 0 || yrp_option_isdeleted(o))
      continue;
    const char *v = vbuf_notnull(&o->vbuf);
    int len = vbuf_length(&o->vbuf);
    switch (o->key) {
    case YRP_KEY_SOURCEADDR:
    case YRP_KEY_SOURCEADDRTON:
    case YRP_KEY_SOURCEADDRNPI:
    case YRP_KEY_DESTADDR:
    case YRP_KEY_DESTADDRTON:
    case YRP_KEY_DESTADDRNPI:
    case YRP_KEY_CHARCODE:
    case YRP_KEY_MSGTYPE:
      continue;
    case YRP_KEY_UDH: {
      vbuf_t bytes;
      vbuf_init0(&bytes);
      for (int k = 0; k + 1 < len; k += 2) {
        auto hexdigit = [](char ch) {
          return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                                   : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                                            : -1;
        };
        int hi = hexdigit(v[k]), lo = hexdigit(v[k + 1]);
        if (hi < 0 || lo < 0)
          break;
        vbuf_appendbyte(&bytes, (unsigned char)(hi * 16 + lo));
      }
      int n = vbuf_length(&bytes);
      const unsigned char *b = reinterpret_cast<const unsigned char *>(vbuf_notnull(&bytes));
      if (n > 0 && n <= 140 && b[0] != n - 1) {
        char lenbyte = (char)n;
        vbuf_insert2(&bytes, &lenbyte, 1);
      }
      int consumed = 0;
      udh_t *udh = n > 0 && n <= 140 ? qe_update_udh(qe, vbuf_notnull(&bytes), &consumed, vbuf_length(&bytes), 0)
                                     : nullptr;
      vbuf_freeptr(&bytes);
      if (udh == nullptr || qe->udh == nullptr) {
        qe_free2(qe, 0);
        smtp_err_syntax(cc);
        return nullptr;
      }
      continue;
    }
    case YRP_KEY_VP:
      vp = atoi(v);
      continue;
    case YRP_KEY_ROUTE:
      if ((connector_getflags(c, 0) & CONNF_ALLOWROUTE) != 0)
        qe_option_replace2(qe, o->key, v, len);
      continue;
    case YRP_KEY_SMPPOPTION:
      if (custom)
        qe_option_replace2(qe, o->key, v, len);
      continue;
    default:
      break;
    }
    yrp_kwh_t *kwh = yrp_getkwhfromkey(o->key);
    if (kwh != nullptr && yrp_issystemkwh(kwh))
      continue;
    if (o->key < 229)
      qe_option_replace2(qe, o->key, v, len);
    else if (custom && len > 0)
      qe_option_add2(qe, o->key, v, len);
  }
  if (*msgtype == YRP_MSGTYPE_DLR)
    take_report_status(cc, qe, mail);
  connector_checkvp(cc, qe, vp);
  if (*msgtype == YRP_MSGTYPE_EMAIL && (connector_getflags(c, 0) & CONNF_SUPPRESS_QUZHEADERS) == 0) {
    char version[64];
    const char *domain = connector_option_get(c, YRP_KEY_DOMAIN);
    *received1 = std::string("Received: from ") + (s.cc->remoteip != nullptr ? s.cc->remoteip : "") + " by " +
                 (domain != nullptr && *domain != '\0' ? domain : "localhost") + " (QUZ " +
                 version_get(version, QUZ_RELEASE) + ") id " + qe_id_s(qe) + "\r\n\tfor ";
    *received2 = trace_date();
  }
  {
    mutex_lock(cc->userlock);
    if (cc->au != nullptr && cc->au->user != nullptr) {
      qe_option_replace(qe, YRP_KEY_USERNAME, cc->au->user);
      CCLOG(cc, XL_DEBUG, "Verified user %s", cc->au->user);
    }
    mutex_unlock(cc->userlock);
  }
  if (!s.ret.empty())
    qe_option_replace(qe, YRP_KEY_SMTP_RET, s.ret.c_str());
  if (!s.envid.empty())
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, s.envid.c_str());
  return qe;
}

void submit_mail(Session &s, const std::string &text, mimemail_t *mail)
{
  connectorchild_t *cc = s.cc;
  connector_t *c = conn(s);
  int msgtype = YRP_MSGTYPE_NORMAL;
  std::string msgtext, received1, received2;
  QE *proto = prototype(s, mail, &msgtype, &msgtext, &received1, &received2);
  if (proto == nullptr)
    return; // refused with its reply; the envelope stays
  std::string ids;
  const size_t n = s.recipients.size();
  for (size_t i = 0; i < n; i++) {
    address_t *rcpt = s.recipients[i];
    QE *qe = i + 1 < n ? qe_duplicate(proto) : proto;
    if (vbuf_length(&mail->subject) > 0)
      qe_option_replace(qe, YRP_KEY_SUBJECT, unfold(vbuf_notnull(&mail->subject)).c_str());
    if (rcpt->dlr == 0 || rcpt->dlr == 1)
      qe_option_replaceint(qe, YRP_KEY_DLR, rcpt->dlr);
    if (vbuf_length(&rcpt->orig) > 0)
      qe_option_replace2(qe, YRP_KEY_DLRADDRESS, vbuf_notnull(&rcpt->orig), vbuf_length(&rcpt->orig));
    throttle_control_cc(cc);
    if (!ids.empty())
      ids += ",";
    if (msgtype == YRP_MSGTYPE_MMS) {
      submit_mms(s, qe, rcpt, mail, &ids);
      continue;
    }
    std::string message;
    if (!received1.empty())
      message = received1 + vbuf_notnull(&rcpt->formatted) + received2;
    if (msgtype == YRP_MSGTYPE_EMAIL) {
      const char *src = qe_option_get(qe, YRP_KEY_SOURCEADDR);
      const char *full = connector_fqeoption_get(c, qe, YRP_KEY_SOURCEFULLNAME);
      for (int k = 0; mail->headers != nullptr && k < pbuf_size(mail->headers); k++) {
        auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(mail->headers, k));
        if (h == nullptr || h->key == nullptr)
          continue;
        std::string value = h->value != nullptr ? h->value : "";
        if (strcasecmp(h->key, "From") == 0 && src != nullptr && *src != '\0')
          value = full != nullptr && *full != '\0' ? std::string(full) + " <" + src + ">" : std::string(src);
        message += std::string(h->key) + ": " + value + "\r\n";
      }
    }
    message += msgtext;
    qe_option_replace2(qe, YRP_KEY_MESSAGE, message.data(), (int)message.size());
    submit_text(s, qe, rcpt, &ids);
  }
  (void)text;
  bool any = false;
  size_t start = 0;
  while (start <= ids.size()) {
    size_t end = ids.find(',', start);
    std::string one = ids.substr(start, end == std::string::npos ? std::string::npos : end - start);
    any = any || (!one.empty() && one[0] != '-');
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  if (!any)
    reply(cc, "554 no valid recipients\r\n");
  else
    reply(cc, ("250 Message accepted (id=" + ids + ")\r\n").c_str());
}

enum class DataEnd { Done, Timeout, Gone };

/* Reads the mail after the 354 reply up to CR LF "." CR LF. */
DataEnd read_data(Session &s, std::string *mail, bool *toolarge, size_t *bodybytes, bool *seen_empty)
{
  connector_t *c = conn(s);
  const size_t limit = mail_limit(c);
  const bool keep_dots = c->default_msgtype == YRP_MSGTYPE_EMAIL;
  // Lines are read in pieces no longer than the limit (or 1 MiB); a
  // longer line makes the mail too large.
  const size_t piece = limit < ((size_t)1 << 20) ? limit + 1 : (size_t)1 << 20;
  // The whole mail within 300 s, or within IDLETIMEOUT when shorter: a
  // session silent that long is over anyway.
  int wait = kDataDeadline;
  if (c->idletimeout > 0 && c->idletimeout * 10 < wait)
    wait = c->idletimeout * 10;
  deadline_t dl;
  deadline_init(wait, &dl);
  bool first = true;
  std::string line;
  for (;;) {
    bool overflow = false;
    int n = read_line(s.cc, &line, piece, &dl, &dl, true, &overflow);
    if (n == -2)
      return DataEnd::Gone;
    if (n < 0)
      return DataEnd::Timeout;
    if (!overflow && line == ".")
      return DataEnd::Done;
    if (overflow)
      *toolarge = true;
    if (*toolarge)
      continue; // read on to the final dot
    const bool header_end = line.empty() && !*seen_empty;
    if (limit > 0 && line.size() + mail->size() + 2 > limit) {
      *toolarge = true;
      continue;
    }
    std::string_view v(line);
    if (!keep_dots && !v.empty() && v.front() == '.')
      v.remove_prefix(1);
    if (!first)
      *mail += "\r\n";
    first = false;
    mail->append(v);
    if (header_end)
      *seen_empty = true;
    else if (*seen_empty)
      *bodybytes += v.size();
  }
}

void handle_data(Session &s, bool *close)
{
  connectorchild_t *cc = s.cc;
  connector_t *c = conn(s);
  if (s.from == nullptr) {
    smtp_err_mail(cc);
    return;
  }
  if (s.recipients.empty()) {
    smtp_err_rcpt(cc);
    return;
  }
  smtp_data_begin(cc);
  std::string mail;
  size_t want = s.approx_size > 0 ? s.approx_size : 4096;
  if (want > mail_limit(c))
    want = mail_limit(c);
  mail.reserve(want < kMailReserve ? want : kMailReserve);
  bool toolarge = false, seen_empty = false;
  size_t bodybytes = 0;
  DataEnd end = read_data(s, &mail, &toolarge, &bodybytes, &seen_empty);
  // A mail read to its final dot is taken and answered before an abort (a
  // refresh closing every session) takes the connection: a mail queued
  // without its 250 would be sent again by the client.
  fd_exchange_hold exchange(cc->FD);
  if (end == DataEnd::Gone) {
    *close = true;
    return;
  }
  if (end == DataEnd::Timeout) {
    // What follows would be body text read as commands: the connection
    // ends instead.
    CCLOG(cc, XL_INFO, "read error or time-out inside DATA");
    reply(cc, "421 Timeout waiting for data, closing connection\r\n");
    *close = true;
    return;
  }
  std::string logged = mail + "\r\n.";
  smtp_pdudumpraw(cc, logged.data(), (int)logged.size(), 1);
  if (toolarge) {
    smtp_err_size(cc);
    return;
  }
  if ((connector_getflags(c, 0) & CONNF_REJECT_EMPTY) != 0 && bodybytes == 0) {
    CCLOG(cc, XL_INFO, "rejecting empty message to %s on the way in", vbuf_notnull(&s.recipients[0]->formatted));
    smtp_err_size(cc);
    connector_set_username(cc, "");
    s.clear();
    return;
  }
  if (!seen_empty)
    mail.insert(0, "\r\n");
  int charcode = c->force_charcode != INT_MIN ? c->force_charcode : 0;
  stack_vbuf<128> why;
  mimemail_t *parsed = mime_parse2_why(mail.data(), (int)mail.size(), c->maxmessagelength, c->default_msgtype,
                                       (connector_getflags(c, 0) & CONNF_USESUBJECT) != 0,
                                       (connector_getflags(c, 0) & CONNF_USESENDER) != 0, c->separator, charcode,
                                       why);
  if (parsed == nullptr && vbuf_length(why.get()) > 0) {
    // A charset the gateway cannot read: refused for good, saying which,
    // rather than sent as garbled text.
    // The reason names the mail's own charset: only printable ASCII of it
    // goes into the reply line.
    std::string text = "554 ";
    for (const char *p = why.c_str(); *p != '\0' && text.size() < 200; p++)
      text += *p >= 0x20 && *p < 0x7f ? *p : '?';
    CCLOG(cc, XL_INFO, "mail refused: %s", text.c_str() + 4);
    reply(cc, (text + "\r\n").c_str());
    return;
  }
  if (parsed == nullptr) {
    CCLOG(cc, XL_INFO, "fatal mime parse error.");
    smtp_err_syntax(cc);
    return;
  }
  bool stored = true;
  if (handle_report(s, mail, parsed, &stored)) {
    if (stored)
      smtp_ok(cc);
    else
      smtp_err_serverbusy(cc);
  } else {
    submit_mail(s, mail, parsed);
  }
  mimemail_free(parsed);
  connector_set_username(cc, "");
  s.clear();
}

/* ---- STARTTLS ---- */

void handle_starttls(Session &s, bool *close)
{
  connectorchild_t *cc = s.cc;
  connector_t *c = conn(s);
  reply(cc, "220 Ready to start TLS\r\n");
  // Anything the client sent before the handshake is not part of the
  // protected dialogue: dropped.
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb != nullptr)
    fb->n = fb->rinx = 0;
  fd_fb_release(cc->FD, fb);
  vbuf_t info;
  vbuf_init0(&info);
  int ok = fd_ssl_new(cc->FD, c->sslinfo, 0, nullptr, &info, connector_shouldterminate, cc);
  vbuf_freeptr(&info);
  if (!ok) {
    CCLOG(cc, XL_ERROR, "TLS failed");
    *close = true;
    return;
  }
  // The dialogue starts over under TLS.
  s.tls = true;
  s.need_ehlo = true;
  s.seenauth = false;
  s.approx_size = 0;
  s.clear();
  connector_set_au(cc, nullptr, "");
}

} // namespace

extern "C" {

/* ---- output ---- */

void smtp_pdudumpraw(connectorchild_t *cc, const char *text, int len, int incoming)
{
  if (cc == nullptr || text == nullptr || len <= 0)
    return;
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  std::string copy(text, (size_t)len);
  connector_t *c = cc->connector;
  if (where & 1)
    xlog_cb3(connectorchild_logcheck, cc, connector_getname(c), c != nullptr ? &c->rotate_params : nullptr,
             XF_PDU + XL_INFO, "%s %s %s\n", cc->nameno != nullptr ? cc->nameno : "", incoming ? "Read" : "Write",
             copy.c_str());
  if (where & 2)
    connector_logpdu_db2(cc, incoming, -1, -1, "", copy.data(), (int)copy.size());
}

int smtp_write(connectorchild_t *cc, const char *text, int len)
{
  if (cc == nullptr || text == nullptr)
    return -1;
  if (len < 0)
    len = (int)strlen(text);
  if (len == 0)
    return 0;
  if (len >= 3) {
    std::string shown = mask_auth_line(std::string_view(text, (size_t)len - 2));
    smtp_pdudumpraw(cc, shown.data(), (int)shown.size(), 0);
  }
  return fd_write(cc->FD, text, len) == 0 ? 0 : -1;
}

int smtp_ok(connectorchild_t *cc) { return reply(cc, "250 ok\r\n"); }
int smtp_handle_help(connectorchild_t *cc) { return reply(cc, "214 No help available\r\n"); }
int smtp_handle_quit(connectorchild_t *cc) { return reply(cc, "221 Closing connection\r\n"); }
int smtp_err_dupmail(connectorchild_t *cc) { return reply(cc, "503 MAIL already received\r\n"); }
int smtp_err_syntax(connectorchild_t *cc) { return reply(cc, "555 syntax error\r\n"); }
int smtp_err_denied(connectorchild_t *cc) { return reply(cc, "591 access denied\r\n"); }
int smtp_err_mail(connectorchild_t *cc) { return reply(cc, "503 Need MAIL first\r\n"); }
int smtp_err_rcpt(connectorchild_t *cc) { return reply(cc, "503 Need RCPT first\r\n"); }
int smtp_data_begin(connectorchild_t *cc) { return reply(cc, "354 Enter mail \".\" ends\r\n"); }
int smtp_err_size(connectorchild_t *cc) { return reply(cc, "552 Invalid message size\r\n"); }
int smtp_handle_vrfy(connectorchild_t *cc) { return reply(cc, "252 We will probably sort it out...\r\n"); }
int smtp_err_cmd(connectorchild_t *cc) { return reply(cc, "502 Command unrecognized\r\n"); }
int smtp_err_serverbusy(connectorchild_t *cc)
{
  CCLOG(cc, XL_ERROR, "Server Busy or Out Of Storage");
  return reply(cc, "452 server busy or out of storage\r\n");
}

/* A connection refused while every instance is busy: the server speaks
 * first, so the refusal is its greeting. */
int smtp_refuse_busy(int fd, const unsigned char *bytes, size_t len)
{
  (void)bytes;
  (void)len;
  static const char answer[] = "421 Service not available, server busy\r\n";
  connector_write_refusal(fd, answer, sizeof answer - 1, __func__);
  return 1;
}

/* ---- the dialogue ---- */

void smtp_server(connectorthread_t *ct)
{
  if (ct == nullptr || ct->cc == nullptr)
    return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct->flags |= CT_ROLE_READER | CT_ROLE_SENDER;
  Session s;
  s.cc = cc;
  s.ct = ct;
  s.host = hostname();
  {
    BUFF *fb = fd_fb_get(cc->FD);
    s.tls = fb != nullptr && fb->ssl != nullptr;
    fd_fb_release(cc->FD, fb);
  }
  if (reply(cc, ("220 " + s.host + " ESMTP\r\n").c_str()) != 0)
    return;
  bool close = false;
  // A client that has not authenticated (where AUTH is required), or that
  // has no mail transaction open (where it is not), gives way to a client
  // that finds every instance busy: at first after a grace, later at once.
  bool marked = false, kept = false;
  std::string line;
  while (!close) {
    bool keeps = c->xauth != nullptr ? s.seenauth : s.from != nullptr;
    if (keeps && (marked || !kept)) {
      cc_session_proven(cc);
      marked = false;
      kept = true;
    } else if (!keeps && !marked) {
      cc_session_unproven(cc, kept ? 0 : CC_LOGIN_GRACE_MS);
      marked = true;
    }
    int dobreak = 0, docontinue = 0;
    ct_update_for_incoming(ct, &dobreak, &docontinue);
    if (dobreak) {
      // The engine may see the hang-up before a read does.
      if (cc_socket_closed(cc))
        CCLOG(cc, XL_INFO, "connection closed by the client without QUIT");
      break;
    }
    if (docontinue)
      continue;
    deadline_t first, rest;
    deadline_init(kCommandWait, &first);
    deadline_init(kLineDeadline, &rest);
    bool overflow = false;
    int n = read_line(cc, &line, kMaxCommandLine, &first, &rest, false, &overflow);
    if (n == -2) {
      CCLOG(cc, XL_INFO, "connection closed by the client without QUIT");
      break;
    }
    if (n == -1)
      continue;
    if (n == -3) {
      reply(cc, "421 Timeout, closing connection\r\n");
      break;
    }
    if (overflow) {
      smtp_pdudumpraw(cc, line.data(), 64, 1);
      reply(cc, "500 Line too long\r\n");
      break;
    }
    if (line.empty())
      continue;
    if (starts(line, "AUTH "))
      smtp_pdudumpraw(cc, mask_auth_line(line).c_str(), (int)mask_auth_line(line).size(), 1);
    else
      smtp_pdudumpraw(cc, line.data(), (int)line.size(), 1);
    cc->lastop = xgetsecs2(__func__);

    if (starts(line, "EHLO ") || starts(line, "HELO ")) {
      s.approx_size = 0;
      s.need_ehlo = false;
      ehlo(s, std::string(trim(std::string_view(line).substr(5))), starts(line, "EHLO "));
    } else if (starts(line, "NOOP")) {
      smtp_ok(cc);
    } else if (starts(line, "RSET")) {
      s.clear();
      reply(cc, "250 Reset state\r\n");
    } else if (starts(line, "HELP")) {
      smtp_handle_help(cc);
    } else if (starts(line, "QUIT")) {
      smtp_handle_quit(cc);
      break;
    } else if (s.need_ehlo) {
      reply(cc, "503 Send EHLO first\r\n");
    } else if (starts(line, "STARTTLS") && c->tls > 0 && !s.tls && c->sslinfo != nullptr) {
      handle_starttls(s, &close);
    } else if (c->tls == 2 && !s.tls) {
      reply(cc, "530 Must issue a STARTTLS command first\r\n");
    } else if (starts(line, "AUTH ") && c->xauth != nullptr && !s.seenauth) {
      handle_auth(s, line);
    } else if (c->xauth != nullptr && !s.seenauth) {
      reply(cc, "530 Authentication required\r\n");
    } else if (starts(line, "MAIL ")) {
      handle_mail(s, line);
    } else if (starts(line, "RCPT ")) {
      handle_rcpt(s, line);
    } else if (starts(line, "DATA")) {
      handle_data(s, &close);
    } else if (starts(line, "VRFY")) {
      smtp_handle_vrfy(cc);
    } else {
      smtp_err_cmd(cc);
    }
  }
  CCLOG(cc, XL_DEBUG, "dialogue ended");
}

} // extern "C"
