// The correlation store's back ends: entries added and found again after a
// reopen, the entry limit, rotation of the Tokyo Cabinet extents by size
// and age with look-ups and updates across five extents, the rotation
// settings, and concurrent adds under one key on LevelDB.
//
// The record handler and the key builder belong to the message layer; the
// tests install small ones of their own with the same contract, so the
// back ends are driven exactly as the message layer drives them.
#include <gtest/gtest.h>

#include "backends.h"
#include "dynconf3.h"
#include "storage.h"
#include "storedb.h"
#include "store_fixture.h"
#include "temp_config.h"
#include "text_cat.h"
#include "xtime.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using storetest::SpoolTest;

namespace {

void build_key(vbuf_t *buf, const char *source, const char *dest, int usesource)
{
  vbuf_init(buf);
  if (usesource) {
    vbuf_append(buf, source);
    vbuf_append(buf, "-");
  }
  vbuf_append(buf, dest);
}

kwentry_t *copy_of(const kwentry_t *e, const vbuf_t *key)
{
  vbuf_t b;
  vbuf_init0(&b);
  storage_pack_kwentry(&b, e);
  pbuf_t *one = storage_unpack_kwstore_entries(b.ptr, (int)b.len, key);
  vbuf_freeptr(&b);
  kwentry_t *copy = static_cast<kwentry_t *>(pbuf_extractfirst(one));
  pbuf_free(one);
  return copy;
}

// The record handler's contract: entries whose incoming id is kw_in are
// replaced (update) or collected (get); a changed record is rewritten.
int process_record(void *db, int cmd, const vbuf_t *key, const char *kw_in, kwentry_t *in,
                   pbuf_t **found)
{
  pbuf_t *entries = kwstore_db_get_entries(db, key);
  if (entries == nullptr)
    return 0;
  int matched = 0;
  vbuf_t record;
  vbuf_init0(&record);
  for (int i = 0; i < pbuf_size(entries); i++) {
    auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
    bool match = kw_in == nullptr || (e->kw != nullptr && strcmp(e->kw, kw_in) == 0);
    matched |= match;
    if (match && cmd == PROCESS_GET) {
      if (*found == nullptr)
        *found = pbuf_create(4, 0, kwentry_free);
      pbuf_append(*found, copy_of(e, key));
    }
    storage_pack_kwentry(&record, match && cmd == PROCESS_UPDATE ? in : e);
  }
  if (matched && cmd == PROCESS_UPDATE)
    kwstore_db_update_record(db, key, &record);
  vbuf_freeptr(&record);
  pbuf_free(entries);
  return matched;
}

storage_hooks_t hooks_with_handler()
{
  storage_hooks_t h = *storage_hooks;
  h.kwstore_build_key = build_key;
  h.kwstore_process_record = process_record;
  return h;
}

class KwstoreStore : public SpoolTest {
protected:
  void SetUp() override
  {
    SpoolTest::SetUp();
    dynconf3_init();
    hooks_ = hooks_with_handler();
    previous_ = storage_set_hooks(&hooks_);
  }
  void TearDown() override
  {
    kwstore_db_shutdown();
    kwstore_db_setbackend(BACKEND_NONE);
    storage_set_hooks(previous_);
    dynconf3_destroy();
    SpoolTest::TearDown();
  }

  // Puts a configuration into use (general keys only).
  void use_config(const std::string &cfg)
  {
    dynconf3_t *conf = config_.build(cfg);
    ASSERT_NE(conf, nullptr) << cfg;
    dynconf3_use(conf);
    kwstore_tc_refresh(conf);
  }

  static int add(const char *dest, const char *kw, const char *qeid, const char *kw_out = nullptr)
  {
    kwentry_t *e = kwentry_create();
    e->kw = xstrdup(kw);
    vbuf_append(&e->qeid_s, qeid);
    e->dest_out = xstrdup(dest);
    if (kw_out != nullptr)
      e->kw_out = xstrdup(kw_out);
    int rc = kwstore_db_add(e, "src", dest, kw, 1);
    kwentry_free(e);
    return rc;
  }

  // The qe ids (and next-hop ids) found for kw under dest.
  static std::string get(const char *dest, const char *kw)
  {
    pbuf_t *found = kwstore_db_get("src", dest, kw, 1);
    std::string out;
    for (int i = 0; i < pbuf_size(found); i++) {
      auto *e = static_cast<kwentry_t *>(pbuf_getat(found, i));
      if (!out.empty())
        out += ',';
      out += vbuf_notnull(&e->qeid_s);
      if (e->kw_out != nullptr)
        out += std::string("/") + e->kw_out;
    }
    pbuf_free(found);
    return out;
  }

  std::string extent(int n) const { return spool + "/kwstore-" + std::to_string(n) + ".hdb"; }
  bool has_extent(int n) const { return std::filesystem::exists(extent(n)); }

  quztest::TempConfig config_;
  storage_hooks_t hooks_{};
  const storage_hooks_t *previous_ = nullptr;
};

class KwstoreBoth : public KwstoreStore, public ::testing::WithParamInterface<backend_t> {};

} // namespace

// Entries of one key are found by their incoming id, an update fills in
// the next hop's id, and all of it is there after the store is reopened.
TEST_P(KwstoreBoth, AddGetUpdateAndReopen)
{
  kwstore_db_setbackend(GetParam());
  ASSERT_EQ(kwstore_db_init(), 0);
  EXPECT_EQ(add("4911", "in-1", "100"), 0);
  EXPECT_EQ(add("4911", "in-2", "101"), 0);
  EXPECT_EQ(add("4922", "in-1", "102"), 0);
  EXPECT_EQ(add("4911", "in-2", "101", "smsc-77"), 0);
  EXPECT_EQ(get("4911", "in-3"), "");
  kwstore_db_shutdown();

  ASSERT_EQ(kwstore_db_init(), 0);
  EXPECT_EQ(get("4911", "in-1"), "100");
  EXPECT_EQ(get("4911", "in-2"), "101/smsc-77");
  EXPECT_EQ(get("4922", "in-1"), "102");
  EXPECT_EQ(get("4999", "in-1"), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, KwstoreBoth, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB));

// KWSTORE_MAXENTRIES 2: a third new entry under one key is refused, while
// updates of the stored ones still go through. LevelDB has no limit.
TEST_F(KwstoreStore, EntryLimitRefusesOnlyNewEntries)
{
  use_config("KWSTORE_MAXENTRIES=2\n");
  kwstore_db_setbackend(BACKEND_TC);
  ASSERT_EQ(kwstore_db_init(), 0);
  EXPECT_EQ(add("4911", "a", "1"), 0);
  EXPECT_EQ(add("4911", "b", "2"), 0);
  EXPECT_EQ(add("4911", "c", "3"), -1);
  EXPECT_EQ(add("4922", "c", "3"), 0) << "the limit is per key";
  EXPECT_EQ(add("4911", "b", "2", "out-b"), 0);
  EXPECT_EQ(get("4911", "b"), "2/out-b");
  EXPECT_EQ(get("4911", "c"), "");
  kwstore_db_shutdown();

  kwstore_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(kwstore_db_init(), 0);
  for (const char *kw : {"a", "b", "c"})
    EXPECT_EQ(add("4911", kw, "9"), 0);
  EXPECT_EQ(get("4911", "c"), "9");
}

// KWSTORE_ROTATE_SIZE: number, unit letter and count; a count of 0 keeps
// one extent; an unparsable value keeps the built-in 512 MiB and 5, while
// an absent one means the default text "500M:5". The configuration takes
// the value in this form (it is not a plain number).
TEST_F(KwstoreStore, RotationSettings)
{
  struct {
    const char *value;
    int64_t size;
    int count;
  } cases[] = {
      {nullptr, 524288000, 5},    {"1g", 1073741824, 5},      {"100M:0", 104857600, 1},
      {"64k:3", 65536, 3},        {"what", 536870912, 5},     {"2048", 2048, 5},
  };
  kwstore_db_setbackend(BACKEND_TC);
  for (const auto &c : cases) {
    std::string cfg = c.value != nullptr ? std::string("KWSTORE_ROTATE_SIZE=") + c.value + "\n" : "";
    dynconf3_t *conf = config_.build(cfg);
    ASSERT_NE(conf, nullptr) << cfg;
    kwstore_db_refresh(conf);
    dynconf3_discard(conf);
    int64_t size = 0;
    int count = 0;
    kwstore_tc_rotate_settings(&size, &count);
    EXPECT_EQ(size, c.size) << cfg;
    EXPECT_EQ(count, c.count) << cfg;
  }
}

// Five rotations with a small size: the newest five extents remain, each
// holding what was added before its rotation; look-ups and updates reach
// every extent, and a gap in the numbers ends the search.
TEST_F(KwstoreStore, RotationKeepsFiveExtentsSearchedInOrder)
{
  use_config("KWSTORE_ROTATE_SIZE=1k:5\n");
  kwstore_db_setbackend(BACKEND_TC);
  ASSERT_EQ(kwstore_db_init(), 0);
  time_t now = xgetsecs2("test");
  // Generation g goes to the current extent, then a rotation moves it up.
  for (int g = 0; g < 6; g++) {
    std::string kw = "gen" + std::to_string(g);
    ASSERT_EQ(add("4911", kw.c_str(), std::to_string(100 + g).c_str()), 0);
    // Enough bytes to outgrow 1 KiB (the file has a fixed header too).
    for (int i = 0; i < 20; i++)
      add(quztest::cat("49", g * 100 + i).c_str(), "fill", "0");
    kwstore_tc_rotate_check(now + 10 * (g + 1));
  }
  // gen5 is in extent 2 ... gen1 in extent 6, which a count of 5 deletes.
  for (int n = 1; n <= 5; n++)
    EXPECT_TRUE(has_extent(n)) << n;
  EXPECT_FALSE(has_extent(6));
  EXPECT_EQ(get("4911", "gen0"), "");
  EXPECT_EQ(get("4911", "gen1"), "");
  EXPECT_EQ(get("4911", "gen2"), "102");
  EXPECT_EQ(get("4911", "gen5"), "105");

  // An update for an entry of extent 4 lands there.
  EXPECT_EQ(add("4911", "gen3", "103", "smsc-3"), 0);
  EXPECT_EQ(get("4911", "gen3"), "103/smsc-3");

  // Without extent 2 the search stops before extent 3.
  std::filesystem::rename(extent(2), dir + "/aside.hdb");
  EXPECT_EQ(get("4911", "gen4"), "");
  EXPECT_EQ(get("4911", "gen3"), "");
}

// An extent whose file is older than KWSTORE_EXPIRES is deleted by the
// next rotation whatever its number; its index file goes with it. Checks
// closer than 5 seconds apart do nothing.
TEST_F(KwstoreStore, RotationDeletesExpiredExtentsAndWaitsBetweenChecks)
{
  use_config("KWSTORE_ROTATE_SIZE=1k:5\nKWSTORE_EXPIRES=3600\n");
  kwstore_db_setbackend(BACKEND_TC);
  ASSERT_EQ(kwstore_db_init(), 0);
  time_t now = xgetsecs2("test");
  auto fill = [&](int g) {
    for (int i = 0; i < 20; i++)
      add(quztest::cat("49", g * 100 + i).c_str(), quztest::cat("k", g).c_str(), "0");
  };
  fill(1);
  kwstore_tc_rotate_check(now);
  ASSERT_TRUE(has_extent(2));
  fill(2);
  kwstore_tc_rotate_check(now + 3);
  EXPECT_FALSE(has_extent(3)) << "a check 3 seconds after the last one does nothing";

  // Extent 2 and its index file grow old.
  std::string index = extent(2) + ".idx.sourcedest.lex";
  { std::ofstream(index) << "x"; }
  struct utimbuf old = {now - 7200, now - 7200};
  ASSERT_EQ(utime(extent(2).c_str(), &old), 0);
  kwstore_tc_rotate_check(now + 5);
  EXPECT_TRUE(has_extent(2)) << "the current extent moved up";
  EXPECT_FALSE(has_extent(3)) << "the expired extent was deleted, not moved";
  EXPECT_FALSE(std::filesystem::exists(index));
  EXPECT_FALSE(std::filesystem::exists(extent(3) + ".idx.sourcedest.lex"));
}

// Adds of many messages under one address pair from several threads at
// once: every entry is kept.
TEST_F(KwstoreStore, LevelDbConcurrentAddsUnderOneKeyLoseNothing)
{
  kwstore_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(kwstore_db_init(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 40; i++) {
        std::string kw = std::to_string(t) + "-" + std::to_string(i);
        add("4911", kw.c_str(), kw.c_str());
      }
    });
  for (auto &th : threads)
    th.join();
  pbuf_t *all = kwstore_db_get("src", "4911", nullptr, 1);
  EXPECT_EQ(pbuf_size(all), 160);
  pbuf_free(all);
}
