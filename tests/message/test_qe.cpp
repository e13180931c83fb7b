// The queue entry: defaults, keyed reads and writes of every kind of key,
// refusals, deletion and option states, the walk order, the queue order,
// the XML form, custom options, text ids and the after-unlock action.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "queuetype.h"
#include "log_capture.h"
#include "qe_slots.h"
#include "text_cat.h"
#include "xlog.h"

namespace fs = std::filesystem;

namespace {

using quztest::captured;

// Each test gets its own entry, made in SetUp and freed in TearDown, while the option tables
// behind the keys are set up once for the whole suite. A test must therefore not free qe itself,
// and any further entry it makes is its own to free.
class Qe : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
  // The two arguments are the hold time in seconds and microseconds: NewEntryDefaults finds them
  // in holduntil, and XmlElement prints the 1000.
  void SetUp() override { qe = qe_create_at2(1000, 5); }
  void TearDown() override { qe_free0(qe); }
  QE *qe = nullptr;
};

// Builds the string from pointer and length, so a value is compared in full even if it holds zero
// bytes. An absent key gives "<null>", which keeps it apart from a key that is present but empty.
std::string text_of(const QE *qe, int key)
{
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t != nullptr ? std::string(t, (size_t)len) : std::string("<null>");
}


// Looks for a substring, not a whole line, so whatever the log puts before or after the text does
// not matter.
bool contains(const std::vector<std::string> &lines, const std::string &text)
{
  for (const auto &l : lines)
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

// Callback for the option walks; arg must point to the std::vector<int> that receives the keys in
// the order of the walk.
void collect_keys(yrp_option_t *o, void *arg)
{
  static_cast<std::vector<int> *>(arg)->push_back(o->key);
}

// Returns the keys one walk visits, in order: with deleted 0 the items that are present, with
// deleted 1 those that are absent or marked deleted.
std::vector<int> walk(QE *qe, int deleted = 0)
{
  std::vector<int> keys;
  qe_foreach_option2(qe, collect_keys, &keys, deleted);
  return keys;
}

// ---- creation ------------------------------------------------------------------

TEST_F(Qe, NewEntryDefaults)
{
  // The fallback in each call differs from the value expected of a key that has one, so a reader
  // that merely hands back its fallback fails: PRIORITY is asked with 7 and must give its own 0.
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), 1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_STATUS, 0), 8);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_QPRIORITY, 0), 3);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, 7), 0);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MESSAGEMODE, 7), -1);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), nullptr);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_INSTANCE, 5), -1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DELTIME, 5), -1);
  // These three are really absent in a new entry, so here the caller's fallback must come back: 7,
  // 9 and 11.
  EXPECT_EQ(qe_option_gettime(qe, YRP_KEY_ENDSECS, 7), 7);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_ENDMSECS, 9), 9);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_VP, 11), 11);
  EXPECT_STREQ(qe_id_s(qe), "");
  // A default counts as NEW, not as stored, although nobody wrote it through a key.
  EXPECT_EQ(qe->msgtype.state, (uint8_t)YRP_STATE_NEW);
  EXPECT_EQ(qe->holduntil.tv_sec, 1000);
  EXPECT_EQ(qe->holduntil.tv_usec, 5);
  EXPECT_NE(qe->lock, nullptr);
  // Readers accept a null entry: the id reads as an empty string and a number as the caller's
  // fallback.
  EXPECT_STREQ(qe_id_s(nullptr), "");
  EXPECT_EQ(qe_option_getint(nullptr, YRP_KEY_MSGTYPE, 4), 4);
}

// ---- keyed access of every kind of home ---------------------------------------

TEST_F(Qe, KeyedWritesReachTheirHomes)
{
  // Every row is written as text and then read as a number and as text. In asint, -99 means that
  // no number could be read. The number parse follows the prefix of the text: "0x10" is 16, and
  // "017" is octal, 1 * 8 + 7 = 15.
  struct Case {
    int key;
    const char *written;
    int asint;        // qe_option_getint (key, -99)
    const char *text; // qe_option_get, "<null>" when not readable as text
  } cases[] = {
      {YRP_KEY_SOURCEADDR, "+4711", -99, "+4711"},    // text slot (no number read)
      {YRP_KEY_MSGCLASS, "0x10", 16, "<null>"},       // integer slot, base 0
      {YRP_KEY_VP, "3600", 3600, "<null>"},
      {YRP_KEY_DESTPORT, "80", 80, "<null>"},         // header field
      {YRP_KEY_CONCATSMSREF, "017", 15, "<null>"},    // octal
      {YRP_KEY_ENDSECS, "1234", 1234, "<null>"},      // member
      {YRP_KEY_ENDMSECS, "250", 250, "<null>"},
      {YRP_KEY_DELTIME, "5000", 5000, "5000"},        // member and list
      {YRP_KEY_INSTANCE, "2", 2, "2"},
      {YRP_KEY_REMOTEIP, "10.0.0.1", -99, "10.0.0.1"}, // buffer
      {YRP_KEY_XUSERNAME, "bob", -99, "bob"},
      {YRP_KEY_PLUGINARG, "arg", -99, "arg"},         // list
      {YRP_KEY_ID, "123", -99, "123"},                // id pair
      {YRP_KEY_CHARCODE, "UCS2", 4, "<null>"},        // by name
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh entry per row, so that a value left by an earlier key cannot make a later row pass.
    QE *e = qe_create();
    qe_option_add(e, c.key, c.written);
    EXPECT_EQ(qe_option_getint(e, c.key, -99), c.asint);
    EXPECT_EQ(text_of(e, c.key), c.text);
    qe_free0(e);
  }
  qe_option_add(qe, YRP_KEY_ID, "123");
  // The id is a pair of number and text; writing either one sets both, here from text to number
  // and below from number to text.
  EXPECT_EQ(qe_id_i(qe), 123);
  qe_option_addint(qe, YRP_KEY_ID, 456); // never a list option
  EXPECT_STREQ(qe_id_s(qe), "456");
  EXPECT_EQ(qe->oh.noptions, 0);
  // An unknown code name is not refused and does not leave the key absent: the code then reads as
  // 3.
  qe_option_add(qe, YRP_KEY_CHARCODE, "no-such-code");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, 0), 3);
}

TEST_F(Qe, TypesOfKeysPresentOrNot)
{
  // None of these keys has been written yet: the type follows from the place where the key is
  // kept, not from a value.
  EXPECT_EQ(qe_option_gettype(qe, YRP_KEY_DESTADDR), YRP_TYPE_STRING);
  EXPECT_EQ(qe_option_gettype(qe, YRP_KEY_REMOTEIP), YRP_TYPE_STRING);
  EXPECT_EQ(qe_option_gettype(qe, YRP_KEY_DESTPORT), YRP_TYPE_INT);
  EXPECT_EQ(qe_option_gettype(qe, YRP_KEY_MESSAGELEN), YRP_TYPE_INT);
  // PDUSEQMAX lives in the number slot npdus and ID in the id pair, yet both report no type.
  // TypesTheFiltersSeeForEveryKey fixes the answer for the whole range of keys.
  EXPECT_EQ(qe_option_gettype(qe, YRP_KEY_PDUSEQMAX), YRP_TYPE_NONE);
  EXPECT_EQ(qe_option_gettype(qe, YRP_KEY_ID), YRP_TYPE_NONE);
  qe_option_addtime(qe, YRP_KEY_SCTS, 1700000000);
  EXPECT_EQ(qe_option_gettype(qe, YRP_KEY_SCTS), YRP_TYPE_TIME);
  EXPECT_EQ(qe_option_gettime(qe, YRP_KEY_SCTS, 0), 1700000000);
}

TEST_F(Qe, SixtyFourBitListValuesKeepTheirWidth)
{
  // The value is far above INT_MAX (2147483647). The int reader must clamp it to INT_MAX instead
  // of cutting off the high bits, while the 64-bit reader and the text still give all 16 digits.
  qe_option_addint64(qe, YRP_KEY_ORIGID, 1234567890123456LL);
  EXPECT_EQ(qe_option_getint64(qe, YRP_KEY_ORIGID, 0), 1234567890123456LL);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_ORIGID, 0), INT_MAX);
  EXPECT_EQ(text_of(qe, YRP_KEY_ORIGID), "1234567890123456");
  qe_option_addint64(qe, YRP_KEY_VP, 60); // small values take the integer home
  EXPECT_EQ(qe_option_getint64(qe, YRP_KEY_VP, 0), 60);
}

TEST_F(Qe, HeaderNumbersCreateAndClearTheRecord)
{
  // Writing a single header number is enough to create the header record. From then on the other
  // header fields answer from that record, so SOURCEPORT below gives -1 and not the fallback 7.
  qe_option_addint(qe, YRP_KEY_DESTPORT, 80);
  ASSERT_NE(qe->udh, nullptr);
  EXPECT_EQ(qe->udh->flags, UDH_FLAG_CONCAT_ALWAYS);
  EXPECT_EQ(qe->udh->destport, 80);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEPORT, 7), -1); // the record's unset value
  // Deleting a header number sets its field to 0. The reader then gives that 0, neither the unset
  // value -1 nor the fallback 7.
  qe_option_delete(qe, YRP_KEY_DESTPORT);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTPORT, 7), 0);
}

TEST_F(Qe, NumberKeysGivenNoNumberStayAbsent)
{
  // The 3 is written first so that a failed write which merely kept the old value would show. Text
  // without a number resets MSGTYPE to its default of 1, as a delete does.
  qe_option_addint(qe, YRP_KEY_MSGTYPE, 3);
  qe_option_add(qe, YRP_KEY_MSGTYPE, "");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), 1);
  qe_option_addint(qe, YRP_KEY_MSGTYPE, 3);
  qe_option_add(qe, YRP_KEY_MSGTYPE, "x");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), 1);
  // VP has no default to fall back to: after "soon" the earlier 60 is gone and the caller's -5
  // comes back.
  qe_option_add(qe, YRP_KEY_VP, "60");
  qe_option_add(qe, YRP_KEY_VP, "soon");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_VP, -5), -5);
}

// The length is derived from the message slot, so all three ways of writing are tried (text,
// number, ready-made option) and none may change it or leave an option in the list. The length
// stays at the 5 bytes of "hello".
TEST_F(Qe, MessageLengthIsReadNeverSet)
{
  qe_option_add(qe, YRP_KEY_MESSAGE, "hello");
  auto lines = captured([&] {
    qe_option_add(qe, YRP_KEY_MESSAGELEN, "5000");
    qe_option_addint(qe, YRP_KEY_MESSAGELEN, 3);
    // The created option is handed over with the call: the test does not free it, even though this
    // write is refused.
    qe_option_add0(qe, yrp_option_create_int(YRP_KEY_MESSAGELEN, 9));
  });
  EXPECT_TRUE(contains(lines, "qe_option_add2: Trying to set message len to 5000 on message"));
  EXPECT_TRUE(contains(lines, "qe_option_addint: Trying to set message len to 3 on message"));
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MESSAGELEN, 0), 5);
  EXPECT_EQ(qe->oh.noptions, 0);
  // Without a message the length is a real 0, not an absent value, so the fallback 9 is not used.
  qe_option_delete(qe, YRP_KEY_MESSAGE);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MESSAGELEN, 9), 0);
}

TEST_F(Qe, NotPersistedMessageIsReadFirst)
{
  qe_option_add(qe, YRP_KEY_MESSAGE, "stored");
  qe_option_add(qe, YRP_KEY_MESSAGE_NOT_PERSISTED, "volatile");
  int len = 0, flags = 0;
  // The last argument reports which message was returned; it is 1 for the one that is not
  // persisted.
  const char *m = qe_get_message(qe, &len, &flags);
  EXPECT_EQ(std::string(m, (size_t)len), "volatile");
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(text_of(qe, YRP_KEY_MESSAGE), "volatile");
  // The two reads disagree on purpose: the text is the 8 bytes of "volatile", while MESSAGELEN
  // counts the 6 bytes of "stored". Code that needs the length of the returned text must take it
  // from the call that returned the text.
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MESSAGELEN, 0), 6); // the slot's length
}

TEST_F(Qe, ListKeysCollectValuesUntilReplaced)
{
  // A plain add to a list key appends instead of overwriting, and a read gives the oldest value,
  // "one". Only qe_option_replace leaves a single value, and replacing with null leaves none.
  qe_option_add(qe, YRP_KEY_PLUGINARG, "one");
  qe_option_add(qe, YRP_KEY_PLUGINARG, "two");
  EXPECT_EQ(qe->oh.noptions, 2);
  EXPECT_EQ(text_of(qe, YRP_KEY_PLUGINARG), "one");
  qe_option_replace(qe, YRP_KEY_PLUGINARG, "three");
  int present = 0;
  // The walk over one key counts what is present, so the check holds for the options a reader
  // would meet and not just for the first of them.
  qe_foreach_keyed_option(qe, YRP_KEY_PLUGINARG, [](yrp_option_t *, void *n) { ++*static_cast<int *>(n); },
                          &present);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(text_of(qe, YRP_KEY_PLUGINARG), "three");
  qe_option_replace(qe, YRP_KEY_PLUGINARG, nullptr);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_PLUGINARG), nullptr);
}

TEST_F(Qe, SlotStatesChangeOnlyWithTheValue)
{
  qe_option_add(qe, YRP_KEY_DESTADDR, "4711");
  qe_option_addint(qe, YRP_KEY_DLR, 1);
  // The test plays the store here by marking both slots as written. Writing the same value again
  // must leave them SAVED, so that nothing is stored twice; only a different value moves them to
  // UPDATED.
  qe->destaddr.state = YRP_STATE_SAVED;
  qe->dlr.state = YRP_STATE_SAVED;
  qe_option_add(qe, YRP_KEY_DESTADDR, "4711");
  qe_option_addint(qe, YRP_KEY_DLR, 1);
  EXPECT_EQ(qe->destaddr.state, (uint8_t)YRP_STATE_SAVED);
  EXPECT_EQ(qe->dlr.state, (uint8_t)YRP_STATE_SAVED);
  qe_option_add(qe, YRP_KEY_DESTADDR, "4712");
  qe_option_addint(qe, YRP_KEY_DLR, 3);
  EXPECT_EQ(qe->destaddr.state, (uint8_t)YRP_STATE_UPDATED);
  EXPECT_EQ(qe->dlr.state, (uint8_t)YRP_STATE_UPDATED);
}

TEST_F(Qe, DeleteMarksStoredOptionsAndRemovesNewOnes)
{
  // MSGTYPE is never absent: deleting the 5 brings back the default 1 and not the fallback 0.
  qe_option_addint(qe, YRP_KEY_MSGTYPE, 5);
  qe_option_delete(qe, YRP_KEY_MSGTYPE);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), 1);

  qe_option_add(qe, YRP_KEY_SOURCEADDR, "123");
  // A stored slot may not simply be emptied on delete. It keeps a deleted mark, because a store
  // has to learn from the entry what it must remove.
  qe->sourceaddr.state = YRP_STATE_SAVED;
  qe_option_delete(qe, YRP_KEY_SOURCEADDR);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), nullptr);
  EXPECT_TRUE(qe_slots::slot_isdeleted(qe->sourceaddr));

  qe_option_add(qe, YRP_KEY_SUBJECT, "new");
  qe_option_add(qe, YRP_KEY_ORIGIN, "stored");
  // Index 1 is ORIGIN because list options are appended in the order they are written. Only this
  // one counts as stored; SUBJECT at index 0 stays NEW.
  qe->oh.options[1]->state = YRP_STATE_SAVED;
  qe_option_delete(qe, YRP_KEY_SUBJECT);
  qe_option_delete(qe, YRP_KEY_ORIGIN);
  // The unstored SUBJECT is gone without trace, so ORIGIN moves up to index 0, where it remains as
  // a deleted option.
  ASSERT_EQ(qe->oh.noptions, 1);
  EXPECT_EQ(qe->oh.options[0]->key, YRP_KEY_ORIGIN);
  EXPECT_TRUE(yrp_option_isdeleted(qe->oh.options[0]));
  // A stored option is revived in place by the next write.
  qe_option_addint(qe, YRP_KEY_ORIGIN, 4);
  EXPECT_EQ(qe->oh.noptions, 1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_ORIGIN, 0), 4);
}

// The expiry time is start plus validity: 1000 + 3600 = 4600. If either one is missing or zero, or
// the validity is negative, the result is 0 and not a time near the start.
TEST_F(Qe, ExpiryTime)
{
  struct Case {
    const char *vp;
    const char *start;
    time_t expected;
  } cases[] = {{"3600", "1000", 4600}, {"0", "1000", 0}, {nullptr, "1000", 0}, {"3600", "0", 0},
               {"-5", "1000", 0},      {"60", nullptr, 0}};
  for (const Case &c : cases) {
    QE *e = qe_create();
    if (c.vp)
      qe_option_add(e, YRP_KEY_VP, c.vp);
    if (c.start)
      qe_option_add(e, YRP_KEY_STARTSECS, c.start);
    EXPECT_EQ(qe_expire_at(e), c.expected) << (c.vp ? c.vp : "-") << " " << (c.start ? c.start : "-");
    qe_free0(e);
  }
  // Both RELAYED and DELIVERED count as success; a message that is still QUEUED does not.
  EXPECT_EQ(qe_statusok(YRP_STATUS_RELAYED), 1);
  EXPECT_EQ(qe_statusok(YRP_STATUS_DELIVERED), 1);
  EXPECT_EQ(qe_statusok(YRP_STATUS_QUEUED), 0);
}

TEST_F(Qe, CustomOptionsCarryTheirNameAndRefuseLongNames)
{
  // Name and value are passed with their lengths, 5 and 10. Printing with the custom flag writes
  // the name in place of the key and encodes the value as in a form: a space becomes + and &
  // becomes %26.
  ASSERT_EQ(qe_option_add_custom(qe, "color", 5, "red & blue", 10), 0);
  yrp_option_t *o = yrp_option_get0(&qe->oh, YRP_KEY_CUSTOM_OPTION);
  ASSERT_NE(o, nullptr);
  vbuf_t out;
  vbuf_init0(&out);
  yrp_option_print(o, &out, YRP_FLAG_CUSTOM_OPTION);
  EXPECT_EQ(std::string(out.ptr, out.len), "color=red+%26+blue");
  vbuf_freeptr(&out);

  // The length of the name is kept in one byte in front of it, so 255 is the longest name that
  // fits; 256 must be refused.
  std::string longest(255, 'n'), toolong(256, 'n');
  ASSERT_EQ(qe_option_add_custom(qe, longest.data(), 255, "v", 1), 0);
  // The cast is needed because plain char may be signed, in which case the byte would read as -1
  // and not as 255.
  EXPECT_EQ((unsigned char)qe->oh.options[1]->vbuf.ptr[0], 255);
  int rc = 0;
  auto lines = captured([&] { rc = qe_option_add_custom(qe, toolong.data(), 256, "v", 1); });
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(contains(lines, "custom option name of 256 bytes is longer than 255"));
  // The refused option left nothing behind: only "color" and the 255-byte name are in the list.
  EXPECT_EQ(qe->oh.noptions, 2);

  // The number itself becomes the name, written as hex text. The second call has a value of length
  // 0 and adds nothing, which is why the list grows from 2 to 3 and not to 4.
  qe_option_add_int_custom(qe, 0x1403, "ab", 2);
  qe_option_add_int_custom(qe, 0x1404, "ab", 0);
  ASSERT_EQ(qe->oh.noptions, 3);
  // The buffer holds the name length, the name and the value: 6, "0x1403", "ab". The literal is
  // split after \x06 because the hex escape would otherwise swallow the 0 that follows it.
  EXPECT_EQ(std::string(qe->oh.options[2]->vbuf.ptr, qe->oh.options[2]->vbuf.len),
            std::string("\x06" "0x1403ab"));
}

TEST_F(Qe, DeleteNonSystemKeepsWhatTheGatewaySet)
{
  // DESTADDR and USERNAME are both text slots, yet only USERNAME survives: the choice goes by key
  // and not by where the value is kept.
  qe_option_add(qe, YRP_KEY_DESTADDR, "1");
  qe_option_add(qe, YRP_KEY_MESSAGE, "m");
  qe_option_add(qe, YRP_KEY_USERNAME, "alice");
  qe_option_add(qe, YRP_KEY_SUBJECT, "s");        // not a system option
  qe_option_add(qe, YRP_KEY_MESSAGEIDIN, "abc");  // a system option
  qe_delete_nonsystem(qe);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_DESTADDR), nullptr);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_MESSAGE), nullptr);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_SUBJECT), nullptr);
  EXPECT_EQ(text_of(qe, YRP_KEY_USERNAME), "alice");
  EXPECT_EQ(text_of(qe, YRP_KEY_MESSAGEIDIN), "abc");
}

// ---- ids ------------------------------------------------------------------------

TEST_F(Qe, TextIds)
{
  // A text id is read as a number and its text is then rebuilt from that number, so it need not
  // come back as written: "0x10" becomes "16", "42tail" becomes "42", and text without leading
  // digits becomes "0".
  struct Case {
    const char *text;
    int64_t number;
    const char *id;
  } cases[] = {{"123", 123, "123"}, {"0x10", 16, "16"}, {"abc", 0, "0"}, {"42tail", 42, "42"}};
  for (const Case &c : cases) {
    QE *e = qe_create();
    qe_option_add(e, YRP_KEY_ID, c.text);
    EXPECT_EQ(qe_id_i(e), c.number) << c.text;
    EXPECT_STREQ(qe_id_s(e), c.id);
    qe_free0(e);
  }
}

// An entry reloaded from a store keyed by its UUID text id gets its ID
// from that key: the UUID must come back unchanged, and two reloaded
// entries must not look like the same entry to the queue order.
TEST_F(Qe, UuidTextIdSurvivesAReload)
{
  // Both UUIDs begin with a digit. Read as in TextIds, the first would shrink to 6 and the second
  // to 0, so the text must be recognized as a UUID and kept whole.
  const char *u1 = "6f1c2a3e-9b7d-4c21-8e55-0123456789ab";
  const char *u2 = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
  // Both entries have the same hold time and default priority and were never retried, so
  // queuecompare can tell them apart only by their ids.
  QE *a = qe_create_at(50), *b = qe_create_at(50);
  qe_option_add2(a, YRP_KEY_ID, u1, 36);
  qe_option_add2(b, YRP_KEY_ID, u2, 36);
  EXPECT_STREQ(qe_id_s(a), u1);
  EXPECT_STREQ(qe_id_s(b), u2);
  EXPECT_EQ(text_of(a, YRP_KEY_ID), u1);
  // A number above 0 is derived from the UUID as well, since qe_id_i and the queue order work with
  // the number.
  EXPECT_GT(qe_id_i(a), 0);
  EXPECT_GT(qe_id_i(b), 0);
  EXPECT_NE(queuecompare(a, b), 0);
  // Swapping the arguments must flip the sign; otherwise a sorted queue could not place the two
  // entries reliably.
  EXPECT_EQ(queuecompare(a, b), -queuecompare(b, a));
  // A number restored beside the text is kept.
  qe_setid(a, 77, u1);
  qe_option_add2(a, YRP_KEY_ID, u1, 36);
  EXPECT_EQ(qe_id_i(a), 77);
  qe_free0(a);
  qe_free0(b);
}

// ---- the walk -----------------------------------------------------------------------

TEST_F(Qe, WalkOfANewEntry)
{
  // Besides the id just set, the walk visits only three defaults. PRIORITY 0 and MESSAGEMODE -1
  // can be read from a new entry, too, but count as not set and are not visited.
  qe_option_add(qe, YRP_KEY_ID, "7");
  EXPECT_EQ(walk(qe), (std::vector<int>{YRP_KEY_ID, YRP_KEY_MSGTYPE, YRP_KEY_STATUS,
                                        YRP_KEY_QPRIORITY}));
}

TEST_F(Qe, WalkOrderOfEveryFixedItem)
{
  qe_option_add(qe, YRP_KEY_ID, "7");
  // These keys are given by number and accept the text "1" whether they hold text or a number. The
  // keys that need a value of their own follow one by one, deliberately not in the order of the
  // walk.
  for (int key : {2, 3, 4, 8, 9, 10, 18, 19, 22, 27, 28, 36, 38, 59, 61, 64, 93, 94, 113, 118,
                  134, 135, 191, 192, 201})
    qe_option_add(qe, key, "1");
  qe_option_add(qe, YRP_KEY_SOURCESUBADDRESS, "s");
  qe_option_add(qe, YRP_KEY_MESSAGE, "m");
  qe_option_add(qe, YRP_KEY_PRIORITY, "2");
  qe_option_add(qe, YRP_KEY_MESSAGEMODE, "1");
  qe_option_add(qe, YRP_KEY_PDUSEQMAX, "2");
  qe_option_add(qe, YRP_KEY_REMOTEIP, "ip");
  qe_option_add(qe, YRP_KEY_XUSERNAME, "x");
  qe_option_add(qe, YRP_KEY_ENDSECS, "5");
  qe_option_add(qe, YRP_KEY_ENDMSECS, "6");
  qe_option_addint(qe, YRP_KEY_DESTPORT, 80);
  qe_option_add(qe, YRP_KEY_SUBJECT, "list");
  qe_option_add(qe, YRP_KEY_DELTIME, "100");
  // The fixed items come in ascending order of key, 1 to 201, however they were written. The list
  // options follow in the order they were added, which is why 111 and 20 stand at the end.
  std::vector<int> expected = {1,  2,  3,  4,  5,  8,  9,  10, 14, 16,  18,  19,  22,  25,
                               27, 28, 32, 34, 36, 38, 42, 59, 61, 64,  93,  94,  95,  96,
                               113, 118, 119, 133, 134, 135, 191, 192, 201, 111, 20};
  EXPECT_EQ(walk(qe), expected);
}

TEST_F(Qe, DeletedWalkVisitsWhatAStoreMustRemove)
{
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "1");
  qe_option_add(qe, YRP_KEY_SUBJECT, "s");
  // Only SUBJECT is marked as stored, so its deletion leaves a marked option in the list for the
  // walk to find. SOURCEADDR was never stored, but a fixed item is visited by this walk simply for
  // being absent.
  qe->oh.options[0]->state = YRP_STATE_SAVED;
  qe_option_delete(qe, YRP_KEY_SOURCEADDR);
  qe_option_delete(qe, YRP_KEY_SUBJECT);
  std::vector<int> absent = walk(qe, 1);
  EXPECT_NE(std::find(absent.begin(), absent.end(), YRP_KEY_SOURCEADDR), absent.end());
  EXPECT_NE(std::find(absent.begin(), absent.end(), YRP_KEY_SUBJECT), absent.end());
  // This test never sets an id, so ID counts as absent here. MSGTYPE always has a value and must
  // not turn up.
  EXPECT_NE(std::find(absent.begin(), absent.end(), YRP_KEY_ID), absent.end());
  EXPECT_EQ(std::find(absent.begin(), absent.end(), YRP_KEY_MSGTYPE), absent.end());
  std::vector<int> present = walk(qe, 0);
  EXPECT_EQ(std::find(present.begin(), present.end(), YRP_KEY_SOURCEADDR), present.end());
}

TEST_F(Qe, HeaderStateFollowsTheStoreAndReparses)
{
  // Six bytes that form one complete header; consumed must report all six, since it tells the
  // caller how much belongs to the header.
  const unsigned char hdr[] = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01};
  int consumed = 0;
  ASSERT_NE(qe_update_udh(qe, hdr, &consumed, 6, 0), nullptr);
  EXPECT_EQ(consumed, 6);
  EXPECT_EQ(qe->udh_state, YRP_STATE_NEW);
  // A store marks what it wrote SAVED through the walk.
  qe_foreach_option(qe, [](yrp_option_t *o, void *) { o->state = YRP_STATE_SAVED; }, nullptr);
  // The callback got an option made for the walk, yet the state written into it must reach
  // udh_state in the entry. A store relies on this to mark the header as written.
  EXPECT_EQ(qe->udh_state, YRP_STATE_SAVED);
  // The bytes are the same as before and the state still becomes UPDATED, unlike a slot, which
  // stays SAVED when the same value is written again.
  ASSERT_NE(qe_update_udh(qe, hdr, &consumed, 6, 0), nullptr);
  EXPECT_EQ(qe->udh_state, YRP_STATE_UPDATED);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CONCATSMSREF, 0), 42);
  // A header that fails to parse takes the old one with it.
  const unsigned char bad[] = {0x05, 0x00, 0x03, 0x2A, 0x01, 0x02};
  EXPECT_EQ(qe_update_udh(qe, bad, &consumed, 6, 0), nullptr);
  EXPECT_EQ(qe->udh, nullptr);
  // The header is gone, so this flag is what still tells that it was changed. It is tested with a
  // mask because udh_flags may hold other bits.
  EXPECT_EQ(qe->udh_flags & QE_UDHFLAG_CHANGED, QE_UDHFLAG_CHANGED);
}

// Whether an entry was stored before is read without walking it: the
// answer must be the one the two walks (present, deleted) give.
TEST_F(Qe, StoredOptionFoundAsBothWalksWouldFindIt)
{
  const unsigned char hdr[] = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01};
  // Each case brings a fresh entry into one state. stored is the expected answer, and name appears
  // in the failure message.
  struct Case {
    const char *name;
    std::function<void(QE *)> prepare;
    int stored;
  } cases[] = {
      {"fresh entry", [](QE *) {}, 0},
      {"new text slot", [](QE *q) { qe_option_add(q, YRP_KEY_DESTADDR, "123"); }, 0},
      {"saved text slot",
       [](QE *q) {
         qe_option_add(q, YRP_KEY_DESTADDR, "123");
         q->destaddr.state = YRP_STATE_SAVED;
       },
       1},
      {"saved then deleted slot",
       [](QE *q) {
         qe_option_add(q, YRP_KEY_SOURCEADDR, "1");
         q->sourceaddr.state = YRP_STATE_SAVED;
         // After the delete the slot is missing from the walk of present items, so the case holds
         // only if deleted items are looked at as well.
         qe_option_delete(q, YRP_KEY_SOURCEADDR);
       },
       1},
      {"saved slot of the side record",
       [](QE *q) {
         qe_option_add(q, YRP_KEY_CHARGE, "5");
         qe_rare(q)->charge.state = YRP_STATE_SAVED;
       },
       1},
      {"saved number slot",
       [](QE *q) {
         qe_option_addint(q, YRP_KEY_DLR, 3);
         q->dlr.state = YRP_STATE_SAVED;
       },
       1},
      // NORMAL is never written, so a saved NORMAL is not seen by a walk.
      {"saved normal priority",
       [](QE *q) {
         qe_option_addint(q, YRP_KEY_PRIORITY, YRP_PRIORITY_NORMAL);
         q->priority.state = YRP_STATE_SAVED;
       },
       0},
      {"saved high priority",
       [](QE *q) {
         qe_option_addint(q, YRP_KEY_PRIORITY, YRP_PRIORITY_HIGH);
         q->priority.state = YRP_STATE_SAVED;
       },
       1},
      {"new list option", [](QE *q) { qe_option_add(q, YRP_KEY_SUBJECT, "s"); }, 0},
      {"saved list option",
       [](QE *q) {
         qe_option_add(q, YRP_KEY_SUBJECT, "s");
         q->oh.options[0]->state = YRP_STATE_SAVED;
       },
       1},
      {"new header",
       [&hdr](QE *q) {
         int consumed = 0;
         qe_update_udh(q, hdr, &consumed, 6, 0);
       },
       0},
      {"saved header",
       [&hdr](QE *q) {
         int consumed = 0;
         qe_update_udh(q, hdr, &consumed, 6, 0);
         q->udh_state = YRP_STATE_SAVED;
       },
       1},
  };
  // The slow reference answer: an entry was stored before if either walk meets an item whose state
  // is not NEW.
  auto walked = [](QE *q) {
    bool found = false;
    // It captures nothing and reaches the flag through arg, in the way collect_keys reaches its
    // vector. The deleted walk also visits items that were never set; they must show as NEW, or
    // the fresh entry would give 1.
    auto note = [](yrp_option_t *o, void *arg) {
      if (o->state != YRP_STATE_NEW)
        *static_cast<bool *>(arg) = true;
    };
    qe_foreach_option2(q, note, &found, 0);
    qe_foreach_option2(q, note, &found, 1);
    return found ? 1 : 0;
  };
  for (const Case &c : cases) {
    QE *q = qe_create_at2(1000, 5);
    c.prepare(q);
    // Checked against the table and against the walks: the table catches a mistake shared by both
    // methods, the walks catch the quick answer drifting away from them.
    EXPECT_EQ(qe_has_stored_option(q), c.stored) << c.name;
    EXPECT_EQ(qe_has_stored_option(q), walked(q)) << c.name;
    qe_free0(q);
  }
  EXPECT_EQ(qe_has_stored_option(nullptr), 0);
}

// A header number does not appear under its own key in the flat list. The whole header becomes one
// UDH option, in which port 80 shows up as the byte 0x50.
TEST_F(Qe, CopyToOptionListFlattensTheEntry)
{
  qe_option_add(qe, YRP_KEY_ID, "9");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4711");
  qe_option_addint(qe, YRP_KEY_DESTPORT, 80);
  yrp_oh_t oh;
  yrp_oh_init(&oh, 0);
  qe_copy_to_oh(qe, &oh);
  EXPECT_STREQ(yrp_oh_get(&oh, YRP_KEY_ID), "9");
  EXPECT_STREQ(yrp_oh_get(&oh, YRP_KEY_DESTADDR), "4711");
  int len = 0;
  // Read with its length because the header contains zero bytes, which would end a C string early.
  // The expected literal is given its length of 7 for the same reason.
  const char *udh = yrp_oh_get2(&oh, YRP_KEY_UDH, &len);
  EXPECT_EQ(std::string(udh, (size_t)len), std::string("\x06\x05\x04\x00\x50\x00\x00", 7));
  yrp_oh_destroy(&oh);
}

// ---- every key of the table of homes --------------------------------------------

using qe_slots::Home;
using qe_slots::Row;

// Tells whether a key has a home for integers. The tests below use it to choose the writer, the
// reader and the expected value for each row.
bool numeric(const Row &r)
{
  return qe_slots::has_int_home(r);
}

// A value of its own for every fixed key, so that two keys sharing a home
// (or a key filed in the wrong one) show; header numbers a header can carry.
int number_for(const Row &r)
{
  switch (r.key) {
  case YRP_KEY_PRIORITY:
    return YRP_PRIORITY_LOW;
  case YRP_KEY_SOURCEPORT:
    return 9200;
  case YRP_KEY_DESTPORT:
    return 2948;
  case YRP_KEY_CONCATSMSREF:
    return 42;
  case YRP_KEY_CONCATSMSMAX:
    return 3;
  case YRP_KEY_CONCATSMSSEQ:
    return 2;
  default:
    // Key 4 gets 1004, for example, so a value that turns up under the wrong key shows which key
    // it was written for.
    return 1000 + r.key;
  }
}

// The key is part of the text, "t5" for key 5, so that no two text keys are given the same value.
std::string text_for(int key)
{
  return quztest::cat("t", key);
}

// The three ways into an entry: the integer call, the text call and a ready-made option. They must
// all put a value in the same home.
enum class Writer { Number, Text, Record };

// Fills every fixed key through one kind of writer.
QE *filled(Writer how)
{
  QE *e = qe_create_at(1700000000);
  // Goes through the table itself, so a row added there is covered by the tests below without a
  // change here.
  for (const Row &r : qe_slots::kRows) {
    if (r.home == Home::Header || r.home == Home::Length)
      continue; // the header is its numbers; the length is MESSAGE's
    // The id has to be a plain number, because other text would not come back as it was written
    // (see TextIds). Numeric keys get their number in decimal digits.
    std::string text = r.home == Home::Id ? "4711" : numeric(r) ? std::to_string(number_for(r))
                                                                 : text_for(r.key);
    switch (how) {
    case Writer::Number:
      // Even for the Number writer a key without an integer home has to be written as text.
      if (numeric(r))
        qe_option_addint(e, r.key, number_for(r));
      else
        qe_option_add(e, r.key, text.c_str());
      break;
    case Writer::Text:
      qe_option_add2(e, r.key, text.data(), (int)text.size());
      break;
    case Writer::Record:
      if (numeric(r))
        qe_option_add0(e, yrp_option_create_int(r.key, number_for(r)));
      else
        qe_option_add0(e, yrp_option_create_string(r.key, text.data(), (int)text.size()));
      break;
    }
  }
  return e;
}

// Every fixed key reads back what was written for it, by every reader.
void expect_every_value(const QE *e, bool with_id = true)
{
  // Which check applies depends on the home of the row. SCOPED_TRACE adds the key to a failure,
  // which the loop alone would not show.
  for (const Row &r : qe_slots::kRows) {
    SCOPED_TRACE(r.key);
    switch (r.home) {
    case Home::Id:
      // Callers pass false for an entry made by qe_duplicate, which does not take over the id.
      if (with_id) {
        EXPECT_STREQ(qe_id_s(e), "4711");
      }
      break;
    case Home::TextSlot:
    case Home::Buffer:
      EXPECT_EQ(text_of(e, r.key), text_for(r.key));
      break;
    case Home::Length:
      // The length was never written; it must equal the size of the text that filled() gave to
      // MESSAGE.
      EXPECT_EQ(qe_option_getint(e, r.key, -99), (int)text_for(YRP_KEY_MESSAGE).size());
      break;
    case Home::Header:
      EXPECT_NE(e->udh, nullptr); // made by the header numbers
      break;
    default:
      // Both number readers are asked, since a value in an integer home must look the same through
      // the 32-bit and the 64-bit call.
      EXPECT_EQ(qe_option_getint(e, r.key, -99), number_for(r));
      EXPECT_EQ(qe_option_getint64(e, r.key, -99), number_for(r));
      break;
    }
  }
}

TEST_F(Qe, EveryFixedKeyHoldsItsOwnValueWhicheverWriterSetIt)
{
  for (Writer how : {Writer::Number, Writer::Text, Writer::Record}) {
    SCOPED_TRACE((int)how);
    QE *e = filled(how);
    expect_every_value(e);
    // Only DELTIME and INSTANCE also live in the list.
    std::vector<int> listed;
    // Checks that no other fixed key slipped into the list. The expected order is the one in which
    // filled() writes the two keys.
    for (int i = 0; i < e->oh.noptions; i++)
      listed.push_back(e->oh.options[i]->key);
    EXPECT_EQ(listed, (std::vector<int>{YRP_KEY_DELTIME, YRP_KEY_INSTANCE}));
    qe_free0(e);
  }
}

TEST_F(Qe, EveryFixedKeySurvivesTheWalkAndADuplicate)
{
  QE *e = filled(Writer::Number);
  // What a store or a copy to an option list sees, filed into a new entry.
  yrp_oh_t oh;
  yrp_oh_init(&oh, 0);
  qe_copy_to_oh(e, &oh);
  QE *back = qe_create_at(1);
  // Each option is duplicated because qe_option_add0 takes over what it is given, while
  // yrp_oh_destroy frees the list's own options. Without the copy both would own the same memory.
  for (int i = 0; i < oh.noptions; i++)
    qe_option_add0(back, yrp_option_dup(oh.options[i]));
  // The list is destroyed before the check, so the new entry can pass only if it holds the values
  // itself.
  yrp_oh_destroy(&oh);
  expect_every_value(back);
  qe_free0(back);

  // A duplicate carries every value except the id, which stays empty so that two entries never
  // share one. The original is freed first, so a pointer still leading into it would show.
  QE *copy = qe_duplicate(e);
  qe_free0(e); // the copy owns what it reads
  expect_every_value(copy, false);
  EXPECT_STREQ(qe_id_s(copy), "");
  qe_free0(copy);
}

TEST_F(Qe, DeleteOfEveryFixedKey)
{
  QE *e = filled(Writer::Number);
  // Deletes blindly, including the rows that ignore it: the id has to survive, and the length only
  // follows the message.
  for (const Row &r : qe_slots::kRows)
    qe_option_delete(e, r.key);
  for (const Row &r : qe_slots::kRows) {
    SCOPED_TRACE(r.key);
    if (!numeric(r)) {
      // The id is checked after the loop, and the length is no text of its own; all other text
      // keys must now read as null.
      if (r.home != Home::Id && r.home != Home::Length) {
        EXPECT_EQ(qe_option_get(e, r.key), nullptr);
      }
      continue;
    }
    // -99 stands for a key that is really absent, because it is the fallback passed to the reader
    // below. The cases are the keys that still answer with a value of their own.
    int expected = -99;
    switch (r.key) {
    case YRP_KEY_MSGTYPE:
      expected = YRP_MSGTYPE_NORMAL; // never absent
      break;
    case YRP_KEY_MESSAGEMODE:
    case YRP_KEY_DELTIME:
      expected = -1; // their "not set"
      break;
    case YRP_KEY_INSTANCE:
      expected = number_for(r); // the chosen instance stays
      break;
    default:
      if (r.home == Home::HeaderField)
        expected = 0;
    }
    EXPECT_EQ(qe_option_getint(e, r.key, -99), expected);
  }
  EXPECT_STREQ(qe_id_s(e), "4711") << "the id is never deleted";
  qe_free0(e);
}

// Other modules read some slots as members (the queue order, the expiry
// time, the drivers): each key must live in the member named after it, the
// texts few entries carry in the side record's member.
TEST_F(Qe, EverySlotKeyLivesInItsNamedMember)
{
  // The pointer to member names the slot directly and so goes around the lookup by key. Two
  // members swapped in the table of homes would still read back correctly by key, but not here.
  struct TextCase {
    qe_slot_t qe_t::*member;
    int key;
  } texts[] = {
      {&qe_t::connector, YRP_KEY_CONNECTOR},
      {&qe_t::destaddr, YRP_KEY_DESTADDR},
      {&qe_t::message, YRP_KEY_MESSAGE},
      {&qe_t::origdestaddr, YRP_KEY_ORIGDESTADDR},
      {&qe_t::origsourceaddr, YRP_KEY_ORIGSOURCEADDR},
      {&qe_t::route, YRP_KEY_ROUTE},
      {&qe_t::smscid, YRP_KEY_SMSCID},
      {&qe_t::sourceaddr, YRP_KEY_SOURCEADDR},
      {&qe_t::username, YRP_KEY_USERNAME},
  };
  struct RareCase {
    qe_slot_t qe_rare_t::*member;
    int key;
  } rare_texts[] = {
      {&qe_rare_t::charge, YRP_KEY_CHARGE},
      {&qe_rare_t::charge_cost, YRP_KEY_CHARGE_COST},
      {&qe_rare_t::charge_reseller, YRP_KEY_CHARGE_RESELLER},
      {&qe_rare_t::sourcesubaddr, YRP_KEY_SOURCESUBADDRESS},
  };
  struct NumberCase {
    qe_islot_t qe_t::*member;
    int key;
  } numbers[] = {
      {&qe_t::dlr, YRP_KEY_DLR},
      {&qe_t::msgtype, YRP_KEY_MSGTYPE},
      {&qe_t::qpriority, YRP_KEY_QPRIORITY},
      {&qe_t::startmsecs, YRP_KEY_STARTMSECS},
      {&qe_t::startsecs, YRP_KEY_STARTSECS},
      {&qe_t::vp, YRP_KEY_VP},
      {&qe_t::charcode, YRP_KEY_CHARCODE},
      {&qe_t::dcs, YRP_KEY_DCS},
      {&qe_t::destaddrnpi, YRP_KEY_DESTADDRNPI},
      {&qe_t::destaddrton, YRP_KEY_DESTADDRTON},
      {&qe_t::yrpstatus, YRP_KEY_STATUS},
      {&qe_t::msgclass, YRP_KEY_MSGCLASS},
      {&qe_t::msgmode, YRP_KEY_MESSAGEMODE},
      {&qe_t::npdus, YRP_KEY_PDUSEQMAX},
      {&qe_t::priority, YRP_KEY_PRIORITY},
      {&qe_t::smscop, YRP_KEY_SMSCOP},
      {&qe_t::sourceaddrnpi, YRP_KEY_SOURCEADDRNPI},
      {&qe_t::sourceaddrton, YRP_KEY_SOURCEADDRTON},
  };
  QE *e = filled(Writer::Number);
  auto check = [e](const auto &slot_member, int key) {
    SCOPED_TRACE(key);
    // The view joins a bare slot with its key, so that the ordinary option readers can be used on
    // it.
    qe_slots::View slot(e->*slot_member, key);
    // Dereferenced without a check, so every key listed in the three tables above must have a row
    // in the table of homes.
    const Row &r = *qe_slots::row_of(key);
    if (numeric(r)) {
      EXPECT_EQ(yrp_option_getint(slot, -99), number_for(r));
    } else {
      EXPECT_STREQ(yrp_option_get(slot), text_for(key).c_str());
    }
  };
  for (const TextCase &c : texts)
    check(c.member, c.key);
  for (const NumberCase &c : numbers)
    check(c.member, c.key);
  // The side record exists because filled() wrote texts that live in it. The assertion ends the
  // test before the loop below would follow a null pointer.
  ASSERT_NE(e->rare, nullptr);
  for (const RareCase &c : rare_texts) {
    SCOPED_TRACE(c.key);
    qe_slots::View slot(e->rare->*c.member, c.key);
    EXPECT_STREQ(yrp_option_get(slot), text_for(c.key).c_str());
  }
  EXPECT_EQ(e->remoteip.len, text_for(YRP_KEY_REMOTEIP).size());
  EXPECT_EQ(e->rare->xusername.len, text_for(YRP_KEY_XUSERNAME).size());
  EXPECT_EQ(e->endsecs, number_for(*qe_slots::row_of(YRP_KEY_ENDSECS)));
  EXPECT_EQ(e->endmsecs, number_for(*qe_slots::row_of(YRP_KEY_ENDMSECS)));
  EXPECT_EQ(e->deltime, number_for(*qe_slots::row_of(YRP_KEY_DELTIME)));
  EXPECT_EQ(e->instance, number_for(*qe_slots::row_of(YRP_KEY_INSTANCE)));
  ASSERT_NE(e->udh, nullptr);
  EXPECT_EQ(e->udh->sourceport, 9200);
  EXPECT_EQ(e->udh->destport, 2948);
  EXPECT_EQ(e->udh->concatref, 42);
  EXPECT_EQ(e->udh->concatmax, 3);
  EXPECT_EQ(e->udh->concatseq, 2);
  qe_free0(e);
}

TEST_F(Qe, TypesTheFiltersSeeForEveryKey)
{
  // Key numbers that report a type in an entry where nothing was written. The test walks through 0
  // to 300, so every key missing from both lists must report none, and a key that gains a fixed
  // type has to be added here.
  const std::vector<int> text = {2, 5, 8, 16, 22, 34, 38, 59, 64, 119, 134, 135, 191, 192, 201};
  const std::vector<int> number = {3,  4,  6,  9,  10, 12, 17, 18, 19, 20, 25, 27, 28, 32,
                                   36, 42, 61, 73, 74, 75, 91, 93, 94, 95, 96, 113, 118};
  for (int key = 0; key <= 300; key++) {
    SCOPED_TRACE(key);
    yrp_type_t expected = YRP_TYPE_NONE;
    if (std::find(text.begin(), text.end(), key) != text.end())
      expected = YRP_TYPE_STRING;
    else if (std::find(number.begin(), number.end(), key) != number.end())
      expected = YRP_TYPE_INT;
    EXPECT_EQ(qe_option_gettype(qe, key), expected);
  }
}

// ---- queue order -----------------------------------------------------------------------

TEST(QeOrder, PriorityThenHoldThenRetryThenId)
{
  // The smaller value goes first at each step. Ids 16 and 11 lead with priorities 0 and 1 despite
  // their late hold times. Among those with priority 3, id 12 leads with hold 50, then 10 and 14
  // follow by id. Id 13 comes after them for its retry offset of 5, and 15 is last: its one
  // microsecond of hold outweighs that offset.
  struct Entry {
    int64_t id;
    int qpriority;
    time_t hold;
    long usec;
    int64_t retry;
  } entries_wanted[] = {
      {10, 3, 100, 0, 0}, {11, 1, 900, 0, 0}, {12, 3, 50, 0, 0},  {13, 3, 100, 0, 5},
      {14, 3, 100, 0, 0}, {15, 3, 100, 1, 0}, {16, 0, 999, 0, 9},
  };
  std::vector<QE *> entries;
  for (const Entry &s : entries_wanted) {
    QE *e = qe_create_at2(s.hold, s.usec);
    qe_setid(e, s.id, nullptr);
    qe_option_addint(e, YRP_KEY_QPRIORITY, s.qpriority);
    e->retry_offset = s.retry;
    entries.push_back(e);
  }
  // A negative result means that the first entry goes before the second, which is the form
  // std::sort needs. An entry compared with itself has to give 0.
  std::sort(entries.begin(), entries.end(),
            [](const QE *a, const QE *b) { return queuecompare(a, b) < 0; });
  std::vector<int64_t> order;
  for (QE *e : entries)
    order.push_back(qe_id_i(e));
  EXPECT_EQ(order, (std::vector<int64_t>{16, 11, 12, 10, 14, 13, 15}));
  EXPECT_EQ(queuecompare(entries[0], entries[0]), 0);
  for (QE *e : entries)
    qe_free0(e);
}

// ---- XML form --------------------------------------------------------------------------

TEST_F(Qe, XmlElement)
{
  qe_option_add(qe, YRP_KEY_ID, "5");
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "a<b&c");
  qe_option_add(qe, YRP_KEY_MESSAGE, "hi");
  // A key without a keyword is still printed, under a tag made from its number: num_250.
  qe_option_add(qe, 250, "x"); // a key without keyword
  qe->tries = 2;
  char *buf = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&buf, &size);
  queue_printxml(fp, qe);
  // The buffer and its size are reliable only once the stream is flushed or closed, so the
  // comparison has to come after this call.
  fclose(fp);
  // The options appear in the order of the walk, followed by the members holduntil and tries. Text
  // is escaped, while the message is written in hex since it may hold arbitrary bytes: "hi" is 68
  // 69.
  EXPECT_EQ(std::string(buf, size), "<qe>\n"
                                    " <id>5</id>\n"
                                    " <sourceaddr>a&lt;b&amp;c</sourceaddr>\n"
                                    " <message encoding='hex'>6869</message>\n"
                                    " <msgtype>1</msgtype>\n"
                                    " <status>8</status>\n"
                                    " <qpriority>3</qpriority>\n"
                                    " <num_250>x</num_250>\n"
                                    " <holduntil>1000</holduntil>\n"
                                    " <tries>2</tries>\n"
                                    "</qe>\n");
  // The buffer of open_memstream belongs to the caller and is not released by fclose.
  free(buf);
}

// ---- lock ------------------------------------------------------------------------------

TEST(QeLock, UnlockCarriesOutTheFree)
{
  QE *e = qe_create();
  qe_lock(e);
  // The free is only requested while the lock is held, and qe_unlock carries it out. After that
  // call e must not be used any more.
  e->op_after_unlock = QE_OP_FREE;
  qe_unlock(e, nullptr); // the sanitizer reports a leak when it is not freed
  // The counterpart: no action is requested, so the entry outlives the unlock and the test has to
  // free it.
  QE *k = qe_create();
  qe_lock(k);
  qe_unlock(k, nullptr);
  qe_lock(k); // released: lockable again
  qe_unlock(k, nullptr);
  EXPECT_EQ(k->op_after_unlock, QE_OP_NONE);
  qe_free0(k);
}

} // namespace

// The memory of freed entries goes back to the system after a drain, but
// not while entries are being made: there the entries in flight rise and
// fall by thousands (by tens of thousands while receipts follow their
// messages), and a trim holds the allocator against every thread.
TEST(QeMemory, GivenBackAfterADrainNotWhileBusy)
{
  // Runs fn with its log going to a temporary directory and tells whether a trim was reported
  // there. The log line is the only sign used, so its wording matters to this test.
  auto trimmed = [](const std::function<void()> &fn) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/quz_qetrim_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    captured(tmpl, fn);
    std::string text = quztest::logs_in(tmpl);
    fs::remove_all(tmpl);
    return text.find("memory given back") != std::string::npos;
  };
  // Whatever earlier tests left is given back first.
  trimmed([] {
    // Called twice because the first look may still see entries made since the previous one and
    // then holds back; the second finds nothing made in between.
    qe_release_after_drain();
    qe_release_after_drain();
  });
  // All n entries are made before the first is freed, so the number of live entries really rises
  // to n and falls again, which making and freeing them one at a time would not do.
  auto burst = [](int n) {
    std::vector<QE *> entries;
    for (int i = 0; i < n; i++)
      entries.push_back(qe_create());
    for (QE *qe : entries)
      qe_free0(qe);
  };
  // Both sizes must behave alike: neither a fall of thousands nor one of tens of thousands may
  // cause a trim while entries are still being made.
  for (int n : {3000, 50000}) {
    SCOPED_TRACE(n);
    // Made and freed within the last look: busy, no trim.
    EXPECT_FALSE(trimmed([&] {
      burst(n);
      qe_release_after_drain();
    }));
    // Nothing made since: the same fall is given back.
    EXPECT_TRUE(trimmed([] { qe_release_after_drain(); }));
  }
}
