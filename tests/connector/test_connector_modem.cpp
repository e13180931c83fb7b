/*
 * test_connector_modem.cpp - connectors on a modem line: the dial-up of an
 * outgoing link (result handling, WAITFOR over the line, hang-up on close)
 * and the answer of an incoming instance, against a scripted modem on a
 * pseudo-terminal.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.h"
#include "../../connector/session/connector_engine.h"
#include "buff.h"
#include "fake_modem.h"
#include "modemline.h"
#include "text_cat.h"
#include "threadtype.h"
#include "url.h"
#include "wait_for.h"

namespace {

using quztest::wait_for;
using namespace std::chrono_literals;

int modem_login(connectorthread_t *ct, QE *)
{
  cc_setstate(ct->cc, KJOTHREADSTATE_BOUND);
  return 0;
}

int modem_read(connectorthread_t *ct, void *deadline)
{
  vbuf_t data;
  vbuf_init0(&data);
  int n = fd_read_vbuf(ct->cc->FD, &data, static_cast<deadline_t *>(deadline));
  vbuf_freeptr(&data);
  return n == -2 ? -2 : n > 0 ? 0 : -1;
}

class ConnectorModem : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    quztest::ConnectorTest::SetUp();
    char tmpl[] = "/tmp/quzmodemXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    lockdir_ = tmpl;
    // The slave's name below /dev/ is "pts/N": its lock is "LCK..pts/N".
    ASSERT_EQ(mkdir((lockdir_ + "/LCK..pts").c_str(), 0755), 0);
    lock_set_directory(lockdir_.c_str());
    modem_set_timeouts(30, 30);
  }
  void TearDown() override
  {
    connector_shutdown();
    wait_for([] {
      kjothread_joinzombies();
      return kjothread_count() == 0;
    });
    modem_set_timeouts(0, 0);
    lock_set_directory(nullptr);
    std::string cmd = "rm -rf '" + lockdir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    quztest::ConnectorTest::TearDown();
  }

  connector_t *make(const char *name, int type, const char *url)
  {
    connector_t *c = connector_create(name);
    c->type = type;
    c->protocol = PROTOCOL_UCP;
    c->conntype = CONNTYPE_SERIAL;
    c->instances = 1;
    c->opsentexpires = 30;
    c->modem = xstrdup(modem_.device_name().c_str());
    c->modem_bps = 9600;
    c->full_url = url != nullptr ? url_create(url) : nullptr;
    static const connector_driver_t fake = [] {
      connector_driver_t t{};
      t.name = "modem";
      t.login = modem_login;
      t.readoperation = modem_read;
      return t;
    }();
    c->driver = &fake;
    connector_add(c);
    return c;
  }

  bool locked() const { return access((lockdir_ + "/LCK.." + modem_.device_name()).c_str(), F_OK) == 0; }

  static bool logged_any(const std::vector<std::string> &texts, const std::string &part)
  {
    for (const std::string &t : texts)
      if (t.find(part) != std::string::npos)
        return true;
    return false;
  }

  quztest::FakeModem modem_;
  std::string lockdir_;
};

// The dial-up: the number is ADDRESS's host; after CONNECT the WAITFOR
// text comes over the same line (in the same burst, so it must survive in
// the line's buffer), then the login; the close hangs up and frees the
// line.
TEST_F(ConnectorModem, DialUpConnectsWaitsForTheTextAndHangsUpOnClose)
{
  connector_t *c = make("dial", CONNECTOR_TYPE_OUTGOING, "0401234567:1");
  c->waitfor = xstrdup("READY");
  modem_.on("ATDT", "\r\nCONNECT 9600\r\nwelcome READY");
  connectorchild_t *cc = connector_createchild(c);
  modem_set_line(cc);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  ct_update(ct);
  int rc = -1;
  std::vector<std::string> logged = quztest::captured([&] { rc = connector_connect_ct(ct); });
  EXPECT_EQ(rc, 0) << join(logged);
  EXPECT_TRUE(logged_any(logged, "(dial,0) modem 1")) << join(logged);
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  EXPECT_EQ(modem_.commands().back(), "ATDT0401234567");
  EXPECT_TRUE(locked());
  connector_disconnect(cc);
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_IDLE);
  EXPECT_TRUE(modem_.wait_closed(5s)) << "the line was not closed";
  EXPECT_FALSE(locked());
  connectorthread_free(ct);
  cc_setstate(cc, KJOTHREADSTATE_DEAD);
}

TEST_F(ConnectorModem, FailedDialIsReportedAndFreesTheLine)
{
  struct {
    const char *name;
    const char *reply; // to ATDT
    const char *url;
    int code;
  } cases[] = {
      {"busy", "\r\nBUSY\r\n", "0401234567:1", 7},
      {"nocarrier", "\r\nNO CARRIER\r\n", "0401234567:1", 3},
      {"silent", "", "0401234567:1", 0},
      {"badnumber", "\r\nCONNECT\r\n", "0401x:1", -1},
  };
  for (const auto &t : cases) {
    connector_t *c = make(t.name, CONNECTOR_TYPE_OUTGOING, t.url);
    modem_.on("ATDT", t.reply);
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
    ct_update(ct);
    int rc = 0;
    std::vector<std::string> logged = quztest::captured([&] { rc = connector_connect_ct(ct); });
    EXPECT_EQ(rc, -1) << t.name;
    std::string line = quztest::cat("(", t.name, ",0) modem ", t.code);
    EXPECT_TRUE(logged_any(logged, line)) << t.name << "\n" << join(logged);
    EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
    EXPECT_FALSE(locked()) << t.name;
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    EXPECT_EQ(fb, nullptr) << t.name << ": the line stayed open";
    fd_fb_release(cc->FD, fb);
    connectorthread_free(ct);
    cc_setstate(cc, KJOTHREADSTATE_DEAD);
  }
}

// An incoming instance opens its line at start, answers a RING and serves
// the call; shutdown hangs up, closes the line and gives up the lock.
TEST_F(ConnectorModem, IncomingInstanceAnswersTheRingAndServes)
{
  connector_t *c = make("answer", CONNECTOR_TYPE_INCOMING, nullptr);
  modem_.on("ATA", "\r\nCONNECT 9600\r\n");
  connector_start_threads();
  ASSERT_TRUE(modem_.wait_command("AT&F", 20s)) << "the line was not opened and reset";
  EXPECT_TRUE(locked());
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_NE(cc, nullptr);
  // Waiting for a call leaves the instance idle.
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  modem_.send("\r\nRING\r\n");
  ASSERT_TRUE(modem_.wait_command("ATA", 20s));
  EXPECT_TRUE(wait_for([&] { return cc_getstate(cc) == KJOTHREADSTATE_BOUND; }));
  connector_shutdown();
  EXPECT_TRUE(modem_.wait_closed(30s));
  EXPECT_TRUE(wait_for([&] { return !locked(); }));
}

} // namespace
