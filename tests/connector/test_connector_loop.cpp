// One message through the whole engine in one process: received on an
// incoming instance, taken by intake, routed by a routing file, queued on
// an outgoing connector and sent by its windowed test driver; the next
// hop's report is matched by its id and comes back to the submitter as a
// report entry queued on the incoming connector.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.h"
#include "dlrtype.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "queued.h"
#include "routing.h"
#include "seqno.h"
#include "tree.h"
#include "wait_for.h"
#include "windowed_driver.h"
#include "xtime.h"

namespace {

using quztest::queued;
using quztest::wait_for;
using quztest::ConnectorTest;
using quztest::section;
using quztest::PeerMode;
using quztest::WindowedDriver;

const char *const kOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";
const char *const kIn = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:0\nINSTANCES=1\n";

std::mutex answered_lock;
std::string answered_smscid;
std::atomic<int> answered{0};

void on_answer(connectorchild_t *, QE *qe, int)
{
  std::lock_guard<std::mutex> hold(answered_lock);
  const char *id = qe_option_get(qe, YRP_KEY_SMSCID);
  answered_smscid = id != nullptr ? id : "";
  answered++;
}

class Loop : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    connector_totalqueuesize_init();
    routing_set_calls(&quzd_routing_calls);
    routelist_init(0);
    saved_persist_ = persistfiles;
    persistfiles = 0;
    char tmpl[] = "/tmp/quz_loop_dlr_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    spool_ = tmpl;
    saved_spool_ = spooldir;
    spooldir = const_cast<char *>(spool_.c_str());
    ASSERT_EQ(dlr_init(), 0);
    answered = 0;
  }
  void TearDown() override
  {
    driver_.reset();
    dlr_shutdown();
    spooldir = saved_spool_;
    std::filesystem::remove_all(spool_);
    persistfiles = saved_persist_;
    routelist_shutdown();
    routing_set_calls(nullptr);
    connector_totalqueuesize_clear();
    ConnectorTest::TearDown();
  }

  static connectorchild_t *kid(const char *name)
  {
    connector_t *c = connector_getbyname(name);
    if (c == nullptr)
      return nullptr;
    connectorchild_t *cc = connector_getchild(c, 0);
    return cc != nullptr ? cc : connector_createchild(c);
  }

  // The next entry queued on the connector, report delays ignored.
  static QE *take(const char *name)
  {
    struct timeval now;
    xgettime2(&now.tv_sec, &now.tv_usec);
    struct timeval next = now;
    next.tv_sec += 1;
    return connector_getqeorwait(kid(name), QE_MATCH_IGNORE_HOLD | QE_MATCH_NO_DB, nullptr, &now, nullptr, &next);
  }

  std::unique_ptr<WindowedDriver> driver_;
  int saved_persist_ = 0;
  std::string spool_;
  char *saved_spool_ = nullptr;
};

TEST_F(Loop, ReceivedMessageIsRoutedSentAndItsReportComesBackToTheSubmitter)
{
  config_.write("routes", "%4 smsc KEYWORD=*:*\n");
  ASSERT_EQ(pass(section("app", std::string(kIn) + "ROUTING=" + config_.dir() + "/routes\n") +
                 section("smsc", std::string(kOut) + "DLR_SUPPORT=1\n")),
            0);
  routelist_loadall();
  connectorchild_t *in = kid("app");
  connectorchild_t *out = kid("smsc");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);

  // The submitter's message, asking for a report.
  QE *qe = qe_create_at(xgetsecs2(__func__) - 1);
  qe_setid(qe, 5001, nullptr);
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  qe_option_replace(qe, YRP_KEY_SOURCEADDR, "12345");
  qe_option_replace(qe, YRP_KEY_DESTADDR, "4670123456");
  qe_option_replace(qe, YRP_KEY_MESSAGE, "hello");
  qe_option_replaceint(qe, YRP_KEY_DLR, 1);
  qeid_t id{};
  ASSERT_EQ(connector_handle_received(in, qe, &id), 0);
  ASSERT_NE(id.s[0], '\0') << "the submitter is given an id";
  const std::string submitted_id = id.s;
  EXPECT_EQ(dlr_count(), 1) << "the report request is recorded";

  // Routed by the routing file onto the outgoing connector.
  QE *sent = take("smsc");
  ASSERT_NE(sent, nullptr);
  EXPECT_STREQ(qe_id_s(sent), submitted_id.c_str());
  EXPECT_EQ(take("app"), nullptr);

  // Sent by the outgoing instance; the next hop accepts it with its id.
  driver_ = std::make_unique<WindowedDriver>(out, 5);
  driver_->set_mode(PeerMode::Answer);
  sent->post_response = on_answer;
  int event = 0;
  vbuf_t error;
  vbuf_init0(&error);
  ASSERT_EQ(connector_send(driver_->writer(), sent, &event, &error), 0);
  vbuf_freeptr(&error);
  ASSERT_TRUE(wait_for([] { return answered.load() == 1; }));
  std::string smscid;
  {
    std::lock_guard<std::mutex> hold(answered_lock);
    smscid = answered_smscid;
  }
  ASSERT_EQ(smscid.rfind("smsc-", 0), 0u) << smscid;
  // The entry ends on the outgoing side once the answer has been handled.
  ASSERT_TRUE(wait_for([&] {
    mutex_lock(out->opssent_lock);
    int n = pbuf_size(out->opssent);
    mutex_unlock(out->opssent_lock);
    return n == 0;
  }));
  driver_.reset();

  // The next hop's report names the message by its own id.
  dlrinfo_t *info = dlrinfo_create();
  info->status = YRP_STATUS_DELIVERED;
  vbuf_append(&info->keyword, smscid.c_str());
  qeid_t rid{};
  ASSERT_EQ(dlr_extract_and_send(out, "4670123456", "12345", info, &rid), 1) << "matched";

  // Back to the submitter: a report entry queued on the incoming side
  // (for the submitter's session to fetch), naming the id the submitter
  // was given.
  std::vector<QE *> reports = queued(connector_getbyname("app"));
  ASSERT_EQ(reports.size(), 1u);
  QE *report = reports[0];
  EXPECT_EQ(qe_option_getint(report, YRP_KEY_MSGTYPE, 0), YRP_MSGTYPE_DLR);
  EXPECT_EQ(qe_option_getint(report, YRP_KEY_STATUS, 0), YRP_STATUS_DELIVERED);
  EXPECT_STREQ(qe_option_get(report, YRP_KEY_ORIGID), submitted_id.c_str());
  EXPECT_STREQ(qe_option_get(report, YRP_KEY_DESTADDR), "4670123456") << "names the message's recipient";
  EXPECT_TRUE(queued(connector_getbyname("smsc")).empty()) << "nothing else left on the way out";
  EXPECT_EQ(dlr_count(), 0) << "a final report ends the record";

  // A second report for the same message finds no record any more.
  dlrinfo_t *again = dlrinfo_create();
  again->status = YRP_STATUS_DELIVERED;
  vbuf_append(&again->keyword, smscid.c_str());
  dlr_extract_and_send(out, "4670123456", "12345", again, nullptr);
  EXPECT_EQ(queued(connector_getbyname("app")).size(), 1u) << "no second report to the submitter";
}

} // namespace
