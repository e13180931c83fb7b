// The MM1 PDU codec: decoding into a record and entry options (with the
// refusals of truncated and oversized PDUs), byte-exact encoding from
// entry options, the round trip, the PDU-log text, and our PDUs as
// Wireshark's MMSE dissector reads them.
#include <gtest/gtest.h>

#include "connector.h"
#include "mms.h"
#include "queuetype.h"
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

// Sends a hex literal through unhex and tohex, so that expected values have the same layout as the
// encoder output they are compared with. That layout is three characters a byte without a trailing
// separator: n bytes take 3 * n - 1 characters, which the substr calls below rely on.
std::string H(const char *h)
{
  std::vector<uint8_t> b = unhex(h);
  return tohex(b.data(), b.size());
}

// The bytes are one complete field, its code included: "92 80" is code 92 with value 80. They go
// in with an explicit length because text fields end in a NUL that belongs to the option.
void add_header(QE *qe, const char *h)
{
  std::vector<uint8_t> b = unhex(h);
  qe_option_add2(qe, YRP_KEY_HEADER, b.data(), (int)b.size());
}

// One decoding into a fresh entry; the record is hung on the entry so
// that releasing the entry releases it.
struct Decoded {
  // The entry must exist before the constructor body runs, since mms_decode writes options into
  // it.
  QE *qe = qe_create();
  mms_t *mms = nullptr;
  int status = 0;
  Buf text;
  explicit Decoded(const std::vector<uint8_t> &pdu)
  {
    // An exact heap copy: ASan sees a read past the PDU.
    std::vector<uint8_t> copy(pdu);
    // An empty vector is passed as a null pointer with length 0, so the "empty" case also covers a
    // null buffer.
    mms = mms_decode(qe, copy.empty() ? nullptr : copy.data(), (int)copy.size(), &status, &text.v);
    // From here the entry owns the record, so tests must not call mms_destroy on it. After a
    // refusal this stores null, and the destructor still releases the entry.
    qe->mms = mms;
  }
  ~Decoded() { qe_free0(qe); }
  // A copy would hold the same entry pointer, and the second destructor would release it again.
  Decoded(const Decoded &) = delete;
  Decoded &operator=(const Decoded &) = delete;
};

class Mm1 : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    connector_init(); // installs the calls that run upward between the engine's jobs
    yrp_init_options();
  }
};

// Message-Type, Transaction-ID and MMS-Version are enough for a send request. The test also pins
// what absent fields leave behind: no MESSAGE option and dlr 0.
TEST_F(Mm1, SmallestSendRequestDecodes)
{
  Decoded d(unhex("8C 80 98 31 00 8D 90"));
  ASSERT_NE(d.mms, nullptr) << d.text.str();
  EXPECT_EQ(d.status, 0x80);
  EXPECT_EQ(d.mms->messagetype, 0x80);
  EXPECT_STREQ(d.mms->transactionid, "1");
  EXPECT_EQ(d.mms->mmsversion, 0x90);
  EXPECT_EQ(qe_option_getint(d.qe, YRP_KEY_MSGTYPE, -1), YRP_MSGTYPE_MMS);
  EXPECT_EQ(qe_option_getint(d.qe, YRP_KEY_MSGSUBTYPE, -1), 0x80);
  EXPECT_EQ(opt(d.qe, YRP_KEY_MESSAGE), "<none>");
  // The HEADER option holds the whole field: code 98, the text "1" and its NUL, three bytes. The
  // literal is split because "\x981" would be read as one hex escape.
  EXPECT_EQ(opt(d.qe, YRP_KEY_HEADER), std::string("\x98" "1\0", 3));
  EXPECT_EQ(d.mms->dlr, 0);
}

// A refusal returns no record, sets a status and may leave a text. All cases give 0x83 with a text
// except the bad From token, which gives 0x81 and an empty text.
TEST_F(Mm1, RefusedPdusCarryTheirStatusAndText)
{
  // The corrupt cases announce more than they hold. In "85 04 01 02" the date claims four bytes
  // and two follow; in "96 02 84 61 62 00" the length 2 covers only 84 61, so the text has no end
  // within it.
  struct {
    const char *what;
    const char *pdu;
    int status;
    const char *text;
  } cases[] = {
      {"empty", "", 0x83, "Message too short"},
      {"one byte", "8C", 0x83, "Message too short"},
      {"not Message-Type first", "98 31 00 8D 90", 0x83, "Missing initial Message-Type header"},
      {"no transaction id", "8C 80 8D 90", 0x83, "Header Transaction-ID: missing for message type 128"},
      {"no version", "8C 81 98 31 00", 0x83, "Header MMS-Version: missing for message type 129"},
      {"second Message-Type", "8C 80 98 31 00 8C 80 8D 90", 0x83,
       "Header Message-Type: must be the first field in the message"},
      {"From token neither 80 nor 81", "8C 80 98 31 00 8D 90 89 01 82", 0x81, ""},
      // Values that run past the PDU: the PDU is corrupt, nothing is read beyond it.
      {"text string without end", "8C 80 98 31", 0x83, "Message format corrupt"},
      {"byte value missing", "8C 80 98 31 00 8D", 0x83, "Message format corrupt"},
      {"long integer cut", "8C 80 98 31 00 8D 90 85 04 01 02", 0x83, "Message format corrupt"},
      {"long integer above 64 bits", "8C 80 98 31 00 8D 90 85 09 01 02 03 04 05 06 07 08 09", 0x83,
       "Message format corrupt"},
      {"encoded string length past the end", "8C 80 98 31 00 8D 90 96 1F 8F FF FF FF 7F 84 61 00", 0x83,
       "Message format corrupt"},
      {"encoded string text past its length", "8C 80 98 31 00 8D 90 96 02 84 61 62 00", 0x83,
       "Message format corrupt"},
      {"uintvar of six bytes", "8C 80 98 31 00 8D 90 96 1F 81 81 81 81 81 01", 0x83, "Message format corrupt"},
      {"time value cut", "8C 80 98 31 00 8D 90 88 05 81 03 09", 0x83, "Message format corrupt"},
      {"From length past the end", "8C 80 98 31 00 8D 90 89 08 80 61 00", 0x83, "Message format corrupt"},
      {"content type past the end", "8C 80 98 31 00 8D 90 84 1F 20 B3", 0x83, "Message format corrupt"},
  };
  for (const auto &c : cases) {
    Decoded d(unhex(c.pdu));
    EXPECT_EQ(d.mms, nullptr) << c.what;
    EXPECT_EQ(d.status, c.status) << c.what;
    EXPECT_EQ(d.text.str(), c.text) << c.what;
  }
  // A retrieve confirmation needs no transaction id.
  Decoded retrieve(unhex("8C 84 8D 90"));
  // The same bytes with type 80 are refused in the table above for the missing transaction id, so
  // the requirement depends on the message type.
  EXPECT_NE(retrieve.mms, nullptr) << retrieve.text.str();
}

// Cuts a full request after each byte in turn. The exact heap copy in Decoded is what turns a read
// past the cut into a reported error.
TEST_F(Mm1, EveryPrefixOfAFullRequestIsRefusedOrReadWithinItsBytes)
{
  std::vector<uint8_t> full = unhex("8C 80 98 74 31 00 8D 92 85 04 65 5F 2A 80 89 12 80 10 84 34 39 31 37 2F 54 59 50 "
                                  "45 3D 50 4C 4D 4E 00 97 05 84 31 32 33 00 96 04 84 48 69 00 88 02 81 BC 84 A3 "
                                  "01 01 03 83 61 62 63");
  Decoded whole(full);
  ASSERT_NE(whole.mms, nullptr) << whole.text.str();
  // n stops one short of the full size; the complete PDU has already been decoded as "whole".
  for (size_t n = 0; n < full.size(); n++) {
    Decoded d(std::vector<uint8_t>(full.begin(), full.begin() + (long)n));
    // A null record is not demanded, because a cut can fall between two fields. The first eight
    // bytes, up to 8D 92, already hold the three fields a send request needs. Only the status of a
    // refusal is checked.
    if (d.mms == nullptr) {
      EXPECT_TRUE(d.status == 0x83 || d.status == 0x81) << n;
    }
  }
}

// A known field that does not belong to the message type must be skipped together with its value;
// otherwise the value byte would be taken for the next field code and the fields behind it would
// be misread.
TEST_F(Mm1, IllegalFieldsAreSkippedWithTheirValues)
{
  // Message-Class is not taken in an M-Send.conf, Response-Status is.
  Decoded conf(unhex("8C 81 98 31 00 8A 81 8D 90 92 80"));
  ASSERT_NE(conf.mms, nullptr);
  // 0 is what messageclass holds when no class was taken, while respstatus uses -1 for the same
  // state, as the request below shows.
  EXPECT_EQ(conf.mms->messageclass, 0);
  EXPECT_EQ(conf.mms->respstatus, 0x80);
  EXPECT_EQ(conf.mms->mmsversion, 0x90);

  Decoded req(unhex("8C 80 98 31 00 92 80 8D 90"));
  ASSERT_NE(req.mms, nullptr);
  EXPECT_EQ(req.mms->respstatus, -1);

  // A field number the table does not know skips its code byte alone.
  Decoded unknown(unhex("8C 80 98 31 00 80 D5 8D 90"));
  // Only 80 is dropped at first, so D5 is looked at as a field code in its turn. Reading still
  // falls into step at 8D 90, which the version proves.
  ASSERT_NE(unknown.mms, nullptr);
  EXPECT_EQ(unknown.mms->mmsversion, 0x90);
}

// A relative expiry lands in the VP option as seconds, whichever integer form carries it.
TEST_F(Mm1, ExpiryBecomesTheValidity)
{
  // After the length and the token 81 comes the number. "01 3C" is a one-byte long integer, 60;
  // "BC" is a short integer, BC without its high bit, also 3C = 60; "03 09 3A 80" is 0x093A80 =
  // 604800, seven days.
  struct {
    const char *expiry;
    int vp;
  } cases[] = {{"88 03 81 01 3C", 60}, {"88 02 81 BC", 60}, {"88 05 81 03 09 3A 80", 604800}};
  for (const auto &c : cases) {
    Decoded d(unhex((std::string("8C 80 98 31 00 8D 90 ") + c.expiry).c_str()));
    ASSERT_NE(d.mms, nullptr) << c.expiry;
    EXPECT_EQ(qe_option_getint(d.qe, YRP_KEY_VP, -1), c.vp) << c.expiry;
  }
}

// Both PDUs ask for a delivery report (86 80) and a read reply (90 80) and differ only in the
// class. With class 83 both wishes are dropped and no DLR option is stored; with class 80 both are
// kept. The class stands ahead of the two flags in both.
TEST_F(Mm1, AutomaticMessagesAskForNoReports)
{
  Decoded automatic(unhex("8C 80 98 31 00 8D 90 8A 83 86 80 90 80"));
  ASSERT_NE(automatic.mms, nullptr);
  EXPECT_EQ(automatic.mms->dlr, 0);
  EXPECT_EQ(automatic.mms->readreply, 0);
  EXPECT_EQ(opt(automatic.qe, YRP_KEY_DLR), "<none>");

  Decoded personal(unhex("8C 80 98 31 00 8D 90 8A 80 86 80 90 80"));
  ASSERT_NE(personal.mms, nullptr);
  EXPECT_EQ(personal.mms->dlr, 1);
  EXPECT_EQ(personal.mms->readreply, 1);
  EXPECT_EQ(qe_option_getint(personal.qe, YRP_KEY_DLR, -1), 1);
}

// One request with many fields, checked twice: as raw MM1 values in the record and as converted
// options in the entry.
TEST_F(Mm1, FieldsLandInTheRecordAndTheEntry)
{
  Decoded d(unhex("8C 80 98 74 31 00 8D 92 85 04 65 5F 2A 80 "
                "89 12 80 10 84 34 39 31 37 2F 54 59 50 45 3D 50 4C 4D 4E 00 " // From 4917/TYPE=PLMN
                "97 05 84 31 32 33 00 97 61 40 62 00 82 33 00 81 34 00 "       // To 123, To a@b, Cc 3, Bcc 4
                "96 04 84 48 69 00 8F 82 94 80 87 02 81 8A "                   // Subject Hi, prio high, SV, DT
                "84 A3 01 01 03 83 61 62 63"));
  // Nested lengths must agree for From: "4917/TYPE=PLMN" is 14 characters, with 84 and the NUL 16
  // = 0x10; adding the token 80 and that length byte gives 18 = 0x12.
  ASSERT_NE(d.mms, nullptr) << d.text.str();
  mms_t *m = d.mms;
  EXPECT_STREQ(m->transactionid, "t1");
  EXPECT_EQ(m->mmsversion, 0x92);
  EXPECT_EQ(m->date, 0x655F2A80);
  EXPECT_STREQ(m->from, "4917/TYPE=PLMN");
  // To occurs once with a length and character set and once as bare text. Both forms are appended
  // to the same list in PDU order.
  ASSERT_EQ(pbuf_size(&m->to), 2);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&m->to, 0)), "123");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&m->to, 1)), "a@b");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&m->cc, 0)), "3");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&m->bcc, 0)), "4");
  EXPECT_EQ(m->priority, 0x82);
  EXPECT_EQ(m->sendervisibility, 0x80);
  EXPECT_STREQ(m->body->content_type, "application/vnd.wap.multipart.mixed");
  EXPECT_EQ(opt(d.qe, YRP_KEY_SUBJECT), "Hi");
  // The record keeps the MM1 byte 0x82, whereas the entry holds the engine's own constant.
  EXPECT_EQ(qe_option_getint(d.qe, YRP_KEY_PRIORITY, -1), YRP_PRIORITY_HIGH);
  EXPECT_EQ(qe_option_getint64(d.qe, YRP_KEY_SENDERTS, -1), 0x655F2A80);
  // 87 02 81 8A means ten seconds from now. The stored time depends on the clock, so only its
  // presence is checked.
  EXPECT_GT(qe_option_gettime(d.qe, YRP_KEY_DELTIME, -1), 0);
  // The message is what follows the content type 84 A3, up to the end of the PDU: one part with a
  // one-byte header and three bytes of data, "abc". The record's body holds the same bytes.
  EXPECT_EQ(tohex(opt(d.qe, YRP_KEY_MESSAGE).data(), opt(d.qe, YRP_KEY_MESSAGE).size()),
            H("01 01 03 83 61 62 63"));
  EXPECT_EQ(tohex(m->body->body->ptr, m->body->body->len), H("01 01 03 83 61 62 63"));
  // An encoded string is read to the end of its value length, whatever
  // form the length and the character set take.
  Decoded forms(unhex("8C 80 98 31 00 8D 90 96 1F 04 84 48 69 00 97 07 02 03 E8 31 32 00 00 8F 82"));
  // In "96 1F 04 ..." the 1F announces that the length follows as a uintvar, here 4. In "97 07 02
  // 03 E8 31 32 00 00" the character set is a two-byte integer and a spare NUL follows the text.
  // The priority behind them is read correctly only if both values are consumed whole.
  ASSERT_NE(forms.mms, nullptr) << forms.text.str();
  EXPECT_EQ(opt(forms.qe, YRP_KEY_SUBJECT), "Hi");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&forms.mms->to, 0)), "12");
  EXPECT_EQ(forms.mms->priority, 0x82);
  std::vector<uint8_t> ucs = unhex("07 02 03 E8 31 32 00 00");
  Buf t;
  int charset = 0;
  // The result is the number of bytes consumed: the length byte and the 7 it announces make 8, the
  // spare NUL included. The character set is 0x03E8 = 1000.
  EXPECT_EQ(mms_parse_encoded_string(ucs.data(), ucs.data() + ucs.size(), &t.v, &charset), 8);
  EXPECT_EQ(charset, 1000);

  // A duplicate From is ignored; the first stays.
  Decoded dup(unhex("8C 80 98 31 00 8D 90 89 01 81 89 05 80 03 84 61 00"));
  ASSERT_NE(dup.mms, nullptr);
  // The first From, 89 01 81, carries no address, so the pointer stays null. It still counts as
  // the one seen: the later "a" must not fill the gap.
  EXPECT_EQ(dup.mms->from, nullptr);
}

// Checks the status mapping in both directions. The record keeps each raw byte, even 0x85, which
// has no counterpart in the entry.
TEST_F(Mm1, StatusOfReportsMapsToTheEntry)
{
  struct {
    int mm1;
    int yrp;
  } cases[] = {{0x80, YRP_STATUS_EXPIRED},  {0x81, YRP_STATUS_DELIVERED}, {0x82, YRP_STATUS_REJECTED},
               {0x83, YRP_STATUS_QUEUED},   {0x84, YRP_STATUS_FAILED},    {0x85, -1}};
  for (const auto &c : cases) {
    std::vector<uint8_t> pdu = unhex("8C 86 8D 90 8B 69 00 95");
    pdu.push_back((uint8_t)c.mm1);
    Decoded d(pdu);
    ASSERT_NE(d.mms, nullptr);
    EXPECT_EQ(d.mms->status, c.mm1);
    // An unknown byte leaves the entry's status as a new entry has it.
    QE *fresh = qe_create();
    int unset = qe_option_getint(fresh, YRP_KEY_STATUS, -1);
    qe_free0(fresh);
    // The comparison value comes from a fresh entry instead of being written down here, so the
    // test holds whatever status a new entry starts with.
    EXPECT_EQ(qe_option_getint(d.qe, YRP_KEY_STATUS, -1), c.yrp < 0 ? unset : c.yrp) << c.mm1;

    // ... and back when an M-Delivery.ind is written.
    if (c.yrp < 0)
      continue;
    QE *qe = qe_create();
    qe_option_addint(qe, YRP_KEY_MSGSUBTYPE, 0x86);
    qe_option_addint(qe, YRP_KEY_STATUS, c.yrp);
    Buf out;
    mms_encode(&out.v, nullptr, qe, nullptr, "", "");
    std::vector<uint8_t> st = {0x95, (uint8_t)c.mm1};
    // Code 95 and its value are searched for as a pair, which leaves the test independent of the
    // fields around them.
    EXPECT_NE(out.str().find(std::string(st.begin(), st.end())), std::string::npos) << c.yrp;
    qe_free0(qe);
  }
}

// Both the entry and the error text may be null. The fields then reach the record alone.
TEST_F(Mm1, NoDecoderWithoutEntry)
{
  int status = 0;
  std::vector<uint8_t> pdu = unhex("8C 81 98 31 00 8D 90 92 80 93 6F 6B 00 8B 78 00");
  mms_t *mms = mms_decode(nullptr, pdu.data(), (int)pdu.size(), &status, nullptr);
  ASSERT_NE(mms, nullptr);
  EXPECT_EQ(status, 0x80);
  EXPECT_STREQ(mms->resptext, "ok");
  EXPECT_STREQ(mms->messageid, "x");
  // There is no entry to hang the record on, so the caller has to destroy it.
  mms_destroy(mms);
}

// ---- encoding ----------------------------------------------------------------

TEST_F(Mm1, FieldWriterIsByteExact)
{
  // How value is used depends on the field. For the transaction id it is a character count, so
  // "abc" with 2 writes "ab", while the rows with -1 write the whole text. A priority of 0, 1 or 2
  // becomes 81, 82 or 80, a version of 0 becomes 90, and a message class of 0x180 comes out as 80.
  struct {
    const char *what;
    int field;
    const char *text;
    int64_t value;
    const char *bytes;
  } cases[] = {
      {"response text", MMS_FIELD_RESPONSE_TEXT, "ok", -1, "93 6F 6B 00"},
      {"transaction id, counted", MMS_FIELD_TRANSACTION_ID, "abc", 2, "98 61 62 00"},
      {"content location", MMS_FIELD_CONTENT_LOCATION, "http://x", -1, "83 68 74 74 70 3A 2F 2F 78 00"},
      {"date", MMS_FIELD_DATE, nullptr, 0x12345678, "85 04 12 34 56 78"},
      {"delivery report yes", MMS_FIELD_DELIVERY_REPORT, nullptr, 1, "86 80"},
      {"read reply no", MMS_FIELD_READ_REPLY, nullptr, 0, "90 81"},
      {"expiry relative", MMS_FIELD_EXPIRY, nullptr, 604800, "88 05 81 03 09 3A 80"},
      {"delivery time", MMS_FIELD_DELIVERY_TIME, nullptr, 60, "87 03 81 01 3C"},
      {"from with text", MMS_FIELD_FROM, "a", 1, "89 05 80 03 84 61 00"},
      {"from inserted by the relay", MMS_FIELD_FROM, nullptr, 0, "89 01 81"},
      {"message class", MMS_FIELD_MESSAGE_CLASS, nullptr, 0x180, "8A 80"},
      {"response status", MMS_FIELD_RESPONSE_STATUS, nullptr, 0x80, "92 80"},
      {"version", MMS_FIELD_MMS_VERSION, nullptr, 0, "8D 90"},
      {"message size", MMS_FIELD_MESSAGE_SIZE, nullptr, 255, "8E 01 FF"},
      {"priority normal", MMS_FIELD_PRIORITY, nullptr, 0, "8F 81"},
      {"priority high", MMS_FIELD_PRIORITY, nullptr, 1, "8F 82"},
      {"priority low", MMS_FIELD_PRIORITY, nullptr, 2, "8F 80"},
      {"priority 3 writes nothing", MMS_FIELD_PRIORITY, nullptr, 3, ""},
      {"status delivered", MMS_FIELD_STATUS, nullptr, 1, "95 81"},
      {"status 2 writes nothing", MMS_FIELD_STATUS, nullptr, 2, ""},
      {"subject", MMS_FIELD_SUBJECT, "Hi", -1, "96 04 84 48 69 00"},
      {"subject with a high first byte", MMS_FIELD_SUBJECT, "\xE9t\xE9", -1, "96 06 84 22 E9 74 E9 00"},
      {"to without text", MMS_FIELD_TO, nullptr, 0, "97 01 81"},
      {"unknown tag", 0x40, "x", -1, ""},
  };
  for (const auto &c : cases) {
    Buf b;
    mms_encode_tag(&b.v, c.field, c.text, c.value);
    // An empty expectation means that nothing at all is written: for an unknown tag or an unmapped
    // value not even the field code may appear. A subject starting with a byte above 7F gets the
    // quote 22 in front, which counts towards its length: 84 22 E9 74 E9 00 is 6.
    EXPECT_EQ(tohex(&b.v), H(c.bytes)) << c.what;
  }
}

// Covers the address suffix, the content type forms and the reading back of the related form.
TEST_F(Mm1, AddressesAndContentTypes)
{
  // A plain number gains "/TYPE=PLMN", an address with an @ stays as it is, and an existing suffix
  // is kept but written in capitals. For "123" the length is 1 + 3 + 10 + 1 = 15 = 0x0F: character
  // set, digits, suffix and NUL.
  struct {
    int field;
    const char *address;
    const char *bytes;
  } addresses[] = {
      {MMS_FIELD_TO, "123", "97 0F 84 31 32 33 2F 54 59 50 45 3D 50 4C 4D 4E 00"},
      {MMS_FIELD_TO, "a@b", "97 05 84 61 40 62 00"},
      {MMS_FIELD_TO, "1.2.3.4/type=ipv4", "97 13 84 31 2E 32 2E 33 2E 34 2F 54 59 50 45 3D 49 50 56 34 00"},
      {MMS_FIELD_FROM, "12/TYPE=PLMN", "89 10 80 0E 84 31 32 2F 54 59 50 45 3D 50 4C 4D 4E 00"},
  };
  for (const auto &c : addresses) {
    Buf b;
    mms_encode_address(&b.v, c.field, c.address);
    EXPECT_EQ(tohex(&b.v), H(c.bytes)) << c.address;
  }
  Buf ip6;
  // The count 3 cuts off the "x", so the text need not end where the address does. The suffix
  // follows from the type argument.
  mms_append_destaddr(&ip6.v, "::1x", 3, YRP_ADDRTYPE_IPV6);
  EXPECT_EQ(tohex(&ip6.v), H("97 0F 84 3A 3A 31 2F 54 59 50 45 3D 49 50 56 36 00"));

  // The mixed type is the single byte A3, while the related type takes a length even without
  // parameters: 01 B3. A start of s1 is put in angle brackets, and "<s1>" does not get a second
  // pair. A type not matched exactly is written as text.
  struct {
    const char *type, *related, *start;
    const char *bytes;
  } types[] = {
      {"application/vnd.wap.multipart.mixed", nullptr, nullptr, "84 A3"},
      {"application/vnd.wap.multipart.related", "application/smil", "s1",
       "84 19 B3 8A 3C 73 31 3E 00 89 61 70 70 6C 69 63 61 74 69 6F 6E 2F 73 6D 69 6C 00"},
      {"application/vnd.wap.multipart.related", nullptr, "<s1>", "84 07 B3 8A 3C 73 31 3E 00"},
      {"application/vnd.wap.multipart.related", nullptr, nullptr, "84 01 B3"},
      {"Text/Plain", nullptr, nullptr, "84 54 65 78 74 2F 50 6C 61 69 6E 00"}, // exact case only
  };
  for (const auto &c : types) {
    Buf b;
    mms_append_contenttype(&b.v, c.type, c.related, c.start);
    EXPECT_EQ(tohex(&b.v), H(c.bytes)) << c.type;
  }
  // The related form reads back with its parameters.
  Buf b;
  mms_append_contenttype(&b.v, "application/vnd.wap.multipart.related", "application/smil", "s1");
  mimepart_t *part = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
  // Steps over the field code 84, because the parser expects the value alone. It must then report
  // every remaining byte as consumed, hence len - 1.
  const auto *p = reinterpret_cast<const unsigned char *>(b.v.ptr) + 1;
  EXPECT_EQ(mms_parse_contenttype(p, p + b.v.len - 1, part), (int)b.v.len - 1);
  EXPECT_STREQ(part->related_type, "application/smil");
  EXPECT_STREQ(part->related_start, "<s1>");
  mimemail_freepart(part);
}

// Checks the opening of a PDU: type, transaction id, version. Type -1 stands for a send request,
// and without a given transaction id the digits 0 to 9 are written.
TEST_F(Mm1, InitStartsAPdu)
{
  Buf b;
  mms_init(&b.v, -1, nullptr, 0, nullptr, 0);
  std::string h = tohex(&b.v);
  EXPECT_EQ(h.substr(0, 3 * 16 - 1), H("8C 80 98 30 31 32 33 34 35 36 37 38 39 00 8D 90"));
  // The opening takes 16 bytes, so character 3 * 16 begins the next one. Only the code 85 is
  // compared, not the value behind it.
  EXPECT_EQ(h.substr(3 * 16, 2), "85");

  Buf r;
  std::vector<uint8_t> trans = unhex("98 41 00"), version = unhex("8D 92");
  // Type 0x84 without a transaction id gets none, unlike the send request above. The id and the
  // version are handed over as whole fields with their codes, and the version given replaces the
  // default 90.
  mms_init(&r.v, 0x84, nullptr, 0, version.data(), (int)version.size());
  EXPECT_EQ(tohex(&r.v).substr(0, 11), H("8C 84 8D 92"));
  Buf t;
  mms_init(&t.v, 0x81, trans.data(), (int)trans.size(), nullptr, 0);
  EXPECT_EQ(tohex(&t.v).substr(0, 20), H("8C 81 98 41 00 8D 90"));
}

// The HEADER options supply the fields. The transaction id goes ahead of the version, and since no
// option holds a Message-ID, the entry's own id "id42" is written at the end.
TEST_F(Mm1, SendConfirmationFromHeaderOptions)
{
  QE *qe = qe_create();
  qe_setid(qe, 42, "id42");
  qe_option_addint(qe, YRP_KEY_MSGSUBTYPE, 0x81);
  add_header(qe, "98 74 78 00");
  add_header(qe, "92 80");
  add_header(qe, "93 6F 6B 00");
  Buf out;
  yrp_option_t *transaction = nullptr;
  ASSERT_EQ(mms_encode(&out.v, nullptr, qe, &transaction, "", ""), 0);
  EXPECT_EQ(tohex(&out.v), H("8C 81 98 74 78 00 8D 90 92 80 93 6F 6B 00 8B 69 64 34 32 00"));
  // The out parameter yields the option that supplied the transaction id, code byte and NUL
  // included. It is read before the entry is released and not freed here.
  ASSERT_NE(transaction, nullptr);
  EXPECT_EQ(std::string(transaction->vbuf.ptr, transaction->vbuf.len), std::string("\x98tx\0", 4));
  qe_free0(qe);
}

// Fields the options lack are filled in: the transaction id from the entry id "7", an expiry of
// 604800 seconds, the size 0A from the ten message bytes and class 80. The message itself is not
// written.
TEST_F(Mm1, NotificationGetsExpirySizeAndClass)
{
  QE *qe = qe_create();
  qe_setid(qe, 7, "7");
  qe_option_addint(qe, YRP_KEY_MSGSUBTYPE, 0x82);
  qe_option_add2(qe, YRP_KEY_MESSAGE, "0123456789", 10);
  add_header(qe, "83 68 74 74 70 3A 2F 2F 6D 2F 31 00"); // Content-Location
  add_header(qe, "87 03 81 01 3C");                      // not written for a notification
  Buf out;
  mms_encode(&out.v, nullptr, qe, nullptr, "4917", "");
  EXPECT_EQ(tohex(&out.v), H("8C 82 98 37 00 8D 90 83 68 74 74 70 3A 2F 2F 6D 2F 31 00 "
                             "89 12 80 10 84 34 39 31 37 2F 54 59 50 45 3D 50 4C 4D 4E 00 "
                             "88 05 81 03 09 3A 80 8E 01 0A 8A 80"));
  qe_free0(qe);
}

// Without a subtype option the PDU is a send request.
TEST_F(Mm1, SendRequestWithEverything)
{
  QE *qe = qe_create();
  qe_setid(qe, 9, "9");
  qe_option_add(qe, YRP_KEY_SUBJECT, "Hi");
  qe_option_addint(qe, YRP_KEY_PRIORITY, YRP_PRIORITY_HIGH);
  qe_option_addint64(qe, YRP_KEY_SENDERTS, 0x10);
  qe_option_addint(qe, YRP_KEY_VP, 60);
  add_header(qe, "90 80");
  add_header(qe, "8A 81");
  // The content type is written behind the addresses although it is added before the extra one,
  // because the message bytes must follow it directly.
  add_header(qe, "84 A3");
  qe_option_add(qe, YRP_KEY_EXTRA_DESTADDR, "b@c");
  // The literal is split before the "a", which would otherwise be taken as another digit of the
  // hex escape.
  qe_option_add2(qe, YRP_KEY_MESSAGE, "\x01\x01\x01\x83" "a", 5);
  Buf out;
  mms_encode(&out.v, nullptr, qe, nullptr, "", "123");
  EXPECT_EQ(tohex(&out.v), H("8C 80 98 39 00 8D 90 96 04 84 48 69 00 8A 81 8F 82 90 80 85 01 10 "
                             "88 03 81 01 3C 97 0F 84 31 32 33 2F 54 59 50 45 3D 50 4C 4D 4E 00 "
                             "97 05 84 62 40 63 00 84 A3 01 01 01 83 61"));
  qe_free0(qe);

  // A delivery time in the future is relative; one already passed is "now".
  for (int64_t ahead : {3600, -3600}) {
    QE *q = qe_create();
    // A fixed date: today's would put the clock's bytes ahead of the field
    // searched for below, and one of them may be its code.
    qe_option_addint64(q, YRP_KEY_SENDERTS, 0x10);
    qe_option_replacetime(q, YRP_KEY_DELTIME, xgetsecs2("test") + ahead);
    Buf b;
    mms_encode(&b.v, nullptr, q, nullptr, "", "");
    std::string s = b.str();
    size_t at = s.find('\x87');
    ASSERT_NE(at, std::string::npos);
    // Drops the field code and keeps the rest up to the end of the PDU. mms_decode_time starts at
    // the length byte and stops by itself.
    std::vector<uint8_t> v(s.begin() + (long)at + 1, s.end());
    time_t t = -1;
    // Must be taken before the decoding: a relative time is resolved against the clock at that
    // moment, so a passed delivery time has to land between this reading and the one after it.
    time_t before = xgetsecs2("test");
    ASSERT_GT(mms_decode_time(v.data(), v.data() + v.size(), &t), 0);
    if (ahead > 0) {
      // Five seconds either way allow for the clock moving on between setting, encoding and
      // decoding.
      EXPECT_GE(t, before + ahead - 5);
      EXPECT_LE(t, before + ahead + 5);
    } else {
      EXPECT_LE(t, xgetsecs2("test"));
      EXPECT_GE(t, before);
    }
    qe_free0(q);
  }
}

// A field code without its high bit is read as the field it names; the
// entry keeps it under its proper code, so the next encoding writes it.
TEST_F(Mm1, FieldCodesWithoutTheHighBitSurviveTheRoundTrip)
{
  struct {
    const char *what;
    const char *pdu;
    const char *written; // expected in the encoding of the decoded entry
  } cases[] = {
      {"Transaction-Id 0x18", "8C 80 18 74 78 00 8D 90", "8C 80 98 74 78 00 8D 90"},
      {"Content-Location 0x03", "8C 82 98 31 00 8D 90 03 68 00", "8C 82 98 31 00 8D 90 83 68 00"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Decoded first(unhex(k.pdu));
    ASSERT_NE(first.mms, nullptr) << first.text.str();
    Buf out;
    ASSERT_EQ(mms_encode(&out.v, nullptr, first.qe, nullptr, "", ""), 0);
    std::string written = tohex(&out.v);
    // Only the opening bytes are compared, so fields the encoder adds behind them do not matter.
    EXPECT_EQ(written.substr(0, H(k.written).size()), H(k.written)) << written;
    Decoded second(out.bytes());
    ASSERT_NE(second.mms, nullptr) << second.text.str();
    EXPECT_STREQ(second.mms->transactionid, first.mms->transactionid);
  }
}

// Decodes, encodes and decodes again. The incoming PDU has no addresses, so the sender and the
// destination come from the arguments of mms_encode.
TEST_F(Mm1, DecodeEncodeDecodeKeepsTheMessage)
{
  std::vector<uint8_t> pdu = unhex("8C 80 98 74 31 00 8D 92 85 04 65 5F 2A 80 "
                                 "96 08 84 22 C3 A9 74 C3 A9 00 8F 80 90 80 "
                                 "84 07 B3 8A 3C 73 31 3E 00 "
                                 "02 0B 03 83 81 83 C0 22 3C 73 31 3E 00 61 62 63 01 02 9E FF D8");
  Decoded first(pdu);
  ASSERT_NE(first.mms, nullptr) << first.text.str();
  Buf out;
  mms_encode(&out.v, nullptr, first.qe, nullptr, "4917/TYPE=PLMN", "123");
  Decoded second(out.bytes());
  ASSERT_NE(second.mms, nullptr) << second.text.str();
  EXPECT_STREQ(second.mms->transactionid, "t1");
  EXPECT_EQ(second.mms->mmsversion, 0x90); // the version is not kept as a HEADER option
  EXPECT_EQ(second.mms->date, 0x655F2A80);
  // The PDU carries the quote 22 before C3 A9; it is removed on reading and put back on writing,
  // so it never shows in the option.
  EXPECT_EQ(opt(second.qe, YRP_KEY_SUBJECT), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(second.mms->priority, 0x80);
  EXPECT_EQ(second.mms->readreply, 1);
  EXPECT_STREQ(second.mms->from, "4917/TYPE=PLMN");
  ASSERT_EQ(pbuf_size(&second.mms->to), 1);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&second.mms->to, 0)), "123/TYPE=PLMN");
  EXPECT_STREQ(second.mms->body->related_start, "<s1>");
  EXPECT_EQ(opt(second.qe, YRP_KEY_MESSAGE), opt(first.qe, YRP_KEY_MESSAGE));
  // The third pass writes the same bytes as the second.
  Buf again;
  // "123" is passed again, not the "123/TYPE=PLMN" just decoded, so the destination bytes can
  // match those of the previous pass.
  mms_encode(&again.v, nullptr, second.qe, nullptr, "4917/TYPE=PLMN", "123");
  std::string a = tohex(&out.v), b = tohex(&again.v);
  // The Date field is the sending time kept in the entry: identical.
  EXPECT_EQ(a, b);
}

// A PDU received and sent on keeps what its sender wrote into it: a
// report keeps the id of the message it reports on, a notification its
// size and class; our own values stand in only for fields it lacked, and
// no field is written twice.
TEST_F(Mm1, RelayedPdusKeepTheirIdsSizesAndClasses)
{
  // The incoming To "1" gives way to the destination 4917. A missing transaction id becomes "11",
  // but the notification keeps its own "t", its size 256 and class 81, and gains only the expiry;
  // no To is written for it.
  struct {
    const char *what;
    const char *in;
    const char *out; // our entry is "11", the destination "4917"
  } cases[] = {
      {"delivery report for mid-77", "8C 86 8D 90 8B 6D 69 64 2D 37 37 00 97 31 00 85 01 10 95 81",
       "8C 86 98 31 31 00 8D 90 95 81 85 01 10 97 10 84 34 39 31 37 2F 54 59 50 45 3D 50 4C 4D 4E 00 "
       "8B 6D 69 64 2D 37 37 00"},
      {"delivery report without an id", "8C 86 8D 90 97 31 00 85 01 10 95 82",
       "8C 86 98 31 31 00 8D 90 95 82 85 01 10 97 10 84 34 39 31 37 2F 54 59 50 45 3D 50 4C 4D 4E 00 "
       "8B 31 31 00"},
      {"retrieved message", "8C 84 8D 90 8B 72 2D 35 00 85 01 10",
       "8C 84 98 31 31 00 8D 90 85 01 10 97 10 84 34 39 31 37 2F 54 59 50 45 3D 50 4C 4D 4E 00 8B 72 2D 35 00"},
      {"notification with its size and class", "8C 82 98 74 00 8D 90 83 68 00 8E 02 01 00 8A 81",
       "8C 82 98 74 00 8D 90 83 68 00 8E 02 01 00 8A 81 88 05 81 03 09 3A 80"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d(unhex(c.in));
    ASSERT_NE(d.mms, nullptr) << d.text.str();
    // The id is set after decoding, so that an "11" in the output can only come from the entry and
    // not from the incoming PDU.
    qe_setid(d.qe, 11, "11");
    Buf out;
    ASSERT_EQ(mms_encode(&out.v, nullptr, d.qe, nullptr, "", "4917"), 0);
    EXPECT_EQ(tohex(&out.v), H(c.out));
  }
}

// A HEADER option is logged under its MM1 field name with all its bytes in hex. The subject
// appears as text, the password as ***, and key 5000, which has no name, leaves the part before
// the colon empty. The message class is not logged.
TEST_F(Mm1, PduLogTextOfAnOptionList)
{
  yrp_oh_t oh;
  yrp_oh_init(&oh, 8);
  std::vector<uint8_t> tid = unhex("98 31 00"), cls = unhex("8A 80");
  yrp_option_add2(&oh, YRP_KEY_HEADER, tid.data(), (int)tid.size());
  yrp_option_add2(&oh, YRP_KEY_HEADER, cls.data(), (int)cls.size());
  yrp_option_add(&oh, YRP_KEY_SUBJECT, "Hi");
  yrp_option_add(&oh, YRP_KEY_PASSWORD, "secret");
  yrp_option_add2(&oh, YRP_KEY_HTTP_HEADERS, "A: b", 4);
  yrp_option_add(&oh, 5000, "x");
  Buf out;
  mms_pdudump_oh(nullptr, &oh, &out.v);
  EXPECT_EQ(out.str(), " TRANSACTION_ID:983100 SUBJECT:Hi PASSWORD:*** HTTP_HEADERS:413A2062 :x");
  yrp_oh_destroy(&oh);
  // Names are looked up by the code without its high bit: 0x18 stands for field 98.
  EXPECT_STREQ(mms_getfield(0x18), "TRANSACTION_ID");
  EXPECT_STREQ(mms_getfield(0x04), "CONTENT_TYPE");
  EXPECT_STREQ(mms_getfield(0x19), "UNKNOWN");
  EXPECT_STREQ(mms_getfield(0), "UNKNOWN");
}

// ---- Wireshark's MMSE dissector ------------------------------------------------

// The PDU as the body of a WSP push with the MMS content type, which
// hands it to the MMSE dissector.
std::vector<uint8_t> in_push(const std::vector<uint8_t> &pdu)
{
  std::vector<uint8_t> out = {0x01, 0x06, 0x01, 0xBE};
  out.reserve(out.size() + pdu.size()); // see udp_packet: avoids a false GCC 12 warning
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

TEST_F(Mm1, WiresharkReadsOurSendRequestAndNotification)
{
  // A missing tshark makes the test fail; it is not skipped.
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed for this test";

  QE *qe = qe_create();
  qe_setid(qe, 77, "77");
  qe_option_add(qe, YRP_KEY_SUBJECT, "Holiday");
  qe_option_addint(qe, YRP_KEY_PRIORITY, YRP_PRIORITY_HIGH);
  qe_option_addint(qe, YRP_KEY_VP, 3600);
  Buf body;
  // The multipart body opens with its part count, which must match the number of mms_append_part
  // calls below.
  wap_encode_uintvar_integer(&body.v, 2);
  mms_append_part(&body.v, "Hello", 5, "t1", "text/plain");
  mms_append_part(&body.v, "GIF89a", 6, "i1", "image/gif");
  qe_option_add2(qe, YRP_KEY_MESSAGE, body.v.ptr, (int)body.v.len);
  Buf req;
  mms_encode(&req.v, nullptr, qe, nullptr, "4917012345", "alice@example.com");

  std::string verbose = wsptest::tshark_push(in_push(req.bytes()));
  EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
  std::string fields = wsptest::tshark_push_fields(
      in_push(req.bytes()), "-e mmse.message_type -e mmse.transaction_id -e mmse.mms_version -e mmse.from "
                            "-e mmse.to -e mmse.subject -e mmse.priority -e mmse.expiry.rel");
  // The number has gained its type suffix and the mail address has not. Version 1.0 is how the
  // dissector shows the byte 90.
  EXPECT_EQ(fields, "0x80;77;1.0;4917012345/TYPE=PLMN;alice@example.com;Holiday;0x82;3600.000000000") << verbose;
  EXPECT_NE(verbose.find("content-type: text/plain"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("content-type: image/gif"), std::string::npos) << verbose;

  qe_option_replaceint(qe, YRP_KEY_MSGSUBTYPE, 0x82);
  // With the 3600 seconds gone, the notification has to show the default of 604800.
  qe_option_delete(qe, YRP_KEY_VP);
  add_header(qe, "83 68 74 74 70 3A 2F 2F 6D 2F 37 37 00");
  Buf ind;
  mms_encode(&ind.v, nullptr, qe, nullptr, "4917012345", "");
  verbose = wsptest::tshark_push(in_push(ind.bytes()));
  EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
  fields = wsptest::tshark_push_fields(in_push(ind.bytes()),
                                       "-e mmse.message_type -e mmse.content_location -e mmse.message_size "
                                       "-e mmse.message_class.id -e mmse.expiry.rel -e mmse.subject");
  // The size is the length of the multipart body still stored in the entry, although a
  // notification announces the message without carrying it.
  EXPECT_EQ(fields, "0x82;http://m/77;" + std::to_string(body.v.len) + ";0x80;604800.000000000;Holiday") << verbose;
  qe_free0(qe);
}

} // namespace
