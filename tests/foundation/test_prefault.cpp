// Memory faulted in ahead of its use by the prefaulter's threads: every
// page of a queued range is there afterwards with its contents untouched,
// and a range that is not mapped any more is skipped without stopping the
// ranges behind it.
#include <gtest/gtest.h>

#include "listtype.h"
#include "prefault.h"
#include "threadtype.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

class Prefault : public ::testing::Test {
protected:
  void SetUp() override
  {
    list_add_registrar(LISTTYPE_LL, ll_register);
    kjothread_init();
  }
  void TearDown() override
  {
    kjothread_shutdown();
    list_clear_registrars();
  }

  static char *map(size_t len)
  {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
  }

  // How many pages of [p, p + len) are resident.
  static size_t resident(char *p, size_t len)
  {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> vec((len + page - 1) / page);
    if (mincore(p, len, vec.data()) != 0)
      return 0;
    size_t n = 0;
    for (unsigned char v : vec)
      n += v & 1;
    return n;
  }
};

TEST_F(Prefault, QueuedRangesAreFaultedInWithTheirContentsKept)
{
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t len = 24u << 20; // three pieces
  char *mem = map(len);
  ASSERT_NE(mem, nullptr);
  // A page in use before and one written while the threads run.
  memcpy(mem + 5 * page, "kept", 5);
  prefault_t *p = prefault_start(2);
  ASSERT_NE(p, nullptr);
  prefault_add(p, mem, len / 2);
  prefault_add(p, mem + len / 2, len / 2);
  memcpy(mem + len - page, "also", 5);
  EXPECT_EQ(prefault_stop(p, 1), len);
  EXPECT_EQ(resident(mem, len), len / page);
  EXPECT_STREQ(mem + 5 * page, "kept");
  EXPECT_STREQ(mem + len - page, "also");
  for (size_t at = 0; at < len; at += page) {
    if (at != 5 * page && at != len - page) {
      ASSERT_EQ(mem[at], 0) << at;
    }
  }
  munmap(mem, len);
}

TEST_F(Prefault, AnUnmappedRangeIsSkippedAndTheNextStillFaultedIn)
{
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t len = 4u << 20;
  char *gone = map(len);
  char *mem = map(len);
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(mem, nullptr);
  munmap(gone, len);
  prefault_t *p = prefault_start(1);
  ASSERT_NE(p, nullptr);
  prefault_add(p, gone, len);
  prefault_add(p, mem, len);
  EXPECT_EQ(prefault_stop(p, 1), len);
  EXPECT_EQ(resident(mem, len), len / page);
  munmap(mem, len);

  // Nothing queued, and no handle at all.
  EXPECT_EQ(prefault_stop(prefault_start(3), 0), 0u);
  prefault_add(nullptr, mem, len);
  EXPECT_EQ(prefault_stop(nullptr, 1), 0u);
}

} // namespace
