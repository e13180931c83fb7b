/*
 * test_connector_heldsaves.cpp - the saves a reader's burst holds: new
 * entries wait in no queue until their burst stores them in one write,
 * then are queued; when that write fails they are dropped and the answers
 * that accepted them are handed back to be refused, each once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connector_fixture.h"
#include "connector_send.h"
#include "dlrtype.h"
#include "qe_db.h"
#include "queues.h"
#include "queuetype.h"

namespace {

using quztest::ConnectorTest;

std::vector<void *> refused;

void refuse(void *ctx, void *answer)
{
  EXPECT_EQ(ctx, &refused);
  refused.push_back(answer);
}

class HeldSaves : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    char tmpl[] = "/tmp/quz_heldsaves_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = spooldir;
    spooldir = const_cast<char *>(dir_.c_str());
    qe_db_setbackend(BACKEND_LEVELDB);
    c_ = connector_create("out");
    connector_add(c_);
    cc_ = connector_createchild(c_);
    refused.clear();
  }
  void TearDown() override
  {
    queue_saves_hold(0, nullptr, nullptr);
    ConnectorTest::TearDown(); // frees the queued entries before the store closes
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC); // the default, for the tests that follow
    spooldir = saved_;
    std::filesystem::remove_all(dir_);
  }

  // Queues a new entry with this id as a reader's intake does (saved).
  void add(int id)
  {
    QE *qe = qe_create();
    qe_setid(qe, id, nullptr);
    ASSERT_EQ(connector_add_to_list(cc_, qe, nullptr, 1), 0) << id;
  }

  // Whether the queued entry with this id is stored; it is taken out of
  // its queue.
  bool stored(int id)
  {
    QE *qe = connector_queue_extractid(c_, std::to_string(id).c_str(), nullptr, 1, nullptr);
    bool yes = qe != nullptr && (qe->flags & QE_FLAG_STORED_LDB) != 0;
    qe_free2(qe, 0);
    return yes;
  }

  std::string dir_;
  char *saved_ = nullptr;
  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

TEST_F(HeldSaves, EntriesAreQueuedOnlyOnceTheirBurstStoredThem)
{
  ASSERT_EQ(qe_db_init(), 0);
  int answers[2];
  queue_saves_hold(1, refuse, &refused);
  add(1001);
  queue_saves_answered(&answers[0]);
  add(1002);
  add(1003);
  queue_saves_answered(&answers[1]);
  EXPECT_EQ(connectorchild_queuesize(cc_), 0) << "queued before being stored";

  // An entry that is not to be saved is queued at once.
  QE *unsaved = qe_create();
  qe_setid(unsaved, 1004, nullptr);
  ASSERT_EQ(connector_add_to_list(cc_, unsaved, nullptr, 0), 0);
  EXPECT_EQ(connectorchild_queuesize(cc_), 1);

  queue_saves_flush();
  EXPECT_EQ(connectorchild_queuesize(cc_), 4);
  for (int id : {1001, 1002, 1003})
    EXPECT_TRUE(stored(id)) << id;
  EXPECT_TRUE(refused.empty());
}

TEST_F(HeldSaves, AFailedWriteDropsTheEntriesAndRefusesEachAnswerOnce)
{
  // The store is not open: every write fails.
  int answers[2];
  queue_saves_hold(1, refuse, &refused);
  std::vector<std::string> logged = quztest::captured([&] {
    add(2001);
    add(2002); // two entries accepted by one answer (a copy and its message)
    queue_saves_answered(&answers[0]);
    add(2003);
    queue_saves_answered(&answers[1]);
    add(2004); // its answer is not given yet
    queue_saves_flush();
  });
  EXPECT_EQ(refused, (std::vector<void *>{&answers[0], &answers[1]}));
  EXPECT_EQ(connectorchild_queuesize(cc_), 0);
  for (const char *id : {"2001", "2004"}) {
    bool said = false;
    for (const std::string &line : logged)
      said |= line.find(std::string("could not store message ") + id + ", dropped") != std::string::npos;
    EXPECT_TRUE(said) << id << ::testing::PrintToString(logged);
  }
}

TEST_F(HeldSaves, ALongBurstIsStoredBeforeItHoldsTooMany)
{
  ASSERT_EQ(qe_db_init(), 0);
  queue_saves_hold(1, refuse, &refused);
  for (int i = 0; i < 65; i++)
    add(3000 + i);
  EXPECT_EQ(connectorchild_queuesize(cc_), 64);
  // Clearing the hold stores and queues what is left.
  queue_saves_hold(0, nullptr, nullptr);
  EXPECT_EQ(connectorchild_queuesize(cc_), 65);
  EXPECT_TRUE(stored(3000));
  EXPECT_TRUE(stored(3064));
  EXPECT_TRUE(refused.empty());
}

// A report whose entry could not be stored is refused with its answer, and
// the next hop sends it again: the record it ended, whose removal the burst
// still holds, goes back to the index to match it then.
TEST_F(HeldSaves, ARefusedReportKeepsTheRecordItEnded)
{
  ASSERT_EQ(dlr_init(), 0); // the entries' store is not open: their write fails
  QE *msg = qe_create();
  qe_setid(msg, 0, "4001");
  qe_option_replace(msg, YRP_KEY_DESTADDR, "4917012345");
  dlr_t *d = dlr_add0(nullptr, msg, 1);
  ASSERT_NE(d, nullptr);

  dlr_hold_removes(1);
  queue_saves_hold(1, refuse, &refused);
  EXPECT_EQ(dlr_keepifneeded(d, YRP_STATUS_DELIVERED), 0); // its final report: the record goes
  EXPECT_EQ(dlr_extractbyid("4001"), nullptr);
  QE *report = qe_create();
  qe_setid(report, 4002, nullptr);
  qe_option_replaceint(report, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
  qe_option_replace(report, YRP_KEY_ORIGID, "4001");
  int answer = 0;
  quztest::captured([&] {
    ASSERT_EQ(connector_add_to_list(cc_, report, nullptr, 1), 0);
    queue_saves_answered(&answer);
    queue_saves_flush();
  });
  EXPECT_EQ(refused, (std::vector<void *>{&answer}));
  dlr_hold_removes(0);

  dlr_t *kept = dlr_extractbyid("4001");
  EXPECT_NE(kept, nullptr) << "the report sent again would find no record";
  dlr_release(kept);
  dlr_shutdown();
  qe_free(msg);
}

} // namespace
