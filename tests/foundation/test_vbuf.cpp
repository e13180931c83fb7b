// Storage rules and core operations of the growable buffer.
#include <gtest/gtest.h>

#include "amount.h"
#include "vbuftype.h"

#include <string>
#include <vector>
#include <unistd.h>

namespace {

std::string str(const vbuf_t *v)
{
  return std::string(v->ptr, v->len);
}

TEST(Vbuf, InlineStoreHoldsFourteenBytesThenMovesToHeap)
{
  vbuf_t v;
  vbuf_init0(&v);
  EXPECT_EQ(v.ptr, v.abuf);
  EXPECT_EQ(v.size, 16u);
  EXPECT_EQ(v.chunksize, 32u);
  vbuf_append(&v, "12345678901234");
  EXPECT_EQ(v.ptr, v.abuf);
  vbuf_appendbyte(&v, '5');
  EXPECT_NE(v.ptr, v.abuf);
  EXPECT_EQ(v.size, 32u);
  EXPECT_EQ(str(&v), "123456789012345");
  vbuf_freeptr(&v);
}

TEST(Vbuf, GrowthIsNextChunkMultipleStrictlyAboveNeed)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, std::string(20, 'x').c_str());
  EXPECT_EQ(v.size, 32u);
  vbuf_append(&v, std::string(40, 'y').c_str());
  EXPECT_EQ(v.size, 64u); // 61 needed
  vbuf_append(&v, std::string(3, 'z').c_str());
  EXPECT_EQ(v.size, 96u); // 64 needed fills exactly: enlarged
  EXPECT_EQ(v.ptr[v.len], '\0');
  vbuf_freeptr(&v);

  vbuf_t *h = vbuf_create(100, 0);
  EXPECT_EQ(h->chunksize, 50u);
  EXPECT_EQ(h->size, 150u); // next multiple of 50 strictly above 101
  vbuf_destroy(h);
}

TEST(Vbuf, CallerStorageIsCopiedNeverFreed)
{
  char area[256];
  vbuf_t v;
  vbuf_initbuf(&v, area, sizeof area);
  EXPECT_EQ(v.ptr, area);
  vbuf_append(&v, "head");
  EXPECT_EQ(v.ptr, area);
  vbuf_append(&v, std::string(296, 'a').c_str());
  EXPECT_NE(v.ptr, area);
  EXPECT_EQ(v.len, 300u);
  EXPECT_EQ(str(&v).substr(0, 4), "head");
  EXPECT_EQ(v.flags & VBUF_NOTOWNED, 0u);
  vbuf_freeptr(&v); // frees the heap block, not `area` (ASan would catch it)
}

TEST(Vbuf, StealHandsOverHeapBlockOrCopy)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "short");
  char *s = vbuf_steal(&v);
  EXPECT_STREQ(s, "short");
  EXPECT_NE(s, v.abuf);
  EXPECT_STREQ(vbuf_tostring(&v), "");
  kjo_free(s);

  vbuf_append(&v, std::string(40, 'q').c_str());
  char *block = v.ptr;
  s = vbuf_steal(&v);
  EXPECT_EQ(s, block);
  EXPECT_EQ(v.ptr, v.abuf);
  EXPECT_EQ(v.size, 16u);
  EXPECT_TRUE(v.flags & VBUF_NOTOWNED);
  EXPECT_EQ(v.len, 0u);
  kjo_free(s);
  vbuf_append(&v, "again, and long enough to leave the inline store");
  EXPECT_STREQ(vbuf_tostring(&v), "again, and long enough to leave the inline store");
  vbuf_freeptr(&v);
  EXPECT_EQ(vbuf_steal(nullptr), nullptr);
}

TEST(Vbuf, MaxlenCutsAppendsAndInserts)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_setmaxlen(&v, 10);
  vbuf_append(&v, "12345678");
  EXPECT_EQ(vbuf_append(&v, "abcdef"), 10);
  EXPECT_EQ(str(&v), "12345678ab");
  EXPECT_EQ(vbuf_append(&v, "more"), 10);
  EXPECT_EQ(vbuf_appendbyte(&v, 'z'), 10);
  EXPECT_EQ(vbuf_memset(&v, 'x', 4), 10);
  vbuf_init(&v);
  vbuf_append(&v, "123456789");
  EXPECT_EQ(vbuf_insert2(&v, "xyz", 3), 10);
  EXPECT_EQ(str(&v), "x123456789");
  vbuf_freeptr(&v);
}

TEST(Vbuf, BinaryContentKeepsEmbeddedNul)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "ab");
  vbuf_appendbyte(&v, '\0');
  vbuf_append2(&v, "cd", 2);
  EXPECT_EQ(v.len, 5u);
  EXPECT_STREQ(vbuf_tostring(&v), "ab");
  EXPECT_EQ(str(&v), std::string("ab\0cd", 5));
  vbuf_t *copy = vbuf_create(0, 0);
  vbuf_appendbuf(copy, &v);
  EXPECT_EQ(str(copy), std::string("ab\0cd", 5));
  vbuf_destroy(copy);
  vbuf_freeptr(&v);
}

TEST(Vbuf, AppendingOwnContentSurvivesGrowth)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "0123456789");
  vbuf_append2(&v, v.ptr, (int)v.len);
  vbuf_append2(&v, v.ptr, (int)v.len);
  EXPECT_EQ(str(&v), "0123456789012345678901234567890123456789");
  vbuf_insert2(&v, v.ptr + 5, 3);
  EXPECT_EQ(str(&v).substr(0, 6), "567012");
  vbuf_freeptr(&v);
}

TEST(Vbuf, DecimalWidthsAndCaches)
{
  struct {
    int64_t val;
    int width;
    const char *expect;
  } cases[] = {
      {7, 3, "007"},   {-7, 3, "-07"},  {1234, 2, "1234"}, {5, 255, ""},
      {5, 254, nullptr}, {0, -1, "0"},  {42, -1, "42"},    {512, -1, "512"},
      {9, 2, "09"},    {-5, 3, "-05"},  {INT64_MIN, -1, "-9223372036854775808"},
      {INT64_MAX, 1, "9223372036854775807"}, {123, 1, "123"},
  };
  for (int round = 0; round < 2; round++) {
    if (round == 1)
      vbuf_init_cache();
    for (const auto &c : cases) {
      vbuf_t v;
      vbuf_init0(&v);
      vbuf_appendint0(&v, c.val, c.width);
      if (c.expect == nullptr) {
        EXPECT_EQ(v.len, 254u);
        EXPECT_EQ(v.ptr[253], '5');
      } else {
        EXPECT_EQ(str(&v), c.expect) << c.val << " width " << c.width;
      }
      vbuf_freeptr(&v);
    }
  }
  vbuf_cleanup();
}

TEST(Vbuf, AmountsAndDates)
{
  struct {
    amount_t a;
    const char *expect;
  } cases[] = {
      {{12, 500000000}, "12.5"}, {{3, 0}, "3"},     {{0, 50000000}, "0.05"},
      {{-1, -500000000}, "-1.5"}, {{0, -1}, "-0.000000001"}, {{-7, 0}, "-7"},
  };
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_appendamount(&v, &c.a);
    EXPECT_EQ(str(&v), c.expect);
    vbuf_freeptr(&v);
  }
  struct tm tm = {};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_appendtm(&v, &tm, 'T');
  EXPECT_EQ(str(&v), "2025-03-04T05:06:07");
  vbuf_freeptr(&v);
}

TEST(Vbuf, CuttingOperations)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "prefix:body;tail  \t");
  EXPECT_EQ(vbuf_chop_all(&v, " \t"), 16);
  EXPECT_EQ(vbuf_chop_all(&v, nullptr), 0);
  EXPECT_EQ(vbuf_truncate_prefix(&v, "prefix:"), 9);
  EXPECT_EQ(vbuf_truncate_prefix(&v, "nomatch"), 9);
  EXPECT_EQ(vbuf_cuton(&v, ';'), 4);
  EXPECT_EQ(vbuf_cuton(&v, '#'), 4);
  EXPECT_EQ(str(&v), "body");
  vbuf_append(&v, "xx");
  EXPECT_EQ(vbuf_chop(&v, 'x'), 4);
  EXPECT_EQ(vbuf_truncatehead(&v, 2), 2);
  EXPECT_EQ(str(&v), "dy");
  vbuf_truncateat(&v, v.ptr + 10); // beyond the end: unchanged
  EXPECT_EQ(str(&v), "dy");
  vbuf_truncateat(&v, v.ptr + 1);
  EXPECT_EQ(str(&v), "d");
  vbuf_t head;
  vbuf_init0(&head);
  vbuf_append(&head, "HEAD");
  vbuf_append(&v, "ata");
  vbuf_replacehead(&v, 1, &head);
  EXPECT_EQ(str(&v), "HEAData");
  EXPECT_STREQ(vbuf_toupper(&v), "HEADATA");
  EXPECT_EQ(vbuf_truncatehead(&v, 100), 0);
  EXPECT_EQ(vbuf_cuton(&v, 'a'), 0);
  vbuf_freeptr(&head);
  vbuf_freeptr(&v);
}

TEST(Vbuf, ReadersAndComparisons)
{
  vbuf_t v, e;
  vbuf_init0(&v);
  vbuf_init0(&e);
  vbuf_append(&v, "  -42abc");
  EXPECT_EQ(vbuf_atoi(&v, 7), -42);
  EXPECT_EQ(vbuf_atoi64(nullptr, 9), 9);
  vbuf_t n;
  vbuf_init0(&n);
  vbuf_append(&n, "x1");
  EXPECT_EQ(vbuf_atoi(&n, 7), 7);
  EXPECT_EQ(vbuf_compare(&e, &v), 1);
  EXPECT_EQ(vbuf_compare(&v, &e), -1);
  EXPECT_EQ(vbuf_compare(&e, &e), 0);
  EXPECT_LT(vbuf_compare(&v, &n), 0);
  EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0);
  EXPECT_EQ(vbuf_strcmp(nullptr, "a"), 1);
  EXPECT_EQ(vbuf_strcmp(&n, nullptr), -1);
  EXPECT_EQ(vbuf_strcmp(&n, "x1"), 0);
  EXPECT_EQ(vbuf_nonempty_string(&e), nullptr);
  EXPECT_STREQ(vbuf_notnull(nullptr), "");
  EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
  EXPECT_EQ(vbuf_length(nullptr), 0);
  EXPECT_EQ(vbuf_append(nullptr, "x"), 0);
  vbuf_freeptr(&v);
  vbuf_freeptr(&e);
  vbuf_freeptr(&n);
}

// Lines end only at a newline: a NUL byte is part of its line, whose
// length counts it, and never hides the newline after it.
TEST(Vbuf, LinesKeepTheirNulBytes)
{
  char dir[] = "/tmp/vbufXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f";
  std::string longline = std::string(1500, 'a') + '\0' + std::string(1500, 'b');
  std::string text = std::string("8 111\0\n\n8 222\n\0\n", 16) + longline + "\n" + std::string("x\0", 2);
  {
    FILE *fp = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
  }
  std::vector<std::string> want = {std::string("8 111\0", 6), "", "8 222", std::string("\0", 1),
                                   longline, std::string("x\0", 2)};
  FILE *fp = fopen(path.c_str(), "r");
  vbuf_t v;
  vbuf_init0(&v);
  for (const std::string &line : want) {
    EXPECT_EQ(vbuf_gets(&v, fp), (int)line.size());
    EXPECT_EQ(str(&v), line);
  }
  EXPECT_EQ(vbuf_gets(&v, fp), -1);
  rewind(fp);
  EXPECT_EQ(vbuf_gets2(&v, fp, 1), 7);
  EXPECT_EQ(str(&v), std::string("8 111\0\n", 7));
  fclose(fp);
  vbuf_freeptr(&v);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(Vbuf, FilesLinesAndSave)
{
  char dir[] = "/tmp/vbufXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f";
  std::string longline(3000, 'L');
  {
    FILE *fp = fopen(path.c_str(), "w");
    fprintf(fp, "one\n%s\nlast", longline.c_str());
    fclose(fp);
  }
  FILE *fp = fopen(path.c_str(), "r");
  vbuf_t v;
  vbuf_init0(&v);
  EXPECT_EQ(vbuf_gets2(&v, fp, 1), 4);
  EXPECT_EQ(str(&v), "one\n");
  EXPECT_EQ(vbuf_gets(&v, fp), 3000);
  EXPECT_EQ(str(&v), longline);
  EXPECT_EQ(vbuf_gets(&v, fp), 4);
  EXPECT_EQ(str(&v), "last");
  EXPECT_EQ(vbuf_gets(&v, fp), -1);
  EXPECT_EQ(vbuf_gets(&v, nullptr), -1);
  fclose(fp);

  EXPECT_EQ(vbuf_readfile(&v, path.c_str()), 3009);
  EXPECT_EQ(vbuf_readfile(&v, (path + "missing").c_str()), -1);
  EXPECT_EQ(vbuf_readfile(&v, nullptr), 0);
  EXPECT_EQ(vbuf_readfd(&v, -1), -1);

  vbuf_init(&v);
  vbuf_append2(&v, "bin\0ary", 7);
  std::string saved = std::string(dir) + "/saved";
  ASSERT_EQ(vbuf_save(&v, saved.c_str()), 0);
  vbuf_t r;
  vbuf_init0(&r);
  EXPECT_EQ(vbuf_readfile(&r, saved.c_str()), 7);
  EXPECT_EQ(str(&r), std::string("bin\0ary", 7));
  EXPECT_NE(access((saved + ".new").c_str(), F_OK), 0);
  EXPECT_NE(access((saved + ".old").c_str(), F_OK), 0);
  EXPECT_EQ(vbuf_save(&v, (std::string(dir) + "/nodir/x").c_str()), -1);

  vbuf_t *made = nullptr;
  vbuf_setvbuf(&made, "copy", -1);
  EXPECT_STREQ(vbuf_tostring(made), "copy");
  vbuf_setvbuf(&made, "xy", 1);
  EXPECT_STREQ(vbuf_tostring(made), "x");
  vbuf_destroy(made);

  vbuf_freeptr(&v);
  vbuf_freeptr(&r);
  unlink(path.c_str());
  unlink(saved.c_str());
  rmdir(dir);
}

TEST(Vbuf, ZeroedRecordBufferIsUsable)
{
  // Records allocated with kjo_calloc hold vbufs that were never
  // initialised; appending must still work and freeing must be safe.
  vbuf_t *v = static_cast<vbuf_t *>(kjo_calloc(1, sizeof(vbuf_t)));
  vbuf_freeptr(v);
  vbuf_append(v, "works");
  EXPECT_STREQ(vbuf_tostring(v), "works");
  vbuf_destroy(v);
}

TEST(Memory, DuplicatesAndHexTable)
{
  char *d = xstrndup("abcdef", 3);
  EXPECT_STREQ(d, "abc");
  kjo_free(d);
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  EXPECT_EQ(vbuf_hex[0xAF][0], 'A');
  EXPECT_EQ(vbuf_hex[0xAF][1], 'F');
  EXPECT_EQ(vbuf_hex[0x0A][0], '0');
}

TEST(MemoryDeathTest, ExhaustionAbortsWithOneLine)
{
  EXPECT_DEATH(kjo_malloc((size_t)1 << 62), "kjo_malloc: out of memory");
}

} // namespace
