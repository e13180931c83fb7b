// Sessions of quzd's incoming SMPP connector against clients that hold
// its instances: the sample configuration in etc/smpp with its control
// key and ports moved, and node clients (npm "smpp") that stay silent,
// bind and leave without unbinding, or bind while every instance is
// busy. Each runs with the instance's serve loop and with the session
// state machine. The time-outs the server would otherwise wait for are
// set far beyond the test's own bounds, so a client that is not served
// fails the test instead of being served late.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_peer.h"
#include "subprocess.h"

namespace {

std::string text_of(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of "key" in one JSON line, or "".
std::string value(const std::string &line, const std::string &key)
{
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos)
    return "";
  at += key.size() + 3;
  size_t end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find_first_of(",}", at);
  std::string v = line.substr(at, end - at);
  return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

bool has_type(const std::string &line, const std::string &type)
{
  return line.find("\"type\":\"" + type + "\"") != std::string::npos;
}

class SmppSessions : public ::testing::TestWithParam<bool> {
protected:
  quztest::TempDir dir;
  std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_sessions_e2e.js");
  int appsport = quztest::free_port();
  int key = 0x55000000 + ((getpid() & 0xffff) << 8);
  quztest::Background server;

  void TearDown() override
  {
    if (server_started)
      quzd({"--stop"});
    server.stop();
    int id = shmget(key, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
  }

  // The sample with the applications' connector given these lines (its
  // INSTANCES replaced), no message centre listening, and the session
  // state machine as the parameter says; then the server started.
  void start(int instances, const std::string &apps_lines)
  {
    std::string cfg = text_of(std::string(QUZ_SOURCE_DIR) + "/etc/smpp/server.cfg");
    auto replace = [&cfg](const std::string &from, const std::string &to) {
      size_t at = cfg.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      cfg.replace(at, from.size(), to);
    };
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    replace("SHMKEY=0x51a5e1d1", std::string("SHMKEY=") + k);
    replace("ADDRESS=127.0.0.1:2776\nINSTANCES=10\n",
            "ADDRESS=127.0.0.1:" + std::to_string(appsport) + "\nINSTANCES=" + std::to_string(instances) + "\n" +
                apps_lines + (GetParam() ? "CSM=1\n" : ""));
    replace("ADDRESS=127.0.0.1:2775", "ADDRESS=127.0.0.1:" + std::to_string(quztest::free_port()));
    dir.write("server.cfg", cfg);
    for (const char *name : {"routing", "users"})
      dir.write(name, text_of(std::string(QUZ_SOURCE_DIR) + "/etc/smpp/" + name));
    std::string log = dir.path() + "/log";
    std::filesystem::create_directories(log);
    ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir.path(), "QUZLOGDIR=" + log, QUZD_BINARY, "--fg"}));
    server_started = true;
    ASSERT_TRUE(log_shows("quzd started")) << this->log();
  }

  // Waits until the general log, written behind the server's work, holds
  // text; false after a minute.
  bool log_shows(const std::string &text)
  {
    for (int i = 0; i < 600; i++) {
      if (log().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  quztest::ProcResult quzd(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {"env", "QUZDIR=" + dir.path(), "QUZLOGDIR=" + dir.path() + "/log", QUZD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv, "", 120);
  }

  std::string log() { return text_of(dir.path() + "/log/general"); }

  // A bind by app1 with the client's further arguments, waited for.
  quztest::ProcResult bind(const std::vector<std::string> &more)
  {
    std::vector<std::string> argv = {"node", js, "bind", "--port", std::to_string(appsport), "--user", "app1",
                                     "--password", "secret1", "--timeout", "60"};
    argv.insert(argv.end(), more.begin(), more.end());
    return quztest::run_process(argv, "", 90);
  }

  // Silent connections, once all are open.
  void open_silent(quztest::Background &silent, int count)
  {
    ASSERT_TRUE(silent.start({"node", js, "silent", "--port", std::to_string(appsport), "--count",
                              std::to_string(count), "--timeout", "200"}));
    std::string line = silent.read_line(60);
    ASSERT_TRUE(has_type(line, "open")) << line;
  }

private:
  bool server_started = false;
};

// A connection that never logs in is closed after LOGINTIMEOUT seconds,
// long before the idle time-out that held it until now. Five seconds, not
// one: the client that binds afterwards must log in within the same time,
// and on a loaded machine a node client can take over a second between
// its connect and its bind.
TEST_P(SmppSessions, ASilentConnectionIsClosedAfterTheLoginTimeOut)
{
  ASSERT_NO_FATAL_FAILURE(start(10, "LOGINTIMEOUT=5\nIDLETIMEOUT=600\n"));
  quztest::Background silent;
  ASSERT_NO_FATAL_FAILURE(open_silent(silent, 1));
  std::string line = silent.read_line(90);
  EXPECT_TRUE(has_type(line, "closed")) << line << "\n" << log();
  EXPECT_EQ(value(line, "open"), "0") << line;
  EXPECT_TRUE(log_shows("no login within 5 seconds")) << log();
  // The instance serves the next client.
  quztest::ProcResult client = bind({});
  EXPECT_NE(client.out.find("\"type\":\"unbound\""), std::string::npos) << client.out << client.err << log();
}

// While clients that have bound hold every instance, a client's bind is
// refused at once (ESME_RBINDFAIL) instead of waiting unanswered in the
// listen backlog; once they leave, it binds.
TEST_P(SmppSessions, ABindIsRefusedAtOnceWhileEveryInstanceIsBusy)
{
  ASSERT_NO_FATAL_FAILURE(start(2, "LOGINTIMEOUT=600\nIDLETIMEOUT=600\n"));
  quztest::Background holders[2];
  for (quztest::Background &holder : holders) {
    ASSERT_TRUE(holder.start({"node", js, "bind", "--port", std::to_string(appsport), "--user", "app1", "--password",
                              "secret1", "--hold", "--timeout", "200"}));
    std::string line;
    for (int i = 0; i < 3 && !has_type(line, "bound"); i++)
      line = holder.read_line(60);
    ASSERT_TRUE(has_type(line, "bound")) << line << log();
  }
  quztest::ProcResult refused = bind({});
  EXPECT_NE(refused.out.find("{\"type\":\"bind_resp\",\"status\":13}"), std::string::npos)
      << refused.out << refused.err << log();
  for (quztest::Background &holder : holders)
    holder.stop();
  quztest::ProcResult bound = bind({"--until-bound"});
  EXPECT_NE(bound.out.find("\"type\":\"unbound\""), std::string::npos) << bound.out << bound.err << log();
}

// Connections that never log in give their instances to a client that
// binds: with every instance held by one, the client binds at once.
TEST_P(SmppSessions, SilentConnectionsGiveWayToABind)
{
  ASSERT_NO_FATAL_FAILURE(start(2, "LOGINTIMEOUT=600\nIDLETIMEOUT=600\n"));
  quztest::Background silent;
  ASSERT_NO_FATAL_FAILURE(open_silent(silent, 5));
  quztest::ProcResult client = bind({});
  EXPECT_NE(client.out.find("\"type\":\"unbound\""), std::string::npos) << client.out << client.err << log();
}

// A client that binds and leaves without unbinding frees its instance for
// the next client at once: the session ends with the connection.
TEST_P(SmppSessions, AClientGoneWithoutUnbindFreesItsInstance)
{
  ASSERT_NO_FATAL_FAILURE(start(1, "IDLETIMEOUT=600\n"));
  quztest::ProcResult gone = bind({"--drop"});
  ASSERT_NE(gone.out.find("{\"type\":\"bound\",\"attempts\":1}"), std::string::npos) << gone.out << gone.err;
  quztest::ProcResult next = bind({"--until-bound"});
  EXPECT_NE(next.out.find("\"type\":\"unbound\""), std::string::npos) << next.out << next.err << log();
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppSessions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

} // namespace
