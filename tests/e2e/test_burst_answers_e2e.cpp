// An application that pipelines, against the incoming UCP, CIMD2 and OIS
// connectors of quzd: after its login it writes a burst of submissions
// with one last small request behind them (a keep-alive where the
// protocol has one) in a single write, and then sends nothing more. Every
// request of the burst is answered, the last one too, while the
// application only waits: no answer is held back until more input comes.
// A CIMD2 logout in that last place is answered too, with the rest,
// before the session ends.
// The application is a python3 script written from the wire layouts
// (tests/support/burst_client.py).
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "ports.h"
#include "quzd_fixture.h"
#include "subprocess.h"

namespace {

struct PipelinedClient {
  const char *name;     // test name suffix
  const char *protocol; // PROTOCOL of the incoming connector, the script's first argument
  const char *last;     // what ends the burst: "keepalive" (an enquiry on OIS) or "logout"
};

// A logout last: its answer, and those before it, leave before the session ends.
const PipelinedClient kClients[] = {{"Ucp", "UCP", "keepalive"},
                                    {"Cimd2", "CIMD2", "keepalive"},
                                    {"Cimd2Logout", "CIMD2", "logout"},
                                    {"Ois", "OIS", "keepalive"}};

void PrintTo(const PipelinedClient &client, std::ostream *os) { *os << client.name; }

// Below the number of answers a reader hands over without waiting for
// the end of its burst, so that only the end of the burst sends them.
constexpr int kSubmissions = 40;

int count_of(const std::string &text, const std::string &part)
{
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    n++;
  return n;
}

class BurstAnswers : public quztest::QuzdTest, public ::testing::WithParamInterface<PipelinedClient> {
protected:
  BurstAnswers() : QuzdTest(QUZD_BINARY, "burst_answers") {}
};

TEST_P(BurstAnswers, APipelinedBurstIsAnsweredInFullWhileThePeerWaits)
{
  const PipelinedClient &p = GetParam();
  int appsport = quztest::free_port();
  // Nothing listens behind "smsc": what the applications submit stays
  // queued there.
  int smscport = quztest::free_port();
  std::ofstream(dir + "/users") << "app1 secr1t\n";
  std::ofstream(dir + "/server.cfg")
      << "SHMKEY=" << key_text() << "\nLOGLEVEL=INFO\nSPOOLDIR=" << dir << "/spool\n"
      << "CONNECTOR apps <\nPROTOCOL=" << p.protocol << "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" << appsport
      << "\nINSTANCES=2\nUSERS=users\nROUTE=smsc\nPDULOG=1\n>\n"
      << "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" << smscport
      << "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=changeme\nRETRYTIME=60\n>\n";
  start_quzd();

  quztest::ProcResult r = quztest::run_process({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/burst_client.py",
                                                p.protocol, std::to_string(appsport), "app1", "secr1t",
                                                std::to_string(kSubmissions), "60", p.last},
                                               "", 180);
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err << all_logs();
  EXPECT_NE(r.out.find("{\"type\": \"done\", \"answered\": " + std::to_string(kSubmissions + 1) + "}"),
            std::string::npos)
      << r.out;
  // Each submission accepted, not only answered.
  EXPECT_GE(count_of(r.out, "\"ok\": true"), kSubmissions) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Protocols, BurstAnswers, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<PipelinedClient> &info) { return info.param.name; });

} // namespace
