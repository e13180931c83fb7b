// Delivery reports: records made from queued entries, matched by the next
// hop's id, turned into report entries routed back to the submitter; the
// request-value table, expiry, reloading from the store in a fresh
// process, held reports that overtook their submit response, and requests
// by other users.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "../../message/dlr_private.h"
#include "conn_fixture.h"
#include "dlr_calls.h"
#include "dlrtype.h"
#include "queuetype.h"
#include "quzd.h"
#include "storedb.h"
#include "temp_config.h"
#include "text_cat.h"
#include "xtime.h"

namespace {

struct Seen {
  std::map<int, std::string> opts;
  long holduntil_us = 0;
};

struct Engine {
  std::vector<Seen> received;  // entries handed to handle_received
  std::vector<Seen> routed;    // entries handed to routeto
  std::vector<std::string> terminated;
  std::map<std::string, connector_t *> connectors;
  int64_t now = 1000000;
  int perms = 0;
  std::string routedlr;
};
Engine *eng = nullptr;

Seen capture(QE *qe)
{
  Seen s;
  for (int key : {YRP_KEY_MSGTYPE, YRP_KEY_STATUS, YRP_KEY_ORIGID, YRP_KEY_MESSAGEIDIN,
                  YRP_KEY_ROUTEDLR, YRP_KEY_ROUTE, YRP_KEY_XUSERNAME, YRP_KEY_DESTADDR,
                  YRP_KEY_SOURCEADDR, YRP_KEY_VP, YRP_KEY_BUFFEREDSTATUS, YRP_KEY_MESSAGEID,
                  YRP_KEY_CONNECTOR}) {
    if (qe_option_gettype(qe, key) == YRP_TYPE_INT) {
      int v = qe_option_getint(qe, key, INT_MIN);
      if (v != INT_MIN)
        s.opts[key] = std::to_string(v);
      continue;
    }
    const char *v = qe_option_get(qe, key);
    if (v != nullptr)
      s.opts[key] = v;
  }
  s.holduntil_us = (long)qe->holduntil.tv_sec * 1000000 + qe->holduntil.tv_usec;
  return s;
}

QE *f_createqe(connectorchild_t *) { return qe_create(); }
int f_handle(connectorchild_t *, QE *qe, qeid_t *)
{
  eng->received.push_back(capture(qe));
  qe_free2(qe, 0);
  return 0;
}
int f_routeto(connectorchild_t *, QE *qe, int, connector_t *, qeid_t *)
{
  eng->routed.push_back(capture(qe));
  qe_free2(qe, 0);
  return 0;
}
void f_plugin_dlr(connectorchild_t *, int, dlrinfo_t *) {}
void f_plugin_result(connectorchild_t *, int, QE *, int, const char *) {}
QE *f_forward_delete(connectorchild_t *, dlr_messageinfo_t *info, int, int)
{
  QE *qe = qe_create();
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DELETE);
  qe_option_replace(qe, YRP_KEY_MESSAGEID, info->keyword);
  return qe;
}
void f_delete_qe(connectorchild_t *, const char *) {}
void f_terminate(connectorchild_t *, QE *qe, int, int, int, int)
{
  eng->terminated.push_back(qe_id_s(qe));
  qe_free2(qe, 0);
}
QE *f_extractid(const char *id, const char *, int, int *status, connector_t **target, const char *)
{
  *status = 0;
  *target = nullptr;
  QE *qe = qe_create();
  qe_setid(qe, 0, id);
  return qe;
}
int f_setformatted(connectorchild_t *, QE *, vbuf_t *, vbuf_t *) { return 0; }
int f_havepermission(connectorchild_t *, int bits) { return (eng->perms & bits) == bits; }
int f_user_settings(connectorchild_t *, vbuf_t *routedlr, struct timeval *)
{
  vbuf_append(routedlr, eng->routedlr.c_str());
  return 1;
}
void f_failure(const char *, int) {}
void f_hlr(connectorchild_t *, QE *qe) { qe_free2(qe, 0); }
connector_t *f_getbyname(const char *name)
{
  if (name == nullptr)
    return nullptr;
  auto it = eng->connectors.find(name);
  return it != eng->connectors.end() ? it->second : nullptr;
}
int64_t f_now() { return eng->now; }

const dlr_calls_t kCalls = {f_createqe,     f_handle,         f_routeto,     f_plugin_dlr,
                            f_plugin_result, f_forward_delete, f_delete_qe,   f_terminate,
                            f_extractid,    f_setformatted,   f_havepermission, f_user_settings,
                            f_failure,      f_hlr,            f_getbyname,   f_now};

class Dlr : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_dlr_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    spool = dir + "/spool";
    std::filesystem::create_directories(spool);
    saved_spool = spooldir;
    saved_quzdir = quzdir;
    spooldir = const_cast<char *>(spool.c_str());
    quzdir = const_cast<char *>(dir.c_str());
    eng = &e;
    e.connectors["in"] = &in.c;
    e.connectors["out"] = &out.c;
    dlr_set_calls(&kCalls);
    persistdlrs = 1;
    dlr_db_setbackend(BACKEND_LEVELDB);
    dlr_refresh(nullptr);
    ASSERT_EQ(dlr_init(), 0);
    in.login();
  }
  void TearDown() override
  {
    dlr_shutdown();
    dlr_set_calls(nullptr);
    eng = nullptr;
    spooldir = saved_spool;
    quzdir = saved_quzdir;
    std::filesystem::remove_all(dir);
  }

  // A message submitted by alice on "in", queued with the request value.
  QE *message(const char *id, int value, const char *dest = "4917012345")
  {
    QE *qe = qe_create();
    qe_setid(qe, 0, id);
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, "Shop");
    qe_option_replace(qe, YRP_KEY_DESTADDR, dest);
    qe_option_replace(qe, YRP_KEY_USERNAME, "alice");
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, (std::string("m") + id).c_str());
    qe_option_replaceint(qe, YRP_KEY_DLR, value);
    qes.push_back(qe);
    return qe;
  }
  // Queued, sent over "out" and accepted with the next hop's id.
  QE *sent(const char *id, int value, const char *keyword, const char *dest = "4917012345")
  {
    QE *qe = message(id, value, dest);
    EXPECT_EQ(dlr_add(&in.cc, qe, value), 0);
    dlr_setsubmitted_or_fake(&out.cc, qe, nullptr, nullptr);
    dlr_update(&out.cc, qe, keyword);
    return qe;
  }
  int report(const char *keyword, int status, const char *dest = "4917012345",
             const char *injected_by = nullptr)
  {
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->keyword, keyword);
    info->status = (yrp_status_t)status;
    if (injected_by != nullptr) {
      info->injected = 1;
      vbuf_append(&info->injected_by, injected_by);
    }
    return dlr_extract_and_send(&out.cc, "Shop", dest, info, nullptr);
  }
  bool exists(const char *id)
  {
    dlr_t *d = dlr_extractbyid(id);
    dlr_release(d);
    return d != nullptr;
  }
  // For tests on several threads: an entry submitted by alice on "in"
  // with a report asked for, its record made; the caller frees it.
  QE *submitted(const std::string &id)
  {
    QE *qe = qe_create();
    qe_setid(qe, 0, id.c_str());
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4917012345");
    qe_option_replace(qe, YRP_KEY_USERNAME, "alice");
    dlr_add(&in.cc, qe, 1);
    return qe;
  }
  // From now on every report that reaches its submitter is counted in
  // *matched, on whichever thread it arrives (the call table is plain
  // functions: nothing can be captured), at a clock that stands still.
  static void count_reports(std::atomic<int> *matched)
  {
    static std::atomic<int> *count = nullptr;
    count = matched;
    static const dlr_calls_t counting = [] {
      dlr_calls_t c = kCalls;
      c.handle_received = [](connectorchild_t *, QE *qe, qeid_t *) {
        count->fetch_add(1);
        qe_free2(qe, 0);
        return 0;
      };
      c.now_ms = []() -> int64_t { return 0; };
      return c;
    }();
    dlr_set_calls(&counting);
  }
  ~Dlr() override
  {
    for (QE *qe : qes)
      qe_free2(qe, 0);
  }

  Engine e;
  TestConn in{"in"};
  TestConn out{"out", CONNECTOR_TYPE_OUTGOING};
  std::vector<QE *> qes;
  std::string dir, spool;
  char *saved_spool = nullptr, *saved_quzdir = nullptr;
};

TEST_F(Dlr, ReportWithLeadingZerosIsRoutedBackWithItsOrigid)
{
  time_t before = xgetsecs2("test");
  sent("100", 1, "7789");
  EXPECT_EQ(report("0007789", YRP_STATUS_DELIVERED), 1);
  ASSERT_EQ(e.received.size(), 1u);
  auto &o = e.received[0].opts;
  EXPECT_EQ(o[YRP_KEY_MSGTYPE], "5");
  EXPECT_EQ(o[YRP_KEY_STATUS], "1");
  EXPECT_EQ(o[YRP_KEY_ORIGID], "100");
  EXPECT_EQ(o[YRP_KEY_MESSAGEIDIN], "m100");
  EXPECT_EQ(o[YRP_KEY_ROUTEDLR], "in");
  EXPECT_EQ(o[YRP_KEY_XUSERNAME], "alice");
  EXPECT_EQ(o[YRP_KEY_DESTADDR], "4917012345");
  EXPECT_EQ(o[YRP_KEY_VP], "3600");
  // Held for DLR_DELAY (1 s by default) before delivery.
  EXPECT_GE(e.received[0].holduntil_us, ((long)before + 1) * 1000000);
  // A final status ends the record.
  EXPECT_FALSE(exists("100"));
  EXPECT_EQ(report("7789", YRP_STATUS_DELIVERED), 1); // held: nothing matches now
  EXPECT_EQ(e.received.size(), 1u);
}

TEST_F(Dlr, UserRouteAndIdOfZerosOnly)
{
  e.routedlr = "back";
  sent("101", 1, "42");
  EXPECT_EQ(report("000", YRP_STATUS_DELIVERED), 0); // matches nothing, not held
  EXPECT_EQ(report("42", YRP_STATUS_DELIVERED), 1);
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0].opts[YRP_KEY_ROUTE], "back");
  EXPECT_EQ(e.received[0].opts.count(YRP_KEY_ROUTEDLR), 0u);
}

TEST_F(Dlr, RequestValueDecidesWhatIsPassedBackAndWhatIsKept)
{
  const struct {
    int value;
    int status;
    bool passed;
    bool kept;
  } cases[] = {
      {1, YRP_STATUS_DELIVERED, true, false},  {1, YRP_STATUS_INPROCESS, false, true},
      {1, YRP_STATUS_QUEUED, false, true},     {3, YRP_STATUS_QUEUED, true, true},
      {9, YRP_STATUS_DELIVERED, false, false}, {9, YRP_STATUS_FAILED, true, false},
      {0x11, YRP_STATUS_EXPIRED, false, false}, {0x11, YRP_STATUS_DELIVERED, true, false},
      {5, YRP_STATUS_DELIVERED, false, false}, // fake: absorbed
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string id = std::to_string(200 + n), kw = std::to_string(9000 + n);
    n++;
    sent(id.c_str(), c.value, kw.c_str());
    size_t before = e.received.size();
    EXPECT_EQ(report(kw.c_str(), c.status), 1) << id;
    EXPECT_EQ(e.received.size() - before, c.passed ? 1u : 0u) << "value " << c.value << " status " << c.status;
    EXPECT_EQ(exists(id.c_str()), c.kept) << "value " << c.value << " status " << c.status;
  }
}

TEST_F(Dlr, ExpiryReportAfterDlrexpires)
{
  connector_option_addint(&in.c, YRP_KEY_DLREXPIRES, 0); // due at once
  QE *qe = message("300", 1);
  ASSERT_EQ(dlr_add(&in.cc, qe, 1), 0);
  QE *quiet = message("301", 0x21);
  ASSERT_EQ(dlr_add(&in.cc, quiet, 0x21), 0);
  dlr_checkexpire();
  ASSERT_EQ(e.received.size(), 1u); // 0x20: dropped without a report
  EXPECT_EQ(e.received[0].opts[YRP_KEY_STATUS], "11");
  EXPECT_EQ(e.received[0].opts[YRP_KEY_ORIGID], "300");
  EXPECT_EQ(e.received[0].opts.count(YRP_KEY_BUFFEREDSTATUS), 0u);
  EXPECT_FALSE(exists("300"));
  EXPECT_FALSE(exists("301"));

  // The connector's own expiry status wins over the global one.
  in.c.dlr_expires_status = 5;
  dlr_add(&in.cc, message("302", 1), 1);
  dlr_checkexpire();
  ASSERT_EQ(e.received.size(), 2u);
  EXPECT_EQ(e.received[1].opts[YRP_KEY_STATUS], "5");
}

TEST_F(Dlr, RecordWithAnIntermediateReportGetsNoExpiryReport)
{
  connector_option_addint(&in.c, YRP_KEY_DLREXPIRES, 0);
  sent("310", 3, "31");
  EXPECT_EQ(report("31", YRP_STATUS_QUEUED), 1);
  ASSERT_EQ(e.received.size(), 1u);
  dlr_checkexpire();
  EXPECT_EQ(e.received.size(), 1u);
  EXPECT_TRUE(exists("310"));
}

TEST_F(Dlr, FreshProcessReloadsRecordsFromTheStore)
{
  sent("400", 1, "4444");
  dlr_shutdown();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 1;
    if (dlr_init() == 0 && dlr_import(1) == 0 && report("4444", YRP_STATUS_DELIVERED) == 1 &&
        e.received.size() == 1 && e.received[0].opts[YRP_KEY_ORIGID] == "400")
      code = 0;
    dlr_shutdown();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(dlr_init(), 0);
}

// What a process that dies abruptly (as by SIGKILL) leaves in the store:
// `work` runs on an empty store in a child that ends without any shutdown,
// then this process loads the store afresh; the ids of the records found,
// each with its next hop's id ("" before it had one), of those looked for.
std::map<std::string, std::string> left_by_a_crash(const std::string &spool, const std::function<void()> &work,
                                                   const std::vector<std::string> &ids = {"600", "601", "602",
                                                                                          "603"})
{
  dlr_shutdown();
  std::filesystem::remove_all(spool + "/leveldb");
  pid_t pid = fork();
  if (pid == 0) {
    if (dlr_init() != 0)
      _exit(2);
    work();
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::map<std::string, std::string> found;
  EXPECT_EQ(dlr_init(), 0);
  EXPECT_EQ(dlr_import(1), 0);
  for (const std::string &id : ids) {
    dlr_t *d = dlr_extractbyid(id.c_str());
    if (d != nullptr)
      found[id] = d->keyword != nullptr ? d->keyword : "";
    dlr_release(d);
  }
  return found;
}

// A record is written behind, but on disk before what depends on it: when
// dlr_add returns (the message may be answered), when dlr_update returns
// (the message may leave the store), or, in a reader's burst that holds
// the syncs, once the burst syncs. Changes nobody waited for are written
// with the next sync of any thread.
TEST_F(Dlr, RecordsAreOnDiskBeforeWhatDependsOnThem)
{
  using found_t = std::map<std::string, std::string>;
  const struct {
    const char *what;
    std::function<void()> work;
    found_t expected;
  } cases[] = {
      {"added", [this] { dlr_add(&in.cc, message("600", 1), 1); }, {{"600", ""}}},
      {"given its next hop's id",
       [this] {
         QE *qe = message("600", 1);
         dlr_add(&in.cc, qe, 1);
         dlr_setsubmitted_or_fake(&out.cc, qe, nullptr, nullptr);
         dlr_update(&out.cc, qe, "k600");
       },
       {{"600", "k600"}}},
      {"held in a burst, never synced",
       [this] {
         dlr_hold_syncs(1);
         QE *qe = message("600", 1);
         dlr_add(&in.cc, qe, 1);
         dlr_update(&out.cc, qe, "k600");
       },
       {}},
      {"held in a burst and synced",
       [this] {
         dlr_hold_syncs(1);
         QE *qe = message("600", 1);
         dlr_add(&in.cc, qe, 1);
         dlr_add(&in.cc, message("601", 1), 1);
         dlr_update(&out.cc, qe, "k600");
         dlr_sync_held();
       },
       {{"600", "k600"}, {"601", ""}}},
      {"given its id in a burst after it was synced",
       [this] {
         QE *qe = message("600", 1);
         dlr_add(&in.cc, qe, 1);
         dlr_hold_syncs(1);
         dlr_update(&out.cc, qe, "k600");
       },
       {{"600", ""}}},
      {"another thread's sync takes it along",
       [this] {
         dlr_hold_syncs(1);
         dlr_add(&in.cc, message("600", 1), 1);
         QE *other = message("602", 1);
         std::thread([this, other] { dlr_add(&in.cc, other, 1); }).join();
       },
       {{"600", ""}, {"602", ""}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(left_by_a_crash(spool, [&] { c.work(); }), c.expected);
  }
}

// A record ended by its final report leaves the store only after the
// report's entry is stored: a reader's burst stores its new entries just
// before it answers, and until then another session's sync must not write
// the removal. A crash in between would keep neither, and the report the
// next hop sends again, unanswered, would find no record.
TEST_F(Dlr, AnEndedRecordLeavesTheStoreAfterItsReportsEntry)
{
  using found_t = std::map<std::string, std::string>;
  auto reported = [this] {
    sent("600", 1, "k600"); // on disk with its next hop's id
    ASSERT_EQ(report("k600", YRP_STATUS_DELIVERED), 1);
    ASSERT_EQ(e.received.size(), 1u);
    EXPECT_FALSE(exists("600"));
  };
  auto other_session_syncs = [this] {
    QE *other = message("601", 1);
    std::thread([this, other] { dlr_add(&in.cc, other, 1); }).join();
  };
  const struct {
    const char *what;
    std::function<void()> work;
    found_t expected;
  } cases[] = {
      {"outside a burst, where the entry is stored as it is handed on",
       [&] {
         reported();
         other_session_syncs();
       },
       {{"601", ""}}},
      {"in a burst, before its entries are stored",
       [&] {
         dlr_hold_syncs(1);
         dlr_hold_removes(1);
         reported();
         other_session_syncs();
       },
       {{"600", "k600"}, {"601", ""}}},
      {"in a burst, once its entries are stored",
       [&] {
         dlr_hold_syncs(1);
         dlr_hold_removes(1);
         reported();
         other_session_syncs();
         dlr_release_removes();
         dlr_sync_held();
       },
       {{"601", ""}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(left_by_a_crash(spool, [&] { c.work(); }), c.expected);
  }
}

// When the entry of a final report cannot be stored, its answer is refused
// and the record goes back to the index as it was: the report sent again
// is passed on once more and then ends the record.
TEST_F(Dlr, ARecordWhoseReportWasNotStoredMatchesTheReportSentAgain)
{
  sent("600", 1, "k600");
  dlr_hold_removes(1);
  ASSERT_EQ(report("k600", YRP_STATUS_DELIVERED), 1);
  EXPECT_FALSE(exists("600"));
  dlr_keep_held_record("600");
  dlr_hold_removes(0);
  ASSERT_TRUE(exists("600"));

  ASSERT_EQ(report("k600", YRP_STATUS_DELIVERED), 1);
  ASSERT_EQ(e.received.size(), 2u);
  EXPECT_EQ(e.received[1].opts[YRP_KEY_ORIGID], "600");
  EXPECT_FALSE(exists("600"));
}

// The store's changes keep the order in which the index made them, across
// threads: a record saved by one thread that has not synced yet, and
// removed by its final report on another, stays removed once both are
// written, and one saved again after that stays saved.
TEST_F(Dlr, ChangesOfOneRecordOnTwoThreadsReachTheStoreInTheirOrder)
{
  auto found = left_by_a_crash(spool, [this] {
    dlr_hold_syncs(1);
    for (const char *id : {"600", "601"}) {
      QE *qe = message(id, 3);
      dlr_add(&in.cc, qe, 3);
      dlr_update(&out.cc, qe, (std::string("k") + id).c_str());
    }
    std::thread reports([this] {
      report("k600", YRP_STATUS_DELIVERED); // final: the record goes
      report("k601", YRP_STATUS_INPROCESS); // intermediate: saved again
      dlr_db_sync();
    });
    reports.join();
    dlr_sync_held();
  });
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"601", "k601"}}));
}

// Sessions that add records at once share the store's writes: whichever
// thread writes, each one's add returns only once its record is on disk,
// and none is left waiting when the writer is done (a hang here).
TEST_F(Dlr, RecordsAddedOnManyThreadsAreAllStoredWhenTheirAddsReturn)
{
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<QE *>> work(kThreads);
  std::map<std::string, std::string> expected;
  std::vector<std::string> ids;
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kEach; i++) {
      std::string id = std::to_string(1000 + t * kEach + i);
      work[t].push_back(message(id.c_str(), 1));
      expected[id] = "";
      ids.push_back(id);
    }
  auto found = left_by_a_crash(spool, [this, &work] {
    std::vector<std::thread> threads;
    for (auto &mine : work)
      threads.emplace_back([this, &mine] {
        for (QE *qe : mine)
          dlr_add(&in.cc, qe, 1);
      });
    for (auto &t : threads)
      t.join();
  }, ids);
  EXPECT_EQ(found, expected);
}

TEST_F(Dlr, ReportRacingItsSubmitResponseIsStillMatched)
{
  QE *qe = message("500", 1);
  ASSERT_EQ(dlr_add(&in.cc, qe, 1), 0);
  dlr_setsubmitted_or_fake(&out.cc, qe, nullptr, nullptr);
  EXPECT_EQ(report("5555", YRP_STATUS_DELIVERED), 1); // held
  EXPECT_TRUE(e.received.empty());
  dlr_update(&out.cc, qe, "5555"); // the submit response arrives
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0].opts[YRP_KEY_ORIGID], "500");
}

TEST_F(Dlr, ReportForABusyRecordIsHeldUntilItIsReleased)
{
  sent("510", 1, "51");
  dlr_t *held = dlr_extractbyid("510");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(report("51", YRP_STATUS_DELIVERED), 1);
  dlr_retry_held();
  EXPECT_TRUE(e.received.empty()); // still held by the other thread
  dlr_release(held);
  dlr_retry_held();
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0].opts[YRP_KEY_ORIGID], "510");
}

// Another thread (a status query, the expiry walk, a report being sent)
// may hold a record at the moment its message is sent, or when the next
// hop's id comes back. Both wait for it: a fake record put in its place,
// or an id that never reached it, would swallow the message's receipt.
TEST_F(Dlr, ARecordHeldElsewhereIsWaitedForWhenItsMessageIsSentOrAccepted)
{
  const struct {
    const char *what;
    bool hold_while_sent; // else while the next hop's id comes back
  } cases[] = {{"held while sent", true}, {"held while its id comes back", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    e.received.clear();
    const std::string id = c.hold_while_sent ? "520" : "521";
    const std::string kw = c.hold_while_sent ? "52" : "53";
    QE *qe = message(id.c_str(), 1);
    ASSERT_EQ(dlr_add(&in.cc, qe, 1), 0);
    if (!c.hold_while_sent)
      dlr_setsubmitted_or_fake(&out.cc, qe, nullptr, nullptr);
    dlr_t *held = dlr_extractbyid(id.c_str());
    ASSERT_NE(held, nullptr);
    std::atomic<bool> done{false};
    std::thread other([&] {
      if (c.hold_while_sent)
        dlr_setsubmitted_or_fake(&out.cc, qe, nullptr, nullptr);
      else
        dlr_update(&out.cc, qe, kw.c_str());
      done = true;
    });
    // Until the other thread waits for the record, or gave up on it.
    for (;;) {
      {
        mutex_guard g(dlrx::ix->busy_lock);
        if (dlrx::ix->busy_waiters > 0)
          break;
      }
      if (done)
        break;
      std::this_thread::yield();
    }
    EXPECT_FALSE(done) << "went on without the record";
    dlr_release(held);
    other.join();
    if (c.hold_while_sent)
      dlr_update(&out.cc, qe, kw.c_str());
    EXPECT_EQ(report(kw.c_str(), YRP_STATUS_DELIVERED), 1);
    EXPECT_EQ(e.received.size(), 1u);
    if (!e.received.empty()) {
      EXPECT_EQ(e.received[0].opts[YRP_KEY_ORIGID], id);
    }
  }
}

TEST_F(Dlr, UnmatchedReportGivesUpAfterAFewSecondsToItsFailover)
{
  out.c.dlr_failover = const_cast<char *>("in");
  EXPECT_EQ(report("777", YRP_STATUS_DELIVERED), 1);
  e.now += 1000;
  dlr_retry_held();
  EXPECT_TRUE(e.routed.empty());
  e.now += 10000;
  dlr_retry_held();
  ASSERT_EQ(e.routed.size(), 1u);
  EXPECT_EQ(e.routed[0].opts[YRP_KEY_MSGTYPE], "20");
  EXPECT_EQ(e.routed[0].opts[YRP_KEY_MESSAGEIDIN], "777");
  out.c.dlr_failover = nullptr;
}

TEST_F(Dlr, SessionEndGivesUpItsHeldReports)
{
  dlrinfo_t *info = dlrinfo_create();
  vbuf_append(&info->keyword, "888");
  info->qe = qe_create(); // the driver's own entry travels on unmatched
  qe_option_replace(info->qe, YRP_KEY_MESSAGEID, "driver-made");
  EXPECT_EQ(dlr_extract_and_send(&out.cc, "a", "b", info, nullptr), 1);
  dlr_clear_unmatched(&in.cc); // another instance: nothing
  EXPECT_TRUE(e.received.empty());
  dlr_clear_unmatched(&out.cc);
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0].opts[YRP_KEY_MESSAGEID], "driver-made");
}

// A driver that can answer the operation of a report later (SMPP without
// a proxy partner) is not answered while the report is held only in
// memory: it is answered once the report has been taken (matched, or on
// the unmatched road when its time is over), and never when the session
// it came on ends first, nor at shutdown: unanswered, the next hop sends
// it again, where an answered report would have been lost with the
// process. A report matched at once is answered by the driver at once.
std::vector<std::pair<int, yrp_status_t>> later_answers; // (record's number, status)

void answer_later(connectorchild_t *, void *record, yrp_status_t status)
{
  later_answers.emplace_back(*static_cast<int *>(record), status);
}

TEST_F(Dlr, AHeldReportIsAnsweredOnlyOnceItIsTaken)
{
  enum End { kIdComes, kTimeRunsOut, kSessionEnds, kShutdown, kMatchedAtOnce };
  const struct {
    const char *what;
    End end;
    bool answered, routed;
  } cases[] = {
      {"its record gets its id", kIdComes, true, true},
      {"its time runs out", kTimeRunsOut, true, true},
      {"its session ends", kSessionEnds, false, false},
      {"quzd shuts down", kShutdown, false, false},
      {"its record is there", kMatchedAtOnce, false, true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    later_answers.clear();
    e.received.clear();
    const std::string id = std::to_string(600 + n), kw = "6" + std::to_string(n);
    const int number = ++n;
    QE *qe = message(id.c_str(), 1);
    ASSERT_EQ(dlr_add(&in.cc, qe, 1), 0);
    dlr_setsubmitted_or_fake(&out.cc, qe, nullptr, nullptr);
    if (c.end == kMatchedAtOnce)
      dlr_update(&out.cc, qe, kw.c_str());
    int later = 0;
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->keyword, kw.c_str());
    info->status = YRP_STATUS_DELIVERED;
    info->qe = qe_create(); // the driver's own entry travels on unmatched
    info->delayed = &later;
    info->dlr_post_response = answer_later;
    info->proxydata = kjo_malloc(sizeof(int));
    *static_cast<int *>(info->proxydata) = number;
    EXPECT_EQ(dlr_extract_and_send(&out.cc, "Shop", "4917012345", info, nullptr), 1);
    EXPECT_EQ(later, c.end == kMatchedAtOnce ? 0 : 1) << "whether the driver leaves its answer for later";
    if (c.end != kMatchedAtOnce) {
      dlr_retry_held();
      EXPECT_TRUE(later_answers.empty()) << "answered while held";
      EXPECT_TRUE(e.received.empty());
    }
    switch (c.end) {
    case kIdComes:
      dlr_update(&out.cc, qe, kw.c_str());
      break;
    case kTimeRunsOut:
      e.now += 10000;
      dlr_retry_held();
      break;
    case kSessionEnds:
      dlr_clear_unmatched(&out.cc);
      break;
    case kShutdown:
      dlr_shutdown();
      ASSERT_EQ(dlr_init(), 0);
      break;
    case kMatchedAtOnce:
      break;
    }
    if (c.answered) {
      ASSERT_EQ(later_answers.size(), 1u);
      EXPECT_EQ(later_answers[0].first, number);
      EXPECT_NE(later_answers[0].second, YRP_STATUS_UNKNOWN); // accepted, not an unknown id
    } else {
      EXPECT_TRUE(later_answers.empty());
    }
    EXPECT_EQ(e.received.size(), c.routed ? 1u : 0u);
    if (c.end == kSessionEnds) {
      // Sent again once the session is back: matched as the first would
      // have been.
      dlr_update(&out.cc, qe, kw.c_str());
      EXPECT_EQ(report(kw.c_str(), YRP_STATUS_DELIVERED), 1);
      ASSERT_EQ(e.received.size(), 1u);
      EXPECT_EQ(e.received[0].opts[YRP_KEY_ORIGID], id);
    }
  }
}

TEST_F(Dlr, InjectedReportMatchesOnlyTheInjectingUsersMessages)
{
  sent("600", 1, "66");
  EXPECT_EQ(report("66", YRP_STATUS_DELIVERED, "4917012345", "bob"), 1); // held, never matched
  e.now += 10000;
  dlr_retry_held();
  EXPECT_TRUE(e.received.empty());
  EXPECT_TRUE(exists("600"));
  EXPECT_EQ(report("66", YRP_STATUS_DELIVERED, "4917012345", "alice"), 1);
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0].opts[YRP_KEY_ORIGID], "600");
}

TEST_F(Dlr, TailMatchingPicksTheLongestCommonDestination)
{
  out.c.dlrminmatchlength = 4;
  // Both records carry id 70; destinations share 8 and 10 end characters
  // with the report's.
  sent("700", 1, "70", "11234567890");
  sent("701", 1, "70", "18834567890");
  sent("702", 1, "70", "55555555890"); // three characters only
  EXPECT_EQ(report("70", YRP_STATUS_DELIVERED, "88834567890"), 1);
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0].opts[YRP_KEY_ORIGID], "701");
  out.c.dlrminmatchlength = 0;
}

TEST_F(Dlr, DeleteByAnotherUserIsRefused)
{
  QE *waiting = message("800", 1);
  dlr_add(&in.cc, waiting, 1);
  sent("801", 1, "81");

  // bob, on another session, names alice's messages by their destination.
  TestConn bobs{"in"};
  snprintf(bobs.user, sizeof bobs.user, "bob");
  bobs.login();
  pbuf_t *fwd = nullptr;
  pbuf_t *here = dlr_delete_qe(&bobs.cc, nullptr, "4917012345", nullptr, &fwd);
  EXPECT_EQ(pbuf_size(here), 0);
  EXPECT_EQ(pbuf_size(fwd), 0);
  pbuf_free(here);
  pbuf_free(fwd);
  dlr_modify(&bobs.cc, nullptr, "4917012345", nullptr, 0);
  EXPECT_TRUE(exists("800"));
  EXPECT_TRUE(exists("801"));

  // alice's own request finds both: one still here, one at the next hop.
  fwd = nullptr;
  here = dlr_delete_qe(&in.cc, nullptr, "4917012345", nullptr, &fwd);
  ASSERT_EQ(pbuf_size(here), 1);
  ASSERT_EQ(pbuf_size(fwd), 1);
  EXPECT_STREQ(static_cast<dlr_messageinfo_t *>(pbuf_getat(fwd, 0))->keyword, "81");
  dlr_forward_cancel(&in.cc, fwd, -1, -1);
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0].opts[YRP_KEY_MESSAGEID], "81");
  pbuf_free(here); // the queued message is ended as deleted
  pbuf_free(fwd);
  EXPECT_EQ(e.terminated, std::vector<std::string>({"800"}));

  // The record of the message still waiting for its id forwards a cancel
  // as soon as the id arrives.
  dlr_update(&out.cc, waiting, "82");
  ASSERT_EQ(e.routed.size(), 1u);
  EXPECT_EQ(e.routed[0].opts[YRP_KEY_MESSAGEID], "82");
}

TEST_F(Dlr, AdministratorMayDeleteAnyUsersMessage)
{
  sent("850", 1, "85");
  TestConn admin{"in"};
  snprintf(admin.user, sizeof admin.user, "root");
  admin.login();
  e.perms = 0x20000;
  pbuf_t *fwd = nullptr;
  pbuf_t *here = dlr_delete_qe(&admin.cc, nullptr, nullptr, "m850", &fwd);
  EXPECT_EQ(pbuf_size(fwd), 1);
  pbuf_free(here);
  pbuf_free(fwd);
}

TEST_F(Dlr, ModifyMakesRecordsFakeAndStopsReports)
{
  sent("900", 1, "90");
  dlr_modify(&in.cc, nullptr, nullptr, "m900", 4);
  EXPECT_EQ(report("90", YRP_STATUS_DELIVERED), 1);
  EXPECT_TRUE(e.received.empty()); // absorbed
  sent("901", 1, "91");
  dlr_modify(&in.cc, nullptr, nullptr, "m901", 0);
  EXPECT_FALSE(exists("901"));
}

TEST_F(Dlr, LegacyFilesAreReadIntoRecords)
{
  dlr_shutdown();
  {
    std::ofstream list(dir + "/dlrs.dat");
    list << "!L1\n!100\n!200\n!4917\n!0042\n!kin\n!in\n!\n!carol\n!0\n!extra\nnext\n";
  }
  std::ofstream(spool + "/dlr-12345.xml")
      << "status: 1\ncreated: 10\nexpires: 999999999999\ndestaddrin: 4470\nkeyword: 00777\n"
         "keywordin: kw-in\nconnector: in\nusername: alice\nbogus: x\n";
  ASSERT_EQ(dlr_init(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/dlrs.dat"));
  dlr_load((spool + "/dlr-12345.xml").c_str(), nullptr);
  ASSERT_EQ(dlr_import(1), 0);
  EXPECT_FALSE(std::filesystem::exists(spool + "/dlr-12345.xml"));

  dlr_t *d = dlr_extractbyid("12345");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->keywordin, "kw-in");
  EXPECT_STREQ(vbuf_notnull(&d->destaddrin->address), "4470");
  EXPECT_EQ(d->destaddrin->ton, 0);
  dlr_release(d);
  d = dlr_extractbyid("L1");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->xusername, "carol");
  EXPECT_STREQ(d->keyword, "0042");
  dlr_release(d);
  EXPECT_EQ(report("777", YRP_STATUS_DELIVERED), 1); // matched by the legacy keyword
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0].opts[YRP_KEY_ORIGID], "12345");
}

TEST_F(Dlr, OldFormatListFileIsDeletedUnread)
{
  dlr_shutdown();
  std::ofstream(dir + "/dlrs.dat") << "abc\n!x\n";
  ASSERT_EQ(dlr_init(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/dlrs.dat"));
  EXPECT_FALSE(exists("x"));
}

TEST_F(Dlr, ExportWritesOneElementPerRecord)
{
  sent("950", 1, "95");
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  dlr_export(fp);
  fclose(fp);
  std::string xml(buf, len);
  free(buf);
  EXPECT_NE(xml.find("<dlr>\n <id>950</id>\n <status>1</status>\n"), std::string::npos) << xml;
  EXPECT_NE(xml.find(" <keyword>95</keyword>\n"), std::string::npos);
  EXPECT_NE(xml.find("</dlr>\n"), std::string::npos);
}

TEST_F(Dlr, LimitsTrimTheOldestSilentlyAndRefuseNewMessages)
{
  const struct {
    const char *cfg;
    int kept_after_pass; // -1: nothing trimmed
    int refuse_at;       // -1: never refused
  } cases[] = {
      {"DLRSSIZE=3\n", 2, 5003},
      {"DLRSSIZE=3\nDLRSSIZE_REJECT=4\n", 2, 4},
  };
  int n = 0;
  for (const auto &c : cases) {
    quztest::TempConfig tc;
    dynconf3_t *conf = tc.build(c.cfg);
    ASSERT_NE(conf, nullptr);
    dlr_refresh(conf);
    dynconf3_discard(conf);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; i++) {
      ids.push_back("t" + std::to_string(n++));
      sent(ids.back().c_str(), 1, ("k" + ids.back()).c_str());
    }
    EXPECT_EQ(dlr_allow_new(), c.refuse_at < 0 || 4 < c.refuse_at ? 1 : 0) << c.cfg;
    size_t reports = e.received.size();
    dlr_checkexpire();
    EXPECT_EQ(e.received.size(), reports) << "trimmed records go without a report";
    if (c.kept_after_pass < 0) {
      EXPECT_EQ(dlr_count(), 4) << c.cfg;
    } else {
      EXPECT_EQ(dlr_count(), c.kept_after_pass) << c.cfg;
      EXPECT_FALSE(exists(ids[0].c_str())) << "the oldest goes first";
      EXPECT_TRUE(exists(ids[3].c_str()));
    }
    // Clean up for the next case.
    for (const auto &id : ids) {
      dlr_t *d = dlr_extractbyid(id.c_str());
      if (d != nullptr) {
        dlr_remove(d);
        dlr_release(d);
      }
    }
  }
  dlr_refresh(nullptr);
}

// The trim goes by the time a record was made, whatever order the records
// were listed in: one whose time is set back is listed again in its place,
// trimmed first, and leaves every list when it goes. Records of one second
// go in the order they came, not in their ids' text order ("10" sorts
// before "9").
TEST_F(Dlr, TrimTakesTheRecordsMadeFirst)
{
  const struct {
    const char *ids[4];
    int set_back; // the record whose time is set back, or -1
    const char *gone[2];
    const char *kept[2];
  } cases[] = {
      {{"o0", "o1", "o2", "o3"}, 3, {"o3", "o0"}, {"o1", "o2"}},
      {{"9", "10", "11", "12"}, -1, {"9", "10"}, {"11", "12"}},
  };
  quztest::TempConfig tc;
  dynconf3_t *conf = tc.build("DLRSSIZE=3\n");
  ASSERT_NE(conf, nullptr);
  dlr_refresh(conf);
  dynconf3_discard(conf);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ids[0]);
    for (const char *id : c.ids)
      sent(id, 1, (std::string("k") + id).c_str());
    if (c.set_back >= 0) {
      dlr_t *d = dlr_extractbyid(c.ids[c.set_back]);
      ASSERT_NE(d, nullptr);
      d->created = 1; // long before the others
      dlr_cache(d);
      dlr_release(d);
    }
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 2);
    for (const char *id : c.gone)
      EXPECT_FALSE(exists(id)) << id << " was made before the others";
    for (const char *id : c.kept) {
      EXPECT_TRUE(exists(id)) << id;
      dlr_t *d = dlr_extractbyid(id);
      ASSERT_NE(d, nullptr);
      dlr_remove(d);
      dlr_release(d);
    }
    EXPECT_EQ(dlr_count(), 0);
  }
  dlr_refresh(nullptr);
}

// Records are made, given ids and matched on several threads at once while
// the main loop's passes run: every report finds its record exactly once.
class DlrThreads : public Dlr {};

TEST_F(DlrThreads, ConcurrentSubmitsReportsAndPassesMatchEveryRecordOnce)
{
  constexpr int kThreads = 4, kEach = 200;
  vbuf_init_cache(); // as the daemon does before any thread starts
  std::atomic<bool> stop{false};
  std::atomic<int> matched{0};
  count_reports(&matched);
  std::thread passes([&] {
    while (!stop.load()) {
      dlr_checkexpire();
      dlr_retry_held();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([&, t] {
      std::vector<QE *> mine;
      for (int i = 0; i < kEach; i++) {
        std::string id = std::to_string(t * 10000 + i), kw = "k" + id;
        QE *qe = submitted(id);
        // Half the reports overtake their submit response.
        if (i % 2 == 0)
          dlr_update(&out.cc, qe, kw.c_str());
        report(kw.c_str(), YRP_STATUS_DELIVERED);
        if (i % 2 == 1)
          dlr_update(&out.cc, qe, kw.c_str());
        mine.push_back(qe);
      }
      for (QE *qe : mine)
        qe_free2(qe, 0);
    });
  for (auto &w : workers)
    w.join();
  dlr_retry_held();
  stop = true;
  passes.join();
  EXPECT_EQ(matched.load(), kThreads * kEach);
  EXPECT_EQ(dlr_count(), 0);
}

// The stored records are loaded while the instances already run: records
// made, given their next hop's id (which saves them) and released on other
// threads meet the walk over the store. Every record, loaded or new, is
// found by its report afterwards.
class DlrImportThreads : public Dlr {};

TEST_F(DlrImportThreads, StoredRecordsLoadWhileOtherThreadsSaveThem)
{
  constexpr int kStored = 100, kThreads = 2, kEach = 100;
  vbuf_init_cache(); // as the daemon does before any thread starts
  for (int i = 0; i < kStored; i++) {
    std::string id = std::to_string(900000 + i), kw = "s" + id;
    sent(id.c_str(), 1, kw.c_str());
  }
  dlr_shutdown();
  ASSERT_EQ(dlr_init(), 0);
  std::atomic<int> matched{0};
  count_reports(&matched);
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  std::vector<std::vector<QE *>> made(kThreads);
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < kEach; i++) {
        std::string id = std::to_string(t * 10000 + i), kw = "n" + id;
        QE *qe = submitted(id);
        dlr_update(&out.cc, qe, kw.c_str());
        made[t].push_back(qe);
      }
    });
  go = true;
  EXPECT_EQ(dlr_import(1), 0);
  for (auto &w : workers)
    w.join();
  for (auto &m : made)
    for (QE *qe : m)
      qe_free2(qe, 0);
  EXPECT_EQ(dlr_count(), kStored + kThreads * kEach);
  for (int i = 0; i < kStored; i++)
    report(quztest::cat("s", 900000 + i).c_str(), YRP_STATUS_DELIVERED);
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kEach; i++)
      report(quztest::cat("n", t * 10000 + i).c_str(), YRP_STATUS_DELIVERED);
  EXPECT_EQ(matched.load(), kStored + kThreads * kEach);
  EXPECT_EQ(dlr_count(), 0);
}

} // namespace
