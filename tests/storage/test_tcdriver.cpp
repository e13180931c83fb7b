// Tokyo Cabinet helpers: opening existing-only, moving a damaged file
// aside, re-creating, deleting empty stores; the integer maps read from
// text files.
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "tcdriver.h"

#include <fstream>

using storetest::SpoolTest;

namespace {

class TcDriver : public SpoolTest {};

void write_file(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}

} // namespace

TEST_F(TcDriver, ExistingOnlyOpenOfAMissingFileIsNoError)
{
  TCHDB *h = reinterpret_cast<TCHDB *>(0x1);
  auto lines = storetest::captured(logs, [&] { EXPECT_EQ(tc_init2("absent", &h, 0, TC_EXISTING_ONLY), 0); });
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(exists("absent.hdb"));
}

TEST_F(TcDriver, AFileThatIsNoStoreIsMovedAsideAndTheNextOpenStartsEmpty)
{
  write_file(spool + "/qe.hdb", std::string(4096, 'x'));
  TCHDB *h = nullptr;
  auto lines = storetest::captured(logs, [&] { EXPECT_EQ(tc_init2("qe", &h, 0, 0), -1); });
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(storetest::contains(lines, "could not open qe database"));
  EXPECT_TRUE(storetest::contains(lines, "error code"));
  EXPECT_FALSE(exists("qe.hdb"));
  EXPECT_TRUE(exists("qe.hdb.broken"));
  EXPECT_EQ(std::filesystem::file_size(spool + "/qe.hdb.broken"), 4096u);

  ASSERT_EQ(tc_init2("qe", &h, 0, 0), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tchdbrnum(h), 0u);
  tc_close(h);
}

TEST_F(TcDriver, KeepInPlaceLeavesTheFileAlone)
{
  write_file(spool + "/qe.hdb", std::string(4096, 'x'));
  TCHDB *h = nullptr;
  storetest::captured(logs, [&] { EXPECT_EQ(tc_init2("qe", &h, 0, TC_KEEP_IN_PLACE), -1); });
  EXPECT_TRUE(exists("qe.hdb"));
  EXPECT_FALSE(exists("qe.hdb.broken"));
}

TEST_F(TcDriver, RecreateEmptiesAndRemoveIfEmptyDeletes)
{
  TCHDB *h = nullptr;
  ASSERT_EQ(tc_init("dlr", &h, 0), 0);
  ASSERT_TRUE(tchdbput2(h, "k", "v"));
  mutex_t *lock = mutex_create2("test");
  tc_close_and_remove_empty(&h, &lock, "dlr");
  EXPECT_NE(h, nullptr) << "a store with a record stays";
  EXPECT_NE(lock, nullptr);

  ASSERT_EQ(tc_recreate("dlr", &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tchdbrnum(h), 0u);
  tc_close_and_remove_empty(&h, &lock, "dlr");
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(lock, nullptr);
  EXPECT_FALSE(exists("dlr.hdb"));
}

TEST_F(TcDriver, EmptyBtreeStoreRemovesItsBdbFile)
{
  TCBDB *b = nullptr;
  ASSERT_EQ(tc_init_b("qeinfo", &b, 0, nullptr, 0), 0);
  EXPECT_TRUE(exists("qeinfo.bdb"));
  tc_close_and_remove_empty_b(&b, nullptr, "qeinfo");
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(exists("qeinfo.bdb"));
}

TEST_F(TcDriver, PathsAndOpenOfAnExistingFile)
{
  storetest::Buf path;
  tc_getdbpath("sat", &path);
  EXPECT_EQ(path.str(), spool + "/sat.hdb");
  tc_getdbpath_b("sat", &path);
  EXPECT_EQ(path.str(), spool + "/sat.bdb");
  TCHDB *h = nullptr;
  EXPECT_EQ(tc_open("kwstore", &h), -1);
  ASSERT_EQ(tc_init("kwstore", &h, 0), 0);
  tc_close(h);
  EXPECT_EQ(tc_open("kwstore", &h), 0);
  tc_close(h);
}

TEST_F(TcDriver, MapFilesOfEveryType)
{
  struct {
    maptype_t type;
    const char *text;
  } files[] = {
      {MAP_INT, "# errors\n1 10\n2 20\n1 11\n"},
      {MAP_INT_INT, "5 7\n6 8 9\n"},
      {MAP_STRING, "3 some text here\n"},
      {MAP_INT_STRING, "4 40\n5 50 fifty\n"},
  };
  map_t *maps[4];
  for (int i = 0; i < 4; i++) {
    std::string path = dir + "/map" + std::to_string(i);
    write_file(path, files[i].text);
    maps[i] = map_create(files[i].type);
    EXPECT_EQ(map_read(maps[i], path.c_str()), 0) << i;
  }
  EXPECT_EQ(map_get(maps[0], 1, -1), 11) << "a later line replaces an earlier one";
  EXPECT_EQ(map_get(maps[0], 2, -1), 20);
  EXPECT_EQ(map_get(maps[0], 3, -1), -1);
  int a = 0, b = 0;
  EXPECT_EQ(map_get_values(maps[1], 5, &a, &b), 1);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(map_get_values(maps[1], 6, &a, nullptr), 1);
  EXPECT_EQ(a, 8);
  storetest::Buf text;
  EXPECT_EQ(map_get_string(maps[2], 3, &text), 1);
  EXPECT_EQ(text.str(), "some text here");
  storetest::Buf s;
  vbuf_append(&s, "stale");
  EXPECT_EQ(map_get_int_string(maps[3], 4, -1, &s), 40);
  EXPECT_EQ(s.str(), "");
  EXPECT_EQ(map_get_int_string(maps[3], 5, -1, &s), 50);
  EXPECT_EQ(s.str(), "fifty");
  EXPECT_EQ(map_get_int_string(maps[3], 6, -1, &s), -1);
  EXPECT_EQ(map_get(nullptr, 1, 99), 99);
  for (auto *m : maps)
    map_free(m);
}

TEST_F(TcDriver, MapLineThatDoesNotStartWithANumberIsRefused)
{
  std::string path = dir + "/bad";
  write_file(path, "1 2\nabc 3\n");
  map_t *m = map_create(MAP_INT);
  EXPECT_NE(map_read(m, path.c_str()), 0);
  EXPECT_EQ(map_get(m, 1, -1), 2);
  map_free(m);
}
