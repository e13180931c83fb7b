// The MMS record: address forms, setters on a tied entry, the binary
// multipart body, WSP content types, the bounded value readers and the
// record rebuilt from an entry's options.
#include <gtest/gtest.h>

#include "mms.h"
#include "queuetype.h"
#include "text_cat.h"
#include "wsp.h"
#include "wsp_test_util.h"
#include "xstring.h"
#include "xtime.h"

#include <string>
#include <vector>

using wsptest::Buf;
using wsptest::unhex;
using wsptest::tohex;

namespace {

std::string opt(QE *qe, int key)
{
  int len = 0;
  const char *v = qe_option_get2(qe, key, &len);
  return v != nullptr ? std::string(v, (size_t)len) : std::string("<none>");
}

// Lists the entry's header options in the order in which they were added, each as hex text, so
// that a test can compare the encoded bytes and the number of options in one step.
std::vector<std::string> header_options(QE *qe)
{
  std::vector<std::string> out;
  // The callback is a plain function pointer, so the lambda cannot capture anything; the vector
  // travels through the argument pointer and is cast back inside.
  qe_foreach_keyed_option(
      qe, YRP_KEY_HEADER,
      [](yrp_option_t *o, void *arg) {
        int len = 0;
        const char *b = yrp_option_get2(o, &len);
        static_cast<std::vector<std::string> *>(arg)->push_back(tohex(b, (size_t)len));
      },
      &out);
  return out;
}

// Options have to be initialised before the first entry uses them, once for the whole suite.
class MmsRecord : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
};

TEST_F(MmsRecord, AddressKindsAndTheAddressProper)
{
  struct {
    const char *address;
    yrp_addrtype_t kind;
    int length;
  } cases[] = {
      {"4917012345", YRP_ADDRTYPE_PN, 10},
      {"alice@example.com", YRP_ADDRTYPE_EMAIL, 17},
      {"10.0.0.1/TYPE=IPV4", YRP_ADDRTYPE_IPV4, 8},
      {"::1/TYPE=IPv6", YRP_ADDRTYPE_IPV6, 3},
      {"+4917/type=plmn", YRP_ADDRTYPE_PN, 5},
      {"12345/TYPE=FAX", YRP_ADDRTYPE_NONE, 14}, // another word: full text
      {"a/b", YRP_ADDRTYPE_NONE, 1},             // a plain "/" suffix is cut
      {"", YRP_ADDRTYPE_PN, 0},
  };
  for (const auto &c : cases) {
    // Starting from -1 shows that the length is written in each case, including the one where it
    // is 0.
    int len = -1;
    EXPECT_EQ(mms_getaddrtype(c.address, &len), c.kind) << c.address;
    EXPECT_EQ(len, c.length) << c.address;
  }
  // Both pointers may be null: a null address has no kind, and the length is optional.
  EXPECT_EQ(mms_getaddrtype(nullptr, nullptr), YRP_ADDRTYPE_NONE);
}

TEST_F(MmsRecord, EnsureAddrTypeAppendsOnlyAMissingSuffix)
{
  // The second column is what must be added, so an empty string means that the buffer stays as it
  // is.
  struct {
    const char *address;
    const char *suffix;
  } cases[] = {
      {"4917012345/TYPE=PLMN", ""},
      {"4917012345", "/TYPE=PLMN"},
      {"4917/type=plmn", ""},
      {"alice@example.com", ""},
      {"a/b", "/TYPE=PLMN"},     // kind none without "@"
      {"x@y/route", ""},         // kind none, but the address proper is a mail address
  };
  for (const auto &c : cases) {
    Buf b;
    // The function only appends, so the buffer has to hold the address beforehand.
    vbuf_append(&b.v, c.address);
    mms_ensureaddrtype(&b.v, c.address);
    EXPECT_EQ(b.str(), std::string(c.address) + c.suffix);
  }
}

TEST_F(MmsRecord, FixAddressTypesCutsTheOptionsAndSetsTheirKinds)
{
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "4917012345/TYPE=PLMN");
  qe_option_add(qe, YRP_KEY_DESTADDR, "bob@example.com");
  // Works without a connector. It rewrites both address options of the entry: the suffix is cut
  // off and its meaning moves into the separate kind option.
  mms_fixaddresstypes(nullptr, qe);
  EXPECT_EQ(opt(qe, YRP_KEY_SOURCEADDR), "4917012345");
  // The last argument is what the getter returns for a missing option, so -9 shows that the kind
  // was never stored.
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEADDRTYPE, -9), YRP_ADDRTYPE_PN);
  EXPECT_EQ(opt(qe, YRP_KEY_DESTADDR), "bob@example.com");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTADDRTYPE, -9), YRP_ADDRTYPE_EMAIL);
  qe_free0(qe);
}

TEST_F(MmsRecord, SettersWriteATiedEntry)
{
  QE *qe = qe_create();
  mms_t *mms = mms_create();
  // Only this direction of the tie is set by hand; the entry does not know the record. That is why
  // the two are freed separately at the end of this part, unlike with mms_createfromqe.
  mms->qe = qe;
  mms_setpriority(mms, 0x82);
  EXPECT_EQ(mms->priority, 0x82);
  // The record keeps the encoded value while the entry gets the general priority constant: 0x82
  // maps to high and 0x80 to low.
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, -9), YRP_PRIORITY_HIGH);
  mms_setpriority(mms, 0x80);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, -9), YRP_PRIORITY_LOW);
  mms_setreadreply(mms, 0x80);
  // The encoded yes, 0x80, is stored as 1 and the encoded no, 0x81, as 0, so the field is a plain
  // flag with -1 for unset.
  EXPECT_EQ(mms->readreply, 1);
  mms_setmessageclass_value(mms, "Advertisement");
  EXPECT_EQ(mms->messageclass, 0x81);
  mms_setmessageclass_value(mms, "whatever");
  // An unknown class name falls back to 0x80, the personal class, and replaces the value set
  // before.
  EXPECT_EQ(mms->messageclass, 0x80);
  // Each header option is the field byte followed by its value. Setting the class twice leaves two
  // options, since the setter adds and does not replace. The priority is missing here because it
  // has an option of its own.
  EXPECT_EQ(header_options(qe), (std::vector<std::string>{"90 80", "8A 81", "8A 80"}));
  mms_destroy(mms);
  qe_free0(qe);

  // Alone, a record touches no entry.
  mms_t *alone = mms_create();
  mms_setreadreply(alone, 0x81);
  EXPECT_EQ(alone->readreply, 0);
  mms_destroy(alone);
}

// Most unset fields start at -1, so that 0 remains a real value for them. Version and priority
// start with usable defaults, 1.0 and normal. The body exists from the start, so code that fills
// it need not create it.
TEST_F(MmsRecord, InitialValues)
{
  mms_t *mms = mms_create();
  EXPECT_EQ(mms->dlr, -1);
  EXPECT_EQ(mms->mmsversion, 0x90);
  EXPECT_EQ(mms->priority, 0x81);
  EXPECT_EQ(mms->readreply, -1);
  EXPECT_EQ(mms->respstatus, -1);
  EXPECT_EQ(mms->date, -1);
  EXPECT_EQ(mms->messagesize, -1);
  ASSERT_NE(mms->body, nullptr);
  EXPECT_EQ(pbuf_size(&mms->to), 0);
  // An explicit length cuts the text, here to "123" without its suffix, and -1 takes it up to its
  // end.
  mms_add_name(&mms->to, "123/TYPE=PLMN", 3);
  mms_add_name(&mms->to, "456", -1);
  ASSERT_EQ(pbuf_size(&mms->to), 2);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&mms->to, 0)), "123");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&mms->to, 1)), "456");
  mms_destroy(mms);
  // Destroying null is allowed, so callers need no check.
  mms_destroy(nullptr);
}

// ---- binary body ------------------------------------------------------------

mms_t *record_with_body(const std::vector<uint8_t> &body)
{
  mms_t *mms = mms_create();
  // A new record already has a body buffer. It must be released before the pointer is overwritten,
  // or it would leak.
  vbuf_destroy(mms->body->body);
  mms->body->body = vbuf_createbuf2(body.data(), (int)body.size());
  // No result is looked at here. Callers judge the parse by the parts it leaves in the record,
  // which also covers bodies that break off early.
  mms_parse_binarybody(mms);
  return mms;
}

mimepart_t *part_at(mms_t *mms, int i)
{
  return static_cast<mimepart_t *>(pbuf_getat(mms->body->parts, i));
}

TEST_F(MmsRecord, BinaryBodyOfOneTextPart)
{
  // One part, one byte of header, three bytes of data; then the header byte 83 for text/plain and
  // the letters "abc".
  mms_t *mms = record_with_body(unhex("01 01 03 83 61 62 63"));
  ASSERT_EQ(pbuf_size(mms->body->parts), 1);
  mimepart_t *p = part_at(mms, 0);
  EXPECT_STREQ(p->content_type, "text/plain");
  EXPECT_EQ(std::string(p->body->ptr, p->body->len), "abc");
  mms_destroy(mms);
}

TEST_F(MmsRecord, AppendPartIsByteExact)
{
  // In the first case the header length 0D is 13: four bytes of content type, six of quoted
  // Content-ID "<a>" and three of Content-Location "a". With a null or empty id both name fields
  // are left out. A type without a short code is written as text, so the third header is 11 hex,
  // 17 bytes: 16 characters and the NUL.
  struct {
    const char *type;
    const char *id;
    const char *data;
    const char *bytes;
  } cases[] = {
      {"text/plain", "a", "hi", "0D 02 03 83 81 83 C0 22 3C 61 3E 00 8E 61 00 68 69"},
      {"image/GIF", nullptr, "G", "01 01 9D 47"},
      {"application/smil", "", "<", "11 01 61 70 70 6C 69 63 61 74 69 6F 6E 2F 73 6D 69 6C 00 3C"},
  };
  for (const auto &c : cases) {
    Buf b;
    mms_append_part(&b.v, c.data, (int)strlen(c.data), c.id, c.type);
    // The expected bytes go through unhex and tohex as well, so the spacing and letter case of the
    // table do not matter.
    EXPECT_EQ(tohex(&b.v), tohex(unhex(c.bytes).data(), unhex(c.bytes).size())) << c.type;
  }
}

TEST_F(MmsRecord, BodyRoundTripKeepsPartsNamesAndTypes)
{
  // 200 parts: the count itself takes two uintvar bytes (81 48).
  Buf b;
  // 200 is 1 * 128 + 72. The first byte carries the 1 with its high bit set to announce another
  // byte, and the second carries 72, which is 48 hex.
  wap_encode_uintvar_integer(&b.v, 200);
  EXPECT_EQ(tohex(&b.v), "81 48");
  for (int i = 0; i < 200; i++) {
    std::string id = quztest::cat("p", i);
    // Odd parts use a type with a short code and even ones a type spelled out as text, so header
    // lengths alternate. The data equals the id, which ties each part to its name.
    mms_append_part(&b.v, id.data(), (int)id.size(), id.c_str(), i % 2 ? "image/jpeg" : "application/x-own");
  }
  mms_t *mms = record_with_body(std::vector<uint8_t>(b.v.ptr, b.v.ptr + b.v.len));
  ASSERT_EQ(pbuf_size(mms->body->parts), 200);
  // The parts lie one behind the other, so a wrong length anywhere would shift everything after
  // it. The last part therefore speaks for all 200.
  for (int i : {0, 1, 199}) {
    mimepart_t *p = part_at(mms, i);
    std::string id = quztest::cat("p", i);
    EXPECT_STREQ(p->content_type, i % 2 ? "image/jpeg" : "application/x-own");
    EXPECT_STREQ(p->name, id.c_str()); // Content-Location comes after Content-ID and wins
    EXPECT_EQ(std::string(p->body->ptr, p->body->len), id);
  }
  mms_destroy(mms);
}

TEST_F(MmsRecord, CorruptBodiesKeepThePartsBeforeTheFault)
{
  // In the first row the second part claims 9 bytes of data but only one is left, so the first
  // part alone is kept. In "01 81" the high bit announces another length byte that never comes. A
  // bad content type does not end the reading as long as the lengths fit: the part stays, with its
  // data.
  struct {
    const char *what;
    const char *bytes;
    int parts;
  } cases[] = {
      {"data longer than the body", "02 01 03 83 61 62 63 01 09 83 61", 1},
      {"header longer than the body", "02 01 01 83 61 7F 01 83", 1},
      {"count larger than the parts", "05 01 01 83 61", 1},
      {"no count at all", "", 0},
      {"uintvar running off the end", "01 81", 0},
      {"unknown media number keeps the data", "01 01 02 B7 61 62", 1},
      {"content type running past the header", "01 02 02 1F 10 61 62", 1},
  };
  for (const auto &c : cases) {
    mms_t *mms = record_with_body(unhex(c.bytes));
    EXPECT_EQ(pbuf_size(mms->body->parts), c.parts) << c.what;
    mms_destroy(mms);
  }
}

TEST_F(MmsRecord, EveryPrefixOfABodyIsReadWithinItsBytes)
{
  Buf b;
  wap_encode_uintvar_integer(&b.v, 2);
  mms_append_part(&b.v, "hello", 5, "t1", "text/plain");
  mms_append_part(&b.v, "\x89PNG", 4, "i1", "image/png");
  std::vector<uint8_t> all(b.v.ptr, b.v.ptr + b.v.len);
  // Runs from no bytes at all to the complete body, so the cut falls once at each position: inside
  // the count, the lengths, the headers and the data.
  for (size_t n = 0; n <= all.size(); n++) {
    // A copy of exactly n bytes on the heap lets ASan see any read past it.
    mms_t *mms = record_with_body(std::vector<uint8_t>(all.begin(), all.begin() + (long)n));
    // The count byte allows two parts at most. How many a shortened body yields is left open; the
    // main point is that no read goes too far.
    EXPECT_LE(pbuf_size(mms->body->parts), 2);
    mms_destroy(mms);
  }
}

// ---- content types ------------------------------------------------------------

TEST_F(MmsRecord, ContentTypeValues)
{
  // The consumed count includes the length bytes in front: "06 ..." uses 7, and "1F 03 ..." uses
  // 5, because 1F says that the length follows as a uintvar. The text type stops behind its NUL
  // and leaves the FF alone. A charset may be one byte, where EA without its high bit is 106, or a
  // counted number, where 02 03 E8 is 1000.
  struct {
    const char *what;
    const char *bytes;
    int consumed;
    const char *type;
    int charset;
    const char *name, *related_type, *related_start;
  } cases[] = {
      {"well-known short integer", "83", 1, "text/plain", 0, nullptr, nullptr, nullptr},
      {"beyond the table", "B7", -1, nullptr, 0, nullptr, nullptr, nullptr},
      {"text type", "69 6D 61 67 65 2F 78 00 FF", 8, "image/x", 0, nullptr, nullptr, nullptr},
      {"related with start", "06 B3 8A 3C 78 3E 00", 7, "application/vnd.wap.multipart.related", 0, nullptr,
       nullptr, "<x>"},
      {"charset short integer, then type", "08 B3 81 EA 89 61 2F 62 00", 9,
       "application/vnd.wap.multipart.related", CHARCODE_UTF8, nullptr, "a/b", nullptr},
      {"charset long form 1000 and a name", "08 83 81 02 03 E8 85 6E 00", 9, "text/plain", CHARCODE_UCS2, "n",
       nullptr, nullptr},
      {"charset 4", "03 83 81 84", 4, "text/plain", CHARCODE_LATIN1, nullptr, nullptr, nullptr},
      {"unknown parameter byte skipped alone", "03 83 99 C3", 4, "text/plain", 0, nullptr, nullptr, nullptr},
      {"text media in the general form", "03 61 00 81", 4, "a", 0, nullptr, nullptr, nullptr},
      {"long value length", "1F 03 83 81 EA", 5, "text/plain", CHARCODE_UTF8, nullptr, nullptr, nullptr},
      {"value length past the end", "06 B3 8A 3C", -1, nullptr, 0, nullptr, nullptr, nullptr},
      {"parameter text past the value length", "03 B3 8A 3C 78 00", -1, nullptr, 0, nullptr, nullptr, nullptr},
      {"charset bytes past the value length", "03 83 81 02 03", -1, nullptr, 0, nullptr, nullptr, nullptr},
      {"text without end", "61 62", -1, nullptr, 0, nullptr, nullptr, nullptr},
      {"empty", "", -1, nullptr, 0, nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> in = unhex(c.bytes);
    mimepart_t *part = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
    // The second pointer is one past the last byte. The result is the number of bytes used, or -1
    // if the value is malformed or would run past that end.
    int n = mms_parse_contenttype(in.data(), in.data() + in.size(), part);
    EXPECT_EQ(n, c.consumed) << c.what;
    // After a failure the part may be half filled, so its fields are compared only when the value
    // was accepted.
    if (c.consumed > 0) {
      EXPECT_STREQ(part->content_type, c.type) << c.what;
      EXPECT_EQ(part->charset, c.charset) << c.what;
      EXPECT_STREQ(part->name, c.name) << c.what;
      EXPECT_STREQ(part->related_type, c.related_type) << c.what;
      EXPECT_STREQ(part->related_start, c.related_start) << c.what;
    }
    mimemail_freepart(part);
  }
}

// ---- value readers -------------------------------------------------------------

TEST_F(MmsRecord, ValueReadersStopAtTheEnd)
{
  // Bytes up to 1E are the value itself, a byte with its high bit set holds the value in the other
  // seven, so 8F is 15, and 1F announces a uintvar, so 1F 81 48 is 200.
  struct {
    const char *bytes;
    int64_t value;
    int used;
  } values[] = {
      {"05", 5, 1}, {"1E", 30, 1}, {"8F", 15, 1}, {"1F 81 48", 200, 3}, {"1F 81", -1, 0}, {"", -1, 0},
  };
  for (const auto &c : values) {
    std::vector<uint8_t> in = unhex(c.bytes);
    const unsigned char *p = in.data();
    EXPECT_EQ(mms_decode_value(&p, in.data() + in.size()), c.value) << c.bytes;
    // The pointer moves past the value on success and stays where it was on failure, so a caller
    // can tell the two apart by it.
    EXPECT_EQ(p - in.data(), c.used) << c.bytes;
  }

  time_t now = xgetsecs2("test");
  // Behind the length, 80 marks an absolute time and 81 one relative to now. BC without its high
  // bit is 60, and 09 3A 80 is 604800, seven days. A length that does not fit fails with -1, while
  // an unknown token is skipped by its length and counts as consumed.
  struct {
    const char *bytes;
    int consumed;
    int64_t expect; // -2: relative (now + delta given in `delta`), else absolute
    int64_t delta;
  } times[] = {
      {"05 80 03 01 00 00", 6, 65536, 0},
      {"02 81 BC", 3, -2, 60},
      {"03 81 01 3C", 4, -2, 60},
      {"05 81 03 09 3A 80", 6, -2, 604800},
      {"0A 80 08 FF FF FF FF FF FF FF FF", 11, 0, 0}, // negative: the epoch
      {"02 82 00", 3, 12345, 0},                      // unknown token: unchanged
      {"05 80 03 01 00", -1, 12345, 0},               // value length past the end
      {"03 80 05 01", -1, 12345, 0},                  // long integer past the value length
      {"0B 80 09 01 02 03 04 05 06 07 08 09", -1, 12345, 0}, // more than 64 bits
  };
  for (const auto &c : times) {
    std::vector<uint8_t> in = unhex(c.bytes);
    // The value 12345 shows whether the output was touched: it must still be there after a failure
    // or an unknown token.
    time_t t = 12345;
    EXPECT_EQ(mms_decode_time(in.data(), in.data() + in.size(), &t), c.consumed) << c.bytes;
    if (c.expect == -2) {
      // The clock may tick between the readings, so a relative time is checked against one taken
      // before the call and one taken after it.
      EXPECT_GE(t, now + c.delta) << c.bytes;
      EXPECT_LE(t, xgetsecs2("test") + c.delta) << c.bytes;
    } else {
      EXPECT_EQ(t, c.expect) << c.bytes;
    }
  }

  // The consumed count includes the quote marks and the closing NUL, which are not part of the
  // text. A closing quote is removed only if an opening one was there.
  struct {
    const char *bytes;
    int consumed;
    const char *text;
  } strings[] = {
      {"61 62 00 63", 3, "ab"},
      {"22 61 62 22 00", 5, "ab"},      // quoted both sides
      {"61 22 00", 3, "a\""},           // a closing quote alone stays
      {"7F E9 00", 3, "\xE9"},          // the quote in front of a high byte
      {"00", 1, ""},
      {"61 62", -1, "ab"},              // no end within the bytes
  };
  for (const auto &c : strings) {
    std::vector<uint8_t> in = unhex(c.bytes);
    Buf b;
    // When the NUL is missing the result is -1, yet the bytes up to the end are still in the
    // buffer. A caller that can live with a cut text may use them.
    EXPECT_EQ(mms_parse_string(in.data(), in.data() + in.size(), &b.v), c.consumed) << c.bytes;
    EXPECT_EQ(b.str(), c.text) << c.bytes;
  }
  // The first byte is the highest: 01 02 03 gives 0x010203. No bytes at all give 0, and the
  // pointer is then not followed.
  EXPECT_EQ(mms_decode_multibyte(unhex("01 02 03").data(), 3), 0x010203u);
  EXPECT_EQ(mms_decode_multibyte(nullptr, 0), 0u);
}

// ---- the record from an entry ---------------------------------------------------

TEST_F(MmsRecord, CreateFromEntryReadsHeaderOptionsAndTheBody)
{
  QE *qe = qe_create();
  qe_option_addint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_MMS);
  std::vector<uint8_t> body = unhex("01 01 03 83 61 62 63");
  qe_option_add2(qe, YRP_KEY_MESSAGE, body.data(), (int)body.size());
  qe_option_addint64(qe, YRP_KEY_SENDERTS, 1700000000);
  // Each row is one header option, a field byte and its value. They are added in this order and
  // read in this order, so a later usable field replaces an earlier one.
  struct {
    const char *bytes;
  } headers[] = {
      {"92 80"},                // Response-Status
      {"8B 69 64 31 00"},       // Message-ID id1
      {"85 04 5F 5E 10 00"},    // Date: wins over SENDERTS, being read after it
      {"8E 02 01 00"},          // Message-Size 256
      {"90 80"},                // Read-Reply yes
      {"94 81"},                // Sender-Visibility show
      {"93 6F 6B"},             // Response-Text without its end: the option's bytes
      {"8A 82"},                // Message-Class informational
      {"85 09 01"},             // Date claiming more bytes than it has: ignored
      {"87 05 80 03 01 00 00"}, // Delivery-Time 65536
  };
  for (const auto &h : headers) {
    std::vector<uint8_t> b = unhex(h.bytes);
    qe_option_add2(qe, YRP_KEY_HEADER, b.data(), (int)b.size());
  }
  mms_t *mms = mms_createfromqe(qe);
  ASSERT_NE(mms, nullptr);
  // Here the tie goes both ways, so the entry finds its record and frees it.
  EXPECT_EQ(qe->mms, mms);
  EXPECT_EQ(mms->qe, qe);
  EXPECT_EQ(mms->respstatus, 0x80);
  EXPECT_EQ(mms->reportallowed, 0);
  EXPECT_STREQ(mms->messageid, "id1");
  // The valid Date replaced the sending time of 1700000000, and the broken Date that follows did
  // not disturb it.
  EXPECT_EQ(mms->date, 0x5F5E1000);
  EXPECT_EQ(mms->messagesize, 256);
  EXPECT_EQ(mms->readreply, 1);
  EXPECT_EQ(mms->sendervisibility, 0x81);
  // The text has no closing NUL, so its end is the end of the option. This field accepts that,
  // whereas the broken Date is dropped.
  EXPECT_STREQ(mms->resptext, "ok");
  EXPECT_EQ(mms->messageclass, 0x82);
  // The delivery time is stored as an option of the entry and not as a field of the record.
  EXPECT_EQ(qe_option_gettime(qe, YRP_KEY_DELTIME, -1), 65536);
  ASSERT_EQ(pbuf_size(mms->body->parts), 1);
  EXPECT_STREQ(part_at(mms, 0)->content_type, "text/plain");

  // A second call returns the same record and reads nothing again.
  mms->respstatus = 7;
  // The 7 is a marker: reading the options again would have set 0x80 once more.
  EXPECT_EQ(mms_createfromqe(qe), mms);
  EXPECT_EQ(mms->respstatus, 7);
  qe_free0(qe); // frees the record too (ASan checks)
  EXPECT_EQ(mms_createfromqe(nullptr), nullptr);
}

// The sending time comes first, then the start time of the entry, then 0. The -1 of a new record
// does not remain once it is made from an entry.
TEST_F(MmsRecord, CreateFromEntryDatesBySendingTimeElseStart)
{
  QE *qe = qe_create();
  qe_option_addtime(qe, YRP_KEY_STARTSECS, 1600000000);
  qe_option_addint64(qe, YRP_KEY_SENDERTS, 1700000000);
  EXPECT_EQ(mms_createfromqe(qe)->date, 1700000000);
  qe_free0(qe);
  qe = qe_create();
  qe_option_addtime(qe, YRP_KEY_STARTSECS, 1600000000);
  EXPECT_EQ(mms_createfromqe(qe)->date, 1600000000);
  qe_free0(qe);
  qe = qe_create();
  // The start time is removed explicitly, so that neither of the two times can be found and the
  // last fallback applies.
  qe_option_delete(qe, YRP_KEY_STARTSECS);
  EXPECT_EQ(mms_createfromqe(qe)->date, 0);
  qe_free0(qe);
}

TEST_F(MmsRecord, DumpPrintsTheSetFields)
{
  mms_t *mms = mms_create();
  mms->messagetype = 0x80;
  mms->transactionid = xstrdup("t1");
  mms_add_name(&mms->to, "123/TYPE=PLMN", -1);
  // Capturing has to begin before the dump and end before the checks, so that their failure
  // messages still reach the console.
  testing::internal::CaptureStdout();
  mms_dump(mms, 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  X-Mms-Message-Type: M-Send.req\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Mms-Transaction-ID: t1\n"), std::string::npos) << out;
  // The default version 0x90 is printed without its zero minor part, while the mail header form
  // writes "1.0".
  EXPECT_NE(out.find("X-Mms-MMS-Version: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("To: 123/TYPE=PLMN\n"), std::string::npos) << out;
  // The class was never set, and its initial 0 is shown as personal.
  EXPECT_NE(out.find("X-Mms-Message-Class: personal\n"), std::string::npos) << out;
  mms_destroy(mms);
}

} // namespace
