// WSP value encoders and the pushes built from a wapdata_t: byte-exact
// tables, the bounded uintvar reader, and the results as Wireshark's WSP
// and WBXML dissectors and libwbxml's wbxml2xml read them.
#include <gtest/gtest.h>

#include "text_cat.h"
#include "wsp.h"
#include "wsp_test_util.h"
#include "xstring.h"

#include <functional>
#include <string>
#include <vector>

using wsptest::bytes;
using wsptest::Buf;
using wsptest::unhex;
using wsptest::tohex;

namespace {

// Checks the WSP value encoders, the bounded uintvar reader and the pushes built from a wapdata_t,
// mostly by comparing hex text. Expected bytes are written by hand; expect() passes them through
// unhex and tohex so that they take the form Buf::hexed() gives. A push is a header from
// wsp_buildheader_push followed in the same buffer by a document from wap_builddata_push, and
// wap_composepush writes both from the wapdata_t alone. PushFixture supplies that description and
// frees it. The last three tests give the bytes to tshark or wbxml2xml and fail when the tool is
// missing.
std::string expect(const std::string &h)
{
  return tohex(unhex(h).data(), unhex(h).size());
}

// Adds no terminator: callers append " 00" themselves where a text string ends.
std::string text_hex(const std::string &s)
{
  return tohex(s.data(), s.size());
}

TEST(WapEncode, ValueFormsAreByteExact)
{
  // A uintvar holds seven bits a byte, highest group first, with bit 7 set on all bytes but the
  // last. 16384 splits into 1, 0, 0 and becomes 81 80 00. A value length up to 30 stands in one
  // byte; from 31 on, 1F announces a uintvar, so 200 = 1 * 128 + 72 becomes 1F 81 48.
  struct {
    const char *what;
    // Text whose first byte has bit 7 set gets a quote byte in front, 7F for a text string and 22
    // for a quoted string; otherwise a reader would take that byte for a token. Plain ASCII text
    // goes without one.
    std::function<void(vbuf_t *)> encode;
    // Parameter integers up to 127 take one byte with bit 7 set, so 127 is FF. From 128 on they
    // are a byte count and the big-endian bytes, so 128 is 01 80.
    const char *bytes;
  } cases[] = {
      {"short integer 5", [](vbuf_t *v) { wap_encode_short_integer(v, 5); }, "85"},
      {"short length cuts bit 7", [](vbuf_t *v) { wap_encode_short_length(v, 0x85); }, "05"},
      {"long integer 0", [](vbuf_t *v) { wap_encode_long_integer(v, 0); }, "01 00"},
      {"long integer 0x1234", [](vbuf_t *v) { wap_encode_long_integer(v, 0x1234); }, "02 12 34"},
      {"long integer 32 bits", [](vbuf_t *v) { wap_encode_long_integer(v, 0x12345678); }, "04 12 34 56 78"},
      {"uintvar 0", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 0); }, "00"},
      {"uintvar 127", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 127); }, "7F"},
      {"uintvar 128", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 128); }, "81 00"},
      {"uintvar 16383", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 16383); }, "FF 7F"},
      {"uintvar 16384", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 16384); }, "81 80 00"},
      {"uintvar 2^32-1", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 0xFFFFFFFFu); }, "8F FF FF FF 7F"},
      {"value length 30", [](vbuf_t *v) { wap_encode_value_length(v, 30); }, "1E"},
      {"value length 31", [](vbuf_t *v) { wap_encode_value_length(v, 31); }, "1F 1F"},
      {"value length 200", [](vbuf_t *v) { wap_encode_value_length(v, 200); }, "1F 81 48"},
      {"text string", [](vbuf_t *v) { wap_encode_text_string(v, "abc", -1); }, "61 62 63 00"},
      {"text string cut", [](vbuf_t *v) { wap_encode_text_string(v, "abcdef", 3); }, "61 62 63 00"},
      {"text string empty", [](vbuf_t *v) { wap_encode_text_string(v, "", -1); }, "00"},
      {"text string NULL", [](vbuf_t *v) { wap_encode_text_string(v, nullptr, -1); }, "00"},
      {"text string high first byte", [](vbuf_t *v) { wap_encode_text_string(v, "\xE9t", -1); }, "7F E9 74 00"},
      {"quoted string", [](vbuf_t *v) { wap_encode_quoted_string(v, "ab", -1); }, "61 62 00"},
      {"quoted string high first byte", [](vbuf_t *v) { wap_encode_quoted_string(v, "\xE9", -1); }, "22 E9 00"},
      {"parameter empty", [](vbuf_t *v) { wap_encode_parameter_value_empty(v); }, "00"},
      {"parameter text", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, "x", -1); }, "78 00"},
      {"parameter text empty", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, "", -1); }, "00"},
      {"parameter text NULL", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, nullptr, 4); }, "00"},
      {"parameter integer 5", [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 5); }, "85"},
      {"parameter integer 127", [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 127); }, "FF"},
      {"parameter integer 128", [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 128); }, "01 80"},
      {"parameter integer 65536",
       [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 65536); },
       "03 01 00 00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Buf b;
    c.encode(&b.v);
    EXPECT_EQ(b.hexed(), expect(c.bytes));
  }
  // A NULL buffer is ignored by every encoder.
  EXPECT_EQ(wap_encode_uintvar_integer(nullptr, 5), 0);
  EXPECT_EQ(wap_encode_text_string(nullptr, "a", -1), 0);
  EXPECT_EQ(wap_encode_long_integer(nullptr, 1), 0);
}

TEST(WapEncode, MultibyteWritesTheFewestBytes)
{
  struct {
    unsigned long value;
    const char *bytes;
  } cases[] = {{0, "00"}, {0xFF, "FF"}, {0x1234, "12 34"}, {0x01000000, "01 00 00 00"}};
  for (const auto &c : cases) {
    // Sized for the widest value the argument can hold. The returned count tells how much was
    // used: leading zero bytes are left out, but the value 0 still takes one byte and 0x01000000
    // keeps its inner zeros.
    unsigned char out[sizeof(unsigned long)] = {};
    int n = wap_encode_multibyte(c.value, out);
    EXPECT_EQ(tohex(out, (size_t)n), expect(c.bytes)) << c.value;
  }
}

TEST(WapDecode, UintvarIsReadWithinItsBounds)
{
  // The largest accepted row starts with 8F, whose low bits 15 * 2^28 just fit 32 bits; 90 would
  // add 16 * 2^28 = 2^32 and is refused. In "05 99" the first byte has no continuation bit, so the
  // second stays unread.
  struct {
    const char *bytes;
    int64_t value; // -1: refused
    int used;
  } cases[] = {
      {"00", 0, 1},
      {"7F", 127, 1},
      {"81 00", 128, 2},
      {"FF 7F", 16383, 2},
      {"05 99", 5, 1},
      {"8F FF FF FF 7F", 0xFFFFFFFF, 5},
      {"", -1, 0},                  // nothing there
      {"81", -1, 0},                // continuation bit on the last byte
      {"FF FF FF", -1, 0},          // runs past the end
      {"90 80 80 80 00", -1, 0},    // 2^32 does not fit 32 bits
      {"81 80 80 80 80 00", -1, 0}, // longer than five bytes
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> b = unhex(c.bytes);
    b.push_back(0x80); // a byte beyond the end that must not be read
    const unsigned char *p = b.data();
    // The end pointer leaves out the added byte, so a reader that ignores it would run on into
    // 0x80.
    const unsigned char *end = b.data() + b.size() - 1;
    EXPECT_EQ(wap_decode_varint(&p, end), c.value);
    // On refusal the caller's pointer stays where it was, hence 0 bytes used.
    EXPECT_EQ(p - b.data(), c.used);
  }
  const unsigned char *none = nullptr;
  EXPECT_EQ(wap_decode_varint(&none, nullptr), -1);
  EXPECT_EQ(wap_decode_varint(nullptr, nullptr), -1);
}

TEST(WapPushHeader, LayoutsAreByteExact)
{
  const std::string name = "application/x-foo";
  const std::string longname(40, 'x');
  // A charset parameter: 81 names it, and EA is 106, the UTF-8 number, with bit 7 set.
  const unsigned char utf8[] = {0x81, 0xEA};
  const unsigned char hdr[] = {0xAF, 0x84};
  // The third byte is the headers length, covering content type and application headers. For the
  // plain name it is 17 characters and a NUL, 18 = 0x12. The long name needs 40 + 1 + 2 = 43 =
  // 0x2B bytes of value, and the quote and length byte in front bring the headers length to 45 =
  // 0x2D.
  struct {
    const char *what;
    const char *name;
    int nparams, nheaders;
    std::string bytes;
  } cases[] = {
      // the automatic WAP push: transaction id 7, SI, nothing else
      {"code only", nullptr, 0, 0, expect("07 06 01 AE")},
      {"code with charset", nullptr, 2, 0, expect("07 06 04 03 AE 81 EA")},
      {"code with a header", nullptr, 0, 2, expect("07 06 03 AE AF 84")},
      {"code with both", nullptr, 2, 2, expect("07 06 06 03 AE 81 EA AF 84")},
      {"name", name.c_str(), 0, 0, expect("07 06 12 ") + " " + text_hex(name) + " 00"},
      // a value length above 30 takes the quote and a uintvar
      {"long name with charset", longname.c_str(), 2, 0,
       expect("07 06 2D 1F 2B") + " " + text_hex(longname) + " 00 81 EA"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Buf b;
    wsp_buildheader_push(&b.v, 7, WSP_CT_APPL_SIC, c.name, c.nparams, utf8, c.nheaders, hdr);
    EXPECT_EQ(b.hexed(), c.bytes);
  }
}

TEST(WapPushHeader, HeadersOf128BytesAndMoreGetATwoByteLength)
{
  // The length 201 is 1 * 128 + 73, and 73 is 0x49; a length written in one byte would lose the
  // upper group.
  std::vector<uint8_t> headers(200, 0x61);
  Buf b;
  wsp_buildheader_push(&b.v, 1, WSP_CT_APPL_SIC, nullptr, 0, nullptr, (int)headers.size(), headers.data());
  // 1 byte of content type + 200 header bytes = 201 = uintvar 81 49
  ASSERT_EQ(b.v.len, 2u + 2 + 1 + 200);
  EXPECT_EQ(tohex(b.v.ptr, 5), expect("01 06 81 49 AE"));
}

TEST(WapOpaque, DatesBecomeDigitPairs)
{
  // Characters other than digits are skipped, and the rest are packed two to a byte after C3 and a
  // byte count. 2026-12-05T07:03:00Z has 14 digits, so seven bytes; the last is 00 and is dropped,
  // which leaves 06 as the count. At midnight three zero bytes go and four remain.
  struct {
    const char *date;
    const char *bytes;
  } cases[] = {
      {"2026-12-05T07:03:00Z", "C3 06 20 26 12 05 07 03"},
      {"20261205070300", "C3 06 20 26 12 05 07 03"},
      {"2026-12-05T00:00:00Z", "C3 04 20 26 12 05"}, // trailing zero bytes dropped
      {"2026-12-05T07:03:01Z", "C3 07 20 26 12 05 07 03 01"},
      {"12345", "C3 02 12 34"}, // a digit without partner is dropped
      {"", "C3 00"},
      {"no digits", "C3 00"},
  };
  for (const auto &c : cases) {
    Buf b;
    wap_addopaque2(&b.v, c.date, -1);
    EXPECT_EQ(b.hexed(), expect(c.bytes)) << c.date;
  }
  Buf b;
  wap_addopaque2(&b.v, "2026-12-05", 4); // only the given length counts
  EXPECT_EQ(b.hexed(), expect("C3 02 20 26"));
  // A null date adds nothing, unlike an empty one, which still writes C3 00. The length stays at
  // the four bytes written before.
  wap_addopaque(&b.v, nullptr);
  EXPECT_EQ(b.v.len, 4u);
}

TEST(WapHref, SchemePrefixesBecomeTokens)
{
  struct {
    const char *href;
    int base;
    int token;
    const char *rest;
  } cases[] = {
      {"https://www.example.com/", 0x0B, 0x0F, "example.com/"},
      {"https://example.com/", 0x0B, 0x0E, "example.com/"},
      {"http://www.example.com/", 0x0B, 0x0D, "example.com/"},
      {"http://example.com/", 0x0B, 0x0C, "example.com/"},
      {"ftp://example.com/", 0x0B, 0x0B, "ftp://example.com/"},
      {"HTTP://example.com/", 0x0B, 0x0B, "HTTP://example.com/"}, // case-sensitive
      {"", 0x0B, 0x0B, ""},
      {"https://www.example.com/", 0x08, 0x0C, "example.com/"},
      {"wap.example.com", 0x08, 0x08, "wap.example.com"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.href);
    Buf b;
    wap_appendhref(&b.v, c.href, c.base);
    char tok[3];
    snprintf(tok, sizeof tok, "%02X", c.token);
    // The token is followed by 03, which opens an inline string that runs to the closing 00.
    std::string want = quztest::cat(tok, " 03");
    // An empty rest would leave two spaces in the expected hex, so the text is added only when
    // there is some.
    if (c.rest[0] != 0)
      want += quztest::cat(" ", text_hex(c.rest));
    want += " 00";
    EXPECT_EQ(b.hexed(), want);
  }
  Buf b;
  // A null href writes not even the token, while an empty one gives the base token and an empty
  // string.
  wap_appendhref(&b.v, nullptr, 0x0B);
  EXPECT_EQ(b.v.len, 0u);
}

// The test framework builds a new fixture for each test, so changes to w do not carry over. Within
// one test they do, and several tests rely on that to go from SI to SL.
struct PushFixture : ::testing::Test {
  wapdata_t *w = wapdata_create2(CHARCODE_UTF8);
  ~PushFixture() override { wapdata_free(w); }
  // Fills in the fields an SI document can carry. The strings are xstrdup copies handed over to w;
  // the tests do not free them.
  void full_si()
  {
    w->id = 7;
    w->pushtype = WAP_PUSHTYPE_SI;
    w->action = 0x08;
    vbuf_append(&w->href, "https://www.example.com/news");
    w->si_id = xstrdup("id-1");
    w->si_created = xstrdup("2026-12-05T07:03:00Z");
    w->si_expires = xstrdup("2026-12-06T00:00:00Z");
    w->si_desc = xstrdup("Hello");
  }
};

TEST_F(PushFixture, DescriptionDefaults)
{
  EXPECT_EQ(w->charset, 106);
  wapdata_t *plain = wapdata_create();
  // -1 means that no action is set; DocumentsAreByteExact shows that its token is then left out. 0
  // would not do as that mark, since the field holds a raw token byte.
  EXPECT_EQ(plain->action, -1);
  EXPECT_EQ(plain->charset, 4);
  EXPECT_EQ(plain->id, 0);
  EXPECT_EQ(plain->pushtype, 0);
  EXPECT_EQ(plain->si_desc, nullptr);
  EXPECT_EQ(plain->href.len, 0u);
  wapdata_free(plain);
  wapdata_t *latin = wapdata_create2(CHARCODE_LATIN1);
  EXPECT_EQ(latin->charset, 4);
  wapdata_free(latin);
  wapdata_free(nullptr);
}

TEST_F(PushFixture, EmptyServiceIndication)
{
  wapdata_t *empty = wapdata_create();
  Buf b;
  wap_builddata_push(&b.v, 2, 5, empty);
  // The head is version 2, public id 5, charset 4 and an empty string table. Tag bytes carry
  // flags: 45 is 05 with content (40), C6 is 06 with attributes (80) and content. The href stays
  // as an empty string, and the three 01 bytes close the attribute list, the indication and the si
  // element.
  EXPECT_EQ(b.hexed(), expect("02 05 04 00 45 C6 0B 03 00 01 01 01"));
  wapdata_free(empty);
}

TEST_F(PushFixture, DocumentsAreByteExact)
{
  full_si();
  Buf si;
  wap_builddata_push(&si.v, 2, 5, w);
  // The attributes come in the order href, si-id, action, created, expires. The action is a single
  // byte that stands for name and value together, and the expiry at midnight shrinks to four date
  // bytes.
  EXPECT_EQ(si.hexed(), expect("02 05 6A 00 45 C6 0F 03") + " " + text_hex("example.com/news") +
                            " 00 11 03 " + text_hex("id-1") +
                            " 00 08 0A C3 06 20 26 12 05 07 03 10 C3 04 20 26 12 06 01 03 " + text_hex("Hello") +
                            " 00 01 01");

  w->action = 0x06;
  Buf sl;
  wap_builddata_push(&sl.v, 2, 6, w);
  // 85 is tag 05 with attributes but no content, so one 01 ends the document. The action comes
  // before the href here, and the href counts from base 08. The id, dates and text still set in w
  // do not appear.
  EXPECT_EQ(sl.hexed(), expect("02 06 6A 00 85 06 0C 03") + " " + text_hex("example.com/news") + " 00 01");

  w->action = -1;
  Buf sl2;
  wap_builddata_push(&sl2.v, 2, 6, w);
  EXPECT_EQ(sl2.hexed(), expect("02 06 6A 00 85 0C 03") + " " + text_hex("example.com/news") + " 00 01");

  // A public id that is neither 5 nor 6 gives only the four header bytes and a closing 01.
  Buf other;
  wap_builddata_push(&other.v, 1, 3, w);
  EXPECT_EQ(other.hexed(), expect("01 03 6A 00 01"));
}

TEST_F(PushFixture, ComposeChoosesTypeVersionAndPublicId)
{
  vbuf_append(&w->href, "x");
  w->id = 9;
  // The push type decides three things at once: the content type byte, the WBXML version and the
  // public id. MMS shares public id 5 with SI but has version 4. The value 3 matches none of the
  // named types and gets the fallback, FF with version 1 and public id 3.
  struct {
    int pushtype;
    const char *head;
  } cases[] = {
      {WAP_PUSHTYPE_SI, "09 06 04 03 AE 81 EA 02 05 6A 00 45 C6"},
      {WAP_PUSHTYPE_SL, "09 06 04 03 B0 81 EA 02 06 6A 00 85"},
      {WAP_PUSHTYPE_MMS, "09 06 04 03 BE 81 EA 04 05 6A 00 45 C6"},
      {3, "09 06 04 03 FF 81 EA 01 03 6A 00 01"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pushtype);
    w->pushtype = c.pushtype;
    Buf b;
    wap_composepush(&b.v, w);
    std::string want = expect(c.head);
    // Only the start is compared, since the href and the closing bytes follow it.
    EXPECT_EQ(b.hexed().substr(0, want.size()), want);
  }
}

/* ---- against real decoders ------------------------------------------------ */

TEST_F(PushFixture, WiresharkDecodesComposedPushes)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed for this test";
  full_si();
  Buf si;
  wap_composepush(&si.v, w);
  std::string verbose = wsptest::tshark_push(bytes(&si.v));
  EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
  // The headers length of 4 is made up of the value length byte, the content type and the two
  // charset bytes.
  EXPECT_EQ(wsptest::tshark_push_fields(bytes(&si.v), "-e wsp.TID -e wsp.pdu_type -e wsp.headers_length "
                                                      "-e wsp.header.content_type -e wsp.parameter.charset"),
            "0x07;0x06;4;application/vnd.wap.sic;UTF-8");
  // The href shows up in two pieces because the decoder prints the prefix token and the inline
  // rest separately.
  for (const char *rendered : {"<si>", "href='https://www.'", "'example.com/news'", "si-id=", "'id-1'",
                               "action='signal-high'", "%DateTime: 2026-12-05T07:03:00Z",
                               "%DateTime: 2026-12-06T00:00:00Z", "'Hello'", "</indication>", "</si>"})
    EXPECT_NE(verbose.find(rendered), std::string::npos) << rendered << "\n" << verbose;

  w->pushtype = WAP_PUSHTYPE_SL;
  // The same field is read against the SL token set here, where 07 is "cache".
  w->action = 0x07;
  Buf sl;
  wap_composepush(&sl.v, w);
  verbose = wsptest::tshark_push(bytes(&sl.v));
  EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
  EXPECT_NE(verbose.find("Content-Type: application/vnd.wap.slc"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("action='cache'"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("href='https://www.'"), std::string::npos) << verbose;
}

TEST_F(PushFixture, WiresharkDecodesTheAutomaticPushAndLongHeaders)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed for this test";
  vbuf_append(&w->href, "http://example.org/a");
  w->si_desc = xstrdup("Look");
  // What the engine's automatic push writes: a bare SI header, then SI.
  Buf pdu;
  wsp_buildheader_push(&pdu.v, 7, WSP_CT_APPL_SIC, nullptr, 0, nullptr, 0, nullptr);
  wap_builddata_push(&pdu.v, 2, 5, w);
  std::string verbose = wsptest::tshark_push(bytes(&pdu.v));
  EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
  EXPECT_NE(verbose.find("href='http://'"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("'Look'"), std::string::npos) << verbose;

  // An application header of 160 bytes: the headers length is 2 bytes.
  std::string value(150, 'v');
  // Name and value each end in a NUL: 10 + 1 + 150 + 1 = 162 bytes. With the content type byte the
  // headers length is 163, beyond the 127 that one uintvar byte can hold.
  std::vector<uint8_t> headers;
  for (const std::string &s : {std::string("X-Quz-Note"), value}) {
    headers.insert(headers.end(), s.begin(), s.end());
    headers.push_back(0);
  }
  Buf longpdu;
  wsp_buildheader_push(&longpdu.v, 8, WSP_CT_APPL_SIC, nullptr, 0, nullptr, (int)headers.size(),
                       headers.data());
  wap_builddata_push(&longpdu.v, 2, 5, w);
  verbose = wsptest::tshark_push(bytes(&longpdu.v));
  EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
  EXPECT_NE(verbose.find("Headers Length: " + std::to_string(1 + headers.size())), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("X-Quz-Note: " + value), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("'Look'"), std::string::npos) << verbose;
}

TEST_F(PushFixture, Wbxml2xmlReadsTheDocuments)
{
  ASSERT_TRUE(wsptest::have_wbxml2xml()) << "wbxml2xml (libwbxml2-utils) is needed for this test";
  full_si();
  Buf si;
  wap_builddata_push(&si.v, 2, 5, w);
  // The decoder fills the dropped zero bytes in again: the expiry went out as four bytes and comes
  // back with T00:00:00Z.
  EXPECT_EQ(wsptest::wbxml2xml(si.v.ptr, si.v.len),
            "<?xml version=\"1.0\"?><!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
            "\"http://www.wapforum.org/DTD/si.dtd\"><si><indication href=\"https://www.example.com/news\" "
            "si-id=\"id-1\" action=\"signal-high\" created=\"2026-12-05T07:03:00Z\" "
            "si-expires=\"2026-12-06T00:00:00Z\">Hello</indication></si>");

  // From here on the same description is written as SL, where 06 reads as execute-high.
  w->action = 0x06;
  Buf sl;
  wap_builddata_push(&sl.v, 2, 6, w);
  EXPECT_EQ(wsptest::wbxml2xml(sl.v.ptr, sl.v.len),
            "<?xml version=\"1.0\"?><!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
            "\"http://www.wapforum.org/DTD/sl.dtd\"><sl action=\"execute-high\" "
            "href=\"https://www.example.com/news\"/>");
}

} // namespace
