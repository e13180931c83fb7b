// Character codes, the GSM tables and the converters between GSM 7-bit,
// ISO-8859-1, UCS-2/UTF-16 and UTF-8.
#include <gtest/gtest.h>

#include "xstring.h"

#include <string>
#include <vector>

namespace {

std::string str(const vbuf_t *v) { return std::string(v->ptr, v->len); }

// Bytes from a hexadecimal text with optional blanks: "1B 65".
std::string bytes(const char *hex)
{
  std::string out;
  int hi = -1;
  for (const char *p = hex; *p; p++) {
    if (*p == ' ')
      continue;
    int d = index_hex[(unsigned char)*p];
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back((char)(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

std::string convert(const std::string &in, int from, int to)
{
  vbuf_t v;
  vbuf_init0(&v);
  xstrcharset2(in.data(), (int)in.size(), from, to, &v);
  std::string s = str(&v);
  vbuf_freeptr(&v);
  return s;
}

std::string ucs2(std::initializer_list<uint32_t> units)
{
  std::string s;
  for (uint32_t u : units) {
    s.push_back((char)(u >> 8));
    s.push_back((char)(u & 0xFF));
  }
  return s;
}

std::vector<uint32_t> read_all(const std::string &in, uint32_t (*get)(conv_t *))
{
  conv_t c;
  conv_init(&c, in.data(), (int)in.size());
  std::vector<uint32_t> out;
  for (uint32_t ch; (ch = get(&c)) != CONV_END;)
    out.push_back(ch);
  return out;
}

TEST(Charcode, NamesAndParsing)
{
  struct {
    const char *text;
    int code;
  } cases[] = {
      {"utf-8", 32}, {"UTF8", 32}, {"Utf-8", 32}, {"0x04", 4},        {"012", 10},
      {"", 0},       {"ia5", 1},   {"GSM7", 1},   {"gsm-7", 1},       {"8bit", 2},
      {"latin1", 3}, {"Latin-1", 3}, {"iso-8859-1", 3}, {"ucs2", 4}, {"UCS-2", 4},
      {"16", 16},    {"NUMERIC", -1}, {"UNKNOWN", -1}, {"utf-16", -1}, {"4x", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(charcode_parse(c.text), c.code) << c.text;
  EXPECT_EQ(charcode_parse(nullptr), -1);

  EXPECT_STREQ(charset_name(0), "UNKNOWN");
  EXPECT_STREQ(charset_name(1), "GSM-7");
  EXPECT_STREQ(charset_name(2), "8BIT");
  EXPECT_STREQ(charset_name(3), "ISO-8859-1");
  EXPECT_STREQ(charset_name(4), "UCS2");
  EXPECT_STREQ(charset_name(16), "NUMERIC");
  EXPECT_STREQ(charset_name(32), "UTF8");
  EXPECT_STREQ(charset_name(5), "Unknown");
}

// Every GSM default code decodes to its Unicode character and comes back as
// the same code; the escape decodes to nothing by itself.
TEST(GsmTables, EveryDefaultCodeRoundTrips)
{
  for (int code = 0; code < 128; code++) {
    std::string in(1, (char)code);
    vbuf_t u;
    vbuf_init0(&u);
    conv_gsm_to_ucs2(in.data(), 1, &u);
    if (code == 0x1B) {
      EXPECT_EQ(u.len, 0u);
      vbuf_freeptr(&u);
      continue;
    }
    ASSERT_EQ(u.len, 2u) << code;
    uint32_t ch = ((unsigned char)u.ptr[0] << 8) | (unsigned char)u.ptr[1];
    EXPECT_EQ((int)ch, gsm_to_unicode[code]);
    vbuf_t back, utf8;
    vbuf_init0(&back);
    vbuf_init0(&utf8);
    vbuf_append_gsm7(&back, ch);
    EXPECT_EQ(str(&back), in) << "code " << code;
    // The direct GSM to UTF-8 path agrees with the code point.
    vbuf_append_utf8(&utf8, (int)ch);
    EXPECT_EQ(convert(in, 1, 32), str(&utf8)) << "code " << code;
    // After an escape, a code without an extension entry gives nothing.
    if (gsm_to_iso88591_2[code] < 0) {
      EXPECT_EQ(convert(std::string("\x1B") + in, 1, 32), "") << "code " << code;
    }
    vbuf_freeptr(&u);
    vbuf_freeptr(&back);
    vbuf_freeptr(&utf8);
  }
}

TEST(GsmTables, ExtensionEscapesRoundTrip)
{
  struct {
    int second;
    uint32_t ch;
  } ext[] = {{0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'}, {0x3C, '['},
             {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC}};
  for (const auto &e : ext) {
    std::string gsm = {'\x1B', (char)e.second};
    vbuf_t u;
    vbuf_init0(&u);
    conv_gsm_to_ucs2(gsm.data(), 2, &u);
    ASSERT_EQ(u.len, 2u);
    EXPECT_EQ((((unsigned char)u.ptr[0] << 8) | (unsigned char)u.ptr[1]), e.ch);
    vbuf_t back, utf8;
    vbuf_init0(&back);
    vbuf_init0(&utf8);
    vbuf_append_gsm7(&back, e.ch);
    EXPECT_EQ(str(&back), gsm);
    vbuf_append_utf8(&utf8, (int)e.ch);
    EXPECT_EQ(convert(gsm, 1, 32), str(&utf8));
    vbuf_freeptr(&utf8);
    if (e.ch < 256) {
      // Latin-1 text takes the same two codes, and they decode back.
      char latin = (char)e.ch;
      EXPECT_EQ(convert(std::string(1, latin), 3, 1), gsm);
      EXPECT_EQ(convert(gsm, 1, 3), std::string(1, latin));
    }
    vbuf_freeptr(&u);
    vbuf_freeptr(&back);
  }
  // Two escapes give a blank; an escape before a code without extension
  // entry produces nothing and stays in force for the next code.
  EXPECT_EQ(convert(bytes("1B 1B"), 1, 3), " ");
  EXPECT_EQ(convert(bytes("1B 41 28 41"), 1, 3), "{A");
  EXPECT_EQ(convert(bytes("1B"), 1, 3), "");
  // Codes from 0x80 are not GSM and are skipped.
  EXPECT_EQ(convert(bytes("41 C1 42"), 1, 3), "AB");
}

// Each Latin-1 byte either has a GSM form that decodes to the same
// character (the no-break space becomes a blank), or is replaced.
TEST(GsmTables, Latin1TableIsConsistentWithTheDecoder)
{
  int mapped = 0;
  for (int b = 0; b < 256; b++) {
    if (b == '\r')
      continue; // dropped by the converter
    std::string in(1, (char)b);
    std::string gsm = convert(in, 3, 1);
    std::string back = convert(gsm, 1, 3);
    if (iso88591_to_gsm[b] < 0) {
      EXPECT_EQ(gsm, " ") << "byte " << b;
      continue;
    }
    mapped++;
    EXPECT_EQ(back, b == 0xA0 ? std::string(" ") : in) << "byte " << b;
  }
  // 95 printable ASCII less the grave accent, LF, CR and 30 upper-half.
  EXPECT_EQ(mapped, 94 + 1 + 30);
  EXPECT_EQ(iso88591_to_gsm['\r'], 0x0D);
}

TEST(GsmTables, CharactersWithoutGsmForm)
{
  // Grave accent, c-cedilla, cent sign, a control: the replacement byte.
  EXPECT_EQ(convert("`\xE7\xA2\x01", 3, 1), "    ");
  vbuf_t v;
  vbuf_init0(&v);
  conv_iso88591_to_gsm("a`b", 3, &v, '?');
  EXPECT_EQ(str(&v), "a?b");
  vbuf_init(&v);
  // CR is dropped on the way to GSM, LF kept.
  conv_iso88591_to_gsm("a\r\nb", 4, &v, '?');
  EXPECT_EQ(str(&v), "a\nb");
  vbuf_init(&v);
  // 7-bit text: "|" and the upper half have no entry; the replacement byte
  // stands alone (no stray second code).
  conv_7bit_to_gsm("a|[\xE9", 4, &v, '?');
  EXPECT_EQ(str(&v), bytes("61 3F 1B 3C 3F"));
  vbuf_init(&v);
  // Characters above U+00FF other than the Greek capitals and the euro sign
  // have no GSM form at all.
  EXPECT_EQ(vbuf_append_gsm7(&v, 0x0431), 0); // Cyrillic be
  EXPECT_EQ(vbuf_append_gsm7(&v, 0x03B1), 0); // small alpha
  EXPECT_EQ(vbuf_append_gsm7(&v, '`'), 0);
  vbuf_freeptr(&v);
}

TEST(Xstrcharset, ConversionMatrixEdges)
{
  // UTF-8 small a, left curly bracket, euro sign to GSM: the euro sign is
  // replaced on this path.
  EXPECT_EQ(convert("a{\xE2\x82\xAC", 32, 1), bytes("61 1B 28 20"));
  EXPECT_EQ(convert(bytes("1B 65"), 1, 3), " ");
  EXPECT_EQ(convert(bytes("10"), 1, 3), " ");
  EXPECT_EQ(convert(ucs2({0x394, 'x'}), 4, 3), "x");
  EXPECT_EQ(convert(ucs2({'x', 0x394, 0x394, 'y'}), 4, 3), "x y");
  EXPECT_EQ(convert("abc", 16, 32), "");
  EXPECT_EQ(convert("abc", 16, 3), "");
  EXPECT_EQ(convert("abc", 16, 1), "");
  EXPECT_EQ(convert("abc", 16, 4), "");
  EXPECT_EQ(convert("abc", 1, 16), "abc");
  EXPECT_EQ(convert("ab\x80", 16, 16), "ab\x80");
  EXPECT_EQ(convert("\xE9", 0, 32), "\xC3\xA9");
  EXPECT_EQ(convert("\xE9", 3, 32), "\xC3\xA9");
  EXPECT_EQ(convert("\xE9", 0, 4), ucs2({0xE9}));
  EXPECT_EQ(convert("\xE9", 3, 0), "\xE9");
  EXPECT_EQ(convert("\xC3\xA9\xE2\x82\xAC", 32, 3), "\xE9 ");
  EXPECT_EQ(convert(bytes("05 10 1B 65"), 1, 32), "\xC3\xA9\xCE\x94\xE2\x82\xAC");
  EXPECT_EQ(convert(bytes("05 10 1B 65"), 1, 4), ucs2({0xE9, 0x394, 0x20AC}));
  EXPECT_EQ(convert(ucs2({'a', 0x20AC}), 4, 32), "a\xE2\x82\xAC");
  EXPECT_EQ(convert(ucs2({'a', 0xE9}), 4, 1), bytes("61 05"));
  EXPECT_EQ(convert("a\xE2\x82\xAC", 32, 4), ucs2({'a', 0x20AC}));
  EXPECT_EQ(convert("\xE9", 3, 2), "\xE9");
  EXPECT_EQ(convert("\xE9", 2, 1), "\xE9");
  EXPECT_EQ(convert("\xE9", 32, 99), "\xE9");
  EXPECT_EQ(convert("\xE9", 99, 32), "");

  vbuf_t *v = xstrcharset("\xE9", 1, 3, 32);
  EXPECT_EQ(str(v), "\xC3\xA9");
  vbuf_destroy(v);
}

TEST(Xstrcharset, LongTwoStepConversions)
{
  // Texts longer than any local store of the converters.
  std::string text;
  for (int k = 0; k < 3000; k++)
    text += "\xC3\xA9";
  EXPECT_TRUE(convert(text, 32, 3) == std::string(3000, '\xE9'));
  EXPECT_TRUE(convert(std::string(5000, '\0'), 1, 32) == std::string(5000, '@'));
}

TEST(Xstrcharset, MaximumLengthCutsConverterOutput)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_setmaxlen(&v, 5);
  xstrcharset2("abcdefgh", 8, 3, 4, &v);
  EXPECT_EQ(str(&v), std::string("\0a\0b\0", 5));
  vbuf_freeptr(&v);
}

TEST(Utf16Reader, ByteOrderMarksAndSurrogates)
{
  struct {
    const char *in;
    std::vector<uint32_t> out;
  } cases[] = {
      {"FF FE 41 00", {'A'}},
      {"FE FF 00 41", {'A'}},
      {"00 41 00 42", {'A', 'B'}},
      {"D8 3D DE 00", {0x1F600}},
      {"DE 00 D8 3D", {0x1F600}},
      {"FF FE 3D D8 00 DE", {0x1F600}},
      {"D8 3D 00 41", {'A'}},          // lone high surrogate dropped
      {"00 41 DC 00", {'A'}},          // lone low surrogate at the end dropped
      {"D8 3D D8 3D DE 00", {0x1F600}}, // first high has no partner
      {"00 41 FF FE 00 42", {'A', 0xFFFE, 'B'}}, // a mark counts only at the start
      {"00 41 FE FF 00 42", {'A', 0xFEFF, 'B'}},
      {"FE FF FF FE 00 42", {0xFFFE, 'B'}},
      {"00 41 42", {'A'}},              // odd last byte ignored
      {"", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_all(bytes(c.in), get_ucs2), c.out) << c.in;
}

TEST(Utf8Reader, ValidMalformedAndMarks)
{
  struct {
    std::string in;
    std::vector<uint32_t> out;
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}},
      {"ab\x80" "cd", {'a', 'b'}},        // stray continuation byte
      {"a\xC3", {'a'}},                   // missing continuation
      {"a\xE2\x82x", {'a'}},              // continuation out of range
      {"\xEF\xBB\xBF" "A", {'A'}},        // mark skipped with more than 3 left
      {"\xEF\xBB\xBF", {0xFEFF}},         // not when nothing follows
      {"A\xEF\xBB\xBF" "B", {'A', 0xFEFF, 'B'}}, // a mark only at the start
      {"\xC0\x81", {1}},                  // overlong forms are not refused
      {"\xF8\x88\x80\x80\x80", {0x200000}}, // five-byte form
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_all(c.in, get_utf8), c.out);
}

TEST(Converters, InvalidUtf8StopsConversion)
{
  vbuf_t v;
  vbuf_init0(&v);
  conv_utf8_to_latin1("ab\x80" "cd", 5, &v, '?');
  EXPECT_EQ(str(&v), "ab");
  vbuf_init(&v);
  conv_utf8_to_gsm("a@\xC3", 3, &v, '?');
  EXPECT_EQ(str(&v), bytes("61 00"));
  vbuf_init(&v);
  conv_utf8_to_ucs2("a\xFF" "b", 3, &v);
  EXPECT_EQ(str(&v), ucs2({'a'}));
  vbuf_freeptr(&v);
}

TEST(Converters, SurrogatePairsSurviveUtf8AndUcs2)
{
  const std::string emoji = "\xF0\x9F\x98\x80";
  vbuf_t v;
  vbuf_init0(&v);
  conv_utf8_to_ucs2(emoji.data(), (int)emoji.size(), &v);
  EXPECT_EQ(str(&v), bytes("D8 3D DE 00"));
  vbuf_t back;
  vbuf_init0(&back);
  conv_ucs2_to_utf8(v.ptr, (int)v.len, &back);
  EXPECT_EQ(str(&back), emoji);
  vbuf_freeptr(&back);
  vbuf_init(&v);
  // The byte-order mark of UTF-8 text is dropped on the way to UCS-2.
  conv_utf8_to_ucs2("\xEF\xBB\xBF", 3, &v);
  EXPECT_EQ(v.len, 0u);
  vbuf_freeptr(&v);
  EXPECT_EQ(convert(emoji, 32, 3), "");
  EXPECT_EQ(convert("a" + emoji, 32, 3), "a ");
  EXPECT_EQ(convert("a" + emoji, 32, 1), "a ");
}

// U+FFFE and U+FEFF inside a text are characters, never a byte-order
// switch: any UTF-8 submitter can send them, and the rest of the message
// must not turn into other characters.
TEST(Converters, ByteOrderMarksCountOnlyAtTheStart)
{
  struct {
    const char *utf8;
    const char *ucs2;
  } cases[] = {
      {"61 EF BF BE 62 63", "00 61 FF FE 00 62 00 63"},
      {"61 EF BB BF 62", "00 61 FE FF 00 62"},
      // Written first, U+FFFE would read back as a reversed mark: a mark
      // ahead of it keeps it a character.
      {"EF BF BE 62", "FE FF FF FE 00 62"},
      {"EF BB BF 62", "00 62"},
      {"EF BB BF EF BB BF EF BF BE 62", "FE FF FF FE 00 62"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.utf8);
    std::string utf8 = bytes(c.utf8);
    EXPECT_EQ(convert(utf8, CHARCODE_UTF8, CHARCODE_UCS2), bytes(c.ucs2));
    std::string back = convert(bytes(c.ucs2), CHARCODE_UCS2, CHARCODE_UTF8);
    while (utf8.compare(0, 3, "\xEF\xBB\xBF") == 0)
      utf8.erase(0, 3);
    EXPECT_EQ(back, utf8);
  }
  EXPECT_EQ(convert(bytes("00 61 FF FE 00 62 00 63"), CHARCODE_UCS2, CHARCODE_LATIN1), "a bc");
  EXPECT_EQ(convert(bytes("00 61 FF FE 00 62 00 63"), CHARCODE_UCS2, CHARCODE_GSM7), bytes("61 20 62 63"));
}

TEST(Appenders, Utf8AndUtf16Boundaries)
{
  struct {
    uint32_t ch;
    const char *utf8;
    const char *utf16;
  } cases[] = {
      {0x41, "41", "00 41"},
      {0x7F, "7F", "00 7F"},
      {0x80, "C2 80", "00 80"},
      {0x7FF, "DF BF", "07 FF"},
      {0x800, "E0 A0 80", "08 00"},
      {0xFFFF, "EF BF BF", "FF FF"},
      {0x10000, "F0 90 80 80", "D8 00 DC 00"},
      {0x10FFFF, "F4 8F BF BF", "DB FF DF FF"},
      {0x110000, "", ""},
  };
  for (const auto &c : cases) {
    vbuf_t a, b;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_append_utf8(&a, (int)c.ch);
    vbuf_append_utf16(&b, c.ch);
    EXPECT_EQ(str(&a), bytes(c.utf8)) << std::hex << c.ch;
    EXPECT_EQ(str(&b), bytes(c.utf16)) << std::hex << c.ch;
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
  }
  EXPECT_EQ(vbuf_append_utf8(nullptr, 'a'), 0);
}

TEST(Appenders, GreekCapitalsAndEuro)
{
  struct {
    uint32_t ch;
    const char *gsm;
  } cases[] = {{0x393, "13"}, {0x394, "10"}, {0x398, "19"}, {0x39B, "14"},
               {0x39E, "1A"}, {0x3A0, "16"}, {0x3A3, "18"}, {0x3A6, "12"},
               {0x3A8, "17"}, {0x3A9, "15"}, {0x20AC, "1B 65"}, {'[', "1B 3C"},
               {0xA0, "20"},  {'@', "00"}};
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append_gsm7(&v, c.ch);
    EXPECT_EQ(str(&v), bytes(c.gsm)) << std::hex << c.ch;
    vbuf_freeptr(&v);
  }
}

TEST(Xstrshrink, NarrowsWhenEveryCharacterFits)
{
  struct {
    std::string in;
    int desired;
    bool ok;
    std::string out;
  } cases[] = {
      {ucs2({0x3A9, 0x20AC}), 1, true, bytes("15 1B 65")},
      {ucs2({0xE7}), 1, false, ""},
      {ucs2({'A', 0x20AC}), 3, true, "A\xA4"},
      {ucs2({'A', 0x394}), 3, false, ""},
      {ucs2({'A', 0xE7}), 3, true, "A\xE7"},
      {ucs2({'A', 0x20AC}), 2, false, ""},
      {ucs2({'A', 0xE7}), 2, true, "A\xE7"},
      {ucs2({'x', '{'}), 1, true, bytes("78 1B 28")},
      {bytes("FF FE 41 00"), 1, true, "A"},
      {ucs2({0xD83D, 0xDE00}), 1, false, ""},
      {"", 1, true, ""},
  };
  for (const auto &c : cases) {
    char *out = reinterpret_cast<char *>(1);
    int len = -1, code = -1;
    int rc = xstrshrink(c.in.data(), (int)c.in.size(), &out, &len, c.desired, &code);
    if (!c.ok) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), c.out);
    EXPECT_EQ(code, c.desired);
    kjo_free(out);
  }
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(xstrshrink("abc", 3, &out, nullptr, 1, nullptr), -1); // odd length
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<char *>(1);
  EXPECT_EQ(xstrshrink(nullptr, 2, &out, nullptr, 1, nullptr), -1);
  EXPECT_EQ(out, nullptr);
}

void collect(void *obj, uint32_t ch) { static_cast<std::vector<uint32_t> *>(obj)->push_back(ch); }

TEST(Ucs2Foreach, VisitsEveryCodePoint)
{
  std::vector<uint32_t> seen;
  std::string in = bytes("FE FF 00 61 D8 3D DE 00 20 AC");
  ucs2_foreach(in.data(), (int)in.size(), collect, &seen);
  EXPECT_EQ(seen, (std::vector<uint32_t>{'a', 0x1F600, 0x20AC}));
  ucs2_foreach(nullptr, 4, collect, &seen);
  ucs2_foreach(in.data(), (int)in.size(), nullptr, &seen);
  EXPECT_EQ(seen.size(), 3u);
}

} // namespace
