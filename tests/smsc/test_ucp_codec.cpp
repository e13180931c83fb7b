// The UCP/EMI codec: every layout and answer form encoded byte for byte
// against frames counted here (LEN and checksum by the test's own sum),
// decoded back and encoded again to the same bytes; the headers that are
// corrupt and the records that are dropped; the field text forms; the
// secrets kept out of logs. Two peers written by others read what we
// write: Wireshark's UCP dissector and Kannel's decode_emimsg, which
// refuses a wrong LEN or checksum.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "connector.h"
#include "gsm_pdu_peer.h"
#include "hex.h"
#include "log_capture.h"
#include "pcap.h"
#include "pcapng.h"
#include "subprocess.h"
#include "ucp.h"
#include "ucp_test_util.h"
#include "xtime.h"
#include "yrp.h"

namespace {

using ucptest::frame;
using ucptest::hexof;

// The constructor hands ucp_op_init the address of the Rec's own store, and the destructor clears
// the record. A copied Rec would run ucp_op_clear twice on the same pointers, so the helpers take
// a Rec by reference or take the bare op by pointer.
struct Rec {
  ucp_op_t op;
  char store[4096];
  Rec() { ucp_op_init(&op, store, sizeof store); }
  ~Rec() { ucp_op_clear(&op); }
};

// Setting len to 0 first makes this a replacement, so a field can be set twice without the texts
// running together. The length is passed on explicitly rather than found by looking for a
// terminator.
void set(vbuf_t *v, const std::string &text)
{
  v->len = 0;
  vbuf_append2(v, text.data(), (int)text.size());
}

// A buffer that was never written may have a null pointer, from which a std::string must not be
// built. Such a field reads as empty text here, which is what the comparisons for unset fields
// rely on.
std::string str(const vbuf_t &v)
{
  return std::string(v.ptr != nullptr ? v.ptr : "", v.len);
}

// Returns the whole frame from STX to ETX, as the expected texts hold it. The return code of
// ucp_op_encode is not looked at, so a failed encoding shows as a difference between the frames.
// The response flag picks the answer form; the 'R' in the header is set separately by the fixture,
// and the two have to agree.
std::string encode(ucp_op_t *op, bool response)
{
  vbuf_t out;
  vbuf_init0(&out);
  ucp_op_encode(op, &out, response ? 1 : 0);
  std::string s(out.ptr, out.len);
  vbuf_freeptr(&out);
  return s;
}

/* Parses a whole frame as the reader does after STX: header, then the data
 * part (without checksum and ETX). */
int decode(const std::string &framed, Rec &r)
{
  // One byte of STX, the header, then two checksum digits and ETX make the shortest frame that can
  // be cut up below. The code -9 differs from the parser's own -1 and -2, so a frame that is too
  // short for this helper is not mistaken for a refusal by the codec.
  if (framed.size() < 1 + UCP_HEADER_LEN + 3)
    return -9;
  // The + 1 steps over STX. Any header error returns before the data is touched, so a test that
  // expects -2 has seen the header check and not the field parser.
  int rc = ucp_parse_header(nullptr, framed.data() + 1, &r.op);
  if (rc != 0)
    return rc;
  // Takes out what lies between the header and the last three bytes, which are the checksum and
  // ETX. The checksum is therefore not handed to ucp_parse_data at all.
  std::string data = framed.substr(1 + UCP_HEADER_LEN, framed.size() - 1 - UCP_HEADER_LEN - 3);
  set(&r.op.data, data);
  // The frame's LEN counts header and checksum too, so the length of the bare data part is put in
  // before the fields are parsed.
  r.op.header.datalen = (int)data.size();
  // The parser gets the record's own copy of the data, which lives as long as r. The local string
  // is gone once this function returns.
  return ucp_parse_data(nullptr, &r.op, r.op.data.ptr, (int)data.size());
}

// One record in three views: how to fill it, whether it is encoded as an answer, and the exact
// frame it must give. The name is also a key: the Kannel test looks fixtures up by it, so a
// renamed fixture has to be renamed there as well.
struct Fixture {
  const char *name;
  bool response;
  std::function<void(ucp_op_t *)> fill;
  std::string expected;
};

const std::string kMsgHello = hexof("hello");

// The list is built anew on each call, and the fill functions capture nothing, so a fixture can
// fill as many records as needed. The transaction numbers run from 1 to 16, and the number in the
// header must match the one in the expected frame.
std::vector<Fixture> fixtures()
{
  return {
      {"31 alert", false,
       [](ucp_op_t *op) {
         // The second header value stays 0 because the encoder works out LEN itself. Here LEN is
         // 32: 14 characters of header, 16 of data and 2 of checksum, without STX and ETX. The
         // bytes before the checksum add up to 1537, which is 1 modulo 256, hence the closing 01.
         op->header = {1, 0, 'O', UCP_MT_ALERT};
         set(&op->field_adc, "0123456789");
         set(&op->field_npid, "0539");
       },
       "\x02" "01/00032/O/31/0123456789/0539/01\x03"},
      {"60 login", false,
       [](ucp_op_t *op) {
         op->header = {2, 0, 'O', UCP_SESSION_MANAGEMENT};
         set(&op->field_oadc, "quz");
         set(&op->field_oton, "6");
         set(&op->field_onpi, "5");
         op->field_styp = 1;
         set(&op->field_pwd, hexof("secret"));
         set(&op->field_vers, "0100");
         // An operation id of 0 is a value and not an absence: it must appear in the frame as the
         // two digits 00, after the three empty places that follow the version.
         op->field_opid = 0;
       },
       frame(2, 'O', 60, "quz/6/5/1/" + hexof("secret") + "//0100////00//")},
      {"51 submit, alphanumeric sender, report", false,
       [](ucp_op_t *op) {
         op->header = {3, 0, 'O', UCP_SUBMIT_SHORT_MESSAGE};
         set(&op->field_adc, "4917012345");
         // Packs three 7-bit characters, 21 bits, into three octets: Q (51) with the low bit of u
         // gives D1, the rest of u with two bits of z gives BA, and what is left of z gives 1E.
         // The leading 06 counts the semi-octets in use, 21 / 4 rounded up. The address type 5039
         // is not part of this text and is set on its own below.
         ucp_append_alphanumeric(nullptr, &op->field_oadc, "Quz");
         set(&op->field_ac, "1234");
         op->field_nrq = 1;
         set(&op->field_nadc, "1270000010011234");
         // The value 3 asks for both delivery and non-delivery notification, and the Wireshark
         // test expects to read it that way.
         op->field_nt = 3;
         set(&op->field_npid, "0539");
         op->field_lrq = 1;
         set(&op->field_vp, "0101301200");
         op->field_mt = 3;
         set(&op->field_msg, hexof("hello"));
         op->field_pr = 2;
         op->field_mcls = 1;
         set(&op->field_otoa, "5039");
         set(&op->field_xser, "020100");
       },
       frame(3, 'O', 51,
             "4917012345/06D1BA1E/1234/1/1270000010011234/3/0539/1/////0101301200//////3//" + kMsgHello +
                 "//2//1////5039//020100///")},
      {"51 transparent data gets NB", false,
       [](ucp_op_t *op) {
         op->header = {4, 0, 'O', UCP_SUBMIT_SHORT_MESSAGE};
         set(&op->field_adc, "491");
         set(&op->field_oadc, "492");
         op->field_mt = 4;
         // NB counts bits, not octets: 0A0B0C is three octets, so 24, written with four digits as
         // 0024. The text messages of type 3 leave this place empty.
         op->field_nb = 24;
         set(&op->field_msg, "0A0B0C");
       },
       frame(4, 'O', 51, "491/492/////////////////4/0024/0A0B0C/////////////")},
      {"52 delivery with SCTS", false,
       [](ucp_op_t *op) {
         // Time stamps are written as day, month, year, hour, minute and second, two digits each:
         // 010224153000 is 1 February 2024, 15:30:00. Validity and deferred delivery times have
         // the same order but stop at the minute, with ten digits.
         op->header = {5, 0, 'O', UCP_DELIVERY_SHORT_MESSAGE};
         set(&op->field_adc, "491");
         set(&op->field_oadc, "492");
         set(&op->field_rpid, "0000");
         set(&op->field_scts, "010224153000");
         op->field_mt = 3;
         set(&op->field_msg, hexof("hello"));
       },
       frame(5, 'O', 52, "491/492////////////0000/010224153000////3//" + kMsgHello + "/////////////")},
      {"53 notification", false,
       [](ucp_op_t *op) {
         op->header = {6, 0, 'O', UCP_DELIVERY_NOTIFICATION};
         set(&op->field_adc, "492");
         set(&op->field_oadc, "491");
         set(&op->field_scts, "010224153000");
         // 0 means delivered, so it has to be written as a digit. If the encoder took 0 for an
         // unset field, the notification would lose its result.
         op->field_dst = 0;
         set(&op->field_rsn, "000");
         set(&op->field_dscts, "010224153010");
         op->field_mt = 3;
         set(&op->field_msg, hexof("done"));
       },
       frame(6, 'O', 53, "492/491/////////////010224153000/0/000/010224153010/3//" + hexof("done") +
                             "/////////////")},
      {"01 call input", false,
       [](ucp_op_t *op) {
         // Operation 01 has a short layout of five places: the two addresses, the access code, the
         // message type and the message. There is no place for NB between type and message as in
         // the 50 series.
         op->header = {7, 0, 'O', UCP_CALL_INPUT};
         set(&op->field_adc, "491");
         set(&op->field_oadc, "492");
         op->field_mt = 3;
         set(&op->field_msg, hexof("hi"));
       },
       frame(7, 'O', 1, "491/492//3/" + hexof("hi") + "/")},
      {"03 call input with services", false,
       [](ucp_op_t *op) {
         op->header = {8, 0, 'O', UCP_CALL_INPUT_SUPP};
         set(&op->field_adc, "491");
         set(&op->field_oadc, "492");
         // The 1 announces that the next field holds a deferred delivery time. The 0 in the fourth
         // place of the expected frame is set by no line of this fill; it comes from the codec.
         op->field_dd = 1;
         set(&op->field_ddt, "0102241530");
         op->field_mt = 3;
         set(&op->field_msg, hexof("hi"));
       },
       frame(8, 'O', 3, "491/492//0/////////1/0102241530/3/" + hexof("hi") + "/")},
      {"30 message transfer", false,
       [](ucp_op_t *op) {
         // This layout has no place for a message type, so none is set and the text directly
         // follows the validity period.
         op->header = {9, 0, 'O', UCP_SMS_MSG_TRANSFER};
         set(&op->field_adc, "491");
         set(&op->field_oadc, "492");
         op->field_nrq = 1;
         set(&op->field_npid, "0539");
         set(&op->field_vp, "0102241530");
         set(&op->field_msg, hexof("hi"));
       },
       frame(9, 'O', 30, "491/492//1//0539///0102241530/" + hexof("hi") + "/")},
      {"51 positive answer", true,
       [](ucp_op_t *op) {
         op->header = {10, 0, 'R', UCP_SUBMIT_SHORT_MESSAGE};
         // For 'A' the system message is put together from address and time stamp, joined by a
         // colon. The answers to 51 carry an empty place before it, which gives the two slashes
         // after the A.
         op->a_or_n = 'A';
         set(&op->field_adc, "491");
         set(&op->field_scts, "010224153000");
       },
       frame(10, 'R', 51, "A//491:010224153000/")},
      {"01 positive answer", true,
       [](ucp_op_t *op) {
         // The same answer as above, but operation 01 has no place before the system message, so a
         // single slash follows the A. Mixing up the two forms would move the text into the wrong
         // field.
         op->header = {11, 0, 'R', UCP_CALL_INPUT};
         op->a_or_n = 'A';
         set(&op->field_adc, "491");
         set(&op->field_scts, "010224153000");
       },
       frame(11, 'R', 1, "A/491:010224153000/")},
      {"31 positive answer", true,
       [](ucp_op_t *op) {
         op->header = {12, 0, 'R', UCP_MT_ALERT};
         op->a_or_n = 'A';
       },
       frame(12, 'R', 31, "A//")},
      {"60 positive answer", true,
       [](ucp_op_t *op) {
         op->header = {13, 0, 'R', UCP_SESSION_MANAGEMENT};
         op->a_or_n = 'A';
       },
       frame(13, 'R', 60, "A//")},
      {"53 positive answer", true,
       [](ucp_op_t *op) {
         // Like the answer to 51, this one has an extra place before the system message and so
         // ends in three slashes; the answers to 31 and 60 end in two.
         op->header = {14, 0, 'R', UCP_DELIVERY_NOTIFICATION};
         op->a_or_n = 'A';
       },
       frame(14, 'R', 53, "A///")},
      {"60 refused", true,
       [](ucp_op_t *op) {
         op->header = {15, 0, 'R', UCP_SESSION_MANAGEMENT};
         op->a_or_n = 'N';
         // 'N' selects the form with an error code, written as two digits: 7 becomes 07.
         op->field_ec = 7;
       },
       frame(15, 'R', 60, "N/07//")},
      {"51 refused with a text", true,
       [](ucp_op_t *op) {
         op->header = {16, 0, 'R', UCP_SUBMIT_SHORT_MESSAGE};
         op->a_or_n = 'N';
         op->field_ec = 4;
         set(&op->field_sm, "Invalid message rejected");
       },
       frame(16, 'R', 51, "N/04/Invalid message rejected/")},
  };
}

// The first comparison ties the encoder to the fixture. The second encoding, made from what was
// decoded, then shows that no field the decoder is responsible for was lost or moved.
TEST(UcpCodec, EveryLayoutAndAnswerEncodesToItsFixtureAndBack)
{
  for (const auto &f : fixtures()) {
    SCOPED_TRACE(f.name);
    Rec r;
    f.fill(&r.op);
    std::string first = encode(&r.op, f.response);
    EXPECT_EQ(first, f.expected);
    // A fresh record, so that nothing filled in by the fixture can hide a field the decoder failed
    // to read.
    Rec back;
    ASSERT_EQ(decode(first, back), 0);
    EXPECT_EQ(back.op.header.trn, r.op.header.trn);
    EXPECT_EQ(back.op.header.operation, r.op.header.operation);
    // Fields without a member of their own (NB, and OTON, ONPI, VERS and
    // OPID of a login) are kept among the options when read; the encoder
    // writes them from the members.
    back.op.field_nb = r.op.field_nb;
    // Operations other than a login have no such options; yrp_oh_get then gives null and the
    // member is left alone, so the loop can run for the whole list of fixtures.
    for (auto [field, member] : {std::pair{UCP_OTON, &ucp_op_t::field_oton}, std::pair{UCP_ONPI, &ucp_op_t::field_onpi},
                                 std::pair{UCP_VERS, &ucp_op_t::field_vers}})
      if (const char *v = yrp_oh_get(back.op.oh, field))
        set(&(back.op.*member), v);
    back.op.field_opid = r.op.field_opid;
    EXPECT_EQ(encode(&back.op, f.response), first);
  }
}

TEST(UcpCodec, DecodedFieldsLandInTheirMembers)
{
  Rec r;
  // The literal is split after \x02 because a hexadecimal escape takes in as many hex digits as
  // follow; written in one piece, the 01 of the transaction number would become part of the
  // escape.
  ASSERT_EQ(decode("\x02" "01/00032/O/31/0123456789/0539/01\x03", r), 0);
  EXPECT_EQ(r.op.header.trn, 1);
  EXPECT_EQ(r.op.header.o_r, 'O');
  EXPECT_EQ(str(r.op.field_adc), "0123456789");
  EXPECT_EQ(str(r.op.field_npid), "0539");

  Rec s;
  ASSERT_EQ(decode(frame(3, 'O', 51, "491/492//1//7/0539////////////3/0010/" + hexof("hi") +
                                         "//3//0////1139//01020100/X/Y/"),
                   s),
            0);
  EXPECT_EQ(s.op.field_nrq, 1);
  EXPECT_EQ(s.op.field_nt, 7);
  EXPECT_EQ(s.op.field_mt, 3);
  EXPECT_EQ(s.op.field_pr, 3);
  // A class of 0 that is present in the frame has to arrive as 0, just as the other digits arrive
  // as their values.
  EXPECT_EQ(s.op.field_mcls, 0);
  EXPECT_EQ(str(s.op.field_otoa), "1139");
  EXPECT_EQ(str(s.op.field_xser), "01020100");
  EXPECT_EQ(str(s.op.field_msg), hexof("hi"));
  // NB and the reserved positions are read past, not stored in members.
  EXPECT_STREQ(yrp_oh_get(s.op.oh, UCP_NB), nullptr);

  Rec l;
  ASSERT_EQ(decode(frame(4, 'O', 60, "user/6/5/1/" + hexof("pw") + "/" + hexof("new") + "/0100//////"), l), 0);
  EXPECT_EQ(str(l.op.field_oadc), "user");
  EXPECT_EQ(l.op.field_styp, 1);
  // Passwords stay in the hexadecimal form they have on the wire; the decoder does not turn them
  // back into characters.
  EXPECT_EQ(str(l.op.field_pwd), hexof("pw"));
  EXPECT_STREQ(yrp_oh_get(l.op.oh, UCP_OTON), "6");
  EXPECT_STREQ(yrp_oh_get(l.op.oh, UCP_NPWD), hexof("new").c_str());
}

// The reader's refusals: a corrupt header ends the session (-2), a record
// that cannot be used is dropped (-1).
TEST(UcpCodec, CorruptHeadersAndUnusableRecords)
{
  // Index 0 of a frame is STX, so the offsets given to replace are one higher than the positions
  // in the log: replace(6, ...) spoils position 5 and replace(9, ...) the slash at position 8. LEN
  // occupies the indexes 4 to 8. Its lowest value of 16 is a header of 14 characters and a
  // checksum of 2, with no data.
  struct Case {
    const char *name;
    std::string framed;
    int rc;
    // Part of a line that must be logged; null where the wording is left open and the return code
    // alone is checked.
    const char *logged;
  } cases[] = {
      {"TRN not digits", "\x02" "A1/00032/O/31/0123456789/0539/01\x03", -2, "trn `A1' is not two digits"},
      {"LEN below 16", frame(1, 'O', 31, "1/2/").replace(4, 5, "00012"), -2, "length 12 out of range"},
      {"LEN above 65535", frame(1, 'O', 31, "1/2/").replace(4, 5, "70000"), -2, "length 70000 out of range"},
      {"LEN not digits", frame(1, 'O', 31, "1/2/").replace(4, 5, "000a2"), -2, nullptr},
      {"control byte at 5", frame(1, 'O', 31, "1/2/").replace(6, 1, "\x01"), -2,
       "corrupted UCP header at pos 5: "},
      {"X at position 2", frame(1, 'O', 31, "1/2/").replace(3, 1, "X"), -2, "missing slash at pos 2: 01X"},
      {"no slash at 8", frame(1, 'O', 31, "1/2/").replace(9, 1, "-"), -2, "missing slash at pos 8: "},
      {"operation 61", frame(1, 'O', 61, "1/2/"), -1, "operation 61 (PROVISIONING_ACTIONS) not served"},
      {"operation 02", frame(1, 'O', 2, "1/2/"), -1, "operation 2 (CALL_INPUT_MULTI) not served"},
      {"31 missing a field", frame(1, 'O', 31, "1/"), -1, nullptr},
      {"51 answer ends before SM", frame(1, 'R', 51, "A/"), -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    int rc = 0;
    // The decoding runs inside the capture and leaves its result in rc by reference, so code and
    // log lines come from the same run.
    std::vector<std::string> logged = quztest::captured([&] { rc = decode(c.framed, r); });
    EXPECT_EQ(rc, c.rc);
    if (c.logged != nullptr) {
      bool found = false;
      for (const auto &l : logged)
        found = found || l.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << c.logged;
    }
  }
}

TEST(UcpCodec, AnswersReadAsTheyCome)
{
  struct Case {
    std::string framed;
    char ack;
    // An N whose error code is left empty reads as 0, the same as for an A, so the code alone does
    // not tell a refusal; a_or_n does.
    int ec;
    const char *adc;
    const char *scts;
    // A system message of the form address:time stamp is split into those two fields and sm stays
    // empty. Any other wording, such as "text" or "Syntax error", is kept here whole.
    const char *sm;
  } cases[] = {
      {frame(1, 'R', 51, "A//491:010224153000/"), 'A', 0, "491", "010224153000", ""},
      {frame(1, 'R', 51, "A///"), 'A', 0, "", "", ""},
      {frame(1, 'R', 1, "A/491:010224153000/"), 'A', 0, "491", "010224153000", ""},
      {frame(1, 'R', 60, "A/text/"), 'A', 0, "", "", "text"},
      {frame(1, 'R', 51, "N//why/"), 'N', 0, "", "", "why"},
      {frame(1, 'R', 51, "N/02/Syntax error/"), 'N', 2, "", "", "Syntax error"},
      // A wrong checksum is no reason to refuse a record.
      {frame(1, 'R', 31, "A//").replace(19, 2, "00"), 'A', 0, "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.framed);
    Rec r;
    ASSERT_EQ(decode(c.framed, r), 0);
    EXPECT_EQ(r.op.a_or_n, c.ack);
    EXPECT_EQ(r.op.field_ec, c.ec);
    EXPECT_EQ(str(r.op.field_adc), c.adc);
    EXPECT_EQ(str(r.op.field_scts), c.scts);
    EXPECT_EQ(str(r.op.field_sm), c.sm);
  }
}

TEST(UcpCodec, FieldTextForms)
{
  // Validity periods: ten digits or not set; years below 50 are 20YY.
  time_t now = xgetsecs2("test");
  // Nine digits here and eleven in the next line, one too few and one too many. INT_MIN stands for
  // "not set", since ordinary results are seconds relative to now and may well be negative.
  EXPECT_EQ(ucp_parsevp(nullptr, "010225123", now), INT_MIN);
  EXPECT_EQ(ucp_parsevp(nullptr, "01022512300", now), INT_MIN);
  struct tm tm {};
  tm.tm_mday = 1;
  tm.tm_mon = 0;
  tm.tm_hour = 12;
  // Leaves it to mktime to find out whether daylight saving applies on that day.
  tm.tm_isdst = -1;
  for (int yy : {49, 50}) {
    SCOPED_TRACE(yy);
    // tm_year counts from 1900: 49 becomes 2049 and gives 149, while 50 becomes 1950 and gives 50.
    tm.tm_year = (yy < 50 ? 2000 + yy : 1900 + yy) - 1900;
    // mktime normalises the structure it is given, so it works on a copy and the template stays
    // the same for the second year.
    struct tm copy = tm;
    time_t expected = mktime(&copy);
    char text[16];
    snprintf(text, sizeof text, "0101%02d1200", yy);
    long got = ucp_parsevp(nullptr, text, now);
    EXPECT_NE(got, (long)INT_MIN) << text;
    if (yy == 49) {
      // The daylight-saving flag is now's; it may differ by an hour.
      EXPECT_LE(std::labs((long)(expected - now) - got), 3600L) << text;
    } else {
      // 1950 is long past, so the result must be negative, yet the check above demands that it is
      // not INT_MIN, which would read as no validity at all.
      EXPECT_LT(got, 0) << text;
    }
  }
  // Written validity rounds up to a whole minute.
  vbuf_t vp;
  vbuf_init0(&vp);
  // If now falls on a full minute, 61 seconds later is rounded up to the second minute and reads
  // back as 120, the upper bound. If now is at second 59, the same minute is just 61 seconds away.
  // The lower bound leaves a further minute of room.
  ucp_calcvp(&vp, now, 61);
  EXPECT_EQ(vp.len, 10u);
  int back = ucp_parsevp(nullptr, vp.ptr, now);
  EXPECT_GE(back, 61 - 60);
  EXPECT_LE(back, 120);
  vbuf_freeptr(&vp);

  EXPECT_STREQ(ucp_ton2otoa(1), "1139");
  EXPECT_STREQ(ucp_ton2otoa(5), "5039");
  EXPECT_EQ(ucp_ton2otoa(2), nullptr);
  int ton = -1, npi = 0;
  ucp_otoa2ton("1139", &ton, &npi);
  EXPECT_EQ(ton, 1);
  EXPECT_EQ(npi, 1);
  // A marker value: 1139 sets the numbering plan to 1, while 5039 must leave the caller's value
  // untouched, so the 9 has to survive the next call.
  npi = 9;
  ucp_otoa2ton("5039", &ton, &npi);
  EXPECT_EQ(ton, 5);
  EXPECT_EQ(npi, 9);
  ucp_otoa2ton("0000", &ton, &npi);
  EXPECT_EQ(ton, 0);
}

// An alphanumeric originator: packed and read back; a count that asks for
// more characters than the digits hold, or a non-hexadecimal digit, is
// refused instead of read past the text.
TEST(UcpCodec, AlphanumericOriginator)
{
  vbuf_t packed, text;
  vbuf_init0(&packed);
  vbuf_init0(&text);
  ucp_append_alphanumeric(nullptr, &packed, "Quz Info");
  // Eight characters of 7 bits are 56 bits, or 14 semi-octets, hence 0E.
  EXPECT_EQ(str(packed).substr(0, 2), "0E");
  ASSERT_EQ(ucp_decode_alphanumeric(nullptr, packed.ptr, &text), 0);
  EXPECT_EQ(str(text), "Quz Info");
  // In the second case the count 20 is hexadecimal and asks for 32 semi-octets where six digits
  // follow. The fourth is too short to hold even a count, and the last is a valid address without
  // characters.
  struct Case {
    const char *input;
    int rc;
    const char *decoded;
  } cases[] = {
      {"06D1BA1E", 0, "Quz"},
      {"20D1BA1E", -1, nullptr},
      {"06D1BA1G", -1, nullptr},
      {"0", -1, nullptr},
      {"00", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    // text still holds the result of the call before. Reading exactly "Quz" after "Quz Info" shows
    // that the decoder replaces the content instead of adding to it.
    EXPECT_EQ(ucp_decode_alphanumeric(nullptr, c.input, &text), c.rc);
    if (c.decoded != nullptr) {
      EXPECT_EQ(str(text), c.decoded);
    }
  }
  vbuf_freeptr(&packed);
  vbuf_freeptr(&text);
}

// "@" is code 0 of the GSM alphabet: a character of the address, not its
// end. node-pdu packs the same senders into the same octets (the address
// of its SMS-DELIVER: semi-octet count, type D0, the packed text), and
// node-pdu and Wireshark both read our packing back as the sender.
TEST(UcpCodec, AlphanumericOriginatorWithGsmCodeZero)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  // The codec takes the sender in Latin-1 while the outside tools speak UTF-8, so both spellings
  // are listed. The count tells how many characters there are, which zero octets alone could not:
  // 0E is 14 semi-octets, 56 bits, so eight characters; 02 is 8 bits, so one character and a spare
  // bit.
  struct Case {
    const char *latin1;
    const char *utf8;
    const char *oadc;
  } cases[] = {
      {"T\xE9@", "T\xC3\xA9@", "06D40200"},
      {"info@shop", "info@shop", "1069B7F90D98A3DF70"},
      {"@", "@", "0200"},
      {"@@@@@@@@", "@@@@@@@@", "0E00000000000000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.latin1);
    vbuf_t packed, text;
    vbuf_init0(&packed);
    vbuf_init0(&text);
    ucp_append_alphanumeric(nullptr, &packed, c.latin1);
    EXPECT_EQ(str(packed), c.oadc);
    // Decodes the expected text and not the one just packed, so an error made alike in both
    // directions cannot cancel itself out.
    ASSERT_EQ(ucp_decode_alphanumeric(nullptr, c.oadc, &text), 0);
    EXPECT_EQ(str(text), c.latin1);

    std::vector<std::string> theirs = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, c.utf8, "x");
    ASSERT_EQ(theirs.size(), 1u);
    std::string ours = std::string(c.oadc);
    // Their address: behind the empty service centre "00" and the first
    // octet, the count, the type of address (TON 5), the packed text.
    EXPECT_EQ(theirs[0].substr(4, 2), ours.substr(0, 2)) << theirs[0];
    EXPECT_EQ(theirs[0].substr(8, ours.size() - 2), ours.substr(2)) << theirs[0];

    // Our packing as the originator of an SMS-DELIVER.
    std::string tpdu = "04" + ours.substr(0, 2) + "D0" + ours.substr(2) + "0000" "42101051000000" "00";
    // node-pdu expects the service centre in front, so an empty one (00) is added; tshark below is
    // given the bare TPDU.
    std::vector<quztest::PduInfo> read = quztest::node_pdu_parse(QUZ_SOURCE_DIR, {"00" + tpdu});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].ok) << read[0].error;
    EXPECT_EQ(read[0].address, c.utf8);
    std::string out = quztest::tshark_run_directed(
        quztest::LINKTYPE_USER0, quztest::PacketDirection::Outbound, {quztest::unhex(tpdu)},
        "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"gsm_sms\",\"0\",\"\",\"0\",\"\"'"
        " -T fields -E separator=';' -E occurrence=f -e _ws.expert.severity -e gsm_sms.tp-oa");
    // The output has two columns, expert severity and originator. Nothing before the semicolon
    // means that Wireshark had no remark about the PDU.
    EXPECT_EQ(out, std::string(";") + c.utf8);
    vbuf_freeptr(&packed);
    vbuf_freeptr(&text);
  }
}

TEST(UcpCodec, SecretsAreMaskedInRecordTexts)
{
  std::string login = frame(1, 'O', 60, "user/6/5/1/" + hexof("pw") + "/" + hexof("new") + "/0100/////");
  vbuf_t out;
  vbuf_init0(&out);
  // The third-last-but-one flag differs between the calls: 1 goes with a whole frame including its
  // header, 0 below with the data part alone.
  ucp_mask_secrets(login.data(), (int)login.size(), 1, 'O', 60, &out);
  EXPECT_EQ(str(out).find(hexof("pw")), std::string::npos) << str(out);
  EXPECT_EQ(str(out).find(hexof("new")), std::string::npos) << str(out);
  EXPECT_NE(str(out).find("/user/6/5/1/***/***/0100/"), std::string::npos) << str(out);
  out.len = 0;
  // In a submission the secret is the access code, the third field; the addresses beside it stay
  // readable.
  std::string submit = "491/492/4321/////";
  ucp_mask_secrets(submit.data(), (int)submit.size(), 0, 'O', 51, &out);
  EXPECT_EQ(str(out), "491/492/***/////");
  out.len = 0;
  // Answers carry no secrets: unchanged.
  std::string answer = "A//491:010224153000/";
  // The 'R' decides here: although the operation is 60, whose requests have their passwords
  // masked, the text passes through as it is.
  ucp_mask_secrets(answer.data(), (int)answer.size(), 0, 'R', 60, &out);
  EXPECT_EQ(str(out), answer);
  vbuf_freeptr(&out);
}

// The two lookups differ for numbers they do not know: ucp_opname gives the text UNKNOWN, while
// ucp_fieldname gives null, which a caller has to check before printing.
TEST(UcpCodec, Names)
{
  EXPECT_STREQ(ucp_opname(51), "SUBMIT_SHORT_MESSAGE");
  EXPECT_STREQ(ucp_opname(60), "SESSION_MANAGEMENT");
  EXPECT_STREQ(ucp_opname(99), "PROTOCOL_VERSION");
  EXPECT_STREQ(ucp_opname(42), "UNKNOWN");
  EXPECT_STREQ(ucp_fieldname(UCP_ADC), "ADC");
  EXPECT_STREQ(ucp_fieldname(UCP_RES2), "RES2");
  EXPECT_STREQ(ucp_fieldname(UCP_XSER), "XSER");
  EXPECT_EQ(ucp_fieldname(0), nullptr);
  EXPECT_EQ(ucp_fieldname(47), nullptr);
}

// Wireshark's UCP dissector reads every record we write as the fields we
// meant, with nothing malformed.
TEST(UcpCodec, TsharkDecodesOurRecords)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  std::vector<quztest::Packet> packets;
  // Every record gets a source port of its own and so a TCP connection of its own; otherwise the
  // records would be taken for parts of one stream.
  uint16_t port = 40000;
  for (const auto &f : fixtures()) {
    Rec r;
    f.fill(&r.op);
    std::string bytes = encode(&r.op, f.response);
    packets.push_back(quztest::tcp_packet(port++, 5000, 1, quztest::Packet(bytes.begin(), bytes.end())));
  }
  // The heuristic recognises UCP by its content, so no port has to be tied to the protocol.
  std::string out = quztest::tshark_run(quztest::LINKTYPE_RAW, packets, "--enable-heuristic ucp_tcp -V");
  // Without this check an empty output would pass the two searches for complaints that follow.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  // The texts are searched in the output for the whole set of packets, so a match shows that some
  // record was read this way, not which one.
  const char *expected[] = {
      "Operation: SMT alert (31)",
      "AdC: 0123456789",
      "PID: PC appl. over TCP/IP (539)",
      "Operation: Session management (60)",
      "OAdC: quz",
      "STYP0: open session ('1')",
      "VERS: 0100",
      "Operation: Submit short message (51)",
      "AdC: 4917012345",
      "OAdC: 06D1BA1E",
      "NT: Delivery and Non-delivery notification ('3')",
      "NAdC: 1270000010011234",
      "MCLs: message class 1 ('1')",
      "AMsg: hello",
      "OTOA: 5039",
      "Type of service: GSM DCS information (0x02)",
      "MT: Transparent data ('4')",
      "NB: 0024",
      "Operation: Deliver short message (52)",
      "SCTS: Feb  1, 2024 15:30:00",
      "Operation: Deliver notification (53)",
      "Dst: delivered ('0')",
      "DSCTS: Feb  1, 2024 15:30:10",
      "Operation: Call input (1)",
      "Operation: Call input (supplementary services included) (3)",
      "DDT: Feb  1, 2024 15:30:00",
      "Operation: SMS message transfer (30)",
      "(N)Ack: Ack ('A')",
      "SM: 491:010224153000",
      "(N)Ack: Nack ('N')",
      "Error code: Authentication failure (7)",
      "Error code: Operation not allowed (4)",
      "SM: Invalid message rejected",
  };
  for (const char *e : expected)
    EXPECT_NE(out.find(e), std::string::npos) << "missing `" << e << "'";
}

// Kannel's decoder takes every record of the kinds it knows as valid and
// reads the fields we meant; it refuses a wrong LEN or checksum, so its
// acceptance checks ours.
TEST(UcpCodec, KannelDecodesOurRecords)
{
  ASSERT_FALSE(quztest::find_program("decode_emimsg").empty()) << "decode_emimsg (Debian kannel) is needed";
  // Output and error stream are joined, so the searches work whichever of the two the tool writes
  // to.
  auto run = [](const std::string &framed) {
    quztest::ProcResult r = quztest::run_process({"decode_emimsg", ucptest::inner(framed)});
    return r.out + r.err;
  };
  // The two spoiled frames come first as a control: they show that the tool does report a bad
  // frame in these words, which gives the absence of the message further down its meaning. The
  // right LEN is 32, and the right checksum, at indexes 31 and 32, is 01.
  std::string bad = run(frame(1, 'O', 31, "0123456789/0539/").replace(4, 5, "00033"));
  EXPECT_NE(bad.find("Invalid EMI packet"), std::string::npos) << bad;
  bad = run(frame(1, 'O', 31, "0123456789/0539/").replace(31, 2, "FF"));
  EXPECT_NE(bad.find("Invalid EMI packet"), std::string::npos) << bad;

  // Each expectation is a field name and its value, as decode_emimsg
  // prints them on one line.
  struct Check {
    // Must equal the name of a fixture exactly. The fixtures for operations 03 and 30 have no
    // entry here.
    const char *fixture;
    std::vector<std::pair<std::string, std::string>> fields;
  } checks[] = {
      {"31 alert", {{"OPERATION", "31"}, {"E50_ADC", "0123456789"}, {"E50_PID", "0539"}}},
      {"60 login", {{"OPERATION", "60"}, {"E60_OADC", "quz"}, {"E60_STYP", "1"}, {"E60_VERS", "0100"}}},
      {"51 submit, alphanumeric sender, report",
       {{"OPERATION", "51"}, {"E50_ADC", "4917012345"}, {"E50_OTOA", "5039"}, {"E50_NT", "3"}, {"E50_NPID", "0539"}}},
      {"51 transparent data gets NB", {{"E50_MT", "4"}, {"E50_NB", "0024"}}},
      {"52 delivery with SCTS", {{"OPERATION", "52"}, {"E50_SCTS", "010224153000"}}},
      {"53 notification", {{"OPERATION", "53"}, {"E50_DST", "0"}, {"E50_RSN", "000"}}},
      {"01 call input", {{"OPERATION", "1"}, {"E01_ADC", "491"}, {"E01_MT", "3"}}},
      {"51 positive answer", {{"OPERATION", "51"}, {"TYPE", "R"}}},
      // Its answer forms are only validated, not printed.
      {"01 positive answer", {}},
      {"31 positive answer", {{"OPERATION", "31"}}},
      {"60 positive answer", {{"OPERATION", "60"}}},
      {"53 positive answer", {{"OPERATION", "53"}}},
      {"60 refused", {{"OPERATION", "60"}}},
      {"51 refused with a text", {{"OPERATION", "51"}}},
  };
  // Looks at each place where the name occurs and compares what follows the blanks on that line.
  // The value is compared as a beginning, so an expected "31" would also accept "310". A hit with
  // another value does not end the search, since the name may occur again.
  auto has_field = [](const std::string &out, const std::string &name, const std::string &value) {
    size_t at = 0;
    while ((at = out.find(name, at)) != std::string::npos) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      size_t v = line.find_first_not_of(" \t", name.size());
      if (v != std::string::npos && line.compare(v, value.size(), value) == 0)
        return true;
      // Moves past the name just found; without this step find would return the same place for
      // ever.
      at += name.size();
    }
    return false;
  };
  // Kept in a variable because f below points into it; a pointer into a temporary list would
  // dangle.
  auto all = fixtures();
  for (const auto &c : checks) {
    SCOPED_TRACE(c.fixture);
    const Fixture *f = nullptr;
    for (const auto &x : all)
      if (std::string(x.name) == c.fixture)
        f = &x;
    ASSERT_NE(f, nullptr);
    Rec r;
    f->fill(&r.op);
    std::string out = run(encode(&r.op, f->response));
    EXPECT_EQ(out.find("Invalid EMI packet"), std::string::npos) << out;
    for (const auto &[name, value] : c.fields)
      EXPECT_TRUE(has_field(out, name, value)) << "missing " << name << " " << value << " in\n" << out;
  }
}

} // namespace
