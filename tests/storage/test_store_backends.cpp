// The report, keyword-session and address-pool stores through their fronts
// with each back end: write, close and reopen, load, remove; damaged files
// and records; migration of Tokyo Cabinet files of an earlier installation
// into LevelDB. What loading hands to the message flow is watched through
// the storage hooks.
#include <gtest/gtest.h>

#include "backends.h"
#include "child_run.h"
#include "ldb.h"
#include "qe_db.h"
#include "storage.h"
#include "store_fixture.h"
#include "storedb.h"
#include "tcdriver.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using storetest::SpoolTest;

namespace {

// ---- what loading hands over ----

std::vector<dlr_t *> loaded_dlrs;
// Sessions that take_session accepted. They are owned here until forget_loaded frees them, so a
// test must not free one itself.
std::vector<kwsession_t *> loaded_sessions;
// Key and packed value of each address-pool record handed over, copied byte for byte.
std::vector<std::pair<std::string, std::string>> loaded_sat;
// Runs parallel to loaded_sat: the flags at index i belong to the pair at index i.
std::vector<int> loaded_sat_flags;
int save_all_calls = 0;

// Decides by the ID's first three characters, so "old1" and "old2" are refused while "a" or "m1"
// pass. The time argument plays no part, which keeps the tests independent of the clock.
int allow_unless_old(dlr_t *dlr, time_t)
{
  return strncmp(dlr->id, "old", 3) != 0;
}

// Takes over the report: it stays alive in loaded_dlrs until forget_loaded frees it.
void take_dlr(dlr_t *dlr)
{
  dlr->flags |= DLR_FLAG_STORED; // as the report index marks what it loads
  loaded_dlrs.push_back(dlr);
}

int flush_nothing(int)
{
  return 0;
}

// Owns the session whatever the result: a refused one is freed here before -1 is returned, an
// accepted one is kept for the test to look at.
int take_session(kwsession_t *s)
{
  if (vbuf_strcmp(&s->destaddr, "refuse") == 0) {
    kwsession_free2(s, 0);
    return -1;
  }
  loaded_sessions.push_back(s);
  return 0;
}

int count_save_all(void)
{
  save_all_calls++;
  return 0;
}

// Builds both strings from pointer and length, so a binary key with zero bytes in it is kept whole
// and nothing points into the loader's buffers afterwards.
int take_sat(const void *key, int keylen, const void *value, int valuelen, int flags, time_t)
{
  loaded_sat.emplace_back(std::string(static_cast<const char *>(key), keylen),
                          std::string(static_cast<const char *>(value), valuelen));
  loaded_sat_flags.push_back(flags);
  return 0;
}

// The entries are matched by position, so their order has to follow the members of
// storage_hooks_t. The last two hooks are left unset.
const storage_hooks_t test_hooks = {allow_unless_old, take_dlr,        flush_nothing,
                                    take_session,     count_save_all, take_sat,
                                    nullptr,          nullptr};

// Frees what the hooks collected and sets the counter back, so that the next load is counted from
// zero. Pointers obtained from find_dlr or loaded_sessions are dangling after this call.
void forget_loaded()
{
  for (auto *d : loaded_dlrs)
    dlr_free(d);
  loaded_dlrs.clear();
  for (auto *s : loaded_sessions)
    kwsession_free2(s, 0);
  loaded_sessions.clear();
  loaded_sat.clear();
  loaded_sat_flags.clear();
  save_all_calls = 0;
}

// The pointer returned is borrowed from loaded_dlrs; NULL means that no loaded report has this ID.
dlr_t *find_dlr(const std::string &id)
{
  for (auto *d : loaded_dlrs)
    if (id == d->id)
      return d;
  return nullptr;
}

// Gives the report heap copies of its strings, because it owns them, and marks it modified so that
// a test can see a save clear that flag. The caller frees the report unless it hands it on.
dlr_t *make_dlr(const char *id)
{
  dlr_t *d = dlr_create();
  d->id = xstrdup(id);
  d->destaddr = xstrdup("4915112345");
  d->flags = DLR_FLAG_MODIFIED;
  d->expires = 123;
  return d;
}

class StoreTest : public SpoolTest {
protected:
  void SetUp() override
  {
    SpoolTest::SetUp();
    storage_set_hooks(&test_hooks);
  }
  void TearDown() override
  {
    // The collected records go first, while the store code is still set up as the test used it.
    // The back-end choices outlive a test object, so they are put back to Tokyo Cabinet for the
    // next test.
    forget_loaded();
    storage_set_hooks(nullptr);
    dlr_db_setbackend(BACKEND_TC);
    kwsession_db_setbackend(BACKEND_TC);
    sat_db_setbackend(BACKEND_TC);
    SpoolTest::TearDown();
  }
  void write_file(const std::string &name, const std::string &text)
  {
    std::ofstream out(spool + "/" + name, std::ios::binary);
    out << text;
  }
};

// Treats whatever is not Tokyo Cabinet as LevelDB, which is enough for the two values the suite is
// instantiated with.
int backend_flag(backend_t b)
{
  return b == BACKEND_TC ? DLR_FLAG_TC : DLR_FLAG_LEVELDB;
}

class DlrStore : public StoreTest, public ::testing::WithParamInterface<backend_t> {
protected:
  // Saved by the back end under test: stored, no longer modified.
  void expect_saved(const dlr_t *d)
  {
    // The mask includes DLR_FLAG_MODIFIED but the expected value does not, so a report still
    // marked modified fails here. Flags outside the mask, such as DLR_FLAG_FAKE, are not looked
    // at.
    EXPECT_EQ(d->flags & (DLR_FLAG_STORED | DLR_FLAG_MODIFIED | backend_flag(GetParam())),
              DLR_FLAG_STORED | backend_flag(GetParam()));
  }

  // The record ID as the store gives it back after it was closed and
  // opened again (NULL: not there); the store is left open.
  static dlr_t *reloaded(const char *id)
  {
    // Closing first makes the answer come from what was stored and not from the report in memory.
    // Records loaded earlier are not forgotten here, so a test that has already loaded must call
    // forget_loaded before this.
    dlr_db_shutdown();
    EXPECT_EQ(dlr_db_init(), 0);
    EXPECT_EQ(dlr_db_loadall(0), 0);
    return find_dlr(id);
  }
};

} // namespace

TEST_P(DlrStore, WrittenReportsSurviveAReopenAndRefusedOnesLeave)
{
  dlr_db_setbackend(GetParam());
  ASSERT_EQ(dlr_db_init(), 0);
  std::vector<dlr_t *> made = {make_dlr("a"), make_dlr("b"), make_dlr("old1")};
  // Creates the parts list and fills it in one expression. The single part shows that a nested
  // list comes back from the store as well as the plain fields.
  pbuf_append(made[0]->parts = pbuf_create(4, 0, nullptr), xstrdup("a.1"));
  for (auto *d : made) {
    ASSERT_EQ(dlr_db_save(d), 0);
    expect_saved(d);
    dlr_free(d);
  }
  dlr_db_shutdown();

  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(0), 0);
  // Three reports were saved and allow_unless_old refuses "old1", which leaves "a" and "b".
  ASSERT_EQ(loaded_dlrs.size(), 2u);
  dlr_t *a = find_dlr("a");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->flags & backend_flag(GetParam()), 0);
  EXPECT_STREQ(a->destaddr, "4915112345");
  ASSERT_NE(a->parts, nullptr);
  EXPECT_STREQ(static_cast<const char *>(pbuf_getat(a->parts, 0)), "a.1");
  // Removes the stored copy; the report in memory still belongs to loaded_dlrs and is freed by
  // forget_loaded below.
  EXPECT_EQ(dlr_db_remove(a), 0);
  dlr_db_shutdown();
  forget_loaded();

  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(0), 0);
  ASSERT_EQ(loaded_dlrs.size(), 1u);
  EXPECT_STREQ(loaded_dlrs[0]->id, "b");
  dlr_db_shutdown();
}

TEST_P(DlrStore, RemoveOfAnUnstoredReportCallsNoBackEnd)
{
  dlr_db_setbackend(GetParam());
  ASSERT_EQ(dlr_db_init(), 0);
  dlr_t *d = make_dlr("x");
  ASSERT_EQ(dlr_db_save(d), 0);
  // Without this flag the front takes the report as not being in the store, so the remove returns
  // 0 and leaves the record written above where it is. The reopen below proves that by loading it.
  d->flags &= ~DLR_FLAG_STORED;
  EXPECT_EQ(dlr_db_remove(d), 0);
  dlr_free(d);
  dlr_db_shutdown();
  ASSERT_EQ(dlr_db_init(), 0);
  dlr_db_loadall(0);
  EXPECT_EQ(loaded_dlrs.size(), 1u) << "the stored copy stays";
  dlr_db_shutdown();
}

// A new record packed before the index's lock is stored as it was packed;
// a back end that writes at once packs nothing and saves the record.
TEST_P(DlrStore, RecordPackedAheadIsStoredAsPacked)
{
  dlr_db_setbackend(GetParam());
  ASSERT_EQ(dlr_db_init(), 0);
  dlr_t *d = make_dlr("p");
  vbuf_t packed;
  vbuf_init0(&packed);
  const bool ahead = dlr_db_pack(d, &packed) == 0;
  EXPECT_EQ(ahead, GetParam() == BACKEND_LEVELDB);
  EXPECT_EQ(ahead, packed.len > 0);
  // Changes the report after packing so that the reloaded address tells which source was written:
  // "4915112345" comes from the packed bytes, the new text from the report itself.
  kjo_free(d->destaddr);
  d->destaddr = xstrdup("changed after packing");
  // Passing NULL for the packed record makes the store save from the report.
  ASSERT_EQ(dlr_db_save_packed(d, ahead ? &packed : nullptr), 0);
  vbuf_freeptr(&packed);
  expect_saved(d);
  dlr_free(d);
  dlr_t *p = reloaded("p");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->destaddr, ahead ? "4915112345" : "changed after packing");
  EXPECT_EQ(p->expires, 123);
  dlr_db_shutdown();
}

// A held record packed before the index's lock keeps its fields as packed
// but is stored with the flags it has when it is queued: another thread
// may change those (under the lock) in between.
TEST_P(DlrStore, HeldRecordIsStoredWithTheFlagsItHasWhenQueued)
{
  dlr_db_setbackend(GetParam());
  ASSERT_EQ(dlr_db_init(), 0);
  dlr_t *d = make_dlr("h");
  d->flags = DLR_FLAG_MODIFIED;
  vbuf_t packed;
  vbuf_init0(&packed);
  const bool ahead = dlr_db_pack_held(d, &packed) == 0;
  EXPECT_EQ(ahead, GetParam() == BACKEND_LEVELDB);
  // These two flags are set after packing and so are not in the packed bytes. Finding them after
  // the reload shows that the save wrote the current flags into the record.
  d->flags |= DLR_FLAG_FAKE | DLR_FLAG_DEAD;
  ASSERT_EQ(dlr_db_save_held(d, ahead ? &packed : nullptr), 0);
  vbuf_freeptr(&packed);
  expect_saved(d);
  dlr_free(d);
  dlr_t *h = reloaded("h");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->flags & (DLR_FLAG_FAKE | DLR_FLAG_DEAD), DLR_FLAG_FAKE | DLR_FLAG_DEAD);
  EXPECT_STREQ(h->destaddr, "4915112345");
  EXPECT_EQ(h->expires, 123);
  dlr_db_shutdown();
}

// Bytes too short to be a packed record are never patched: the record is
// saved from itself.
TEST(DlrPack, FlagsAreWrittenOnlyIntoAPackedRecord)
{
  vbuf_t tiny;
  vbuf_init0(&tiny);
  vbuf_append2(&tiny, "abc", 3);
  // The refusal must also leave the buffer as it was, which the next check confirms.
  EXPECT_EQ(storage_repack_dlr_flags(&tiny, 7), -1);
  EXPECT_EQ(std::string(tiny.ptr, tiny.len), "abc");
  vbuf_freeptr(&tiny);

  dlr_t *d = dlr_create();
  d->id = xstrdup("f");
  d->flags = 1;
  vbuf_t as_is, as_other;
  vbuf_init0(&as_is);
  vbuf_init0(&as_other);
  storage_pack_dlr(&as_is, d);
  // Packs the same report with flags 0x40 and then patches them to 1, the value the report
  // carries. The result must equal the direct packing byte for byte, so the patch may touch
  // nothing but the flags.
  storage_pack_dlr_as(&as_other, d, 0x40);
  ASSERT_EQ(storage_repack_dlr_flags(&as_other, 1), 0);
  EXPECT_EQ(std::string(as_is.ptr, as_is.len), std::string(as_other.ptr, as_other.len));
  vbuf_freeptr(&as_is);
  vbuf_freeptr(&as_other);
  dlr_free(d);
}

// Runs each TEST_P of DlrStore twice, once per back end.
INSTANTIATE_TEST_SUITE_P(Backends, DlrStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB));

// A reader's burst holds back the deletes of the entries whose answers it
// read, and the records of their receipts, which those answers gave the
// next hop's ids, are queued behind. The held deletes are written (by a
// flush, or ahead of a save of the same burst) only after those records:
// killed right after, the store must not have lost an entry whose record
// is still without its id, or the receipt after the restart would match
// nothing.
TEST_F(StoreTest, HeldDeletesOfEntriesAreWrittenAfterTheRecordsOfTheirReceipts)
{
  for (bool by_save : {false, true}) {
    SCOPED_TRACE(by_save ? "deletes written ahead of a save" : "deletes flushed");
    // Both stores are opened in the child alone. LevelDB lets one process at a time hold a
    // database, and the child's death releases it for the parent to open.
    ChildRun child = run_in_child([&] {
      dlr_db_setbackend(BACKEND_LEVELDB);
      qe_db_setbackend(BACKEND_LEVELDB);
      // Each step leaves with its own exit code, so the status printed by the parent names the
      // step that failed: 2 for opening, 3 for the entry, 4 for the report, 5 for the batch.
      if (dlr_db_init() != 0 || qe_db_init() != 0)
        _exit(2);
      auto entry = [](const char *id) {
        QE *qe = qe_create_at(1700000000);
        qe_option_add(qe, YRP_KEY_ID, id);
        qe_option_add(qe, YRP_KEY_DESTADDR, "4915112345");
        return qe;
      };
      // Shares its ID with the report below; this pair is what the test follows through the kill.
      QE *sent = entry("5001");
      if (qe_db_save(nullptr, sent, nullptr) != 0)
        _exit(3);
      dlr_t *d = make_dlr("5001");
      d->keyword = xstrdup("C42");
      if (dlr_db_save(d) != 0) // queued, as under the index's lock
        _exit(4);
      // Has to come before qe_free, so that the delete of the stored entry is held back instead of
      // being written straight away.
      qe_db_hold_removes(1);
      qe_free(sent);
      if (by_save) {
        QE *report = entry("5002");
        connector_t *none = nullptr;
        int stored = 0;
        // Saving a second entry in the same burst forces the held delete out ahead of it, the
        // other of the two ways a delete gets written.
        qe_db_save_batch(&none, &report, 1, &stored);
        if (stored != 1)
          _exit(5);
      } else {
        qe_db_flush_removes();
      }
      // SIGKILL runs no destructors and no shutdown, so the parent finds just what had been
      // written by this moment.
      kill(getpid(), SIGKILL);
    });
    // An ordinary exit would mean that a step failed before the kill, and the checks below would
    // then prove nothing.
    ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) << child.status;

    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    std::vector<std::string> entries;
    // The callback owns each entry it gets and frees it after noting the ID. It captures nothing,
    // so the vector travels through the argument pointer.
    qe_leveldb_loadall_with(
        [](QE *qe, const char *, void *arg) {
          static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
          qe_free0(qe);
          return 0;
        },
        &entries);
    qe_db_shutdown();
    dlr_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(dlr_db_init(), 0);
    ASSERT_EQ(dlr_db_loadall(0), 0);
    dlr_t *d = find_dlr("5001");
    // With the delete known to be written, the report must be there too; if the entry were still
    // stored, a missing report would say nothing about the order.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "5001"), 0) << "the delete was written";
    ASSERT_NE(d, nullptr) << "the entry left the store before its record";
    EXPECT_STREQ(d->keyword, "C42");
    dlr_db_shutdown();
    forget_loaded();
    // TearDown does not reset the queue store's back end, so it is done here. Removing the
    // directory lets the second round start with empty stores, and both must be closed by then.
    qe_db_setbackend(BACKEND_TC);
    std::filesystem::remove_all(spool + "/leveldb");
  }
}

TEST_F(StoreTest, ReportWhoseWriteFailsKeepsItsFlags)
{
  dlr_db_setbackend(BACKEND_TC);
  // In a child whose files may not grow, the write fails: the report stays
  // "modified since the last save" and is not marked stored, so its next
  // release writes it again.
  ChildRun child = run_in_child([&] {
    if (dlr_db_init() != 0)
      _exit(2);
    // The default action of SIGXFSZ would kill the process at the limit; ignored, the write
    // returns an error that the store can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    // The limit is the file's present size, so a write that would extend it fails. The store is
    // opened before this because the file must exist to be measured. The hard limit is lowered
    // too, which is one reason to do this in a child.
    rl.rlim_cur = rl.rlim_max = std::filesystem::file_size(spool + "/dlr.hdb");
    setrlimit(RLIMIT_FSIZE, &rl);
    dlr_t *d = make_dlr("f1");
    int rc = 0;
    storetest::captured(logs, [&] { rc = dlr_db_save(d); });
    int flags = d->flags;
    dlr_free(d);
    if (rc != -1)
      _exit(3);
    // Falling through both checks ends the child normally, which the parent sees as exit status 0.
    if ((flags & DLR_FLAG_MODIFIED) == 0 || (flags & (DLR_FLAG_STORED | DLR_FLAG_TC)) != 0)
      _exit(4);
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
}

TEST_F(StoreTest, DamagedReportRecordLeavesTheRebuiltFile)
{
  dlr_db_setbackend(BACKEND_TC);
  ASSERT_EQ(dlr_db_init(), 0);
  dlr_t *d = make_dlr("good");
  ASSERT_EQ(dlr_db_save(d), 0);
  dlr_free(d);
  dlr_db_shutdown();
  TCHDB *h = nullptr;
  ASSERT_EQ(tc_init("dlr", &h, 0), 0);
  // Written past the report front, straight into the file: five characters that cannot be unpacked
  // as a report.
  ASSERT_TRUE(tchdbput2(h, "bad", "short"));
  tc_close(h);

  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(0), 0);
  ASSERT_EQ(loaded_dlrs.size(), 1u);
  EXPECT_STREQ(loaded_dlrs[0]->id, "good");
  dlr_db_shutdown();
  // Opened directly again to see what loading left in the file itself: one record, and none under
  // "bad".
  ASSERT_EQ(tc_init("dlr", &h, 0), 0);
  EXPECT_EQ(tchdbrnum(h), 1u);
  int vsiz = 0;
  EXPECT_EQ(tchdbget(h, "bad", 3, &vsiz), nullptr);
  tc_close(h);
  EXPECT_FALSE(exists("dlr-rebuild.hdb"));
}

TEST_F(StoreTest, DamagedStoreFileIsMovedAside)
{
  // Filled with one repeated letter, the file has no Tokyo Cabinet header and cannot be opened as
  // a store.
  write_file("dlr.hdb", std::string(2048, 'z'));
  dlr_db_setbackend(BACKEND_TC);
  storetest::captured(logs, [&] { EXPECT_EQ(dlr_db_init(), -1); });
  EXPECT_TRUE(exists("dlr.hdb.broken"));
  ASSERT_EQ(dlr_db_init(), 0) << "the next start begins with an empty file";
  dlr_db_shutdown();

  // With LevelDB the old file is only a source of records: one that does
  // not open is moved aside and the store starts anyway.
  write_file("kwsession.hdb", std::string(2048, 'z'));
  kwsession_db_setbackend(BACKEND_LEVELDB);
  storetest::captured(logs, [&] { EXPECT_EQ(kwsession_db_init(), 0); });
  EXPECT_TRUE(exists("kwsession.hdb.broken"));
  kwsession_db_shutdown();
}

TEST_F(StoreTest, ReportsMigrateRecordByRecordIntoLevelDB)
{
  dlr_db_setbackend(BACKEND_TC);
  ASSERT_EQ(dlr_db_init(), 0);
  for (const char *id : {"m1", "m2", "old2"}) {
    dlr_t *d = make_dlr(id);
    ASSERT_EQ(dlr_db_save(d), 0);
    dlr_free(d);
  }
  dlr_db_shutdown();

  // Nothing is converted at this switch. The old file stays and serves as a second source when the
  // reports are loaded.
  dlr_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(0), 0);
  ASSERT_EQ(loaded_dlrs.size(), 2u) << "the refused report is not copied on";
  dlr_t *m1 = find_dlr("m1");
  dlr_t *m2 = find_dlr("m2");
  ASSERT_TRUE(m1 != nullptr && m2 != nullptr);
  // A report loaded from the old file keeps the Tokyo Cabinet flag until it is saved, which tells
  // the store where its record is.
  EXPECT_NE(m1->flags & DLR_FLAG_TC, 0);
  EXPECT_TRUE(exists("dlr.hdb"));

  ASSERT_EQ(dlr_db_save(m1), 0);
  EXPECT_EQ(m1->flags & (DLR_FLAG_TC | DLR_FLAG_LEVELDB), DLR_FLAG_LEVELDB);
  EXPECT_TRUE(exists("dlr.hdb")) << "m2 is still only in the old file";
  // The last of three records: "old2" was dropped on loading, "m1" moved with its save, and "m2"
  // goes now, so the old file is empty and is deleted.
  ASSERT_EQ(dlr_db_remove(m2), 0);
  EXPECT_FALSE(exists("dlr.hdb")) << "the old file goes with its last record";
  dlr_db_shutdown();
  forget_loaded();

  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(0), 0);
  ASSERT_EQ(loaded_dlrs.size(), 1u);
  EXPECT_STREQ(loaded_dlrs[0]->id, "m1");
  EXPECT_EQ(loaded_dlrs[0]->flags & (DLR_FLAG_TC | DLR_FLAG_LEVELDB), DLR_FLAG_LEVELDB);
  dlr_db_shutdown();
}

TEST_F(StoreTest, LevelDBDirectoryIsCreatedWithMode0770)
{
  // A mask of 022 would turn a plain mkdir with 0770 into 0750, so finding 0770 shows that the
  // mode does not depend on the mask. The mask belongs to the whole process and is put back below.
  mode_t old = umask(022);
  dlr_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(dlr_db_init(), 0);
  dlr_db_shutdown();
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((spool + "/leveldb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_TRUE(exists("leveldb/dlr"));
  EXPECT_FALSE(exists("dlr.hdb")) << "no Tokyo Cabinet file is made";
}

// ---- keyword sessions ----

namespace {

class KwsessionStore : public StoreTest, public ::testing::WithParamInterface<backend_t> {};

// Builds a session with a target of its own, which is freed along with it. The user name lies
// inside that target, so reading it back checks the nested part of the record.
kwsession_t *make_session(const char *src, const char *dst)
{
  kwsession_t *s = kwsession_create(src, dst);
  s->target = routetarget_create();
  s->lifetime = 600;
  s->expires = 1000;
  vbuf_append(&s->target->username, "bob");
  return s;
}

} // namespace

TEST_P(KwsessionStore, SavedSessionKeepsItsUuidAcrossAReopen)
{
  kwsession_db_setbackend(GetParam());
  ASSERT_EQ(kwsession_db_init(), 0);
  kwsession_t *s = make_session("111", "222");
  ASSERT_EQ(kwsession_db_save(s), 0);
  ASSERT_NE(s->uuid, nullptr) << "the first save gives the session its key";
  // Copied as 16 raw bytes, because the session is freed before the comparison after the reopen
  // and the key may contain zero bytes.
  std::string uuid(reinterpret_cast<char *>(s->uuid), 16);
  EXPECT_NE(s->flags & (GetParam() == BACKEND_TC ? KWSESSION_FLAG_TC : KWSESSION_FLAG_LEVELDB), 0);
  // The second save must replace the first record under the same key; a new key would make the
  // load below return two sessions instead of one.
  ASSERT_EQ(kwsession_db_save(s), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(s->uuid), 16), uuid) << "and keeps it";
  kwsession_free2(s, 0);
  kwsession_db_shutdown();

  ASSERT_EQ(kwsession_db_init(), 0);
  ASSERT_EQ(kwsession_db_loadall(), 0);
  ASSERT_EQ(loaded_sessions.size(), 1u);
  kwsession_t *back = loaded_sessions[0];
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back->uuid), 16), uuid);
  EXPECT_STREQ(vbuf_tostring(&back->sourceaddr), "111");
  EXPECT_STREQ(vbuf_tostring(&back->target->username), "bob");
  EXPECT_EQ(kwsession_db_remove(back), 0);
  kwsession_db_shutdown();
  forget_loaded();

  ASSERT_EQ(kwsession_db_init(), 0);
  ASSERT_EQ(kwsession_db_loadall(), 0);
  EXPECT_TRUE(loaded_sessions.empty());
  kwsession_db_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Backends, KwsessionStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB));

TEST_F(StoreTest, RefusedSessionMakesTheFileRecreatedAndSavedAgain)
{
  kwsession_db_setbackend(BACKEND_TC);
  ASSERT_EQ(kwsession_db_init(), 0);
  // The destination "refuse" is the one that take_session turns down when the store is loaded.
  for (const char *dst : {"222", "refuse"}) {
    kwsession_t *s = make_session("111", dst);
    ASSERT_EQ(kwsession_db_save(s), 0);
    kwsession_free2(s, 0);
  }
  ASSERT_EQ(kwsession_db_loadall(), 0);
  EXPECT_EQ(loaded_sessions.size(), 1u);
  // Recreating the file empties it, so the sessions held in memory have to be written again; the
  // hook is asked for that once.
  EXPECT_EQ(save_all_calls, 1);
  kwsession_db_shutdown();
}

TEST_F(StoreTest, SessionsMigrateIntoLevelDBWhenSavedAgain)
{
  kwsession_db_setbackend(BACKEND_TC);
  ASSERT_EQ(kwsession_db_init(), 0);
  kwsession_t *s = make_session("111", "222");
  ASSERT_EQ(kwsession_db_save(s), 0);
  kwsession_free2(s, 0);
  kwsession_db_shutdown();

  kwsession_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(kwsession_db_init(), 0);
  ASSERT_EQ(kwsession_db_loadall(), 0);
  ASSERT_EQ(loaded_sessions.size(), 1u);
  kwsession_t *back = loaded_sessions[0];
  // Compares the whole flags word, so the session must be marked for the old file and nothing else
  // until its next save.
  EXPECT_EQ(back->flags, KWSESSION_FLAG_TC);
  ASSERT_EQ(kwsession_db_save(back), 0);
  EXPECT_EQ(back->flags, KWSESSION_FLAG_LEVELDB);
  // The file held this one session, so moving it leaves the file empty and it is deleted.
  EXPECT_FALSE(exists("kwsession.hdb"));
  kwsession_db_shutdown();
  forget_loaded();

  ASSERT_EQ(kwsession_db_init(), 0);
  ASSERT_EQ(kwsession_db_loadall(), 0);
  ASSERT_EQ(loaded_sessions.size(), 1u);
  EXPECT_EQ(loaded_sessions[0]->flags, KWSESSION_FLAG_LEVELDB);
  kwsession_db_shutdown();
}

// ---- address-pool sessions ----

TEST_F(StoreTest, PoolSessionsInLevelDB)
{
  sat_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(sat_db_init(), 0);
  satentry_t *e = satentry_create();
  e->uuid = static_cast<unsigned char *>(kjo_malloc(16));
  // Copies exactly 16 characters without the terminating zero, as the key is a fixed-size binary
  // value.
  memcpy(e->uuid, "0123456789abcdef", 16);
  vbuf_append(&e->sourceaddr, "s");
  storetest::Buf record, dest, pool;
  vbuf_append(&dest, "d");
  vbuf_append(&pool, "P");
  storage_pack_sat(&record, e, &dest.v, &pool.v);
  ASSERT_EQ(sat_db_save_data(e, &record.v), 0);
  EXPECT_EQ(e->flags, SATENTRY_FLAG_LEVELDB);
  sat_db_shutdown();

  ASSERT_EQ(sat_db_init(), 0);
  ASSERT_EQ(sat_db_loadall(), 0);
  ASSERT_EQ(loaded_sat.size(), 1u);
  EXPECT_EQ(loaded_sat[0].first, "0123456789abcdef");
  // The store hands the packed value to the hook unchanged; unpacking it is left to the receiver.
  EXPECT_EQ(loaded_sat[0].second, record.str());
  EXPECT_EQ(loaded_sat_flags[0], SATENTRY_FLAG_LEVELDB);
  // Works with the entry from before the reopen, since its key and LevelDB flag are enough to find
  // the record. The entry was never in the loaded lists, so the test frees it at the end.
  ASSERT_EQ(sat_db_remove_entry(e), 0);
  EXPECT_EQ(e->flags, 0);
  sat_db_shutdown();
  forget_loaded();

  ASSERT_EQ(sat_db_init(), 0);
  ASSERT_EQ(sat_db_loadall(), 0);
  EXPECT_TRUE(loaded_sat.empty());
  sat_db_shutdown();
  satentry_free(e);
}

// ---- choosing a back end ----

// A value a front does not serve leaves the back end in force: a later
// save still goes where the store's records are.
TEST_F(StoreTest, UnservedChoiceKeepsTheBackEndInForce)
{
  for (backend_t other : {BACKEND_NONE, BACKEND_MYSQL, BACKEND_SERVICE}) {
    SCOPED_TRACE(other);
    dlr_db_setbackend(BACKEND_LEVELDB);
    kwsession_db_setbackend(BACKEND_LEVELDB);
    sat_db_setbackend(BACKEND_LEVELDB);
    // LevelDB is chosen first and the unserved value second. Had the second call fallen back to
    // Tokyo Cabinet, the flags checked after each save would show it.
    dlr_db_setbackend(other);
    kwsession_db_setbackend(other);
    sat_db_setbackend(other);

    ASSERT_EQ(dlr_db_init(), 0);
    dlr_t *d = make_dlr("kept");
    ASSERT_EQ(dlr_db_save(d), 0);
    EXPECT_EQ(d->flags & (DLR_FLAG_TC | DLR_FLAG_LEVELDB), DLR_FLAG_LEVELDB);
    // Removing what was saved leaves the store empty for the next value in the loop.
    EXPECT_EQ(dlr_db_remove(d), 0);
    dlr_free(d);
    dlr_db_shutdown();

    ASSERT_EQ(kwsession_db_init(), 0);
    kwsession_t *s = make_session("111", "222");
    ASSERT_EQ(kwsession_db_save(s), 0);
    EXPECT_EQ(s->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB), KWSESSION_FLAG_LEVELDB);
    EXPECT_EQ(kwsession_db_remove(s), 0);
    kwsession_free2(s, 0);
    kwsession_db_shutdown();

    ASSERT_EQ(sat_db_init(), 0);
    satentry_t *e = satentry_create();
    e->uuid = static_cast<unsigned char *>(kjo_malloc(16));
    memcpy(e->uuid, "0123456789abcdef", 16);
    storetest::Buf record;
    // Any bytes will do here, because the record is saved and removed but never loaded or
    // unpacked.
    vbuf_append(&record, "r");
    ASSERT_EQ(sat_db_save_data(e, &record.v), 0);
    EXPECT_EQ(e->flags, SATENTRY_FLAG_LEVELDB);
    EXPECT_EQ(sat_db_remove_entry(e), 0);
    satentry_free(e);
    sat_db_shutdown();
  }
}

// ---- fronts without a back end ----

TEST_F(StoreTest, KeywordStoreWithoutBackEndDoesNothing)
{
  kwstore_db_setbackend(BACKEND_NONE);
  EXPECT_EQ(kwstore_db_init(), 0);
  EXPECT_EQ(kwstore_db_add(nullptr, "a", "b", "c", 1), 0);
  // The add above reported success but kept nothing, so looking up the same keys finds no entry.
  EXPECT_EQ(kwstore_db_get("a", "b", "c", 1), nullptr);
  EXPECT_EQ(kwstore_db_expire(), 0);
  kwstore_db_shutdown();
  // These report calls are made without dlr_db_init, so they have to answer with no store open.
  EXPECT_EQ(dlr_db_extractbyid("x"), nullptr);
  EXPECT_EQ(dlr_db_delete(nullptr), 0);
  EXPECT_EQ(dlr_db_queue_internally(), 1);
}
