// quzd as a program: the command line and its texts and exit codes, the
// configuration, spool and log directory checks, --verify, a start that
// refuses what --verify refuses, a listener it cannot open or a database
// that does not answer, a server in the
// foreground stopped by --stop or SIGTERM and showing its start on the
// terminal, a second start refused, reload, clients with no server to
// answer them, a detached start, the order in which stored data is
// loaded, legacy spool files loaded at start, the XML import of an
// export, and `make run`'s sample moving a first message.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "node_peer.h"
#include "ports.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

using quztest::read_file;

bool contains(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

// A key no other test uses: the process id and a counter.
int unique_shmkey()
{
  static int serial = 0;
  return 0x51000000 + ((getpid() & 0xffff) << 8) + (++serial & 0xff);
}

bool segment_exists(int key)
{
  return shmget(key, 0, 0) >= 0;
}

// A temporary install directory with its own server.cfg, log directory and
// control-segment key.
class Install {
public:
  explicit Install(const std::string &extra_cfg = "")
  {
    char tmpl[] = "/tmp/quz_e2e_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/log");
    key_ = unique_shmkey();
    write("server.cfg", "SHMKEY=" + std::to_string(key_) + "\n" + extra_cfg);
  }
  ~Install()
  {
    // A segment left by a failed test would refuse the key to a later run.
    int id = shmget(key_, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
    fs::remove_all(dir_);
  }
  void write(const std::string &name, const std::string &text) const
  {
    std::ofstream(dir_ + "/" + name) << text;
  }
  const std::string &dir() const { return dir_; }
  int key() const { return key_; }
  std::string log(const std::string &file = "general") const { return read_file(dir_ + "/log/" + file); }

private:
  std::string dir_;
  int key_ = 0;
};

struct Result {
  int code = -1;   // exit code, or -1 when killed or still running
  std::string out; // standard output
  std::string err; // standard error
};

// A quzd process with its output in files of the install directory.
class Quzd {
public:
  Quzd(const Install &install, const std::vector<std::string> &args) : install_(install)
  {
    static int serial = 0;
    std::string tag = std::to_string(++serial);
    out_ = install.dir() + "/out." + tag;
    err_ = install.dir() + "/err." + tag;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("QUZDIR", install.dir().c_str(), 1);
      setenv("QUZLOGDIR", (install.dir() + "/log").c_str(), 1);
      if (chdir(install.dir().c_str()) != 0)
        _exit(126);
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(QUZD_BINARY));
      for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(QUZD_BINARY, argv.data());
      _exit(127);
    }
  }
  ~Quzd()
  {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits up to secs for the process to end; its result (code -1 when it
  // did not end in time).
  Result wait(int secs = 60)
  {
    Result r;
    for (int i = 0; i < secs * 20 && !done_; i++) {
      int status = 0;
      pid_t p = waitpid(pid_, &status, WNOHANG);
      if (p == pid_) {
        done_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    r.code = done_ ? code_ : -1;
    r.out = read_file(out_);
    r.err = read_file(err_);
    return r;
  }

  // Waits until the general log shows text (or the process ends).
  bool wait_for_log(const std::string &text, int secs = 60)
  {
    for (int i = 0; i < secs * 20; i++) {
      if (contains(install_.log(), text))
        return true;
      int status = 0;
      if (!done_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (done_)
        return contains(install_.log(), text);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(out_); }

private:
  const Install &install_;
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
  std::string out_, err_;
};

Result run(const Install &install, const std::vector<std::string> &args, int secs = 60)
{
  Quzd q(install, args);
  return q.wait(secs);
}

const char *const kInvalidHint = "Run \"quzd --help\" for more information on options.\n";

// ---- the command line ---------------------------------------------------------

TEST(Quzd, VersionAndHelp)
{
  Install install;
  Result v = run(install, {"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(contains(v.out, "SSL support enabled, using OpenSSL version ")) << v.out;

  Result one_dash = run(install, {"-v"});
  EXPECT_EQ(one_dash.code, 0);
  EXPECT_EQ(one_dash.out, v.out);

  Result h = run(install, {"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_TRUE(contains(h.out, "Syntax:\nquzd [options]\n\nOptions:\n--help         Display this help information\n"));
  EXPECT_TRUE(contains(h.out, "--initdbconfig Copy settings from server.cfg to the database.\n"));

  // Every option the README names (`quzd --verify`, `--stop` ...) has its
  // line in the help.
  std::string readme = read_file(std::string(QUZ_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty());
  // A bare `--option` counts when its line speaks of quzd and of no other
  // program (the tools and the test peers have options of their own).
  auto about_quzd_only = [&readme](size_t at) {
    size_t from = readme.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    std::string line = readme.substr(from, readme.find('\n', at) - from);
    if (!contains(line, "quzd"))
      return false;
    for (const char *other : {"quzstat", "quzclient", "quzpdu", "quzlfa", "quzsink", "hostprobe", "node ", "_peer",
                              "swaks", "curl"})
      if (contains(line, other))
        return false;
    return true;
  };
  int named = 0;
  for (size_t at = readme.find("`"); at != std::string::npos; at = readme.find("`", at + 1)) {
    size_t end = readme.find('`', at + 1);
    if (end == std::string::npos)
      break;
    std::string quoted = readme.substr(at + 1, end - at - 1);
    size_t opened = at;
    at = end;
    size_t dash = quoted.rfind("--");
    if (quoted.rfind("quzd ", 0) != 0 && !(quoted.rfind("--", 0) == 0 && about_quzd_only(opened)))
      continue;
    if (dash == std::string::npos)
      continue;
    std::string option = quoted.substr(dash);
    option = option.substr(0, option.find(' '));
    named++;
    EXPECT_TRUE(contains(h.out, "\n" + option + " ")) << option << " is named in the README but not in --help:\n"
                                                     << h.out;
  }
  EXPECT_GE(named, 10);
}

TEST(Quzd, InvalidArgumentsAreRefused)
{
  Install install;
  // Refused on standard error, nothing on standard output.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--bogus"}, std::string("Invalid option --bogus\n") + kInvalidHint},
      {{"--v"}, std::string("Invalid option --v\n") + kInvalidHint},      // -v has one dash only
      {{"-version"}, std::string("Invalid option -version\n") + kInvalidHint}, // --version has two
      {{"--fg", "start"}, std::string("Invalid option start\n") + kInvalidHint + "Server not started.\n"},
      {{"--seqno"}, "Missing value for --seqno\n"},
  };
  for (const Case &c : cases) {
    Result r = run(install, c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_FALSE(segment_exists(install.key()));
}

TEST(Quzd, ConfigurationAndSpoolDirectory)
{
  Install missing;
  fs::remove(missing.dir() + "/server.cfg");
  EXPECT_EQ(run(missing, {"--fg"}).code, 3);
  EXPECT_EQ(run(missing, {"--stop"}).code, 3);

  Install badspool("SPOOLDIR=/proc/quz-no-spool\n");
  for (const char *mode : {"--fg", "--verify"}) {
    Result r = run(badspool, {mode});
    EXPECT_EQ(r.code, 1) << mode;
    EXPECT_TRUE(contains(r.err, "Invalid spool directory: (missing, bad permissions, etc)\n")) << mode << r.err;
    EXPECT_FALSE(contains(r.out, "Invalid spool directory")) << mode << r.out;
  }
  EXPECT_FALSE(segment_exists(badspool.key()));
}

// A server whose log directory cannot take files does not start, in the
// foreground or detached, and says which directory and why (tests may run
// as the super-user, whom permission bits do not stop: a file stands
// where the directory should be).
TEST(Quzd, StartFailsWhenTheLogDirectoryCannotBeWritten)
{
  Install install;
  fs::remove_all(install.dir() + "/log");
  install.write("log", "a file, not a directory\n");
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--fg"}, std::vector<std::string>{}}) {
    Result start = run(install, args);
    EXPECT_EQ(start.code, 1) << args.size() << start.out << start.err;
    EXPECT_TRUE(contains(start.err, "quzd: Can't create files in the log directory `" + install.dir() +
                                        "/log': Not a directory\nServer not started.\n"))
        << start.err;
    EXPECT_FALSE(segment_exists(install.key()));
  }
}

TEST(Quzd, Verify)
{
  struct Case {
    std::string cfg;
    int code;
    std::string text; // expected in standard output
  };
  const Case cases[] = {
      {"", 0, ""},
      {"BACKEND=LEVELDB\nBACKEND_SCTS=TC\nEXPIRE_INTERVAL=5\n", 0, ""},
      {"NOSUCHKEYWORD=1\n", 3, ""},                                     // the configuration is refused
      {"BACKEND=nosuch\n", 1, "quzd: Can't find storage profile `nosuch'"}, // a start-up failure
  };
  for (const Case &c : cases) {
    Install install(c.cfg);
    Result r = run(install, {"--verify"});
    EXPECT_EQ(r.code, c.code) << c.cfg << r.out;
    // A refusal is on standard error (the log's echo on standard output
    // may show it too).
    if (!c.text.empty()) {
      EXPECT_TRUE(contains(r.err, c.text)) << r.err;
    }
    // The run ends with its verdict on one line: a valid configuration on
    // standard output, a refused one on standard error.
    const std::string &said = c.code == 0 ? r.out : r.err;
    std::string verdict = c.code == 0 ? "quzd --verify: the configuration is valid.\n"
                                      : "quzd --verify: the configuration has errors, see above; quzd would not "
                                        "start with it.\n";
    EXPECT_TRUE(said.size() >= verdict.size() &&
                said.compare(said.size() - verdict.size(), verdict.size(), verdict) == 0)
        << c.cfg << r.out << r.err;
    EXPECT_EQ(r.code == 0, r.err.empty()) << c.cfg << r.err;
    EXPECT_FALSE(segment_exists(install.key()));
  }
}

// The configuration check builds every connector in test mode: a bad
// section makes it fail and says why; doubtful settings that a server only
// logs fail it too.
TEST(Quzd, VerifyChecksConnectorSections)
{
  const std::string smpp = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";
  struct Case {
    std::string body;
    int code;
    std::string text; // expected in standard output
  };
  const Case cases[] = {
      {smpp, 0, ""},
      {"PROTOCOL=SMPX\nTYPE=OUTGOING\nADDRESS=localhost:2775\n", 1, "Invalid protocol SMPX, connectorname c"},
      {"PROTOCOL=SMPP\nINSTANCES=2\nADDRESS=localhost:2775\n", 1, "TYPE is missing, connectorname c"},
      {"PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=localhost:5000\nWINDOWSIZE=150\n", 1,
       "c WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99."},
      {smpp + "KEEPALIVE=60\nIDLETIMEOUT=30\n", 1,
       "c The IDLETIMEOUT value (30) must be higher than the KEEPALIVE value (60)"},
      {smpp + "FAILOVER=nosuch\n", 1, "c FAILOVER target `nosuch' not found"},
      {smpp + "MODE=BOTH\n", 1, "Unrecognized MODE setting `BOTH' on connector c"},
      {smpp + "DLR_TEXT_FORMAT=8\n", 1, "Value 8 for DLR_TEXT_FORMAT is invalid"},
      {"PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=localhost:2775\nSSL=1\n", 1,
       "c Can't use SSL or TLS on an incoming connector without SSL_KEYFILE"},
      // Credentials a message centre must refuse; the password is not shown.
      {smpp + "USERNAME=abcdefghijklmnop\n", 1,
       "c USERNAME `abcdefghijklmnop' has 16 characters, SMPP allows a system_id of 15 at most"},
      {smpp + "PASSWORD=pw3456789\n", 1, "c PASSWORD has 9 characters, SMPP allows 8 at most"},
      {smpp + "USERNAME=abcdefghijklmno\nPASSWORD=pw345678\n", 0, ""},
  };
  for (const Case &c : cases) {
    Install install("CONNECTOR c <\n" + c.body + ">\n");
    Result r = run(install, {"--verify"});
    EXPECT_EQ(r.code, c.code) << c.body << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "pw345")) << r.out << r.err;
    if (!c.text.empty()) {
      EXPECT_TRUE(contains(r.err, c.text)) << r.err;
      EXPECT_TRUE(contains(r.err, "quzd: Not able to create connectors.")) << r.err;
    }
    EXPECT_FALSE(segment_exists(install.key()));
  }
}

TEST(Quzd, OneShotModes)
{
  Install install;
  // The schema upgrade needs DBPROFILE; both upgrade modes end with 1.
  for (const char *mode : {"--upgradesql", "--upgradedb"}) {
    Result r = run(install, {mode, "--yes"});
    EXPECT_EQ(r.code, 1) << mode;
    EXPECT_TRUE(contains(r.err, "The DBPROFILE option is not set to a valid DB profile.\n")) << r.err;
  }
  EXPECT_EQ(run(install, {"--initdbconfig"}).code, 1);

  // The export writes quz.xml in the working directory, readable by its
  // owner only, and never overwrites one that exists.
  Result exported = run(install, {"--exportxml"});
  EXPECT_EQ(exported.code, 0) << exported.out;
  std::string xml = read_file(install.dir() + "/quz.xml");
  EXPECT_EQ(xml.rfind("<quz>\n", 0), 0u) << xml;
  EXPECT_TRUE(xml.size() >= 7 && xml.compare(xml.size() - 7, 7, "</quz>\n") == 0) << xml;
  struct stat st;
  ASSERT_EQ(stat((install.dir() + "/quz.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  install.write("quz.xml", "kept");
  Result again = run(install, {"--exportxml"});
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(contains(again.out, "file `quz.xml' already exists")) << again.out;
  EXPECT_EQ(read_file(install.dir() + "/quz.xml"), "kept");
  EXPECT_FALSE(segment_exists(install.key()));
}

// ---- a server --------------------------------------------------------------------

TEST(Quzd, ForegroundServerStopsOnRequestAndRefusesASecondStart)
{
  Install install;
  Quzd server(install, {"--fg"});
  ASSERT_TRUE(server.wait_for_log("quzd started")) << install.log();
  EXPECT_TRUE(segment_exists(install.key()));

  Result second = run(install, {"--fg"});
  EXPECT_EQ(second.code, 1);
  char key[16];
  snprintf(key, sizeof key, "0x%08x", install.key());
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, std::string("Server could not be started. Is it already running?\n") +
                            "Permission denied to shared memory segment with key=" + key + ".\n" +
                            "Display existing segments with \"ipcs -m\".\n");

  Result reload = run(install, {"--reload"});
  EXPECT_EQ(reload.code, 0);
  EXPECT_TRUE(contains(reload.out, "Server refreshed.\n")) << reload.out;

  // A client with a configuration that cannot be built does not touch the
  // running server.
  install.write("server.cfg.good", read_file(install.dir() + "/server.cfg"));
  install.write("server.cfg", "NOSUCHKEYWORD=1\n");
  EXPECT_EQ(run(install, {"--stop"}).code, 3);
  fs::rename(install.dir() + "/server.cfg.good", install.dir() + "/server.cfg");
  EXPECT_TRUE(segment_exists(install.key()));

  Result stop = run(install, {"--stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_TRUE(contains(stop.out, " ok!\nServer stopped.\n")) << stop.out;
  Result end = server.wait();
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_FALSE(segment_exists(install.key()));
  EXPECT_TRUE(contains(install.log(), "quzd will shut down"));

  // Nobody answers now: a failure, for scripts and `make stop` alike.
  Result again = run(install, {"--stop"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(contains(again.out, " failed!\nIs server really running?\n")) << again.out;
}

// A refresh whose configuration cannot be applied keeps the one in use and
// says so; the next good configuration is taken.
TEST(Quzd, RefreshThatCannotBeAppliedKeepsTheConfigurationInUse)
{
  Install install;
  Quzd server(install, {"--fg"});
  ASSERT_TRUE(server.wait_for_log("quzd started")) << install.log();
  const std::string good = read_file(install.dir() + "/server.cfg");

  // Readable, but the apply fails: DBCONFIG without a database.
  install.write("server.cfg", good + "DBCONFIG=1\n");
  Result refresh = run(install, {"--refresh"});
  EXPECT_EQ(refresh.code, 1) << refresh.out;
  EXPECT_TRUE(contains(refresh.out, "rejected")) << refresh.out;
  EXPECT_TRUE(server.wait_for_log("server_refresh: done, return 14")) << install.log();
  EXPECT_TRUE(contains(install.log(), "DBCONFIG requires a DB section and DBPROFILE")) << install.log();

  install.write("server.cfg", good);
  Result reload = run(install, {"--reload"});
  EXPECT_EQ(reload.code, 0) << reload.out;
  EXPECT_TRUE(contains(reload.out, "Server refreshed.\n")) << reload.out;
  EXPECT_TRUE(server.wait_for_log("server_refresh: done, return 0")) << install.log();

  EXPECT_EQ(run(install, {"--stop"}).code, 0);
  EXPECT_EQ(server.wait().code, 0);
}

TEST(Quzd, TermSignalStopsTheServer)
{
  Install install;
  Quzd server(install, {"--fg"});
  ASSERT_TRUE(server.wait_for_log("quzd started")) << install.log();
  kill(server.pid(), SIGTERM);
  Result end = server.wait(30);
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_TRUE(contains(install.log(), "quzd will shut down"));
  EXPECT_FALSE(segment_exists(install.key()));
}

TEST(Quzd, InterruptStopsAServerInTheForeground)
{
  Install install;
  Quzd server(install, {"--fg"});
  ASSERT_TRUE(server.wait_for_log("quzd started")) << install.log();
  kill(server.pid(), SIGINT);
  Result end = server.wait(30);
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_FALSE(segment_exists(install.key()));
}

TEST(Quzd, DetachedStartReportsSuccessThenStops)
{
  Install install;
  Result start = run(install, {});
  EXPECT_EQ(start.code, 0) << start.out;
  EXPECT_TRUE(segment_exists(install.key()));
  Result stop = run(install, {"--stop"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  EXPECT_FALSE(segment_exists(install.key()));
}

TEST(Quzd, StoredReportsAreImportedAfterTheSpoolScan)
{
  // The legacy report files are queued by the spool scan; the import
  // reads that queue, so it must come after it.
  Install install;
  Quzd server(install, {"--fg", "--debug"});
  ASSERT_TRUE(server.wait_for_log("quzd started")) << install.log();
  std::string out = server.output();
  size_t scan = out.find("run: loading legacy spool files");
  size_t import = out.find("run: importing stored delivery reports");
  ASSERT_NE(scan, std::string::npos) << out;
  ASSERT_NE(import, std::string::npos) << out;
  EXPECT_LT(scan, import);
  EXPECT_LT(import, out.find("quzd started"));
  EXPECT_EQ(run(install, {"--stop"}).code, 0);
  EXPECT_EQ(server.wait().code, 0);
}

// ---- what a start refuses ------------------------------------------------------------

// A socket that holds a port of 127.0.0.1 (listening) until it goes.
class HeldPort {
public:
  HeldPort()
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
      ADD_FAILURE() << "cannot hold a port: " << strerror(errno);
    port_ = ntohs(sa.sin_port);
  }
  ~HeldPort() { close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

std::string incoming_smpp(const std::string &name, const std::string &address)
{
  return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=" + address + "\nINSTANCES=1\n>\n";
}

// Every setting --verify refuses, a start refuses too, in the foreground
// and detached, with the same words on standard error naming where it
// stands; nothing is left running.
TEST(Quzd, StartRefusesWhatVerifyRefuses)
{
  const std::string smpp_out = "CONNECTOR c <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\nINSTANCES=1\n";
  struct Case {
    std::string what;
    std::string cfg;     // after the SHMKEY line (row 1)
    std::string routing; // the file "routing", when not empty
    int code;            // 3: the configuration does not read; 1: start-up fails
    std::vector<std::string> texts; // on standard error of a start
  };
  const Case cases[] = {
      {"SMPP password longer than a bind takes", smpp_out + "PASSWORD=abcdefghijklmnopqr\n>\n", "", 1,
       {"c PASSWORD has 18 characters, SMPP allows 8 at most (file ", "/server.cfg, line 7, key PASSWORD)"}},
      {"OIS password longer than a login takes",
       "CONNECTOR o <\nPROTOCOL=OIS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9980\nINSTANCES=1\nUSERNAME=u\n"
       "PASSWORD=abcdefgh\n>\n",
       "", 1, {"o PASSWORD has 8 characters, OIS allows 6 at most (file ", "/server.cfg, line 8, key PASSWORD)"}},
      {"UCP window above 99", "CONNECTOR u <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:5000\nWINDOWSIZE=150\n>\n",
       "", 1, {"u WINDOWSIZE can be at most 99 for a UCP connector"}},
      {"port above 65535", incoming_smpp("c", "127.0.0.1:99999"), "", 3,
       {"option `ADDRESS' has port `99999', which is not a TCP port (0 to 65535)",
        "Parse failed on row 5 in file ", "/server.cfg: `ADDRESS=127.0.0.1:99999'"}},
      {"database port above 65535", "DB d <\nTYPE=MYSQL\nPORT=70000\n>\n", "", 3,
       {"option `PORT' has port `70000'", "Parse failed on row 4 in file "}},
      {"unknown log level", "LOGLEVEL=LOUD\n", "", 3,
       {"option `LOGLEVEL' has invalid log level `LOUD'", "Parse failed on row 2 in file ", ": `LOGLEVEL=LOUD'"}},
      {"section without its closing >", "CONNECTOR c <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n", "", 3,
       {"section `c' begun on row 2 in file ", "/server.cfg is not closed with `>'"}},
      {"section begun inside another", "CONNECTOR c <\nPROTOCOL=SMPP\nCONNECTOR d <\nPROTOCOL=SMPP\n>\n", "", 3,
       {"section `c' begun on row 2 is not closed with `>' before this section", "Parse failed on row 4 in file ",
        ": `CONNECTOR d <'"}},
      {"a number given text", "EXPIRE_INTERVAL=ten\n", "", 3,
       {"option `EXPIRE_INTERVAL' has invalid integer value `ten'", "Parse failed on row 2 in file "}},
      {"a connector's number given text", smpp_out + "INSTANCES=two\n>\n", "", 3,
       {"option `INSTANCES' has invalid integer value `two'", "Parse failed on row 7 in file "}},
      {"routing line naming no connector", smpp_out + ">\nROUTING=routing\n", "%46 c\n%49 nosuch\n", 1,
       {"/routing' row 2 names connector `nosuch', which does not exist"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Install install(c.cfg);
    if (!c.routing.empty())
      install.write("routing", c.routing);
    Result verify = run(install, {"--verify"});
    EXPECT_EQ(verify.code, c.code) << verify.out << verify.err;
    for (const std::string &text : c.texts)
      EXPECT_TRUE(contains(verify.err, text)) << text << "\n" << verify.out << verify.err;

    for (const std::vector<std::string> &args : {std::vector<std::string>{"--fg"}, std::vector<std::string>{}}) {
      Result start = run(install, args);
      EXPECT_EQ(start.code, c.code) << args.size() << start.out << start.err;
      for (const std::string &text : c.texts)
        EXPECT_TRUE(contains(start.err, text)) << text << "\n" << start.err;
      EXPECT_FALSE(contains(start.out, "quzd started")) << start.out;
      EXPECT_FALSE(segment_exists(install.key()));
    }
    EXPECT_FALSE(contains(install.log(), "quzd started")) << install.log();
    EXPECT_FALSE(contains(install.log() + "", "abcdefgh")) << "a password in the log";
  }
}

// A listener that cannot open fails the start and says which connector,
// which address and why; a start that succeeded has every listener open
// before its launcher returns.
TEST(Quzd, StartFailsWhenAListenerCannotOpen)
{
  HeldPort held;
  const int free = quztest::free_port();
  struct Case {
    std::string what;
    std::string address;
    std::string text;
  };
  const Case cases[] = {
      {"port in use", "127.0.0.1:" + std::to_string(held.port()),
       "connector apps cannot listen on 127.0.0.1:" + std::to_string(held.port()) + ": Address already in use"},
      {"address not on this machine", "192.0.2.1:" + std::to_string(free),
       "connector apps cannot listen on 192.0.2.1:" + std::to_string(free) + ": Cannot assign requested address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Install install(incoming_smpp("other", "127.0.0.1:" + std::to_string(quztest::free_port())) +
                    incoming_smpp("apps", c.address));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--fg"}, std::vector<std::string>{}}) {
      Result start = run(install, args);
      EXPECT_EQ(start.code, 1) << start.out << start.err;
      EXPECT_TRUE(contains(start.err, c.text)) << start.err;
      EXPECT_TRUE(contains(start.err, "Server not started.")) << start.err;
      EXPECT_FALSE(segment_exists(install.key()));
    }
    EXPECT_TRUE(contains(install.log(), c.text)) << install.log();
    EXPECT_FALSE(contains(install.log(), "quzd started")) << install.log();
  }

  // Detached: once the launcher said yes, a client is taken at once.
  const int port = quztest::free_port();
  Install install(incoming_smpp("apps", "127.0.0.1:" + std::to_string(port)));
  Result start = run(install, {});
  ASSERT_EQ(start.code, 0) << start.out << start.err;
  EXPECT_TRUE(quztest::port_listens(port));
  EXPECT_EQ(run(install, {"--stop"}).code, 0);
}

// A listener that fails at a reload is logged with the same words; the
// connectors that run stay up. A listener keeps its address until a
// restart: when its ADDRESS is mended, the next reload says that the new
// one takes effect only then.
TEST(Quzd, ListenerThatFailsAtAReloadLeavesTheOthersUp)
{
  HeldPort held;
  const int port = quztest::free_port();
  Install install(incoming_smpp("apps", "127.0.0.1:" + std::to_string(port)));
  const std::string first = read_file(install.dir() + "/server.cfg");
  Quzd server(install, {"--fg"});
  ASSERT_TRUE(server.wait_for_log("quzd started")) << install.log();
  install.write("server.cfg", first + incoming_smpp("late", "127.0.0.1:" + std::to_string(held.port())));
  run(install, {"--reload"});
  const std::string text =
      "connector late cannot listen on 127.0.0.1:" + std::to_string(held.port()) + ": Address already in use";
  ASSERT_TRUE(server.wait_for_log(text)) << install.log();
  const std::string log = install.log();
  size_t at = log.find(text);
  size_t line = log.rfind('\n', at);
  EXPECT_TRUE(contains(log.substr(line + 1, at - line), " ERROR ")) << log.substr(line + 1, at - line);
  EXPECT_TRUE(quztest::port_listens(port));

  const int mended = quztest::free_port();
  install.write("server.cfg", first + incoming_smpp("late", "127.0.0.1:" + std::to_string(mended)));
  run(install, {"--reload"});
  EXPECT_TRUE(server.wait_for_log("connector late keeps its address 127.0.0.1:" + std::to_string(held.port()) +
                                  " until quzd restarts: ADDRESS 127.0.0.1:" + std::to_string(mended) +
                                  " takes effect only at a restart"))
      << install.log();
  // A connector whose address did not change is not named.
  EXPECT_FALSE(contains(install.log(), "connector apps keeps its address")) << install.log();
  EXPECT_EQ(run(install, {"--stop"}).code, 0);
  EXPECT_EQ(server.wait().code, 0);
}

// A database that does not answer is named with its address and the
// reason on standard error by every mode that reads it, before anything
// waits for it; nothing is left running.
TEST(Quzd, DatabaseThatDoesNotAnswerIsReportedAtOnce)
{
  const int port = quztest::free_port(); // nobody listens there
  Install install("DBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(port) +
                  "\nUSERNAME=quz\nPASSWORD=pw\nDBNAME=quz\n>\n");
  const std::string text = "quzd: can't open database profile main: 127.0.0.1:" + std::to_string(port) + ": ";
  const std::vector<std::vector<std::string>> modes = {{"--verify"}, {"--upgradedb", "--yes"}, {"--upgradesql"},
                                                       {"--initdbconfig"}, {"--fg"}, {}};
  for (const std::vector<std::string> &args : modes) {
    const std::string mode = args.empty() ? "a detached start" : args[0];
    Result r = run(install, args);
    EXPECT_EQ(r.code, 1) << mode << r.out << r.err;
    EXPECT_TRUE(contains(r.err, text)) << mode << "\n" << r.err;
    EXPECT_FALSE(contains(r.out + r.err + install.log(), "Panic exit")) << mode;
    EXPECT_FALSE(segment_exists(install.key())) << mode;
  }
}

// The terminal of a server in the foreground shows its start: the
// listeners, the stored messages loading, and "quzd started" last; the
// debugging lines stay in the log.
TEST(Quzd, ForegroundServerShowsItsStartOnTheTerminal)
{
  const int port = quztest::free_port();
  Install install(incoming_smpp("apps", "127.0.0.1:" + std::to_string(port)));
  install.write("quz.xml", "<quz>\n<qe>\n <id>1000000000000001</id>\n <destaddr>4917</destaddr>\n</qe>\n"
                           "<qe>\n <id>1000000000000002</id>\n <destaddr>4918</destaddr>\n</qe>\n</quz>\n");
  ASSERT_EQ(run(install, {"--importxml"}).code, 0);

  Quzd server(install, {"--fg"});
  ASSERT_TRUE(server.wait_for_log("quzd started")) << install.log();
  for (int i = 0; i < 200 && !contains(server.output(), "quzd started"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string out = server.output();
  size_t listening = out.find("apps listening on 127.0.0.1 port " + std::to_string(port));
  size_t loaded = out.find("loaded QE from the database");
  size_t started = out.find("quzd started");
  ASSERT_NE(listening, std::string::npos) << out;
  ASSERT_NE(loaded, std::string::npos) << out;
  ASSERT_NE(started, std::string::npos) << out;
  EXPECT_LT(listening, started);
  EXPECT_LT(loaded, started);
  EXPECT_TRUE(contains(out.substr(loaded), "counter ")) << out;
  EXPECT_FALSE(contains(out, "server_refresh: started")) << out;
  EXPECT_EQ(run(install, {"--stop"}).code, 0);
  EXPECT_EQ(server.wait().code, 0);
}

// --stop, --refresh and --reload with no server to answer fail at once and
// say so: with no control segment, and with one left by a server that was
// killed (nobody is attached to it), whatever other options stand beside.
TEST(Quzd, ClientsFailWhenNoServerAnswers)
{
  Install install;
  for (bool stale : {false, true}) {
    int id = -1;
    if (stale)
      id = shmget(install.key(), 1000, IPC_CREAT | 0600);
    for (const char *mode : {"--stop", "--refresh", "--reload"})
      for (const std::vector<std::string> &extra :
           {std::vector<std::string>{}, std::vector<std::string>{"--fg"}, std::vector<std::string>{"--debug"}}) {
        std::vector<std::string> args = extra;
        args.push_back(mode);
        Result r = run(install, args, 30);
        EXPECT_EQ(r.code, 1) << mode << " stale " << stale << r.out;
        EXPECT_TRUE(contains(r.out, " failed!\nIs server really running?\n")) << mode << r.out;
      }
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
  }
}

// `make run` runs the SMPP sample with a message centre behind it and
// prints how to send a first message; that command moves one, receipt
// included. The script runs here on ports and a control key of its own.
TEST(Quzd, MakeRunMovesAFirstMessage)
{
  Install install;
  // The centre's npm package, installed from the lock file when missing.
  ASSERT_FALSE(quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js").empty());
  const int apps = quztest::free_port();
  int smsc = quztest::free_port();
  while (smsc == apps)
    smsc = quztest::free_port();
  const std::string out = install.dir() + "/run.out";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUZD", QUZD_BINARY, 1);
    setenv("RUNDIR", (install.dir() + "/run").c_str(), 1);
    setenv("APPS_PORT", std::to_string(apps).c_str(), 1);
    setenv("SMSC_PORT", std::to_string(smsc).c_str(), 1);
    setenv("QUZ_SHMKEY", std::to_string(install.key()).c_str(), 1);
    setpgid(0, 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("bash", "bash", (std::string(QUZ_SOURCE_DIR) + "/scripts/run_sample.sh").c_str(), (char *)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool started = false;
  for (int i = 0; i < 1200 && !started; i++) {
    started = contains(read_file(out), "quzd started");
    if (!started)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string text = read_file(out);
  EXPECT_TRUE(started) << text;
  EXPECT_TRUE(contains(text, "make run: quzd runs the SMPP sample (")) << text;
  EXPECT_TRUE(contains(text, "logs in " + install.dir() + "/run/log")) << text;

  // The command it printed, run as it stands.
  size_t at = text.find("/tests/support/smpp_e2e.js app ");
  ASSERT_NE(at, std::string::npos) << text;
  at = text.rfind("  node ", at);
  ASSERT_NE(at, std::string::npos) << text;
  std::string command = text.substr(at + 2, text.find('\n', at) - at - 2);
  quztest::ProcResult app = quztest::run_process({"sh", "-c", command + " --timeout 120"}, "", 180);
  EXPECT_NE(app.out.find("\"submit_sm_resp\""), std::string::npos) << app.out << app.err;
  EXPECT_NE(app.out.find("\"deliver_sm\""), std::string::npos) << app.out << app.err;
  EXPECT_TRUE(contains(read_file(install.dir() + "/run/smsc.log"), "submit_sm"));

  // `make stop`'s command ends it, and the centre with it.
  quztest::ProcResult stop = quztest::run_process(
      {"env", "QUZDIR=" + std::string(QUZ_SOURCE_DIR) + "/etc/smpp", "QUZLOGDIR=" + install.dir() + "/run/log",
       "QUZ_SHMKEY=" + std::to_string(install.key()), QUZD_BINARY, "--stop"},
      "", 120);
  EXPECT_EQ(stop.exit_code(), 0) << stop.out;
  int status = -1;
  for (int i = 0; i < 600; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = -1;
  }
  if (status == -1) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the script did not end\n" << read_file(out);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
  EXPECT_FALSE(quztest::port_listens(smsc));
}

// ---- legacy spool files and the XML transfer file ------------------------------------

// The <qe> elements of an export, sorted, without their hold time: the
// stored record keeps none, an entry read from the store is held from the
// time it was read.
std::vector<std::string> entries_of(const std::string &xml)
{
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = xml.find("<qe>", at)) != std::string::npos) {
    size_t end = xml.find("</qe>", at);
    if (end == std::string::npos)
      break;
    std::string entry = xml.substr(at, end - at);
    size_t hold = entry.find(" <holduntil>");
    if (hold != std::string::npos)
      entry.erase(hold, entry.find('\n', hold) + 1 - hold);
    out.push_back(entry);
    at = end;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs --exportxml and returns what it wrote (quz.xml is removed again).
std::string export_of(const Install &install)
{
  fs::remove(install.dir() + "/quz.xml");
  Result r = run(install, {"--exportxml"});
  EXPECT_EQ(r.code, 0) << r.out;
  std::string xml = read_file(install.dir() + "/quz.xml");
  fs::remove(install.dir() + "/quz.xml");
  return xml;
}

TEST(Quzd, ImportRestoresWhatAnExportWrote)
{
  // Three entries written by hand, one without an id, one with text
  // outside ASCII (as the exporter writes it: one reference per byte).
  Install first;
  first.write("quz.xml", "<quz>\n"
                         "<qe>\n <id>1000000000000001</id>\n <destaddr>004915100</destaddr>\n"
                         " <subject>Gr&#xC3;&#xBC;&#xC3;&#x9F;e</subject>\n"
                         " <message encoding='hex'>68656C6C6F</message>\n</qe>\n"
                         "<qe>\n <id>1000000000000002</id>\n <destaddr>4917</destaddr>\n"
                         " <holduntil>1700000000</holduntil>\n</qe>\n"
                         "<qe>\n <destaddr>4918</destaddr>\n <message encoding='hex'>4142</message>\n</qe>\n"
                         "</quz>\n");
  Result imported = run(first, {"--importxml"});
  ASSERT_EQ(imported.code, 0) << imported.out << first.log();
  std::vector<std::string> one = entries_of(export_of(first));
  ASSERT_EQ(one.size(), 3u) << first.log();
  EXPECT_TRUE(contains(one[0], "<id>1000000000000001</id>")) << one[0];
  EXPECT_TRUE(contains(one[0], "<subject>Gr&#xC3;&#xBC;&#xC3;&#x9F;e</subject>")) << one[0];

  // Into a second installation, twice: the same entries, once each.
  Install second;
  std::string xml = "<quz>\n";
  for (const std::string &e : one)
    xml += e + "</qe>\n";
  xml += "</quz>\n";
  for (int round = 0; round < 2; round++) {
    second.write("quz.xml", xml);
    Result again = run(second, {"--importxml"});
    ASSERT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(entries_of(export_of(second)), one) << "round " << round;
  }
}

TEST(Quzd, ImportRefusesAMissingOrUnsafeFile)
{
  Install install;
  Result missing = run(install, {"--importxml"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(contains(install.log(), "Can't open XML file 'quz.xml'")) << install.log();

  install.write("secret.txt", "TOP-SECRET-MARKER");
  install.write("quz.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE quz [<!ENTITY s SYSTEM \"file://" +
                               install.dir() + "/secret.txt\">]>\n"
                               "<quz><qe><id>1000000000000009</id><subject>&s;</subject></qe></quz>\n");
  Result unsafe = run(install, {"--importxml"});
  EXPECT_EQ(unsafe.code, 1);
  EXPECT_TRUE(contains(install.log(), "quz.xml has a document type declaration, refused")) << install.log();
  EXPECT_FALSE(contains(install.log() + unsafe.out, "TOP-SECRET-MARKER"));
  EXPECT_TRUE(entries_of(export_of(install)).empty());
}

TEST(Quzd, LegacySpoolFilesAreLoadedAtStart)
{
  Install install;
  fs::create_directories(install.dir() + "/spool/qe/000/000/000");
  install.write("spool/qe/000/000/000/qe-00000001.dat", "1 1000000000000007\n8 4915100\n16 6869\n");
  install.write("spool/qe/000/000/000/qe-00000002.dat", "\x01 no queue file\n");
  Quzd server(install, {"--fg"});
  ASSERT_TRUE(server.wait_for_log("quzd started")) << install.log();
  EXPECT_EQ(run(install, {"--stop"}).code, 0);
  EXPECT_EQ(server.wait().code, 0);

  EXPECT_FALSE(fs::exists(install.dir() + "/spool/qe/000/000/000/qe-00000001.dat"));
  EXPECT_FALSE(fs::exists(install.dir() + "/spool/qe/000/000/000/qe-00000001.dat.loading"));
  EXPECT_TRUE(fs::exists(install.dir() + "/spool/qe/000/000/000/qe-00000002.dat.bad"));
  EXPECT_TRUE(contains(install.log(), "spool/qe/000/000/000/qe-00000002.dat cannot be read as a spool file"))
      << install.log();
  std::vector<std::string> stored = entries_of(export_of(install));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(contains(stored[0], "<id>1000000000000007</id>")) << stored[0];
  EXPECT_TRUE(contains(stored[0], "<message encoding='hex'>6869</message>")) << stored[0];
}

} // namespace
