// CIMD2 through quzd against an independent peer: Kannel's test_cimd2
// (Debian kannel-extras) plays the message centre of the outgoing
// connector of the sample configuration in etc/cimd2, with its ports
// moved to free ones; a CIMD2 client written here plays the application
// on the incoming connector. A submission reaches the centre and the
// centre's time stamp becomes the message's id; ALIVE and LOGOUT keep and
// end the session; a wrong password is a failed LOGIN; a centre that
// sends random bytes loses nothing. Bad input on a raw socket is refused
// frame by frame, and acknowledged submissions survive a SIGKILL. Kannel's
// bearerbox and smsbox play the application: a wrong password is refused,
// a text of every GSM character passes unchanged, and a message and a
// report from the centre reach smsbox's get-url and Kannel's dlr-url. A
// scripted centre (node, tests/support/cimd2_peer.js), in both framings,
// reports a message delivered, the report reaches the application and its
// enquiry then finds the message delivered. quzsink as the centre answers
// the keep-alives and keeps the session.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "../smsc/cimd2_test_util.h"
#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

using quztest::read_file;

const char *const kTestCimd2 = "/usr/lib/kannel/test/test_cimd2";

void replace(std::string &text, const std::string &from, const std::string &to)
{
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

using quztest::free_port;

using cimd2test::frame;
using cimd2test::param;

/* The application's side of a session. */
class Client {
public:
  explicit Client(int port, bool smsci = false) : smsci_(smsci)
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string &bytes) const
  {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        return false;
      done += (size_t)n;
    }
    return true;
  }
  /* The next frame; "" after timeout_s or when the server closed. */
  std::string read(int timeout_s = 60)
  {
    const char end = smsci_ ? '\n' : '\x03';
    for (;;) {
      size_t at = buf_.find(end);
      if (at != std::string::npos) {
        std::string f = buf_.substr(0, at + 1);
        buf_.erase(0, at + 1);
        return f;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_s * 1000) <= 0)
        return "";
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        closed_ = true;
        return "";
      }
      buf_.append(chunk, (size_t)n);
    }
  }
  bool closed() const { return closed_; }
  std::string exchange(const std::string &bytes, int timeout_s = 60)
  {
    if (!send(bytes))
      return "";
    return read(timeout_s);
  }

private:
  int fd_ = -1;
  bool smsci_;
  bool closed_ = false;
  std::string buf_;
};

class Cimd2ThroughQuzd : public ::testing::Test {
protected:
  std::string dir;
  int key = 0;
  int appsport = 0, smsciport = 0, smscport = 0;

  void SetUp() override
  {
    ASSERT_TRUE(fs::exists(kTestCimd2)) << kTestCimd2 << " is needed (Debian kannel-extras)";
    char tmpl[] = "/tmp/quz_cimd2_e2e_XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/log");
    for (const char *name : {"routing", "users"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/cimd2/" + name, dir + "/" + name);
    key = 0x53000000 + ((getpid() & 0xffff) << 8);
    appsport = free_port();
    smsciport = free_port();
    smscport = free_port();
  }
  void TearDown() override
  {
    int id = shmget(key, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
    fs::remove_all(dir);
  }

  /* The sample configuration with its key and ports moved, the centre's
   * credentials of test_cimd2, extra keys for the outgoing connector, and
   * an SMSCI listener beside the CIMD2 one. */
  void configure(const std::string &password = "bar", const std::string &keepalive = "30",
                 const std::string &idletimeout = "300")
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/cimd2/server.cfg");
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    replace(cfg, "SHMKEY=0x51a5e1d4", std::string("SHMKEY=") + k);
    replace(cfg, "ADDRESS=127.0.0.1:9971", "ADDRESS=127.0.0.1:" + std::to_string(appsport));
    replace(cfg, "ADDRESS=127.0.0.1:9970", "ADDRESS=127.0.0.1:" + std::to_string(smscport));
    replace(cfg, "USERNAME=quz", "USERNAME=foo");
    replace(cfg, "PASSWORD=changeme", "PASSWORD=" + password);
    replace(cfg, "KEEPALIVE=30\n", "KEEPALIVE=" + keepalive + "\n");
    replace(cfg, "IDLETIMEOUT=300\n", "IDLETIMEOUT=" + idletimeout + "\nRETRYTIME=1\nMAXFAILEDCONNECTS=100\n");
    cfg += "CONNECTOR appsci <\nPROTOCOL=SMSCI\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(smsciport) +
           "\nINSTANCES=2\nUSERS=users\n>\n";
    std::string routing = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/cimd2/routing") + "appsci smsc\n";
    std::ofstream(dir + "/routing") << routing;
    std::ofstream(dir + "/server.cfg") << cfg;
  }

  /* FROM replaced by TO in the run's server.cfg (written by configure). */
  void edit_config(const std::string &from, const std::string &to)
  {
    std::string cfg = read_file(dir + "/server.cfg");
    replace(cfg, from, to);
    std::ofstream(dir + "/server.cfg") << cfg;
  }

  quztest::ProcResult quzd(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv, "", 120);
  }

  bool wait_for(const std::string &file, const std::string &text, int secs)
  {
    for (int i = 0; i < secs * 10; i++) {
      if (read_file(dir + "/log/" + file).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  /* Kannel's test centre, its frames and messages on standard output. */
  bool start_centre(quztest::Background &centre, const std::string &password = "bar", int spew = 0)
  {
    std::string cmd = std::string("exec ") + kTestCimd2 + " --port " + std::to_string(smscport) +
                      " --user foo --password " + password + " --activity 1";
    // A spewing centre logs nothing: its log would fill the pipe nobody
    // reads and stop it.
    cmd += spew != 0 ? " --logging 0 --spew " + std::to_string(spew) : " --logging 1";
    return centre.start({"sh", "-c", cmd + " 2>&1"});
  }

  /* quzd in the foreground, once its listeners are up (a log of an
   * earlier run in the same directory is removed first). */
  bool start_server(quztest::Background &server)
  {
    fs::remove(dir + "/log/general");
    return server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}) &&
           wait_for("general", "quzd started", 60) &&
           wait_for("general", "apps listening on 127.0.0.1 port " + std::to_string(appsport), 30);
  }

  /* Lines of the centre's output until one holds text; all lines read. */
  static std::string centre_until(quztest::Background &centre, const std::string &text, int secs)
  {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = centre.read_line(1);
      all += line + "\n";
      if (line.find(text) != std::string::npos)
        break;
    }
    return all;
  }

  /* The scripted centre (tests/support/cimd2_peer.js) with the
   * credentials of configure() and the options given; its port, or -1. */
  static int start_peer(quztest::Background &centre, const std::vector<std::string> &extra)
  {
    std::vector<std::string> argv = {"node", std::string(QUZ_SOURCE_DIR) + "/tests/support/cimd2_peer.js", "smsc",
                                     "--user", "foo", "--password", "bar", "--timeout", "240"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!centre.start(argv))
      return -1;
    std::string first = centre.read_line(60);
    size_t at = first.find("\"port\":");
    EXPECT_NE(at, std::string::npos) << "the scripted centre did not start: " << first;
    return at == std::string::npos ? -1 : std::atoi(first.c_str() + at + 7);
  }

  /* Lines of a JSON-printing peer until one holds text (returned, "" when
   * none came within secs); every line read is added to *seen. */
  static std::string peer_line(quztest::Background &peer, const std::string &text, int secs, std::string *seen)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = peer.read_line(1);
      if (line.empty())
        continue;
      *seen += line + "\n";
      if (line.find(text) != std::string::npos)
        return line;
    }
    return "";
  }

  /* Kannel's bearerbox and smsbox on kannel.conf, smsbox once bearerbox
   * has logged in to the applications' connector. */
  void start_kannel(quztest::Background &bearerbox, quztest::Background &smsbox)
  {
    ASSERT_TRUE(bearerbox.start({"bearerbox", "-v", "4", dir + "/kannel.conf"}));
    ASSERT_TRUE(wait_for("pdu.apps", "(LOGIN_RESP) trn:1\n", 30)) << read_file(dir + "/log/pdu.apps");
    ASSERT_TRUE(smsbox.start({"smsbox", "-v", "4", dir + "/kannel.conf"}));
    // smsbox answers sendsms before its link to bearerbox is up, and a
    // request in that gap brings it down: nothing is sent before the link.
    bool linked = false;
    for (int i = 0; i < 600 && !linked; i++) {
      linked = read_file(dir + "/smsbox.log").find("Connected to bearerbox") != std::string::npos;
      if (!linked)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(linked) << read_file(dir + "/smsbox.log");
  }

  /* A logged-in application. */
  static void login(Client &app, const char *user = "app1", const char *password = "secret1", bool smsci = false)
  {
    ASSERT_TRUE(app.ok());
    // The text variant's server prompts first.
    if (smsci) {
      ASSERT_EQ(app.read(), ">\n");
    }
    std::string a = app.exchange(frame(1, 1, std::string("010:") + user + "\t011:" + password + "\t", smsci));
    ASSERT_EQ(a.substr(smsci ? 0 : 1, smsci ? 4 : 2), smsci ? "<51:" : "51") << a;
    ASSERT_EQ(param(a, "900"), "") << a;
  }
};

TEST_F(Cimd2ThroughQuzd, TheSampleConfigurationIsAccepted)
{
  configure();
  quztest::ProcResult r = quzd({"--verify"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

// A submission from the application reaches test_cimd2, whose time stamp
// becomes the message's id; ALIVE keeps the idle session, and LOGOUT ends
// it once it has been idle long enough.
TEST_F(Cimd2ThroughQuzd, SubmitAliveAndLogoutWithKannelsCentre)
{
  quztest::Background centre;
  ASSERT_TRUE(start_centre(centre));
  configure("bar", "1", "300");
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");

  Client app(appsport);
  login(app);
  std::string a = app.exchange(frame(3, 3, "021:4670123456\t023:123\t033:hello _Oa\t"));
  ASSERT_EQ(a.substr(1, 2), "53") << a;
  EXPECT_EQ(param(a, "900"), "") << a;
  EXPECT_EQ(param(a, "060").size(), 12u) << a;

  std::string seen = centre_until(centre, "<STX>53:", 30);
  ASSERT_NE(seen.find("010:foo<TAB>011:bar<TAB>"), std::string::npos) << seen;
  EXPECT_NE(seen.find("<STX>51:001<TAB>"), std::string::npos) << seen;
  ASSERT_NE(seen.find("033:hello _Oa<TAB>"), std::string::npos) << seen;
  size_t at = seen.find("060:", seen.find("<STX>53:"));
  ASSERT_NE(at, std::string::npos) << seen;
  std::string scts = seen.substr(at + 4, 12);
  // The centre's time stamp is the id the engine keeps for the message.
  EXPECT_TRUE(wait_for("connector.smsc", "064:" + scts, 30)) << read_file(dir + "/log/connector.smsc");
  seen = centre_until(centre, "<STX>90:", 30);
  EXPECT_NE(seen.find("<STX>40:"), std::string::npos) << seen;

  // Without keep-alives an idle session logs out. test_cimd2 serves one
  // client in its life: a fresh one for the second server.
  quzd({"--stop"});
  server.stop();
  centre.stop();
  ASSERT_TRUE(start_centre(centre));
  configure("bar", "0", "2");
  quztest::Background again;
  ASSERT_TRUE(start_server(again)) << read_file(dir + "/log/general");
  Client other(appsport);
  login(other);
  a = other.exchange(frame(3, 3, "021:4670123456\t033:second\t"));
  EXPECT_EQ(param(a, "900"), "") << a;
  seen = centre_until(centre, "<STX>52:", 60);
  EXPECT_NE(seen.find("033:second<TAB>"), std::string::npos) << seen;
  EXPECT_NE(seen.find("<STX>02:"), std::string::npos) << seen;
  quzd({"--stop"});
  again.stop();
  centre.stop();
}

// A wrong password: test_cimd2 answers ERRORCODE 100 and the login is a
// connection error; the message waits in the queue.
TEST_F(Cimd2ThroughQuzd, WrongPasswordIsAFailedLogin)
{
  quztest::Background centre;
  ASSERT_TRUE(start_centre(centre));
  configure("wrong");
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");
  Client app(appsport);
  login(app);
  std::string a = app.exchange(frame(3, 3, "021:4670123456\t033:waits\t"));
  EXPECT_EQ(param(a, "900"), "") << a;
  std::string seen = centre_until(centre, "<STX>51:", 30);
  EXPECT_NE(seen.find("900:100<TAB>"), std::string::npos) << seen;
  EXPECT_TRUE(wait_for("connector.smsc", "LOGIN", 30)) << read_file(dir + "/log/connector.smsc");
  EXPECT_EQ(seen.find("033:waits"), std::string::npos) << "nothing is submitted without a login\n" << seen;
  quzd({"--stop"});
  server.stop();
  centre.stop();
}

// A centre that answers with random bytes: quzd reads past them, stays
// up, and the message taken meanwhile reaches a working centre later.
TEST_F(Cimd2ThroughQuzd, RandomBytesFromTheCentreLoseNothing)
{
  quztest::Background spew;
  ASSERT_TRUE(start_centre(spew, "bar", 1));
  configure("bar", "5");
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");
  Client app(appsport);
  login(app);
  std::string a = app.exchange(frame(3, 3, "021:4670123456\t033:kept\t"));
  EXPECT_EQ(param(a, "900"), "") << a;
  // Let the gunk flow for a while (the connector tries every second until
  // the spewing centre listens), then make sure the server still serves.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  spew.stop();
  Client probe(appsport);
  login(probe);
  quztest::Background centre;
  ASSERT_TRUE(start_centre(centre));
  // The spewing centre still answers between its noise: whether the noise
  // spoiled its answer to the login or the submission is up to the bytes,
  // so the message was either taken by it or must reach the working
  // centre. A second message, sent now, goes to the working centre: once
  // both are acknowledged none was lost.
  std::string b = probe.exchange(frame(3, 5, "021:4670123456\t033:probe\t"));
  EXPECT_EQ(param(b, "900"), "") << b;
  std::string seen = centre_until(centre, "033:probe", 60);
  EXPECT_NE(seen.find("033:probe<TAB>"), std::string::npos) << seen << read_file(dir + "/log/connector.smsc");
  auto acknowledged = [&] {
    std::string log = read_file(dir + "/log/connector.smsc");
    int n = 0;
    for (size_t at = log.find("SEND OK"); at != std::string::npos; at = log.find("SEND OK", at + 1))
      n++;
    return n;
  };
  for (int i = 0; i < 600 && acknowledged() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(acknowledged(), 2) << seen << read_file(dir + "/log/connector.smsc");
  quzd({"--stop"});
  server.stop();
  centre.stop();
}

// Bad input on a raw socket is refused frame by frame; the session goes
// on where the protocol allows it.
TEST_F(Cimd2ThroughQuzd, BadInputOnARawSocket)
{
  configure();
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");
  {
    // Every request but LOGIN, LOGOUT and ALIVE before a login: error 1.
    Client app(appsport);
    ASSERT_TRUE(app.ok());
    struct {
      int code;
      std::string params;
    } early[] = {{3, "021:4670123456\t033:x\t"}, {4, "021:1\t060:261214063000\t"}, {5, "068:0\t"},
                 {6, "059:1\t"},               {20, "021:1\t033:x\t"},            {23, "021:1\t061:4\t"}};
    int trn = 1;
    for (const auto &k : early) {
      std::string a = app.exchange(frame(k.code, trn += 2, k.params));
      EXPECT_EQ(a.substr(1, 2), std::to_string(k.code + 50)) << a;
      EXPECT_EQ(param(a, "900"), "1") << k.code << ": " << a;
    }
    EXPECT_EQ(param(app.exchange(frame(40, 99, "")), "900"), "");
  }
  {
    // A wrong password is refused and the session ends.
    Client app(appsport);
    std::string a = app.exchange(frame(1, 1, "010:app1\t011:wrong\t"));
    EXPECT_EQ(param(a, "900"), "100") << a;
    EXPECT_EQ(app.read(60), "");
    EXPECT_TRUE(app.closed());
  }
  {
    // A status report from an application, which the connector does not
    // take (no ALLOW_INJECT_DLR): refused with its code and reason, in
    // both framings, and the session goes on.
    Client app(appsport);
    login(app);
    std::string a = app.exchange(frame(23, 3, "021:4670123456\t060:261214063000\t061:4\t"));
    EXPECT_EQ(a.substr(0, 8), "\x02" "73:003\t") << a;
    EXPECT_EQ(param(a, "900"), "1") << a;
    EXPECT_EQ(param(a, "901"), "Delivery reports not accepted") << a;
    EXPECT_EQ(app.exchange(frame(40, 5, "")).substr(0, 8), "\x02" "90:005\t");
    Client sci(smsciport, true);
    login(sci, "app1", "secret1", true);
    a = sci.exchange(frame(23, 3, "021:4670123456\t060:261214063000\t061:4\t", true));
    EXPECT_EQ(a, "<73:3\t900:1\t901:Delivery reports not accepted\t\r\n");
  }
  {
    // Garbage between frames and a frame with letters in its packet
    // number are skipped; the next frame is answered.
    Client app(appsport);
    login(app);
    ASSERT_TRUE(app.send(std::string("garbage\x03\x01\xff more") + "\x02" "40:0x1\t\x03"));
    std::string a = app.exchange(frame(40, 5, ""));
    EXPECT_EQ(a.substr(0, 8), "\x02" "90:005\t") << a;
  }
  {
    // A 1 MiB SMSCI header is dropped; the next frame is answered.
    Client app(smsciport, true);
    login(app, "app1", "secret1", true);
    ASSERT_TRUE(app.send("<" + std::string(1 << 20, '4')));
    std::string a = app.exchange(frame(40, 7, "", true));
    EXPECT_EQ(a, "<90:7\t\r\n");
  }
  quzd({"--stop"});
  server.stop();
}

// On the sample as it is (which keeps the time stamps given to
// applications), with the centre away the message stays queued: another
// user's enquiry and cancel do not find it, the owner's enquiry does, and
// after the owner's cancel it reads as deleted.
TEST_F(Cimd2ThroughQuzd, EnquiryAndCancelReachOnlyTheOwnersMessages)
{
  configure();
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");
  Client owner(appsport);
  login(owner);
  std::string a = owner.exchange(frame(3, 3, "021:4670123456\t033:mine\t"));
  std::string scts = param(a, "060");
  ASSERT_EQ(scts.size(), 12u) << a;
  std::string which = "021:4670123456\t060:" + scts + "\t";
  Client other(appsport);
  login(other, "app2", "secret2");
  a = other.exchange(frame(4, 3, which));
  EXPECT_EQ(param(a, "900"), "7") << "another user's enquiry: " << a;
  a = other.exchange(frame(6, 5, which + "059:2\t"));
  EXPECT_EQ(param(a, "900"), "") << a;
  a = owner.exchange(frame(4, 5, which));
  EXPECT_EQ(param(a, "900"), "") << "the owner's enquiry: " << a;
  EXPECT_EQ(param(a, "061"), "1") << a;
  EXPECT_EQ(param(a, "060"), scts) << a;
  a = owner.exchange(frame(6, 7, which + "059:2\t"));
  EXPECT_EQ(param(a, "900"), "") << a;
  a = owner.exchange(frame(4, 9, which));
  EXPECT_EQ(param(a, "900"), "") << a;
  EXPECT_EQ(param(a, "061"), "8") << "cancelled, so deleted: " << a;
  quzd({"--stop"});
  server.stop();
}

class Cimd2Reports : public Cimd2ThroughQuzd, public ::testing::WithParamInterface<bool> {};

// A submission that asks for a report: the centre's DELIVER_STATUS_REPORT
// is matched by its time stamp and reaches the application as
// DELIVER_STATUS_REPORT naming the time stamp the application was given,
// delivered; the application's enquiry then finds the message delivered.
// Towards a CIMD2 centre and an SMSCI one.
TEST_P(Cimd2Reports, StatusReportReachesTheApplication)
{
  quztest::Background centre;
  std::vector<std::string> extra = {"--report", "4"};
  if (GetParam())
    extra.push_back("--smsci");
  smscport = start_peer(centre, extra);
  ASSERT_GT(smscport, 0);
  configure();
  // The sample keeps the ids given to applications for their enquiries.
  if (GetParam())
    edit_config("CONNECTOR smsc <\nPROTOCOL=CIMD2\n", "CONNECTOR smsc <\nPROTOCOL=SMSCI\n");
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");
  Client app(appsport);
  login(app);
  std::string a = app.exchange(frame(3, 3, "021:4670123456\t023:123\t033:report me _Oa\t056:1\t"));
  std::string scts = param(a, "060");
  ASSERT_EQ(scts.size(), 12u) << a;
  std::string report = app.read(60);
  ASSERT_EQ(report.substr(0, 3), "\x02" "23") << report << read_file(dir + "/log/general");
  EXPECT_EQ(param(report, "060"), scts) << report;
  EXPECT_EQ(param(report, "061"), "4") << report;
  EXPECT_EQ(param(report, "062"), "0") << report;
  EXPECT_EQ(param(report, "021"), "4670123456") << report;
  int rtrn = std::atoi(report.substr(4, 3).c_str());
  ASSERT_TRUE(app.send(frame(73, rtrn, "")));

  // The centre got the text, with a report asked for, and the answer to
  // its report; every frame it read was whole.
  std::string seen;
  std::string line = peer_line(centre, "\"op\":73", 60, &seen);
  ASSERT_NE(line, "") << seen;
  std::string submit = quztest::json_field(seen, "submit", "text");
  EXPECT_EQ(submit, "report me @") << seen;
  EXPECT_EQ(quztest::json_field(seen, "submit", "srr"), "62") << seen;
  EXPECT_EQ(quztest::json_field(seen, "submit", "dest"), "4670123456") << seen;
  EXPECT_EQ(seen.find("\"checksumOk\":false"), std::string::npos) << seen;

  // The application's enquiry is answered from what the report said.
  a = app.exchange(frame(4, 5, "021:4670123456\t060:" + scts + "\t"));
  EXPECT_EQ(a.substr(0, 8), "\x02" "54:005\t") << a;
  EXPECT_EQ(param(a, "900"), "") << a;
  EXPECT_EQ(param(a, "060"), scts) << a;
  EXPECT_EQ(param(a, "061"), "4") << "delivered: " << a;
  // An enquiry for a time stamp nobody was given finds nothing.
  a = app.exchange(frame(4, 7, "021:4670123456\t060:000101000000\t"));
  EXPECT_EQ(param(a, "900"), "7") << a;
  quzd({"--stop"});
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Framing, Cimd2Reports, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Smsci" : "Cimd2"; });

/* Kannel's bearerbox and smsbox as the application: a cimd2 SMSC
 * connection to our incoming connector, sendsms on an HTTP port. */
std::string kannel_conf(const std::string &dir, int admin, int box, int sendsms, int appsport,
                        const std::string &user, const std::string &password,
                        const std::string &service = "text = ok\n")
{
  return "group = core\nadmin-port = " + std::to_string(admin) + "\nadmin-password = adm\nsmsbox-port = " +
         std::to_string(box) + "\nlog-level = 0\nlog-file = \"" + dir + "/bearerbox.log\"\n" +
         "box-allow-ip = 127.0.0.1\ndlr-storage = internal\n\n" +
         "group = smsc\nsmsc = cimd2\nsmsc-id = quz\nhost = 127.0.0.1\nport = " + std::to_string(appsport) +
         "\nsmsc-username = " + user + "\nsmsc-password = " + password + "\nkeepalive = 0\n\n" +
         "group = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " + std::to_string(box) +
         "\nsendsms-port = " + std::to_string(sendsms) + "\nlog-file = \"" + dir + "/smsbox.log\"\n\n" +
         "group = sendsms-user\nusername = u\npassword = p\n\n" +
         "group = sms-service\nkeyword = default\ncatch-all = yes\n" + service;
}

std::string url_encode(const std::string &text)
{
  std::string out;
  char b[4];
  for (unsigned char ch : text) {
    if (isalnum(ch)) {
      out += (char)ch;
    } else {
      snprintf(b, sizeof b, "%%%02X", ch);
      out += b;
    }
  }
  return out;
}

/* A sendsms request to smsbox, repeated while smsbox is not up yet (or
 * not yet linked to bearerbox); the last answer. */
quztest::ProcResult send_through_smsbox(const std::string &url)
{
  quztest::ProcResult sent;
  for (int i = 0; i < 100; i++) {
    sent = quztest::run_process({"curl", "-s", url}, "", 30);
    if (sent.out.find("Accepted") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return sent;
}

// Kannel as the application: its login is taken or refused, and a
// sendsms text holding every character of the GSM alphabet leaves quzd
// towards the centre exactly as Kannel wrote it in.
TEST_F(Cimd2ThroughQuzd, KannelAsTheApplication)
{
  ASSERT_FALSE(quztest::find_program("bearerbox").empty()) << "bearerbox is needed (Debian kannel)";
  quztest::Background centre;
  ASSERT_TRUE(start_centre(centre));
  configure();
  edit_config("USERS=users\n", "USERS=users\nLOGPDU=1\n");
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");

  // A wrong password first: Kannel is refused with 100. (Another user
  // than the one that logs in next: refused logins lock a user out.)
  int admin = free_port(), box = free_port(), sendsms = free_port();
  std::ofstream(dir + "/wrong.conf") << kannel_conf(dir, admin, box, sendsms, appsport, "app2", "nope");
  {
    quztest::Background bearerbox;
    ASSERT_TRUE(bearerbox.start({"bearerbox", "-v", "4", dir + "/wrong.conf"}));
    EXPECT_TRUE(wait_for("pdu.apps", "(LOGIN_RESP) trn:1 ERRORCODE:100 ERRORTEXT:Invalid login", 30))
        << read_file(dir + "/log/pdu.apps");
    bearerbox.stop();
  }

  std::ofstream(dir + "/kannel.conf") << kannel_conf(dir, admin, box, sendsms, appsport, "app1", "secret1");
  quztest::Background bearerbox, smsbox;
  ASSERT_NO_FATAL_FAILURE(start_kannel(bearerbox, smsbox));
  // Every printable character of the GSM alphabet and its extension, in
  // UTF-8 (test_cimd2 logs a line feed over two lines).
  const std::string every = "@£$¥èéùìòÇØøÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?¡ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                            "ÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà^{}\\[~]|€";
  std::string url = "http://127.0.0.1:" + std::to_string(sendsms) +
                    "/cgi-bin/sendsms?username=u&password=p&from=123&to=4670123456&charset=UTF-8&text=" +
                    url_encode(every);
  quztest::ProcResult sent = send_through_smsbox(url);
  ASSERT_NE(sent.out.find("Accepted"), std::string::npos) << sent.out << sent.err;
  std::string seen = centre_until(centre, "<STX>03:", 60);
  size_t at = seen.find("<STX>03:");
  ASSERT_NE(at, std::string::npos) << seen;
  at = seen.find("033:", at);
  ASSERT_NE(at, std::string::npos) << seen;
  std::string out = seen.substr(at + 4, seen.find("<TAB>", at) - at - 4);
  // What Kannel wrote in, from our PDU log (in hexadecimal there).
  ASSERT_TRUE(wait_for("pdu.apps", "USERDATA:", 10));
  std::string pdu = read_file(dir + "/log/pdu.apps");
  at = pdu.find("USERDATA:", pdu.find("Read op:3 "));
  ASSERT_NE(at, std::string::npos) << pdu;
  std::string hexin = pdu.substr(at + 9, pdu.find_first_of(" \n", at) - at - 9);
  std::string in_text;
  for (size_t i = 0; i + 1 < hexin.size(); i += 2)
    in_text += (char)std::stoi(hexin.substr(i, 2), nullptr, 16);
  EXPECT_EQ(out, in_text);
  EXPECT_NE(in_text.find("_XXe"), std::string::npos) << in_text;
  EXPECT_NE(in_text.find("_Oa"), std::string::npos) << in_text;
  smsbox.stop();
  bearerbox.stop();
  quzd({"--stop"});
  server.stop();
  centre.stop();
}

/* The decoded text of the first value of key in one line of
 * tests/support/http_recorder.py ("key": ["..."]), "" when none. */
std::string recorded(const std::string &line, const std::string &key)
{
  size_t at = line.find("\"" + key + "\": [\"");
  if (at == std::string::npos)
    return "";
  std::string out;
  auto utf8 = [&out](unsigned cp) {
    if (cp < 0x80) {
      out += (char)cp;
    } else if (cp < 0x800) {
      out += (char)(0xc0 | (cp >> 6));
      out += (char)(0x80 | (cp & 0x3f));
    } else {
      out += (char)(0xe0 | (cp >> 12));
      out += (char)(0x80 | ((cp >> 6) & 0x3f));
      out += (char)(0x80 | (cp & 0x3f));
    }
  };
  for (size_t i = at + key.size() + 6; i < line.size() && line[i] != '"'; i++) {
    if (line[i] != '\\') {
      out += line[i];
    } else if (line[++i] == 'u') {
      utf8((unsigned)std::stoul(line.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else {
      out += line[i] == 'n' ? '\n' : line[i];
    }
  }
  return out;
}

/* tests/support/http_recorder.py on a free port: its port, or -1. */
int start_recorder(quztest::Background &recorder)
{
  if (!recorder.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/http_recorder.py"}))
    return -1;
  std::string first = recorder.read_line(120);
  size_t at = first.find("\"port\": ");
  EXPECT_NE(at, std::string::npos) << "the HTTP recorder did not start: " << first;
  return at == std::string::npos ? -1 : std::atoi(first.c_str() + at + 8);
}

// Kannel as the application receives: a message the centre delivers
// reaches smsbox's get-url with its text and sender intact, and the
// centre's report for a message Kannel sent with a dlr-mask reaches
// Kannel's dlr-url as delivered.
TEST_F(Cimd2ThroughQuzd, KannelReceivesAMessageAndAReport)
{
  ASSERT_FALSE(quztest::find_program("bearerbox").empty()) << "bearerbox is needed (Debian kannel)";
  // Characters of the default table that have combinations of their own
  // or live in its extension, the quote and the underscore among them.
  const std::string text = "Hi @£€^|_\"x ÄÖ {ok}";
  quztest::Background centre;
  smscport = start_peer(centre, {"--report", "4", "--mo-from", "4670123456", "--mo-to", "12345", "--mo-text", text});
  ASSERT_GT(smscport, 0);
  configure();
  edit_config("USERS=users\n", "USERS=users\nLOGPDU=1\n");
  // What the centre delivers goes to the applications.
  std::ofstream(dir + "/routing", std::ios::app) << "smsc apps\n";
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");

  quztest::Background mo, dlr;
  int moport = start_recorder(mo), dlrport = start_recorder(dlr);
  ASSERT_GT(moport, 0);
  ASSERT_GT(dlrport, 0);
  int admin = free_port(), box = free_port(), sendsms = free_port();
  std::ofstream(dir + "/kannel.conf") << kannel_conf(
      dir, admin, box, sendsms, appsport, "app1", "secret1",
      "get-url = \"http://127.0.0.1:" + std::to_string(moport) + "/mo?text=%a&from=%p&to=%P\"\nmax-messages = 0\n");
  quztest::Background bearerbox, smsbox;
  ASSERT_NO_FATAL_FAILURE(start_kannel(bearerbox, smsbox));

  // Kannel's message brings up the session to the centre, which then
  // delivers its own message and reports Kannel's.
  std::string url = "http://127.0.0.1:" + std::to_string(sendsms) +
                    "/cgi-bin/sendsms?username=u&password=p&from=123&to=4670123456&text=hello&dlr-mask=1&dlr-url=" +
                    url_encode("http://127.0.0.1:" + std::to_string(dlrport) + "/dlr?status=%d&to=%P");
  quztest::ProcResult sent = send_through_smsbox(url);
  ASSERT_NE(sent.out.find("Accepted"), std::string::npos) << sent.out << sent.err;

  std::string got = mo.read_line(90);
  EXPECT_NE(got.find("\"path\": \"/mo\""), std::string::npos) << got << read_file(dir + "/log/pdu.apps");
  EXPECT_EQ(recorded(got, "text"), text) << got;
  EXPECT_EQ(recorded(got, "from"), "4670123456") << got;
  EXPECT_EQ(recorded(got, "to"), "12345") << got;

  std::string report = dlr.read_line(90);
  EXPECT_NE(report.find("\"path\": \"/dlr\""), std::string::npos) << report << read_file(dir + "/log/pdu.apps");
  // Kannel's event 1: delivered to the phone.
  EXPECT_EQ(recorded(report, "status"), "1") << report;

  std::string seen;
  peer_line(centre, "\"type\":\"report_sent\"", 10, &seen);
  EXPECT_EQ(quztest::json_field(seen, "submit", "text"), "hello") << seen;
  smsbox.stop();
  bearerbox.stop();
  quzd({"--stop"});
  server.stop();
  centre.stop();
}

// 1,000 submissions are answered while the centre is away; quzd is killed
// the moment the last answer is read, and after a restart on the same
// store test_cimd2 receives every one of them.
TEST_F(Cimd2ThroughQuzd, AcknowledgedSubmissionsSurviveSigkill)
{
  const int count = 1000;
  configure();
  quztest::Background server;
  ASSERT_TRUE(server.start({"sh", "-c",
                            "echo $$; exec env QUZDIR='" + dir + "' QUZLOGDIR='" + dir + "/log' '" + QUZD_BINARY +
                                "' --fg"}));
  pid_t pid = std::atoi(server.read_line(120).c_str());
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(wait_for("general", "quzd started", 60)) << read_file(dir + "/log/general");
  {
    Client app(appsport);
    login(app);
    int ok = 0;
    for (int i = 1; i <= count; i++) {
      char text[16];
      snprintf(text, sizeof text, "m%04d", i);
      std::string a = app.exchange(frame(3, (2 * i + 1) % 256, "021:4670123456\t033:" + std::string(text) + "\t"));
      ok += a.size() > 3 && a.substr(1, 2) == "53" && param(a, "900").empty();
    }
    ASSERT_EQ(ok, count);
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  server.stop();

  quztest::Background centre;
  ASSERT_TRUE(start_centre(centre));
  quztest::Background again;
  ASSERT_TRUE(again.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  std::set<std::string> texts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  while ((int)texts.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::string line = centre.read_line(5);
    size_t at = line.find("<STX>03:");
    if (at == std::string::npos)
      continue;
    size_t m = line.find("033:", at);
    if (m != std::string::npos)
      texts.insert(line.substr(m + 4, 5));
  }
  std::string missing;
  int nmissing = 0;
  for (int i = 1; i <= count; i++) {
    char want[8];
    snprintf(want, sizeof want, "m%04d", i);
    if (!texts.count(want)) {
      nmissing++;
      if (missing.size() < 400)
        missing += std::string(" ") + want;
    }
  }
  EXPECT_EQ(nmissing, 0) << "acknowledged but never delivered:" << missing;
  quzd({"--stop"});
  again.stop();
  centre.stop();
}

// quzsink plays the centre: quzd's keep-alive, sent every second of
// silence, is answered and the session stays up (quzsink prints a rate
// line only when a session ends), and quzsink says when the session's two
// messages have been answered.
TEST_F(Cimd2ThroughQuzd, QuzsinkAsTheCentreAnswersKeepAlives)
{
  quztest::Background sink;
  ASSERT_TRUE(sink.start({"sh", "-c",
                          std::string("exec '") + QUZSINK_BINARY + "' --protocol cimd2 --count 2 --port " +
                              std::to_string(smscport) + " 2>&1"}));
  std::string seen = centre_until(sink, "Starting 1 threads", 60);
  ASSERT_NE(seen.find("Starting 1 threads"), std::string::npos) << seen;
  configure("bar", "1", "300");
  edit_config("MAXFAILEDCONNECTS=100\n", "MAXFAILEDCONNECTS=100\nLOGPDU=1\n");
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");

  Client app(appsport);
  login(app);
  std::string a = app.exchange(frame(3, 3, "021:4670123456\t033:first\t"));
  ASSERT_EQ(param(a, "900"), "") << a;
  // A keep-alive answered after the first message: the session it kept
  // carries the second.
  EXPECT_TRUE(wait_for("pdu.smsc", "ALIVE_RESPONSE", 60)) << read_file(dir + "/log/pdu.smsc");
  a = app.exchange(frame(3, 5, "021:4670123456\t033:second\t"));
  ASSERT_EQ(param(a, "900"), "") << a;
  std::string done = peer_line(sink, "sink_done", 60, &seen);
  EXPECT_NE(done.find("\"count\":2"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Read "), std::string::npos) << "a session ended: " << seen;
  quzd({"--stop"});
  server.stop();
  sink.stop();
}

} // namespace
