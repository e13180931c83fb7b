// The compact slots of a queue entry: an option written into a slot reads
// back as the same option (type, state, flags, value, text), and a change
// made through a slot follows the option functions' rules exactly, so the
// stores and the route log see what they saw when the slots were options.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qe_db.h"
#include "qe_slots.h"
#include "queuetype.h"
#include "storage.h"

namespace {

using qe_slots::View;

struct Built {
  const char *what;
  std::function<void(yrp_option_t *)> make;
};

// Options as the option functions leave them, of every type and size.
const std::vector<Built> &built()
{
  static const std::vector<Built> cases = {
      {"fresh", [](yrp_option_t *) {}},
      {"int", [](yrp_option_t *o) { yrp_option_setint(o, 42); }},
      {"negative int", [](yrp_option_t *o) { yrp_option_setint(o, -7); }},
      {"int extremes", [](yrp_option_t *o) { yrp_option_setint(o, INT32_MIN); }},
      {"int64", [](yrp_option_t *o) { yrp_option_setint64(o, INT64_C(-9000000000)); }},
      {"time", [](yrp_option_t *o) { yrp_option_settime(o, INT64_C(1797262894)); }},
      {"empty text", [](yrp_option_t *o) { yrp_option_setstring(o, "", 0); }},
      {"seven bytes", [](yrp_option_t *o) { yrp_option_setstring(o, "1234567", 7); }},
      {"eight bytes", [](yrp_option_t *o) { yrp_option_setstring(o, "12345678", 8); }},
      {"text with NUL", [](yrp_option_t *o) { yrp_option_setstring(o, "a\0b\0c", 5); }},
      {"long text",
       [](yrp_option_t *o) {
         std::string t(300, 'x');
         yrp_option_setstring(o, t.data(), (int)t.size());
       }},
      {"saved then changed",
       [](yrp_option_t *o) {
         yrp_option_setstring(o, "4711", 4);
         yrp_option_setstate(o, YRP_STATE_SAVED);
         yrp_option_setstring(o, "4712", 4);
       }},
      {"deleted text",
       [](yrp_option_t *o) {
         yrp_option_setstring(o, "gone but kept", 13);
         yrp_option_setdeleted(o, 1);
       }},
      {"deleted number",
       [](yrp_option_t *o) {
         yrp_option_setint(o, 5);
         yrp_option_setstate(o, YRP_STATE_SAVED);
         yrp_option_setdeleted(o, 1);
       }},
      {"text then number", [](yrp_option_t *o) {
         yrp_option_setstring(o, "a longer text than inline", 25);
         yrp_option_setint(o, 3);
       }},
  };
  return cases;
}

std::string text_of(const yrp_option_t *o)
{
  return std::string(vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf));
}

void expect_same(const yrp_option_t *want, const yrp_option_t *got)
{
  EXPECT_EQ(got->valuetype, want->valuetype);
  EXPECT_EQ(got->state, want->state);
  EXPECT_EQ(got->flags, want->flags);
  EXPECT_EQ(got->key, want->key);
  EXPECT_EQ(got->u.value64, want->u.value64);
  EXPECT_EQ(text_of(got), text_of(want));
  int wl = -1, gl = -1;
  const char *w = yrp_option_get2(want, &wl);
  const char *g = yrp_option_get2(got, &gl);
  EXPECT_EQ(g == nullptr, w == nullptr);
  EXPECT_EQ(gl, wl);
}

TEST(QeSlots, EveryOptionReadsBackAsItWasStored)
{
  for (const Built &c : built()) {
    SCOPED_TRACE(c.what);
    yrp_option_t o;
    yrp_option_init_with_key(&o, YRP_KEY_DESTADDR);
    c.make(&o);
    qe_slot_t s;
    qe_slots::slot_init(s);
    qe_slots::slot_store(s, o);
    {
      View v(s, YRP_KEY_DESTADDR);
      expect_same(&o, v.get());
      // The readers that skip the number's text agree with the option.
      EXPECT_EQ(qe_slots::slot_getint(s, -99), yrp_option_getint(&o, -99));
      EXPECT_EQ(qe_slots::slot_gettime(s, -99), yrp_option_gettime(&o, -99));
      int gl = -1, wl = -1;
      const char *g = qe_slots::slot_get2(s, &gl);
      const char *w = yrp_option_get2(&o, &wl);
      ASSERT_EQ(g == nullptr, w == nullptr);
      if (g != nullptr) {
        EXPECT_EQ(std::string(g, (size_t)gl), std::string(w, (size_t)wl));
      }
    }
    // Stored again over itself (what the walk does) and into a used slot.
    qe_slots::slot_store(s, *View(s, YRP_KEY_DESTADDR).get());
    qe_slot_t copy;
    qe_slots::slot_copy(copy, s);
    qe_slots::slot_free(s);
    expect_same(&o, View(copy, YRP_KEY_DESTADDR).get());
    qe_slots::slot_free(copy);
    yrp_option_clear(&o);
  }
}

// Each change applied to an option and to a slot holding the same option
// leaves both alike: the state rules (an equal value keeps SAVED, another
// marks UPDATED, NEW stays NEW) are the option functions' own.
TEST(QeSlots, ChangesFollowTheOptionRules)
{
  const std::vector<std::pair<const char *, std::function<void(yrp_option_t *)>>> changes = {
      {"same int", [](yrp_option_t *o) { yrp_option_setint(o, 42); }},
      {"other int", [](yrp_option_t *o) { yrp_option_setint(o, 43); }},
      {"same text", [](yrp_option_t *o) { yrp_option_setstring(o, "4712", 4); }},
      {"other text", [](yrp_option_t *o) { yrp_option_setstring(o, "a text of some length", 21); }},
      {"part of its own text",
       [](yrp_option_t *o) {
         if (vbuf_length(&o->vbuf) >= 3)
           yrp_option_setstring(o, vbuf_tostring(&o->vbuf) + 1, 2);
       }},
      {"delete", [](yrp_option_t *o) { yrp_option_setdeleted(o, 1); }},
      {"time", [](yrp_option_t *o) { yrp_option_settime(o, 1000); }},
  };
  for (const Built &start : built()) {
    for (const auto &[what, change] : changes) {
      SCOPED_TRACE(std::string(start.what) + " / " + what);
      yrp_option_t o;
      yrp_option_init_with_key(&o, YRP_KEY_DESTADDR);
      start.make(&o);
      yrp_option_setstate(&o, YRP_STATE_SAVED);
      qe_slot_t s;
      qe_slots::slot_init(s);
      qe_slots::slot_store(s, o);
      change(&o);
      qe_slots::slot_edit(s, change);
      expect_same(&o, View(s, YRP_KEY_DESTADDR).get());
      qe_slots::slot_free(s);
      yrp_option_clear(&o);
    }
  }
}

// A number slot holds what its keys' writers give (an int, or none) exactly
// as the option holds it, and the option rules of a change still hold.
TEST(QeSlots, NumberSlotsKeepWhatTheirWritersGive)
{
  const std::vector<std::pair<const char *, std::function<void(yrp_option_t *)>>> cases = {
      {"fresh", [](yrp_option_t *) {}},
      {"int", [](yrp_option_t *o) { yrp_option_setint(o, 42); }},
      {"int extremes", [](yrp_option_t *o) { yrp_option_setint(o, INT32_MIN); }},
      {"int max", [](yrp_option_t *o) { yrp_option_setint(o, INT32_MAX); }},
      {"deleted number",
       [](yrp_option_t *o) {
         yrp_option_setint(o, 5);
         yrp_option_setstate(o, YRP_STATE_SAVED);
         yrp_option_setdeleted(o, 1);
       }},
      {"saved then changed",
       [](yrp_option_t *o) {
         yrp_option_setint(o, 1);
         yrp_option_setstate(o, YRP_STATE_SAVED);
         yrp_option_setint(o, 2);
       }},
  };
  const std::vector<std::pair<const char *, std::function<void(yrp_option_t *)>>> changes = {
      {"same int", [](yrp_option_t *o) { yrp_option_setint(o, 42); }},
      {"other int", [](yrp_option_t *o) { yrp_option_setint(o, -43); }},
      {"delete", [](yrp_option_t *o) { yrp_option_setdeleted(o, 1); }},
  };
  for (const auto &[start, make] : cases) {
    SCOPED_TRACE(start);
    yrp_option_t o;
    yrp_option_init_with_key(&o, YRP_KEY_DLR);
    make(&o);
    qe_islot_t s;
    qe_slots::slot_init(s);
    qe_slots::slot_store(s, o);
    expect_same(&o, View(s, YRP_KEY_DLR).get());
    EXPECT_EQ(qe_slots::slot_getint(s, -99), yrp_option_getint(&o, -99));
    qe_islot_t copy;
    qe_slots::slot_copy(copy, s);
    expect_same(&o, View(copy, YRP_KEY_DLR).get());
    for (const auto &[what, change] : changes) {
      SCOPED_TRACE(what);
      yrp_option_t c = o;
      vbuf_init0(&c.vbuf);
      vbuf_appendbuf(&c.vbuf, &o.vbuf);
      yrp_option_setstate(&c, YRP_STATE_SAVED);
      qe_islot_t t;
      qe_slots::slot_init(t);
      qe_slots::slot_store(t, c);
      change(&c);
      qe_slots::slot_edit(t, change);
      expect_same(&c, View(t, YRP_KEY_DLR).get());
      yrp_option_clear(&c);
    }
    yrp_option_clear(&o);
  }
}

// What a walk's callback leaves in a number slot stays a number: a time
// as its int, a text as the number it reads as.
TEST(QeSlots, NumberSlotsTakeOtherTypesAsTheirInt)
{
  const struct {
    const char *what;
    std::function<void(yrp_option_t *)> make;
    int want;
  } cases[] = {
      {"time", [](yrp_option_t *o) { yrp_option_settime(o, 1797262894); }, 1797262894},
      {"int64 in range", [](yrp_option_t *o) { yrp_option_setint64(o, -12); }, -12},
      {"decimal text", [](yrp_option_t *o) { yrp_option_setstring(o, "17", 2); }, 17},
      {"text without a number", [](yrp_option_t *o) { yrp_option_setstring(o, "x", 1); }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    yrp_option_t o;
    yrp_option_init_with_key(&o, YRP_KEY_VP);
    c.make(&o);
    qe_islot_t s;
    qe_slots::slot_init(s);
    qe_slots::slot_store(s, o);
    View v(s, YRP_KEY_VP);
    EXPECT_EQ(v.get()->valuetype, YRP_TYPE_INT);
    EXPECT_EQ(yrp_option_getint(v.get(), -99), c.want);
    EXPECT_EQ(text_of(v.get()), std::to_string(c.want));
    yrp_option_clear(&o);
  }
}

void mark_saved(yrp_option_t *o, void *)
{
  yrp_option_setstate(o, YRP_STATE_SAVED);
}

void collect(yrp_option_t *o, void *arg)
{
  static_cast<std::vector<std::string> *>(arg)->push_back(std::to_string(o->key) + "=" + text_of(o));
}

// A store marks what it wrote through the walk: the marks stay in the
// slots and the values are untouched.
TEST(QeSlots, TheWalkKeepsWhatItsCallbackMarks)
{
  yrp_init_options();
  QE *qe = qe_create_at2(1000, 0);
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670123456");
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "123");
  qe_option_addint(qe, YRP_KEY_DLR, 1);
  qe_option_addint(qe, YRP_KEY_QPRIORITY, 2);
  std::vector<std::string> before, after;
  qe_foreach_option(qe, collect, &before);
  qe_foreach_option(qe, mark_saved, nullptr);
  qe_foreach_option(qe, collect, &after);
  EXPECT_EQ(after, before);
  for (const qe_slot_t *s : {&qe->destaddr, &qe->sourceaddr})
    EXPECT_EQ(s->state, (uint8_t)YRP_STATE_SAVED);
  for (const qe_islot_t *s : {&qe->dlr, &qe->qpriority, &qe->msgtype})
    EXPECT_EQ(s->state, (uint8_t)YRP_STATE_SAVED);
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670123457");
  EXPECT_EQ(qe->destaddr.state, (uint8_t)YRP_STATE_UPDATED);
  qe_free0(qe);
  yrp_options_shutdown();
}

// ---- texts in place and the list's array --------------------------------------

// Texts of every length about the in-place limit (11 bytes): a slot reads
// back what was written, whether the text moves into the slot or out of it.
TEST(QeSlots, TextsAboutTheInPlaceLimitReadBackWhole)
{
  const std::vector<std::string> texts = {
      "", "1", "4670123", "46701234", "4670123456", "46701234567", "467012345678",
      "4670123456789", std::string("a\0b\0c\0d\0e\0f", 11), std::string("a\0b\0c\0d\0e\0f\0", 12),
      std::string(300, 'x')};
  ASSERT_EQ(texts[5].size(), qe_slots::kInPlace - 1) << "the longest text in place";
  for (const std::string &first : texts) {
    for (const std::string &second : texts) {
      SCOPED_TRACE(std::to_string(first.size()) + " then " + std::to_string(second.size()));
      yrp_option_t o;
      yrp_option_init_with_key(&o, YRP_KEY_DESTADDR);
      yrp_option_setstring(&o, first.data(), (int)first.size());
      qe_slot_t s;
      qe_slots::slot_init(s);
      qe_slots::slot_store(s, o);
      expect_same(&o, View(s, YRP_KEY_DESTADDR).get());
      yrp_option_setstate(&o, YRP_STATE_SAVED);
      qe_slots::slot_store(s, o);
      auto change = [&second](yrp_option_t *x) {
        yrp_option_setstring(x, second.data(), (int)second.size());
      };
      change(&o);
      qe_slots::slot_edit(s, change);
      expect_same(&o, View(s, YRP_KEY_DESTADDR).get());
      int len = -1;
      const char *text = qe_slots::slot_get2(s, &len);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text, (size_t)len), second);
      EXPECT_EQ(text[len], '\0') << "a slot's text ends in NUL";
      qe_slot_t copy;
      qe_slots::slot_copy(copy, s);
      qe_slots::slot_free(s);
      expect_same(&o, View(copy, YRP_KEY_DESTADDR).get());
      qe_slots::slot_free(copy);
      yrp_option_clear(&o);
    }
  }
}

std::string get_text(const QE *qe, int key)
{
  int len = -1;
  const char *p = qe_option_get2(qe, key, &len);
  return p != nullptr ? std::string(p, (size_t)len) : std::string("<none>");
}

// The stored record of an entry, as a load reads it: the connector name
// (none here) and the packed entry.
std::string record_of(QE *qe)
{
  vbuf_t b;
  vbuf_init0(&b);
  vbuf_appendbyte(&b, '\0');
  storage_pack_qe(&b, qe);
  std::string out(vbuf_tostring(&b), vbuf_length(&b));
  vbuf_freeptr(&b);
  return out;
}

// An entry's texts in slots and in its list keep what their writers gave
// through set, replace, remove, a copy of the entry and a store and load,
// at lengths in place, at the limit and beyond it.
TEST(QeSlots, EntryTextsKeepWhatTheirWritersGave)
{
  yrp_init_options();
  const int keys[] = {YRP_KEY_DESTADDR,       YRP_KEY_SOURCEADDR,  YRP_KEY_MESSAGE,
                      YRP_KEY_SOURCESUBADDRESS, YRP_KEY_ORIGSOURCEADDR, YRP_KEY_ORIGDESTADDR,
                      YRP_KEY_CHARGE,         YRP_KEY_CHARGE_COST, YRP_KEY_CHARGE_RESELLER,
                      YRP_KEY_REMOTEPORT,     YRP_KEY_SUBJECT};
  const std::string values[] = {"", "4670123", "46701234567", "467012345678", std::string(200, 'y')};
  for (const std::string &v : values) {
    SCOPED_TRACE(v.size());
    QE *qe = qe_create_at2(1700000000, 0);
    qe_option_add(qe, YRP_KEY_ID, "91");
    for (int key : keys)
      qe_option_add2(qe, key, v.data(), (int)v.size());
    for (int key : keys)
      EXPECT_EQ(get_text(qe, key), v) << key;

    // Replaced by a value on the other side of the limit, one removed.
    std::string other = v.size() < qe_slots::kInPlace ? std::string(40, 'z') : std::string("7");
    for (int key : keys)
      qe_option_replace2(qe, key, other.data(), (int)other.size());
    qe_option_delete(qe, YRP_KEY_ORIGDESTADDR);
    qe_option_delete(qe, YRP_KEY_SUBJECT);
    for (int key : keys) {
      bool gone = key == YRP_KEY_ORIGDESTADDR || key == YRP_KEY_SUBJECT;
      EXPECT_EQ(get_text(qe, key), gone ? std::string("<none>") : other) << key;
    }

    QE *copy = qe_duplicate(qe);
    std::string stored = record_of(qe);
    QE *back = qe_db_unpack_qe(stored.data(), (int)stored.size(), 1700000000, nullptr);
    ASSERT_NE(back, nullptr);
    for (int key : keys) {
      bool gone = key == YRP_KEY_ORIGDESTADDR || key == YRP_KEY_SUBJECT;
      EXPECT_EQ(get_text(back, key), gone ? std::string("<none>") : other) << key;
      if (!gone) {
        EXPECT_EQ(get_text(copy, key), other) << key;
      }
    }
    qe_option_add(back, YRP_KEY_ID, "91");
    EXPECT_EQ(record_of(back), stored) << "stored again, the same bytes";
    // The copy's texts are its own: changing them leaves the source alone.
    qe_option_replace(copy, YRP_KEY_CHARGE, "changed in the copy");
    EXPECT_EQ(get_text(qe, YRP_KEY_CHARGE), other);
    qe_free0(back);
    qe_free0(copy);
    qe_free0(qe);
  }
  yrp_options_shutdown();
}

// The option list gets its array with its first option and keeps every
// option, in order, as the array grows.
TEST(QeSlots, TheListArrayComesWithTheFirstOption)
{
  yrp_init_options();
  QE *qe = qe_create_at2(1000, 0);
  EXPECT_EQ(qe->oh.options, nullptr);
  EXPECT_EQ(qe->oh.noptions, 0);
  EXPECT_EQ(get_text(qe, YRP_KEY_SUBJECT), "<none>");
  qe_option_delete(qe, YRP_KEY_SUBJECT);
  std::vector<std::string> want;
  for (int i = 0; i < 12; i++) {
    std::string v = "p" + std::to_string(i);
    qe_option_add(qe, YRP_KEY_PLUGINARG, v.c_str());
    want.push_back(v);
    ASSERT_EQ(qe->oh.noptions, i + 1);
    ASSERT_LT(qe->oh.noptions, qe->oh.maxoptions);
  }
  std::vector<std::string> got;
  qe_foreach_keyed_option(
      qe, YRP_KEY_PLUGINARG,
      [](yrp_option_t *o, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(text_of(o)); },
      &got);
  EXPECT_EQ(got, want);
  QE *copy = qe_duplicate(qe);
  EXPECT_EQ(copy->oh.noptions, 12);
  qe_free0(copy);
  qe_free0(qe);
  yrp_options_shutdown();
}

// ---- the side record ----------------------------------------------------------

void leave_alone(yrp_option_t *, void *) {}

std::vector<std::string> walked(QE *qe, int deleted)
{
  std::vector<std::string> out;
  qe_foreach_option2(qe, collect, &out, deleted);
  return out;
}

// The keys and members few entries carry live in a side record: an entry
// of the usual kind (an SMPP submission) never gets one, whatever reads,
// walks, removals, copies, stores and loads it goes through.
TEST(QeSlots, AnEntryWithoutRareValuesHasNoSideRecord)
{
  yrp_init_options();
  QE *qe = qe_create_at2(1700000000, 0);
  qe_option_add(qe, YRP_KEY_ID, "92");
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "4670000001");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670000002");
  qe_option_add(qe, YRP_KEY_ORIGSOURCEADDR, "4670000001");
  qe_option_add(qe, YRP_KEY_ORIGDESTADDR, "4670000002");
  qe_option_add(qe, YRP_KEY_MESSAGE, "hello");
  qe_option_add(qe, YRP_KEY_USERNAME, "app1");
  qe_option_add(qe, YRP_KEY_REMOTEIP, "127.0.0.1");
  qe_option_addint(qe, YRP_KEY_REMOTEPORT, 40000);
  qe_parsedcs(qe, 0);
  const int rare_keys[] = {YRP_KEY_SOURCESUBADDRESS, YRP_KEY_CHARGE, YRP_KEY_CHARGE_COST,
                           YRP_KEY_CHARGE_RESELLER, YRP_KEY_XUSERNAME};
  for (int key : rare_keys) {
    EXPECT_EQ(get_text(qe, key), "<none>") << key;
    EXPECT_EQ(qe_option_getint(qe, key, -99), -99) << key;
    EXPECT_EQ(qe_option_gettype(qe, key), YRP_TYPE_STRING) << key;
    yrp_option_t *o = qe_option_dup(qe, key);
    if (o != nullptr) {
      EXPECT_TRUE(yrp_option_isdeleted(o)) << key;
    }
    yrp_option_free(o);
    qe_option_delete(qe, key);
  }
  qe_option_add(qe, YRP_KEY_XUSERNAME, ""); // empty: nothing to keep
  qe_set_merged_parts(qe, nullptr);
  qe_set_preferredroute(qe, nullptr);
  qe_set_fetched_for(qe, nullptr);
  EXPECT_EQ(qe_xusername(qe)->len, 0u);
  EXPECT_EQ(qe_merged_parts(qe), nullptr);
  EXPECT_EQ(qe_domaininfo(qe), nullptr);

  std::vector<std::string> present = walked(qe, 0);
  qe_foreach_option2(qe, leave_alone, nullptr, 1);
  qe_foreach_option(qe, mark_saved, nullptr); // a store's marks
  EXPECT_EQ(walked(qe, 0), present);
  EXPECT_EQ(qe->rare, nullptr);

  QE *copy = qe_duplicate(qe);
  EXPECT_EQ(copy->rare, nullptr);
  std::string stored = record_of(qe);
  QE *back = qe_db_unpack_qe(stored.data(), (int)stored.size(), 1700000000, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->rare, nullptr);
  qe_option_add(back, YRP_KEY_ID, "92");
  EXPECT_EQ(record_of(back), stored);
  qe_free0(back);
  qe_free0(copy);

  // What belongs to one journey makes a side record, but its copy, which
  // carries none of it, gets none.
  qe_set_fetched_for(qe, xstrdup("out"));
  ASSERT_NE(qe->rare, nullptr);
  copy = qe_duplicate(qe);
  EXPECT_EQ(copy->rare, nullptr);
  EXPECT_EQ(qe_fetched_for(copy), nullptr);
  qe_free0(copy);
  qe_free0(qe);
  yrp_options_shutdown();
}

// XUSERNAME and the members of the side record keep what their writers
// gave; a copy carries the texts and XUSERNAME, not what belongs to the
// source's journey, and owns what it carries; everything is freed with
// its entry (the sanitizer's leak check).
TEST(QeSlots, SideRecordValuesKeepWhatTheirWritersGave)
{
  yrp_init_options();
  const std::string user(40, 'u'); // beyond the buffer's inline bytes
  QE *qe = qe_create_at2(1700000000, 0);
  qe_option_add(qe, YRP_KEY_ID, "93");
  qe_option_add(qe, YRP_KEY_XUSERNAME, "alice");
  ASSERT_NE(qe->rare, nullptr);
  EXPECT_EQ(get_text(qe, YRP_KEY_XUSERNAME), "alice");
  qe_option_replace2(qe, YRP_KEY_XUSERNAME, user.data(), (int)user.size());
  EXPECT_EQ(get_text(qe, YRP_KEY_XUSERNAME), user);
  EXPECT_EQ(std::string(vbuf_tostring(qe_xusername(qe)), qe_xusername(qe)->len), user);
  qe_option_delete(qe, YRP_KEY_XUSERNAME);
  EXPECT_EQ(get_text(qe, YRP_KEY_XUSERNAME), "<none>");
  qe_option_add(qe, YRP_KEY_XUSERNAME, user.c_str());
  qe_option_add(qe, YRP_KEY_CHARGE, "0.05");

  static int part;
  qe_set_merged_parts(qe, pbuf_create(2, 0, PBUF_NOFREE));
  pbuf_append(qe_merged_parts(qe), &part);
  qe_set_preferredroute(qe, pbuf_create(2, 0, PBUF_NOFREE));
  pbuf_append(qe_preferredroute(qe), &part);
  qe_set_fetched_for(qe, xstrdup("out one"));
  qe_set_dlr_proxydata(qe, kjo_malloc(8));
  auto *domain = reinterpret_cast<domaininfo_t *>(&part); // only compared, never used
  qe_set_domaininfo(qe, domain);
  EXPECT_EQ(pbuf_getat(qe_merged_parts(qe), 0), &part);
  EXPECT_EQ(pbuf_getat(qe_preferredroute(qe), 0), &part);
  EXPECT_STREQ(qe_fetched_for(qe), "out one");
  EXPECT_NE(qe_dlr_proxydata(qe), nullptr);
  EXPECT_EQ(qe_domaininfo(qe), domain);

  QE *copy = qe_duplicate(qe);
  ASSERT_NE(copy->rare, nullptr);
  EXPECT_NE(copy->rare, qe->rare);
  EXPECT_EQ(get_text(copy, YRP_KEY_XUSERNAME), user);
  EXPECT_EQ(get_text(copy, YRP_KEY_CHARGE), "0.05");
  EXPECT_EQ(qe_merged_parts(copy), nullptr);
  EXPECT_EQ(qe_preferredroute(copy), nullptr);
  EXPECT_EQ(qe_fetched_for(copy), nullptr);
  EXPECT_EQ(qe_dlr_proxydata(copy), nullptr);
  EXPECT_EQ(qe_domaininfo(copy), nullptr);
  qe_option_replace(copy, YRP_KEY_XUSERNAME, "bob");
  EXPECT_EQ(get_text(qe, YRP_KEY_XUSERNAME), user);

  std::string stored = record_of(qe);
  QE *back = qe_db_unpack_qe(stored.data(), (int)stored.size(), 1700000000, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(get_text(back, YRP_KEY_XUSERNAME), user);
  EXPECT_EQ(get_text(back, YRP_KEY_CHARGE), "0.05");
  qe_option_add(back, YRP_KEY_ID, "93");
  EXPECT_EQ(record_of(back), stored);

  qe_set_domaininfo(qe, nullptr);
  qe_free0(back);
  qe_free0(copy);
  qe_free0(qe);
  yrp_options_shutdown();
}

// A value removed from a slot stays removed in a copy of the entry, as a
// removed list option does: the copy reads, walks and stores as its
// source, for slots of the entry and of its side record, texts and
// numbers, whether the value was stored before or not.
TEST(QeSlots, ACopyLeavesRemovedSlotValuesOut)
{
  yrp_init_options();
  struct Case {
    int key;
    const char *value;
  } cases[] = {
      {YRP_KEY_DESTADDR, "4670000002"},      {YRP_KEY_ORIGDESTADDR, "a text longer than in place"},
      {YRP_KEY_CHARGE, "0.05"},              {YRP_KEY_SOURCESUBADDRESS, "01"},
      {YRP_KEY_DCS, "8"},                    {YRP_KEY_VP, "3600"},
      {YRP_KEY_PRIORITY, "1"},               {YRP_KEY_SUBJECT, "list option"},
  };
  for (bool saved : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.key) + (saved ? " saved" : " new"));
      QE *qe = qe_create_at2(1700000000, 0);
      qe_option_add(qe, YRP_KEY_ID, "94");
      qe_option_add(qe, c.key, c.value);
      if (saved)
        qe_foreach_option(qe, mark_saved, nullptr);
      qe_option_delete(qe, c.key);
      ASSERT_EQ(get_text(qe, c.key), "<none>");
      QE *copy = qe_duplicate(qe);
      EXPECT_EQ(get_text(copy, c.key), "<none>");
      EXPECT_EQ(qe_option_getint(copy, c.key, -99), qe_option_getint(qe, c.key, -99));
      qe_option_add(copy, YRP_KEY_ID, "94");
      std::vector<std::string> copied = walked(copy, 0);
      EXPECT_EQ(copied, walked(qe, 0));
      std::string stored = record_of(copy);
      QE *back = qe_db_unpack_qe(stored.data(), (int)stored.size(), 1700000000, nullptr);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(get_text(back, c.key), "<none>");
      qe_free0(back);
      qe_free0(copy);
      qe_free0(qe);
    }
  }
  yrp_options_shutdown();
}

} // namespace
