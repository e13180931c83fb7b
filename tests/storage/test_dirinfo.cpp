// The spool directory tree: file names in slot order with directories made
// on the way, full leaves passed over, directories found on disk taking
// their positions (or none, for names that are no slot), and removal with
// its count.
#include <gtest/gtest.h>

#include "spool.h"
#include "store_fixture.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

using storetest::Buf;
using storetest::SpoolTest;

namespace {

class SpoolTree : public SpoolTest {
protected:
  void SetUp() override
  {
    SpoolTest::SetUp();
    dirinfo_init();
  }
  void TearDown() override
  {
    dirinfo_clear();
    SpoolTest::TearDown();
  }
  // The node for d1/d2/d3 below a root, as the start-up walk finds it.
  static dirinfo_t *found(dirinfo_t *root, const char *d1, const char *d2, const char *d3)
  {
    return dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(root, d1), d2), d3);
  }
  static void fill(dirinfo_t *leaf, int n)
  {
    for (int i = 0; i < n; i++)
      dirinfo_addchild(leaf);
  }
  std::string name_of_new(int basetype, const char *base, int number, const char *id = nullptr,
                          int make = 1, dirinfo_t **leaf = nullptr)
  {
    Buf path;
    dirinfo_t *l = dirinfo_getfilename2(spool.c_str(), basetype, base, number, id, &path, make);
    if (leaf != nullptr)
      *leaf = l;
    return l != nullptr ? path.str().substr(spool.size()) : std::string("<none>");
  }
};

TEST_F(SpoolTree, NewFilesFillTheFirstLeafAndItsDirectoriesAreMade)
{
  dirinfo_t *leaf = nullptr;
  EXPECT_EQ(name_of_new(DIRINFO_BASE_QE, "qe", 5, nullptr, 1, &leaf), "/qe/000/000/000/qe-00000005.dat");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->count, 1);
  struct stat st;
  ASSERT_EQ(stat((spool + "/qe/000/000/000").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(name_of_new(DIRINFO_BASE_KWSESSION, "kwsession", 0, "3439-3431"),
            "/kwsession/000/000/000/kwsession-3439-3431.dat");
  EXPECT_EQ(name_of_new(DIRINFO_BASE_TRANSACTION, "trans", 12345678), "/trans/000/000/000/trans-12345678.dat");

  // A path whose file is already there is not counted twice.
  std::ofstream(spool + "/qe/000/000/000/qe-00000006.dat") << "x";
  EXPECT_EQ(name_of_new(DIRINFO_BASE_QE, "qe", 6), "/qe/000/000/000/qe-00000006.dat");
  EXPECT_EQ(leaf->count, 1);
}

TEST_F(SpoolTree, FullLeavesArePassedOver)
{
  dirinfo_t *first = nullptr;
  name_of_new(DIRINFO_BASE_DLR, "dlr", 1, nullptr, 1, &first);
  fill(first, 255); // 256 now: the 257th file goes to the next leaf
  EXPECT_EQ(name_of_new(DIRINFO_BASE_DLR, "dlr", 2), "/dlr/000/000/001/dlr-00000002.dat");
  EXPECT_EQ(first->count, 256);
}

TEST_F(SpoolTree, LoadedDirectoriesTakeTheirPositions)
{
  // Leaves 000 to 006 are full; 007 was found on disk with three files.
  for (const char *d3 : {"000", "001", "002", "003", "004", "005", "006"})
    fill(found(qeinfo, "000", "000", d3), 256);
  dirinfo_t *seven = found(qeinfo, "000", "000", "007");
  fill(seven, 3);
  EXPECT_EQ(seven->index, 7);
  EXPECT_EQ(dirinfo_getchild(dirinfo_get_parent(seven), "7"), seven) << "the same position";
  std::filesystem::create_directories(spool + "/qe/000/000/007");
  dirinfo_t *leaf = nullptr;
  EXPECT_EQ(name_of_new(DIRINFO_BASE_QE, "qe", 9, nullptr, 1, &leaf), "/qe/000/000/007/qe-00000009.dat");
  EXPECT_EQ(leaf, seven);
  EXPECT_EQ(seven->count, 4);
}

TEST_F(SpoolTree, NamesThatAreNoSlotNeverTakeNewFiles)
{
  struct Case {
    const char *name;
  } const cases[] = {{"archive"}, {"256"}, {"4000000000"}, {"99999999999999999999999"}, {"-1"}, {"1a"}};
  for (const Case &c : cases) {
    dirinfo_t *child = dirinfo_getchild(satinfo, c.name);
    ASSERT_NE(child, nullptr) << c.name;
    EXPECT_GE(child->index, dirinfo_maxcount) << c.name;
    EXPECT_STREQ(child->name, c.name);
    EXPECT_EQ(dirinfo_getchild(satinfo, c.name), child) << "found again: " << c.name;
  }
  // A huge number does not make the children array that large.
  EXPECT_LT(pbuf_size(satinfo->children), dirinfo_maxcount + 10);
  EXPECT_EQ(name_of_new(DIRINFO_BASE_SAT, "sat", 1), "/sat/000/000/000/sat-00000001.dat");
}

TEST_F(SpoolTree, MissingDirectoriesFailWithoutMake)
{
  EXPECT_EQ(name_of_new(DIRINFO_BASE_QE, "qe", 1, nullptr, 0), "<none>");
  std::filesystem::create_directories(spool + "/qe/000/000");
  EXPECT_EQ(name_of_new(DIRINFO_BASE_QE, "qe", 1, nullptr, 0), "<none>");
  std::filesystem::create_directories(spool + "/qe/000/000/000");
  dirinfo_t *leaf = nullptr;
  EXPECT_EQ(name_of_new(DIRINFO_BASE_QE, "qe", 1, nullptr, 0, &leaf), "/qe/000/000/000/qe-00000001.dat");
  EXPECT_EQ(leaf->count, 0) << "not counted without make";
  EXPECT_EQ(name_of_new(7, "x", 1), "<none>");
  EXPECT_EQ(dirinfo_find(7), nullptr);
  EXPECT_EQ(dirinfo_find(-1), nullptr);
  EXPECT_EQ(dirinfo_find(DIRINFO_BASE_KWSESSION), kwinfo);
}

TEST_F(SpoolTree, RemovalCountsTheFileOut)
{
  dirinfo_t *leaf = found(dlrinfo, "000", "000", "000");
  std::filesystem::create_directories(spool + "/dlr/000/000/000");
  std::string file = spool + "/dlr/000/000/000/dlr-1.dat";
  std::ofstream(file) << "x";
  fill(leaf, 2);
  EXPECT_EQ(dirinfo_unlink(leaf, file.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(leaf->count, 1);
  // Already gone: nothing changes, unless forced.
  EXPECT_EQ(dirinfo_unlink(leaf, file.c_str()), -1);
  EXPECT_EQ(leaf->count, 1);
  EXPECT_EQ(dirinfo_unlink2(leaf, file.c_str(), 1), 0);
  EXPECT_EQ(leaf->count, 0);
  EXPECT_EQ(dirinfo_unlink2(leaf, file.c_str(), 1), 0);
  EXPECT_EQ(leaf->count, 0) << "never below 0";
  // An empty directory goes too; a non-empty one stays.
  std::filesystem::create_directories(spool + "/dlr/000/000/001/x");
  EXPECT_EQ(dirinfo_unlink(nullptr, (spool + "/dlr/000/000/001").c_str()), -1);
  EXPECT_EQ(dirinfo_unlink(nullptr, (spool + "/dlr/000/000/001/x").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(spool + "/dlr/000/000/001/x"));
  EXPECT_EQ(dirinfo_unlink(nullptr, nullptr), -1);
  dirinfo_addchild(nullptr);
}

} // namespace
