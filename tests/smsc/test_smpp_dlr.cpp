// SMPP delivery receipts: the receipt text read in its id form and its
// fixed-column form, and the receipt texts and TLVs written for
// applications in every DLR_TEXT_FORMAT.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../connector/connector_fixture.h"
#include "connector.h"
#include "dlrtype.h"
#include "queuetype.h"
#include "smpp.h"
#include "xtime.h"

namespace {

// Copies by length, so NUL bytes inside the buffer survive, which the network error code test
// relies on. A buffer that was never filled has a null pointer and becomes the empty string.
std::string str(const vbuf_t &b)
{
  return std::string(b.ptr != nullptr ? b.ptr : "", b.len);
}

// The result code together with the filled info, which the caller must release with dlrinfo_free.
struct Parsed {
  int recognised;
  dlrinfo_t *info;
};

// Runs the reader without a connector. The info only borrows the string's buffer while the call
// runs; mess is set back to null so that the returned info keeps no pointer to memory it doesn't
// own.
Parsed parse(const std::string &text)
{
  dlrinfo_t *info = dlrinfo_create();
  info->mess = text.c_str();
  info->messlen = (int)text.size();
  int rc = smpp_handle_dlr_body(nullptr, info);
  info->mess = nullptr;
  return {rc, info};
}

TEST(SmppDlrRead, ReceiptTexts)
{
  // The digits are two each for year, month, day, hour and minute. Expected dates are derived from
  // this value, so a done date ending in 1231 is when + 60.
  const time_t when = calc_parsetime("2612011230", PROTOCOL_SMPP);
  // Zero stands for "no date" in the table below, so a failed parse here would make the date
  // checks meaningless.
  ASSERT_GT(when, 0);
  // The fixed-column rows split as id 10, sub 3, dlvrd 3, submit date 10, done date 10, status
  // word 7 and error 3, 46 characters in all. Without the last three the text is refused. The
  // error column must be present, yet err is expected to stay empty. An unfamiliar word also
  // differs by form: the id form refuses it, while the fixed form accepts it with status 0.
  struct Case {
    const char *what;
    std::string text;
    int recognised;
    int status;
    const char *keyword, *err, *infotext, *mcc, *mnc;
    time_t sdate, ddate;
  } cases[] = {
      {"all fields", "id:12345 sub:001 dlvrd:001 submit date:2612011230 done date:2612011230 stat:DELIVRD err:000 text:Hello there",
       1, YRP_STATUS_DELIVERED, "12345", "000", "Hello there", "", "", when, when},
      {"no submit date, no error", "id:77 done date:2612011230 stat:UNDELIV", 1, YRP_STATUS_FAILED, "77", "", "", "",
       "", 0, when},
      {"capital S, dates equal, ACCEPTD", "id:9 Submit date:2612011230 done date:2612011230 stat:ACCEPTD", 1,
       YRP_STATUS_RELAYED, "9", "", "", "", "", when, when},
      {"MCC, MNC and IMSI", "id:5 submit date:2612011230 done date:2612011231 stat:EXPIRED err:004 MCC:262 MNC:01 IMSI:26201123 Text:x",
       1, YRP_STATUS_EXPIRED, "5", "004", "x", "262", "01", when, when + 60},
      {"many blanks", "id:6   submit date:2612011230    done date:2612011230  stat:REJECTD   text:y", 1,
       YRP_STATUS_REJECTED, "6", "", "y", "", "", when, when},
      {"DELETED", "id:1 done date:2612011230 stat:DELETED", 1, YRP_STATUS_DELETED, "1", "", "", "", "", 0, when},
      {"FAILED and UNKNOWN", "id:1 done date:2612011230 stat:UNKNOWN", 1, YRP_STATUS_FAILED, "1", "", "", "", "", 0,
       when},
      {"ENROUTE", "id:1 done date:2612011230 stat:ENROUTE", 1, YRP_STATUS_RELAYED, "1", "", "", "", "", 0, when},
      {"unknown word", "id:1 done date:2612011230 stat:WHATEVER", 0, 0, "1", "", "", "", "", 0, 0},
      {"no done date", "id:1 stat:DELIVRD", 0, 0, "", "", "", "", "", 0, 0},
      {"id only", "id:", 0, 0, "", "", "", "", "", 0, 0},
      {"fixed columns", "0000012345001001261201123026120112" "31DELIVRD000", 1, YRP_STATUS_DELIVERED,
       "0000012345", "", "", "", "", when, when + 60},
      {"fixed columns ENROUTE", "0000012345001001261201123026120112" "30ENROUTE000", 1, YRP_STATUS_RELAYED,
       "0000012345", "", "", "", "", when, when},
      {"fixed columns, other word", "0000012345001001261201123026120112" "30BUFFERD000", 1, 0, "0000012345", "", "",
       "", "", when, when},
      {"fixed columns without error", "0000012345001001261201123026120112" "30DELIVRD", 0, 0, "", "", "", "", "", 0,
       0},
      {"fixed columns too short", "00000123450010012612011230261201123DELIVRD000", 0, 0, "", "", "", "", "", 0, 0},
  };
  for (const Case &k : cases) {
    Parsed p = parse(k.text);
    EXPECT_EQ(p.recognised, k.recognised) << k.what;
    EXPECT_EQ((int)p.info->status, k.status) << k.what;
    // The status is compared for every row and must be 0 when the text is refused. The strings and
    // dates are compared for recognised rows only, so what the refused rows list for them is not
    // checked.
    if (k.recognised) {
      EXPECT_EQ(str(p.info->keyword), k.keyword) << k.what;
      EXPECT_EQ(str(p.info->err), k.err) << k.what;
      EXPECT_EQ(str(p.info->infotext), k.infotext) << k.what;
      EXPECT_EQ(str(p.info->mcc), k.mcc) << k.what;
      EXPECT_EQ(str(p.info->mnc), k.mnc) << k.what;
      EXPECT_EQ(p.info->sdate, k.sdate) << k.what;
      EXPECT_EQ(p.info->ddate, k.ddate) << k.what;
    }
    dlrinfo_free(p.info);
  }
}

TEST(SmppDlrRead, NonMatchingTextLeavesFieldsEmpty)
{
  dlrinfo_t *info = dlrinfo_create();
  // A leftover value is planted so that the test shows the matcher emptying the field even when
  // nothing matches.
  vbuf_append(&info->keyword, "stale");
  std::string text = "hello world";
  info->mess = text.c_str();
  info->messlen = (int)text.size();
  vbuf_t s, d;
  vbuf_init0(&s);
  vbuf_init0(&d);
  EXPECT_EQ(smpp_match_dlr_body(info, &s, &d), 0);
  EXPECT_EQ(str(info->keyword), "");
  EXPECT_EQ(s.len, 0u);
  vbuf_freeptr(&s);
  vbuf_freeptr(&d);
  info->mess = nullptr;
  dlrinfo_free(info);
}

// Builds an incoming SMPP connector and one instance directly, without configuration text or
// threads. Tests put options on qe and change settings on c, then call text().
class SmppDlrWrite : public quztest::ConnectorTest {
protected:
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  QE *qe = nullptr;
  void SetUp() override
  {
    ConnectorTest::SetUp();
    c = connector_create("apps");
    c->type = CONNECTOR_TYPE_INCOMING;
    c->protocol = PROTOCOL_SMPP;
    connector_add(c);
    cc = connectorchild_create(c, 0);
    qe = qe_create();
  }
  void TearDown() override
  {
    qe_free2(qe, 0);
    connectorchild_destroy(cc);
    ConnectorTest::TearDown();
  }
  // Builds the receipt afresh from the current state of c and qe, so a test can change a setting
  // or option between two calls and compare the results.
  std::string text()
  {
    vbuf_t out;
    vbuf_init0(&out);
    smpp_build_dlr_text(cc, qe, &out);
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
  }
};

TEST_F(SmppDlrWrite, TextFormats)
{
  const time_t submitted = calc_parsetime("2612011230", PROTOCOL_SMPP);
  qe_option_add(qe, YRP_KEY_MESSAGEIDIN, "4711");
  qe_option_addint(qe, YRP_KEY_STATUS, YRP_STATUS_DELIVERED);
  qe_option_addtime(qe, YRP_KEY_SUBMITTS, submitted);
  qe_option_addtime(qe, YRP_KEY_DONETS, submitted + 60);
  // The receipt carries only the first 20 bytes of this text, "a text of more than ", and the
  // trailing space is the twentieth byte.
  qe_option_add(qe, YRP_KEY_SMPP_DLR_TEXT, "a text of more than twenty bytes");
  vbuf_t full;
  vbuf_init0(&full);
  calc_prototime(&full, submitted, PROTOCOL_SMPP, nullptr, 0);
  // Keeps year to second, two digits each, and drops the rest of the SMPP time. Format 7 puts "20"
  // in front of these digits.
  const std::string twelve = std::string(full.ptr, 12);
  vbuf_freeptr(&full);
  // The index is the DLR_TEXT_FORMAT value. The null entry, 7, is the form with 14-digit dates,
  // whose expected text is put together in the loop.
  const char *cases[] = {
      "id:4711 sub:001 dlvrd:001 submit date:2612011230 done date:2612011231 stat:DELIVRD err:000 text:a text of more than ",
      "id:4711 submit date:2612011230 done date:2612011231 stat:DELIVRD err:000",
      "id:4711 submit date:2612011230 done date:2612011231 stat:DELIVRD err:000 text:a text of more than ",
      "id:4711 submit date:2612011230 done date:2612011231 stat:DELIVRD",
      "id:4711 submit date:2612011230 done date:2612011231 stat:DELIVRD text:a text of more than ",
      "id:4711 sub:001 dlvrd:001 done date:2612011231 stat:DELIVRD err:000",
      "id:4711 sub:001 dlvrd:001 done date:2612011231 stat:DELIVRD err:000 text:a text of more than ",
      nullptr,
  };
  for (int format = 0; format <= 7; format++) {
    c->dlr_text_format = format;
    std::string want = cases[format] != nullptr
                           ? cases[format]
                           : "id:4711 submit date:20" + twelve + " done date:20261201123100 stat:DELIVRD err:000";
    EXPECT_EQ(text(), want) << "format " << format;
  }
  // The expected text of format 7 is built from this value, so it is pinned here; otherwise a
  // wrong conversion could appear on both sides of the comparison and go unnoticed.
  EXPECT_EQ(twelve, "261201123000");
}

TEST_F(SmppDlrWrite, ErrorsStatusWordsAndIds)
{
  // Neither a done time nor a submit time is set, so the done date in the texts below comes from
  // this start time. There is no message id either, which leaves "id:" empty.
  qe_option_addtime(qe, YRP_KEY_STARTSECS, calc_parsetime("2612011230", PROTOCOL_SMPP));
  c->dlr_text_format = 5;
  qe_option_addint(qe, YRP_KEY_STATUS, YRP_STATUS_FAILED);
  // The error is padded to three digits: 11 gives 011 in decimal and, once the flag is set, 00b in
  // hexadecimal.
  qe_option_addint(qe, YRP_KEY_MESSAGE_ERROR, 11);
  EXPECT_EQ(text(), "id: sub:001 dlvrd:001 done date:2612011230 stat:UNDELIV err:011");
  connector_setflags(c, 1, CONNF2_DLR_ERR_HEX);
  EXPECT_EQ(text(), "id: sub:001 dlvrd:001 done date:2612011230 stat:UNDELIV err:00b");
  // The buffered status takes precedence over the message error, which is still 11. The
  // hexadecimal flag is also still on, so 0x2a is written as 02a and not 042.
  qe_option_addint(qe, YRP_KEY_BUFFEREDSTATUS, 0x2a);
  EXPECT_EQ(text(), "id: sub:001 dlvrd:001 done date:2612011230 stat:UNDELIV err:02a");
  // With HEXID the id is read as a number and written in hexadecimal.
  connector_setflags(c, 0, CONNF_HEXID);
  qe_option_add(qe, YRP_KEY_MESSAGEIDIN, "255");
  // The blank is part of the comparison, so it also proves that the id ends after FF. Unlike the
  // error code, the id uses capital letters.
  EXPECT_EQ(text().substr(0, 6), "id:FF ");

  // The mapping is not one to one: 4 and 7 share DELETED, 2 and 11 share UNKNOWN, so a word cannot
  // be turned back into its status with certainty.
  struct Word {
    int status;
    const char *word;
  } words[] = {{1, "DELIVRD"}, {3, "UNDELIV"}, {4, "DELETED"}, {7, "DELETED"}, {5, "EXPIRED"},
               {6, "REJECTD"}, {10, "BUFFERD"}, {11, "UNKNOWN"}, {2, "UNKNOWN"}};
  for (const Word &w : words)
    EXPECT_STREQ(smpp_statustextfromyrp(w.status), w.word) << w.status;
}

TEST_F(SmppDlrWrite, NetworkErrorCode)
{
  char store[512];
  smpp_op_t op;
  smpp_op_init(&op, store, sizeof store);
  smpp_set_network_error_code(cc, &op, qe);
  // With no error option on the entry the field stays empty, so there is nothing to send for it.
  EXPECT_EQ(op.network_error_code.len, 0u);
  qe_option_addint(qe, YRP_KEY_MESSAGE_ERROR, 0x102);
  smpp_set_network_error_code(cc, &op, qe);
  // One octet with the value 3, then the code in two octets, high byte first: 0x102 becomes 01 02.
  // The length is given explicitly because the next expected value contains a NUL.
  EXPECT_EQ(str(op.network_error_code), std::string("\x03\x01\x02", 3));
  // The network error wins over the message error still on the entry, and the second result
  // replaces the first: the field is again three bytes, not six.
  qe_option_addint(qe, YRP_KEY_NETWORK_ERROR, 7);
  smpp_set_network_error_code(cc, &op, qe);
  EXPECT_EQ(str(op.network_error_code), std::string("\x03\x00\x07", 3));
  smpp_op_clear(&op);
}

} // namespace
