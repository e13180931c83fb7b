// Option records, option lists, the keyword registry, status and operation
// names, and the printers.
#include <gtest/gtest.h>

#include "yrp.h"

#include <climits>
#include <cstring>
#include <set>
#include <string>

namespace {

// Building the string from pointer and length keeps embedded NUL bytes, so a comparison covers the
// whole buffer and not just the part before the first NUL.
std::string text_of(const vbuf_t *v)
{
  return std::string(vbuf_tostring(v), vbuf_length(v));
}

// The keyword registry is set up once before the first test of this suite and shut down after the
// last one, so its tests share one table and must not modify it. Tests declared with plain TEST
// get no such setup and cannot count on the registry being there.
class Registry : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
};

// ---- option records --------------------------------------------------------

TEST(YrpOption, FreshOptionIsAbsent)
{
  yrp_option_t *o = yrp_option_create(YRP_KEY_DESTADDR);
  EXPECT_EQ(yrp_option_get(o), nullptr);
  EXPECT_EQ(yrp_option_getint(o, 7), 7);
  EXPECT_EQ(yrp_option_getint64(o, -3), -3);
  // Absence and deletion look the same to a reader: an option without a value reports itself
  // deleted although nobody marked it, and the typed getters hand back the caller's default.
  EXPECT_TRUE(yrp_option_isdeleted(o));
  EXPECT_EQ(o->state, YRP_STATE_NEW);
  EXPECT_EQ(o->valuetype, YRP_TYPE_NONE);
  yrp_option_free(o);
}

// Each row starts from the value 5 and writes newvalue. Only a SAVED option whose value really
// changes becomes UPDATED: 5 over 5 stays SAVED, 6 over 5 does not. NEW and UPDATED stay as they
// are, and a write also lifts the deleted mark. Reviving a deleted option compares with the value
// it still holds, so writing 5 again brings it back as SAVED, while 9 makes it UPDATED.
TEST(YrpOption, SetterStateTransitions)
{
  struct Case {
    const char *what;
    yrp_state_t before;
    bool deleted;
    int newvalue;
    yrp_state_t after;
  } cases[] = {
      {"saved, same value", YRP_STATE_SAVED, false, 5, YRP_STATE_SAVED},
      {"saved, other value", YRP_STATE_SAVED, false, 6, YRP_STATE_UPDATED},
      {"new, same value", YRP_STATE_NEW, false, 5, YRP_STATE_NEW},
      {"new, other value", YRP_STATE_NEW, false, 6, YRP_STATE_NEW},
      {"updated, same value", YRP_STATE_UPDATED, false, 5, YRP_STATE_UPDATED},
      {"deleted saved, old value revived", YRP_STATE_SAVED, true, 5, YRP_STATE_SAVED},
      {"deleted saved, new value", YRP_STATE_SAVED, true, 9, YRP_STATE_UPDATED},
  };
  for (const Case &c : cases) {
    yrp_option_t *o = yrp_option_create_int(YRP_KEY_DLR, 5);
    yrp_option_setstate(o, YRP_STATE_SAVED); // a NEW option never turns UPDATED directly
    yrp_option_setstate(o, c.before);
    yrp_option_setdeleted(o, c.deleted);
    yrp_option_setint(o, c.newvalue);
    EXPECT_EQ(o->state, c.after) << c.what;
    EXPECT_FALSE(yrp_option_isdeleted(o)) << c.what;
    EXPECT_EQ(yrp_option_getint(o, -1), c.newvalue) << c.what;
    // The text form has to follow the number on each write; a stale cached text would show up
    // here.
    EXPECT_STREQ(yrp_option_get(o), std::to_string(c.newvalue).c_str()) << c.what;
    yrp_option_free(o);
  }
}

TEST(YrpOption, SetStateKeepsNewFromUpdated)
{
  yrp_option_t *o = yrp_option_create_int(1, 1);
  // The request is dropped without an error, because an option that was not saved yet has nothing
  // to update. Once it has been through SAVED, the same call takes effect.
  yrp_option_setstate(o, YRP_STATE_UPDATED);
  EXPECT_EQ(o->state, YRP_STATE_NEW);
  yrp_option_setstate(o, YRP_STATE_SAVED);
  EXPECT_EQ(o->state, YRP_STATE_SAVED);
  yrp_option_setstate(o, YRP_STATE_UPDATED);
  EXPECT_EQ(o->state, YRP_STATE_UPDATED);
  yrp_option_free(o);
}

TEST(YrpOption, StringWithEmbeddedNulComparesAllBytes)
{
  const char a[] = {'a', '\0', 'b'};
  const char b[] = {'a', '\0', 'c'};
  yrp_option_t *o = yrp_option_create_string(YRP_KEY_UDH, a, 3);
  yrp_option_setstate(o, YRP_STATE_SAVED);
  yrp_option_setstring(o, a, 3);
  EXPECT_EQ(o->state, YRP_STATE_SAVED);
  // Both values read as "a" up to the NUL. A comparison that stopped there would see no change and
  // leave the option SAVED; the third byte, b against c, must make it UPDATED.
  yrp_option_setstring(o, b, 3);
  EXPECT_EQ(o->state, YRP_STATE_UPDATED);
  int len = 0;
  const char *t = yrp_option_get2(o, &len);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(memcmp(t, b, 3), 0);

  // A NULL buffer of the present length empties the text and keeps the state.
  yrp_option_setstate(o, YRP_STATE_SAVED);
  yrp_option_setstring(o, nullptr, 3);
  EXPECT_EQ(o->state, YRP_STATE_SAVED);
  EXPECT_EQ(vbuf_length(&o->vbuf), 0);
  yrp_option_free(o);
}

TEST(YrpOption, SetStringFromItsOwnText)
{
  yrp_option_t *o = yrp_option_create_string(YRP_KEY_MESSAGE, "hello world", -1);
  // The source points into the option's own buffer, at offset 6 of "hello world". The setter must
  // therefore not release or overwrite that buffer before the five bytes are taken from it.
  yrp_option_setstring(o, yrp_option_get(o) + 6, 5);
  EXPECT_STREQ(yrp_option_get(o), "world");
  yrp_option_free(o);
}

// Narrowing to int depends on the stored type. An int64 is clamped, so 4294967297 reads as
// INT_MAX, while a time keeps its low 32 bits, so 0x100000005 reads as 5. Strings are parsed as a
// leading decimal number: "123abc" gives 123, "9000000000" is clamped for int, and a text without
// digits yields the default, 77.
TEST(YrpOption, TypedReads)
{
  struct Case {
    const char *what;
    yrp_option_t *o;
    int asint;
    int64_t asint64;
  } cases[] = {
      {"int", yrp_option_create_int(1, -42), -42, -42},
      {"int64 above int range", yrp_option_create_int64(1, 4294967297LL), INT_MAX, 4294967297LL},
      {"int64 below int range", yrp_option_create_int64(1, -4294967297LL), INT_MIN, -4294967297LL},
      {"time keeps low 32 bits", yrp_option_create_time(1, 0x100000005LL), 5, 0x100000005LL},
      {"decimal string", yrp_option_create_string(1, "123abc", -1), 123, 123},
      {"negative string", yrp_option_create_string(1, " -9", -1), -9, -9},
      {"string without digits", yrp_option_create_string(1, "abc", -1), 77, 77},
      {"long decimal string", yrp_option_create_string(1, "9000000000", -1), INT_MAX, 9000000000LL},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(yrp_option_getint(c.o, 77), c.asint) << c.what;
    EXPECT_EQ(yrp_option_getint64(c.o, 77), c.asint64) << c.what;
    EXPECT_EQ(yrp_option_gettime(c.o, 77), c.asint64) << c.what;
    // The value is still stored, but a deleted option must answer like an absent one: the default
    // for numbers and NULL for text.
    yrp_option_setdeleted(c.o, 1);
    EXPECT_EQ(yrp_option_getint(c.o, 77), 77) << c.what;
    EXPECT_EQ(yrp_option_get(c.o), nullptr) << c.what;
    yrp_option_free(c.o);
  }
}

TEST(YrpOption, TextFormOfNumbers)
{
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus sign is applied. Its text, sign included, takes 20
  // characters, the longest an int64 can need.
  yrp_option_t *o = yrp_option_create_int64(3, -9223372036854775807LL - 1);
  EXPECT_STREQ(yrp_option_get(o), "-9223372036854775808");
  yrp_option_settime(o, 1700000000);
  EXPECT_STREQ(yrp_option_get(o), "1700000000");
  // Setting a time on an int64 option changes the type as well as the value, which matters because
  // the two types narrow to int differently.
  EXPECT_EQ(o->valuetype, YRP_TYPE_TIME);
  yrp_option_free(o);
}

TEST(YrpOption, DupAndInitFrom)
{
  yrp_option_t *o = yrp_option_create_string(YRP_KEY_MESSAGE, "abc", 3);
  yrp_option_setstate(o, YRP_STATE_SAVED);
  yrp_option_setdeleted(o, 1);
  // A duplicate keeps state and deleted mark, unlike yrp_option_init_from below, which takes over
  // only key and value and starts as a live NEW option.
  yrp_option_t *d = yrp_option_dup(o);
  EXPECT_EQ(d->state, YRP_STATE_SAVED);
  EXPECT_TRUE(yrp_option_isdeleted(d));
  EXPECT_EQ(d->key, YRP_KEY_MESSAGE);
  EXPECT_EQ(text_of(&d->vbuf), "abc");
  // The two texts must lie in separate buffers, since both options are freed on their own at the
  // end.
  EXPECT_NE(vbuf_tostring(&d->vbuf), vbuf_tostring(&o->vbuf));

  yrp_option_t in_place;
  // The target is uninitialised stack memory, so the call must set the fields without relying on
  // what they held. For the same reason it is released with yrp_option_clear and not with
  // yrp_option_free.
  yrp_option_init_from(&in_place, o);
  EXPECT_EQ(in_place.state, YRP_STATE_NEW);
  EXPECT_FALSE(yrp_option_isdeleted(&in_place));
  EXPECT_STREQ(yrp_option_get(&in_place), "abc");
  yrp_option_clear(&in_place);

  yrp_option_t *none = yrp_option_create(9);
  yrp_option_init_from(&in_place, none);
  // A source that has no value gives a target that is absent too, not one with an empty text.
  EXPECT_TRUE(yrp_option_isdeleted(&in_place));
  EXPECT_EQ(in_place.valuetype, YRP_TYPE_NONE);
  yrp_option_clear(&in_place);
  yrp_option_free(none);
  yrp_option_free(d);
  yrp_option_free(o);
}

// ---- option lists ------------------------------------------------------------

TEST(YrpList, GrowthKeepsOneSlotFree)
{
  yrp_oh_t *oh = yrp_options_alloc(0);
  EXPECT_EQ(oh->maxoptions, 8);
  for (int i = 1; i <= 7; i++)
    yrp_option_addint(oh, i, i);
  EXPECT_EQ(oh->maxoptions, 8);
  // Seven options in eight slots leave one free. The eighth would use it up, so the array grows to
  // 14 at this point and not one option later. The loop below checks the same rule, noptions below
  // maxoptions, through further growth.
  yrp_option_addint(oh, 8, 8);
  EXPECT_EQ(oh->maxoptions, 14);
  for (int i = 9; i <= 40; i++) {
    yrp_option_addint(oh, i, i);
    EXPECT_LT(oh->noptions, oh->maxoptions);
  }
  // A size of 0 asks for the default of eight slots; a negative size is refused with NULL.
  EXPECT_EQ(yrp_options_alloc(-1), nullptr);
  yrp_options_free(oh);
}

TEST(YrpList, AddIgnoresKeysBelowOne)
{
  yrp_oh_t *oh = yrp_options_alloc(4);
  yrp_option_add(oh, 0, "x");
  yrp_option_addint(oh, -5, 1);
  // A NULL text is stored as an empty string when adding, so this option counts while the two
  // before it are dropped. yrp_option_replace treats NULL differently and deletes the key.
  yrp_option_add(oh, YRP_KEY_NOTE, nullptr);
  ASSERT_EQ(oh->noptions, 1);
  EXPECT_STREQ(yrp_oh_get(oh, YRP_KEY_NOTE), "");
  yrp_options_free(oh);
}

TEST(YrpList, DeleteRemovesNewAndMarksStored)
{
  yrp_oh_t *oh = yrp_options_alloc(0);
  yrp_option_add(oh, YRP_KEY_DESTADDR, "1");   // stays NEW
  yrp_option_add(oh, YRP_KEY_SOURCEADDR, "s");
  yrp_option_add(oh, YRP_KEY_DESTADDR, "2");
  yrp_option_add(oh, YRP_KEY_DESTADDR, "3");
  yrp_option_add(oh, YRP_KEY_MESSAGE, "m");
  yrp_option_setstate(oh->options[2], YRP_STATE_SAVED);
  yrp_option_setstate(oh->options[3], YRP_STATE_SAVED);

  // The NEW option in slot 0 is removed outright and the message moves there from slot 4, which
  // leaves four options. The two SAVED ones in slots 2 and 3 stay in the list and are only marked,
  // so code that walks the array must check the deleted mark itself.
  yrp_option_delete(oh, YRP_KEY_DESTADDR);
  ASSERT_EQ(oh->noptions, 4);
  int deleted = 0;
  for (int i = 0; i < oh->noptions; i++)
    if (oh->options[i]->key == YRP_KEY_DESTADDR) {
      EXPECT_TRUE(yrp_option_isdeleted(oh->options[i]));
      deleted++;
    }
  EXPECT_EQ(deleted, 2);
  // The last option took the freed slot.
  EXPECT_EQ(oh->options[0]->key, YRP_KEY_MESSAGE);
  EXPECT_EQ(yrp_oh_get(oh, YRP_KEY_DESTADDR), nullptr);
  EXPECT_NE(yrp_oh_get_deleted(oh, YRP_KEY_DESTADDR), nullptr);
  // The last argument decides whether options marked deleted are found: with 1 the marked one is
  // returned, with 0 the key counts as missing.
  EXPECT_NE(yrp_option_getraw(oh, YRP_KEY_DESTADDR, 1), nullptr);
  EXPECT_EQ(yrp_option_getraw(oh, YRP_KEY_DESTADDR, 0), nullptr);

  // Replacing revives the first one (deleted or not) without appending.
  yrp_option_replace(oh, YRP_KEY_DESTADDR, "2");
  EXPECT_EQ(oh->noptions, 4);
  EXPECT_STREQ(yrp_oh_get(oh, YRP_KEY_DESTADDR), "2");
  // The revived option already held "2", so writing the same text leaves it SAVED; a different
  // text would have made it UPDATED.
  EXPECT_EQ(yrp_option_get0(oh, YRP_KEY_DESTADDR)->state, YRP_STATE_SAVED);

  // A NULL text deletes the key.
  yrp_option_replace(oh, YRP_KEY_MESSAGE, nullptr);
  EXPECT_EQ(yrp_oh_get(oh, YRP_KEY_MESSAGE), nullptr);
  // The message was still NEW, so deleting it shrinks the list from four to three instead of
  // leaving a marked entry.
  EXPECT_EQ(oh->noptions, 3);
  yrp_options_free(oh);
}

TEST(YrpList, DeleteNewOptionsInARow)
{
  yrp_oh_t *oh = yrp_options_alloc(0);
  for (int i = 0; i < 5; i++)
    yrp_option_addint(oh, 7, i);
  yrp_option_addint(oh, 8, 1);
  yrp_option_addint(oh, 7, 9);
  // Removal fills the gap with the last option, which may have the key being deleted as well. Here
  // slot 0 first receives the trailing 7, so the loop must look at the same slot again before
  // moving on, or that option would survive.
  yrp_option_delete(oh, 7);
  ASSERT_EQ(oh->noptions, 1);
  EXPECT_EQ(oh->options[0]->key, 8);
  yrp_options_free(oh);
}

TEST(YrpList, TypedReadsAndReplaces)
{
  yrp_oh_t *oh = yrp_options_alloc(0);
  yrp_option_addint(oh, YRP_KEY_MSGTYPE, 5);
  yrp_option_addint64(oh, YRP_KEY_CREDITS, 5000000000LL);
  yrp_option_addtime(oh, YRP_KEY_SCTS, 1234567890);
  // The explicit length of 4 carries the text past its embedded NUL; a length taken from the
  // string itself would stop at 2.
  yrp_option_add2(oh, YRP_KEY_MESSAGE, "ab\0c", 4);
  EXPECT_EQ(yrp_oh_getint(oh, YRP_KEY_MSGTYPE, 0), 5);
  EXPECT_EQ(yrp_oh_getint64(oh, YRP_KEY_CREDITS, 0), 5000000000LL);
  EXPECT_EQ(yrp_oh_gettime(oh, YRP_KEY_SCTS, 0), 1234567890);
  EXPECT_STREQ(yrp_oh_get(oh, YRP_KEY_SCTS), "1234567890");
  int len = 0;
  const char *m = yrp_oh_get2(oh, YRP_KEY_MESSAGE, &len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(memcmp(m, "ab\0c", 4), 0);
  EXPECT_EQ(yrp_oh_getint(oh, YRP_KEY_DLR, -1), -1);

  // Marking the options SAVED first is what makes the replaces below tell a real change from a
  // rewrite; on NEW options both would stay NEW.
  yrp_oh_saved(oh);
  yrp_option_replaceint(oh, YRP_KEY_MSGTYPE, 5);
  EXPECT_EQ(yrp_option_get0(oh, YRP_KEY_MSGTYPE)->state, YRP_STATE_SAVED);
  yrp_option_replaceint(oh, YRP_KEY_MSGTYPE, 1);
  EXPECT_EQ(yrp_option_get0(oh, YRP_KEY_MSGTYPE)->state, YRP_STATE_UPDATED);
  yrp_option_replaceint64(oh, YRP_KEY_CREDITS, 7);
  yrp_option_replacetime(oh, YRP_KEY_DELTIME, 99);
  EXPECT_EQ(yrp_oh_getint64(oh, YRP_KEY_CREDITS, 0), 7);
  EXPECT_EQ(yrp_oh_gettime(oh, YRP_KEY_DELTIME, 0), 99);
  // The key was not in the list, so the replace appended it as NEW. That makes five options: the
  // four added at the start and this one.
  EXPECT_EQ(yrp_option_get0(oh, YRP_KEY_DELTIME)->state, YRP_STATE_NEW);
  EXPECT_EQ(oh->noptions, 5);

  struct tm tm {};
  tm.tm_year = 120;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_isdst = -1;
  // mktime normalises the structure it is given, so the expected value is computed from a copy
  // taken before the call. The date is 2 January 2020 in local time, and tm_isdst of -1 lets the
  // library decide on daylight saving, so the test holds in any time zone.
  struct tm copy = tm;
  yrp_option_addtm(oh, YRP_KEY_SUBMITTS, &tm);
  EXPECT_EQ(yrp_oh_gettime(oh, YRP_KEY_SUBMITTS, 0), (int64_t)mktime(&copy));
  yrp_options_free(oh);
}

TEST(YrpList, Replace0TakesOverTheFirstOption)
{
  yrp_oh_t *oh = yrp_options_alloc(0);
  yrp_option_add(oh, YRP_KEY_NOTE, "old");
  yrp_option_add(oh, YRP_KEY_NOTE, "second");
  yrp_option_setdeleted(oh->options[0], 1);
  // The list takes over the option passed in, which is why the test does not free it. The first
  // option with the key is replaced even when it is marked deleted, and the second one stays, so
  // the count remains 2.
  yrp_oh_replace0(oh, yrp_option_create_string(YRP_KEY_NOTE, "a text longer than sixteen bytes", -1));
  EXPECT_EQ(oh->noptions, 2);
  EXPECT_STREQ(yrp_option_get(oh->options[0]), "a text longer than sixteen bytes");
  yrp_oh_replace0(oh, yrp_option_create_string(YRP_KEY_NOTE, "short", -1));
  EXPECT_STREQ(yrp_option_get(oh->options[0]), "short");
  yrp_oh_replace0(oh, yrp_option_create_int(YRP_KEY_DLR, 3));
  // No option with this key existed, so the one passed in is appended.
  EXPECT_EQ(oh->noptions, 3);
  EXPECT_EQ(yrp_oh_getint(oh, YRP_KEY_DLR, 0), 3);
  yrp_options_free(oh);
}

TEST(YrpList, DuplicateCopySortSaved)
{
  yrp_oh_t *oh = yrp_options_alloc(0);
  yrp_option_add(oh, 30, "c");
  yrp_option_add(oh, 10, "a");
  yrp_option_add(oh, 20, "b");
  yrp_option_setstate(oh->options[2], YRP_STATE_SAVED);
  yrp_option_delete(oh, 20);
  oh->flags = YRP_FLAG_PERSISTED;
  EXPECT_EQ(yrp_oh_persisted(oh), 1);

  yrp_oh_t *dup = yrp_oh_duplicate(oh);
  ASSERT_EQ(dup->noptions, 3);
  // The SAVED option 20 was only marked by the delete, and a duplicate carries such marked options
  // along.
  EXPECT_TRUE(yrp_option_isdeleted(dup->options[2]));

  yrp_oh_t *copy = yrp_options_alloc(0);
  // Unlike the duplicate, this copy leaves deleted options out and adds the given id: 30 and 10
  // plus the ID make three. Key 20 is not found even when deleted options are asked for.
  yrp_oh_copy("id-1", oh, copy);
  ASSERT_EQ(copy->noptions, 3);
  EXPECT_STREQ(yrp_oh_get(copy, YRP_KEY_ID), "id-1");
  EXPECT_EQ(yrp_option_getraw(copy, 20, 1), nullptr);

  // Sorting is by ascending key and includes the option marked deleted, so 30, 10, 20 becomes 10,
  // 20, 30.
  yrp_oh_sort(dup);
  EXPECT_EQ(dup->options[0]->key, 10);
  EXPECT_EQ(dup->options[1]->key, 20);
  EXPECT_EQ(dup->options[2]->key, 30);

  yrp_oh_saved(dup);
  EXPECT_EQ(dup->options[0]->state, YRP_STATE_SAVED);
  EXPECT_EQ(dup->options[2]->state, YRP_STATE_SAVED);

  // The buffer only collects pointers to texts that belong to the options in the list, hence
  // PBUF_NOFREE. It must not be used after that list is freed.
  pbuf_t *texts = pbuf_create(4, 0, PBUF_NOFREE);
  yrp_option_add(copy, 10, "again");
  yrp_option_getpbuf(copy, 10, texts);
  ASSERT_EQ(pbuf_size(texts), 2);
  EXPECT_STREQ(static_cast<const char *>(pbuf_getat(texts, 0)), "a");
  EXPECT_STREQ(static_cast<const char *>(pbuf_getat(texts, 1)), "again");
  pbuf_free(texts);

  EXPECT_EQ(yrp_oh_duplicate(nullptr), nullptr);
  yrp_options_free(copy);
  yrp_options_free(dup);
  yrp_options_free(oh);
}

TEST(YrpList, OptionPointerLists)
{
  // The list is created on the first real text. A NULL text adds nothing and leaves the pointer
  // NULL, so callers must be ready for a list that was never made.
  pbuf_t *list = nullptr;
  yrp_option_add2pbuf(&list, YRP_KEY_ROUTE, nullptr);
  EXPECT_EQ(list, nullptr);
  yrp_option_add2pbuf(&list, YRP_KEY_ROUTE, "smsc1");
  yrp_option_add2pbuf2(&list, YRP_KEY_NOTE, "xy", 1);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(pbuf_size(list), 2);
  EXPECT_STREQ(yrp_option_get(static_cast<yrp_option_t *>(pbuf_getat(list, 1))), "x");
  pbuf_free(list);
}

// ---- registry ------------------------------------------------------------------

TEST_F(Registry, EveryKeywordRoundTrips)
{
  int count = 0, system = 0, dbcolumn = 0;
  std::set<std::string> names;
  // The range starts below 1 and runs past the highest registered key, so gaps and invalid keys
  // are tried too; for those both lookups must return NULL.
  for (int key = -2; key < 300; key++) {
    yrp_kwh_t *kwh = yrp_getkwhfromkey(key);
    if (kwh == nullptr) {
      EXPECT_EQ(yrp_getkeyword(key), nullptr);
      continue;
    }
    count++;
    EXPECT_EQ(kwh->key, key);
    EXPECT_EQ(yrp_getkwh(kwh->keyword), kwh) << kwh->keyword;
    EXPECT_EQ(yrp_getkey(kwh->keyword), key);
    EXPECT_EQ(yrp_getkwh(std::to_string(key).c_str()), kwh);
    // One byte of the buffer is kept for the terminating NUL, since yrp_getkeyword2 copies the
    // keyword into a buffer of this size.
    EXPECT_LE(strlen(kwh->keyword), (size_t)YRP_KEYWORD_BUFSIZE - 1);
    char buf[YRP_KEYWORD_BUFSIZE];
    EXPECT_STREQ(yrp_getkeyword2(key, buf), kwh->keyword);
    EXPECT_STREQ(buf, kwh->keyword);
    names.insert(kwh->keyword);
    // Adding up the results counts entries only because both predicates return exactly 0 or 1.
    system += yrp_issystemkwh(kwh);
    dbcolumn += yrp_isdbcolumnkwh(kwh);
  }
  // These totals pin down the table: adding or removing a keyword, or changing its flags, means
  // changing them here. As many distinct names as entries shows that no keyword is used twice.
  EXPECT_EQ(count, 205);
  EXPECT_EQ(names.size(), 205u);
  EXPECT_EQ(system, 64);
  EXPECT_EQ(dbcolumn, 18);
}

TEST_F(Registry, Lookups)
{
  EXPECT_EQ(yrp_getkwh("DESTADDR")->key, 8);
  EXPECT_EQ(yrp_getkwh("8"), yrp_getkwh("DESTADDR"));
  // Numeric text follows the C prefixes, so "0x8" and "010" both mean 8, and what follows the
  // number is ignored. Names must match in case.
  EXPECT_EQ(yrp_getkwh("0x8"), yrp_getkwh("DESTADDR"));
  EXPECT_EQ(yrp_getkwh("010"), yrp_getkwh("DESTADDR")); // octal
  EXPECT_EQ(yrp_getkwh("8 trailing"), yrp_getkwh("DESTADDR"));
  EXPECT_EQ(yrp_getkwh("destaddr"), nullptr);
  EXPECT_EQ(yrp_getkwh("7"), nullptr);
  EXPECT_EQ(yrp_getkwh(nullptr), nullptr);
  // yrp_getkey accepts a number without a registered entry, where yrp_getkwh would return NULL. An
  // unknown word gives 0 and a number too large gives -1, so callers have two failure values to
  // check.
  EXPECT_EQ(yrp_getkey("999"), 999);
  EXPECT_EQ(yrp_getkey("NOSUCHWORD"), 0);
  EXPECT_EQ(yrp_getkey("99999999999999999999"), -1);
  EXPECT_EQ(yrp_option_key_get("CUSTOM_OPTION"), 199);
  EXPECT_EQ(yrp_getkey("CHARGE_RESELLER_PRICE_ID"), 202);
  EXPECT_EQ(yrp_getkey("ORIGINAL_DLR"), 228);

  char buf[YRP_KEYWORD_BUFSIZE];
  // An unregistered key is written as hex into the caller's buffer, 300 becoming 0x12c. Without a
  // buffer there is nowhere to put it, and the result is NULL.
  EXPECT_STREQ(yrp_getkeyword2(300, buf), "0x12c");
  EXPECT_EQ(yrp_getkeyword2(300, nullptr), nullptr);
  EXPECT_STREQ(yrp_getkeyword(YRP_KEY_REQUIREPREFIX_SOURCEADDR), "REQUIREPREFIX_SOURCEADDR");
}

TEST_F(Registry, UserSettable)
{
  // A missing entry counts as settable, so a keyword the registry does not know is not refused by
  // this check.
  EXPECT_EQ(yrp_is_user_settable(nullptr), 1);
  EXPECT_EQ(yrp_is_user_settable(yrp_getkwh("DESTADDR")), 1);
  EXPECT_EQ(yrp_is_user_settable(yrp_getkwh("ROUTE")), 1);
  EXPECT_EQ(yrp_is_user_settable(yrp_getkwh("CHARGE_RESELLER")), 1);
  EXPECT_EQ(yrp_is_user_settable(yrp_getkwh("CONNECTOR")), 0);
  EXPECT_EQ(yrp_is_user_settable(yrp_getkwh("ID")), 0);
  EXPECT_EQ(yrp_issystemkwh(nullptr), 0);
  EXPECT_EQ(yrp_isdbcolumnkwh(yrp_getkwh("QPRIORITY")), 1);
  EXPECT_EQ(yrp_issystemkwh(yrp_getkwh("VP")), 0);
}

// Names match in any case, and numeric text is taken as it is, even 12, which has no name. The
// whole text must be a number, so "5x" gives 0, as do empty and unrecognised texts. NULL gives 11,
// the same as the word "unknown".
TEST(YrpNames, StatusNames)
{
  struct Case {
    const char *text;
    int status;
  } cases[] = {{"delivered", 1}, {"DELIVERED", 1}, {"Relayed", 10}, {"12", 12}, {"-4", -4},
               {"", 0},         {"nosuch", 0},     {"5x", 0},       {"unknown", 11}};
  for (const Case &c : cases)
    EXPECT_EQ(yrp_getstatus(c.text), c.status) << c.text;
  EXPECT_EQ(yrp_getstatus(nullptr), 11);
  for (int s = 1; s <= 11; s++)
    EXPECT_EQ(yrp_getstatus(yrp_getstatusstr(s)), s == 11 ? 11 : s);
  // Going from number to name loses information: 0, 12 and -1 print as UNKNOWN, and that name
  // reads back as 11.
  EXPECT_STREQ(yrp_getstatusstr(0), "UNKNOWN");
  EXPECT_STREQ(yrp_getstatusstr(12), "UNKNOWN");
  EXPECT_STREQ(yrp_getstatusstr(-1), "UNKNOWN");
  EXPECT_STREQ(yrp_getstatusstr(YRP_STATUS_ORPHANED), "ORPHANED");
}

// A response carries the number of its request plus 100, and its name gets the suffix _RESP: 2 is
// SENDMESSAGE and 102 is SENDMESSAGE_RESP. The rows sit at the edges of the two named ranges, 1 to
// 14 and 20 to 38, because an off-by-one in the table would show there.
TEST(YrpNames, OperationNames)
{
  struct Case {
    int op;
    const char *name;
  } cases[] = {{1, "LOGON"},         {2, "SENDMESSAGE"},         {14, "GETROUTELOG"}, {15, "UNKNOWN"},
               {19, "UNKNOWN"},      {20, "PBCREATE"},           {38, "GETORVANEINFO"}, {39, "UNKNOWN"},
               {0, "UNKNOWN"},       {100, "UNKNOWN"},           {101, "LOGON_RESP"}, {102, "SENDMESSAGE_RESP"},
               {115, "UNKNOWN"},     {119, "UNKNOWN"},           {132, "RELOAD_RESP"}, {138, "GETORVANEINFO_RESP"},
               {139, "UNKNOWN"},     {-1, "UNKNOWN"}};
  for (const Case &c : cases)
    EXPECT_STREQ(yrp_opname(c.op), c.name) << c.op;
}

// ---- printing --------------------------------------------------------------------

const char *pdu_names(int key)
{
  // Keys without a case, such as the user name, return NULL on purpose: the printer then falls
  // back to a question mark, the key number and a hex value.
  switch (key) {
  case YRP_KEY_DESTADDR:
    return "dst";
  case YRP_KEY_MESSAGE:
    return "msg";
  case YRP_KEY_UDH:
    return "udh";
  case YRP_KEY_PASSWORD:
    return "pwd";
  case YRP_KEY_NEWPASSWORD:
    return "newpwd";
  case YRP_KEY_AUTHCODE:
    return "auth";
  default:
    return nullptr;
  }
}

TEST(YrpPrint, PduLine)
{
  yrp_oh_t *oh = yrp_options_alloc(0);
  yrp_option_add(oh, YRP_KEY_DESTADDR, "4670");
  yrp_option_add2(oh, YRP_KEY_UDH, "\x05\x00", 2);
  yrp_option_add(oh, 250, "AB");
  yrp_option_add(oh, YRP_KEY_MESSAGE, "gone");
  // The message must be SAVED before the delete; as a NEW option it would leave the list and the
  // printer would not meet a deleted entry to skip.
  yrp_option_setstate(oh->options[3], YRP_STATE_SAVED);
  yrp_option_delete(oh, YRP_KEY_MESSAGE);
  // The list of keys to print as hex ends with -1, so it needs no separate length.
  const int binary[] = {YRP_KEY_UDH, -1};
  vbuf_t out;
  vbuf_init0(&out);
  yrp_print(oh, &out, pdu_names, binary);
  // The UDH is hex because the list asks for it, and key 250 because it has no name. The deleted
  // message leaves no trace, and the line starts without a space.
  EXPECT_EQ(text_of(&out), "dst:4670 udh:0500 ?250:4142");
  vbuf_freeptr(&out);
  yrp_options_free(oh);
}

TEST(YrpPrint, SecretsAreMasked)
{
  yrp_oh_t *oh = yrp_options_alloc(0);
  yrp_option_add(oh, YRP_KEY_USERNAME, "alice");
  yrp_option_add(oh, YRP_KEY_PASSWORD, "s3cret");
  yrp_option_add(oh, YRP_KEY_NEWPASSWORD, "n3w");
  yrp_option_add(oh, YRP_KEY_AUTHCODE, "4711");
  // Even a driver that asks for hex, or has no name for the key, gets no secret.
  const int binary[] = {YRP_KEY_PASSWORD, -1};
  vbuf_t out;
  vbuf_init0(&out);
  yrp_print(oh, &out, pdu_names, binary);
  EXPECT_EQ(text_of(&out), "?22:616C696365 pwd:*** newpwd:*** auth:***");
  vbuf_init(&out);
  yrp_print(oh, &out, nullptr, nullptr);
  std::string line = text_of(&out);
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
  // These digits are the hex form of "s3cr", so the check also catches a password that slips out
  // through the hex fallback for unnamed keys.
  EXPECT_EQ(line.find("73336372"), std::string::npos);
  EXPECT_NE(line.find("?23:***"), std::string::npos);
  vbuf_freeptr(&out);
  yrp_options_free(oh);
}

// With no flags the text passes through unchanged. When hex and URL encoding are both requested,
// hex wins and nothing is encoded twice.
TEST(YrpPrint, OptionForms)
{
  yrp_option_t *o = yrp_option_create_string(YRP_KEY_MESSAGE, "a b&<c>", -1);
  struct Case {
    int flags;
    const char *expect;
  } cases[] = {
      {0, "a b&<c>"},
      {YRP_FLAG_HEX, "612062263C633E"},
      {YRP_FLAG_URLENCODED, "a+b%26%3Cc%3E"},
      {YRP_FLAG_CDATAENCODED, "a b&amp;&lt;c&gt;"},
      {YRP_FLAG_HEX | YRP_FLAG_URLENCODED, "612062263C633E"},
  };
  for (const Case &c : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    yrp_option_print(o, &out, c.flags);
    EXPECT_EQ(text_of(&out), c.expect) << c.flags;
    vbuf_freeptr(&out);
  }
  yrp_option_free(o);
}

TEST(YrpPrint, CustomOption)
{
  // A custom option packs name and value into one text: a byte with the length of the name, the
  // name, then the value. Here 4 covers "Name" and leaves "v a". The plain form joins them with an
  // equals sign and URL-encodes the value; the MIME form uses a colon and leaves the value as it
  // is.
  std::string raw = std::string(1, '\x04') + "Name" + "v a";
  yrp_option_t *o = yrp_option_create_string(YRP_KEY_CUSTOM_OPTION, raw.data(), (int)raw.size());
  vbuf_t out;
  vbuf_init0(&out);
  yrp_option_print(o, &out, YRP_FLAG_CUSTOM_OPTION);
  EXPECT_EQ(text_of(&out), "Name=v+a");
  vbuf_init(&out);
  yrp_option_print(o, &out, YRP_FLAG_CUSTOM_OPTION | YRP_FLAG_CUSTOM_OPTION_FOR_MIME);
  EXPECT_EQ(text_of(&out), "Name: v a");
  // A length byte that promises more than the text holds is cut.
  yrp_option_setstring(o, "\x09Na", 3);
  vbuf_init(&out);
  yrp_option_print(o, &out, YRP_FLAG_CUSTOM_OPTION);
  // Only two bytes follow the length byte of 9, so both go to the name and the value is empty.
  EXPECT_EQ(text_of(&out), "Na=");
  vbuf_freeptr(&out);
  yrp_option_free(o);
}

TEST(YrpPrint, IntAndBufferFields)
{
  vbuf_t out;
  vbuf_init0(&out);
  yrp_print_int(&out, -12, YRP_KEY_DESTADDR, pdu_names);
  EXPECT_EQ(text_of(&out), " dst:-12");
  vbuf_t *value = vbuf_createbuf("AZ");
  yrp_print_vbuf(&out, value, YRP_KEY_MESSAGE, pdu_names, 0);
  yrp_print_vbuf(&out, value, YRP_KEY_MESSAGE, pdu_names, YRP_FLAG_HEX);
  yrp_print_vbuf(&out, value, 999, pdu_names, 0);
  vbuf_t *empty = vbuf_createbuf("");
  yrp_print_vbuf(&out, empty, YRP_KEY_MESSAGE, pdu_names, 0);
  // Each field brings its own leading space. Key 999 has no name, so its value turns to hex
  // although no flag asked for it, and the empty buffer adds nothing, not even a field name.
  EXPECT_EQ(text_of(&out), " dst:-12 msg:AZ msg:415A ?999:415A");
  // The result tells the caller whether the value must be printed as hex: 1 when no name was
  // found, 0 when there was one.
  EXPECT_EQ(yrp_print_fieldname(&out, 1, nullptr), 1);
  EXPECT_EQ(yrp_print_fieldname(&out, YRP_KEY_MESSAGE, pdu_names), 0);
  vbuf_destroy(empty);
  vbuf_destroy(value);
  vbuf_freeptr(&out);
}

} // namespace
