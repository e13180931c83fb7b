/*
 * smtp.cpp - the outgoing SMTP connector: every queue entry leaves as one
 * mail, to the connector's ADDRESS (a relay) or, with ADDRESS "MX", to the
 * mail exchangers of the recipient's domain, one domain per connection.
 *
 * An instance thread runs smtp_serve: take an entry, connect and log in
 * when needed (greeting, EHLO with HELO fallback, STARTTLS, AUTH), build
 * the mail (smtputil.cpp) and run the transaction, hand the result to the
 * engine. What the server announced holds per connection and is read anew
 * from every EHLO reply (after STARTTLS only the second one counts).
 *
 * Credentials never reach a log in clear: AUTH lines are written through
 * a path that logs them masked. PLAIN and LOGIN are not sent on a
 * connection without TLS when the connector asked for TLS (TLS=ALLOW) and
 * the server offered none, unless SMTP_AUTH_IN_CLEAR allows it.
 *
 * The entry belongs to the instance from ct_getqeorwait until
 * connector_after_send, connector_retry_or_terminate or the connection
 * error handling takes it.
 */
#include "smtp_private.h"

#include "buff.h"
#include "connector_driver.h"
#include "connector.h"
#include "dlrtype.h"
#include "domain.h"
#include "md5.h"
#include "queues.h"
#include "queuetype.h"
#include "throttle.h"
#include "url.h"
#include "xstring.h"
#include "xtime.h"
#include "yrp.h"

#include <strings.h>

#include <cstring>
#include <string>

using namespace quzsmtp;

namespace {

constexpr int kReplyDeadline = 300;  /* tenths: 30 s */
// Used only while waiting for the answer to the final dot; every other reply, the 354 to DATA
// included, gets kReplyDeadline.
constexpr int kDataDeadline = 3000;  /* tenths: 300 s */

// An empty xauth still asks for authentication: it leaves the choice of mechanism to authenticate.
// Only NULL means no AUTH at all.
bool has_xauth(const connector_t *c) { return c->xauth != nullptr; }

/* Writes a line holding credentials: the PDU log gets the masked copy. */
int write_secret(connectorchild_t *cc, const std::string &line, const char *shown)
{
  // Only the mask is dumped, and the real line goes straight to fd_write instead of through
  // smtp_write as in command.
  smtp_pdudumpraw(cc, shown, (int)strlen(shown), 0);
  return fd_write(cc->FD, line.data(), (int)line.size()) == 0 ? 0 : -1;
}

// Sends one line, which must bring its own CRLF, and reads the reply. A result of 0 only says that
// a reply came, whatever its code, so callers test *code as well; a failed write leaves *code at
// -1.
int command(connectorchild_t *cc, const std::string &line, int *code, vbuf_t *text, int deadline = kReplyDeadline)
{
  *code = -1;
  if (smtp_write(cc, line.data(), (int)line.size()) != 0)
    return -1;
  return smtp_readcmdt(cc, code, text, deadline);
}

std::string credential_user(const connector_t *c)
{
  if (c->authusername != nullptr && *c->authusername != '\0')
    return c->authusername;
  const char *u = connector_option_get(c, YRP_KEY_USERNAME);
  return u != nullptr ? u : "";
}

// Unlike the user name, an authpassword that is set but empty counts and stops the fallback to the
// PASSWORD option.
std::string credential_password(const connector_t *c)
{
  if (c->authpassword != nullptr)
    return c->authpassword;
  const char *p = connector_option_get(c, YRP_KEY_PASSWORD);
  return p != nullptr ? p : "";
}

bool connection_is_tls(connectorchild_t *cc)
{
  BUFF *fb = fd_fb_get(cc->FD);
  bool tls = fb != nullptr && fb->ssl != nullptr;
  fd_fb_release(cc->FD, fb);
  return tls;
}

int auth_plain(connectorchild_t *cc, const std::string &user, const std::string &pass)
{
  // The PLAIN token is authorization identity, NUL, user, NUL, password, with the user in both
  // places: joe and pw give joe NUL joe NUL pw. The NUL is built as a one-character string because
  // a "\0" literal would append nothing.
  std::string token = user + std::string(1, '\0') + user + std::string(1, '\0') + pass;
  int code = -1;
  if (write_secret(cc, "AUTH PLAIN " + to_base64(token) + "\r\n", "AUTH PLAIN ****") != 0)
    return -1;
  // The result can be ignored: code is set to -1 before reading, so a lost connection cannot pass
  // for the 235 tested next.
  smtp_readcmd(cc, &code, nullptr);
  return code == 235 ? 0 : -1;
}

// Two 334 prompts, for the user name and then the password, each answered in base64, and 235 at
// the end. The prompts' wording is not looked at, only their code.
int auth_login(connectorchild_t *cc, const std::string &user, const std::string &pass)
{
  int code = -1;
  if (command(cc, "AUTH LOGIN\r\n", &code, nullptr) != 0 || code != 334)
    return -1;
  if (write_secret(cc, to_base64(user) + "\r\n", "****") != 0)
    return -1;
  smtp_readcmd(cc, &code, nullptr);
  if (code != 334)
    return -1;
  if (write_secret(cc, to_base64(pass) + "\r\n", "****") != 0)
    return -1;
  smtp_readcmd(cc, &code, nullptr);
  return code == 235 ? 0 : -1;
}

int auth_crammd5(connectorchild_t *cc, const std::string &user, const std::string &pass)
{
  // Both lengths are checked before AUTH goes out, so a refusal here leaves the dialogue with the
  // server untouched.
  if (user.size() > kMaxAuthUser) {
    CCLOG(cc, XL_ERROR, "Username too long (%d characters)", (int)user.size());
    return -1;
  }
  if (pass.size() > kMaxAuthUser) {
    CCLOG(cc, XL_ERROR, "Password too long (%d characters)", (int)pass.size());
    return -1;
  }
  int code = -1;
  vbuf_t text;
  vbuf_init0(&text);
  if (command(cc, "AUTH CRAM-MD5\r\n", &code, &text) != 0 || code != 334) {
    vbuf_freeptr(&text);
    return -1;
  }
  vbuf_t challenge;
  vbuf_init0(&challenge);
  // The text of the 334 reply is the challenge in base64. The digest is computed over its decoded
  // bytes with the password as the key, so the password itself never goes out.
  xsfrom64(vbuf_notnull(&text), &challenge);
  vbuf_freeptr(&text);
  unsigned char digest[16];
  hmac_md5(reinterpret_cast<const unsigned char *>(vbuf_notnull(&challenge)), vbuf_length(&challenge),
           reinterpret_cast<const unsigned char *>(pass.data()), (int)pass.size(), digest);
  vbuf_freeptr(&challenge);
  static const char digits[] = "0123456789abcdef";
  std::string answer = user + " ";
  for (unsigned char d : digest) {
    // High half first, in lower case: the byte 0xa7 becomes "a7". The 16 bytes give 32 digits,
    // sent after the user name and a space, all in base64 again.
    answer += digits[d >> 4];
    answer += digits[d & 15];
  }
  if (write_secret(cc, to_base64(answer) + "\r\n", "****") != 0)
    return -1;
  smtp_readcmd(cc, &code, nullptr);
  return code == 235 ? 0 : -1;
}

// Picks one mechanism and runs it; 0 only when the server accepted the login. The connector's
// xauth must not be NULL here, which smtp_login checks with has_xauth before the call.
int authenticate(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  // A copy, so that masking out PLAIN and LOGIN below leaves the server's announcement intact; the
  // error branch compares the two to tell "not encrypted" from "not supported".
  int bits = cc->authprotocols;
  // Asked for TLS, got none: passwords are not sent in clear unless the
  // connector allows it.
  bool clear_ok = !(c->tls > 0 && !connection_is_tls(cc)) || (connector_getflags(c, 2) & CONNF3_SMTP_AUTH_IN_CLEAR) != 0;
  if (!clear_ok)
    bits &= ~(SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN);
  int mech = 0;
  const char *x = c->xauth;
  // A named mechanism is used or the login fails; there is no falling back to another one.
  if (*x != '\0') {
    int want = strcasecmp(x, "PLAIN") == 0 ? SMTP_AUTH_PLAIN
               : strcasecmp(x, "LOGIN") == 0 ? SMTP_AUTH_LOGIN
               : strcasecmp(x, "CRAM-MD5") == 0 ? SMTP_AUTH_CRAMMD5
                                                : 0;
    if (want == 0) {
      CCLOG(cc, XL_ERROR, "Unsupported authorization method: `%s'", x);
      return -1;
    }
    if ((bits & want) == 0) {
      if ((cc->authprotocols & want) != 0)
        CCLOG(cc, XL_ERROR, "Requested authorization method %s not sent: the connection is not encrypted", x);
      else
        CCLOG(cc, XL_ERROR, "Requested authorization method %s not supported by the server.", x);
      return -1;
    }
    mech = want;
  } else {
    // With no mechanism named, CRAM-MD5 comes first because it does not reveal the password, then
    // LOGIN, then PLAIN. When clear text is ruled out, only CRAM-MD5 can be left in bits.
    mech = (bits & SMTP_AUTH_CRAMMD5)  ? SMTP_AUTH_CRAMMD5
           : (bits & SMTP_AUTH_LOGIN) ? SMTP_AUTH_LOGIN
           : (bits & SMTP_AUTH_PLAIN) ? SMTP_AUTH_PLAIN
                                      : 0;
    if (mech == 0) {
      CCLOG(cc, XL_ERROR, "The contacted server does not support any of the AUTH methods we know about.");
      return -1;
    }
  }
  std::string user = credential_user(c), pass = credential_password(c);
  if (user.empty()) {
    CCLOG(cc, XL_ERROR, "No username!");
    return -1;
  }
  if (mech == SMTP_AUTH_PLAIN)
    return auth_plain(cc, user, pass);
  if (mech == SMTP_AUTH_LOGIN)
    return auth_login(cc, user, pass);
  return auth_crammd5(cc, user, pass);
}

// The host name handed to the TLS handshake: the current recipient domain if the instance has one,
// otherwise the host of the connector's URL, otherwise an empty string.
std::string peer_host(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  if (cc->domaininfo != nullptr && cc->domaininfo->domainname != nullptr)
    return cc->domaininfo->domainname;
  if (c->full_url != nullptr)
    return vbuf_notnull(&c->full_url->host);
  return "";
}

} // namespace

/* The transaction of one mail on the open connection (smtp_send builds the
 * addresses and the text first). 0, or -1 with the code and error text. */
int smtp_transaction(connectorchild_t *cc, QE *qe, const vbuf_t *sender, const vbuf_t *recipient, int dlrvalue,
                     const vbuf_t *mail, int *code, vbuf_t *errtext)
{
  connector_t *c = cc->connector;
  // Records a failure: value becomes the caller's code and text names the stage (SIZE, MAIL, RCPT
  // or DATA). Refusals made here without asking the server use 553, which lies in the range where
  // smtp_update_retries takes the retry flag away.
  auto failed = [&](int value, const char *text) {
    *code = value;
    if (text != nullptr)
      vbuf_append(errtext, text);
    return -1;
  };
  // A limit of 0 means that the server announced none, so nothing is checked. Testing here saves
  // starting a transaction the server would refuse.
  if (cc->max_message_size > 0 && (size_t)vbuf_length(mail) > cc->max_message_size)
    return failed(0, "SIZE");
  std::string rcpt(vbuf_notnull(recipient), (size_t)vbuf_length(recipient));
  // The replacement comes before the tests for an empty address and for line breaks, so that they
  // cover the configured address too.
  if (c->subaddress != nullptr && *c->subaddress != '\0') {
    CCLOG(cc, XL_DEBUG, "Replace destination with `%s'", c->subaddress);
    rcpt = c->subaddress;
  }
  if (rcpt.empty()) {
    CCLOG(cc, XL_ERROR, "rcpt is null");
    return failed(553, "RCPT");
  }
  // A CR or LF would end the RCPT line early, and the server would read the rest as another
  // command.
  if (rcpt.find_first_of("\r\n") != std::string::npos)
    return failed(553, "RCPT");
  const int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  // Governs RET, ENVID, NOTIFY and ORCPT together, since a server without the DSN extension may
  // reject these parameters. A mail that is itself a delivery report asks for no report of its
  // own.
  const bool dsn = (cc->authprotocols & SMTP_HAS_DSN) != 0 && msgtype != YRP_MSGTYPE_DLR;

  // Refused before any command: a report address holding a line break.
  const char *dlraddress = qe_option_get(qe, YRP_KEY_DLRADDRESS);
  if (dsn && dlraddress != nullptr && strpbrk(dlraddress, "\r\n") != nullptr) {
    CCLOG(cc, XL_INFO, "entry %s: DLRADDRESS holds a line break", qe_id_s(qe));
    return failed(553, "RCPT");
  }

  std::string line = "MAIL FROM:<" + std::string(vbuf_notnull(sender)) + ">";
  std::string envid;
  if (dsn) {
    const char *ret = qe_option_get(qe, YRP_KEY_SMTP_RET);
    line += " RET=";
    // FULL and HDRS are accepted in either case and sent as typed; a missing or different value
    // falls back to HDRS.
    line += ret != nullptr && (strcasecmp(ret, "FULL") == 0 || strcasecmp(ret, "HDRS") == 0) ? ret : "HDRS";
    const char *v = qe_option_get(qe, YRP_KEY_SCTS);
    if (v == nullptr || *v == '\0')
      v = qe_option_get(qe, YRP_KEY_MESSAGEIDIN);
    // The envelope id is SCTS, else MESSAGEIDIN, else "QE" with the entry's id. It is kept
    // unencoded in envid, because that form is stored as SMSCID after a successful send; only the
    // command line gets the xtext form.
    envid = v != nullptr && *v != '\0' ? v : std::string("QE") + qe_id_s(qe);
    if (envid.find_first_of("\r\n") != std::string::npos)
      return failed(553, "MAIL");
    line += " ENVID=";
    xtext_encode(envid, &line);
  }
  // Both bits live in authprotocols: what the server offers and what this mail needs. The
  // parameter is sent only when they meet.
  if ((cc->authprotocols & SMTP_HAS_SMTPUTF8) != 0 && (cc->authprotocols & SMTP_MAIL_NEEDS_UTF8) != 0)
    line += " SMTPUTF8";
  // Declares the real length, so the server can refuse the mail before the text is transferred.
  if (cc->max_message_size > 0)
    line += " SIZE=" + std::to_string(vbuf_length(mail));
  line += "\r\n";
  int rc = command(cc, line, code, nullptr);
  if (rc != 0 || *code != 250)
    return failed(*code, "MAIL");
  connector_readok(cc);

  line = "RCPT TO:<" + rcpt + ">";
  if (dsn) {
    // Without a wanted report the server is told NEVER explicitly, because leaving NOTIFY out
    // would still permit failure notices.
    line += dlrvalue <= 0 ? " NOTIFY=NEVER" : " NOTIFY=SUCCESS,FAILURE";
    const char *orcpt = qe_option_get(qe, YRP_KEY_DLRADDRESS);
    std::string value = orcpt != nullptr && *orcpt != '\0' ? orcpt : "rfc822;" + rcpt;
    // A line break has no place in an SMTP argument, encoded or not.
    if (value.find_first_of("\r\n") != std::string::npos)
      return failed(553, "RCPT");
    line += " ORCPT=";
    xtext_encode(value, &line);
  }
  line += "\r\n";
  rc = command(cc, line, code, nullptr);
  if (rc != 0 || *code != 250)
    return failed(*code, "RCPT");

  // A simulating connector tests sender and recipient against the real server and then drops the
  // transaction before DATA. The entry counts as sent whatever RSET answers.
  if (c->simulate) {
    smtp_rset(cc, code);
    *code = 0;
    return 0;
  }
  rc = command(cc, "DATA\r\n", code, nullptr);
  if (rc != 0 || *code != 354) {
    CCLOG(cc, XL_ERROR, "error %d", *code);
    return failed(*code, "DATA");
  }
  vbuf_t out;
  vbuf_init3(&out, vbuf_length(mail) + 8, 1024);
  // The text is copied as it is: leading dots are not doubled here, so the mail has to arrive with
  // that done.
  vbuf_appendbuf(&out, mail);
  // The text ends with a line end before the final dot, never twice.
  int len = vbuf_length(&out);
  const char *t = vbuf_notnull(&out);
  // A mail ending in "Hi" CRLF only gets the dot line, while one ending in a bare "Hi" first gets
  // its missing CRLF. Adding it in both cases would append an empty line to the mail.
  if (len >= 2 && t[len - 2] == '\r' && t[len - 1] == '\n')
    vbuf_append(&out, ".\r\n");
  else
    vbuf_append(&out, "\r\n.\r\n");
  // The buffer is fetched again instead of using t, since the appends may have moved it. The dump
  // leaves out the last CRLF.
  smtp_pdudumpraw(cc, vbuf_notnull(&out), vbuf_length(&out) - 2, 0);
  int w = fd_write(cc->FD, vbuf_notnull(&out), vbuf_length(&out));
  vbuf_freeptr(&out);
  if (w != 0)
    return failed(-1, "DATA");
  smtp_readcmdt(cc, code, nullptr, kDataDeadline);
  if (*code == 250) {
    // The notification that may come back names the envelope id: the
    // report is matched by it.
    if (dsn && dlrvalue > 0) {
      qe_option_replace(qe, YRP_KEY_SMSCID, envid.c_str());
      dlr_update(cc, qe, envid.c_str());
    }
    return 0;
  }
  // These three codes are merely spared the warning; every code but 250 fails the mail alike,
  // including the -1 left when no answer came.
  if (*code != 552 && *code != 554 && *code != 591)
    CCLOG(cc, XL_WARNING, "strange return code %d", *code);
  return failed(*code, "DATA");
}

extern "C" {

// Reads one whole reply, continuation lines included. *code and text end up with the values of the
// last line read, so a caller sees the final line of a reply such as "250-SIZE 1000", "250 DSN".
// Returns 0 when the reply ended, -1 when reading failed or no line held a code.
int smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, int deadline)
{
  *code = -1;
  deadline_t dl;
  // Set once for the whole reply, so a server sending many slow lines cannot stretch the wait.
  deadline_init(deadline, &dl);
  std::string line;
  for (;;) {
    connector_checkrefresh(cc, 0);
    bool overflow = false;
    int n = read_line(cc, &line, kMaxReplyText + 8, &dl, &dl, false, &overflow);
    if (n < 0)
      return -1;
    smtp_pdudumpraw(cc, line.data(), (int)line.size(), 1);
    int c = -1;
    bool more = false;
    std::string_view rest;
    parse_reply_line(line, &c, &more, &rest);
    // A line without a code ends the reply: it passes when an earlier line already gave a code,
    // and fails when it is the first.
    if (c < 0)
      return *code >= 0 ? 0 : -1;
    *code = c;
    if (text != nullptr) {
      vbuf_init(text);
      vbuf_append2(text, rest.data(), (int)std::min(rest.size(), kMaxReplyText));
    }
    // EHLO announces one extension per line, so each is applied as it arrives, before the next
    // line replaces it. smtp_helo clears both fields beforehand.
    if (c == 250)
      apply_capability(rest, (connector_getflags(cc->connector, 0) & CONNF_DSN) != 0, &cc->authprotocols,
                       &cc->max_message_size);
    if (!more)
      return 0;
  }
}

int smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text)
{
  return smtp_readcmdt(cc, code, text, kReplyDeadline);
}

// Introduces the client and collects what the server offers; domain, which may be NULL, receives
// the name used. The results of command are ignored because *code is -1 after a failed write.
int smtp_helo(connectorchild_t *cc, int *code, vbuf_t *domain)
{
  connector_t *c = cc->connector;
  // Cleared before every EHLO, so that nothing announced before the TLS handshake is carried over
  // to the encrypted connection.
  cc->authprotocols = 0;
  cc->max_message_size = 0;
  std::string name = smtp_getmydomain(c);
  if (domain != nullptr) {
    vbuf_init(domain);
    vbuf_append(domain, name.c_str());
  }
  command(cc, "EHLO " + name + "\r\n", code, nullptr);
  if (*code == 250)
    return 0;
  // HELO announces no extensions, so a connector that wants AUTH or TLS fails here instead of
  // falling back.
  if (has_xauth(c) || c->tls > 0) {
    CCLOG(cc, XL_ERROR, "ehlo failed, got %d", *code);
    return -1;
  }
  command(cc, "HELO " + name + "\r\n", code, nullptr);
  if (*code == 250)
    return 0;
  CCLOG(cc, XL_ERROR, "helo failed, got %d", *code);
  return -1;
}

// Runs the dialogue from greeting to a usable session. On -1 the connection stays open and the
// caller has to disconnect it, as smtp_serve does.
int smtp_login(connectorchild_t *cc, int *code)
{
  connector_t *c = cc->connector;
  smtp_readcmd(cc, code, nullptr);
  if (*code != 220)
    return -1;
  if (smtp_helo(cc, code, nullptr) != 0)
    return -1;
  // Skipped when the connection is already encrypted, as after a connect that set up TLS itself.
  if (c->tls > 0 && !connection_is_tls(cc)) {
    bool offered = (cc->authprotocols & SMTP_HAS_STARTTLS) != 0;
    // A tls value of 2 insists on encryption; other positive values go on in clear when STARTTLS
    // is not offered. Once it is offered, a refusal or a failed handshake ends the login for both.
    if (c->tls == 2 && !offered) {
      CCLOG(cc, XL_ERROR, "TLS not supported by remote server");
      return -1;
    }
    if (offered) {
      command(cc, "STARTTLS\r\n", code, nullptr);
      if (*code != 220) {
        CCLOG(cc, XL_ERROR, "starttls failed, got %d", *code);
        return -1;
      }
      // Whatever the server sent after its 220 came before the handshake
      // and is not trusted: dropped.
      BUFF *fb = fd_fb_get(cc->FD);
      if (fb != nullptr)
        fb->n = fb->rinx = 0;
      fd_fb_release(cc->FD, fb);
      vbuf_t info;
      vbuf_init0(&info);
      std::string host = peer_host(cc);
      int ok = fd_ssl_new(cc->FD, c->sslinfo, 1, host.c_str(), &info, connector_shouldterminate, cc);
      vbuf_freeptr(&info);
      if (!ok) {
        CCLOG(cc, XL_ERROR, "TLS failed");
        return -1;
      }
      // Servers may announce other extensions under TLS, often AUTH among them, so the list is
      // read again before authenticate relies on it.
      if (smtp_helo(cc, code, nullptr) != 0)
        return -1;
    }
  }
  if (has_xauth(c) && authenticate(cc) != 0)
    return -1;
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  return 0;
}

// The plain form without parameters; smtp_transaction builds its own line because it adds DSN,
// SMTPUTF8 and SIZE.
int smtp_mail(connectorchild_t *cc, const char *sender, int *code)
{
  return command(cc, std::string("MAIL FROM:<") + sender + ">\r\n", code, nullptr) == 0 && *code == 250 ? 0 : -1;
}

int smtp_rcpt(connectorchild_t *cc, const char *recipient, int *code)
{
  return command(cc, std::string("RCPT TO:<") + recipient + ">\r\n", code, nullptr) == 0 && *code == 250 ? 0 : -1;
}

int smtp_rset(connectorchild_t *cc, int *code)
{
  return command(cc, "RSET\r\n", code, nullptr) == 0 && *code == 250 ? 0 : -1;
}

// Waits for the server's goodbye but ignores it, and does not close the connection:
// connector_disconnect has to follow.
int smtp_quit(connectorchild_t *cc)
{
  int code = -1;
  command(cc, "QUIT\r\n", &code, nullptr);
  return 0;
}

int smtp_logout(connectorthread_t *ct)
{
  if (ct != nullptr && ct->cc != nullptr && connector_isconnected(ct->cc))
    smtp_quit(ct->cc);
  return 0;
}

// Turns an SMTP code into retry flags. 451 sets retry and domain pause with a hold of 300 seconds;
// 553 only takes retry away; 0 or -1, where no server code exists, just sets retry.
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status)
{
  (void)level;
  (void)command;
  const bool mx = (connector_getflags(cc->connector, 0) & CONNF_MX) != 0;
  if (status >= 400 && status <= 499) {
    cc->retryflags |= RETRYFLAG_RETRY | RETRYFLAG_PAUSE_DOMAIN;
    cc->holddelay.tv_sec = 300;
    cc->holddelay.tv_usec = 0;
  }
  if (status >= 500 && status <= 599)
    cc->retryflags &= ~RETRYFLAG_RETRY;
  // 454 keeps the retry flag set above, whereas 500 and 501 have just lost it. With MX only the
  // one domain is paused; with a fixed relay the failure counts as one of the connection.
  if (status == 454 || status == 500 || status == 501) {
    cc->retryflags |= mx ? RETRYFLAG_PAUSE_DOMAIN : RETRYFLAG_CONNFAIL;
    return;
  }
  if (status == 550)
    return;
  if (status < 500)
    cc->retryflags |= RETRYFLAG_RETRY;
}

void smtp_func_setup(connector_t *connector)
{
  connector->driver = connector->type == CONNECTOR_TYPE_INCOMING ? &smtp_in_driver : &smtp_driver;
}

// Handles one entry per round and keeps the connection open between them. It returns only when
// ct_update_for_outgoing asks for the end, and then logs out.
void smtp_serve(connectorthread_t *ct)
{
  if (ct == nullptr || ct->cc == nullptr)
    return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct->flags |= CT_ROLE_SENDER;
  const bool mx = (connector_getflags(c, 0) & CONNF_MX) != 0;
  for (;;) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    if (dobreak)
      break;
    if (docontinue) {
      xpause(100);
      continue;
    }
    domaininfo_t *domain = nullptr;
    QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, mx ? &domain : nullptr);
    if (qe == nullptr)
      continue;
    if (mx) {
      // The open connection leads to the old domain's exchangers, so it is closed before the
      // instance turns to the new domain; the connect step below then opens another.
      if (domain != nullptr && domain != cc->domaininfo) {
        CCLOG(cc, XL_INFO, "switch domain from `%s' to `%s'",
              cc->domaininfo != nullptr ? cc->domaininfo->domainname : "", domain->domainname);
        if (connector_isconnected(cc)) {
          smtp_quit(cc);
          connector_disconnect(cc);
          ct_update2(ct, CT_UPDATE_STATE);
        }
        domaininfo_t *old = cc->domaininfo;
        // The new domain is taken and stored before the old one is released, so domaininfo never
        // refers to a released domain.
        dns_usedomain(domain);
        cc->domaininfo = domain;
        dns_releasedomain(old);
      } else if (domain == nullptr && cc->domaininfo == nullptr) {
        // Reached only when neither the entry nor the instance has a domain. An entry without one
        // otherwise goes out over the current domain.
        connector_retry_or_terminate(cc, qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 501, "Domain Missing");
        continue;
      }
    }
    CCLOG(cc, XL_DEBUG, "entry %s mx %d domain %s", qe_id_s(qe), mx ? 1 : 0,
          cc->domaininfo != nullptr ? cc->domaininfo->domainname : "");
    if (ct_should_connect(ct) || !connector_isconnected(cc)) {
      // While connecting the entry is the instance's current one, so a
      // failed attempt hands it to the retry handling.
      mutex_lock(cc->queuelock);
      cc->qe = qe;
      mutex_unlock(cc->queuelock);
      int rc = connector_connect_ct(ct);
      mutex_lock(cc->queuelock);
      // The engine may have taken the entry out of cc->qe during the connect. Both steps hold
      // queuelock, and if the entry is gone it must not be touched here again.
      bool mine = cc->qe == qe;
      if (mine)
        cc->qe = nullptr;
      mutex_unlock(cc->queuelock);
      if (rc != 0) {
        // Only an entry still held is passed on; one already taken would otherwise be handled
        // twice.
        if (mine)
          connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 1);
        continue;
      }
      // The connection is up but its entry has gone elsewhere, so the loop fetches another one.
      if (!mine)
        continue;
      int code = -1;
      if (smtp_login(cc, &code) != 0) {
        connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, 1);
        connector_disconnect(cc);
        ct_update(ct);
        continue;
      }
      ct_update(ct);
    }
    throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    if (connector_plugin_before_send2(cc, qe) != 0)
      continue;
    int code = 0;
    vbuf_t errtext;
    vbuf_init0(&errtext);
    int rc = smtp_send(cc, qe, &code, &errtext);
    if (rc != 0) {
      CCLOG(cc, XL_INFO, "entry %s failed: %d %s", qe_id_s(qe), code, vbuf_notnull(&errtext));
      // From this call on the entry belongs to the engine, which is why the log line using its id
      // comes first.
      connector_after_send(ct, qe, YRP_SMSCOP_SEND, code, vbuf_length(&errtext) > 0 ? vbuf_notnull(&errtext) : nullptr,
                           0);
      // A server that does not take RSET after a failed mail is left.
      int rcode = -1;
      if (connector_isconnected(cc) && smtp_rset(cc, &rcode) != 0)
        connector_disconnect(cc);
    } else {
      connector_after_send(ct, qe, YRP_SMSCOP_SEND, 0, nullptr, QE_AFTER_SEND_FROM_UNLOCK);
    }
    vbuf_freeptr(&errtext);
    ct_update(ct);
    // Looked at only after an entry is finished, so a requested bounce never cuts a mail short.
    // The next entry finds no connection and logs in anew.
    if ((ct->cc_flags & CCF_BOUNCE) != 0) {
      if (connector_isconnected(cc)) {
        smtp_quit(cc);
        connector_disconnect(cc);
      }
      CCLOG(cc, XL_INFO, "bouncing");
      cc_clearflags(cc, CCF_BOUNCE);
      ct_update(ct);
    }
    cc->lastop = ct->now.tv_sec;
    // The pause follows failed mails as well as sent ones; rounds that left through continue skip
    // it.
    if (c->msgdelay > 0)
      xpause(c->msgdelay);
  }
  if (connector_isconnected(cc)) {
    smtp_quit(cc);
    connector_disconnect(cc);
  }
  CCLOG(cc, XL_DEBUG, "exit");
}

} // extern "C"

// Outgoing: the instance runs its own loop (smtp_serve); the engine asks
// the driver to log out (QUIT) and to classify failures.
const connector_driver_t smtp_driver = {
    .name = "SMTP",
    .setup = smtp_func_setup,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = nullptr,
    .logout = smtp_logout,
    .serve = nullptr,
    .refuse = nullptr,
    .run = smtp_serve,
    .update_id = nullptr,
    .update_retries = smtp_update_retries,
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

// Incoming: every accepted connection is one dialogue of smtp_server.
const connector_driver_t smtp_in_driver = {
    .name = "SMTP",
    .setup = smtp_func_setup,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = nullptr,
    .logout = nullptr,
    .serve = smtp_server,
    .refuse = smtp_refuse_busy,
    .run = nullptr,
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
