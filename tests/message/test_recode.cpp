// Recoding and formatting for connectors: the output code chosen among the
// allowed encodings, the keep-as-is rules, formatting of received and
// outgoing bodies (forced text, Unicode downgrade, quoted replies,
// mappings, substitutions, forced code), validity periods, type of number
// and numbering plan, keywords and names.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "conn_fixture.h"
#include "queuetype.h"
#include "recode.h"
#include "refresh.h"
#include "xstring.h"

namespace fs = std::filesystem;

namespace {

// Builds the string from ptr and len, so NUL bytes inside UTF-16 output survive; a null ptr reads
// as an empty string.
std::string str(const vbuf_t *v) { return v->ptr != nullptr ? std::string(v->ptr, v->len) : ""; }

std::string text_of(const QE *qe, int key)
{
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t != nullptr ? std::string(t, (size_t)len) : "<none>";
}

struct Out {
  vbuf_t v;
  Out() { vbuf_init0(&v); }
  ~Out() { vbuf_freeptr(&v); }
  // Lets &out be handed straight to functions that want a vbuf_t *. As a result & yields the inner
  // buffer here, not an Out *.
  vbuf_t *operator&() { return &v; }
  std::string s() const { return str(&v); }
};

// The literal is split because a hex escape swallows every hex digit after it: "\x94a" would be
// read as one oversized character, not as 0x94 and then "a".
const std::string kCyrillicA = "\xD0\x94" "a";   // U+0414, "a" in UTF-8
// U+4E2D and U+6587: six bytes in UTF-8 but four in UTF-16, which the length comparisons below
// rely on.
const std::string kChinese = "\xE4\xB8\xAD\xE6\x96\x87"; // two CJK letters

// ---- recode ------------------------------------------------------------------

TEST(Recode, ChoosesTheNarrowestCompleteOutput)
{
  // Rows whose bytes include NUL give std::string an explicit length; without it the string would
  // end at the first zero byte.
  struct {
    const char *what;
    std::string in;
    int src;
    // Bit mask of permitted encodings, not a character code. As the rows show, bit 1 yields code 1
    // (GSM), 8 yields 32 (UTF-8), 16 yields 4 (UTF-16), 32 yields 3 (Latin-1) and 64 yields 32
    // with JSON escapes. So 17 is GSM or UTF-16, and 24 is UTF-8 or UTF-16: "hi" takes 2 bytes
    // against 4 and stays UTF-8, while the two CJK letters take 6 against 4 and become UTF-16.
    uint32_t allowed;
    // Expected return value: the code actually chosen. An empty body still reports one, here 1.
    int charcode;
    std::string out;
  } cases[] = {
      {"e-acute is in GSM", "caf\xC3\xA9", 32, 17, 1, "caf\x05"},
      {"Cyrillic needs UTF-16", kCyrillicA, 32, 17, 4, std::string("\x04\x14\x00\x61", 4)},
      {"Cyrillic runs become one space", "x" "\xD0\x94\xD0\x94" "y", 32, 33, 1, "x y"},
      {"Cyrillic stripped Latin-1", "\xD0\x94" "b", 32, 32, 3, " b"},
      {"ASCII: UTF-16 not shorter", "hi", 32, 24, 32, "hi"},
      {"CJK: UTF-16 shorter", kChinese, 32, 24, 4, std::string("\x4E\x2D\x65\x87", 4)},
      {"GSM euro escape", "\x1B\x65", 1, 8, 32, "\xE2\x82\xAC"},
      {"GSM escape then nothing ends reading", "a\x1B\x41" "b", 1, 8, 32, "a"},
      {"GSM byte with bit 7 skipped", "a\x80" "b", 1, 8, 32, "ab"},
      {"GSM double escape is a space", "\x1B\x1B", 1, 32, 3, " "},
      {"tab is not GSM but Latin-1", "a\tb", 3, 33, 3, "a\tb"},
      {"JSON escaping", "say \"hi\"", 3, 64, 32, "say \\\"hi\\\""},
      {"emoji as surrogates", "\xF0\x9F\x98\x80", 32, 16, 4, std::string("\xD8\x3D\xDE\x00", 4)},
      {"UCS-2 source", std::string("\x00\x41\x00\xE9", 4), 4, 1, 1, "A\x05"},
      {"empty body", "", 32, 17, 1, ""},
      {"numeric code gives no characters", "123", 16, 8, 32, ""},
  };
  for (const auto &c : cases) {
    Out out;
    vbuf_append(&out, "<");
    int cc = recode(reinterpret_cast<const unsigned char *>(c.in.data()), (int)c.in.size(), c.src,
                    &out, c.allowed);
    EXPECT_EQ(cc, c.charcode) << c.what;
    EXPECT_EQ(out.s(), "<" + c.out) << c.what; // appended, not replaced
  }
}

TEST(Recode, NothingAllowedGivesNothing)
{
  Out out;
  EXPECT_EQ(recode(reinterpret_cast<const unsigned char *>("abc"), 3, 3, &out, 0), 0);
  // These three bits name no character output that recode can pick, so a mask made only of them
  // acts like 0: the result is 0. Both calls share one buffer, and the last check shows that
  // neither wrote to it.
  EXPECT_EQ(recode(reinterpret_cast<const unsigned char *>("abc"), 3, 3, &out,
                   YRP_ENCODING_RAW | YRP_ENCODING_HEX | YRP_ENCODING_GSM_PACKED),
            0);
  EXPECT_EQ(out.s(), "");
}

TEST(Recode, KeepAsIsRules)
{
  // For outgoing text, Latin-1 is kept when it is the sole allowed encoding, but not with 33 (GSM
  // or Latin-1), where recoding may still find a GSM form. For incoming text it is enough that the
  // body's own encoding is in the mask, so the same 33 keeps it. Binary (2) is kept with hex or
  // with 49, but not with JSON alone. Code -1 is kept under 17, code 0 is not kept even under 57,
  // and direction NONE keeps nothing here.
  struct {
    int src;
    uint32_t allowed;
    mappingtype_t dir;
    int keep;
  } cases[] = {
      {2, YRP_ENCODING_HEX, MAPPINGTYPE_OUT, 1},
      {2, YRP_ENCODING_HEX | YRP_ENCODING_UTF8_JSON, MAPPINGTYPE_OUT, 1},
      {2, YRP_ENCODING_UTF8_JSON, MAPPINGTYPE_OUT, 0},
      {2, 49, MAPPINGTYPE_OUT, 1},
      {3, YRP_ENCODING_HEX, MAPPINGTYPE_IN, 0},
      {3, YRP_ENCODING_LATIN1, MAPPINGTYPE_OUT, 1},
      {1, YRP_ENCODING_GSM_DEFAULT, MAPPINGTYPE_OUT, 1},
      {3, 33, MAPPINGTYPE_OUT, 0},
      {3, 33, MAPPINGTYPE_IN, 1},
      {1, 57, MAPPINGTYPE_IN, 1},
      {4, 16, MAPPINGTYPE_IN, 1},
      {32, 8, MAPPINGTYPE_IN, 1},
      {32, 17, MAPPINGTYPE_IN, 0},
      {-1, 17, MAPPINGTYPE_IN, 1},
      {0, 57, MAPPINGTYPE_IN, 0},
      {4, 16, MAPPINGTYPE_NONE, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(recode_keep_it(c.src, c.allowed, c.dir), c.keep)
        << c.src << " " << c.allowed << " " << c.dir;
}

// ---- formatting --------------------------------------------------------------

class Format : public ::testing::Test {
protected:
  // Runs once for the suite, not per test, so the option table is ready before the first SetUp
  // creates an entry and outlives the last qe_free.
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }

  fs::path dir;
  QE *qe = nullptr;
  void SetUp() override
  {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir = fs::temp_directory_path() / ("quz-recode-" + std::to_string(getpid()));
    fs::create_directories(dir);
    qe = qe_create();
  }
  void TearDown() override
  {
    qe_free(qe);
    fs::remove_all(dir);
  }
  // Each call overwrites the same test.map. The unnamed ofstream is destroyed at the end of its
  // statement, which flushes and closes the file before mapping_load opens it; a named stream
  // would still hold the text in its buffer.
  mapping_t *mapping(const std::string &text)
  {
    fs::path p = dir / "test.map";
    std::ofstream(p) << text;
    return mapping_load(p.c_str());
  }
  // Returns the code chosen for the body and replaces out with the formatted bytes. The buffer is
  // new on each call, so results of successive calls in one test don't run together.
  static int format(TestConn &t, const QE *qe, int src, int dest, uint32_t allowed,
                    mappingtype_t dir, const std::string &msg, std::string &out)
  {
    Out o;
    int cc = connector_formatmessage2(&t.c, qe, src, dest, allowed, dir, msg.data(),
                                      (int)msg.size(), &o);
    out = o.s();
    return cc;
  }
};

TEST_F(Format, ForcedTextIsTakenAsItStands)
{
  TestConn t;
  yrp_option_add(&t.c.oh_forced, YRP_KEY_MESSAGE, "fixed text");
  std::string out;
  // The Cyrillic body would need UTF-16 under mask 49, yet the result is the requested 3: the
  // forced text replaces the body and is labelled with the destination code.
  EXPECT_EQ(format(t, qe, 32, 3, 49, MAPPINGTYPE_OUT, kCyrillicA, out), 3);
  EXPECT_EQ(out, "fixed text");
}

TEST_F(Format, UnicodeIsNotDowngradedWhenDisabled)
{
  TestConn t;
  qe_option_addint(qe, YRP_KEY_ORIGINAL_CHARCODE, 4);
  std::string out;
  EXPECT_EQ(format(t, qe, 32, 1, 49, MAPPINGTYPE_OUT, "hello", out), 1);
  EXPECT_EQ(out, "hello");
  // From here on the entry's original code counts: the same call that gave five GSM bytes now
  // gives ten bytes of UTF-16.
  t.c.flags2 |= CONNF2_DISABLE_UCS2_DOWNGRADE;
  EXPECT_EQ(format(t, qe, 32, 1, 49, MAPPINGTYPE_OUT, "hello", out), 4);
  EXPECT_EQ(out, std::string("\0h\0e\0l\0l\0o", 10));
  // UTF-8 that came in as UTF-8 stays UTF-8 where both are possible.
  qe_option_replaceint(qe, YRP_KEY_ORIGINAL_CHARCODE, 32);
  // By length alone UTF-16 would win, with 4 bytes against 6. The flag set above is still on, and
  // the original code 32 now holds the body in UTF-8.
  EXPECT_EQ(format(t, qe, 32, 32, 24 | 1, MAPPINGTYPE_OUT, kChinese, out), 32);
  EXPECT_EQ(out, kChinese);
}

TEST_F(Format, KeptUcs2DropsAnOddLastByte)
{
  TestConn t;
  std::string out;
  // Code 4 is allowed by 57, so the received body is kept rather than recoded. Three bytes are one
  // and a half 16-bit units; the lone third byte is cut.
  EXPECT_EQ(format(t, qe, 4, 4, 57, MAPPINGTYPE_IN, std::string("\0a\0", 3), out), 4);
  EXPECT_EQ(out, std::string("\0a", 2));
}

// The quoted reply is written in the code of the body it is appended to:
// here the body became UTF-16 although the caller expected UTF-8.
TEST_F(Format, QuotedReplyFollowsTheBodyCode)
{
  TestConn t;
  qe_option_add(qe, YRP_KEY_QUOTEDREPLY, "hi \xD0\x94");
  std::string out;
  EXPECT_EQ(format(t, qe, 32, 32, 49, MAPPINGTYPE_OUT, kCyrillicA, out), 4);
  Out expected;
  // With no separator configured this built-in line is used, set off by a blank line before it and
  // a newline after it.
  std::string plain = kCyrillicA + "\n\n--- Original message below ---\nhi \xD0\x94";
  // Converts body, separator and reply as one string, so the comparison fails if any of the three
  // is left in UTF-8.
  conv_utf8_to_ucs2(plain.data(), (int)plain.size(), &expected);
  EXPECT_EQ(out, expected.s());

  // A configured separator, and a GSM body.
  yrp_option_add(&t.c.oh_default, YRP_KEY_QUOTEDREPLY_SEPARATOR, "-- you wrote:");
  qe_option_replace(qe, YRP_KEY_QUOTEDREPLY, "caf\xC3\xA9");
  // "ok" fits GSM, so the reply's e-acute must come out as the GSM byte 0x05, not as its two UTF-8
  // bytes.
  EXPECT_EQ(format(t, qe, 32, 32, 49, MAPPINGTYPE_OUT, "ok", out), 1);
  EXPECT_EQ(out, "ok\n\n-- you wrote:\ncaf\x05");
  // Received text never gets one.
  EXPECT_EQ(format(t, qe, 32, 32, 49, MAPPINGTYPE_IN, "ok", out), 1);
  EXPECT_EQ(out, "ok");
}

TEST_F(Format, MappingAndSubstitutionsApplyUnlessSkipped)
{
  TestConn t;
  // The pairs are hex byte values per direction: outgoing 61 ("a") becomes 62 ("b"), incoming 63
  // ("c") becomes 64 ("d").
  t.c.mapping = mapping("OUT <\n61 62\n>\nIN <\n63 64\n>\n");
  ASSERT_NE(t.c.mapping, nullptr);
  sublist_append(&t.c.regexp_message, "s/secret/xxx/g", -1);
  std::string out;
  EXPECT_EQ(format(t, qe, 32, 1, 1, MAPPINGTYPE_OUT, "a secret", out), 1);
  EXPECT_EQ(out, "b xxx");
  // Only the IN table applies: "c" turns into "d", while "a" stays because its entry is under OUT.
  EXPECT_EQ(format(t, qe, 3, 3, 57, MAPPINGTYPE_IN, "a cat", out), 3);
  EXPECT_EQ(out, "a dat");
  // Unicode bodies skip both with NOUCS2MAPPING, 8-bit ones with
  // NOBINARYMAPPING.
  t.c.flags |= CONNF_NOUCS2MAPPING | CONNF_NOBINARYMAPPING;
  EXPECT_EQ(format(t, qe, 32, 1, 1, MAPPINGTYPE_OUT, "a secret", out), 1);
  EXPECT_EQ(out, "a secret");
  EXPECT_EQ(format(t, qe, 2, 2, 49, MAPPINGTYPE_OUT, "a secret", out), 2);
  EXPECT_EQ(out, "a secret");
  // Latin-1 source text falls under neither flag, so it is still mapped and substituted; mask 33
  // then lets it end up as GSM.
  EXPECT_EQ(format(t, qe, 3, 3, 33, MAPPINGTYPE_OUT, "a secret", out), 1);
  EXPECT_EQ(out, "b xxx");
}

TEST_F(Format, ForcedCharcodeOnlyForOutgoingText)
{
  TestConn t;
  t.c.force_charcode = 3;
  std::string out;
  // Mask 17 has no Latin-1 bit and "hello" would fit GSM, but the forced code 3 is reported all
  // the same. The incoming call below ignores it and gives 1.
  EXPECT_EQ(format(t, qe, 32, 1, 17, MAPPINGTYPE_OUT, "hello", out), 3);
  EXPECT_EQ(format(t, qe, 32, 1, 17, MAPPINGTYPE_IN, "hello", out), 1);
}

TEST_F(Format, ReceivedBodies)
{
  struct {
    const char *what;
    // The entry's own mark ranks first: the row marked 32 stays UTF-8 although the connector's
    // soft code says 1.
    int qe_charcode;  // 0: none
    // INT_MIN means not configured. When set, it beats the soft code: with 3 against 1, byte 0xE9
    // is read as Latin-1 and stored unchanged.
    int in;           // connector's input code
    // Used when neither the entry nor the input code says anything. If this is unset too, 0xE9 is
    // still read as e-acute and stored as GSM 0x05.
    int soft;         // connector's soft input code
    std::string body;
    int charcode;
    std::string stored;
  } cases[] = {
      {"GSM peer without code", 0, INT_MIN, 1, "caf\x05", 1, "caf\x05"},
      {"UTF-8 marked", 32, INT_MIN, 1, kCyrillicA, 32, kCyrillicA},
      {"unmarked Latin-1 fits GSM", 0, INT_MIN, INT_MIN, "caf\xE9", 1, "caf\x05"},
      {"connector input code", 0, 3, 1, "caf\xE9", 3, "caf\xE9"},
      {"UCS-2 marked", 4, INT_MIN, INT_MIN, std::string("\x04\x14", 2), 4,
       std::string("\x04\x14", 2)},
  };
  for (const auto &c : cases) {
    TestConn t;
    t.c.default_charcode_text_in = c.in;
    t.c.default_charcode_text_in_soft = c.soft;
    // A new entry per row, since the call writes the code and the message into it and the next row
    // must not inherit them.
    QE *e = qe_create();
    if (c.qe_charcode != 0)
      qe_option_addint(e, YRP_KEY_CHARCODE, c.qe_charcode);
    // The return value is the length in bytes of the stored body, which can differ from the length
    // received.
    EXPECT_EQ(connector_formatmessage_in(&t.cc, e, c.body.data(), (int)c.body.size()),
              (int)c.stored.size())
        << c.what;
    EXPECT_EQ(qe_option_getint(e, YRP_KEY_CHARCODE, -1), c.charcode) << c.what;
    EXPECT_EQ(text_of(e, YRP_KEY_MESSAGE), c.stored) << c.what;
    qe_free(e);
  }
}

TEST_F(Format, OutgoingBodies)
{
  TestConn t("out", CONNECTOR_TYPE_OUTGOING);
  t.c.supported_output_encodings = 49; // GSM, UTF-16, Latin-1 (SMPP)
  t.c.default_charcode_text_out = 1;
  qe_option_add(qe, YRP_KEY_MESSAGE, "h\xC3\xA9llo");
  Out out;
  // Starts at a value that is no valid result, so the check below proves the call wrote it.
  int dest = -1;
  connector_formatmessage_out(&t.cc, qe, 32, &dest, &out);
  EXPECT_EQ(dest, 1);
  EXPECT_EQ(out.s(), "h\x05llo");
  qe_option_replace2(qe, YRP_KEY_MESSAGE, kCyrillicA.data(), (int)kCyrillicA.size());
  // Reuses the filled buffer and dest. The result holds only the new body, so this call starts the
  // buffer afresh, unlike recode, which appends; and the 1 left in dest does not hold back UTF-16.
  connector_formatmessage_out(&t.cc, qe, 32, &dest, &out);
  EXPECT_EQ(dest, 4);
  EXPECT_EQ(out.s(), std::string("\x04\x14\x00\x61", 4));
}

TEST_F(Format, CharcodeOfAnEntry)
{
  TestConn t;
  // default_charcode_text is a global shared with other tests in the process, so it is put back at
  // the end. The checks between are EXPECT, which don't return early and skip the restore.
  const int saved = default_charcode_text;
  default_charcode_text = 3;
  EXPECT_EQ(connector_getcharcode(&t.c, qe), 3);
  qe_option_addint(qe, YRP_KEY_CHARCODE, 32);
  EXPECT_EQ(connector_getcharcode(&t.c, qe), 32);
  default_charcode_text = saved;
}

// ---- validity period ---------------------------------------------------------

TEST_F(Format, ValidityPeriodAtReception)
{
  struct {
    const char *what;
    // INT_MIN leaves force_vp and default_vp unset, while a force_vp of -2 removes the period,
    // even one already on the entry. For the user's bounds 0 means no bound.
    int force_vp, default_vp, min_vp, max_vp;
    bool login;
    int entry_vp; // INT_MIN: none
    // Period that came with the message. The order is forced, then this, then the default; the
    // user's bounds come last. With bounds 60 and 3600, 30 is raised to 60, 7200 lowered to 3600
    // and 120 kept. If there is no period, a minimum creates one but a maximum does not.
    int found;
    int expected; // INT_MIN: no VP
  } cases[] = {
      {"forced empty clears", -2, INT_MIN, 0, 0, false, 500, 100, INT_MIN},
      {"forced wins", 300, 600, 0, 0, false, INT_MIN, 100, 300},
      {"message value", INT_MIN, 600, 0, 0, false, INT_MIN, 100, 100},
      {"default without one", INT_MIN, 600, 0, 0, false, INT_MIN, INT_MIN, 600},
      {"nothing at all", INT_MIN, INT_MIN, 0, 0, false, INT_MIN, INT_MIN, INT_MIN},
      {"user minimum for none", INT_MIN, INT_MIN, 60, 0, true, INT_MIN, INT_MIN, 60},
      {"user minimum raises", INT_MIN, INT_MIN, 60, 0, true, INT_MIN, 30, 60},
      {"user maximum lowers", INT_MIN, INT_MIN, 60, 3600, true, INT_MIN, 7200, 3600},
      {"user bounds kept", INT_MIN, INT_MIN, 60, 3600, true, INT_MIN, 120, 120},
      {"user maximum and no period", INT_MIN, INT_MIN, 0, 3600, true, INT_MIN, INT_MIN, INT_MIN},
  };
  for (const auto &c : cases) {
    TestConn t;
    t.c.force_vp = c.force_vp;
    t.c.default_vp = c.default_vp;
    if (c.login)
      t.login(c.min_vp, c.max_vp);
    QE *e = qe_create();
    if (c.entry_vp != INT_MIN)
      qe_option_addint(e, YRP_KEY_VP, c.entry_vp);
    connector_checkvp(&t.cc, e, c.found);
    EXPECT_EQ(qe_option_getint(e, YRP_KEY_VP, INT_MIN), c.expected) << c.what;
    qe_free(e);
  }
}

TEST_F(Format, ValidityPeriodAtSending)
{
  TestConn t("out", CONNECTOR_TYPE_OUTGOING);
  EXPECT_EQ(connector_get_vp(&t.c, qe), INT_MIN);
  qe_option_addint(qe, YRP_KEY_VP, 7200);
  EXPECT_EQ(connector_get_vp(&t.c, qe), 7200);
  t.c.max_vp = 3600;
  EXPECT_EQ(connector_get_vp(&t.c, qe), 3600);
  // Zero is a real limit here, cutting 7200 to 0, unlike a user maximum of 0 at reception.
  t.c.max_vp = 0;
  EXPECT_EQ(connector_get_vp(&t.c, qe), 0);
}

// ---- type of number and numbering plan ---------------------------------------

TEST(AddressType, AutomaticKinds)
{
  struct {
    const char *addr;
    // 5: contains something other than digits, as "12a4" does; a leading plus is accepted. 6:
    // short number, up to five characters here, including the empty address. 0: longer number,
    // "123456" being the first such length.
    int kind;
  } cases[] = {{"Shop", 5},  {"1234", 6},         {"+4912", 6}, {"12345", 6},
               {"123456", 0}, {"491701234567", 0}, {"12a4", 5}, {"", 6}};
  for (const auto &c : cases)
    EXPECT_EQ(connector_automatictype(c.addr, (int)strlen(c.addr)), c.kind) << c.addr;
}

TEST_F(Format, TypeOfNumberPrecedence)
{
  TestConn t("out", CONNECTOR_TYPE_OUTGOING);
  t.c.flags |= CONNF_AUTOMATICTONNPI;
  // Short code 3/0, alphanumeric 5/0, default 1/1 (the fixture's values).
  struct {
    const char *addr;
    int ton, npi;
  } automatic[] = {{"Shop", 5, 0}, {"1234", 3, 0}, {"491701234567", 1, 1}};
  for (const auto &a : automatic) {
    vbuf_t addr;
    vbuf_init0(&addr);
    vbuf_append(&addr, a.addr);
    EXPECT_EQ(connector_getaddrton(&t.c, qe, 0, 1, &addr), a.ton) << a.addr;
    EXPECT_EQ(connector_getaddrnpi(&t.c, qe, 0, 1, &addr), a.npi) << a.addr;
    vbuf_freeptr(&addr);
  }
  // Without an address the entry's source is taken.
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "Shop");
  EXPECT_EQ(connector_getaddrton(&t.c, qe, 0, 1, nullptr), 5);
  // The destination is never typed automatically: the default, or -1.
  EXPECT_EQ(connector_getaddrton(&t.c, qe, 1, 1, nullptr), -1);
  // The indexes are: 0 default or 1 forced, then 0 source or 1 destination, then the fourth
  // argument of the getters. So [0][1][1] is the default behind the call with 1, 1.
  t.c.addressinfo[0][1][1].ton = 2;
  EXPECT_EQ(connector_getaddrton(&t.c, qe, 1, 1, nullptr), 2);
  // The entry's own value beats the automatic one; the forced one beats all.
  qe_option_addint(qe, YRP_KEY_SOURCEADDRTON, 4);
  EXPECT_EQ(connector_getaddrton(&t.c, qe, 0, 1, nullptr), 4);
  t.c.addressinfo[1][0][1].ton = 6;
  EXPECT_EQ(connector_getaddrton(&t.c, qe, 0, 1, nullptr), 6);
  // Without AUTOMATICTONNPI the default applies.
  t.c.flags &= ~CONNF_AUTOMATICTONNPI;
  t.c.addressinfo[0][0][0].npi = 9;
  // The source is still "Shop", which would give 0 by automatic typing; 9 shows that the default
  // is used instead.
  EXPECT_EQ(connector_getaddrnpi(&t.c, qe, 0, 0, nullptr), 9);
}

TEST_F(Format, StoringTypeOfNumber)
{
  TestConn t;
  // The last argument is the value received, with -1 for none. A forced value wins over it, and
  // the default fills in only when it is -1.
  connector_setaddrton(&t.c, qe, 0, 0, -1); // nothing given, nothing set
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEADDRTON, INT_MIN), INT_MIN);
  connector_setaddrton(&t.c, qe, 0, 0, 1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEADDRTON, INT_MIN), 1);
  t.c.addressinfo[0][1][0].npi = 8;
  connector_setaddrnpi(&t.c, qe, 1, 0, -1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTADDRNPI, INT_MIN), 8);
  t.c.addressinfo[1][1][0].npi = 1;
  // The received 3 gives way to the forced 1, which also takes the place of the 8 stored above
  // when the entry is read.
  connector_setaddrnpi(&t.c, qe, 1, 0, 3);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTADDRNPI, INT_MIN), 1);
}

// ---- keyword and names -------------------------------------------------------

TEST_F(Format, KeywordForAPeer)
{
  TestConn t("out", CONNECTOR_TYPE_OUTGOING);
  // A nonzero start shows that len is reset to 0 when there is no keyword.
  unsigned len = 99;
  EXPECT_EQ(connector_getkeyword(&t.c, qe, &len), nullptr);
  EXPECT_EQ(len, 0u);
  qe_option_add(qe, YRP_KEY_KEYWORD, "info");
  char *kw = connector_getkeyword(&t.c, qe, &len);
  ASSERT_NE(kw, nullptr);
  EXPECT_EQ(std::string(kw, len), "info");
  // The returned keyword belongs to the caller and is released with kjo_free.
  kjo_free(kw);
  sublist_append(&t.c.regexp_keyword, "s/^info$/INFO/", -1);
  t.c.mapping = mapping("OUT <\n4E \"NN\"\n>\n");
  kw = connector_getkeyword(&t.c, qe, &len);
  // The substitution must run before the mapping: "info" becomes "INFO", then 4E ("N") becomes
  // "NN". The other way round, the lower-case "n" (6E) would not match and the result would be
  // "INFO".
  EXPECT_EQ(std::string(kw, len), "INNFO");
  kjo_free(kw);
}

TEST(Names, StatesProtocolsTypes)
{
  EXPECT_STREQ(connector_getstatestr(1), "CONN");
  EXPECT_STREQ(connector_getstatestr(4), "DEAD");
  EXPECT_STREQ(connector_getstatestr(8), "BOUND");
  EXPECT_STREQ(connector_getstatestr(6), "");
  // 0x18 contains the bit of 8 (BOUND), but states are matched as whole values, so a combination
  // has no name.
  EXPECT_STREQ(connector_getstatestr(0x18), "");
  EXPECT_STREQ(connector_getstatestr(-1), "");
  EXPECT_STREQ(connector_getprotocolstr(8), "SMPP");
  EXPECT_STREQ(connector_getprotocolstr(12), "cdr");
  EXPECT_STREQ(connector_getprotocolstr(20), "ROUTE");
  // Unknown values are reported differently by the three functions: a state gives an empty string,
  // a protocol a null pointer that callers must check before printing, and a type "UNK".
  EXPECT_EQ(connector_getprotocolstr(21), nullptr);
  EXPECT_EQ(connector_getprotocolstr(99), nullptr);
  EXPECT_STREQ(connector_gettypestr(1), "IN");
  EXPECT_STREQ(connector_gettypestr(2), "OUT");
  EXPECT_STREQ(connector_gettypestr(3), "UNK");
}

} // namespace
