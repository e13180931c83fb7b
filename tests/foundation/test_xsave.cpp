// The safe file save: the target always holds either the old or the new
// content, never nothing and never a part.
#include <gtest/gtest.h>

#include "vbuftype.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class XsaveTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz-xsave-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/data.cfg";
  }
  void TearDown() override
  {
    chmod(dir_.c_str(), 0700);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static std::string read(const std::string &name)
  {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string &name) { return access(name.c_str(), F_OK) == 0; }

  std::string dir_, file_;
};

TEST_F(XsaveTest, ReplacesContentAndLeavesNoTemporaryFiles)
{
  ASSERT_EQ(xsave(file_.c_str(), "first\n", 6), 0);
  EXPECT_EQ(read(file_), "first\n");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Binary content, NUL bytes included; a stale ".old" is cleaned up.
  std::string bin("a\0b\xFF", 4);
  std::ofstream(file_ + ".old") << "stale";
  ASSERT_EQ(xsave(file_.c_str(), bin.data(), (int)bin.size()), 0);
  EXPECT_EQ(read(file_), bin);
  EXPECT_FALSE(exists(file_ + ".new"));
  EXPECT_FALSE(exists(file_ + ".old"));

  ASSERT_EQ(xsave(file_.c_str(), nullptr, 0), 0);
  EXPECT_EQ(read(file_), "");

  vbuf_t *v = vbuf_createbuf("through the buffer");
  EXPECT_EQ(vbuf_save(v, file_.c_str()), 0);
  EXPECT_EQ(read(file_), "through the buffer");
  vbuf_destroy(v);
}

TEST_F(XsaveTest, FailureKeepsTheOldContent)
{
  ASSERT_EQ(xsave(file_.c_str(), "old", 3), 0);
  EXPECT_EQ(xsave((dir_ + "/missing/dir/file").c_str(), "x", 1), -1);
  EXPECT_EQ(xsave(nullptr, "x", 1), -1);
  EXPECT_EQ(xsave(file_.c_str(), nullptr, 3), -1);
  EXPECT_EQ(xsave(file_.c_str(), "x", -1), -1);
  EXPECT_EQ(read(file_), "old");

  // A name too long for the added suffix fails without touching anything.
  std::string longname = dir_ + "/" + std::string(4096, 'n');
  EXPECT_EQ(xsave(longname.c_str(), "x", 1), -1);

  // A directory that cannot be written to: the save fails and the old
  // file is untouched (root is not bound by the mode bits).
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    EXPECT_EQ(xsave(file_.c_str(), "new", 3), -1);
    EXPECT_EQ(read(file_), "old");
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  }

  // The target is a directory: the rename fails and the .new file goes.
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(xsave((sub + "/f").c_str(), "x", 1), 0);
  EXPECT_EQ(xsave(sub.c_str(), "x", 1), -1);
  EXPECT_FALSE(exists(sub + ".new"));
  EXPECT_EQ(read(sub + "/f"), "x");
}

// A reader that opens the file over and over while it is being replaced
// must always find it, whole.
TEST_F(XsaveTest, TargetIsNeverMissingWhileReplaced)
{
  const std::string a(3000, 'a'), b(5000, 'b');
  ASSERT_EQ(xsave(file_.c_str(), a.data(), (int)a.size()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, partial{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      FILE *fp = fopen(file_.c_str(), "rb");
      if (fp == nullptr) {
        missing++;
        continue;
      }
      std::string got;
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        got.append(buf, n);
      fclose(fp);
      if (got != a && got != b)
        partial++;
      reads++;
    }
  });
  for (int k = 0; k < 200; k++) {
    const std::string &s = k % 2 ? a : b;
    ASSERT_EQ(xsave(file_.c_str(), s.data(), (int)s.size()), 0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

} // namespace
