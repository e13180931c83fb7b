// quzd with its global database profile served by a plugin library (the
// C library of tests/support/plugins, on a throwaway mariadbd), on the
// SMPP sample with the npm "smpp" package as application and message
// centre: one message leaves its connectorlog and pdulog rows, read back
// with the mariadb client; after the server kills the library's session
// the next statement opens a new one and its rows arrive; a wrong
// password leaves the profile in error and in no log file. Then an
// incoming HTTP connector's URL handlers across `quzd --refresh`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mariadb_server.h"
#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

using quztest::free_port;

std::string script() { return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js"); }

quztest::MariaDbServer &db() { return quztest::shared_mariadb(); }

/* One value through the mariadb command-line client, "" on failure. */
std::string client_value(const std::string &sql)
{
  quztest::ProcResult r =
      quztest::run_process({"mariadb", "-S", db().socket(), "-uroot", "-N", "-B", "quz", "-e", sql}, "", 60);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return r.exit_code() == 0 ? out : "";
}

int client_count(const std::string &sql)
{
  std::string v = client_value(sql);
  return v.empty() ? -1 : std::stoi(v);
}

/* Everything the server's log directory holds. */
std::string all_logs(const std::string &dir)
{
  std::string all;
  for (const auto &e : fs::recursive_directory_iterator(dir + "/log"))
    if (e.is_regular_file())
      all += quztest::read_text(e.path());
  return all;
}

class DbPluginThroughQuzd : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(db().running()) << db().error();
    ASSERT_TRUE(quztest::create_log_tables(db()));
    // The schema version the daemon checks at start.
    int err = 0;
    db().query("DROP TABLE IF EXISTS quzsystem", &err);
    db().query("CREATE TABLE quzsystem (keyname VARCHAR(64), value VARCHAR(255))", &err);
    db().query("INSERT INTO quzsystem VALUES ('quzschema', '46')", &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(centre_.start({"node", script(), "smsc", "--timeout", "250"}));
    std::string line = centre_.read_line(60);
    ASSERT_NE(line.find("listening"), std::string::npos) << "the node message centre did not start: " << line;
    centre_port_ = std::stoi(quztest::json_value(line, "port"));
  }

  void TearDown() override { centre_.stop(); }

  /* The sample with every event and PDU of both connectors logged to the
   * profile "logs", served by the plugin with that password. */
  void configure(quztest::SmppSample &sample, const std::string &password)
  {
    appsport_ = free_port();
    sample.configure(appsport_, centre_port_);
    sample.edit("server.cfg", "IDWINDOW=10000\n",
                std::string("IDWINDOW=10000\nDBPROFILE=logs\n") + "PLUGIN dbp <\nLIBRARY=" + DBPLUGIN_FULL +
                    "\nINSTANCES=2\n>\n" + "DB logs <\nTYPE=MYSQL\nPLUGIN=dbp\nHOST=127.0.0.1\nPORT=" +
                    std::to_string(db().port()) + "\nUSERNAME=quz\nPASSWORD=" + password + "\nDBNAME=quz\n>\n");
    sample.edit("server.cfg", "DLR_TEXT_FORMAT=0\n", "DLR_TEXT_FORMAT=0\nLOGDB_EVENTS=ALL\nPDULOGDB=1\n");
    sample.edit("server.cfg", "IDLETIMEOUT=300\n", "IDLETIMEOUT=300\nLOGDB_EVENTS=ALL\nPDULOGDB=1\n");
  }

  /* One message from the application; the centre's id for it. */
  std::string submit()
  {
    quztest::ProcResult app = quztest::run_process({"node", script(), "app", "--port", std::to_string(appsport_),
                                                    "--user", "app1", "--password", "secret1", "--timeout", "60"},
                                                   "", 90);
    EXPECT_EQ(quztest::json_field(app.out, "submit_sm_resp", "status"), "0") << app.out << app.err;
    return quztest::json_field(app.out, "submit_sm_resp", "id");
  }

  quztest::Background centre_;
  int centre_port_ = -1;
  int appsport_ = -1;
};

TEST_F(DbPluginThroughQuzd, LogRowsThroughThePluginAndAReopenAfterAKill)
{
  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  configure(sample, "quzpass");
  ASSERT_TRUE(sample.start()) << sample.log();

  ASSERT_FALSE(submit().empty());
  // The message went out on "smsc": its events and PDUs are rows now.
  EXPECT_TRUE(quztest::wait_for([] { return client_count("SELECT COUNT(*) FROM pdulog WHERE connector='smsc'") >= 2; },
                                std::chrono::seconds(60)))
      << all_logs(sample.dir());
  EXPECT_TRUE(quztest::wait_for(
      [] { return client_count("SELECT COUNT(*) FROM connectorlog WHERE connector='smsc'") >= 1; },
      std::chrono::seconds(60)))
      << all_logs(sample.dir());
  EXPECT_GE(client_count("SELECT COUNT(*) FROM connectorlog WHERE connector='apps'"), 1);

  // The server ends the library's sessions; the next statements open a
  // new one and their rows arrive.
  std::string ids = client_value("SELECT GROUP_CONCAT(ID) FROM information_schema.PROCESSLIST WHERE USER='quz'");
  ASSERT_FALSE(ids.empty());
  std::stringstream list(ids);
  for (std::string id; std::getline(list, id, ',');)
    client_value("KILL CONNECTION " + id);
  int before = client_count("SELECT COUNT(*) FROM pdulog");
  ASSERT_FALSE(submit().empty());
  EXPECT_TRUE(quztest::wait_for([&] { return client_count("SELECT COUNT(*) FROM pdulog") >= before + 4; },
                                std::chrono::seconds(60)))
      << all_logs(sample.dir());
  EXPECT_NE(client_value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='quz'"), "0");
  sample.stop();
}

TEST_F(DbPluginThroughQuzd, WrongPasswordLeavesTheProfileInErrorAndOutOfTheLogs)
{
  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  configure(sample, "Wr0ngSecret");
  sample.edit("server.cfg", "LOGLEVEL=INFO\n", "LOGLEVEL=DEBUG2\n");
  // The global profile cannot be opened: the daemon does not start.
  quztest::ProcResult r = sample.quzd({"--fg"});
  EXPECT_NE(r.exit_code(), 0);
  std::string logs = all_logs(sample.dir()) + r.out + r.err;
  EXPECT_NE(logs.find("DB profile logs could not be opened, rc=1, errno=1045"), std::string::npos) << logs;
  EXPECT_NE(logs.find("quzd: can't open database profile logs"), std::string::npos) << logs;
  EXPECT_NE(logs.find("quz@127.0.0.1:" + std::to_string(db().port()) + ", quz/***"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Wr0ngSecret"), std::string::npos);
  EXPECT_EQ(client_count("SELECT COUNT(*) FROM pdulog"), 0);
}

// An incoming HTTP connector's URL handlers across refreshes of a running
// quzd: the library is loaded once, stays mapped while its line stays and
// leaves the process with its line.
TEST_F(DbPluginThroughQuzd, UrlHandlersAcrossRefreshes)
{
  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  std::string loads = sample.dir() + "/loads";
  sample.set_launcher({"env", "QUZ_URLHANDLER_LOG=" + loads});
  sample.configure(free_port(), centre_port_);
  sample.edit("server.cfg", "LOGLEVEL=INFO\n", "LOGLEVEL=DEBUG2\n");
  const std::string web = "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://127.0.0.1:" +
                          std::to_string(free_port()) + "/\nINSTANCES=1\n";
  const std::string a = std::string("URLHANDLER=/a/:") + URLHANDLER_A + ":handle_request\n";
  const std::string b = std::string("URLHANDLER=/b/:") + URLHANDLER_B + ":handle_request\n";
  sample.append("server.cfg", web + a + ">\n");
  ASSERT_TRUE(sample.start()) << sample.log();
  auto maps = [&] { return quztest::read_text("/proc/" + std::to_string(sample.pid()) + "/maps"); };
  EXPECT_NE(maps().find(URLHANDLER_A), std::string::npos);

  struct Step {
    const char *what;
    std::string handlers;
    std::string logged;
    int loads_a, loads_b;
    bool a_mapped, b_mapped;
  } const steps[] = {
      {"the same line", a, std::string("web used file `") + URLHANDLER_A + "' func `handle_request' before", 1, 0,
       true, false},
      {"another handler beside it", a + b, std::string("web used file `") + URLHANDLER_A, 1, 1, true, true},
      {"the first line removed", b, std::string("web used file `") + URLHANDLER_B, 1, 1, false, true},
  };
  std::string current = a;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    std::string cfg = quztest::read_text(sample.dir() + "/server.cfg");
    cfg.replace(cfg.find(current), current.size(), s.handlers);
    std::ofstream(sample.dir() + "/server.cfg") << cfg;
    current = s.handlers;
    size_t from = all_logs(sample.dir()).size();
    quztest::ProcResult r = sample.quzd({"--refresh"});
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    std::string logs = all_logs(sample.dir());
    EXPECT_NE(logs.find(s.logged, from), std::string::npos) << logs.substr(from);
    std::string l = quztest::read_text(loads);
    EXPECT_EQ(quztest::count_lines(l, "load a"), s.loads_a) << l;
    EXPECT_EQ(quztest::count_lines(l, "load b"), s.loads_b) << l;
    EXPECT_EQ(maps().find(URLHANDLER_A) != std::string::npos, s.a_mapped);
    EXPECT_EQ(maps().find(URLHANDLER_B) != std::string::npos, s.b_mapped);
  }
  sample.stop();
}

// The sample in etc/dbplugin, with the libraries of this build and the
// test's server in place, passes `quzd --verify`.
TEST_F(DbPluginThroughQuzd, TheSampleConfigurationIsAccepted)
{
  quztest::TempDir dir;
  std::string cfg = quztest::read_text(std::string(QUZ_SOURCE_DIR) + "/etc/dbplugin/server.cfg");
  const std::pair<std::string, std::string> edits[] = {
      {"../../build/lib/dbplugin_mariadb.so", DBPLUGIN_FULL},
      {"../../build/lib/urlhandler.so", URLHANDLER_A},
      {"PORT=3306", "PORT=" + std::to_string(db().port())},
      {"PASSWORD=changeme", "PASSWORD=quzpass"},
      {"SHMKEY=0x51a5e1da", "SHMKEY=0x5" + std::to_string(1000000 + getpid() % 1000000)},
      {"ADDRESS=http://127.0.0.1:8083", "ADDRESS=http://127.0.0.1:" + std::to_string(free_port())},
  };
  for (const auto &e : edits) {
    size_t at = cfg.find(e.first);
    ASSERT_NE(at, std::string::npos) << e.first;
    cfg.replace(at, e.first.size(), e.second);
  }
  fs::create_directories(dir.path() + "/log");
  std::ofstream(dir.path() + "/server.cfg") << cfg;
  quztest::ProcResult r = quztest::run_process(
      {"env", "QUZDIR=" + dir.path(), "QUZLOGDIR=" + dir.path() + "/log", QUZD_BINARY, "--verify"}, "", 120);
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err << quztest::read_text(dir.path() + "/log/general");
}

} // namespace
