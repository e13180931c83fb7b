// Applications of the windowed drivers (SMPP, UCP, CIMD2, OIS) and how
// their sessions end and share work:
// - Across `quzd --refresh`, which closes every session, what a session
//   has taken is answered before its connection closes, so that the
//   application never sends again a message quzd has already stored and
//   sent on. A script plugin (tests/support/yoz_server.py) holds a
//   submission in its intake for as long as the test wants.
// - Of two SMPP sessions of one user, one whose peer stopped reading is
//   passed over: the user's receipts go to the one that reads.
// The applications are the python3 clients of
// tests/support/hostile_clients.py (frames built from the protocols' wire
// descriptions) and the npm "smpp" package; so is the message centre
// behind quzd (tests/support/smpp_e2e.js smsc).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "node_peer.h"
#include "ports.h"
#include "quzd_fixture.h"
#include "subprocess.h"
#include "wait_for.h"

namespace {

struct Driver {
  const char *name;     // test name suffix
  const char *protocol; // PROTOCOL of the applications' connector
  const char *proto;    // hostile_clients.py --proto
  const char *password; // app1's (OIS passwords have six characters)
};

const Driver kDrivers[] = {
    {"Smpp", "SMPP", "smpp", "secret1"},
    {"Ucp", "UCP", "ucp", "secret1"},
    {"Cimd2", "CIMD2", "cimd2", "secret1"},
    {"Ois", "OIS", "ois", "secr1t"},
};

void PrintTo(const Driver &driver, std::ostream *os) { *os << driver.name; }

const std::string kClients = std::string(QUZ_SOURCE_DIR) + "/tests/support/hostile_clients.py";
const std::string kScriptServer = std::string(QUZ_SOURCE_DIR) + "/tests/support/yoz_server.py";

std::string read_text(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AppSessions : public quztest::QuzdTest {
protected:
  explicit AppSessions(const Driver &d) : QuzdTest(QUZD_BINARY, "app_sessions"), driver(d) {}
  void TearDown() override
  {
    QuzdTest::TearDown();
    centre.stop();
  }

  const Driver driver;
  quztest::Background centre;
  int appsport = 0;
  std::vector<std::string> received; // destinations, in the order the centre got them
  std::string centre_out;

  // quzd with the applications' connector (lines added to its section,
  // sections before it in head) and the centre behind "smsc".
  void start(const std::string &loglevel, const std::string &head, const std::string &apps_lines)
  {
    const Driver &d = driver;
    int smscport = quztest::free_port();
    quztest::start_smpp_centre(centre, QUZ_SOURCE_DIR, smscport);
    appsport = quztest::free_port();
    std::ofstream(dir + "/users") << "app1 " << d.password << "\n";
    std::ofstream(dir + "/routing") << "apps smsc\n";
    std::ofstream(dir + "/server.cfg")
        << "SHMKEY=" << key_text() << "\nLOGLEVEL=" << loglevel << "\nSPOOLDIR=" << dir
        << "/spool\nROUTING=routing\n"
        << head << "CONNECTOR apps <\nPROTOCOL=" << d.protocol << "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" << appsport
        << "\nINSTANCES=4\nUSERS=users\nLOGINTIMEOUT=600\nIDLETIMEOUT=600\n"
        << apps_lines << ">\n"
        << "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" << smscport
        << "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=changeme\nWINDOWSIZE=10\nRETRYTIME=1\n>\n";
    start_quzd();
  }

  std::vector<std::string> client(const std::string &mode, std::vector<std::string> more = {})
  {
    std::vector<std::string> argv = {"python3", kClients, mode, "--proto", driver.proto, "--port",
                                     std::to_string(appsport), "--user", "app1", "--password", driver.password};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  // Reads the centre's lines until pred holds, or until nothing came for
  // 120 s (a busy machine is slow, a stuck server silent).
  template <typename Pred> bool read_until(Pred pred)
  {
    static const std::regex submit("\"type\":\"submit_sm\".*\"dest\":\"([0-9]+)\"");
    return quztest::read_lines_until(centre, pred, [&](const std::string &line) {
      centre_out += line + "\n";
      std::smatch m;
      if (std::regex_search(line, m, submit))
        received.push_back(m[1]);
    });
  }

  int count(const std::string &dest) const
  {
    int n = 0;
    for (const auto &d : received)
      n += d == dest;
    return n;
  }

  // One more message after everything else, to the stream's first
  // destination: once the centre has it, the queue ahead of it has been
  // sent, and whatever was to come twice has come.
  void last_message()
  {
    int before = count("4670100000");
    quztest::ProcResult r = quztest::run_process(client("stream", {"--count", "1", "--window", "1"}), "", 180);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err << all_logs();
    ASSERT_TRUE(read_until([&] { return count("4670100000") > before; })) << centre_out << all_logs();
  }
};

class Refresh : public AppSessions, public ::testing::WithParamInterface<Driver> {
protected:
  Refresh() : AppSessions(GetParam()) {}
};
// One suite per behaviour, so that CTest runs them side by side.
class RefreshAnswers : public Refresh {};
class RefreshResends : public Refresh {};

// The submission is read whole and in its intake (a plugin holds it there)
// when the refresh asks every session to close; the plugin then lets it
// through. Its answer, with the message's id, still reaches the client
// before the connection closes, and the centre gets the message once.
TEST_P(RefreshAnswers, ASubmissionInItsIntakeIsAnswered)
{
  const std::string go = dir + "/go";
  const std::string record = dir + "/gate.record";
  std::ofstream(dir + "/gate.pl") << R"({"mask": [1], "mode": "gated", "go": ")" << go << R"(", "record": ")"
                                  << record << R"("})";
  ASSERT_NO_FATAL_FAILURE(start("DEBUG",
                                "PLUGIN gate <\nLIBRARY=" + dir + "/gate.pl\nSERVER=" + kScriptServer +
                                    "\nINSTANCES=1\n>\n",
                                "PLUGIN=gate\n"));
  quztest::Background app;
  ASSERT_TRUE(app.start(client("client")));
  std::string line = app.read_line(120);
  ASSERT_NE(line.find("\"ok\": true"), std::string::npos) << line << all_logs();
  ASSERT_TRUE(quztest::wait_for([&] { return read_text(record).find("\"before_receive\"") != std::string::npos; },
                                std::chrono::seconds(120)))
      << read_text(record) << all_logs();

  quztest::ProcResult refreshed;
  std::thread refresh([&] { refreshed = quzd({"--refresh"}); });
  // The count of sessions still open follows the request to close them.
  bool asked = wait_for_log("connector_gentlecloseall: count=", 120);
  std::ofstream(go) << "go\n";
  line = app.read_line(120);
  refresh.join();
  ASSERT_TRUE(asked) << all_logs();
  EXPECT_EQ(refreshed.exit_code(), 0) << refreshed.out << refreshed.err;
  EXPECT_NE(line.find("\"ok\": true"), std::string::npos) << line << all_logs();
  EXPECT_EQ(line.find("\"id\": \"\""), std::string::npos) << line;
  EXPECT_EQ(line.find("\"id\": null"), std::string::npos) << line;

  ASSERT_NO_FATAL_FAILURE(last_message());
  EXPECT_EQ(count("4670000001"), 1) << centre_out;
}

// An application submits steadily, a window of requests always
// unanswered, when a refresh closes its session; it sends again, on a new
// session, only what was not accepted. Each message reaches the centre
// exactly once: none that was taken went unanswered.
TEST_P(RefreshResends, SubmissionsUnderwayAreEachDeliveredOnce)
{
  const std::string go = dir + "/go";
  ASSERT_NO_FATAL_FAILURE(start("INFO", "", ""));
  quztest::Background app;
  // New messages until the refresh is over; from its second session on,
  // the application waits for that too before it connects.
  ASSERT_TRUE(app.start(client("stream", {"--go", go, "--rate", "300", "--timeout", "600"})));
  std::string line = app.read_line(120);
  ASSERT_NE(line.find("\"session\""), std::string::npos) << line << all_logs();
  ASSERT_TRUE(read_until([&] { return received.size() >= 50; })) << centre_out << all_logs();
  quztest::ProcResult refreshed = quzd({"--refresh"});
  EXPECT_EQ(refreshed.exit_code(), 0) << refreshed.out << refreshed.err;
  std::ofstream(go) << "go\n";
  std::string out;
  for (line = app.read_line(300); !line.empty(); line = app.read_line(300)) {
    out += line + "\n";
    if (line.find("\"type\": \"stream\"") != std::string::npos)
      break;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"begun\": ([0-9]+), \"answered\": ([0-9]+)"))) << out;
  const int begun = std::stoi(m[1]);
  EXPECT_EQ(std::stoi(m[2]), begun) << out << all_logs();
  // The refresh did end the session under way.
  EXPECT_NE(out.find("\"n\": 2"), std::string::npos) << out;

  ASSERT_NO_FATAL_FAILURE(last_message());
  std::string wrong;
  for (int i = 0; i < begun; i++) {
    char dest[16];
    snprintf(dest, sizeof dest, "46701%05d", i);
    if (count(dest) != (i == 0 ? 2 : 1))
      wrong += std::string(" ") + dest + "x" + std::to_string(count(dest));
  }
  EXPECT_EQ(wrong, "") << "of " << begun << "\n" << out;
  // Whether a message came twice through the applications' side or the
  // centre's: the centre's sessions show in its lines.
  if (!wrong.empty())
    std::ofstream(dir + "/centre.out") << centre_out;
}

// Two SMPP sessions of one user: one has stopped reading and is backed up
// (its client sends requests and reads none of their answers, with a small
// receive buffer, until quzd stops reading it), the other reads. A receipt
// for the user reaches the session that reads.
class StuckSession : public AppSessions {
protected:
  StuckSession() : AppSessions(kDrivers[0]) {}
};

TEST_F(StuckSession, ReceiptsGoToTheSessionThatReads)
{
  ASSERT_NO_FATAL_FAILURE(start("INFO", "", ""));
  quztest::Background stuck;
  ASSERT_TRUE(stuck.start(client("noread", {"--timeout", "900"})));
  std::string line = stuck.read_line(120);
  ASSERT_NE(line.find("\"ok\": true"), std::string::npos) << line << all_logs();
  line = stuck.read_line(600);
  ASSERT_NE(line.find("\"stalled\": true"), std::string::npos) << line << all_logs();

  const std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
  for (int i = 0; i < 3; i++) {
    quztest::ProcResult r =
        quztest::run_process({"node", js, "app", "--port", std::to_string(appsport), "--user", "app1", "--password",
                              driver.password, "--wait-receipt", "--timeout", "300"},
                             "", 360);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err << all_logs();
    EXPECT_NE(r.out.find("\"esm_class\":4"), std::string::npos) << r.out;
  }
}

std::string driver_name(const ::testing::TestParamInfo<Driver> &info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Drivers, RefreshAnswers, ::testing::ValuesIn(kDrivers), driver_name);
INSTANTIATE_TEST_SUITE_P(Drivers, RefreshResends, ::testing::ValuesIn(kDrivers), driver_name);

} // namespace
