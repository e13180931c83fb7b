// A message centre that answers part of a full window in one write and
// closes the connection at once, behind each windowed driver of quzd
// (SMPP, UCP, CIMD2, OIS), the centres being the node peers of
// tests/support, written from the protocol descriptions. Every answer the
// centre wrote before its close is read and recorded: only the messages it
// left unanswered reach it a second time, on the next connection; each
// answered one reaches it exactly once. Applications submit over HTTP
// (curl).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "node_peer.h"
#include "quzd_fixture.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

struct WindowedCentre {
  const char *name;     // test name suffix
  const char *protocol; // PROTOCOL of the outgoing connector
  const char *script;   // tests/support/<script>
  const char *mode;     // the script's centre mode
  const char *password; // what the centre expects from user "quz"
};

const WindowedCentre kCentres[] = {
    {"Smpp", "SMPP", "smpp_e2e.js", "smsc", "changeme"},
    {"Ucp", "UCP", "ucp_peer.js", "smsc", "changeme"},
    {"Cimd2", "CIMD2", "cimd2_peer.js", "smsc", "changeme"},
    {"Ois", "OIS", "ois_peer.js", "sink", "change"},
};

void PrintTo(const WindowedCentre &centre, std::ostream *os) { *os << centre.name; }

// The window, all of it sent before the centre answers, and the answers
// the centre writes before it closes.
constexpr int kWindow = 60;
constexpr int kAnswered = 45;

std::string dest_of(int i)
{
  char text[16];
  snprintf(text, sizeof text, "467000%04d", i);
  return text;
}

class WindowedClose : public quztest::QuzdTest, public ::testing::WithParamInterface<WindowedCentre> {
protected:
  WindowedClose() : QuzdTest(QUZD_BINARY, "windowed_close") {}
  void TearDown() override
  {
    QuzdTest::TearDown();
    centre.stop();
  }

  quztest::Background centre;
  int webport = 0;
  // Destinations in the order the centre received them, and the lines.
  std::vector<std::string> received;
  std::string centre_out;
  int burst_at = -1; // how many submissions came before the burst

  void configure(int smscport)
  {
    const WindowedCentre &p = GetParam();
    webport = quztest::free_port();
    std::ofstream(dir + "/users") << "app1 secret1\n";
    std::ofstream(dir + "/routing") << "web smsc\n";
    std::ofstream(dir + "/server.cfg")
        << "SHMKEY=" << key_text() << "\nLOGLEVEL=INFO\nSPOOLDIR=" << dir << "/spool\nROUTING=routing\n"
        << "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" << webport
        << "\nINSTANCES=4\nUSERS=users\n>\n"
        << "CONNECTOR smsc <\nPROTOCOL=" << p.protocol << "\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" << smscport
        << "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=" << p.password << "\nWINDOWSIZE=" << kWindow
        << "\nRETRYTIME=1\nPDULOG=1\n>\n";
  }

  // Reads the centre's lines until pred holds on what was received, or
  // until nothing came for 120 s (a busy machine is slow, a stuck server
  // silent).
  template <typename Pred> bool read_until(Pred pred)
  {
    static const std::regex submit("\"type\":\"submit(_sm)?\".*\"(dest|adc)\":\"([0-9]+)\"");
    return quztest::read_lines_until(centre, pred, [&](const std::string &line) {
      centre_out += line + "\n";
      std::smatch m;
      if (std::regex_search(line, m, submit))
        received.push_back(m[3]);
      else if (line.find("\"burst_closed\"") != std::string::npos)
        burst_at = (int)received.size();
    });
  }

  int count(const std::string &dest) const
  {
    int n = 0;
    for (const auto &d : received)
      n += d == dest;
    return n;
  }
};

TEST_P(WindowedClose, AnswersWrittenBeforeTheCloseAreRecorded)
{
  const WindowedCentre &p = GetParam();
  int smscport = quztest::free_port();
  std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, p.script);
  quztest::start_peer(centre,
                      {"node", js, p.mode, "--port", std::to_string(smscport), "--user", "quz", "--password",
                       p.password, "--burst-close", std::to_string(kWindow) + "," + std::to_string(kAnswered),
                       "--timeout", "900"},
                      "\"listening\"");
  configure(smscport);
  start_quzd();

  std::string query = "USERNAME=app1&PASSWORD=secret1&MESSAGE=window";
  for (int i = 0; i < kWindow; i++)
    query += "&DESTADDR=" + dest_of(i);
  quztest::CurlReply r = quztest::curl({"http://127.0.0.1:" + std::to_string(webport) + "/bin/send?" + query});
  ASSERT_EQ(r.status, 200) << r.body << r.err;

  // The whole window, then the burst; the unanswered ones come again.
  ASSERT_TRUE(read_until([&] { return burst_at >= 0; })) << centre_out << all_logs();
  ASSERT_EQ(burst_at, kWindow) << centre_out;
  std::vector<std::string> answered(received.begin(), received.begin() + kAnswered);
  std::vector<std::string> unanswered(received.begin() + kAnswered, received.begin() + kWindow);
  ASSERT_TRUE(read_until([&] {
    for (const auto &d : unanswered)
      if (count(d) < 2)
        return false;
    return true;
  })) << centre_out;
  // One more message, queued after the retried ones: once it is through,
  // whatever quzd was going to send again has been sent.
  r = quztest::curl({"http://127.0.0.1:" + std::to_string(webport) +
                     "/bin/send?USERNAME=app1&PASSWORD=secret1&MESSAGE=last&DESTADDR=4670009999"});
  ASSERT_EQ(r.status, 200) << r.body << r.err;
  ASSERT_TRUE(read_until([&] { return count("4670009999") == 1; })) << centre_out;

  std::string twice;
  for (const auto &d : answered)
    if (count(d) != 1)
      twice += " " + d + "x" + std::to_string(count(d));
  EXPECT_EQ(twice, "") << "answered before the close, yet sent again";
  for (const auto &d : unanswered)
    EXPECT_EQ(count(d), 2) << d;
  EXPECT_EQ(received.size(), (size_t)(kWindow + (kWindow - kAnswered) + 1)) << centre_out;
}

INSTANTIATE_TEST_SUITE_P(Drivers, WindowedClose, ::testing::ValuesIn(kCentres),
                         [](const ::testing::TestParamInfo<WindowedCentre> &info) { return info.param.name; });

} // namespace
