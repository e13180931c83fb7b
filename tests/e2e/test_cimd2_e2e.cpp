// CIMD2 through quzd against an independent peer: Kannel's test_cimd2
// (Debian kannel-extras) plays the message centre of the outgoing
// connector of the sample configuration in etc/cimd2, with its ports
// moved to free ones; a CIMD2 client written here plays the application
// on the incoming connector. A submission reaches the centre and the
// centre's time stamp becomes the message's id; ALIVE and LOGOUT keep and
// end the session; a wrong password is a failed LOGIN; a centre that
// sends random bytes loses nothing. Bad input on a raw socket is refused
// frame by frame, and acknowledged submissions survive a SIGKILL. Kannel's
// bearerbox and smsbox play the application: a wrong password is refused
// and a text of every GSM character passes unchanged. A scripted centre,
// in both framings, reports a message delivered and the report reaches
// the application.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <csignal>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../smsc/cimd2_test_util.h"
#include "node_peer.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

const char *const kTestCimd2 = "/usr/lib/kannel/test/test_cimd2";

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  std::string read(int timeout_s = 10)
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
  std::string exchange(const std::string &bytes, int timeout_s = 10)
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
    replace(cfg, "SHMKEY=0x51a5e1d2", std::string("SHMKEY=") + k);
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
  configure();
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");
  Client app(appsport);
  login(app);
  std::string a = app.exchange(frame(3, 3, "021:4670123456\t033:kept\t"));
  EXPECT_EQ(param(a, "900"), "") << a;
  // Let the gunk flow for a while, then make sure the server still serves.
  ASSERT_TRUE(wait_for("connector.smsc", "CONNECT", 60)) << read_file(dir + "/log/connector.smsc");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  spew.stop();
  Client probe(appsport);
  login(probe);
  quztest::Background centre;
  ASSERT_TRUE(start_centre(centre));
  std::string seen = centre_until(centre, "033:kept", 60);
  EXPECT_NE(seen.find("033:kept<TAB>"), std::string::npos) << seen << read_file(dir + "/log/connector.smsc");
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
    EXPECT_EQ(app.read(10), "");
    EXPECT_TRUE(app.closed());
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
    std::string a = app.exchange(frame(40, 7, "", true), 30);
    EXPECT_EQ(a, "<90:7\t\r\n");
  }
  quzd({"--stop"});
  server.stop();
}

// With the centre away the message stays queued: another user's enquiry
// and cancel do not find it, the owner's enquiry does, and after the
// owner's cancel it reads as deleted.
TEST_F(Cimd2ThroughQuzd, EnquiryAndCancelReachOnlyTheOwnersMessages)
{
  configure();
  std::string cfg = read_file(dir + "/server.cfg");
  replace(cfg, "USERS=users\n", "USERS=users\nSAVE_SMSCIDS_IN=1\n");
  std::ofstream(dir + "/server.cfg") << cfg;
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

/* A scripted message centre on a listening socket: it answers LOGIN and
 * ALIVE, answers each SUBMIT_MESSAGE with a time stamp of its own and
 * then reports the message delivered with DELIVER_STATUS_REPORT. The
 * text framing prompts with ">" first, as SMSCI centres do. */
class ScriptedCentre {
public:
  explicit ScriptedCentre(bool smsci) : smsci_(smsci)
  {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedCentre()
  {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  /* Frames received, in order (read after the test's wait). */
  std::vector<std::string> seen() const
  {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

private:
  void serve()
  {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 200) >= 0) {
      if ((p.revents & POLLIN) == 0)
        continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0)
        continue;
      session(fd);
      close(fd);
    }
  }
  void session(int fd)
  {
    auto out = [&](const std::string &f) { return write(fd, f.data(), f.size()) == (ssize_t)f.size(); };
    if (smsci_ && !out(">"))
      return;
    std::string buf;
    int trn = 0;
    const char end = smsci_ ? '\n' : '\x03';
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0)
        continue;
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0)
        return;
      buf.append(chunk, (size_t)n);
      size_t at;
      while ((at = buf.find(end)) != std::string::npos) {
        std::string f = buf.substr(0, at + 1);
        buf.erase(0, at + 1);
        {
          std::lock_guard<std::mutex> g(lock_);
          seen_.push_back(f);
        }
        size_t start = f.find(smsci_ ? '<' : '\x02');
        if (start == std::string::npos)
          continue;
        int code = std::atoi(f.c_str() + start + 1);
        int ftrn = std::atoi(f.c_str() + f.find(':', start) + 1);
        if (code == 3) {
          std::string dest = param(f, "021");
          out(frame(53, ftrn, "021:" + dest + "\t060:261214120000\t", smsci_));
          out(frame(23, trn += 2, "021:" + dest + "\t060:261214120000\t061:4\t062:0\t063:261214120005\t",
                    smsci_));
        } else if (code < 50) {
          out(frame(code + 50, ftrn, "", smsci_));
        }
      }
    }
  }

  bool smsci_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> seen_;
};

class Cimd2Reports : public Cimd2ThroughQuzd, public ::testing::WithParamInterface<bool> {};

// A submission that asks for a report: the centre's DELIVER_STATUS_REPORT
// is matched by its time stamp and reaches the application as
// DELIVER_STATUS_REPORT naming the time stamp the application was given,
// delivered. Towards a CIMD2 centre and an SMSCI one.
TEST_P(Cimd2Reports, StatusReportReachesTheApplication)
{
  ScriptedCentre centre(GetParam());
  ASSERT_GT(centre.port(), 0);
  smscport = centre.port();
  configure();
  if (GetParam()) {
    std::string cfg = read_file(dir + "/server.cfg");
    replace(cfg, "CONNECTOR smsc <\nPROTOCOL=CIMD2\n", "CONNECTOR smsc <\nPROTOCOL=SMSCI\n");
    std::ofstream(dir + "/server.cfg") << cfg;
  }
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");
  Client app(appsport);
  login(app);
  std::string a = app.exchange(frame(3, 3, "021:4670123456\t023:123\t033:report me\t056:1\t"));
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
  // The centre got the text and the answer to its report.
  bool answered = false;
  for (int i = 0; i < 100 && !answered; i++) {
    for (const auto &f : centre.seen())
      answered = answered || f.find(GetParam() ? "<73:" : "\x02" "73:") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered);
  std::string all;
  for (const auto &f : centre.seen())
    all += f;
  EXPECT_NE(all.find("033:report me\t"), std::string::npos) << all;
  EXPECT_NE(all.find("056:62\t"), std::string::npos) << all;
  quzd({"--stop"});
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Framing, Cimd2Reports, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Smsci" : "Cimd2"; });

/* Kannel's bearerbox and smsbox as the application: a cimd2 SMSC
 * connection to our incoming connector, sendsms on an HTTP port. */
std::string kannel_conf(const std::string &dir, int admin, int box, int sendsms, int appsport,
                        const std::string &user, const std::string &password)
{
  return "group = core\nadmin-port = " + std::to_string(admin) + "\nadmin-password = adm\nsmsbox-port = " +
         std::to_string(box) + "\nlog-level = 0\nlog-file = \"" + dir + "/bearerbox.log\"\n" +
         "box-allow-ip = 127.0.0.1\ndlr-storage = internal\n\n" +
         "group = smsc\nsmsc = cimd2\nsmsc-id = quz\nhost = 127.0.0.1\nport = " + std::to_string(appsport) +
         "\nsmsc-username = " + user + "\nsmsc-password = " + password + "\nkeepalive = 0\n\n" +
         "group = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " + std::to_string(box) +
         "\nsendsms-port = " + std::to_string(sendsms) + "\nlog-file = \"" + dir + "/smsbox.log\"\n\n" +
         "group = sendsms-user\nusername = u\npassword = p\n\n" +
         "group = sms-service\nkeyword = default\ncatch-all = yes\ntext = ok\n";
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

// Kannel as the application: its login is taken or refused, and a
// sendsms text holding every character of the GSM alphabet leaves quzd
// towards the centre exactly as Kannel wrote it in.
TEST_F(Cimd2ThroughQuzd, KannelAsTheApplication)
{
  ASSERT_FALSE(quztest::find_program("bearerbox").empty()) << "bearerbox is needed (Debian kannel)";
  quztest::Background centre;
  ASSERT_TRUE(start_centre(centre));
  configure();
  std::string cfg = read_file(dir + "/server.cfg");
  replace(cfg, "USERS=users\n", "USERS=users\nLOGPDU=1\n");
  std::ofstream(dir + "/server.cfg") << cfg;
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
  ASSERT_TRUE(bearerbox.start({"bearerbox", "-v", "4", dir + "/kannel.conf"}));
  ASSERT_TRUE(wait_for("pdu.apps", "(LOGIN_RESP) trn:1\n", 30)) << read_file(dir + "/log/pdu.apps");
  ASSERT_TRUE(smsbox.start({"smsbox", "-v", "4", dir + "/kannel.conf"}));
  // Every printable character of the GSM alphabet and its extension, in
  // UTF-8 (test_cimd2 logs a line feed over two lines).
  const std::string every = "@£$¥èéùìòÇØøÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?¡ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                            "ÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà^{}\\[~]|€";
  std::string url = "http://127.0.0.1:" + std::to_string(sendsms) +
                    "/cgi-bin/sendsms?username=u&password=p&from=123&to=4670123456&charset=UTF-8&text=" +
                    url_encode(every);
  quztest::ProcResult sent;
  for (int i = 0; i < 100; i++) {
    sent = quztest::run_process({"curl", "-s", url}, "", 30);
    if (sent.out.find("Accepted") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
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
  pid_t pid = std::atoi(server.read_line(30).c_str());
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

} // namespace
