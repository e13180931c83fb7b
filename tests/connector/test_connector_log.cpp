// The connector event log and PDU log: event lines and connection lines
// byte for byte, the level switches, and connectorlog / pdulog rows in a
// real MariaDB server (hostile texts included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "connector_fixture.h"
#include "connector_log.h"
#include "../../connector/session/connector_engine.h"
#include "dbprofile.h"
#include "mariadb_server.h"
#include "ports.h"
#include "text_cat.h"
#include "queuetype.h"
#include "xlog.h"
#include "text_match.h"

namespace {

using quztest::ConnectorTest;
using quztest::section;

// Ends with a newline so that a test can append its own KEY=value lines directly. With INSTANCES=1
// the instance number in the expected lines is 0.
const char *const kSmppOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";

// A five-option text entry whose every value is fixed.
QE *text_entry()
{
  QE *qe = qe_create_at2(1700000000, 0);
  // Replaces the option instead of adding it, so that one fixed value stands in the entry. The
  // expected lines also show message type 1, status 8 and priority 3, which are not set here; a
  // change of those defaults shows up in them.
  qe_option_replaceint(qe, YRP_KEY_STARTMSECS, 250);
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "123");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4612345");
  return qe;
}

// The tests build an instance from settings text, run log calls inside logged(), which hands back
// what reached the named log, and compare that with the expected line. Where a test needs several
// configurations, connectors_clear() comes between them so that the same name can be set up again.
class EventLog : public ConnectorTest {
protected:
  // Configures one outgoing SMPP connector with EXTRA and returns its
  // instance 0.
  connectorchild_t *instance(const std::string &extra, const std::string &name = "smsc")
  {
    return ConnectorTest::instance(std::string(kSmppOut) + extra, name);
  }
};

// Stops after the sixth digit of the fraction, so the blank that follows stays in the line and the
// expected texts begin with it.
const char *const kStamp = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

// The line without its time stamp; "<no stamp>" when it lacks one.
std::string unstamped(const std::string &line)
{
  std::vector<std::string> m;
  // m[0] is the whole matched stamp, and its length is what gets cut off below. A line without a
  // stamp comes back marked, so the comparison fails with the line in view.
  if (!quztest::regex_search(line, kStamp, &m))
    return "<no stamp>: " + line;
  return line.substr(m[0].size());
}

TEST_F(EventLog, LinesByteForByte)
{
  struct Case {
    const char *what;
    std::string settings;
    int flags;
    int errcode;
    const char *reason;
    // Above 0 the entry is logged as one PDU of a message through connector_log_qepdu; 0 takes
    // connector_log_qe.
    int pduseq;
    // Adds further options to the fixed entry; null leaves it as text_entry() made it.
    std::function<void(QE *)> fill;
    // With LOGMESSAGE=4 the text hello is cut to hell, 68656C6C, while 017 still gives the full
    // length 5. That length keeps its number even when LOG_NAMES=1 turns the others into names.
    std::string expected; // after the time stamp
  } cases[] = {
      {"sent text entry with names", "LOG_NAMES=1\n", LOGDATA_OK, 0, nullptr, 0, nullptr,
       " (0) SEND OK SOURCEADDR:123 DESTADDR:4612345 MSGTYPE:1 STATUS:8 STARTMSECS:250 QPRIORITY:3\n"},
      {"numbers without names", "", LOGDATA_OK, 0, nullptr, 0, nullptr,
       " (0) SEND OK 002:123 008:4612345 025:1 061:8 094:250 118:3\n"},
      {"failure with a reason", "", 0, 69, "no route", 0, nullptr,
       " (0) SEND ERR (info=\"69 no route\") 002:123 008:4612345 025:1 061:8 094:250 118:3\n"},
      {"failure without text", "", 0, 69, "", 0, nullptr,
       " (0) SEND ERR (info=\"69\") 002:123 008:4612345 025:1 061:8 094:250 118:3\n"},
      {"part 2 of 3 failed", "", 0, 5, nullptr, 2, [](QE *qe) { qe_option_replaceint(qe, YRP_KEY_PDUSEQMAX, 3); },
       " (0) SEND ERR (pdu=2/3,info=\"5\") 002:123 008:4612345 025:1 061:8 094:250 118:3 133:3\n"},
      {"notes in their order", "", LOGDATA_OK | LOGDATA_ORPHANED | LOGDATA_END | LOGDATA_BEGIN, 0, nullptr, 0,
       nullptr, " (0) SEND OK (begin,end,orphaned) 002:123 008:4612345 025:1 061:8 094:250 118:3\n"},
      {"message head in hex", "LOGMESSAGE=4\n", LOGDATA_OK, 0, nullptr, 0,
       [](QE *qe) { qe_option_add(qe, YRP_KEY_MESSAGE, "hello"); },
       " (0) SEND OK 002:123 008:4612345 016:68656C6C 017:5 025:1 061:8 094:250 118:3\n"},
      {"message with names", "LOGMESSAGE=4\nLOG_NAMES=1\n", LOGDATA_OK, 0, nullptr, 0,
       [](QE *qe) { qe_option_add(qe, YRP_KEY_MESSAGE, "hello"); },
       " (0) SEND OK SOURCEADDR:123 DESTADDR:4612345 MESSAGE:68656C6C 017:5 MSGTYPE:1 STATUS:8 "
       "STARTMSECS:250 QPRIORITY:3\n"},
      {"no message without LOGMESSAGE", "", LOGDATA_OK, 0, nullptr, 0,
       [](QE *qe) { qe_option_add(qe, YRP_KEY_MESSAGE, "hello"); },
       " (0) SEND OK 002:123 008:4612345 025:1 061:8 094:250 118:3\n"},
      {"secrets masked", "LOG_NAMES=1\n", LOGDATA_OK, 0, nullptr, 0,
       [](QE *qe) {
         // The three values differ in length, yet each must print as the same three stars, so the
         // line does not even tell how long a secret is.
         qe_option_add(qe, YRP_KEY_PASSWORD, "hunter2");
         qe_option_add(qe, YRP_KEY_NEWPASSWORD, "hunter3");
         qe_option_add(qe, YRP_KEY_AUTHCODE, "4711");
       },
       " (0) SEND OK SOURCEADDR:123 DESTADDR:4612345 MSGTYPE:1 STATUS:8 STARTMSECS:250 QPRIORITY:3 "
       "PASSWORD:*** NEWPASSWORD:*** AUTHCODE:***\n"},
      {"binary options in hex, header never", "", LOGDATA_OK, 0, nullptr, 0,
       [](QE *qe) {
         // Needs the call with a length, since the bytes are not text; they print as 01FF. The
         // option has number 116 but comes after 118, so the line is not simply sorted by number.
         qe_option_add2(qe, YRP_KEY_KEYWORD, "\x01\xff", 2);
         qe_option_add(qe, YRP_KEY_HEADER, "X-Hidden: 1");
       },
       " (0) SEND OK 002:123 008:4612345 025:1 061:8 094:250 118:3 116:01FF\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    connectorchild_t *cc = instance(c.settings);
    ASSERT_NE(cc, nullptr);
    QE *qe = text_entry();
    if (c.fill)
      c.fill(qe);
    qepdu_t pdu{};
    // Gives the 2 in pdu=2/3; the 3 comes from the PDUSEQMAX option that the case adds to the
    // entry.
    pdu.seqno = c.pduseq;
    pdu.qe = qe;
    std::string text = logged("connector.smsc", [&] {
      // The record is not freed here: the log call it is passed to takes it over.
      logdata_t *d = logdata_create2(c.flags, c.errcode, c.reason);
      if (c.pduseq > 0)
        connector_log_qepdu(cc, &pdu, d);
      else
        connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, d);
    });
    EXPECT_EQ(unstamped(text), c.expected);
    qe_free0(qe);
    connectors_clear();
  }
}

TEST_F(EventLog, EntryKindsLevelsAndTheHeadForTheTable)
{
  connectorchild_t *cc = instance("LOGLEVEL=WARNING\n");
  ASSERT_NE(cc, nullptr);
  QE *qe = text_entry();
  // Level 4 events are below LOGLEVEL 3; level 3 ones pass.
  std::string text = logged("connector.smsc", [&] {
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(LOGDATA_OK, 0));
    connector_log(XL_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, "4612345 10.0.0.1"));
  });
  // The comparison covers the whole text, so it also proves that the SEND event before it left no
  // line.
  EXPECT_EQ(unstamped(text), " (0) REJECT ERR (info=\"3 4612345 10.0.0.1\")\n");
  qe_free0(qe);
  connectors_clear();

  cc = instance("");
  struct {
    int msgtype;
    // The note expected after OK; null means that this kind of entry must leave no line at all.
    const char *note;
  } kinds[] = {{YRP_MSGTYPE_DLR, "(dlr)"},
               {YRP_MSGTYPE_QUERY_RESP, "(query)"},
               {YRP_MSGTYPE_DELETE_RESP, "(delete)"},
               {YRP_MSGTYPE_MODIFY, "(modify)"},
               {YRP_MSGTYPE_TUNNEL_DLR, nullptr}};
  for (const auto &k : kinds) {
    QE *entry = qe_create_at(1700000000);
    qe_option_replaceint(entry, YRP_KEY_MSGTYPE, k.msgtype);
    text = logged("connector.smsc", [&] {
      connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, entry, logdata_create1(LOGDATA_OK, 0));
    });
    if (k.note == nullptr)
      EXPECT_EQ(text, "") << "tunnelled reports are never logged";
    else
      EXPECT_NE(text.find(std::string(" (0) RECEIVE OK ") + k.note + " "), std::string::npos) << text;
    qe_free0(entry);
  }

  // The head of the line is kept in the record for the table's reason.
  logdata_t *d = logdata_create2(0, 7, "why");
  vbuf_t line;
  vbuf_init0(&line);
  // Called directly, with T in place of the time stamp, which makes the result exact. The line
  // ends in a newline; the copy kept in notebuf does not, because it goes into a table column.
  logdata_printon(cc, d, CONNECTOR_EVENT_LOGIN, "T", &line);
  EXPECT_STREQ(vbuf_tostring(&line), "T (0) LOGIN ERR (info=\"7 why\")\n");
  EXPECT_STREQ(vbuf_tostring(&d->notebuf), "T (0) LOGIN ERR (info=\"7 why\")");
  vbuf_freeptr(&line);
  // Unlike the log calls, logdata_printon leaves the record with its caller.
  logdata_free(d);
}

TEST_F(EventLog, ConnectionLineTexts)
{
  // Only the outgoing connection passes this address. Its line names both the configured host and
  // the address reached, so the two are made to differ.
  quz_ipaddr_t v4{};
  auto *sin = reinterpret_cast<sockaddr_in *>(&v4.addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &sin->sin_addr);
  v4.addrlen = sizeof(sockaddr_in);

  // The thread number changes from run to run, so only its form can be checked: 16 upper-case hex
  // digits.
  const std::string thread = "[0-9A-F]{16}";
  struct {
    const char *what;
    // The sign of error selects the wording: -111 is a negated errno and prints as errno 111, a
    // positive 17 prints as YRP error 17, and 0 means that the connection was made.
    int event, incoming, error;
    const char *ip;
    const quz_ipaddr_t *addr;
    // Null or an empty string leaves out the colon as well, as the refused connection shows. With
    // a port, an IPv6 address gets brackets so that its own colons stay apart from the one before
    // the port.
    const char *port;
    const char *tls;
    std::string pattern;
  } cases[] = {
      {"accepted TLS", CONNECTOR_EVENT_CONNECT, 1, 0, "127.0.0.1", nullptr, "4000", "TLSv1.3",
       "Incoming connection from 127\\.0\\.0\\.1:4000 accepted, using SSL protocol `TLSv1\\.3', handled by thread " +
           thread},
      {"IPv6 peer in brackets", CONNECTOR_EVENT_CONNECT, 1, 0, "::1", nullptr, "4000", nullptr,
       "Incoming connection from \\[::1\\]:4000 accepted, handled by thread " + thread},
      {"refused incoming", CONNECTOR_EVENT_CONNECT, 1, -111, "10.0.0.9", nullptr, "", nullptr,
       "Incoming connection from 10\\.0\\.0\\.9 rejected with errno 111"},
      {"outgoing", CONNECTOR_EVENT_CONNECT, 0, 0, "smsc.example", &v4, "2775", nullptr,
       "Connected to smsc\\.example:2775 at 10\\.1\\.2\\.3, handled by thread " + thread},
      {"outgoing failed by code", CONNECTOR_EVENT_CONNECT, 0, 17, "smsc.example", nullptr, "2775", nullptr,
       "Connection to smsc\\.example:2775 failed with YRP error 17"},
      {"disconnect", CONNECTOR_EVENT_DISCONNECT, 0, 0, "10.0.0.9", nullptr, "2775", nullptr,
       "Disconnected from 10\\.0\\.0\\.9:2775"},
      {"disconnect without peer", CONNECTOR_EVENT_DISCONNECT, 0, 0, nullptr, nullptr, nullptr, nullptr,
       "Disconnected"},
      {"other events write nothing", CONNECTOR_EVENT_LOGIN, 0, 0, "10.0.0.9", nullptr, "1", nullptr, ""},
  };
  for (const auto &c : cases) {
    vbuf_t text;
    vbuf_init0(&text);
    connector_logpdu_connection_text(&text, c.event, c.incoming, c.error, c.ip, c.addr, c.port, c.tls);
    EXPECT_TRUE(quztest::regex_match(vbuf_notnull(&text), c.pattern))
        << c.what << ": " << vbuf_notnull(&text);
    vbuf_freeptr(&text);
  }
}

// The frame the log tools read: time stamp, level padded to nine places,
// display name, one blank, the text.
TEST_F(EventLog, PduLogFrameAndSwitch)
{
  connectorchild_t *cc = instance("PDULOG=1\n");
  ASSERT_NE(cc, nullptr);
  // The result is a set of bits: 1 stands for the log file and 2 for the table, which the pdulog
  // test further down checks.
  EXPECT_EQ(connector_logpdu(cc), 1);
  std::string text = logged("pdu.smsc", [&] {
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, "127.0.0.1", nullptr, "4000", nullptr);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, 1, 0, "127.0.0.1", nullptr, "4000", nullptr);
  });
  // INFO is followed by five blanks to fill the nine places, so the display name comes right after
  // them.
  EXPECT_TRUE(quztest::regex_match(
      text, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} INFO     \(smsc,0\) Incoming connection from )"
                       R"(127\.0\.0\.1:4000 accepted, handled by thread [0-9A-F]{16}\n)"
                       R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} INFO     \(smsc,0\) Disconnected from )"
                       R"(127\.0\.0\.1:4000\n)"))
      << text;
  connectors_clear();

  // PDULOG with LOGLEVEL 3: the line frame's level check keeps it out.
  cc = instance("PDULOG=1\nLOGLEVEL=WARNING\n");
  // The switch itself is on here; the connection line is written at INFO, which LOGLEVEL=WARNING
  // filters out.
  text = logged("pdu.smsc", [&] {
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, "127.0.0.1", nullptr, "4000", nullptr);
  });
  EXPECT_EQ(text, "");
  connectors_clear();

  // No PDU log at all by default; a higher LOGLEVEL turns the file on.
  cc = instance("");
  EXPECT_EQ(connector_logpdu(cc), 0);
  connectors_clear();
  cc = instance("LOGLEVEL=DEBUG\n");
  EXPECT_EQ(connector_logpdu(cc), 1);
  connectors_clear();

  // The table without a default profile is refused once, with a warning.
  ASSERT_EQ(globalprofile, nullptr);
  cc = instance("PDULOGDB=1\n");
  // The first call warns and takes the flag off the connector, so the second has nothing left to
  // refuse. That is why two calls give one warning.
  std::vector<std::string> warnings = quztest::captured([&] {
    EXPECT_EQ(connector_logpdu(cc), 0);
    EXPECT_EQ(connector_logpdu(cc), 0);
  });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("LOGPDUDB requires a default DB profile"), std::string::npos) << warnings[0];
  EXPECT_EQ(connector_getflags(cc->connector, 1) & CONNF2_PDULOGDB, 0);
}

TEST_F(EventLog, DriverLibraryWithoutLoggingWritesNothing)
{
  connectorchild_t *cc = instance("");
  ASSERT_NE(cc, nullptr);
  ASSERT_NE(cc->connector->protodriver, nullptr);
  // The flag belongs to the protocol driver, not to the connector's settings, so it is set on the
  // driver this connector uses.
  cc->connector->protodriver->flags |= PROTODRIVER_FLAG_NOLOG;
  std::string text = logged("connector.smsc", [&] {
    connector_log(XL_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(LOGDATA_OK, 0));
  });
  EXPECT_EQ(text, "");
}

// A listening socket on 127.0.0.1 at a port of its own.
struct Listener {
  // Member initializers run before the constructor body, so the socket exists by the time bind
  // needs it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener()
  {
    // The port stays 0, which lets the system choose a free one; getsockname then writes the
    // chosen port back into this structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      ADD_FAILURE() << "no listener: " << strerror(errno);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  // A copy would close the same descriptor a second time.
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
};

// The CONNECT and DISCONNECT lines of real links. A link that was made is
// OK whatever its protocol and whichever side opened it, also when the
// peer then closes before the login; one that could not be made is ERR
// with the negated error number.
TEST_F(EventLog, LinksThatWorkedAreOkThoseThatFailedErr)
{
  // The info text is the error number, 0 for success, followed by the peer's address. The leading
  // blank and instance number keep this from matching inside a DISCONNECT line.
  const std::string ok = " (0) CONNECT OK (info=\"0 127.0.0.1\")\n";
  const std::string closed = " (0) DISCONNECT OK (info=\"0 127.0.0.1\")\n";
  struct {
    const char *protocol;
    const char *type;
  } kinds[] = {{"SMPP", "OUTGOING"}, {"UCP", "OUTGOING"}, {"CIMD2", "OUTGOING"}, {"EAIF", "OUTGOING"},
               {"MM7", "OUTGOING"},  {"HTTP", "OUTGOING"}, {"SMTP", "OUTGOING"},
               {"SMPP", "INCOMING"}, {"HTTP", "INCOMING"}};
  for (const auto &k : kinds) {
    SCOPED_TRACE(std::string(k.protocol) + " " + k.type);
    Listener peer;
    bool incoming = std::string(k.type) == "INCOMING";
    connectorchild_t *cc = ConnectorTest::instance(quztest::cat("PROTOCOL=", k.protocol, "\nTYPE=", k.type,
                                                                "\nADDRESS=127.0.0.1:", peer.port,
                                                                "\nINSTANCES=1\nLOGLEVEL=DEBUG2\n"));
    ASSERT_NE(cc, nullptr);
    std::string text = logged("connector.smsc", [&] {
      if (incoming) {
        // A client connects; the instance accepts it from the listener.
        int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)peer.port);
        // The listener's backlog completes the connection before anybody accepts it, so one thread
        // can connect here and accept further down. A failed assertion leaves only this lambda,
        // not the test.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // connector_checknet is entered with the connector's lock held and may release it itself.
        // It reports that here, and the lock must not be released a second time.
        int unlocked = 0;
        mutex_lock(cc->connector->lock);
        EXPECT_EQ(connector_checknet(peer.fd, cc, &unlocked), 1);
        if (!unlocked)
          mutex_unlock(cc->connector->lock);
        connector_disconnect(cc);
        close(client);
        return;
      }
      // The peer takes the connection and closes it at once: a login, where
      // the protocol has one, fails on the closed link.
      std::thread taker([&] {
        int fd = accept(peer.fd, nullptr, nullptr);
        if (fd >= 0)
          close(fd);
      });
      connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
      ct_update(ct);
      // The result is not checked: the link is made, but a login on it may still fail because the
      // peer closes at once. The log must show CONNECT OK in either case.
      connector_connect_ct(ct);
      connector_disconnect(cc);
      connectorthread_free(ct);
      // The thread uses the listener by reference and must have ended before the listener is
      // closed at the end of this round.
      taker.join();
    });
    EXPECT_NE(text.find(ok), std::string::npos) << text;
    EXPECT_NE(text.find(closed), std::string::npos) << text;
    // This text is also part of DISCONNECT ERR, so the one search rules out both failures.
    EXPECT_EQ(text.find("CONNECT ERR"), std::string::npos) << text;
    // The test drives the instance itself, with no worker loop to end it, so it also sets the
    // final state by hand before clearing.
    cc_setstate(cc, KJOTHREADSTATE_DEAD);
    connectors_clear();
  }

  // Nothing listens: ERR with the refusal, and no DISCONNECT for a link
  // that never was.
  int port = quztest::free_port();
  connectorchild_t *cc = ConnectorTest::instance(quztest::cat("PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:",
                                                              port, "\nINSTANCES=1\nLOGLEVEL=DEBUG2\n"));
  ASSERT_NE(cc, nullptr);
  std::string text = logged("connector.smsc", [&] {
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
    ct_update(ct);
    EXPECT_EQ(connector_connect_ct(ct), -1);
    // Still called after the failed connect, to show that it writes no line when there was no
    // link.
    connector_disconnect(cc);
    connectorthread_free(ct);
  });
  EXPECT_NE(text.find(" (0) CONNECT ERR (info=\"-111 127.0.0.1\")\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("CONNECT OK"), std::string::npos) << text;
  EXPECT_EQ(text.find("DISCONNECT"), std::string::npos) << text;
  cc_setstate(cc, KJOTHREADSTATE_DEAD);
}

// ---- the tables, in the throwaway MariaDB server ----------------------------

class LogTables : public EventLog {
protected:
  static void SetUpTestSuite()
  {
    EventLog::SetUpTestSuite();
    // Asks for the shared server once before the first test; each test then works with that same
    // server through server().
    quztest::shared_mariadb();
  }

  // The order matters: the MYSQL driver has to be registered before db_createall reads a profile
  // of that type, and the profile must exist before it can become the default. The tables are set
  // up anew for each test.
  void SetUp() override
  {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(server().running()) << server().error();
    EventLog::SetUp();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    std::string cfg = "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server().port()) +
                      "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n";
    dynconf3_t *conf = config_.build(cfg);
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(db_createall(conf), 0);
    dynconf3_discard(conf);
    globalprofile = db_findprofile("main");
    ASSERT_NE(globalprofile, nullptr);
    ASSERT_TRUE(quztest::create_log_tables(server()));
  }

  void TearDown() override
  {
    // Cleared first, because db_destroy() takes away the profile it points to. The base fixture is
    // taken down last, the reverse of SetUp.
    globalprofile = nullptr;
    db_destroy();
    db_clear_registrars();
    EventLog::TearDown();
  }

  quztest::MariaDbServer &server() { return quztest::shared_mariadb(); }

  // The first column of each row of a statement, read in ISO-8859-1 through
  // our own profile (the bytes as the gateway will read them back).
  std::vector<std::string> column(const std::string &sql)
  {
    std::vector<std::string> out;
    vbuf_t *q = vbuf_createbuf(sql.c_str());
    dbresult_t *r = db_fetch_sql(globalprofile, q);
    vbuf_destroy(q);
    // A failed statement looks like one without rows, so callers check the number of rows before
    // they use them.
    if (r == nullptr)
      return out;
    // The string is built with its length because a value may contain a NUL byte, where a plain C
    // string would end. A NULL column reads as <null>, which keeps it apart from an empty value.
    while (dbrow_t row = dbresult_fetchrow(r))
      out.push_back(row[0] != nullptr ? std::string(vbuf_tostring(row[0]), vbuf_length(row[0])) : "<null>");
    dbresult_free(r);
    return out;
  }
};

TEST_F(LogTables, ConnectorlogRowsBySelectedEvents)
{
  connectorchild_t *cc = instance("LOGDB_EVENTS=MESSAGE\n");
  ASSERT_NE(cc, nullptr);
  QE *qe = text_entry();
  // The text has 15 characters: it's is 4, the backslash with its two blanks 3, and the quoted
  // word 8. The row must show 15 and not the 99 added below.
  qe_option_add(qe, YRP_KEY_MESSAGE, "it's \\ \"quoted\"");
  qe_option_addint(qe, YRP_KEY_MESSAGELEN, 99); // the text's own length wins
  qe_option_add(qe, YRP_KEY_PASSWORD, "hunter2");
  qe_option_add(qe, YRP_KEY_USERNAME, "o'brien");
  qe_option_replaceint(qe, YRP_KEY_PDUSEQMAX, 3);
  QE *secret = text_entry();
  secret->flags |= QE_FLAG_NOSTORE; // a login entry: never written to a table

  qepdu_t pdu{};
  pdu.seqno = 2;
  pdu.qe = qe;
  qe_option_addint(qe, YRP_KEY_PDUSEQ, 7); // the PDU's own number wins
  // Of the four events one gives a row. CONNECT and LOGIN are not in the MESSAGE mask; RECEIVE is,
  // but its entry carries QE_FLAG_NOSTORE.
  logged("connector.smsc", [&] {
    connector_log_qepdu(cc, &pdu, logdata_create2(0, 69, "peer said no"));
    connector_log(XL_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(LOGDATA_OK, 0)); // not selected
    connector_log_qe(cc, CONNECTOR_EVENT_LOGIN, secret, logdata_create1(LOGDATA_OK, 0)); // not selected either
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, secret, logdata_create1(LOGDATA_OK, 0));
  });
  auto rows = server().query("SELECT connector, instance, retcode, smscop, sourceaddr, destaddr, messagelen, "
                             "username, pduseq, pduseqmax, msgtype, reason, scts IS NOT NULL FROM connectorlog");
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<std::string> expected = {"smsc", "0", "69", "4", "123", "4612345", "15",
                                             "o'brien", "2", "3", "1"};
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_EQ(rows[0][i], expected[i]) << "column " << i;
  // The reason column holds the head of the log line, from the time stamp to the closing
  // parenthesis. The options that follow in the file are not part of it, and so neither is the
  // password.
  EXPECT_TRUE(quztest::regex_match(rows[0][11], R"(\d{4}-.* \(0\) SEND ERR \(pdu=2/3,info="69 peer said no"\))"))
      << rows[0][11];
  EXPECT_EQ(rows[0][12], "1");
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM connectorlog WHERE reason LIKE '%hunter2%'"), "0");
  qe_free0(qe);
  qe_free0(secret);
}

TEST_F(LogTables, PdulogRowsKeepHostileTextByteForByte)
{
  connectorchild_t *cc = instance("PDULOGDB=1\n");
  ASSERT_NE(cc, nullptr);
  // Tests bit 2 alone, since the file bit may be set or not without any effect on the table.
  EXPECT_EQ(connector_logpdu(cc) & 2, 2);
  // Quotes, backslashes, a NUL byte and bytes above 0x7f must all survive the SQL text. In the
  // last entry the quote follows 0xbf, which some multibyte character sets read together with the
  // next byte, so a backslash put before the quote could be swallowed. The NUL entry needs its
  // length of 10, or the string would end after nul.
  const std::string texts[] = {
      "submit_sm it's",
      "back\\slash\\",
      "x'); DROP TABLE pdulog; -- ",
      std::string("nul\0inside", 10),
      "\xff\xfe latin \xe9",
      "\xbf\x27 OR 1=1 -- ",
  };
  logged("pdu.smsc", [&] {
    // Numbers the rows from 1 and also picks the direction: odd numbers are logged as read, even
    // ones as written. Only the first has status -1.
    int trn = 1;
    for (const std::string &t : texts)
      connector_logpdu_db2(cc, trn % 2, trn, trn == 1 ? -1 : 0, "Write op:0x00000004 (SUBMIT_SM)", t.data(),
                           (int)t.size()), trn++;
    // A sequence number or status of -1 and a null PDU are all stored as NULL.
    connector_logpdu_db(cc, 1, -1, -1, "Read op:0x80000004 (SUBMIT_SM_RESP)", nullptr);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, 0, 0, "10.0.0.1", nullptr, "2775", nullptr);
  });
  // The last two rows have no sequence number, so the condition leaves just the six texts, in the
  // order they were written.
  std::vector<std::string> pdus = column("SELECT pdu FROM pdulog WHERE trn IS NOT NULL ORDER BY trn");
  ASSERT_EQ(pdus.size(), std::size(texts));
  for (size_t i = 0; i < pdus.size(); i++)
    EXPECT_EQ(pdus[i], texts[i]) << "row " << i;

  auto rows = server().query("SELECT rw, connector, instance, operation, IFNULL(trn,'-'), IFNULL(status,'-'), "
                             "IFNULL(pdu,'-'), created IS NOT NULL, msecs BETWEEN 0 AND 999 FROM pdulog ORDER BY id");
  ASSERT_EQ(rows.size(), std::size(texts) + 2);
  // The direction comes from the flag passed in and not from the operation text: this row is R
  // although its text says Write. Its status -1 became NULL, shown as a dash.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"R", "smsc", "0", "Write op:0x00000004 (SUBMIT_SM)", "1", "-",
                                               "submit_sm it's", "1", "1"}));
  EXPECT_EQ(rows[1][0], "W");
  // Status 0 is a real value and is stored as 0, unlike -1.
  EXPECT_EQ(rows[1][5], "0");
  EXPECT_EQ(rows[6], (std::vector<std::string>{"R", "smsc", "0", "Read op:0x80000004 (SUBMIT_SM_RESP)", "-", "-",
                                               "-", "1", "1"}));
  // A connection line goes into the operation column. It was logged with incoming 0, which gives
  // W, and has no sequence number, status or PDU.
  EXPECT_EQ(rows[7], (std::vector<std::string>{"W", "smsc", "0", "Disconnected from 10.0.0.1:2775", "-", "-", "-",
                                               "1", "1"}));
}

} // namespace
