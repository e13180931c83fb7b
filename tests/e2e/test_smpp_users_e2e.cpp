// What the users file gives a user, seen through quzd with the npm
// package "smpp" as application and message centre on loopback: a user's
// THROUGHPUT slows its own submissions; its SATPOOL_CREATE puts a pool
// address on what it sends and its ROUTESAT brings the reply to that
// address back to it; its ROUTEDLR sends its receipts to another
// connector and its DLR_DELAY holds them there for that long.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"

namespace {

using quztest::free_port;
using quztest::json_field;

std::string script() { return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js"); }

/* The first line a background peer prints, with its port; -1 when none. */
int peer_port(quztest::Background &peer)
{
  std::string first = peer.read_line(60);
  size_t at = first.find("\"port\":");
  EXPECT_NE(at, std::string::npos) << "the node message centre did not start: " << first;
  return at == std::string::npos ? -1 : std::stoi(first.substr(at + 7));
}

/* Lines of a background peer until one of the given type; "" when none
 * came within secs seconds of silence. */
std::string line_of(quztest::Background &peer, const std::string &type, int secs)
{
  for (std::string line; !(line = peer.read_line(secs)).empty();)
    if (line.find("\"type\":\"" + type + "\"") != std::string::npos)
      return line;
  return "";
}

class UserThroughput : public ::testing::TestWithParam<const char *> {};

// Ten submissions of a user limited to two a second: the last answer
// cannot come before three seconds have passed since the first
// submission, and the server warns that it keeps slowing that user. All
// ten are sent at once, so that the next one always waits while the user
// is slowed, however slowly a busy machine runs the application; half a
// second between them leaves the server time to handle each before the
// next is due (a submission that finds no wait ends the slowing, and the
// warning with it).
TEST_P(UserThroughput, SlowsTheUsersSubmissions)
{
  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  int appsport = free_port();
  sample.configure(appsport, free_port()); // the centre is away: messages wait in the queue
  sample.edit("server.cfg", "LOGLEVEL=INFO\n", "LOGLEVEL=INFO\nTHROTTLE_WARNING_LIMIT=1\n");
  sample.edit("users", "app1 secret1\n", std::string("app1 secret1 ") + GetParam() + "=2\n");
  ASSERT_TRUE(sample.start()) << sample.log();

  quztest::ProcResult app = quztest::run_process({"node", script(), "bulk", "--port", std::to_string(appsport),
                                                  "--user", "app1", "--password", "secret1", "--count", "10",
                                                  "--window", "10", "--timeout", "100"},
                                                 "", 120);
  ASSERT_EQ(json_field(app.out, "bulk_done", "ok"), "10") << app.out << app.err;
  EXPECT_GE(std::stol(json_field(app.out, "bulk_done", "ms")), 2900) << app.out;
  // quzd flushes its logs about once a second.
  EXPECT_TRUE(sample.wait_for_log("sustained (>1 secs) throttling active (type=user:app1)", 60)) << sample.log();
}

INSTANTIATE_TEST_SUITE_P(Keys, UserThroughput, ::testing::Values("THROUGHPUT", "THROUGHPUT_IN"));

// The user's pool gives its message a sender from the pool; the
// handset's reply to that address comes back to the user with the
// user's own address restored, through the user's ROUTESAT.
TEST(UserSettings, ReplyComesBackThroughTheUsersPool)
{
  quztest::Background smsc;
  ASSERT_TRUE(smsc.start({"node", script(), "smsc", "--mo", "yes please", "--timeout", "150"}));
  int smscport = peer_port(smsc);
  ASSERT_GT(smscport, 0);
  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  int appsport = free_port();
  sample.configure(appsport, smscport);
  sample.edit("server.cfg", "WINDOWSIZE=10\n", "WINDOWSIZE=10\nSATPOOL_LOOKUP_IN=replies\n");
  sample.append("server.cfg", "SATPOOL replies <\nADDRESSRANGE=4600000-4600009\n>\n");
  sample.edit("users", "app1 secret1\n", "app1 secret1 SATPOOL_CREATE=replies,ROUTESAT=apps\n");
  ASSERT_TRUE(sample.start()) << sample.log();

  quztest::ProcResult app = quztest::run_process({"node", script(), "app", "--port", std::to_string(appsport),
                                                  "--user", "app1", "--password", "secret1", "--wait-mo",
                                                  "--timeout", "60"},
                                                 "", 90);
  std::string sent = line_of(smsc, "submit_sm", 30);
  std::string source = json_field(sent, "submit_sm", "source");
  EXPECT_TRUE(source >= "4600000" && source <= "4600009" && source.size() == 7) << sent;
  EXPECT_EQ(app.exit_code(), 0) << app.out << sample.log();
  // The reply, not the receipt that may come before it.
  std::string reply;
  std::istringstream lines(app.out);
  for (std::string line; reply.empty() && std::getline(lines, line);)
    if (json_field(line, "deliver_sm", "esm_class") == "0")
      reply = line;
  EXPECT_EQ(json_field(reply, "deliver_sm", "text"), "yes please") << app.out;
  EXPECT_EQ(json_field(reply, "deliver_sm", "source"), "4670123456") << app.out;
  EXPECT_EQ(json_field(reply, "deliver_sm", "dest"), "12345") << app.out;
}

// The receipt of a user with ROUTEDLR naming another incoming connector
// reaches the user's session there, not before its DLR_DELAY has passed
// since the centre sent it (the server holds none otherwise).
TEST(UserSettings, ReceiptTakesTheUsersRouteAndDelay)
{
  quztest::Background smsc;
  ASSERT_TRUE(smsc.start({"node", script(), "smsc", "--timeout", "150"}));
  int smscport = peer_port(smsc);
  ASSERT_GT(smscport, 0);
  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  int appsport = free_port(), reportsport = free_port();
  sample.configure(appsport, smscport);
  sample.edit("server.cfg", "LOGLEVEL=INFO\n", "LOGLEVEL=INFO\nDLR_DELAY=0\n");
  sample.append("server.cfg", "CONNECTOR reports <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                  std::to_string(reportsport) + "\nINSTANCES=2\nUSERS=users\n>\n");
  sample.edit("users", "app1 secret1\n", "app1 secret1 ROUTEDLR=reports,DLR_DELAY=2.5\n");
  ASSERT_TRUE(sample.start()) << sample.log();

  quztest::Background receiver;
  ASSERT_TRUE(receiver.start({"node", script(), "app", "--port", std::to_string(reportsport), "--user", "app1",
                              "--password", "secret1", "--submit", "0", "--wait-receipt", "--timeout", "60"}));
  ASSERT_NE(line_of(receiver, "bind_resp", 30), "");
  quztest::ProcResult app = quztest::run_process({"node", script(), "app", "--port", std::to_string(appsport),
                                                  "--user", "app1", "--password", "secret1"},
                                                 "", 60);
  std::string id = json_field(app.out, "submit_sm_resp", "id");
  ASSERT_FALSE(id.empty()) << app.out;

  std::string receipt = line_of(receiver, "deliver_sm", 60);
  ASSERT_NE(receipt, "") << sample.log();
  EXPECT_NE(json_field(receipt, "deliver_sm", "text").find("id:" + id + " "), std::string::npos) << receipt;
  std::string sent = line_of(smsc, "receipt_sent", 30);
  ASSERT_NE(sent, "");
  long held = std::stol(json_field(receipt, "deliver_sm", "t")) - std::stol(json_field(sent, "receipt_sent", "t"));
  EXPECT_GE(held, 2400) << receipt << "\n" << sent;
}

} // namespace
