/*
 * session_fixture.h - what the session tests of the drivers share: an
 * instance of a connector on one end of a socket pair, the test on the
 * other, read operations dispatched by hand, and the engine's intake and
 * routing for the tests whose sessions queue what they receive.
 */
#ifndef QUZ_TEST_SESSION_FIXTURE_H
#define QUZ_TEST_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "../../connector/session/connector_engine.h"
#include "../connector/connector_fixture.h"
#include "accessuser.h"
#include "buff.h"
#include "connector.h"
#include "deadline.h"
#include "dlrtype.h"
#include "qe_db.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "routing.h"
#include "smpp_test_util.h"
#include "threadtype.h"
#include "xtime.h"

namespace quztest {

/* The next SMPP PDU on FD within WAIT_MS milliseconds: its bytes, "" when
 * none came, "short" when it was cut. */
inline std::string read_smpp_pdu(int fd, int wait_ms)
{
  std::string got(16, '\0');
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0)
    return "";
  if (read(fd, got.data(), 16) != 16)
    return "short";
  uint32_t len = (uint32_t)(unsigned char)got[0] << 24 | (uint32_t)(unsigned char)got[1] << 16 |
                 (uint32_t)(unsigned char)got[2] << 8 | (unsigned char)got[3];
  got.resize(len);
  size_t have = 16;
  while (have < len) {
    ssize_t n = read(fd, got.data() + have, len - have);
    if (n <= 0)
      return "short";
    have += (size_t)n;
  }
  return got;
}

/* A session: the instance cc with its reader thread ct, peer the test's end
 * of the connection. Users are checked through the loaded users file
 * alone (address, certificate, service and rights always pass). */
class SessionTest : public ConnectorTest {
protected:
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
  int peer = -1;

  void SetUp() override
  {
    ConnectorTest::SetUp();
    accessuser_set_calls(&smpptest::kCalls);
    accessuser_failures_clear();
  }

  void TearDown() override
  {
    end_session();
    accessuser_set_calls(nullptr);
    ConnectorTest::TearDown();
  }

  /* Logs the instance out and closes both ends (destroy_child: the
   * instance was made by the test, not by the configuration). */
  void end_session(bool destroy_child = false)
  {
    if (ct != nullptr)
      connectorthread_free(ct);
    ct = nullptr;
    if (cc != nullptr) {
      connector_logout(cc);
      BUFF *fb = fd_fb_get_for_close(cc->FD);
      fd_fb_release(cc->FD, fb);
      fd_fb_release(cc->FD, fb);
      if (destroy_child)
        connectorchild_destroy(cc);
    }
    cc = nullptr;
    if (peer >= 0)
      close(peer);
    peer = -1;
  }

  /* The first instance of connector NAME, as from 127.0.0.1. */
  void pick(const char *name)
  {
    cc = connector_getchild(connector_getbyname(name), 0);
    ASSERT_NE(cc, nullptr);
    cc->remoteip = xstrdup("127.0.0.1");
  }

  /* Puts cc on a socket pair in STATE with its reader thread; fresh: as a
   * new connection the engine accepted (cc_new_connection). */
  void connect(int state = KJOTHREADSTATE_CONNECTED, bool fresh = false)
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (fresh)
      cc_new_connection(cc, sv[0]);
    else
      fd_fb_create(cc->FD, sv[0]);
    peer = sv[1];
    cc_setstate(cc, state);
    ct = connectorthread_create(cc, CT_ROLE_READER);
    ct_update(ct);
  }

  /* One read operation of the driver; its result. */
  int read_one(int tenths = 20)
  {
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    int rc = connector_driver(cc->connector)->readoperation(ct, &deadline);
    ct_update(ct);
    return rc;
  }
};

/* The engine as tests of drivers that queue what they receive need it:
 * queue totals, routing and orphans (none kept), and, when asked, a store
 * of delivery reports of the test's own. stop() puts all back. */
class EngineRoutes {
public:
  void start()
  {
    connector_totalqueuesize_init();
    routing_set_calls(&quzd_routing_calls);
    routelist_init(0);
    saved_orphans_ = orphans_maxsize;
    orphans_maxsize = -1;
  }

  /* Report records of submissions that ask for one live in a store of
   * their own below DIR. */
  void open_report_store(const std::string &dir)
  {
    saved_spool_ = spooldir;
    spool_dir_ = dir + "/spool";
    std::filesystem::create_directories(spool_dir_);
    spooldir = const_cast<char *>(spool_dir_.c_str());
    ASSERT_EQ(dlr_init(), 0);
    report_store_ = true;
  }

  void stop()
  {
    if (report_store_) {
      dlr_shutdown();
      spooldir = saved_spool_;
      report_store_ = false;
    }
    orphans_maxsize = saved_orphans_;
    connectorgroups_cleanup();
    routelist_shutdown();
    routing_set_calls(nullptr);
    connector_totalqueuesize_clear();
  }

private:
  int saved_orphans_ = 0;
  bool report_store_ = false;
  char *saved_spool_ = nullptr;
  std::string spool_dir_;
};

/* A session whose connectors "in" and "out" come from a configuration,
 * with the engine's routing in place (EngineRoutes). */
class RoutedSessionTest : public SessionTest {
protected:
  void SetUp() override
  {
    SessionTest::SetUp();
    routes_.start();
  }

  void TearDown() override
  {
    end_session();
    routes_.stop();
    SessionTest::TearDown();
  }

  void open_report_store() { routes_.open_report_store(config_.dir()); }

  /* Runs a configuration of the connectors "in" (IN, a "USERS=" line for
   * the file "users" holding USERS, then IN_EXTRA) and "out" (OUT) after
   * GLOBALS, with one instance of each, and picks that of NAME. */
  void configure(const std::string &users, const std::string &in, const std::string &in_extra, const std::string &out,
                 const char *name, const std::string &globals = "")
  {
    config_.write("users", users);
    ASSERT_EQ(pass(globals + "CONNECTOR in <\n" + in + "USERS=" + config_.dir() + "/users\n" + in_extra +
                   ">\nCONNECTOR out <\n" + out + ">\n"),
              0);
    for (const char *n : {"in", "out"})
      if (connector_getchild(connector_getbyname(n), 0) == nullptr)
        connector_createchild(connector_getbyname(n));
    pick(name);
  }

  static QE *take(const char *name) { return take_queued(name); }

  /* A message of USER's on "in" asking for a report, sent on over this
   * session's instance and accepted by the next hop with KEYWORD: its
   * record waits for the next hop's report. */
  void sent_with_report(const char *id, const char *user, const char *source, const char *dest, const char *keyword)
  {
    connectorchild_t *in = connector_getchild(connector_getbyname("in"), 0);
    ASSERT_NE(in, nullptr);
    QE *qe = qe_create();
    qe_setid(qe, 0, id);
    qe_option_replace(qe, YRP_KEY_CONNECTOR, "in");
    qe_option_replace(qe, YRP_KEY_USERNAME, user);
    qe_option_replace(qe, YRP_KEY_DESTADDR, dest);
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, source);
    qe_option_replaceint(qe, YRP_KEY_DLR, 1);
    EXPECT_EQ(dlr_add(in, qe, 1), 0);
    dlr_setsubmitted_or_fake(cc, qe, nullptr, nullptr);
    dlr_update(cc, qe, keyword);
    qe_free2(qe, 0);
  }

  /* Runs step while the queue store fails every write (fails: LevelDB,
   * not open), or while entries are queued without a stored copy. */
  static void with_store(bool fails, const std::function<void()> &step)
  {
    const int saved = persistfiles;
    if (fails)
      qe_db_setbackend(BACKEND_LEVELDB);
    persistfiles = fails ? 1 : 0;
    step();
    if (fails)
      qe_db_setbackend(BACKEND_TC);
    persistfiles = saved;
  }

  /* Whether the report record of the entry id is in the index. */
  static bool has_record(const char *id)
  {
    dlr_t *d = dlr_extractbyid(id);
    dlr_release(d);
    return d != nullptr;
  }

  /* The road of a report back to alice: the connector "in" (IN, then
   * IN_EXTRA), where alice ("secret") logs in and the report arrives,
   * routes to an SMPP centre "out"; report records are stored. */
  void report_road(const std::string &in, const std::string &in_extra)
  {
    yrp_init_options();
    open_report_store();
    configure("alice secret\n", in + "TYPE=INCOMING\nADDRESS=127.0.0.1:0\nINSTANCES=1\nROUTE=out\n", in_extra,
              "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n", "in");
  }

  /* The report of alice's message 7003 for 4670123456, accepted by the
   * next hop as KEYWORD, comes in by DELIVER (true: answered as taken).
   * While the store fails it is refused and the record stays; sent again
   * with the store back, it is taken, queued for "in", and the record
   * goes. */
  void expect_report_refused_until_stored(const char *keyword, const std::function<bool()> &deliver)
  {
    sent_with_report("7003", "alice", "12345", "4670123456", keyword);
    connector_t *app = connector_getbyname("in");
    bool taken = true;
    with_store(true, [&] { taken = deliver(); });
    EXPECT_FALSE(taken) << "answered a report it could not store";
    EXPECT_EQ(connector_queuesize(app, time(nullptr), 0), 0);
    EXPECT_TRUE(has_record("7003")) << "the record went with the report it could not store";

    with_store(false, [&] { taken = deliver(); });
    EXPECT_TRUE(taken);
    EXPECT_EQ(connector_queuesize(app, time(nullptr), 0), 1);
    EXPECT_FALSE(has_record("7003"));
  }

private:
  EngineRoutes routes_;
};

} // namespace quztest

#endif
