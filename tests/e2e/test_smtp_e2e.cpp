// Mail through quzd: the sample configuration in etc/smtp is started with
// its ports moved to free ones. Mail clients are swaks (Debian) and
// python3 (smtplib and raw sockets, tests/support/smtp_probe.py); the
// message centre behind the SMPP connector is the npm "smpp" package
// (tests/support/smpp_e2e.js); the relay behind the outgoing SMTP
// connector is the npm "smtp-server" package, which reads every mail back
// with "mailparser" (tests/support/smtp_sink.js). The mail-exchanger test
// runs in network and mount namespaces of its own (unshare, as root) with
// dnsmasq (Debian) as the name server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "answer_text.h"
#include "node_peer.h"
#include "quzd_fixture.h"
#include "subprocess.h"
#include "tls_certs.h"
#include "wait_for.h"
#include "yrpio.h"

namespace fs = std::filesystem;

namespace {

using quztest::count_of;
using quztest::read_file;
const auto replace = quztest::replace_once;

/* Fields of one JSON line, through one python3 run (each start of the
 * interpreter costs, so a mail's fields are read together): each value on
 * one line, a text as it is (line breaks as \\n), anything else as JSON. */
std::vector<std::string> json_fields(const std::string &json, const std::vector<std::string> &exprs)
{
  std::string py = "import json,sys\nd=json.load(sys.stdin)\n"
                   "def show(v): print((v if isinstance(v,str) else json.dumps(v)).replace('\\n','\\\\n'))\n";
  for (const std::string &e : exprs)
    py += "show(" + e + ")\n";
  quztest::ProcResult r = quztest::run_process({"python3", "-c", py}, json, 120);
  EXPECT_EQ(r.exit_code(), 0) << r.err << json;
  std::vector<std::string> values;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    values.push_back(line);
  values.resize(exprs.size());
  return values;
}

std::string json_get(const std::string &json, const std::string &expr) { return json_fields(json, {expr})[0]; }

/* The RFC 2047 B-encoded word of a UTF-8 text. */
std::string encoded_word(const std::string &text)
{
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "=?UTF-8?B?";
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size())
      v |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size())
      v |= static_cast<uint8_t>(text[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < text.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < text.size() ? abc[v & 63] : '=';
  }
  return out + "?=";
}

std::string support(const std::string &name) { return std::string(QUZ_SOURCE_DIR) + "/tests/support/" + name; }

/* Adds the lines PEER prints to OUT until OUT holds TAG WANT times, or
 * SECS seconds have passed: the count. */
size_t read_until(quztest::Background &peer, std::string &out, const std::string &tag, size_t want, int secs = 120)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (count_of(out, tag) < want && std::chrono::steady_clock::now() < end) {
    std::string line = peer.read_line(5);
    if (!line.empty())
      out += line + "\n";
  }
  return count_of(out, tag);
}

class SmtpThroughQuzd : public quztest::QuzdTest {
protected:
  SmtpThroughQuzd() : QuzdTest(QUZD_BINARY, "smtp_e2e") {}
  int mailport = 0, relayport = 0, smscport = 0, backport = 0;
  quztest::Background centre, sink;
  std::string centre_out, sink_out;

  void SetUp() override
  {
    for (const char *name : {"routing", "users"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/smtp/" + name, dir + "/" + name);
    auto ca = testtls::make_ca("test ca");
    auto leaf = testtls::make_cert(*ca, "localhost", {"localhost"}, {"127.0.0.1"});
    testtls::write_key_file(dir + "/mail.pem", *leaf, ca.get());
    mailport = quztest::free_port();
    relayport = quztest::free_port();
    smscport = quztest::free_port();
    backport = quztest::free_port();
  }
  void TearDown() override
  {
    QuzdTest::TearDown();
    centre.stop();
    sink.stop();
  }

  /* The sample with its key and ports moved and extra lines for the
   * incoming and the relay connector; `more` is appended (connectors of
   * the test). */
  void configure(const std::string &mail_extra = "", const std::string &relay_extra = "",
                 const std::string &more = "")
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/smtp/server.cfg");
    replace(cfg, "SHMKEY=0x51a5e1d7", "SHMKEY=" + key_text());
    // The sample's ports leave first: a test's port can begin with the
    // digits of another sample port (25261 with 2526).
    replace(cfg, "ADDRESS=127.0.0.1:2525", "ADDRESS=@mail@");
    replace(cfg, "ADDRESS=127.0.0.1:2775", "ADDRESS=@smsc@");
    replace(cfg, "ADDRESS=127.0.0.1:2526", "ADDRESS=@relay@");
    replace(cfg, "ADDRESS=@mail@", "ADDRESS=127.0.0.1:" + std::to_string(mailport) + "\nLOGPDU=1\n" + mail_extra);
    replace(cfg, "ADDRESS=@smsc@", "ADDRESS=127.0.0.1:" + std::to_string(smscport));
    replace(cfg, "ADDRESS=@relay@", "ADDRESS=127.0.0.1:" + std::to_string(relayport) + "\nLOGPDU=1\n" + relay_extra);
    cfg = "SPOOLDIR=" + dir + "/spool\n" + cfg + "\n" + more;
    std::ofstream(dir + "/server.cfg") << cfg;
  }

  void start_centre() { quztest::start_smpp_centre(centre, QUZ_SOURCE_DIR, smscport); }

  void start_sink(const std::vector<std::string> &options)
  {
    std::string js = quztest::node_package_script(QUZ_SOURCE_DIR, "smtp_sink.js", "smtp-server");
    ASSERT_TRUE(fs::exists(support("node_modules/mailparser"))) << "the npm package mailparser is missing";
    std::vector<std::string> argv = {"node", js, "--port", std::to_string(relayport)};
    argv.insert(argv.end(), options.begin(), options.end());
    quztest::start_peer(sink, argv, "\"listening\"");
  }

  /* Waits until the centre has reported `want` submit_sm: the count. */
  size_t centre_submits(size_t want) { return read_until(centre, centre_out, "\"submit_sm\"", want); }

  /* Waits until the sink has reported `want` events of that kind. */
  size_t sink_events(const std::string &event, size_t want, int secs = 120)
  {
    return read_until(sink, sink_out, "\"event\":\"" + event + "\"", want, secs);
  }

  /* The n-th (0-based) line of the sink holding that event. */
  std::string sink_line(const std::string &event, size_t n)
  {
    std::string tag = "\"event\":\"" + event + "\"";
    std::istringstream in(sink_out);
    std::string line;
    while (std::getline(in, line))
      if (line.find(tag) != std::string::npos && n-- == 0)
        return line;
    return "";
  }

  quztest::ProcResult swaks(std::vector<std::string> args)
  {
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {"swaks", "--server", "127.0.0.1:" + std::to_string(mailport), "--timeout", "60"});
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv, "", 120);
  }

  /* Waits until the logs hold `what` `want` times: the count. */
  size_t log_count(const std::string &what, size_t want = 1)
  {
    size_t n = 0;
    quztest::wait_for([&] { return (n = count_of(all_logs(), what)) >= want; }, std::chrono::seconds(120));
    return n;
  }

  quztest::ProcResult probe(const std::string &scenario, const std::string &user = "app1",
                            const std::string &password = "secret1")
  {
    return quztest::run_process(
        {"python3", support("smtp_probe.py"), std::to_string(mailport), scenario, user, password}, "", 120);
  }

  /* A mail to a handset asking for a report; the centre's receipt comes
   * back as a report, which the sample's message centre connector routes
   * to the relay, with or without DSN there: the sink's line of it. */
  std::string report_mail(bool dsn)
  {
    configure();
    std::string cfg = read_file(dir + "/server.cfg");
    if (!dsn)
      replace(cfg, "# Ask for delivery status notifications when the relay offers DSN.\nDSN=1\n", "");
    std::ofstream(dir + "/server.cfg") << cfg;
    start_centre();
    std::vector<std::string> options = {"--auth", "PLAIN,LOGIN,CRAM-MD5"};
    if (dsn)
      options.push_back("--dsn");
    start_sink(options);
    start_quzd();
    std::string py = "import smtplib\n"
                     "s=smtplib.SMTP('127.0.0.1'," + std::to_string(mailport) + ")\n"
                     "s.ehlo('probe'); s.login('app1','secret1')\n"
                     "print(s.sendmail('me@example.com',['4670000001@sms.example.com'],"
                     "b'Subject: tell me\\r\\n\\r\\nreport please\\r\\n',rcpt_options=['NOTIFY=SUCCESS,FAILURE']))\n"
                     "s.quit()\n";
    quztest::ProcResult r = quztest::run_process({"python3", "-c", py}, "", 60);
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_EQ(centre_submits(1), 1u) << centre_out;
    EXPECT_EQ(sink_events("mail", 1), 1u) << sink_out << all_logs();
    return sink_line("mail", 0);
  }
};

// One CTest run per suite: the cases are spread over three.
class SmtpIn : public SmtpThroughQuzd {};
class SmtpOut : public SmtpThroughQuzd {};
class SmtpBothWays : public SmtpThroughQuzd {};

TEST_F(SmtpIn, SampleConfigurationVerifies)
{
  configure();
  quztest::ProcResult r = quzd({"--verify"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

// Each mechanism, after STARTTLS, into the message centre; the password
// is in no log.
TEST_F(SmtpIn, MailBecomesShortMessage)
{
  configure();
  start_centre();
  start_quzd();
  const struct {
    const char *mech;
    const char *body;
  } cases[] = {{"PLAIN", "hello plain"}, {"LOGIN", "hello login"}, {"CRAM-MD5", "hello cram"}};
  size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mech);
    quztest::ProcResult r = swaks({"-tls", "--auth", c.mech, "--auth-user", "app1", "--auth-password", "secret1",
                                   "--from", "me@example.com", "--to", "4670000001@sms.example.com", "--header",
                                   "Subject: greeting", "--body", c.body});
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("<~  250 Message accepted (id="), std::string::npos) << r.out;
    ASSERT_EQ(centre_submits(++n), n) << centre_out;
    EXPECT_NE(centre_out.find(std::string("\"text\":\"greeting ") + c.body), std::string::npos) << centre_out;
  }
  std::string logs = all_logs();
  EXPECT_NE(logs.find("AUTH PLAIN ****"), std::string::npos);
  EXPECT_EQ(logs.find("secret1"), std::string::npos);
  // Base64 of the PLAIN token and of the LOGIN password.
  EXPECT_EQ(logs.find("AGFwcDEAc2VjcmV0MQ"), std::string::npos);
  EXPECT_EQ(logs.find("c2VjcmV0MQ"), std::string::npos);
}

TEST_F(SmtpIn, WrongPasswordIsRefusedAndNotLogged)
{
  configure();
  start_quzd();
  quztest::ProcResult r = probe("bad-auth", "app1", "wrongpass7");
  EXPECT_EQ(count_of(r.out, "S: 535 auth failure"), 2u) << r.out;
  EXPECT_NE(r.out.find("S: 530 Authentication required"), std::string::npos) << r.out;
  std::string logs = all_logs();
  EXPECT_EQ(logs.find("wrongpass7"), std::string::npos);
  EXPECT_EQ(logs.find("d3JvbmdwYXNzNw"), std::string::npos); // its Base64
}

// Raw dialogues: what each must answer, and what must never appear. The
// sample's idle time (two minutes) is far beyond any pause of the client
// here, on a busy machine too.
TEST_F(SmtpIn, DialogueEdges)
{
  configure();
  start_centre();
  start_quzd();
  const struct {
    const char *scenario;
    std::vector<std::string> want;
    std::vector<std::string> never;
  } cases[] = {
      // RSET sent with STARTTLS before the handshake is dropped; after it
      // the dialogue starts over with EHLO.
      {"pipelined-starttls",
       {"S: 220 Ready to start TLS", "TLS\nC: NOOP\\r\\n\nS: 250 ok", "S: 503 Send EHLO first", "S: 250-STARTTLS"},
       {"S: 250 Reset state"}},
      // A command line that arrives in two pieces is one command.
      {"split-command", {"S: 250 ok", "S: 250 Reset state"}, {"S: 502"}},
      {"size", {"S: 552 Invalid message size"}, {}},
      {"long-line", {"S: 500 Line too long", "CLOSED"}, {"S: 502"}},
      {"dot-in-body", {"S: 250 Message accepted (id=", "S: 221 Closing connection"}, {"S: 503", "S: 502"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario);
    quztest::ProcResult r = probe(c.scenario);
    for (const std::string &w : c.want)
      EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out << r.err;
    for (const std::string &w : c.never)
      EXPECT_EQ(r.out.find(w), std::string::npos) << w << "\n" << r.out;
  }
  // The body with the dot lines arrived whole as one message.
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  EXPECT_NE(centre_out.find("first\\n.\\nMAIL FROM:<evil@example.com>"), std::string::npos) << centre_out;
}

// A mail whose data stops coming is given up after the idle time (three
// seconds here) and the connection closed; nothing of it is taken.
TEST_F(SmtpIn, StalledMailIsGivenUpAfterTheIdleTime)
{
  configure("IDLETIMEOUT=3\n");
  start_quzd();
  quztest::ProcResult r = probe("stalled-data");
  for (const char *w : {"S: 354", "S: 421", "CLOSED"})
    EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out << r.err;
  EXPECT_EQ(r.out.find("S: 250 Message accepted"), std::string::npos) << r.out;
}

// A client that writes its whole dialogue at once and then ends its
// sending side (nc -N, a pipelining client) gets every answer, and its
// mail is taken.
TEST_F(SmtpIn, HalfClosedClientIsServed)
{
  configure();
  start_centre();
  start_quzd();
  quztest::ProcResult r = probe("half-close");
  for (const char *w : {"S: 235 Go Ahead", "S: 354", "S: 250 Message accepted (id=", "S: 221 Closing connection"})
    EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "S: 250 ok"), 2u) << r.out; // MAIL and RCPT
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  EXPECT_NE(centre_out.find("\"text\":\"half closed after"), std::string::npos) << centre_out;
}

// An address holding a byte that is no UTF-8 is refused at MAIL and RCPT;
// a valid UTF-8 address is taken.
TEST_F(SmtpIn, AddressWithBrokenUtf8IsRefused)
{
  configure();
  start_quzd();
  quztest::ProcResult r = probe("bad-utf8-address");
  EXPECT_EQ(count_of(r.out, "S: 555 syntax error"), 3u) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "S: 250 ok"), 2u) << r.out; // the second MAIL, the UTF-8 RCPT
  EXPECT_EQ(r.out.find("S: 503"), std::string::npos) << r.out;
}

// Subject and body in different codes become one text in one code: the
// message centre reads the subject and the body whole (UCS-2 wherever
// either needs more than Latin-1), from quoted-printable, base64 and
// 8-bit bodies.
TEST_F(SmtpIn, SubjectAndBodyInOneCode)
{
  configure();
  start_centre();
  start_quzd();
  const std::string gruesse = "Gr\xc3\xbc\xc3\x9f" "e", privet = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                    mir = "\xd0\xbc\xd0\xb8\xd1\x80";
  const struct {
    std::string subject;
    std::string body; // UTF-8
    const char *charset, *cte;
  } cases[] = {
      {gruesse, privet + " " + mir, "utf-8", "quoted-printable"},
      {gruesse, privet, "utf-8", "base64"},
      {mir, "hello", "us-ascii", "7bit"},
      {mir, gruesse, "iso-8859-1", "quoted-printable"},
  };
  size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.subject + " / " + c.body);
    // python3's email package writes the mail: the subject as an encoded
    // word, the body in its charset and transfer encoding.
    std::string py = "import smtplib, sys\n"
                     "from email.charset import Charset, QP, BASE64\n"
                     "from email.mime.text import MIMEText\n"
                     "subject, body, charset, cte = sys.argv[1:5]\n"
                     "cs = Charset(charset)\n"
                     "cs.body_encoding = {'quoted-printable': QP, 'base64': BASE64}.get(cte)\n"
                     "m = MIMEText(body, 'plain', cs)\n"
                     "m['Subject'] = subject\n"
                     "print(m.as_string(), file=sys.stderr)\n"
                     "s=smtplib.SMTP('127.0.0.1'," + std::to_string(mailport) + ")\n"
                     "s.ehlo('probe'); s.login('app1','secret1')\n"
                     "print(s.sendmail('me@example.com',['4670000001@sms.example.com'],"
                     "m.as_string().replace('\\n','\\r\\n').encode('ascii')))\n"
                     "s.quit()\n";
    quztest::ProcResult r =
        quztest::run_process({"python3", "-c", py, c.subject, c.body, c.charset, c.cte}, "", 60);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    ASSERT_EQ(centre_submits(++n), n) << centre_out;
    EXPECT_NE(centre_out.find("\"text\":\"" + c.subject + " " + c.body + "\""), std::string::npos)
        << r.err << centre_out;
  }
}

// Real mails from swaks in other charsets than Latin-1 and UTF-8: every
// charset named is decoded by its name (a KOI8-R subject, a windows-1252
// body with its euro sign, a KOI8-R body), and one the gateway cannot
// decode is refused with a reason naming it, with nothing sent.
TEST_F(SmtpIn, CharsetsAreDecodedByTheirNames)
{
  configure();
  start_centre();
  start_quzd();
  const std::string privet = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"; // UTF-8
  const std::string privet_koi8 = "\xf0\xd2\xc9\xd7\xc5\xd4";
  const struct {
    std::string subject, charset, body; // the subject as written in the header, the body's bytes
    std::string text;                   // what the centre reads, or "" for a refused mail
    std::string reply;
  } cases[] = {
      {"=?KOI8-R?B?8NLJ18XU?=", "windows-1252", "\x80 5", privet + " \xe2\x82\xac 5", "250 Message accepted (id="},
      {"plain", "koi8-r", privet_koi8, "plain " + privet, "250 Message accepted (id="},
      {"refused", "x-no-such-set", "text", "",
       "554 cannot decode the charset `x-no-such-set' of the text: no such charset"},
      {"=?x-other-set?q?x?=", "utf-8", "text", "",
       "554 cannot decode the charset `x-other-set' of the subject: no such charset"},
  };
  size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.charset + " / " + c.subject);
    quztest::ProcResult r = swaks({"--auth", "PLAIN", "--auth-user", "app1", "--auth-password", "secret1", "--from",
                                   "me@example.com", "--to", "4670000001@sms.example.com", "--header",
                                   "Subject: " + c.subject, "--add-header", "MIME-Version: 1.0", "--add-header",
                                   "Content-Type: text/plain; charset=" + c.charset, "--body", c.body});
    EXPECT_NE(r.out.find(c.reply), std::string::npos) << r.out << r.err;
    if (c.text.empty())
      continue;
    ASSERT_EQ(centre_submits(++n), n) << centre_out;
    // swaks ends the body with a line end, which the text keeps.
    EXPECT_NE(centre_out.find("\"text\":\"" + c.text + "\\n"), std::string::npos) << centre_out;
  }
  // The refused mails, sent after the others, reached nobody.
  std::string line = centre.read_line(2);
  EXPECT_EQ(line, "") << line;
  EXPECT_EQ(count_of(centre_out, "\"submit_sm\""), n) << centre_out;
}

// Mail to another domain leaves through the relay, under STARTTLS, with
// the first mechanism the relay offers; subjects come back as written.
TEST_F(SmtpOut, MailLeavesThroughRelay)
{
  configure();
  std::string pem = dir + "/mail.pem";
  start_sink({"--key", pem, "--cert", pem, "--auth", "PLAIN,LOGIN,CRAM-MD5", "--dsn"});
  start_quzd();
  std::string longsubject(200, 'x');
  for (size_t i = 0; i < longsubject.size(); i += 10)
    longsubject[i] = ' ';
  longsubject = "long" + longsubject + "end";
  const std::vector<std::string> subjects = {"plain ascii", "caf\xc3\xa9 au lait", "\xce\xa9 omega", longsubject};
  size_t n = 0;
  for (const std::string &subject : subjects) {
    SCOPED_TRACE(subject);
    // The subject reaches the gateway as one UTF-8 encoded word.
    quztest::ProcResult r = swaks({"-tls", "--auth", "PLAIN", "--auth-user", "app1", "--auth-password", "secret1",
                                   "--from", "me@example.com", "--to", "alice@example.org", "--header",
                                   "Subject: " + encoded_word(subject), "--body", "body text"});
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    ASSERT_EQ(sink_events("mail", ++n), n) << sink_out;
    std::string mail = sink_line("mail", n - 1);
    std::vector<std::string> got =
        json_fields(mail, {"d['subject']", "d['to'][0]", "d['secure']", "d['user']", "d['text']", "d['mailArgs']['ENVID'][:2]"});
    EXPECT_EQ(got[0], subject);
    EXPECT_EQ(got[1], "alice@example.org");
    EXPECT_EQ(got[2], "true");
    EXPECT_EQ(got[3], "quz");
    EXPECT_NE(got[4].find("body text"), std::string::npos) << mail;
    // DSN parameters are xtext; the envelope id names the entry.
    EXPECT_EQ(got[5], "QE") << mail;
  }
  EXPECT_NE(sink_out.find("\"method\":\"CRAM-MD5\",\"username\":\"quz\",\"ok\":true,\"secure\":true"),
            std::string::npos)
      << sink_out;
  std::string logs = all_logs();
  EXPECT_EQ(logs.find("changeme"), std::string::npos);
}

// TLS=ALLOW against a relay without STARTTLS: no PLAIN or LOGIN in clear.
TEST_F(SmtpOut, NoClearPasswordWithoutStarttls)
{
  configure("", "XAUTH=PLAIN\n");
  start_sink({"--no-starttls", "--auth", "PLAIN,LOGIN"});
  start_quzd();
  quztest::ProcResult r = swaks({"-tls", "--auth", "PLAIN", "--auth-user", "app1", "--auth-password", "secret1",
                                 "--to", "alice@example.org", "--body", "kept back"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
  // The gateway connects and gives up at the login; the relay sees no AUTH.
  EXPECT_TRUE(wait_for_log("not sent: the connection is not encrypted")) << all_logs();
  sink_events("close", 1, 10);
  EXPECT_EQ(sink_out.find("\"event\":\"auth\""), std::string::npos) << sink_out;
  EXPECT_EQ(sink_out.find("\"event\":\"mail\""), std::string::npos) << sink_out;
}

// A message text holding a dot line and an SMTP command leaves as one
// mail with the command in its text, as text and as a mail passed through
// whole. Line breaks in DSN parameters are refused coming in, and a
// DLRADDRESS holding CR LF (from an HTTP submission) never reaches a
// command going out.
TEST_F(SmtpOut, TextCannotInjectCommands)
{
  int webport = quztest::free_port();
  configure("", "", "CONNECTOR whole <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(backport) +
                        "\nINSTANCES=2\nDEFAULT_MSGTYPE=EMAIL\n>\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\n"
                        "ADDRESS=127.0.0.1:" + std::to_string(webport) + "\nINSTANCES=2\nUSERS=users\n>\n");
  std::ofstream(dir + "/routing", std::ios::app) << "whole relay\nweb relay\n";
  start_sink({"--dsn", "--auth", "PLAIN,LOGIN,CRAM-MD5"});
  start_quzd();
  for (int port : {mailport, backport}) {
    std::string py = "import smtplib\n"
                     "s=smtplib.SMTP('127.0.0.1'," +
                     std::to_string(port) +
                     ")\ns.ehlo('probe')\n"
                     "if s.has_extn('auth'): s.login('app1','secret1')\n"
                     "s.mail('me@example.com')\n"
                     "print('bad orcpt', s.rcpt('bob@example.org',['ORCPT=rfc822;a+0D+0ARCPT+20TO:<x@y>'])[0])\n"
                     "print('rcpt', s.rcpt('alice@example.org',['NOTIFY=SUCCESS'])[0])\n"
                     "print(s.data(b'Subject: inject\\r\\n\\r\\n"
                     "line one\\r\\n.\\r\\nMAIL FROM:<evil@example.com>\\r\\nRCPT TO:<victim@example.com>\\r\\n'))\n"
                     "s.quit()\n";
    quztest::ProcResult r = quztest::run_process({"python3", "-c", py}, "", 60);
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("bad orcpt 555"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rcpt 250"), std::string::npos) << r.out;
  }
  quztest::ProcResult web = quztest::run_process(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(webport) +
                         "/bin/send?USERNAME=app1&PASSWORD=secret1&DESTADDR=carol@example.org&MESSAGE=hi&DLR=1&"
                         "DLRADDRESS=rfc822;a%0D%0ARCPT%20TO:%3Cx@example.com%3E"},
      "", 60);
  EXPECT_EQ(web.exit_code(), 0) << web.out << web.err;
  ASSERT_EQ(sink_events("mail", 2), 2u) << sink_out;
  for (size_t i = 0; i < 2; i++) {
    std::string mail = sink_line("mail", i);
    EXPECT_EQ(json_get(mail, "d['to']"), "[\"alice@example.org\"]") << mail;
    EXPECT_NE(json_get(mail, "d['text']").find("MAIL FROM:<evil@example.com>"), std::string::npos) << mail;
  }
  EXPECT_TRUE(wait_for_log("DLRADDRESS holds a line break"));
  std::string logs = all_logs();
  EXPECT_EQ(logs.find("RCPT TO:<victim@example.com>\n"), std::string::npos);
  EXPECT_EQ(logs.find("Write RCPT TO:<carol@example.org>"), std::string::npos);
  EXPECT_EQ(sink_out.find("victim@example.com\"]"), std::string::npos) << sink_out;
  EXPECT_EQ(sink_out.find("x@example.com"), std::string::npos) << sink_out;
}

// A report about a mail goes back to the mail's sender, written by the
// handset it is about, with the null path as envelope sender (a report
// about it can never be asked for). Without DSN it is the two-line text,
// its status also in the option header a receiving gateway reads, and no
// charset is named for it.
TEST_F(SmtpBothWays, ReportMailGoesBackToTheSender)
{
  std::string mail = report_mail(false);
  std::vector<std::string> got =
      json_fields(mail, {"d['from']", "d['to']", "d['headers'].get('from')", "d['subject']", "d['text']",
                         "d['headers'].get('x-quz-option-status')", "d['headers'].get('content-type')",
                         "d['headers'].get('x-quz-option-origid')"});
  EXPECT_EQ(got[0], "") << mail;
  EXPECT_EQ(got[1], "[\"me@example.com\"]") << mail;
  EXPECT_EQ(got[2], "From: 4670000001@gateway.example.com") << mail;
  EXPECT_EQ(got[3], "Delivery receipt") << mail;
  EXPECT_NE(got[4].find("Status: 1"), std::string::npos) << mail;
  EXPECT_EQ(got[5], "X-QUZ-Option-STATUS: 1") << mail;
  EXPECT_EQ(got[6], "null") << mail;
  // The message the report is about is named once (mailparser joins the
  // lines of a repeated field with a line break).
  EXPECT_EQ(got[7].rfind("X-QUZ-Option-ORIGID: ", 0), 0u) << mail;
  EXPECT_EQ(got[7].find("\\n"), std::string::npos) << got[7];
}

// With DSN the report is a multipart/report, to the same addresses, and
// carries its status header as well.
TEST_F(SmtpBothWays, ReportMailWithDsn)
{
  std::string mail = report_mail(true);
  std::vector<std::string> got =
      json_fields(mail, {"d['from']", "d['to']", "d['headers'].get('from')", "d['subject']",
                         "d['headers'].get('x-quz-option-status')", "d['headers'].get('content-type')",
                         "d['mailArgs']"});
  EXPECT_EQ(got[0], "") << mail;
  EXPECT_EQ(got[1], "[\"me@example.com\"]") << mail;
  EXPECT_EQ(got[2], "From: 4670000001@gateway.example.com") << mail;
  EXPECT_EQ(got[3], "Delivery notification (success)") << mail;
  EXPECT_EQ(got[4], "X-QUZ-Option-STATUS: 1") << mail;
  EXPECT_NE(got[5].find("multipart/report"), std::string::npos) << mail;
  // No report is asked for about a report.
  EXPECT_EQ(got[6].find("ENVID"), std::string::npos) << mail;
}

// An address with a broken UTF-8 sequence that reaches the outgoing
// connector (here from a yrp submission, which takes addresses as bytes;
// HTTP and SMTP refuse them on the way in) is refused, never cut to the
// mailbox before the broken byte; the next message leaves as usual.
TEST_F(SmtpOut, AddressWithBrokenUtf8IsNotCut)
{
  int appsport = quztest::free_port();
  configure("", "", "CONNECTOR apps <\nPROTOCOL=YRP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(appsport) +
                        "\nINSTANCES=2\nUSERS=users\n>\n");
  std::ofstream(dir + "/routing", std::ios::app) << "apps relay\n";
  start_sink({"--auth", "PLAIN,LOGIN,CRAM-MD5"});
  start_quzd();
  yrp_init_options();
  BUFF *fb = yrp_connect("127.0.0.1", appsport);
  ASSERT_NE(fb, nullptr);
  ASSERT_EQ(yrp_logon(fb, "app1", "secret1"), 0);
  ASSERT_EQ(yrp_read_response(fb), 0);
  for (const char *dest : {"bob\xe9@example.org", "bob@ex\xe9mple.org", "carol@example.org"}) {
    yrp_oh_t oh;
    yrp_oh_init(&oh, 2);
    yrp_option_add(&oh, YRP_KEY_DESTADDR, dest);
    yrp_option_add(&oh, YRP_KEY_MESSAGE, "hi");
    EXPECT_EQ(yrp_send_operation(fb, YRP_OP_SENDMESSAGE, &oh), 0);
    EXPECT_EQ(yrp_read_response(fb), 0) << dest;
    yrp_oh_destroy(&oh);
  }
  yrp_close(fb);
  yrp_options_shutdown();
  ASSERT_EQ(sink_events("mail", 1), 1u) << sink_out;
  EXPECT_EQ(json_get(sink_line("mail", 0), "d['to']"), "[\"carol@example.org\"]");
  EXPECT_EQ(log_count("is no valid UTF-8", 2), 2u) << all_logs();
  sink_events("mail", 2, 5);
  EXPECT_EQ(sink_out.find("\"bob"), std::string::npos) << sink_out;
}

// A report mail without DSN read by a second gateway (here the same quzd's
// own SMTP in, behind the relay) becomes a report of the status the first
// one wrote; an ordinary mail's STATUS line sets nothing, nor does a
// report's that is no status.
TEST_F(SmtpBothWays, SecondGatewayReadsTheReportStatus)
{
  configure("", "", "CONNECTOR back <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(backport) +
                        "\nINSTANCES=2\n>\n");
  std::string cfg = read_file(dir + "/server.cfg");
  replace(cfg, "KEEPALIVE=30\n", "KEEPALIVE=30\nROUTEDLR=relay\n");
  replace(cfg, "ADDRESS=127.0.0.1:" + std::to_string(relayport), "ADDRESS=127.0.0.1:" + std::to_string(backport));
  replace(cfg, "XAUTH=\nXAUTHUSERNAME=quz\nXAUTHPASSWORD=changeme\n", "");
  replace(cfg, "# Ask for delivery status notifications when the relay offers DSN.\nDSN=1\n", "");
  std::ofstream(dir + "/server.cfg") << cfg;
  start_centre();
  start_quzd();
  std::string py = "import smtplib\n"
                   "s=smtplib.SMTP('127.0.0.1'," + std::to_string(mailport) + ")\n"
                   "s.ehlo('probe'); s.login('app1','secret1')\n"
                   "print(s.sendmail('me@example.com',['4670000001@sms.example.com'],"
                   "b'Subject: tell me\\r\\n\\r\\nreport please\\r\\n',rcpt_options=['NOTIFY=SUCCESS,FAILURE']))\n"
                   "s.quit()\n";
  quztest::ProcResult r = quztest::run_process({"python3", "-c", py}, "", 60);
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  // The report's entry on the second gateway: a report (025:5) of the
  // status DELIVERED (061:1).
  auto received = [&](const std::string &tag) {
    std::string line;
    quztest::wait_for(
        [&] {
          std::istringstream in(read_file(dir + "/log/connector.back"));
          for (std::string l; std::getline(in, l);)
            if (l.find("RECEIVE") != std::string::npos && l.find(tag) != std::string::npos)
              line = l;
          return !line.empty();
        },
        std::chrono::seconds(120));
    return line;
  };
  std::string report = received(" 025:5 ");
  EXPECT_NE(report.find(" 061:1 "), std::string::npos) << report << "\n" << all_logs();

  // Mail written by hand: an ordinary mail naming a status, and a report
  // whose status is no number. Both keep the status the gateway gives an
  // entry it holds (QUEUED, 8), not the mail's.
  for (const auto &[type, status, tag] :
       {std::tuple{"", "3", "ordinary"}, std::tuple{"X-QUZ-Option-MSGTYPE: 5\\r\\n", "lost", "broken"}}) {
    std::string send = "import smtplib\n"
                       "s=smtplib.SMTP('127.0.0.1'," + std::to_string(backport) + ")\n"
                       "print(s.sendmail('x@example.com',['y@example.com'],b'Subject: " + tag + "\\r\\n" +
                       type + "X-QUZ-Option-STATUS: " + status + "\\r\\n\\r\\n" + tag + "\\r\\n'))\n"
                       "s.quit()\n";
    r = quztest::run_process({"python3", "-c", send}, "", 60);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    std::string line = received(std::string(" 111:") + tag);
    ASSERT_NE(line, "") << tag << "\n" << all_logs();
    EXPECT_NE(line.find(" 061:8 "), std::string::npos) << line;
  }
}

// Out through the relay connector into quzd's own SMTP in: subject, text
// and options survive the trip.
TEST_F(SmtpBothWays, RoundTripThroughOwnServer)
{
  configure("", "", "CONNECTOR back <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(backport) +
                        "\nINSTANCES=2\nUSESUBJECT=1\n>\n");
  std::string routing = read_file(dir + "/routing");
  std::ofstream(dir + "/routing") << "back smsc\n" << routing;
  std::string cfg = read_file(dir + "/server.cfg");
  replace(cfg, "ADDRESS=127.0.0.1:" + std::to_string(relayport), "ADDRESS=127.0.0.1:" + std::to_string(backport));
  replace(cfg, "XAUTH=\nXAUTHUSERNAME=quz\nXAUTHPASSWORD=changeme\n", "");
  std::ofstream(dir + "/server.cfg") << cfg;
  start_centre();
  start_quzd();
  quztest::ProcResult r = swaks({"-tls", "--auth", "PLAIN", "--auth-user", "app1", "--auth-password", "secret1",
                                 "--from", "4612345@example.com", "--to", "alice@example.org", "--header",
                                 "Subject: trip", "--body", "there and back"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  // The first gateway put the subject before the text; the second one
  // does it again with the subject it reads from the mail.
  EXPECT_NE(centre_out.find("\"text\":\"trip trip there and back"), std::string::npos) << centre_out;
  // The second gateway keeps the local part of mail addresses.
  EXPECT_NE(centre_out.find("\"dest\":\"alice\""), std::string::npos) << centre_out;
}

// A mail sent with DSN names its entry as envelope id; a delivery status
// notification naming it comes back in over SMTP and becomes a report of
// the status its Action gives (failed: FAILED), and a delayed one none.
TEST_F(SmtpBothWays, NotificationBecomesReport)
{
  configure();
  std::string pem = dir + "/mail.pem";
  start_sink({"--key", pem, "--cert", pem, "--auth", "CRAM-MD5", "--dsn"});
  start_quzd();
  std::string send = "import smtplib\n"
                     "s=smtplib.SMTP('127.0.0.1'," + std::to_string(mailport) + ")\n"
                     "s.ehlo('probe'); s.login('app1','secret1')\n"
                     "s.sendmail('me@example.com',['alice@example.org'],b'Subject: dsn\\r\\n\\r\\nbody\\r\\n',"
                     "rcpt_options=['NOTIFY=SUCCESS,FAILURE'])\ns.quit()\n";
  quztest::ProcResult r = quztest::run_process({"python3", "-c", send}, "", 60);
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  ASSERT_EQ(sink_events("mail", 1), 1u) << sink_out;
  std::string envid = json_get(sink_line("mail", 0), "d['mailArgs']['ENVID']");
  ASSERT_EQ(envid.substr(0, 2), "QE") << sink_out;
  EXPECT_EQ(json_get(sink_line("mail", 0), "d['rcptArgs'][0]['NOTIFY']"), "SUCCESS,FAILURE");
  auto report = [&](const std::string &action) {
    std::string body = "--b1\\r\\nContent-Type: text/plain\\r\\n\\r\\nReport.\\r\\n\\r\\n--b1\\r\\n"
                       "Content-Type: message/delivery-status\\r\\n\\r\\nReporting-MTA: dns; mx.example.org\\r\\n"
                       "Original-Envelope-ID: " + envid + "\\r\\n\\r\\nOriginal-Recipient: rfc822;alice@example.org\\r\\n"
                       "Final-Recipient: rfc822;alice@example.org\\r\\nAction: " + action +
                       "\\r\\nStatus: 5.1.1\\r\\n\\r\\n--b1--\\r\\n";
    std::string py = "import smtplib\n"
                     "s=smtplib.SMTP('127.0.0.1'," + std::to_string(mailport) + ")\n"
                     "s.ehlo('probe'); s.login('app1','secret1')\n"
                     "s.mail('')\ns.rcpt('me@example.com')\n"
                     "print(s.data(b'Subject: Delivery Status Notification\\r\\nMIME-Version: 1.0\\r\\n"
                     "Content-Type: multipart/report; report-type=delivery-status; boundary=b1\\r\\n\\r\\n" + body +
                     "'))\ns.quit()\n";
    return quztest::run_process({"python3", "-c", py}, "", 60);
  };
  r = report("delayed");
  EXPECT_NE(r.out.find("(250, b'ok')"), std::string::npos) << r.out << r.err;
  r = report("failed");
  EXPECT_NE(r.out.find("(250, b'ok')"), std::string::npos) << r.out << r.err;
  const std::string id = envid.substr(2);
  EXPECT_TRUE(wait_for_log("(dlr)") && wait_for_log(" 061:3 ")) << all_logs();
  // Only the failed notice made a report.
  EXPECT_EQ(count_of(all_logs(), "RECEIVE OK (dlr)"), 1u);
}

// Every mail acknowledged is kept: 1,000 mails taken while the message
// centre is away, the daemon killed hard, started again: all arrive.
TEST_F(SmtpIn, AcknowledgedMailSurvivesKill)
{
  configure();
  start_quzd();
  std::string py = "import smtplib\n"
                   "s=smtplib.SMTP('127.0.0.1'," + std::to_string(mailport) + ")\n"
                   "s.ehlo('probe'); s.login('app1','secret1')\n"
                   "n=0\n"
                   "for i in range(1000):\n"
                   "  s.sendmail('me@example.com',['467%07d@sms.example.com' % i],b'Subject: m\\r\\n\\r\\nmail %d\\r\\n' % i)\n"
                   "  n+=1\n"
                   "print('acknowledged', n)\n"
                   "s.quit()\n";
  quztest::ProcResult r = quztest::run_process({"python3", "-c", py}, "", 600);
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  ASSERT_NE(r.out.find("acknowledged 1000"), std::string::npos) << r.out;
  ASSERT_GT(server.pid(), 0);
  kill(server.pid(), SIGKILL);
  server.wait_exit(60);
  start_centre();
  start_quzd(2);
  EXPECT_EQ(centre_submits(1000), 1000u);
  std::set<std::string> dests;
  std::istringstream in(centre_out);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("\"dest\":\"");
    if (line.find("\"submit_sm\"") != std::string::npos && at != std::string::npos)
      dests.insert(line.substr(at + 8, line.find('"', at + 8) - at - 8));
  }
  EXPECT_EQ(dests.size(), 1000u);
}

// A client that leaves right after the greeting is logged and frees its
// instance: with a single instance the next client is served.
TEST_F(SmtpIn, ClientLeavingAfterGreetingFreesTheInstance)
{
  configure();
  std::string cfg = read_file(dir + "/server.cfg");
  replace(cfg, "INSTANCES=16", "INSTANCES=1");
  std::ofstream(dir + "/server.cfg") << cfg;
  start_centre();
  start_quzd();
  for (int i = 0; i < 3; i++) {
    quztest::ProcResult r = probe("drop-after-greeting");
    EXPECT_NE(r.out.find("S: 220 "), std::string::npos) << r.out << r.err;
  }
  quztest::ProcResult r = swaks({"--auth", "PLAIN", "--auth-user", "app1", "--auth-password", "secret1", "--to",
                                 "4670000009@sms.example.com", "--body", "after the drops"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" 250 Message accepted (id="), std::string::npos) << r.out;
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  EXPECT_NE(centre_out.find("after the drops"), std::string::npos) << centre_out;
  EXPECT_EQ(log_count("connection closed by the client without QUIT", 3), 3u) << all_logs() << dir;
}

// A mail of message type MMS, from its MSGTYPE option header or from the
// connector's default, becomes an MMS entry: its MIME parts are the MMS
// body, which leaves through the relay as a MIME mail with the same text
// and picture.
TEST_F(SmtpIn, MmsMailBecomesMmsEntry)
{
  configure("", "", "CONNECTOR mms <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(backport) +
                        "\nINSTANCES=2\nDEFAULT_MSGTYPE=MMS\n>\n");
  std::ofstream(dir + "/routing", std::ios::app) << "mms relay\n";
  start_sink({"--auth", "PLAIN,LOGIN,CRAM-MD5"});
  start_quzd();
  const struct {
    int port;
    const char *header;
    const char *to;
  } cases[] = {{mailport, "X-QUZ-Option-MSGTYPE", "alice@example.org"}, {backport, "", "bob@example.org"}};
  size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.to);
    std::string py =
        "import smtplib, hashlib, email.policy\n"
        "from email.mime.multipart import MIMEMultipart\n"
        "from email.mime.text import MIMEText\n"
        "from email.mime.image import MIMEImage\n"
        "gif=bytes.fromhex('47494638396101000100800000000000ffffff21f90401000000002c000000000100010000020244"
        "01003b')\n"
        "m=MIMEMultipart('mixed')\nm['Subject']='pictures'\nm['To']='" + std::string(c.to) + "'\n"
        "if '" + c.header + "': m['" + c.header + "']='7'\n"
        "m.attach(MIMEText('hello mms','plain','utf-8'))\n"
        "img=MIMEImage(gif,'gif')\nimg.add_header('Content-Disposition','attachment',filename='dot.gif')\n"
        "m.attach(img)\n"
        "s=smtplib.SMTP('127.0.0.1'," + std::to_string(c.port) + ")\ns.ehlo('probe')\n"
        "if s.has_extn('auth'): s.login('app1','secret1')\n"
        "print('refused', s.sendmail('me@example.com',['" + c.to + "'],m.as_bytes(policy=email.policy.SMTP)))\n"
        "print('md5', hashlib.md5(gif).hexdigest())\ns.quit()\n";
    quztest::ProcResult r = quztest::run_process({"python3", "-c", py}, "", 60);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("refused {}"), std::string::npos) << r.out;
    std::string md5 = r.out.substr(r.out.find("md5 ") + 4, 32);
    ASSERT_EQ(sink_events("mail", ++n), n) << sink_out;
    std::string mail = sink_line("mail", n - 1);
    std::vector<std::string> got = json_fields(
        mail, {"d['to'][0]", "d['text']", "[a['checksum'] for a in d['attachments'] if a['contentType']=='image/gif']"});
    EXPECT_EQ(got[0], c.to);
    EXPECT_NE(got[1].find("hello mms"), std::string::npos) << mail;
    EXPECT_EQ(got[2], "[\"" + md5 + "\"]") << mail;
  }
}

// Without a relay (ADDRESS=MX) a mail goes to the exchanger of its
// recipient's domain. The test runs in network and mount namespaces of
// its own: only loopback, and an /etc/resolv.conf naming 127.0.0.1, where
// dnsmasq gives alpha.test the exchanger 127.0.0.2 and beta.test
// 127.0.0.3, each an smtp-server on port 25. With one instance, each
// exchanger gets its own domain's mails only, and the instance says QUIT
// before it turns to another domain.
TEST_F(SmtpOut, MailGoesToTheExchangerOfItsDomain)
{
  quztest::Background holder, dns, alpha, beta;
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
  ASSERT_TRUE(holder.start({"unshare", "--net", "--mount", "sh", "-c",
                            "ip link set lo up && mount --bind '" + dir +
                                "/resolv.conf' /etc/resolv.conf && echo ready && exec sleep 100000"}));
  ASSERT_EQ(holder.read_line(60), "ready") << "unshare --net --mount (root) failed";
  wrap = {"nsenter", "-t", std::to_string(holder.pid()), "-n", "-m"};
  auto inside = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), wrap.begin(), wrap.end());
    return argv;
  };
  ASSERT_TRUE(dns.start(inside({"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--conf-file=/dev/null",
                                "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                                "--port=53", "--user=root", "--pid-file=", "--mx-host=alpha.test,mx.alpha.test,10",
                                "--mx-host=beta.test,mx.beta.test,10", "--host-record=mx.alpha.test,127.0.0.2",
                                "--host-record=mx.beta.test,127.0.0.3"})));
  // dnsmasq answers once it is up.
  quztest::ProcResult up = quztest::run_process(
      inside({"python3", "-c",
              "import socket,time\nfor i in range(600):\n  try:\n    print(socket.gethostbyname('mx.beta.test'))\n"
              "    break\n  except OSError:\n    time.sleep(0.1)\n"}),
      "", 120);
  ASSERT_NE(up.out.find("127.0.0.3"), std::string::npos) << up.out << up.err;
  std::string js = quztest::node_package_script(QUZ_SOURCE_DIR, "smtp_sink.js", "smtp-server");
  std::string alpha_out, beta_out;
  for (auto *b : {&alpha, &beta})
    quztest::start_peer(*b, inside({"node", js, "--host", b == &alpha ? "127.0.0.2" : "127.0.0.3", "--port", "25"}),
                        "\"listening\"");
  configure();
  std::string cfg = read_file(dir + "/server.cfg");
  replace(cfg, "ADDRESS=127.0.0.1:" + std::to_string(relayport), "ADDRESS=MX");
  replace(cfg, "INSTANCES=2", "INSTANCES=1");
  replace(cfg, "XAUTH=\nXAUTHUSERNAME=quz\nXAUTHPASSWORD=changeme\n", "");
  std::ofstream(dir + "/server.cfg") << cfg;
  start_quzd();
  std::string py = "import smtplib\n"
                   "s=smtplib.SMTP('127.0.0.1'," + std::to_string(mailport) + ")\n"
                   "s.ehlo('probe'); s.login('app1','secret1')\n"
                   "for to in ['a1@alpha.test','b1@beta.test','a2@alpha.test','b2@beta.test']:\n"
                   "  print(to, s.sendmail('me@example.com',[to],b'Subject: mx\\r\\n\\r\\nto '+to.encode()+b'\\r\\n'))\n"
                   "s.quit()\n";
  quztest::ProcResult r = quztest::run_process(inside({"python3", "-c", py}), "", 120);
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  ASSERT_EQ(read_until(alpha, alpha_out, "\"event\":\"mail\"", 2), 2u) << alpha_out << all_logs();
  ASSERT_EQ(read_until(beta, beta_out, "\"event\":\"mail\"", 2), 2u) << beta_out << all_logs();
  for (const char *to : {"a1@alpha.test", "a2@alpha.test"}) {
    EXPECT_NE(alpha_out.find(std::string("\"to\":[\"") + to + "\"]"), std::string::npos) << alpha_out;
    EXPECT_EQ(beta_out.find(to), std::string::npos) << beta_out;
  }
  for (const char *to : {"b1@beta.test", "b2@beta.test"}) {
    EXPECT_NE(beta_out.find(std::string("\"to\":[\"") + to + "\"]"), std::string::npos) << beta_out;
    EXPECT_EQ(alpha_out.find(to), std::string::npos) << alpha_out;
  }
  // Where the one instance changed domain within a session (it may also
  // have ended its session in between), it said QUIT first.
  std::string logs = all_logs();
  size_t switches = count_of(logs, "switch domain from `alpha.test'") + count_of(logs, "switch domain from `beta.test'");
  EXPECT_GE(count_of(logs, "Write QUIT"), switches) << logs;
  EXPECT_GE(count_of(logs, "Read 221"), switches) << logs;
  quzd({"--stop"});
  server.wait_exit(120);
}

} // namespace
