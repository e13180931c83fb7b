// The SMPP driver against a real SMPP implementation, the npm package
// "smpp" (installed under tests/support from the committed lock file), on
// loopback, with the engine's own instance, reader and listener threads:
// our outgoing connector binds in each mode to a node message centre,
// keeps the link with enquire_link and unbinds when the session is ended;
// a node application binds to our incoming connector with right and wrong
// passwords and versions, is refused before binding, and sends an unknown
// command, a 100,017-byte command_length and a truncated PDU.
//
// The connection's writer is the send path's; these tests stand a small
// writer in for it that puts every PDU on the wire at once. Each test runs
// with the instances' own serve loops and again with the session state
// machine running them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../connector/connector_fixture.h"
#include "../../server/accessuser_private.h"
#include "accessuser.h"
#include "buff.h"
#include "connector.h"
#include "smpp_test_util.h"
#include "smpp.h"
#include "node_peer.h"
#include "ports.h"
#include "wait_for.h"
#include "subprocess.h"
#include "threadtype.h"
#include "url.h"

namespace {

using quztest::wait_for;
using smpptest::kCalls;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::mutex write_lock;
std::set<connectorchild_t *> unbinding;

/* Stands in for the connection's single writer. Like the send window, it
 * keeps one unbind outstanding per session: the engine asks again until
 * the session ends, and the window is what holds the repeats back. */
int write_now(connectorthread_t *ct, oppending_t *op)
{
  std::lock_guard<std::mutex> hold(write_lock);
  if ((op->flags & 0x20) != 0 && !unbinding.insert(ct->cc).second) {
    oppending_free(op);
    return 0;
  }
  // The session's last activity is left alone: the real writer notes it on
  // the instance's own thread, and this stand-in runs on the reader's.
  int rc = fd_write_vbuf(ct->cc->FD, &op->vbuf);
  oppending_free(op);
  return rc;
}

using quztest::free_port;

/* The npm package, installed from the lock file when missing; the peer
 * script's path. A peer that cannot be installed fails the test. */
std::string peer_script() { return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_peer.js"); }

/* The JSON line of the given type, or "". */
std::string line_of(const std::vector<std::string> &lines, const std::string &type)
{
  for (const auto &l : lines)
    if (l.find("\"type\":\"" + type + "\"") != std::string::npos)
      return l;
  return "";
}

int count_of(const std::vector<std::string> &lines, const std::string &type)
{
  int n = 0;
  for (const auto &l : lines)
    n += l.find("\"type\":\"" + type + "\"") != std::string::npos;
  return n;
}

std::vector<std::string> split(const std::string &out)
{
  std::vector<std::string> v;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos)
      nl = out.size();
    v.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

class SmppPeer : public quztest::ConnectorTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    unbinding.clear();
    smpp_set_writer(write_now);
    accessuser_set_calls(&kCalls);
    accessuser_failures_clear();
  }
  void TearDown() override
  {
    connector_shutdown();
    wait_for([] {
      kjothread_joinzombies();
      return kjothread_count() == 0;
    }, 30s);
    smpp_set_writer(nullptr);
    accessuser_set_calls(nullptr);
    ConnectorTest::TearDown();
  }

  connector_t *make(const char *name, int type, int port, int mode, int version, bool version_given)
  {
    connector_t *c = connector_create(name);
    c->type = type;
    c->protocol = PROTOCOL_SMPP;
    c->conntype = CONNTYPE_TCP;
    c->instances = 1;
    c->opsentexpires = 30;
    c->idletimeout = 0;
    c->keepalive = 1;
    c->mode = mode;
    c->interfaceversion = version;
    if (version_given)
      connector_setflags(c, 1, CONNF2_INTERFACEVERSION);
    c->full_url = url_create(("127.0.0.1:" + std::to_string(port)).c_str());
    yrp_option_add(&c->oh_default, YRP_KEY_USERNAME, "gateway");
    yrp_option_add(&c->oh_default, YRP_KEY_PASSWORD, "gwsecret");
    smpp_func_setup(c);
    if (GetParam())
      connector_setflags(c, 2, CONNF3_CSM);
    if (type == CONNECTOR_TYPE_OUTGOING) {
      c->persistent_instances = 1;
      connector_setflags(c, 0, CONNF_STATIC);
    }
    connector_add(c);
    return c;
  }
};

TEST_P(SmppPeer, OutgoingConnectorBindsKeepsTheLinkAndUnbinds)
{
  std::string script = peer_script();
  quztest::Background smsc;
  ASSERT_TRUE(smsc.start({"node", script, "smsc", "--timeout", "120"}));
  std::string first = smsc.read_line(60);
  size_t at = first.find("\"port\":");
  ASSERT_NE(at, std::string::npos) << "the node message centre did not start: " << first;
  int port = std::stoi(first.substr(at + 7));

  struct Case {
    const char *name;
    int mode;
    const char *command;
    connector_t *c = nullptr;
    std::string session;
  } cases[] = {
      {"smsc_tx", BINDTYPE_TX, "bind_transmitter", nullptr, {}},
      {"smsc_rx", BINDTYPE_RX, "bind_receiver", nullptr, {}},
      {"smsc_trx", BINDTYPE_TRX, "bind_transceiver", nullptr, {}},
  };
  for (auto &tc : cases)
    tc.c = make(tc.name, CONNECTOR_TYPE_OUTGOING, port, tc.mode, 34, false);
  connector_start_threads();

  std::vector<std::string> lines;
  // Reads the centre's lines until pred holds for one of them.
  auto until = [&](const std::function<bool(const std::string &)> &pred) {
    for (int i = 0; i < 200; i++) {
      std::string l = smsc.read_line(60);
      if (l.empty())
        return false;
      lines.push_back(l);
      if (pred(l))
        return true;
    }
    return false;
  };
  auto has = [](const std::string &l, const std::string &part) { return l.find(part) != std::string::npos; };
  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    connectorchild_t *cc = nullptr;
    ASSERT_TRUE(wait_for([&] {
      cc = connector_getchild(tc.c, 0);
      return cc != nullptr && cc_getstate(cc) == KJOTHREADSTATE_BOUND;
    }, 30s));
    EXPECT_EQ(cc_getbindtype(cc), tc.mode);
    // The centre's system id is recorded from the bind response right
    // after the state turns bound: wait for it as well.
    std::string systemid;
    wait_for([&] {
      mutex_lock(cc->userlock);
      systemid = cc->systemid != nullptr ? cc->systemid : "";
      mutex_unlock(cc->userlock);
      return !systemid.empty();
    }, 30s);
    EXPECT_EQ(systemid, "NODESMSC");
  }
  ASSERT_TRUE(until([&](const std::string &) { return count_of(lines, "bind") == 3; })) << smsc.read_line(1);
  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bind;
    for (const auto &l : lines)
      if (has(l, "\"type\":\"bind\"") && has(l, "\"command\":\"" + std::string(tc.command) + "\""))
        bind = l;
    ASSERT_FALSE(bind.empty()) << "no " << tc.command;
    EXPECT_TRUE(has(bind, "\"system_id\":\"gateway\"")) << bind;
    EXPECT_TRUE(has(bind, "\"password\":\"gwsecret\"")) << bind;
    EXPECT_TRUE(has(bind, "\"interface_version\":52")) << bind;
    size_t s = bind.find("\"session\":");
    tc.session = "\"session\":" + std::to_string(std::stoi(bind.substr(s + 10)));
  }
  // The keep-alive of every session: enquire_link, answered.
  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    auto linked = [&](const std::string &l) { return has(l, "\"type\":\"enquire_link\"") && has(l, tc.session + ","); };
    bool seen = false;
    for (const auto &l : lines)
      seen = seen || linked(l);
    EXPECT_TRUE(seen || until(linked));
  }
  // Ending a session unbinds first; the centre's answer ends it.
  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    cc_bounce(connector_getchild(tc.c, 0));
    EXPECT_TRUE(until([&](const std::string &l) { return has(l, "\"type\":\"unbind\"") && has(l, tc.session + ","); }));
    EXPECT_TRUE(until([&](const std::string &l) { return has(l, "\"type\":\"close\"") && has(l, tc.session + "}"); }));
  }
  EXPECT_EQ(count_of(lines, "error"), 0) << [&] {
    std::string all;
    for (const auto &l : lines)
      all += l + "\n";
    return all;
  }();
  smsc.stop();
}

TEST_P(SmppPeer, ApplicationBindsToTheIncomingConnector)
{
  std::string script = peer_script();
  int port = free_port();
  connector_t *c = make("apps", CONNECTOR_TYPE_INCOMING, port, BINDTYPE_TRX, 34, true);
  config_.write("users", "quz secret\n");
  ASSERT_EQ(accessuser_load(c, (config_.dir() + "/users").c_str()), 0);
  connector_start_threads();
  // The listener is up once a connection is taken.
  ASSERT_TRUE(wait_for([&] { return quztest::port_listens(port); }, 30s));
  quztest::ProcResult r = quztest::run_process({"node", script, "app", "--port", std::to_string(port),
                                                "--timeout", "90"},
                                               "", 120);
  std::vector<std::string> lines = split(r.out);
  ASSERT_FALSE(line_of(lines, "done").empty()) << r.out << r.err;
  struct Want {
    const char *type;
    const char *part;
  } wants[] = {
      {"unbound_submit", "\"status\":4"},
      {"unbound_query", "\"status\":4"},
      {"unbound_enquire_link", "\"status\":4"},
      {"bind_right", "\"status\":0"},
      {"bind_right", "\"system_id\":\"gateway\""},
      {"bind_right", "\"sc_interface_version\":52"},
      {"enquire_link", "\"status\":0"},
      {"unknown_command", "\"command\":\"generic_nack\""},
      {"unknown_command", "\"status\":3"},
      {"unknown_command", "\"seq\":4242"},
      {"bind_again", "\"status\":5"},
      {"unbind", "\"status\":0"},
      {"bind_wrong_password", "\"status\":14"},
      {"bind_version_50", "\"status\":13"},
      {"bind_version_33", "\"status\":0"},
      // generic_nack with 0x02 and the sequence number, then the close.
      {"too_long", "\"bytes\":16,\"length\":16,\"command\":2147483648,\"status\":2,\"seq\":7"},
      // No answer at all, the close.
      {"truncated", "\"bytes\":0"},
  };
  for (const auto &w : wants) {
    std::string l = line_of(lines, w.type);
    EXPECT_NE(l.find(w.part), std::string::npos) << w.type << ": " << l << "\nall:\n" << r.out;
  }
  EXPECT_FALSE(line_of(lines, "unbind_closed").empty()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

} // namespace
