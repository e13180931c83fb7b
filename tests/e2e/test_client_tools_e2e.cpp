// quzclient and quzstat as programs: the start-up of both (client.cfg,
// options, connection, logon and the exit statuses), quzstat's reports
// on a pseudo-terminal of a given width, and quzclient's shell through a
// pseudo-terminal (python3-pexpect) against a quzd of the test's own that
// delivers to the npm "smpp" message centre. The README's operator
// commands run as written on the operator sample (etc/operator).
//
// Replies a running quzd cannot be brought to give at will (a logon
// answered 16, a connector held and force-closed with 12 of 500 queued,
// replication peers) come from a scripted yrp server in the test, which
// speaks the frames through the gateway's own codec.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "answer_text.h"
#include "mariadb_server.h"
#include "node_peer.h"
#include "quzd_instance.h"
#include "sample_tree.h"
#include "subprocess.h"
#include "yrpio.h"

namespace {

using quztest::count_of;
using quztest::read_file;

using Options = std::vector<std::pair<int, std::string>>;

/* A yrp server that answers LOGON with logon_reply and every other
 * operation with replies[operation]; it keeps what each LOGON carried. */
class ScriptedServer {
public:
  Options logon_reply = {{YRP_KEY_RETCODE, "0"}, {YRP_KEY_ISADMIN, "1"}};
  std::map<int, Options> replies;
  std::set<int> hang_up; // operations answered by closing the connection

  ScriptedServer()
  {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 8);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedServer()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    close(listener_);
  }
  void start()
  {
    thread_ = std::thread([this] { run(); });
  }
  int port() const { return port_; }
  std::string logon_password()
  {
    std::lock_guard<std::mutex> g(lock_);
    return password_;
  }

private:
  void run()
  {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd >= 0)
        serve(fb_create(fd));
    }
  }
  void serve(BUFF *fb)
  {
    while (!stop_) {
      yrp_oh_t in;
      yrp_oh_init(&in, 8);
      int op = yrp_read_operation(fb, &in);
      if (op == YRP_OP_LOGON) {
        std::lock_guard<std::mutex> g(lock_);
        password_ = yrp_oh_get(&in, YRP_KEY_PASSWORD) != nullptr ? yrp_oh_get(&in, YRP_KEY_PASSWORD) : "";
      }
      yrp_oh_destroy(&in);
      if (op < 0 || hang_up.count(op) != 0)
        break;
      const Options &reply = op == YRP_OP_LOGON ? logon_reply : replies[op];
      yrp_oh_t out;
      yrp_oh_init(&out, 8);
      for (const auto &o : reply)
        yrp_option_add2(&out, o.first, o.second.data(), static_cast<int>(o.second.size()));
      yrp_send_operation(fb, op + YRP_OP_RESPONSE, &out);
      yrp_oh_destroy(&out);
      if (op == YRP_OP_LOGOFF)
        break;
    }
    yrp_close(fb);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string password_;
};

std::string json_text(const std::string &s)
{
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Step {
  std::string kind, arg, wanted, prompt;
};

struct Terminal {
  std::string output; // as the terminal showed it, line ends as "\n"
  std::string status; // exit status, or "killed"
  std::string failed; // the step that never came
  std::string cmdline;
};

/* Runs a program on a pseudo-terminal of cols columns, playing steps. */
Terminal on_terminal(const std::vector<std::string> &argv, const std::string &quzdir, int cols,
                     const std::vector<Step> &steps = {}, int timeout = 60)
{
  quztest::TempDir out;
  std::string script = "{\"argv\": [";
  for (size_t i = 0; i < argv.size(); i++)
    script += (i ? ", " : "") + json_text(argv[i]);
  script += "], \"env\": {\"QUZDIR\": " + json_text(quzdir) + "}, \"cols\": " + std::to_string(cols) +
          ", \"rows\": 40, \"timeout\": " + std::to_string(timeout) + ", \"steps\": [";
  for (size_t i = 0; i < steps.size(); i++) {
    script += (i ? ", " : "") + std::string("[") + json_text(steps[i].kind) + ", " + json_text(steps[i].arg);
    if (steps[i].kind == "until")
      script += ", " + json_text(steps[i].wanted) + ", " + json_text(steps[i].prompt);
    script += "]";
  }
  script += "]}";
  quztest::ProcResult r = quztest::run_process(
      {"env", "/usr/bin/python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/pty_session.py", out.path()}, script,
      timeout * 4);
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  Terminal t;
  for (char c : read_file(out.path() + "/output"))
    if (c != '\r')
      t.output += c;
  t.status = read_file(out.path() + "/status");
  t.failed = read_file(out.path() + "/failed");
  t.cmdline = read_file(out.path() + "/cmdline");
  return t;
}

Step send(const std::string &line) { return {"send", line + "\r", "", ""}; }
Step expect(const std::string &text) { return {"expect", text, "", ""}; }

const std::string kQuzstat = QUZSTAT_BINARY;
const std::string kQuzclient = QUZCLIENT_BINARY;

// ---- start-up: client.cfg, options, connection and logon ---------------------

TEST(ClientInit, ExitStatusesAndTheirMessages)
{
  ScriptedServer server;
  server.start();
  const std::string port = std::to_string(server.port());
  const std::string refused = std::to_string(quztest::free_port());
  const std::string good = "HOST=127.0.0.1\nPORT=" + port + "\nUSERNAME=op\nPASSWORD=pw\n";
  struct Case {
    const char *what;
    const char *cfg; // nullptr: no client.cfg
    std::vector<std::string> args;
    Options logon;
    int status;
    std::string err; // {dir}: the install directory; {reason}: the resolver's words
  };
  const Options ok = {{YRP_KEY_RETCODE, "0"}};
  const std::vector<Case> cases = {
      {"no client.cfg, all given as options", nullptr,
       {"--host", "127.0.0.1", "--port", port, "--username", "op", "--password", "pw"}, ok, 4,
       "Could not read the settings file `{dir}/client.cfg': No such file or directory\n"},
      {"no host", "PORT=1\nUSERNAME=op\nPASSWORD=pw\n", {}, ok, 2, "Server host missing.\n"},
      {"no port", "HOST=127.0.0.1\nUSERNAME=op\nPASSWORD=pw\n", {}, ok, 2, "Server port missing.\n"},
      {"a key in lower case counts for nothing", "host=127.0.0.1\nPORT=1\nUSERNAME=op\nPASSWORD=pw\n", {}, ok, 2,
       "Server host missing.\n"},
      {"no password", "HOST=127.0.0.1\nPORT=1\nUSERNAME=op\n", {}, ok, 1,
       "Username and password must be specified.\n"},
      {"connection refused", "HOST=127.0.0.1\nUSERNAME=op\nPASSWORD=pw\n", {"--port", refused}, ok, 3,
       "Could not connect to server, errno=111.\nIs it running and does it have a connector for me?\n"},
      {"wrong password", good.c_str(), {}, {{YRP_KEY_RETCODE, "3"}}, 5, "Authentication failed.\n"},
      {"no access", good.c_str(), {}, {{YRP_KEY_RETCODE, "10"}}, 5, "No access to server.\n"},
      {"no credits", good.c_str(), {}, {{YRP_KEY_RETCODE, "16"}}, 5, "Not enough credits.\n"},
      {"a logon reply without RETCODE", good.c_str(), {}, {}, 5, "Unknown error.\n"},
      {"every session of the listener in use", good.c_str(), {}, {{YRP_KEY_RETCODE, "17"}}, 5,
       "Server busy: every session of its connector is in use; try again later.\n"},
      {"a host that does not resolve", good.c_str(), {"--host", "no-such-host.invalid"}, ok, 3,
       "Could not look up server host `no-such-host.invalid': {reason}.\n"},
      {"an unknown option", good.c_str(), {"--bogus"}, ok, 4,
       "Invalid option --bogus\nRun \"quzstat --help\" for more information on options.\nWrong arguments\n"},
      {"an option without its value", good.c_str(), {"--host"}, ok, 1, "Option --host requires an argument.\n"},
      {"a carriage return stays part of the host, and shows", nullptr, {"--port", port}, ok, 3,
       "Could not look up server host `127.0.0.1\\r': {reason}.\n"},
      {"--format 3", good.c_str(), {"--format", "3"}, ok, 1, "The --format option value must be 1 or 2.\n"},
  };
  for (const Case &c : cases) {
    quztest::TempDir dir;
    if (c.cfg != nullptr)
      dir.write("client.cfg", c.cfg);
    else if (c.status == 3)
      dir.write("client.cfg", "HOST=127.0.0.1\r\nUSERNAME=op\nPASSWORD=pw\n");
    server.logon_reply = c.logon;
    std::vector<std::string> argv = {"env", "QUZDIR=" + dir.path(), kQuzstat};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    quztest::ProcResult r = quztest::run_process(argv, "", 60);
    EXPECT_EQ(r.exit_code(), c.status) << c.what << "\n" << r.err;
    // Failures are told on standard error; standard output stays clean.
    std::string err = c.err;
    if (size_t at = err.find("{dir}"); at != std::string::npos)
      err.replace(at, 5, dir.path());
    if (size_t at = err.find("{reason}"); at != std::string::npos) {
      // Whatever the resolver says, between the host and the full stop.
      const std::string head = err.substr(0, at), tail = err.substr(at + 8);
      EXPECT_EQ(r.err.rfind(head, 0), 0u) << c.what << ": " << r.err;
      EXPECT_GT(r.err.size(), head.size() + tail.size()) << c.what << ": " << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail) << c.what;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, err) << c.what;
    }
    EXPECT_EQ(r.out, "") << c.what;
  }
}

// Both tools answer --help without a client.cfg (and whatever else the
// command line holds), listing every option they accept.
TEST(ClientInit, HelpListsEveryOptionWithoutClientCfg)
{
  struct Case {
    std::string program;
    std::vector<std::string> options;
  };
  const std::vector<std::string> common = {"--help", "-h", "--debug", "--host", "--port", "--username", "--password"};
  std::vector<std::string> stat = common;
  stat.insert(stat.end(), {"--db", "--plugin", "--groups", "--orvane", "--detailed", "-x", "--wide", "-w",
                           "--entry", "-e", "--client", "-c", "--format", "-f", "--nz"});
  const Case cases[] = {{kQuzclient, common}, {kQuzstat, stat}};
  quztest::TempDir dir; // no client.cfg in it
  for (const Case &c : cases) {
    for (const char *help : {"--help", "-h"}) {
      quztest::ProcResult r =
          quztest::run_process({"env", "QUZDIR=" + dir.path(), c.program, "--port", "1", help}, "", 60);
      EXPECT_EQ(r.exit_code(), 0) << c.program << " " << help << "\n" << r.err;
      EXPECT_EQ(r.err, "") << c.program;
      auto listed = [&r](const std::string &o) {
        for (size_t at = r.out.find(o); at != std::string::npos; at = r.out.find(o, at + 1)) {
          char before = at > 0 ? r.out[at - 1] : '\n';
          char after = at + o.size() < r.out.size() ? r.out[at + o.size()] : '\n';
          if ((before == '\n' || before == '|') && (after == ' ' || after == '|'))
            return true;
        }
        return false;
      };
      for (const std::string &o : c.options)
        EXPECT_TRUE(listed(o)) << c.program << " does not list " << o << "\n" << r.out;
    }
  }
}

// PORT lines are appended to each other (a "missing =" line is left out
// with a report in the log), and --port replaces them all.
TEST(ClientInit, ClientCfgLines)
{
  ScriptedServer server;
  server.replies[YRP_OP_GETCONNECTORINFO] = {};
  server.start();
  std::string port = std::to_string(server.port());
  std::string head = port.substr(0, 2), tail = port.substr(2);
  {
    quztest::TempDir dir;
    dir.write("client.cfg", "# settings\nHOST=127.0.0.1\nPORT=" + head + "\nPORT " + tail + "\nPORT=" + tail +
                                "\nUSERNAME=op\nPASSWORD=pw\n");
    quztest::ProcResult r = quztest::run_process({"env", "QUZDIR=" + dir.path(), kQuzstat}, "", 60);
    EXPECT_EQ(r.exit_code(), 0) << r.out;
    EXPECT_EQ(server.logon_password(), "pw");
    std::string log = read_file(dir.path() + "/log/general");
    EXPECT_NE(log.find("client_config_read: missing '=' in file `" + dir.path() + "/client.cfg' line 4\n"),
              std::string::npos)
        << log;
  }
  {
    quztest::TempDir dir;
    dir.write("client.cfg", "HOST=127.0.0.1\nPORT=1\nPORT=2\nUSERNAME=op\nPASSWORD=other\nhost=x\n");
    quztest::ProcResult r = quztest::run_process({"env", "QUZDIR=" + dir.path(), kQuzstat, "--port", port}, "", 60);
    EXPECT_EQ(r.exit_code(), 0) << r.out;
    EXPECT_EQ(server.logon_password(), "other");
    std::string log = read_file(dir.path() + "/log/general");
    EXPECT_NE(log.find("client_config_read: unknown keyword `host' in file `" + dir.path() + "/client.cfg' line 6\n"),
              std::string::npos)
        << log;
  }
}

// The password given as an option is gone from /proc/PID/cmdline while
// the tool runs, and it still logs on with it.
TEST(ClientInit, PasswordLeavesTheArgumentVector)
{
  ScriptedServer server;
  server.start();
  quztest::TempDir dir;
  dir.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\nUSERNAME=op\n");
  Terminal t = on_terminal({kQuzclient, "--password", "s3cr3t-pw"}, dir.path(), 80,
                           {expect("> "), {"cmdline", "", "", ""}, send("quit"), expect("Bye...")});
  EXPECT_EQ(t.failed, "") << t.output;
  EXPECT_EQ(server.logon_password(), "s3cr3t-pw");
  EXPECT_NE(t.cmdline.find("--password"), std::string::npos) << t.cmdline;
  EXPECT_EQ(t.cmdline.find("s3cr3t"), std::string::npos) << t.cmdline;
  EXPECT_EQ(t.status, "0");
}

} // namespace

namespace {

// ---- quzstat ---------------------------------------------------------------

/* A connector table: a connector at 12 of its 500 with two instances
 * (one held by alice, bound as transceiver), one force-closed with idle
 * instances, one held, one held and force-closed, and one with no traffic
 * at all. */
Options connector_table()
{
  auto row = [](Options &o, const char *name, int type, int proto, int inst, int state, int queued, const char *a1,
                const char *a5, const char *a15) {
    o.insert(o.end(), {{YRP_KEY_CONNECTOR, name},
                       {YRP_KEY_TYPE, std::to_string(type)},
                       {YRP_KEY_PROTOCOL, std::to_string(proto)},
                       {YRP_KEY_INSTANCES, std::to_string(inst)},
                       {YRP_KEY_INSTANCES_INUSE, std::to_string(inst > 0 ? 1 : 0)},
                       {YRP_KEY_MAXINSTANCES, std::to_string(inst)},
                       {YRP_KEY_STATE, std::to_string(state)},
                       {YRP_KEY_QUEUESIZE, std::to_string(queued)},
                       {YRP_KEY_QSTATS1, a1},
                       {YRP_KEY_QSTATS5, a5},
                       {YRP_KEY_QSTATS15, a15}});
  };
  Options o;
  row(o, "centre-with-a-rather-long-name", 2, 8, 2, 8, 12, "1.50", "0.75", "0.25");
  o.insert(o.end(), {{YRP_KEY_MAXQUEUESIZE, "500"},
                     {YRP_KEY_INSTANCE, "0"},
                     {YRP_KEY_STATE, "8"},
                     {YRP_KEY_MODE, "3"},
                     {YRP_KEY_REMOTEIP, "192.0.2.7"},
                     {YRP_KEY_USERNAME, "alice"},
                     {YRP_KEY_QSTATS1, "1.50"},
                     {YRP_KEY_QSTATS5, "0.75"},
                     {YRP_KEY_QSTATS15, "0.25"},
                     {YRP_KEY_INSTANCE, "1"},
                     {YRP_KEY_STATE, "1"},
                     {YRP_KEY_USERNAME, "bob"},
                     {YRP_KEY_QSTATS1, "0.00"},
                     {YRP_KEY_QSTATS5, "0.00"},
                     {YRP_KEY_QSTATS15, "0.00"}});
  row(o, "closed", 2, 4, 1, 4 | 0x1000, 3, "0.00", "0.00", "0.01");
  row(o, "held", 2, 8, 1, 2 | 0x10, 0, "0.02", "0.00", "0.00");
  row(o, "both", 1, 1, 1, 2 | 0x10 | 0x1000, 7, "0.00", "0.00", "0.00");
  return o;
}

/* quzstat with the options on a terminal of that width. */
Terminal quzstat(ScriptedServer &server, const std::vector<std::string> &options, int cols)
{
  quztest::TempDir dir;
  dir.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\nUSERNAME=op\nPASSWORD=pw\n");
  std::vector<std::string> argv = {kQuzstat};
  argv.insert(argv.end(), options.begin(), options.end());
  return on_terminal(argv, dir.path(), cols);
}

TEST(Quzstat, ConnectorTableFittedToTheTerminal)
{
  ScriptedServer server;
  server.replies[YRP_OP_GETCONNECTORINFO] = connector_table();
  server.replies[YRP_OP_LOGOFF] = {{YRP_KEY_RETCODE, "0"}};
  server.start();
  struct Case {
    std::vector<std::string> options;
    int cols;
    std::string out;
  };
  const Case cases[] = {
      {{}, 80,
       "Administrator: YES\n"
       "NAME           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
       "centre-with-a-     0 OUT  SMPP     2    2 BOUND  12/500    1.50    0.75    0.25\n"
       "closed             1 OUT  UCP      1    1 DEAD!       3    0.00    0.00    0.01\n"
       "held               2 OUT  SMPP     1    1 IDLE*       0    0.02    0.00    0.00\n"
       "both               3 IN   YRP      1    1 IDLE*!      7    0.00    0.00    0.00\n"},
      {{}, 120,
       "Administrator: YES\n"
       "NAME                           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
       "centre-with-a-rather-long-name     0 OUT  SMPP     2    2 BOUND  12/500    1.50    0.75    0.25\n"
       "closed                             1 OUT  UCP      1    1 DEAD!       3    0.00    0.00    0.01\n"
       "held                               2 OUT  SMPP     1    1 IDLE*       0    0.02    0.00    0.00\n"
       "both                               3 IN   YRP      1    1 IDLE*!      7    0.00    0.00    0.00\n"},
      {{"--wide"}, 120,
       "Administrator: YES\n"
       "NAME                            INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
       "centre-with-a-rather-long-name      0 OUT  SMPP     2    2 BOUND  12/500    1.50    0.75    0.25\n"
       "closed                              1 OUT  UCP      1    1 DEAD!       3    0.00    0.00    0.01\n"
       "held                                2 OUT  SMPP     1    1 IDLE*       0    0.02    0.00    0.00\n"
       "both                                3 IN   YRP      1    1 IDLE*!      7    0.00    0.00    0.00\n"},
      {{"--nz", "-x"}, 80,
       "Administrator: YES\n"
       "NAME           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
       "centre-with-a-     0 OUT  SMPP     2    2 BOUND  12/500    1.50    0.75    0.25\n"
       "Instance: 1, state: BOUND, MODE: TRX, IP: 192.0.2.7, username: alice, mps: 1.50 0.75 0.25\n"
       "closed             1 OUT  UCP      1    1 DEAD!       3    0.00    0.00    0.01\n"
       "No instances\n"
       "held               2 OUT  SMPP     1    1 IDLE*       0    0.02    0.00    0.00\n"
       "No instances\n"},
      {{"--client", "alice"}, 80,
       "Administrator: YES\n"
       "NAME           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
       "centre-with-a-     0 OUT  SMPP     2    2 BOUND  12/500    1.50    0.75    0.25\n"
       "Instance: 1, state: BOUND, MODE: TRX, IP: 192.0.2.7, username: alice, mps: 1.50 0.75 0.25\n"
       "closed             1 OUT  UCP      1    1 DEAD!       3    0.00    0.00    0.01\n"
       "No instances\n"
       "held               2 OUT  SMPP     1    1 IDLE*       0    0.02    0.00    0.00\n"
       "No instances\n"
       "both               3 IN   YRP      1    1 IDLE*!      7    0.00    0.00    0.00\n"
       "No instances\n"},
      {{"--format", "2", "-x"}, 80,
       "Administrator: YES\n"
       "NAME           TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
       "centre-with-a- OUT  SMPP     2     1    2 BOUND  12/500    1.50    0.75    0.25\n"
       "Instance: 1, state: BOUND, MODE: TRX, IP: 192.0.2.7, username: alice, mps: 1.50 0.75 0.25\n"
       "Instance: 2, state: CONN, username: bob, mps: 0.00 0.00 0.00\n"
       "closed         OUT  UCP      1     1    1 DEAD!       3    0.00    0.00    0.01\n"
       "No instances\n"
       "held           OUT  SMPP     1     1    1 IDLE*       0    0.02    0.00    0.00\n"
       "No instances\n"
       "both           IN   YRP      1     1    1 IDLE*!      7    0.00    0.00    0.00\n"
       "No instances\n"},
  };
  for (const Case &c : cases) {
    Terminal t = quzstat(server, c.options, c.cols);
    EXPECT_EQ(t.status, "0");
    EXPECT_EQ(t.output, c.out) << c.cols << " columns";
  }
}

// The plugin, group and replication reports, with instance lines.
TEST(Quzstat, PluginGroupAndReplicationReports)
{
  ScriptedServer server;
  server.replies[YRP_OP_GETPLUGININFO] = {
      {YRP_KEY_NAME, "keyword-filter"}, {YRP_KEY_INSTANCES, "2"}, {YRP_KEY_QUEUESIZE, "4"},
      {YRP_KEY_QSTATS1, "0.10"}, {YRP_KEY_QSTATS5, "0.20"}, {YRP_KEY_QSTATS15, "0.30"},
      {YRP_KEY_INSTANCE, "0"}, {YRP_KEY_CONNECTORNAME, "smsc"}, {YRP_KEY_INSTANCE, "1"},
      {YRP_KEY_NAME, "log"}, {YRP_KEY_INSTANCES, "1"}, {YRP_KEY_QUEUESIZE, "0"}};
  server.replies[YRP_OP_GETGROUPINFO] = {
      {YRP_KEY_NAME, "balanced"}, {YRP_KEY_TYPE, "0"}, {YRP_KEY_INSTANCE, "0"}, {YRP_KEY_CONNECTORNAME, "a"},
      {YRP_KEY_PRIORITY, "3"}, {YRP_KEY_INSTANCE, "1"}, {YRP_KEY_CONNECTORNAME, "b"},
      {YRP_KEY_NAME, "fo"}, {YRP_KEY_TYPE, "1"}, {YRP_KEY_INSTANCE, "0"}, {YRP_KEY_CONNECTORNAME, "c"},
      {YRP_KEY_INSTANCE, "1"}, {YRP_KEY_CONNECTORNAME, "d"}};
  server.replies[YRP_OP_GETORVANEINFO] = {
      {YRP_KEY_ADDRESS, "https://node1.example:9100"}, {YRP_KEY_ID, "1"}, {YRP_KEY_INSTANCES, "3"},
      {YRP_KEY_ID, "2"}, {YRP_KEY_ADDRESS, "https://node2.example:9100"}, {YRP_KEY_STATE, "CONNECTED"},
      {YRP_KEY_MODE, "AES"}, {225, "7201"},
      {YRP_KEY_ID, "3"}, {YRP_KEY_ADDRESS, "https://n3:9100"}, {YRP_KEY_STATE, "IDLE"}, {YRP_KEY_MODE, "RSA"},
      {225, "121"},
      {YRP_KEY_ID, "4"}, {YRP_KEY_ADDRESS, "https://n4:9100"}, {YRP_KEY_STATE, "DOWN"}, {YRP_KEY_MODE, "NONE"},
      {225, "1"},
      {YRP_KEY_ID, "5"}, {YRP_KEY_ADDRESS, "https://n5:9100"}, {YRP_KEY_STATE, "DOWN"}, {YRP_KEY_MODE, "NONE"}};
  server.start();
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const Case cases[] = {
      {{"--plugin", "-x"},
       "NAME            INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
       "keyword-filter     2     4    0.10    0.20    0.30\n"
       " Instance 0, client smsc\n"
       " Instance 1\n"
       "log                1     0 \n"},
      {{"--groups"},
       "NAME      TYPE      CONNECTOR(s)\n"
       "balanced  LB        a:3, b:1\n"
       "fo        FAILOVER  c, d\n"},
      {{"--orvane"},
       "Orvane running for node 1 on https://node1.example:9100 with 3 peers.\n"
       "ID    URL                         STATE        CRYPTO   DELAY\n"
       "2     https://node2.example:9100  CONNECTED    AES      2 hours\n"
       "3     https://n3:9100             IDLE         RSA      2 minutes\n"
       "4     https://n4:9100             DOWN         NONE     1 second\n"
       "5     https://n5:9100             DOWN         NONE     never\n"},
  };
  for (const Case &c : cases) {
    Terminal t = quzstat(server, c.options, 80);
    EXPECT_EQ(t.status, "0");
    EXPECT_EQ(t.output, c.out) << c.options[0];
  }
}

// A report the server refuses, or whose reply never comes, is told on
// standard error and ends the tool with status 6: a script must not take
// it for an empty table.
TEST(Quzstat, RefusedOrUnansweredReportsFail)
{
  ScriptedServer server;
  server.replies[YRP_OP_GETCONNECTORINFO] = {{YRP_KEY_RETCODE, "5"}};
  server.replies[YRP_OP_GETDBINFO] = {{YRP_KEY_RETCODE, "5"}};
  server.replies[YRP_OP_GETGROUPINFO] = {{YRP_KEY_RETCODE, "10"}};
  server.hang_up = {YRP_OP_GETPLUGININFO, YRP_OP_GETORVANEINFO};
  server.start();
  quztest::TempDir dir;
  dir.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\nUSERNAME=op\nPASSWORD=pw\n");
  struct Case {
    std::vector<std::string> options;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--entry", "nosuch"}, "Administrator: YES\n", "Connector `nosuch' not found\n"},
      {{"--db", "--entry", "nosuch"}, "Administrator: YES\n", "Database profile `nosuch' not found\n"},
      {{"--groups"}, "", "Operation failed, err 10.\n"},
      {{"--plugin"}, "", "No response from server.\n"},
      {{"--orvane"}, "", "No response from server.\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {"env", "QUZDIR=" + dir.path(), kQuzstat};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    quztest::ProcResult r = quztest::run_process(argv, "", 60);
    EXPECT_EQ(r.exit_code(), 6) << c.options[0] << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.options[0];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.options[0] << ": " << r.err;
  }
}

// quzclient against the scripted server: a listing capped by
// displayentries, hold ? on a held connector, an unknown connector, and
// the help of both contexts.
TEST(QuzclientScripted, ListingHoldAndHelp)
{
  ScriptedServer server;
  Options queue = {{YRP_KEY_RETCODE, "0"}};
  for (int i = 1; i <= 5; i++)
    queue.insert(queue.end(), {{YRP_KEY_ID, std::to_string(i)}, {YRP_KEY_DESTADDR, "4610" + std::to_string(i)},
                               {YRP_KEY_UDH, "0500"}});
  queue.push_back({YRP_KEY_QUEUESIZE, "5"});
  server.replies[YRP_OP_GETCONNECTORQUEUE] = queue;
  server.replies[YRP_OP_CONNECTORHOLD] = {{YRP_KEY_RETCODE, "0"}};
  server.start();
  quztest::TempDir dir;
  dir.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\nUSERNAME=op\nPASSWORD=pw\n");
  const std::string in = "(connector smsc)> ";
  Terminal t = on_terminal(
      {kQuzclient}, dir.path(), 80,
      {expect("(top)> "), send("help hold"),
       expect("Hold/release current connector.\r\nOnly available in connector context.\r\n"), send("help reschedule"),
       expect("Set the delay until a message will be considered for transmission.\r\nSyntax:\r\nreschedule "
              "<messageid> <delay> (<connector>)\r\nIf delay is 0, the message is sent as soon as possible.Otherwise "
              "it is sent after at least <delay> seconds..The connector name can be added for efficiency."),
       send("help nothing"), expect("No help available on that topic\r\n"), send("queue"),
       expect("Not available in this context\r\n"), send("send 4611"),
       expect("send requires two arguments (recipient and message)\r\n"), send("connector smsc"), expect(in),
       send("help"),
       expect("Current context commands: queue, deleteall, hold, top, move, forceclose\r\nVariables:\r\n"
              "displayentries 10\r\n"),
       send("displayentries 2"), send("queue"),
       expect("Displayed entries: 2 out of 5\r\nID:1 DESTADDR:46101 \r\nID:2 DESTADDR:46102 \r\n"),
       expect(in),
       send("hold ?"), expect("Connector released.\r\n"), send("hold"),
       expect("hold requires one argument (1/0/?)\r\n"), send("move"),
       expect("Usage: move <destination connector>\r\n"), send("forceclose"),
       expect("Usage: forceclose <mode> (mode: 0 => clear, 1 => set and persist, 2 => bounce) (<instance>)\r\n"),
       send("quit"), expect("Bye...\r\n")});
  EXPECT_EQ(t.failed, "") << t.output;
  EXPECT_EQ(t.status, "0");
}

// The exit status of a session: a server that hangs up on a command or
// on the goodbye has lost the session (status 6 and a line on standard
// error, after the command's own failure text); a command the server
// refuses is an answer, and the session ends well.
TEST(QuzclientScripted, LostSessionExitsNonZero)
{
  const std::string lost = "The connection to the server was lost.";
  struct Case {
    int hang_up;             // operation answered by closing, 0 none
    std::string printed;     // what `query 1` prints
    std::string status;
  };
  const Case cases[] = {
      {YRP_OP_QUERYMESSAGE, "Unknown error (-1)\r\n", "6"},
      {YRP_OP_LOGOFF, "No such message\r\n", "6"},
      {0, "No such message\r\n", "0"},
  };
  for (const Case &c : cases) {
    ScriptedServer server;
    server.replies[YRP_OP_QUERYMESSAGE] = {{YRP_KEY_RETCODE, "7"}};
    if (c.hang_up != 0)
      server.hang_up.insert(c.hang_up);
    server.start();
    quztest::TempDir dir;
    dir.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\nUSERNAME=op\nPASSWORD=pw\n");
    Terminal t = on_terminal({kQuzclient}, dir.path(), 80,
                             {expect("(top)> "), send("query 1"), expect(c.printed), expect("(top)> "),
                              send("quit"), expect("Bye...\r\n")});
    EXPECT_EQ(t.failed, "") << c.hang_up << "\n" << t.output;
    EXPECT_EQ(t.status, c.status) << c.hang_up << "\n" << t.output;
    EXPECT_EQ(t.output.find(lost) != std::string::npos, c.status != "0") << c.hang_up << "\n" << t.output;
  }
}

// ---- against quzd ------------------------------------------------------------

/* quzd with a yrp connector for the tools, its global database profile on
 * a throwaway mariadbd, an SMPP connector to the npm "smpp" message centre
 * (which reports every message delivered; the yrp connector asks for a
 * report of every message) and two SMPP connectors to a
 * port nobody listens on, where messages to 99... stay queued. */
class AgainstQuzd : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }

  void SetUp() override
  {
    quztest::MariaDbServer &db = quztest::shared_mariadb();
    ASSERT_TRUE(db.running()) << db.error();
    static int serial = 0;
    std::string prefix = "ct" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_";
    int err = 0;
    db.query("CREATE TABLE " + prefix + "quzsystem (keyname VARCHAR(64), value VARCHAR(255));" + "INSERT INTO " +
                 prefix + "quzsystem VALUES ('quzschema', '46')",
             &err);
    ASSERT_EQ(err, 0);
    std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
    int centre_port = quztest::free_port();
    ASSERT_TRUE(centre.start({"node", js, "smsc", "--port", std::to_string(centre_port), "--timeout", "500"}));
    ASSERT_NE(centre.read_line(60).find("listening"), std::string::npos) << "the node message centre did not start";
    port = quztest::free_port();
    std::string nobody = std::to_string(quztest::free_port());
    auto smpp_out = [](const std::string &name, const std::string &to) {
      return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + to +
             "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=changeme\nINTERFACEVERSION=34\n>\n";
    };
    quzd.write("users", "root pw3 ADMIN\nalice pw1 USER\n");
    // Messages to 99... wait on "spare", whose centre never answers.
    quzd.write("routing", "%99 spare\nyrp smsc\n");
    ASSERT_TRUE(quzd.start("TABLE_PREFIX=" + prefix + "\nDBPROFILE=main\nROUTING=routing\nROUTELOGSIZE=1000\n" +
                           "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db.port()) +
                           "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n" +
                           "CONNECTOR yrp <\nPROTOCOL=YRP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
                           "\nINSTANCES=4\nUSERS=users\nDEFAULT_DLR=1\n>\n" + smpp_out("smsc", std::to_string(centre_port)) +
                           smpp_out("spare", nobody) + smpp_out("spare2", nobody)))
        << quzd.error();
    cfg.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nUSERNAME=root\nPASSWORD=pw3\n");
  }

  /* What the message centre printed so far. */
  std::string centre_events()
  {
    std::string all, line;
    while ((line = centre.read_line(1)) != "")
      all += line + "\n";
    return all;
  }

  quztest::Background centre;
  quztest::QuzdInstance quzd{QUZD_BINARY};
  quztest::TempDir cfg;
  int port = 0;
};

TEST_F(AgainstQuzd, QuzstatDatabaseAndEmptyReports)
{
  struct Case {
    std::vector<std::string> options;
    std::string out;
    std::string status = "0";
  };
  const Case cases[] = {
      // First, while the tool's own session is the only one there has been.
      {{"--entry", "yrp"},
       "Administrator: YES\n"
       "NAME           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
       "yrp                0 IN   YRP      4    1 BOUND       0    0.00    0.00    0.00\n"},
      {{"--db", "-x"},
       "Administrator: YES\n"
       "NAME           INDEX TYPE       DBNAME   INST STATE\n"
       "main               0 MYSQL      quz         1        \n"
       "Instance: 0, state: BOUND\n"},
      {{"--db", "--entry", "nosuch"}, "Administrator: YES\nDatabase profile `nosuch' not found\n", "6"},
      {{"--orvane"}, "Orvane is not configured on this node.\n"},
      {{"--plugin"}, "NAME  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"},
      {{"--groups"}, "NAME  TYPE      CONNECTOR(s)\n"},
      {{"--entry", "nosuch"}, "Administrator: YES\nConnector `nosuch' not found\n", "6"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {kQuzstat};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    Terminal t = on_terminal(argv, cfg.path(), 80);
    EXPECT_EQ(t.status, c.status) << c.options[0] << " " << c.options.back();
    EXPECT_EQ(t.output, c.out) << c.options[0];
  }
}

// Who is connected from where is shown to an administrator for every
// session, to an ordinary user only for its own: with a session of root
// and one of alice held open beside the tool's, alice's detailed table
// counts root's session without its name or address.
TEST_F(AgainstQuzd, QuzstatShowsOtherUsersSessionsToAdministratorsOnly)
{
  struct Held {
    BUFF *fb = nullptr;
    ~Held()
    {
      if (fb != nullptr)
        yrp_close(fb);
    }
  } root, alice;
  for (auto [held, user, password] : {std::tuple{&root, "root", "pw3"}, std::tuple{&alice, "alice", "pw1"}}) {
    held->fb = yrp_connect("127.0.0.1", port);
    ASSERT_NE(held->fb, nullptr);
    ASSERT_EQ(yrp_logon(held->fb, user, password), 0);
    ASSERT_EQ(yrp_read_response(held->fb), 0) << user;
  }
  struct Case {
    std::string user, password;
    int root_names, alice_names, addresses, instances;
  };
  const Case cases[] = {
      // alice's own two sessions (the held one and the tool's) by name;
      // root's counted only.
      {"alice", "pw1", 0, 2, 2, 3},
      {"root", "pw3", 2, 1, 3, 3},
  };
  for (const Case &c : cases) {
    quztest::ProcResult r = quztest::run_process({"env", "QUZDIR=" + cfg.path(), kQuzstat, "--entry", "yrp", "-x",
                                                  "--username", c.user, "--password", c.password});
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "username: root"), static_cast<size_t>(c.root_names)) << c.user << "\n" << r.out;
    EXPECT_EQ(count_of(r.out, "username: alice"), static_cast<size_t>(c.alice_names)) << c.user << "\n" << r.out;
    EXPECT_EQ(count_of(r.out, ", IP: 127.0.0.1"), static_cast<size_t>(c.addresses)) << c.user << "\n" << r.out;
    EXPECT_EQ(count_of(r.out, "Instance: "), static_cast<size_t>(c.instances)) << c.user << "\n" << r.out;
    // No session here is paired by the session proxy: none names a partner.
    EXPECT_EQ(count_of(r.out, "proxy:"), 0u) << c.user << "\n" << r.out;
  }
}

// A listener whose every session is taken answers the tool's logon as
// busy, and the tool says so: the operator is to try again, not to look
// for a fault.
TEST_F(AgainstQuzd, QuzstatOnABusyListenerSaysSo)
{
  std::vector<BUFF *> held;
  for (int i = 0; i < 4; i++) {
    BUFF *fb = yrp_connect("127.0.0.1", port);
    ASSERT_NE(fb, nullptr);
    held.push_back(fb);
    ASSERT_EQ(yrp_logon(fb, "alice", "pw1"), 0);
    ASSERT_EQ(yrp_read_response(fb), 0) << i;
  }
  quztest::ProcResult r = quztest::run_process({"env", "QUZDIR=" + cfg.path(), kQuzstat});
  EXPECT_EQ(r.exit_code(), 5) << r.out << r.err;
  EXPECT_EQ(r.err, "Server busy: every session of its connector is in use; try again later.\n");
  EXPECT_EQ(r.out, "");
  for (BUFF *fb : held)
    yrp_close(fb);
}

Step capture(const std::string &regex) { return {"capture", regex, "", ""}; }
/* Sends the line again after each prompt until the text shows. */
Step until(const std::string &line, const std::string &text, const std::string &prompt)
{
  return {"until", line + "\r", text, prompt};
}

// One operator session: help, sends quoted and unquoted, the query of a
// message delivered to the centre, the contexts, a queue listing, hold,
// reschedule, move, forceclose, delete, refresh with the server's log
// lines, and a line recalled from the history with the up arrow.
TEST_F(AgainstQuzd, QuzclientSession)
{
  const std::string top = "(top)> ";
  Terminal t = on_terminal(
      {kQuzclient}, cfg.path(), 80,
      {expect("Tarvelo client\r\nType \"help\" for more information\r\nAdministrator: YES\r\n"),
       expect(":" + std::to_string(port) + " (top)> "),
       send("help"),
       expect("Contexts: top, connector\r\nGeneral commands: send, query, delete, orphans, reload, refresh, top, "
              "reschedule\r\nCurrent context commands: connector\r\nVariables:\r\ndisplayentries 10\r\n"),
       send("send 4611 \"hello there\""),
       capture("Sent message ok, id=(\\d+)\r\n"),
       send("send 4612 hello there"),
       capture("Sent message ok, id=(\\d+)\r\n"),
       until("query {0}", "Message status: DELIVERED", top),
       send("send 9911 waiting"),
       capture("Sent message ok, id=(\\d+)\r\n"),
       send("connector nosuch"),
       expect("Invalid connector nosuch\r\n"),
       send("instances"),
       expect("Not available in this context\r\n"),
       send("connector spare"),
       expect("(connector spare)> "),
       send("instances"),
       expect("(connector spare)> "),
       send("connector smsc"),
       expect("Not available in this context\r\n"),
       send("displayentries 2"),
       expect("displayentries is now 2\r\n"),
       until("queue", "Displayed entries: 1 out of 1\r\nID:{2} ", "(connector spare)> "),
       send("hold 1"),
       expect("Connector on hold.\r\n"),
       send("hold ?"),
       expect("Connector released.\r\n"),
       send("hold x"),
       expect("Unknown status x.\r\n"),
       send("reschedule {2} 0"),
       expect("Message rescheduled\r\n"),
       send("reschedule 123456789 0 spare"),
       expect("Message `123456789' not found on connector `spare'\r\n"),
       send("move spare2"),
       expect("Moved 1 messages\r\n"),
       send("queue"),
       expect("No entries in queue\r\n"),
       send("top"),
       expect(top),
       send("connector spare2"),
       expect("(connector spare2)> "),
       until("queue", "Displayed entries: 1 out of 1\r\nID:{2} ", "(connector spare2)> "),
       send("forceclose 2"),
       expect("Close returned status 0\r\n"),
       send("delete {2}"),
       expect("Message deleted\r\n"),
       send("delete {2}"),
       expect("No such message\r\n"),
       send("top"),
       send("refresh"),
       // The server's log lines of the refresh, as they were logged.
       expect("Server refreshed\r\nwarn_weak_password: yrp user `root' has a plain-text password, please use "
              "CRYPT_PASSWORD\r\n"),
       expect(top),
       send("help query"),
       expect("Syntax:\r\nquery <message id>\r\n"),
       {"send", "\x1b[A\r", "", ""},
       expect("help query\r\nSyntax:\r\nquery <message id>\r\n"),
       send("frobnicate now"),
       expect("Unknown command `frobnicate'\r\n"),
       send("quit"),
       expect("Bye...\r\n")});
  EXPECT_EQ(t.failed, "") << t.output << quzd.log();
  EXPECT_EQ(t.status, "0");
  // The centre got the quoted text whole and of the unquoted only its
  // first word.
  std::string events = centre_events();
  EXPECT_NE(events.find("\"text\":\"hello there\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"text\":\"hello\""), std::string::npos) << events;
}

// What the server refuses is printed as a refusal, never as a result:
// an ordinary user moving, force-closing, holding or emptying a queue
// (the operator's message stays queued), the route log the server does
// not keep, and a move to a connector that does not exist.
TEST_F(AgainstQuzd, QuzclientTellsRefusals)
{
  const std::string spare = "(connector spare)> ";
  Terminal queued = on_terminal({kQuzclient}, cfg.path(), 80,
                                {expect("(top)> "), send("send 9912 waiting"), expect("Sent message ok, id="),
                                 expect("(top)> "), send("connector spare"), expect(spare),
                                 until("queue", "Displayed entries: 1 out of 1\r\n", spare), send("quit"),
                                 expect("Bye...\r\n")});
  ASSERT_EQ(queued.failed, "") << queued.output << quzd.log();
  Terminal user = on_terminal(
      {kQuzclient, "--username", "alice", "--password", "pw1"}, cfg.path(), 80,
      {expect("Administrator: NO\r\n"), expect("(top)> "), send("routelog"), expect("Operation not available\r\n"),
       send("connector spare"), expect(spare), send("move spare2"), expect("Permission denied\r\n"), expect(spare),
       send("forceclose 2"), expect("Permission denied\r\n"), expect(spare), send("hold 1"),
       expect("Permission denied\r\n"), expect(spare), send("deleteall"), expect("Permission denied\r\n"),
       expect(spare), send("quit"), expect("Bye...\r\n")});
  EXPECT_EQ(user.failed, "") << user.output;
  EXPECT_EQ(user.output.find("Moved"), std::string::npos) << user.output;
  EXPECT_EQ(user.output.find("Close returned"), std::string::npos) << user.output;
  EXPECT_EQ(user.output.find("Message deleted"), std::string::npos) << user.output;
  Terminal admin = on_terminal({kQuzclient}, cfg.path(), 80,
                               {expect("(top)> "), send("connector spare"), expect(spare), send("queue"),
                                expect("Displayed entries: 1 out of 1\r\n"), expect(spare), send("move nosuch"),
                                expect("Could not move messages from spare to nosuch: no such connector\r\n"),
                                send("deleteall"), expect("Message deleted\r\n"), expect(spare), send("queue"),
                                expect("No entries in queue\r\n"), send("quit"), expect("Bye...\r\n")});
  EXPECT_EQ(admin.failed, "") << admin.output;
  EXPECT_EQ(admin.output.find("Moved"), std::string::npos) << admin.output;
}

// Lines the parser refuses end the session like a bad quote, and nothing
// of them runs: a line of 300 characters, eleven arguments, a closing
// quote followed by a letter.
TEST_F(AgainstQuzd, QuzclientRefusesLinesItCannotHold)
{
  const std::string long_line = "send 4611 \"" + std::string(288, 'x') + "\"";
  ASSERT_EQ(long_line.size(), 300u);
  const std::vector<std::string> lines = {long_line, "help a b c d e f g h i j k", "send 4611 \"two words\"x"};
  for (const std::string &line : lines) {
    Terminal t = on_terminal({kQuzclient}, cfg.path(), 80,
                             {expect("(top)> "), send(line), expect("Syntax error\r\nBye...\r\n")});
    EXPECT_EQ(t.failed, "") << line << "\n" << t.output;
    EXPECT_EQ(t.status, "0") << line;
    EXPECT_EQ(t.output.find("Sent message"), std::string::npos) << t.output;
  }
  // Nothing was submitted: the queue is empty and the centre saw none.
  quztest::ProcResult r = quztest::run_process({"env", "QUZDIR=" + cfg.path(), kQuzstat, "--entry", "smsc", "--wide"});
  EXPECT_NE(r.out.find("\nsmsc      0 OUT  SMPP     1    0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      0    0.00    0.00    0.00\n"), std::string::npos) << r.out;
  EXPECT_EQ(centre_events().find("submit_sm"), std::string::npos);
}

// The server going away while the client runs: each command prints its
// failure text, nothing crashes, and quit still ends the session, which
// tells on standard error that it was lost and exits 6.
TEST_F(AgainstQuzd, QuzclientOutlivesTheServer)
{
  Terminal t = on_terminal(
      {kQuzclient}, cfg.path(), 80,
      {expect("(top)> "), send("connector smsc"), expect("(connector smsc)> "),
       {"run", "env QUZDIR=" + quzd.dir() + " QUZLOGDIR=" + quzd.dir() + "/log " + QUZD_BINARY + " --stop", "", ""},
       send("query 1"), expect("Unknown error (-1)\r\n"), send("send 4611 hi"), expect("Problem sending\r\n"),
       send("orphans"), expect("Failed\r\n"), send("refresh"), expect("Problem refreshing\r\n"), send("hold 1"),
       expect("Failed\r\n"), send("move spare"), expect("Failed\r\n"), send("forceclose 0"),
       expect("Close returned status -1\r\nBye...\r\nThe connection to the server was lost.\r\n")});
  EXPECT_EQ(t.failed, "") << t.output;
  EXPECT_EQ(t.status, "6") << t.output;
}

// ---- the README's operator commands ------------------------------------------

// The commands of README.md, "Operating a running server", run as they
// stand there, in a source tree with the operator sample on its own ports
// (namespaces of the test's own, quztest::SampleTree): every command and
// every output shown is looked up in README.md word for word first.
TEST(ReadmeOperator, CommandsRunAsWritten)
{
  const std::string readme = read_file(std::string(QUZ_SOURCE_DIR) + "/README.md");
  auto shown = [&](const std::string &text) {
    std::string block;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      block += "    " + l + "\n";
    EXPECT_NE(readme.find(block), std::string::npos) << "README.md does not show:\n" << block;
    return text;
  };
  quztest::SampleTree tree(QUZ_SOURCE_DIR, QUZ_BUILD_DIR);
  ASSERT_TRUE(tree.ok()) << tree.error();

  // The npm package is installed the way the README's npm ci does it.
  shown("(cd tests/support && npm ci)");
  quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
  std::string centre_line = shown("node tests/support/smpp_e2e.js smsc --port 2775 --timeout 3600 &");
  quztest::Background centre;
  ASSERT_TRUE(centre.start(tree.shell("exec " + centre_line.substr(0, centre_line.size() - 2))));
  ASSERT_NE(centre.read_line(60).find("listening"), std::string::npos) << "the node message centre did not start";

  const std::string env = shown("export QUZDIR=$PWD/etc/operator QUZLOGDIR=$PWD/build/run-operator/log "
                                "QUZ_SPOOLDIR=$PWD/build/run-operator/spool");
  auto run = [&](const std::string &command) { return tree.run(env + " && " + shown(command)); };
  for (const char *command : {"mkdir -p $QUZLOGDIR $QUZ_SPOOLDIR", "build/quzd --verify", "build/quzd"}) {
    quztest::ProcResult r = run(command);
    ASSERT_EQ(r.exit_code(), 0) << command << "\n" << r.out << r.err;
  }

  Terminal stat = on_terminal(tree.shell(env + " && " + shown("build/quzstat")), tree.dir(), 80);
  EXPECT_EQ(stat.status, "0");
  EXPECT_EQ(stat.output,
            shown("Administrator: YES\n"
                  "NAME           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
                  "admin              0 IN   YRP      4    1 BOUND       0    0.00    0.00    0.00\n"
                  "smsc               1 OUT  SMPP     1    0 IDLE        0    0.00    0.00    0.00\n"));

  // The session of the README, line by line.
  for (const char *l : {"127.0.0.1:7701 (top)> connector smsc", "127.0.0.1:7701 (connector smsc)> hold 1",
                        "127.0.0.1:7701 (connector smsc)> send 4670000001 \"hello there\"",
                        "127.0.0.1:7701 (connector smsc)> queue", "127.0.0.1:7701 (connector smsc)> hold 0",
                        "127.0.0.1:7701 (connector smsc)> top", "127.0.0.1:7701 (top)> query 1",
                        "Message status: DELIVERED", "127.0.0.1:7701 (top)> quit"})
    shown(l);
  const std::string top = "127.0.0.1:7701 (top)> ", in = "127.0.0.1:7701 (connector smsc)> ";
  Terminal session = on_terminal(
      tree.shell(env + " && " + shown("build/quzclient")), tree.dir(), 80,
      {expect(top), send("connector smsc"), expect(in), send("hold 1"), expect(shown("Connector on hold.") + "\r\n"),
       send("send 4670000001 \"hello there\""), capture("Sent message ok, id=(\\d+)\r\n"), send("queue"),
       expect(shown("Displayed entries: 1 out of 1") + "\r\nID:{0} DESTADDR:4670000001 MESSAGE:68656C6C6F207468657265 "
                                                      "DLR:1 USERNAME:operator "),
       expect(in), send("hold 0"), expect(shown("Connector released.") + "\r\n"), send("top"), expect(top),
       until("query {0}", "Message status: DELIVERED\r\n", top), send("quit"), expect(shown("Bye...") + "\r\n")});
  EXPECT_EQ(session.failed, "") << session.output;
  EXPECT_EQ(session.status, "0");

  // The message centre's side of it, in the PDU log, through both tools
  // (the server writes its logs out within a second or so).
  quztest::ProcResult pdu;
  for (int i = 0; i < 600; i++) {
    pdu = run("build/quzpdu -f $QUZLOGDIR/pdu.smsc");
    if (pdu.out.find("(DELIVER_SM_RESP) ") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(pdu.out.find("(SUBMIT_SM) "), std::string::npos) << pdu.out;
  EXPECT_NE(pdu.out.find("SHORTMESSAGE:68656C6C6F207468657265"), std::string::npos) << pdu.out;
  quztest::ProcResult lfa = run("build/quzlfa $QUZLOGDIR/pdu.smsc");
  EXPECT_NE(lfa.out.find("outgoing roundtrips"), std::string::npos) << lfa.out;
  // By the connector's name they find the log where the server writes it.
  quztest::ProcResult named = tree.run(env + " && build/quzpdu smsc");
  EXPECT_EQ(named.exit_code(), 0) << named.err;
  EXPECT_EQ(named.out.rfind(pdu.out, 0), 0u) << named.out; // and lines written since, if any
  quztest::ProcResult totals = tree.run(env + " && build/quzlfa --summary -c smsc");
  EXPECT_EQ(totals.exit_code(), 0) << totals.err;
  EXPECT_NE(totals.out.find("Total outgoing roundtrips on connector smsc: "), std::string::npos) << totals.out;
  EXPECT_EQ(totals.out.find("session_update_pdu"), std::string::npos) << totals.out;

  quztest::ProcResult reload = run("build/quzd --reload");
  EXPECT_EQ(reload.exit_code(), 0) << reload.out << reload.err;
  EXPECT_NE(reload.out.find("Server refreshed."), std::string::npos) << reload.out;
  quztest::ProcResult stop = run("build/quzd --stop");
  EXPECT_EQ(stop.exit_code(), 0) << stop.out << stop.err;
  EXPECT_NE(stop.out.find("Server stopped."), std::string::npos) << stop.out;
}

} // namespace
