// A graceful stop of quzd while its window to the message centre is full,
// with the npm package "smpp" as application and message centre: the
// outgoing instance takes no new entry, waits for the answers to what it
// has sent, unbinds once and does not bind again; after a restart on the
// same store every acknowledged message reaches the centre, and none
// that the centre answered is sent again. When the answers never come,
// the stop waits OPSENTEXPIRES for them and the unanswered entries go
// back to their queue, to be sent after the restart, never failed.
// A refresh closes the session to the centre in the same way, and the
// instance binds again only once every session is closed.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"

namespace {

using quztest::free_port;
using quztest::json_value;

std::string script() { return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js"); }

bool is(const std::string &line, const std::string &type)
{
  return line.find("\"type\":\"" + type + "\"") != std::string::npos;
}

/* What the centre reported, event by event. */
struct Centre {
  quztest::Background peer;
  int port = -1;
  int sessions = 0, closes = 0, binds = 0, unbinds = 0, released = -1;
  std::map<std::string, int> answered; // text -> submissions answered with an id
  std::map<std::string, int> seen;     // text -> submissions received

  void take(const std::string &line)
  {
    sessions += is(line, "session");
    closes += is(line, "close");
    binds += is(line, "bind");
    unbinds += is(line, "unbind");
    if (is(line, "submit_sm"))
      answered[json_value(line, "text")]++;
    if ((is(line, "submit_sm") && json_value(line, "late") != "true") || is(line, "held"))
      seen[json_value(line, "text")]++;
    if (is(line, "released"))
      released = std::stoi(json_value(line, "count"));
  }
  /* Reads events until one satisfies done; false after a minute of
   * silence. */
  template <class Done> bool until(Done done)
  {
    while (!done()) {
      std::string line = peer.read_line(60);
      if (line.empty())
        return false;
      take(line);
    }
    return true;
  }
};

std::string text_of(int i)
{
  char t[8];
  snprintf(t, sizeof t, "m%04d", i);
  return t;
}

// Parameters: the session state machine on; the centre answers during
// the stop.
class SmppStop : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(SmppStop, SendsNothingTwiceAndFailsNothing)
{
  const bool csm = std::get<0>(GetParam()), answers = std::get<1>(GetParam());
  const int count = 60, first = 20, window = 10;
  Centre centre;
  ASSERT_TRUE(centre.peer.start(
      {"node", script(), "smsc", "--hold-after", std::to_string(first), "--timeout", "280"}));
  std::string line = centre.peer.read_line(60);
  ASSERT_TRUE(is(line, "listening")) << "the node message centre did not start: " << line;
  centre.port = std::stoi(json_value(line, "port"));

  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  int appsport = free_port();
  sample.configure(appsport, centre.port);
  // Unanswered operations are waited for this long at the stop; what
  // goes back to the queue is sent again a second after the restart.
  sample.edit("server.cfg", "IDLETIMEOUT=300\n",
              std::string("IDLETIMEOUT=300\nRETRYTIME=1\nOPSENTEXPIRES=") + (answers ? "60" : "3") + "\n" + (csm ? "CSM=1\n" : ""));
  ASSERT_TRUE(sample.start()) << sample.log();

  quztest::ProcResult app = quztest::run_process(
      {"node", script(), "bulk", "--port", std::to_string(appsport), "--user", "app1", "--password", "secret1",
       "--count", std::to_string(count), "--window", "50", "--timeout", "100"},
      "", 120);
  ASSERT_EQ(quztest::json_field(app.out, "bulk_done", "ok"), std::to_string(count)) << app.out << app.err;

  // The window to the centre is full of unanswered submissions.
  ASSERT_TRUE(centre.until([&] { return (int)centre.seen.size() == first + window; })) << sample.log();
  size_t from = sample.log().size();
  ASSERT_EQ(kill(sample.pid(), SIGTERM), 0);
  ASSERT_TRUE(sample.wait_for_log("waiting for 10 outstanding answers", 60, from)) << sample.log().substr(from);
  if (answers) {
    ASSERT_EQ(kill(centre.peer.pid(), SIGUSR2), 0);
  }
  ASSERT_NE(sample.wait_exit(120), -1) << sample.log().substr(from);
  ASSERT_TRUE(centre.until([&] { return centre.sessions > 0 && centre.closes == centre.sessions; }));
  if (!answers) {
    // Too late for the server: these answers find their session closed.
    ASSERT_EQ(kill(centre.peer.pid(), SIGUSR2), 0);
    ASSERT_TRUE(centre.until([&] { return centre.released >= 0; }));
  }
  // One session, ended by one unbind, and no bind after it.
  EXPECT_EQ(centre.binds, 1) << sample.log().substr(from);
  EXPECT_EQ(centre.unbinds, 1) << sample.log().substr(from);
  // An entry cut before the stop while the window was full may still go
  // out during it, after the held ones.
  if (answers)
    EXPECT_GE(centre.released, window);
  else
    EXPECT_EQ(centre.released, 0);
  EXPECT_GE((int)centre.answered.size(), answers ? first + window : first);

  // The rest after a restart on the same store.
  ASSERT_TRUE(sample.start()) << sample.log();
  ASSERT_TRUE(centre.until([&] { return (int)centre.answered.size() == count; })) << sample.log();
  sample.stop();
  ASSERT_TRUE(centre.until([&] { return centre.closes == centre.sessions; }));
  // Each text answered once: none failed, none sent again after its
  // answer. One that the centre never answered during the stop comes
  // again after the restart; with every answer given, nothing does.
  std::string wrong;
  for (int i = 1; i <= count; i++) {
    std::string t = text_of(i);
    if (centre.answered[t] != 1 || centre.seen[t] > (answers ? 1 : 2))
      wrong += " " + t + ":" + std::to_string(centre.answered[t]) + "/" + std::to_string(centre.seen[t]);
  }
  EXPECT_EQ(wrong, "") << "texts answered/received other than once\n" << sample.log().substr(from, 8000);
}

INSTANTIATE_TEST_SUITE_P(StateMachineAndAnswers, SmppStop,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>> &info) {
                           return std::string(std::get<0>(info.param) ? "Csm" : "Loop") +
                                  (std::get<1>(info.param) ? "Answered" : "Unanswered");
                         });

// A refresh while the centre answers slowly and a backlog waits for it:
// the outgoing instance sends nothing new, waits for the answers to what
// it has sent, unbinds, and binds again only after every session is
// closed. It used to bind again at once (or, with the state machine, go
// on sending) and fill a new window, which the refresh then cut off
// unanswered: those entries went to the centre twice.
class SmppRefresh : public ::testing::TestWithParam<bool> {};

TEST_P(SmppRefresh, SendsNothingTwice)
{
  const bool csm = GetParam();
  const int count = 300;
  Centre centre;
  // Each answer comes 300 ms late: with a window of ten the backlog takes
  // longer to send than the refresh waits for the outgoing sessions.
  ASSERT_TRUE(centre.peer.start({"node", script(), "smsc", "--answer-delay", "300", "--timeout", "280"}));
  std::string line = centre.peer.read_line(60);
  ASSERT_TRUE(is(line, "listening")) << "the node message centre did not start: " << line;
  centre.port = std::stoi(json_value(line, "port"));

  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  int appsport = free_port();
  sample.configure(appsport, centre.port);
  sample.edit("server.cfg", "IDLETIMEOUT=300\n", std::string("IDLETIMEOUT=300\nRETRYTIME=1\n") + (csm ? "CSM=1\n" : ""));
  ASSERT_TRUE(sample.start()) << sample.log();

  quztest::ProcResult app = quztest::run_process(
      {"node", script(), "bulk", "--port", std::to_string(appsport), "--user", "app1", "--password", "secret1",
       "--count", std::to_string(count), "--window", "50", "--timeout", "100"},
      "", 120);
  ASSERT_EQ(quztest::json_field(app.out, "bulk_done", "ok"), std::to_string(count)) << app.out << app.err;
  ASSERT_TRUE(centre.until([&] { return (int)centre.seen.size() >= 20; })) << sample.log();

  size_t from = sample.log().size();
  quztest::ProcResult refreshed = sample.quzd({"--refresh"});
  EXPECT_EQ(refreshed.exit_code(), 0) << refreshed.out << refreshed.err;
  ASSERT_TRUE(centre.until([&] { return (int)centre.seen.size() == count; })) << sample.log().substr(from);
  sample.stop();
  ASSERT_TRUE(centre.until([&] { return centre.sessions > 0 && centre.closes == centre.sessions; }));
  // The refresh logged the session out rather than cutting it off.
  EXPECT_GE(centre.unbinds, 1);
  std::string wrong;
  for (int i = 1; i <= count; i++) {
    std::string t = text_of(i);
    if (centre.seen[t] != 1)
      wrong += " " + t + ":" + std::to_string(centre.seen[t]);
  }
  EXPECT_EQ(wrong, "") << "texts received other than once\n" << sample.log().substr(from, 8000);
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppRefresh, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Csm" : "Loop"; });

} // namespace
