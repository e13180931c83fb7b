/*
 * test_yoz.cpp - the messages of plugin processes: the encoder byte for
 * byte, each encoding read back by an independent CBOR implementation
 * (python3-cbor2), and the decoder fed with what cbor2 builds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "queuetype.h"
#include "subprocess.h"
#include "yoz.h"
#include "yrp.h"

namespace {

using quztest::hex;
using quztest::unhex;

/* What cbor2 reads in the bytes, as Python's repr. */
std::string cbor2_reads(const std::string &hexbytes)
{
  // The hex goes to Python as its own argument, sys.argv[1], so it is not pasted into the program
  // text and needs no quoting.
  auto r = quztest::run_process(
      {"env", "/usr/bin/python3", "-c", "import cbor2,sys; print(repr(cbor2.loads(bytes.fromhex(sys.argv[1]))))", hexbytes});
  // An EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a function
  // that returns a string. After a failed run the caller still gets whatever was printed, and its
  // own comparison then fails as well.
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  // print() ends its output with a newline, which must go because callers compare the whole string
  // with ==.
  if (!r.out.empty() && r.out.back() == '\n')
    r.out.pop_back();
  return r.out;
}

/* The bytes cbor2 writes for a Python expression, in hex. */
std::string cbor2_writes(const std::string &expr)
{
  // The expression is evaluated in Python and must yield bytes, as .hex() is called on its value;
  // "cbor2.dumps({'a': 1})" gives "a1616101". The script imports cbor2 and CBORTag, so an
  // expression can use both names directly.
  auto r = quztest::run_process({"env", "/usr/bin/python3", "-c",
                                 "import cbor2,sys\nfrom cbor2 import CBORTag\nprint(eval(sys.argv[1]).hex())", expr});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  if (!r.out.empty() && r.out.back() == '\n')
    r.out.pop_back();
  return r.out;
}

// Holds copies of what a test compares, so that it outlives the message that encode() frees.
struct Encoded {
  std::string hexbytes;
  std::string log;
};

// Takes over the message: d is freed here and the caller must not touch it afterwards. A message
// that cannot be encoded gives the word "NULL" in hexbytes, which no byte dump can equal, so a
// test can expect the failure like any other result.
Encoded encode(yoz_data_t *d, int loglevel = 5)
{
  size_t n = 0;
  unsigned char *b = yoz_serialize(d, &n, loglevel);
  Encoded e;
  if (b != nullptr)
    e.hexbytes = hex(b, n, quztest::HexCase::upper, " ");
  else
    e.hexbytes = "NULL";
  // The log text lives inside the message, so it is copied after yoz_serialize() has filled it and
  // before yoz_data_free() below.
  e.log = vbuf_notnull(&d->logmsg);
  free(b);
  yoz_data_free(d);
  return e;
}

// The expected bytes are written with spaces for the reader; without them a search can join a
// key's bytes directly to those of its value.
std::string nospace(std::string s)
{
  std::string out;
  for (char c : s)
    if (c != ' ')
      out += c;
  return out;
}

// Hands the values to the message in the order given, which is also the order in which they are
// encoded. Tests free neither the values nor the message, since encode() ends the message's life.
yoz_data_t *with_args(std::initializer_list<yoz_named_value_t *> values)
{
  yoz_data_t *d = yoz_data_create(YOZ_CMD_NOOP);
  d->args = yoz_list_create();
  for (auto *v : values)
    pbuf_append(d->args, v);
  return d;
}

/* "args" key and the indefinite map around the entries. */
const std::string kArgs = "BF 64 61 72 67 73 BF ";

TEST(YozEncode, ByteExactTable)
{
  // message is built together with the table and used up by the one encode() call in the loop, so
  // a row cannot be encoded twice.
  struct Case {
    const char *what;
    yoz_data_t *message;
    std::string bytes;
    std::string python;
    std::string log;
  };
  // YOZ_CMD_NOOP leaves no "cmd" key in the bytes, so the expected rows show the field under test
  // alone.
  auto result = [](int v) {
    yoz_data_t *d = yoz_data_create(YOZ_CMD_NOOP);
    d->result = v;
    return d;
  };
  auto route = [] {
    yoz_data_t *d = yoz_data_create(YOZ_CMD_NOOP);
    vbuf_append(&d->route, "abc");
    return d;
  };
  // A string entry with a key but no value: the encoder is to leave out key and value together,
  // not to write an empty string.
  yoz_named_value_t *empty_string = yoz_named_value_create();
  empty_string->valuetype = YOZ_TYPE_STRING;
  vbuf_append(&empty_string->key, "e");
  yoz_named_value_t *empties = yoz_named_value_create();
  empties->valuetype = YOZ_TYPE_ARRAY;
  vbuf_append(&empties->key, "a");
  empties->values = yoz_list_create();
  // The array's single element has two bytes, but the first is NUL, so as text it is empty. With
  // nothing to write for it the array "a" is dropped too, and the row expects just 'k': 24.
  yoz_named_value_t *nul_first = yoz_named_value_create();
  nul_first->valuetype = YOZ_TYPE_STRING;
  // The explicit length is needed because the literal starts with NUL; an append that measured the
  // string would see nothing.
  vbuf_append2(&nul_first->strvalue, "\0x", 2);
  pbuf_append(empties->values, nul_first);
  // How the bytes come about: "result" has a fixed 32-bit form, so 5 is 1A 00 00 00 05 although
  // one byte would hold it. Entries take the shortest form for values from 0 up, 300 being 19 01
  // 2C (1 * 256 + 44), but negatives use eight bytes: CBOR stores -1 - n, so -5 is 3B with 4
  // behind it. A string entry is a byte string (43), while the route field is a text string (63).
  std::vector<Case> cases = {
      {"exit", yoz_data_create(YOZ_CMD_EXIT), "BF 63 63 6D 64 02 FF", "{'cmd': 2}", "{ \"cmd\": 2 }"},
      {"result -1", result(-1), "BF 66 72 65 73 75 6C 74 3A 00 00 00 00 FF", "{'result': -1}", "{ \"result\": -1 }"},
      {"result 5", result(5), "BF 66 72 65 73 75 6C 74 1A 00 00 00 05 FF", "{'result': 5}", "{ \"result\": 5 }"},
      {"int64 300", with_args({yoz_named_value_create_int("n", 300)}), kArgs + "61 6E 19 01 2C FF FF",
       "{'args': {'n': 300}}", "{ \"args\": { \"n\": 300 } }"},
      {"int64 -5", with_args({yoz_named_value_create_int("n", -5)}), kArgs + "61 6E 3B 00 00 00 00 00 00 00 04 FF FF",
       "{'args': {'n': -5}}", "{ \"args\": { \"n\": -5 } }"},
      {"string value", with_args({yoz_named_value_create_string("s", "abc", -1)}), kArgs + "61 73 43 61 62 63 FF FF",
       "{'args': {'s': b'abc'}}", "{ \"args\": { \"s\": \"abc\" } }"},
      {"text field", route(), "BF 65 72 6F 75 74 65 63 61 62 63 FF", "{'route': 'abc'}", "{ \"route\": \"abc\" }"},
      {"empty map", with_args({yoz_named_value_create_map("m", -1)}), kArgs + "61 6D BF FF FF FF", "{'args': {'m': {}}}",
       "{  }"},
      {"empty string and empty array left out", with_args({empty_string, empties, yoz_named_value_create_int("k", 24)}),
       kArgs + "61 6B 18 18 FF FF", "{'args': {'k': 24}}", "{ \"args\": { \"k\": 24 } }"},
  };
  for (auto &c : cases) {
    Encoded e = encode(c.message);
    EXPECT_EQ(e.hexbytes, c.bytes) << c.what;
    // The second check reads the same bytes with cbor2, so a mistake shared by the encoder and the
    // expected hex does not pass unseen.
    EXPECT_EQ(cbor2_reads(nospace(e.hexbytes)), c.python) << c.what;
    EXPECT_EQ(e.log, c.log) << c.what;
  }
}

TEST(YozEncode, WidthsAndFieldOrder)
{
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
  d->status = 300; // beyond a byte: the 32-bit form
  // The mask takes the eight-byte form whatever its size: 0x202 is 2 * 256 + 2 = 514 and is
  // expected below as 1B 00 00 00 00 00 00 02 02.
  d->function_mask = 0x202;
  // Set before function_name and plugin_arg but expected after them: the order on the wire is the
  // encoder's own and not that of the assignments.
  d->error_code = -2;
  vbuf_append(&d->function_name, "route");
  vbuf_append2(&d->plugin_arg, "ab\0cd", 5); // text ends at the NUL
  d->args = yoz_list_create();
  // The values stand on both sides of each change of width: 23 fits in the initial byte, 24 needs
  // one more, 256 needs two, 65536 four and 4294967296 eight. They share the key "v" on purpose;
  // the encoder writes repeated keys one after the other and does not merge them.
  for (int64_t v : {0LL, 23LL, 24LL, 255LL, 256LL, 65535LL, 65536LL, 4294967295LL, 4294967296LL, -1LL})
    pbuf_append(d->args, yoz_named_value_create_int("v", v));
  Encoded e = encode(d);
  // A Python dict keeps the last of several equal keys, so only -1 is left of the ten values here.
  // The other nine are checked in the hex further down.
  EXPECT_EQ(cbor2_reads(nospace(e.hexbytes)),
            "{'cmd': 4, 'status': 300, 'function_mask': 514, 'function_name': 'route', 'plugin_arg': 'ab', "
            "'error_code': -2, 'args': {'v': -1}}");
  // Pins the start of the message: 66 and 6D announce keys of 6 and 13 letters, and status 300
  // appears as 1A 00 00 01 2C.
  std::string want = "BF 63 63 6D 64 04 66 73 74 61 74 75 73 1A 00 00 01 2C 6D 66 75 6E 63 74 69 6F 6E 5F 6D 61 73 "
                     "6B 1B 00 00 00 00 00 00 02 02";
  EXPECT_EQ(e.hexbytes.substr(0, want.size()), want);
  EXPECT_NE(e.hexbytes.find("61 76 00 61 76 17 61 76 18 18 61 76 18 FF 61 76 19 01 00 61 76 19 FF FF 61 76 1A 00 01 "
                            "00 00 61 76 1A FF FF FF FF 61 76 1B 00 00 00 01 00 00 00 00 61 76 3B 00 00 00 00 00 00 "
                            "00 00"),
            std::string::npos)
      << e.hexbytes;
}

TEST(YozEncode, NoneFailsTheMessageAndEndsAnArray)
{
  // A value fresh from yoz_named_value_create() has no type. As a direct entry of a map it makes
  // the whole message fail, and yoz_serialize() returns null.
  yoz_data_t *d = with_args({yoz_named_value_create()});
  EXPECT_EQ(encode(d).hexbytes, "NULL");

  yoz_named_value_t *array = yoz_named_value_create();
  array->valuetype = YOZ_TYPE_ARRAY;
  vbuf_append(&array->key, "a");
  array->values = yoz_list_create();
  pbuf_append(array->values, yoz_named_value_create_int("", 1));
  // Inside an array the same untyped value acts as an end mark: the 1 before it is written, the 2
  // after it is not, and the message itself still succeeds. The log must stop at the same place as
  // the bytes.
  pbuf_append(array->values, yoz_named_value_create());
  pbuf_append(array->values, yoz_named_value_create_int("", 2));
  Encoded e = encode(with_args({array}));
  EXPECT_EQ(cbor2_reads(nospace(e.hexbytes)), "{'args': {'a': [1]}}");
  EXPECT_EQ(e.log, "{ \"args\": { \"a\": [ \"\": 1 ] } }");
}

class YozQe : public ::testing::Test {
protected:
  // Static, so gtest runs it once before the first test of the suite and not before each one.
  static void SetUpTestSuite() { yrp_init_options(); }
};

TEST_F(YozQe, DefaultsAndRepeatedKeys)
{
  struct Case {
    std::vector<std::pair<int, const char *>> options;
    std::string python_contains;
    bool smppoption;
  };
  // The first row adds neither MSGCLASS nor CHARCODE and still expects 1 and 0, the defaults. In
  // the second MSGCLASS 3 replaces the default, and the two SMPPOPTION values, though added apart,
  // are gathered into one list in the order they were added.
  std::vector<Case> cases = {
      {{}, "'MSGCLASS': 1, 'CHARCODE': 0", false},
      {{{YRP_KEY_SMPPOPTION, "1403:01"}, {YRP_KEY_MSGCLASS, "3"}, {YRP_KEY_SMPPOPTION, "1404:02"}},
       "'MSGCLASS': 3, 'CHARCODE': 0, 'SMPPOPTION': ['1403:01', '1404:02']", true},
  };
  for (auto &c : cases) {
    QE *qe = qe_create();
    for (auto &[key, value] : c.options) {
      // Added as an integer, so the encoding carries 3 and not the text '3', and the expected
      // Python form has no quotes around it.
      if (key == YRP_KEY_MSGCLASS)
        qe_option_addint(qe, key, atoi(value));
      else
        qe_option_add(qe, key, value);
    }
    qe_option_add(qe, 3000, "x"); // a key without keyword
    yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
    d->qe_client = qe;
    Encoded e = encode(d);
    std::string py = cbor2_reads(nospace(e.hexbytes));
    // The two braces close the entry's map and the message, so the listed options must be the last
    // thing in it. A further option behind them would make this search fail.
    EXPECT_NE(py.find(c.python_contains + "}}"), std::string::npos) << py;
    // A key without a keyword is named by its number in hex: 3000 is 11 * 256 + 184, hence 0xbb8.
    EXPECT_NE(py.find("'0xbb8': 'x'"), std::string::npos) << py;
    EXPECT_EQ(py.find("SMPPOPTION") != std::string::npos, c.smppoption) << py;
    EXPECT_NE(e.log.find("\"MSGCLASS\": "), std::string::npos) << e.log;
    if (c.smppoption) {
      EXPECT_NE(e.log.find("\"SMPPOPTION\": [ \"1403:01\", \"1404:02\" ]"), std::string::npos) << e.log;
    }
    // The message only borrows the entry: encode() has freed the message by now, and the entry is
    // still the test's to free.
    qe_free0(qe);
  }
}

// An entry's text options follow the same rule: a Latin-1 message is a
// byte string that the plugin process can read.
TEST_F(YozQe, Latin1OptionGoesAsBytes)
{
  QE *qe = qe_create();
  // FC cannot begin a UTF-8 sequence, so this text does not qualify as a CBOR text string.
  qe_option_add(qe, YRP_KEY_MESSAGE, "Gr\xFC\xDF Gott");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670123456");
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
  d->qe_client = qe;
  Encoded e = encode(d);
  std::string py = cbor2_reads(nospace(e.hexbytes));
  // Python's repr writes the byte FC as the four characters \xfc, so the backslash is doubled in
  // the C++ literal. DESTADDR in the same entry stays a text string: the choice is made for each
  // option and not for the message.
  EXPECT_NE(py.find("'MESSAGE': b'Gr\\xfc\\xdf Gott'"), std::string::npos) << py;
  EXPECT_NE(py.find("'DESTADDR': '4670123456'"), std::string::npos) << py;
  qe_free0(qe);
}

TEST(YozEncode, PasswordsMaskedInTheLogOnly)
{
  // Passwords are placed at three depths: directly in a list, in the map of the database profile,
  // and in a map nested in a list. Masking must reach each of them.
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
  d->connector = yoz_list_create();
  pbuf_append(d->connector, yoz_named_value_create_string("name", "c1", -1));
  pbuf_append(d->connector, yoz_named_value_create_string("password", "s3cret", -1));
  d->dbprofile = yoz_named_value_create_map("dbprofile", -1);
  pbuf_append(d->dbprofile->values, yoz_named_value_create_string("password", "dbpw", -1));
  d->connectors = yoz_list_create();
  yoz_named_value_t *c = yoz_named_value_create_map("c1", -1);
  pbuf_append(c->values, yoz_named_value_create_string("password", "other", -1));
  pbuf_append(d->connectors, c);
  // Level 6 is needed here, since at 5 the connectors would not be in the log and their masking
  // would go untested.
  Encoded e = encode(d, 6);
  EXPECT_EQ(e.log, "{ \"cmd\": 4, \"connector\": { \"name\": \"c1\", \"password\": \"***\" }, \"dbprofile\": { "
                   "\"password\": \"***\" }, \"connectors\": { \"c1\": { \"password\": \"***\" } } }");
  // The process needs the real passwords, so the bytes must hold them unmasked.
  std::string py = cbor2_reads(nospace(e.hexbytes));
  EXPECT_EQ(py, "{'cmd': 4, 'connector': {'name': b'c1', 'password': b's3cret'}, 'dbprofile': {'password': b'dbpw'}, "
                "'connectors': {'c1': {'password': b'other'}}}");
}

TEST(YozEncode, ConnectorsRenderedOnlyAtLevelSix)
{
  // The level governs the log alone. The connectors must be in the bytes at both levels, or the
  // process would get a different message depending on how much is logged.
  for (int level : {5, 6}) {
    yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
    d->connectors = yoz_list_create();
    pbuf_append(d->connectors, yoz_named_value_create_int("n", 1));
    Encoded e = encode(d, level);
    EXPECT_EQ(e.log.find("connectors") != std::string::npos, level == 6) << e.log;
    EXPECT_NE(e.hexbytes.find("63 6F 6E 6E 65 63 74 6F 72 73"), std::string::npos);
  }
}

/* ---- decoding ---- */

yoz_data_t *decode_hex(const std::string &h)
{
  // Returns null when the bytes do not decode; otherwise the caller frees the message. The vector
  // is gone on return, so the message must hold its own copies of what it read.
  std::vector<uint8_t> b = unhex(h);
  return yoz_deserialize(b.data(), b.size());
}

// Gives null both when there is no "args" map and when the key is missing, so a test need not tell
// them apart. The result belongs to the message and ends with it.
const yoz_named_value_t *arg(const yoz_data_t *d, const char *key)
{
  return d->args != nullptr ? yoz_list_find(d->args, key) : nullptr;
}

// A reply's status travels whole: 0 to 255 in their one-byte form, any
// other value in the 32-bit form; read, a value beyond 32 bits keeps its
// sign at the range's end. A failure never becomes 0.
TEST(YozStatus, NeverCutToSuccess)
{
  // 256 is the telling row: cut to its low byte it would be 0, which reads as success. 255 is the
  // last value in the short form, 18 FF, and -1 goes as 3A 00 00 00 00, because CBOR stores -1 -
  // n.
  struct {
    int32_t status;
    const char *bytes;
    const char *python;
  } sent[] = {
      {7, "BF 66 73 74 61 74 75 73 07 FF", "{'status': 7}"},
      {255, "BF 66 73 74 61 74 75 73 18 FF FF", "{'status': 255}"},
      {256, "BF 66 73 74 61 74 75 73 1A 00 00 01 00 FF", "{'status': 256}"},
      {-1, "BF 66 73 74 61 74 75 73 3A 00 00 00 00 FF", "{'status': -1}"},
  };
  for (const auto &c : sent) {
    yoz_data_t *d = yoz_data_create(YOZ_CMD_NOOP);
    d->status = c.status;
    Encoded e = encode(d);
    EXPECT_EQ(e.hexbytes, c.bytes) << c.status;
    EXPECT_EQ(cbor2_reads(nospace(e.hexbytes)), c.python) << c.status;
    yoz_data_t *back = decode_hex(nospace(e.hexbytes));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->status, c.status);
    yoz_data_free(back);
  }
  // Cut to 32 bits, 2**32 would become 0 and 2**32 + 1 would become 1. Both are held at INT32_MAX
  // instead, and -2**32 at INT32_MIN, so a failure stays a failure and keeps its sign.
  struct {
    const char *python;
    int32_t status;
  } read[] = {
      {"2**8", 256},         {"2**32", INT32_MAX},        {"2**32 + 1", INT32_MAX},
      {"-2**32", INT32_MIN}, {"2**63 - 1", INT32_MAX},    {"-3", -3},
  };
  for (const auto &c : read) {
    SCOPED_TRACE(c.python);
    // The same number is put in three fields, so that one pass proves the limit for status, result
    // and error_code alike.
    std::string expr = std::string("cbor2.dumps({'cmd': 5, 'status': ") + c.python + ", 'result': " + c.python +
                       ", 'error_code': " + c.python + "})";
    yoz_data_t *d = decode_hex(cbor2_writes(expr));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->result, c.status);
    EXPECT_EQ(d->error_code, c.status);
    yoz_data_free(d);
  }
}

// A text field or an entry's text option is a text string only when it is
// UTF-8; ISO-8859-1 bytes (or any other bytes) go as a byte string, which
// cbor2 and our own decoder read, where an invalid text string made the
// whole message undecodable.
TEST(YozText, NonUtf8TextGoesAsBytes)
{
  // The low digit of type is the length in bytes, not in characters: the UTF-8 "caf\xC3\xA9" has
  // four letters but five bytes, hence 65. The last four rows look like UTF-8 and are not: a lead
  // byte without its follower, "/" stretched to two bytes, U+D800, and U+110000, which lies one
  // past the highest code point.
  struct {
    const char *what;
    std::string text;
    const char *type; // the initial byte's major type: 4 text, 2 bytes
    const char *python;
  } cases[] = {
      {"ASCII", "abc", "63", "'abc'"},
      {"UTF-8", "caf\xC3\xA9", "65", "'café'"},
      {"UTF-8, four bytes", "\xF0\x9F\x98\x80", "64", "'\xF0\x9F\x98\x80'"},
      {"ISO-8859-1", "caf\xE9", "44", "b'caf\\xe9'"},
      {"a cut sequence", "ab\xC3", "43", "b'ab\\xc3'"},
      {"an overlong slash", "\xC0\xAF", "42", "b'\\xc0\\xaf'"},
      {"a surrogate", "\xED\xA0\x80", "43", "b'\\xed\\xa0\\x80'"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "44", "b'\\xf4\\x90\\x80\\x80'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
    // Each of the six text fields gets the same text, so a field that skipped the UTF-8 check
    // would show up under its own key.
    vbuf_t *fields[] = {&d->filename, &d->plugin_arg, &d->route, &d->route_data, &d->error_message, &d->tpdu};
    for (vbuf_t *f : fields)
      vbuf_append2(f, c.text.data(), (int)c.text.size());
    Encoded e = encode(d);
    std::string hexbytes = nospace(e.hexbytes);
    // The value is searched directly behind the letters of its key, initial byte included, so that
    // the wrong string type fails even though the content would match.
    std::string value = std::string(c.type) + hex(c.text.data(), c.text.size(), quztest::HexCase::upper);
    for (const char *key : {"filename", "plugin_arg", "route", "route_data", "error_message", "tpdu"}) {
      std::string k = hex(key, strlen(key), quztest::HexCase::upper);
      EXPECT_NE(hexbytes.find(k + value), std::string::npos) << key << " " << hexbytes;
    }
    std::string py = cbor2_reads(hexbytes);
    EXPECT_NE(py.find(std::string("'route': ") + c.python), std::string::npos) << py;
    // Whichever string type was chosen, the decoder must return the same bytes, so the receiver
    // need not know which one was used.
    yoz_data_t *back = decode_hex(hexbytes);
    ASSERT_NE(back, nullptr) << hexbytes;
    vbuf_t *read[] = {&back->filename, &back->plugin_arg, &back->route, &back->route_data, &back->error_message,
                      &back->tpdu};
    for (vbuf_t *f : read)
      EXPECT_EQ(std::string(vbuf_notnull(f), f->len), c.text);
    yoz_data_free(back);
  }
}

TEST(YozDecode, Cbor2BuiltMessages)
{
  // Beyond plain values this covers a text field sent as a byte string (route), a key the decoder
  // does not know, which must be skipped without failing the message, and integers of different
  // sizes, as cbor2 writes the shortest form: -300 is 39 01 2B, that is -1 - 299.
  yoz_data_t *d = decode_hex(cbor2_writes(
      "cbor2.dumps({'cmd': 13, 'status': 3, 'result': -7, 'function_mask': 2**40 + 2, 'route': b'r', 'tpdu': '0011', "
      "'error_code': 70000, 'unknown': 1, 'args': {'u8': 200, 'u16': 300, 'u32': 70000, 'u64': 2**40, 'n8': -1, "
      "'n16': -300, 'n32': -70000, 'n64': -2**40, 'b': b'by\\x00tes', 't': 'text', 'arr': [1, 'x', {'k': 'v'}], "
      "'password': 'pw'}})"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->cmd, YOZ_CMD_CALL_DLL_FUNC_RESP);
  EXPECT_EQ(d->status, 3);
  EXPECT_EQ(d->result, -7);
  EXPECT_EQ(d->error_code, 70000);
  EXPECT_EQ(d->function_mask, (1ULL << 40) + 2);
  EXPECT_STREQ(vbuf_notnull(&d->route), "r");
  EXPECT_STREQ(vbuf_notnull(&d->tpdu), "0011");
  struct Want {
    const char *key;
    int64_t value;
  };
  // Whatever width an integer had on the wire, it arrives as one type, so users of the list need
  // to handle only YOZ_TYPE_INT64.
  for (auto w : {Want{"u8", 200}, Want{"u16", 300}, Want{"u32", 70000}, Want{"u64", 1LL << 40}, Want{"n8", -1},
                 Want{"n16", -300}, Want{"n32", -70000}, Want{"n64", -(1LL << 40)}}) {
    const yoz_named_value_t *v = arg(d, w.key);
    ASSERT_NE(v, nullptr) << w.key;
    EXPECT_EQ(v->valuetype, YOZ_TYPE_INT64) << w.key;
    EXPECT_EQ(v->int64value, w.value) << w.key;
  }
  const yoz_named_value_t *b = arg(d, "b");
  ASSERT_NE(b, nullptr);
  // Compared by length, because the value has a NUL in the middle; as a C string it would end
  // after "by".
  EXPECT_EQ(std::string(b->strvalue.ptr, b->strvalue.len), std::string("by\0tes", 6));
  const yoz_named_value_t *arr = arg(d, "arr");
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(arr->valuetype, YOZ_TYPE_ARRAY);
  ASSERT_EQ(pbuf_size(arr->values), 3);
  EXPECT_EQ(static_cast<yoz_named_value_t *>(pbuf_getat(arr->values, 2))->valuetype, YOZ_TYPE_MAP);
  std::string log = vbuf_notnull(&d->logmsg);
  // rfind with position 0 tests for a prefix. The log follows the order of the incoming keys, and
  // "unknown", which came between error_code and args, must leave no trace in it.
  EXPECT_EQ(log.rfind("{ \"cmd\": 13, \"status\": 3, \"result\": -7, \"function_mask\": 1099511627778, \"route\": "
                      "\"r\", \"tpdu\": \"0011\", \"error_code\": 70000, \"args\": { \"u8\": 200",
                      0),
            0u)
      << log;
  // The decoder masks passwords in its log just as the encoder does, so what a process sends back
  // is not exposed either.
  EXPECT_NE(log.find("\"password\": \"***\""), std::string::npos) << log;
  EXPECT_EQ(log.find("pw\""), std::string::npos) << log;
  yoz_data_free(d);
}

TEST(YozDecode, IndefiniteForms)
{
  // An indefinite map with an indefinite text value and an indefinite
  // byte string inside an indefinite "args" map.
  yoz_data_t *d = decode_hex("BF 63 63 6D 64 01 65 72 6F 75 74 65 7F 61 61 62 62 63 FF "
                             "64 61 72 67 73 BF 61 78 5F 41 01 42 02 03 FF FF FF");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->cmd, YOZ_CMD_ALIVE);
  // The value came in two chunks, "a" and "bc", between 7F and FF, and must be joined into one
  // string. The bytes of "x" below are joined the same way from 01 and 02 03.
  EXPECT_STREQ(vbuf_notnull(&d->route), "abc");
  const yoz_named_value_t *x = arg(d, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(std::string(x->strvalue.ptr, x->strvalue.len), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(cbor2_reads("bf63636d6401ff"), "{'cmd': 1}");
  yoz_data_free(d);
}

TEST(YozDecode, HostileInput)
{
  // kept and absent may be null, in which case the row makes no claim about that key.
  struct Case {
    const char *what;
    std::string hexbytes;
    bool decodes;
    const char *kept;   // an args key that survives
    const char *absent; // an args key that is dropped
  };
  std::string deep = cbor2_writes("cbor2.dumps({'args': {'deep': 0}})");
  // The encoding ends in 00 for the value 0. Dropping these two digits leaves a map that still
  // waits for the value of "deep", and the nested arrays are put there.
  deep = deep.substr(0, deep.size() - 2); // the 0 becomes the nested arrays
  std::string nested;
  // 81 is an array of one element, so each repeat opens one more level. A decoder that recursed
  // without a limit would use up its stack on this.
  for (int i = 0; i < 10000; i++)
    nested += "81";
  // The message map and the args map count as levels 1 and 2, so nest(30) reaches exactly 32 and
  // nest(31) goes one too far. An inner container adds a level as well: nest(29, "80") is 2 + 29 +
  // 1 = 32.
  auto nest = [](int levels, const char *inner = "00") {
    std::string s = "a1 64 61 72 67 73 a1 61 64 "; // {"args": {"d": ...}} : two levels
    for (int i = 0; i < levels; i++)
      s += "81 ";
    return s + inner;
  };
  // Two outcomes are kept apart: malformed bytes, excess depth or a top value that is not a map
  // refuse the whole message, while a well-formed value of an unsuitable type or range is dropped
  // and its neighbours stay. The huge array announces 2^32 elements with none following, so the
  // count must not be believed.
  std::vector<Case> cases = {
      {"10000 nested arrays", deep + nested + "80", false, nullptr, nullptr},
      {"32 levels", nest(30), true, "d", nullptr},
      {"33 levels", nest(31), false, nullptr, nullptr},
      // An empty container is a level too, whether its length is given or
      // it ends with a break (as the encoder writes maps): what decoded
      // once must decode again once encoded.
      {"32 levels, the last an empty array", nest(29, "80"), true, "d", nullptr},
      {"32 levels, the last an empty indefinite map", nest(29, "bf ff"), true, "d", nullptr},
      {"33 levels, the last an empty array", nest(30, "80"), false, nullptr, nullptr},
      {"33 levels, the last an empty map", nest(30, "a0"), false, nullptr, nullptr},
      {"33 levels, the last an empty indefinite map", nest(30, "bf ff"), false, nullptr, nullptr},
      {"2^64-1 and -2^64 dropped",
       cbor2_writes("cbor2.dumps({'cmd': 5, 'result': 2**64-1, 'args': {'big': 2**64-1, 'neg': -2**64, 'ok': 1}})"),
       true, "ok", "big"},
      {"tags floats and simple values dropped",
       cbor2_writes("cbor2.dumps({'args': {'t': CBORTag(1, 5), 'f': 1.5, 'n': None, 'b': True, 'ok': 2}, "
                    "'route': 2.5})"),
       true, "ok", "t"},
      {"wrong field types", cbor2_writes("cbor2.dumps({'cmd': 'x', 'route': 5, 'args': 3, 'ok': 1})"), true, nullptr,
       nullptr},
      {"an array", cbor2_writes("cbor2.dumps([1, 2])"), false, nullptr, nullptr},
      {"an integer", "05", false, nullptr, nullptr},
      {"truncated", "BF 63 63 6D", false, nullptr, nullptr},
      {"trailing bytes", "A0 00", false, nullptr, nullptr},
      {"huge announced array", "A1 61 61 9B 00 00 00 01 00 00 00 00", false, nullptr, nullptr},
      {"stray break", "A1 61 61 FF", false, nullptr, nullptr},
      {"empty", "", false, nullptr, nullptr},
  };
  for (auto &c : cases) {
    yoz_data_t *d = decode_hex(c.hexbytes);
    EXPECT_EQ(d != nullptr, c.decodes) << c.what;
    if (d != nullptr) {
      if (c.kept != nullptr) {
        EXPECT_NE(arg(d, c.kept), nullptr) << c.what;
      }
      if (c.absent != nullptr) {
        EXPECT_EQ(arg(d, c.absent), nullptr) << c.what;
      }
      // Holds for every row that decodes, as none of them carries a usable result or route:
      // 2**64-1 does not fit, and 2.5 and 5 are not text.
      EXPECT_EQ(d->result, 0) << c.what;
      EXPECT_EQ(vbuf_length(&d->route), 0) << c.what;
    }
    // The refused rows arrive here with null, so the test relies on yoz_data_free() accepting it.
    yoz_data_free(d);
  }
}

TEST(YozDecode, RoundTripOfEveryList)
{
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL_RESP);
  d->result = 3;
  // Holds the addresses of the list pointers, so the loop can create each list inside the message
  // itself.
  pbuf_t **lists[] = {&d->qe_server, &d->dlrinfo, &d->args, &d->connector, &d->connectors, &d->groups};
  for (pbuf_t **l : lists) {
    *l = yoz_list_create();
    pbuf_append(*l, yoz_named_value_create_string("k", "v", -1));
  }
  // The database profile is a single named map and not a bare list, so it is built and checked
  // apart from the six lists.
  d->dbprofile = yoz_named_value_create_map("dbprofile", -1);
  pbuf_append(d->dbprofile->values, yoz_named_value_create_int("port", 3306));
  size_t n = 0;
  unsigned char *b = yoz_serialize(d, &n, 6);
  ASSERT_NE(b, nullptr);
  yoz_data_t *back = yoz_deserialize(b, n);
  // The bytes are released before the result is looked at, so a decoded message that still pointed
  // into them would be caught.
  free(b);
  ASSERT_NE(back, nullptr);
  pbuf_t *got[] = {back->qe_server, back->dlrinfo, back->args, back->connector, back->connectors, back->groups};
  for (pbuf_t *l : got) {
    ASSERT_NE(l, nullptr);
    ASSERT_NE(yoz_list_find(l, "k"), nullptr);
  }
  ASSERT_NE(back->dbprofile, nullptr);
  EXPECT_EQ(yoz_list_find(back->dbprofile->values, "port")->int64value, 3306);
  // The decoder's log leaves out connector, connectors, groups and dbprofile although they were
  // received, as the checks above show. The qe_server list appears under the key "qe".
  EXPECT_EQ(std::string(vbuf_notnull(&back->logmsg)),
            "{ \"cmd\": 5, \"result\": 3, \"qe\": { \"k\": \"v\" }, \"dlrinfo\": { \"k\": \"v\" }, \"args\": { "
            "\"k\": \"v\" } }");
  yoz_data_free(d);
  yoz_data_free(back);
}

} // namespace
