// Text encoders and string utilities: hexadecimal, Base64,
// quoted-printable, the escaping appenders, trimming and wildcards.
#include <gtest/gtest.h>

#include "xstring.h"

#include <random>
#include <string>

namespace {

std::string str(const vbuf_t *v) { return std::string(v->ptr, v->len); }

// Runs an appender on a fresh buffer and returns the content.
template <typename F> std::string appended(F f)
{
  vbuf_t v;
  vbuf_init0(&v);
  f(&v);
  std::string s = str(&v);
  vbuf_freeptr(&v);
  return s;
}

TEST(Hex, EncodeAndDecode)
{
  char buf[64];
  EXPECT_EQ(hex_encode2(buf, "\x0A\xFF", 2), 4);
  EXPECT_STREQ(buf, "0AFF");
  EXPECT_EQ(hex_encode3(buf, "\x0A\xFF\x01", 3), 8);
  EXPECT_STREQ(buf, "0A FF 01");
  EXPECT_EQ(hex_encode2(buf, nullptr, 3), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(hex_encode2(buf, "x", 0), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(hex_encode2(nullptr, "x", 1), 0);

  EXPECT_EQ(hex_decode2("0g", buf, 2), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(hex_decode2("4a6B", buf, 4), 2);
  EXPECT_STREQ(buf, "Jk");
  strcpy(buf, "zz");
  EXPECT_EQ(hex_decode2("414", buf, 3), 0); // odd: nothing written
  EXPECT_STREQ(buf, "zz");
  EXPECT_EQ(hex_decode2(nullptr, buf, 2), 0);
  EXPECT_STREQ(buf, "");
  // Decoding in place.
  strcpy(buf, "48656C6C6F");
  EXPECT_EQ(hex_decode(buf, buf), 5);
  EXPECT_STREQ(buf, "Hello");

  // Every byte value survives a round trip.
  std::string all;
  for (int b = 0; b < 256; b++)
    all.push_back((char)b);
  char enc[513], dec[257];
  EXPECT_EQ(hex_encode2(enc, all.data(), 256), 512);
  EXPECT_EQ(hex_decode(enc, dec), 256);
  EXPECT_EQ(std::string(dec, 256), all);
}

TEST(Hex, ValidMessage)
{
  struct {
    const char *text;
    int valid;
  } cases[] = {{"00aAfF", 1}, {"", 1}, {nullptr, 1}, {"abc", 0}, {"0g", 0}, {"0 ", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(valid_hexmessage(c.text), c.valid) << (c.text ? c.text : "NULL");
}

TEST(Hex, Xitox)
{
  char buf[16];
  EXPECT_STREQ(xitox(0x1A, buf, 4, '0'), "001A");
  EXPECT_STREQ(xitox(0, buf, 3, ' '), "  0");
  EXPECT_STREQ(xitox(0x12345, buf, 4, '0'), "2345"); // low 16 bits
  EXPECT_STREQ(xitox(0xABCD, buf, 2, '0'), "CD");     // left digits dropped
  strcpy(buf, "wxyz!");
  xitox(0xF, buf, -3, '.');
  EXPECT_STREQ(buf, "..Fz!"); // no terminator written
  strcpy(buf, "12345");
  EXPECT_STREQ(xitox(0xBEEF, buf, 0, '0'), "0BEEF"); // width of the string
}

TEST(Hex, AppendersIgnoreMaxlen)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_setmaxlen(&v, 3);
  EXPECT_EQ(vbuf_appendhex2(&v, "\x01\xAB\xFF", 3), 6);
  EXPECT_EQ(str(&v), "01ABFF");
  EXPECT_EQ(vbuf_appendhex(&v, "J"), 8);
  EXPECT_EQ(vbuf_appendhex(&v, nullptr), 0);
  EXPECT_EQ(v.ptr[v.len], '\0');
  vbuf_freeptr(&v);
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors)
{
  struct {
    const char *plain;
    const char *encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    EXPECT_EQ(appended([&](vbuf_t *v) { xsto64(c.plain, (int)strlen(c.plain), v); }), c.encoded);
    EXPECT_EQ(appended([&](vbuf_t *v) { xsfrom64(c.encoded, v); }), c.plain);
  }
}

TEST(Base64, LineBreaksAndDecodingRules)
{
  std::string in54(54, 'x'), in55(55, 'x');
  std::string e54 = appended([&](vbuf_t *v) { xsto64(in54.data(), 54, v); });
  ASSERT_EQ(e54.size(), 74u);
  EXPECT_EQ(e54.substr(72), "\r\n");
  std::string e55 = appended([&](vbuf_t *v) { xsto64(in55.data(), 55, v); });
  EXPECT_EQ(e55, e54 + "eA==");

  EXPECT_EQ(appended([](vbuf_t *v) { xsfrom64("QUJD\r\nREVG", v); }), "ABCDEF");
  EXPECT_EQ(appended([](vbuf_t *v) { xsfrom64("QQ==", v); }), "A");
  EXPECT_EQ(appended([](vbuf_t *v) { xsfrom64("QUI", v); }), "AB"); // cut group
  EXPECT_EQ(appended([](vbuf_t *v) { xsfrom64("QUJD=REVG", v); }), "ABC");
  EXPECT_EQ(appended([](vbuf_t *v) { xsfrom64("  QUJD", v); }), "ABC");

  // Random binary data survives, line breaks included.
  std::mt19937 rng(7);
  for (int len : {1, 2, 3, 53, 54, 55, 200, 1000}) {
    std::string data;
    for (int k = 0; k < len; k++)
      data.push_back((char)(rng() & 0xFF));
    std::string enc = appended([&](vbuf_t *v) { xsto64(data.data(), len, v); });
    EXPECT_EQ(appended([&](vbuf_t *v) { xsfrom64(enc.c_str(), v); }), data) << len;
  }
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "ab");
  EXPECT_EQ(xsfrom64("Zm9v", &v), 5); // appends, returns the total
  vbuf_freeptr(&v);
}

std::string toqp(const std::string &s)
{
  return appended([&](vbuf_t *v) { xtoqp(s.data(), (int)s.size(), v); });
}
std::string fromqp(const char *s, int inheader = 0)
{
  return appended([&](vbuf_t *v) { xfromqp(s, v, inheader); });
}

TEST(QuotedPrintable, Encoding)
{
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\nb", "a\r\nb="},
      {"x \n", "x =\r\n\r\n"},
      {".x", "=2Ex="},
      {"a\r\nb", "a\r\nb="},
      {"a\rb", "a\rb="},
      {"a=b\x01\x7F\xE9\t", "a=3Db=01=7F=E9\t="},
      {"x\t\ny", "x\t=\r\n\r\ny="},
      {"From me", "From me="},              // not on the first line
      {"a\nFrom me", "a\r\n=46rom me="},   // but after a line break
      {"a\nFromage", "a\r\nFromage="},
      {"a\n.b", "a\r\n=2Eb="},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(toqp(c.in), c.out) << c.in;

  // A line of more than 72 characters gets a soft break.
  std::string longline(100, 'a');
  std::string enc = toqp(longline);
  EXPECT_EQ(enc, std::string(73, 'a') + "=\r\n" + std::string(27, 'a') + "=");
  EXPECT_EQ(fromqp(enc.c_str()), longline);

  // A CR LF pair is one line end: a soft break never comes between its
  // two bytes (which gave the reader an extra CR), and white space before
  // it is protected as before a lone LF.
  struct {
    std::string in;
    std::string out;
  } crlf[] = {
      {std::string(72, 'a') + "\r\nb", std::string(72, 'a') + "\r\nb="},
      {std::string(73, 'a') + "\r\nb", std::string(73, 'a') + "=\r\n\r\nb="},
      {"x \r\n", "x =\r\n\r\n"},
      {"a\r\r\nb", "a\r\r\nb="},
  };
  for (const auto &c : crlf) {
    SCOPED_TRACE(c.in.substr(0, 8));
    std::string out = toqp(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(fromqp(out.c_str()), c.in);
  }
}

// RFC 2045 section 6.7 (soft line breaks) and RFC 2047 (the "Q" encoding).
TEST(QuotedPrintable, DecodingRfcExamples)
{
  EXPECT_EQ(fromqp("Now's the time =\r\nfor all folk to come=\r\n to the aid of their country."),
            "Now's the time for all folk to come to the aid of their country.");
  EXPECT_EQ(fromqp("Keld_J=F8rn_Simonsen", 1), "Keld J\xF8rn Simonsen");
  EXPECT_EQ(fromqp("Keld_J=F8rn", 0), "Keld_J\xF8rn");
  EXPECT_EQ(fromqp("a=3Db=\r\nc"), "a=bc");
  EXPECT_EQ(fromqp("a=\rb=\nc"), "abc");
  EXPECT_EQ(fromqp("a=zzb"), std::string("a\0b", 3)); // invalid digit: 0
  EXPECT_EQ(fromqp("ab="), "ab");
  EXPECT_EQ(fromqp("ab=4"), "ab");

  // Any text without line feeds comes back unchanged.
  std::mt19937 rng(11);
  std::string data;
  for (int k = 0; k < 2000; k++) {
    char c = (char)(rng() & 0xFF);
    data.push_back(c == '\n' || c == '\0' ? 'n' : c);
  }
  EXPECT_TRUE(fromqp(toqp(data).c_str()) == data);
}

TEST(Appenders, EscapingForms)
{
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_appendurldata(v, "a b-c"); }), "a+b%2Dc");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_appendurldata(v, "Z_9.~\xE9"); }), "Z_9%2E%7E%E9");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_appendcdata(v, "<a&'b'>"); }),
            "&lt;a&amp;&apos;b&apos;&gt;");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_appendcdata(v, "\"\t\xE9\x7F"); }),
            "&quot;&#x9;&#xE9;\x7F");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_json(v, "\x22\x2F\xE9", -1); }),
            "\\\"\\/\\u00E9");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_json(v, "a\\\b\f\n\r\t\x01", 8); }),
            "a\\\\\\b\\f\\n\\r\\t\\u0001");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_appendescaped(v, "it's", '\\', "'"); }), "it\\'s");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_appendescaped2(v, "a\\b\0c", 5, '\\', "'"); }),
            std::string("a\\\\b\\\0c", 7));
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_replacing(v, "aaa", -1, "aa", "b"); }), "ba");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_replacing(v, "xaxa", 4, "a", "yy"); }), "xyyxyy");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_replacing(v, "abc", -1, nullptr, "z"); }), "abc");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_replacing(v, "abc", -1, "", "z"); }), "abc");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_replacing(v, "abc", -1, "b", nullptr); }), "ac");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_appendstripcr2(v, "a\r\nb\r", 5); }), "a\nb");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_lower(v, "MiXeD \xC9", -1); }), "mixed \xC9");
  std::string big(1000, 'Q');
  EXPECT_EQ(appended([&](vbuf_t *v) { vbuf_append_lower(v, big.c_str(), 999); }),
            std::string(999, 'q'));

  vbuf_t *src = vbuf_createbuf("<x>");
  EXPECT_EQ(appended([&](vbuf_t *v) { vbuf_appendcdatabuf(v, src); }), "&lt;x&gt;");
  EXPECT_EQ(appended([&](vbuf_t *v) { vbuf_appendbuf_replacing(v, src, "x", "yz"); }), "<yz>");
  vbuf_destroy(src);
}

TEST(Appenders, Ucs2Forms)
{
  // a, e-acute, euro sign, U+1F600 as a surrogate pair, "<".
  const char ucs2[] = "\x00\x61\x00\xE9\x20\xAC\xD8\x3D\xDE\x00\x00\x3C";
  EXPECT_EQ(appended([&](vbuf_t *v) { vbuf_append_ucs2_cdata2(v, ucs2, 12); }),
            "a&#xE9;&#x20AC;&#x1F600;&lt;");
  EXPECT_EQ(appended([&](vbuf_t *v) { vbuf_append_json_from_ucs2(v, ucs2, 12); }),
            "a\\u00E9\\u20AC\xF0\x9F\x98\x80<");
  EXPECT_EQ(appended([&](vbuf_t *v) { vbuf_append_json_from_ucs2(v, ucs2, 0); }), "");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_json_from_ucs2_char(v, 0xFFFF); }), "\\uFFFF");
  EXPECT_EQ(appended([](vbuf_t *v) { vbuf_append_json_from_ucs2_char(v, 0x7F); }), "\x7F");
}

TEST(Appenders, NullArgumentsAndMaxlen)
{
  EXPECT_EQ(vbuf_appendurldata(nullptr, "x"), 0);
  EXPECT_EQ(vbuf_append_json(nullptr, "x", 1), 0);
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "ab");
  EXPECT_EQ(vbuf_appendcdata2(&v, nullptr, 3), 2);
  EXPECT_EQ(vbuf_append_replacing(&v, nullptr, 3, "a", "b"), 2);
  // The maximum length cuts the output, even inside an escape.
  vbuf_setmaxlen(&v, 5);
  EXPECT_EQ(vbuf_appendcdata(&v, "<<"), 5);
  EXPECT_EQ(str(&v), "ab&lt");
  vbuf_freeptr(&v);
}

TEST(Strings, TrimmingAndWords)
{
  char buf[64];
  xtrim(" \t a b \r\n", buf);
  EXPECT_STREQ(buf, "a b");
  strcpy(buf, "  in place  ");
  xtrim(buf, buf);
  EXPECT_STREQ(buf, "in place");
  xtrim(nullptr, buf);
  EXPECT_STREQ(buf, "");
  xtrim("   ", buf);
  EXPECT_STREQ(buf, "");

  strcpy(buf, "  x y \t");
  EXPECT_STREQ(left_justify(buf), "x y \t"); // blanks only
  strcpy(buf, "");
  EXPECT_STREQ(left_justify(buf), "");

  EXPECT_STREQ(skip_space(" \t\nx "), "x ");
  EXPECT_STREQ(skip_space("  "), "");
  EXPECT_EQ(skip_space(nullptr), nullptr);

  int s = -1, e = -1;
  const char *msg = "ab  url \t cd";
  xstrclean(msg, 2, 10, &s, &e);
  EXPECT_EQ(std::string(msg + s, e - s), "url");
  xstrclean("   ", 0, 3, &s, &e);
  EXPECT_EQ(s, e);

  const char *rest = xsgetword("key:value:x", ':', buf);
  EXPECT_STREQ(buf, "key");
  EXPECT_STREQ(rest, "value:x");
  EXPECT_EQ(xsgetword("lastword", ':', buf), nullptr);
  EXPECT_STREQ(buf, "lastword");

  EXPECT_STREQ(xtoupper("aBc1\xE9", buf), "ABC1\xE9");
  EXPECT_STREQ(xtolower("AbC1", buf), "abc1");
  EXPECT_STREQ(xtolower(nullptr, buf), "");
  EXPECT_STREQ(xgetnotnull(nullptr), "");
}

TEST(Strings, ComparisonsAndRanges)
{
  EXPECT_EQ(string_ends_with("name.txt", ".txt"), 1);
  EXPECT_EQ(string_ends_with(".txt", ".txt"), 0);
  EXPECT_EQ(string_ends_with("name.tx", ".txt"), 0);
  EXPECT_EQ(string_equals("abcdef", "abc", 3), 1);
  EXPECT_EQ(string_equals("abcdef", "abcd", 3), 0);
  EXPECT_EQ(string_equals("ab", "abc", 3), 0);
  EXPECT_EQ(string_compare("x", "x"), 1);
  EXPECT_EQ(string_compare("x", "y"), 0);
  EXPECT_EQ(string_compare(nullptr, "y"), 0);

  struct {
    const char *text;
    int lo, hi;
  } ranges[] = {{"10-20", 10, 20}, {"7", 7, 7},       {"0x10-0x1F", 16, 31}, {"010", 8, 8},
                {"-5", 0, 5},      {"abc-3", 0, 3},    {nullptr, 0, 0},       {"5-", 5, 0}};
  for (const auto &r : ranges) {
    int lo = -1, hi = -1;
    xparse_range(r.text, &lo, &hi);
    EXPECT_EQ(lo, r.lo) << (r.text ? r.text : "NULL");
    EXPECT_EQ(hi, r.hi) << (r.text ? r.text : "NULL");
  }
  xparse_range("1-2", nullptr, nullptr);

  EXPECT_EQ(xstr_containswildcard("46*"), 1);
  EXPECT_EQ(xstr_containswildcard("a]"), 1);
  EXPECT_EQ(xstr_containswildcard("4612"), 0);
  EXPECT_EQ(xstr_containswildcard(nullptr), 0);
}

TEST(Wildcard, Matching)
{
  struct {
    const char *pattern, *str;
    int match;
  } cases[] = {
      {"46*", "467", 1},       {"46*", "46", 1},          {"46*", "47", 0},
      {"[!0-4]?", "57", 1},    {"[!0-4]?", "37", 0},      {"[]]", "]", 1},
      {"a*", "A1", 0},         {"", "", 1},               {"**", "", 1},
      {"?", "", 0},            {"", "a", 0},              {"a?c", "abc", 1},
      {"a?c", "ac", 0},        {"*c", "abcbc", 1},        {"*b*", "abc", 1},
      {"a*b*c", "aXbYbZc", 1}, {"a*b*c", "aXbYbZ", 0},    {"*?", "ab", 1},
      {"*?x", "abx", 1},       {"*[0-9]", "ab7", 1},      {"*[0-9]", "ab", 0},
      {"[a-]", "-", 1},        {"[-a]", "-", 1},          {"[!-a]", "b", 1},
      {"[z-a]", "m", 0},       {"[z-a]", "-", 1},         {"[!]]", "a", 1},
      {"\\*", "\\abc", 1},     {"[0-9]*", "", 0},         {"[abc", "a", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.str), c.match) << c.pattern << " / " << c.str;
  EXPECT_EQ(xstr_wildcardmatch(nullptr, "x"), 0);

  // Many stars against a long near-miss finish quickly.
  std::string s(5000, 'a');
  EXPECT_EQ(xstr_wildcardmatch("*a*a*a*a*a*a*a*a*b", s.c_str()), 0);
}

} // namespace
