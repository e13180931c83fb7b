/*
 * test_connector_notify.cpp - NOTIFY values, and notifications fired at
 * most once per interval, with the clock and the sender in the test's
 * hands.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.h"
#include "connector_notify.h"
#include "queues.h"
#include "queuetype.h"

namespace {

using quztest::ConnectorTest;

// What the notifiers sent, and the clock they read.
struct Recorder {
  static inline std::vector<std::string> sent;
  static inline time_t now = 0;
  static void clock(struct timeval *tv)
  {
    tv->tv_sec = now;
    tv->tv_usec = 0;
  }
  static inline std::mutex lock; // two notifiers may send at once
  static void send(notifier_t *, connectorchild_t *, const char *message)
  {
    std::lock_guard<std::mutex> hold(lock);
    sent.emplace_back(message);
  }
};

class Notify : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    Recorder::sent.clear();
    Recorder::now = 100000;
    notifier_hooks_t hooks = {Recorder::clock, Recorder::send};
    notifier_set_hooks(&hooks);
    c_ = connector_create("watched");
    connector_add(c_);
    cc_ = connector_createchild(c_);
  }
  void TearDown() override
  {
    notifier_set_hooks(nullptr);
    ConnectorTest::TearDown();
  }

  // Gives the connector the notifiers of these NOTIFY values.
  void configure(const std::vector<std::string> &values)
  {
    pbuf_t *v = pbuf_create(2, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    for (const std::string &s : values)
      pbuf_append(v, vbuf_createbuf(s.c_str()));
    pbuf_free(c_->notifiers);
    c_->notifiers = notifier_create_from_list(c_, v);
    pbuf_free(v);
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

TEST_F(Notify, ParsingTable)
{
  struct {
    const char *text;
    bool ok;
    int type, value, interval;
    const char *connector, *dest;
    int priority; // the PRIORITY option, -1 absent
  } cases[] = {
      {"STATECHANGE:5m:carrier:4711", true, NOTIFIER_STATE_CHANGE, 0, 300, "carrier", "4711", -1},
      {"STATECHANGE:30s:carrier:4711", true, NOTIFIER_STATE_CHANGE, 0, 30, "carrier", "4711", -1},
      {"QUEUESIZE>1000:60:carrier:4711", true, NOTIFIER_QUEUE_SIZE_OVER, 1000, 60, "carrier", "4711", -1},
      {"FLOOD:10:carrier:4711:PRIORITY=1", true, NOTIFIER_FLOOD, 0, 10, "carrier", "4711", 1},
      {"FLOOD:10:carrier:4711:PRIORITY=1,MSGCLASS=0", true, NOTIFIER_FLOOD, 0, 10, "carrier", "4711", 1},
      {"STATECHANGE:5h:carrier:4711", false, 0, 0, 0, nullptr, nullptr, -1},           // unknown time unit
      {"STATECHANGE:5:carrier", false, 0, 0, 0, nullptr, nullptr, -1},                 // missing destination
      {"STATECHANGE:5", false, 0, 0, 0, nullptr, nullptr, -1},
      {"FLOOD:10:carrier:4711:FOO=1", false, 0, 0, 0, nullptr, nullptr, -1},           // not an option keyword
      {"FLOOD:10:carrier:4711:QPRIORITY=1", false, 0, 0, 0, nullptr, nullptr, -1},     // a system option
      {"FLOOD:10:carrier:4711:PRIORITY-1", false, 0, 0, 0, nullptr, nullptr, -1},      // a character no name holds
      {"FLOOD:10:carrier:4711:", false, 0, 0, 0, nullptr, nullptr, -1},                // an option name cut off
      {"QUEUESIZE>1000x:60:carrier:4711", false, 0, 0, 0, nullptr, nullptr, -1},       // invalid separator after the threshold
      {"QUEUESIZE:60:carrier:4711", false, 0, 0, 0, nullptr, nullptr, -1},             // no threshold
      {"STATECHANGE:5s-:carrier:4711", false, 0, 0, 0, nullptr, nullptr, -1},          // invalid separator after the interval
      {"STATECHANGE:99999999999999:carrier:4711", false, 0, 0, 0, nullptr, nullptr, -1}, // beyond an int
      {"FLODD:10:carrier:4711", false, 0, 0, 0, nullptr, nullptr, -1},
      {"", false, 0, 0, 0, nullptr, nullptr, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    notifier_type_t type = NOTIFIER_STATE_CHANGE;
    notifier_t *n = notifier_create_from_str(c.text, &type);
    ASSERT_EQ(n != nullptr, c.ok);
    if (n == nullptr)
      continue;
    EXPECT_EQ((int)type, c.type);
    EXPECT_EQ(n->value, c.value);
    EXPECT_EQ(n->interval, c.interval);
    EXPECT_STREQ(vbuf_notnull(&n->connector), c.connector);
    EXPECT_STREQ(vbuf_notnull(&n->destaddr), c.dest);
    EXPECT_EQ(yrp_oh_getint(&n->oh, YRP_KEY_PRIORITY, -1), c.priority);
    notifier_free(n);
  }
}

TEST_F(Notify, OneBadValueLeavesNoNotifiers)
{
  configure({"STATECHANGE:5m:carrier:1", "FLOOD:10:carrier:2", "STATECHANGE:1:carrier:3"});
  ASSERT_NE(c_->notifiers, nullptr);
  EXPECT_EQ(pbuf_size(static_cast<pbuf_t *>(pbuf_getat(c_->notifiers, NOTIFIER_STATE_CHANGE))), 2);
  EXPECT_EQ(pbuf_getat(c_->notifiers, NOTIFIER_QUEUE_SIZE_OVER), nullptr);
  EXPECT_EQ(pbuf_size(static_cast<pbuf_t *>(pbuf_getat(c_->notifiers, NOTIFIER_FLOOD))), 1);

  configure({"STATECHANGE:5m:carrier:1", "STATECHANGE:5h:carrier:2"});
  EXPECT_EQ(c_->notifiers, nullptr);
  configure({});
  EXPECT_EQ(c_->notifiers, nullptr);
}

TEST_F(Notify, StateChangesAtMostOncePerInterval)
{
  configure({"STATECHANGE:5m:carrier:4711"});
  const time_t start = Recorder::now;
  struct {
    time_t at;
    int state;
    bool notifies;
  } steps[] = {
      {start, KJOTHREADSTATE_CONNECTED, true},  // the first event always notifies
      {start + 10, KJOTHREADSTATE_BOUND, false},
      {start + 300, KJOTHREADSTATE_IDLE, false}, // the interval has not yet passed
      {start + 301, KJOTHREADSTATE_ERROR, true},
      {start + 302, KJOTHREADSTATE_DEAD, false},
      {start + 700, KJOTHREADSTATE_BOUND, true},
  };
  size_t expected = 0;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.at - start);
    Recorder::now = s.at;
    notify_state_change(cc_, s.state);
    if (s.notifies) {
      expected++;
      ASSERT_EQ(Recorder::sent.size(), expected);
      EXPECT_EQ(Recorder::sent.back(),
                std::string("Connector instance ") + cc_->nameno + " has new state " + connector_getstatestr(s.state) + ".\n");
    }
    EXPECT_EQ(Recorder::sent.size(), expected);
  }

  // Each notifier keeps its own interval.
  configure({"STATECHANGE:5m:carrier:1", "STATECHANGE:10:carrier:2"});
  Recorder::sent.clear();
  for (time_t t = 0; t <= 40; t += 5) {
    Recorder::now = start + t;
    notify_state_change(cc_, KJOTHREADSTATE_IDLE);
  }
  // The first fires once; the second at 0, 15, 30 (strictly after its interval).
  EXPECT_EQ(Recorder::sent.size(), 1u + 3u);
}

TEST_F(Notify, QueueSizeOverTheThreshold)
{
  configure({"QUEUESIZE>2:60:carrier:4711"});
  // Each insertion asks the notifiers with the waiting messages plus the
  // one being added.
  for (int i = 0; i < 5; i++) {
    QE *qe = qe_create();
    qe_setid(qe, 1000 + i, nullptr);
    ASSERT_EQ(connector_add_to_list(cc_, qe, nullptr, 0), 0);
  }
  ASSERT_EQ(Recorder::sent.size(), 1u);
  EXPECT_EQ(Recorder::sent[0], "Connector watched has queue size 3.\n");

  Recorder::now += 61;
  notify_queue_size(cc_);
  ASSERT_EQ(Recorder::sent.size(), 2u);
  EXPECT_EQ(Recorder::sent[1], "Connector watched has queue size 6.\n");
}

TEST_F(Notify, FloodNamesTheUserOfAnIncomingSession)
{
  configure({"FLOOD:10:carrier:4711:PRIORITY=1"});
  notify_flood(cc_, "491701234");
  ASSERT_EQ(Recorder::sent.size(), 1u);
  EXPECT_EQ(Recorder::sent[0], std::string("Flooding on ") + cc_->nameno + " to destination 491701234.\n");

  c_->type = CONNECTOR_TYPE_INCOMING;
  vbuf_append(&cc_->username, "alice");
  Recorder::now += 11;
  notify_flood(cc_, "491701234");
  ASSERT_EQ(Recorder::sent.size(), 2u);
  EXPECT_EQ(Recorder::sent[1], std::string("Flooding by alice on ") + cc_->nameno + " to destination 491701234.\n");

  // Other types are not asked.
  notify_state_change(cc_, KJOTHREADSTATE_BOUND);
  notify_queue_size(cc_);
  EXPECT_EQ(Recorder::sent.size(), 2u);
}

// Events from many threads at once: the test and set of each notifier's
// next time is atomic, so one interval gives one notification.
using NotifyThreads = Notify;

TEST_F(NotifyThreads, OneNotificationPerIntervalUnderConcurrentEvents)
{
  configure({"STATECHANGE:60:carrier:1", "FLOOD:60:carrier:2"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([this] {
      for (int i = 0; i < 200; i++) {
        notify_state_change(cc_, KJOTHREADSTATE_BOUND);
        notify_flood(cc_, "4711");
      }
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(Recorder::sent.size(), 2u);
}

} // namespace
