// MM7 documents written by us (checked by xmllint and read back by our
// own reader), MMS in mail form, the X-MMS header fields both ways and
// mail dates in several zones and both daylight-saving seasons.
#include <gtest/gtest.h>

#include "mime.h"
#include "mms.h"
#include "mms_test_util.h"
#include "queuetype.h"
#include "rfc822.h"
#include "wsp.h"
#include "xstring.h"
#include "xtime.h"

#include <climits>
#include <string>
#include <vector>

using mmstest::Buf;
using mmstest::Instance;

namespace {

std::string opt(QE *qe, int key)
{
  int len = 0;
  const char *v = qe_option_get2(qe, key, &len);
  return v != nullptr ? std::string(v, (size_t)len) : std::string("<none>");
}

// An entry holding an MMS of a text part and a SMIL part, with its record.
struct Message {
  // The entry owns the record: the record is made from it in the constructor and goes away with
  // it.
  QE *qe = qe_create();
  mms_t *mms;
  // The id ends up as the transaction ID of the MMS, so the default shows as "5" in the encoded
  // documents. Tests that need special characters there pass their own.
  explicit Message(const char *id = "5")
  {
    qe_setid(qe, 5, id);
    qe_option_addint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_MMS);
    Buf body;
    // The binary body starts with its part count. It has to equal the number of mms_append_part
    // calls below, because the reader takes the count from here.
    wap_encode_uintvar_integer(&body.v, 2);
    const char smil[] = "<smil><body><par><text src=\"t1\"/></par></body></smil>";
    // The SMIL part goes first under the id "s1"; its type and id are what later appear as the
    // type and start parameters of the multipart/related header.
    mms_append_part(&body.v, smil, (int)strlen(smil), "s1", "application/smil");
    mms_append_part(&body.v, "Hello", 5, "t1", "text/plain");
    qe_option_add2(qe, YRP_KEY_MESSAGE, body.v.ptr, (int)body.v.len);
    // This comes after the options because the body is read once, at creation. Options that a test
    // adds to the entry later, such as YRP_KEY_SENDERTS, still reach the document, since the
    // encoder looks them up in the entry.
    mms = mms_createfromqe(qe);
  }
  // Freeing the entry frees the tied record as well, so mms must not be destroyed on its own.
  ~Message() { qe_free0(qe); }
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;
};

// Encodes a submit request, puts the header and body together as one mail and parses it again, so
// that tests can look at the raw text, the MIME tree and the SOAP document. If the mail cannot be
// parsed or has no SOAP part, soap stays empty, and the tests check for that first.
struct Request {
  Buf headers, body;
  mimemail_t *mail = nullptr;
  std::string soap;
  // A null cc encodes without any connector settings. An empty src means that no source address is
  // given.
  Request(connectorchild_t *cc, mms_t *mms, const char *subject, const char *src, const char *dst)
  {
    mms_encodesoap(cc, &headers.v, &body.v, mms, subject, src, dst);
    // The header lines already end in CR LF, so the extra one here forms the empty line that
    // separates header from body.
    std::string text = headers.str() + "\r\n" + body.str();
    mail = mime_parse(text.data(), (int)text.size(), 0, MIME_FLAG_KEEP, nullptr);
    if (mail == nullptr)
      return;
    // The part is looked up by the same content ID that the Content-Type header names in its start
    // parameter.
    if (mimepart_t *p = mime_findpart(mail->parts, "mm7-submit"))
      soap = std::string(vbuf_notnull(p->body), (size_t)vbuf_length(p->body));
    // Line breaks travel as CR LF in MIME; the document itself has none.
    std::string lf;
    // Dropping every CR lets the expected strings be written with plain "\n". It also means that a
    // CR belonging to a value survives only if the encoder wrote it in escaped form.
    for (char ch : soap)
      if (ch != '\r')
        lf += ch;
    soap = lf;
  }

  // The n-th part of the multipart/related body.
  mimepart_t *part(int n) const
  {
    // Element 0 of the parsed mail is the multipart container itself. Its children are the SOAP
    // part at index 0 and the MMS content at index 1. A missing container gives null instead of a
    // crash.
    auto *top = mail != nullptr ? static_cast<mimepart_t *>(pbuf_getat(mail->parts, 0)) : nullptr;
    return top != nullptr ? static_cast<mimepart_t *>(pbuf_getat(top->parts, n)) : nullptr;
  }
  ~Request() { mimemail_free(mail); }
  // A copy would share the mail pointer and free it twice.
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;
};

// Reads a document back with our reader into a fresh entry.
struct ReadBack {
  // The parser writes subject, times and similar values as options into this entry, while
  // addresses and IDs go into the record in info.mms.
  QE *qe = qe_create();
  parseinfo_t info{};
  int result;
  explicit ReadBack(const std::string &doc)
  {
    info.qe = qe;
    // The result is 0 when the document was read. Tests assert this before they use info.mms.
    result = mms_parse_xml(doc.data(), (int)doc.size(), &info);
    // Ties the parsed record to the entry, so that qe_free0 in the destructor releases both.
    qe->mms = info.mms;
  }
  ~ReadBack()
  {
    parseinfo_clear(&info);
    qe_free0(qe);
  }
  ReadBack(const ReadBack &) = delete;
  ReadBack &operator=(const ReadBack &) = delete;
};

// The options have to be initialised once before any test adds one, which is why this happens at
// suite level. xmllint is checked before each test.
class Mm7 : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  // A fatal failure in SetUp keeps the test body from running, so a machine without xmllint
  // reports this message and not a row of misleading differences.
  void SetUp() override { ASSERT_TRUE(mmstest::have_xmllint()) << "xmllint is needed for these tests"; }
};

// Sends one fully filled message through the encoder, checks the text against xmllint and fixed
// fragments, then parses it and compares the values with those put in.
TEST_F(Mm7, SubmitRequestIsWellFormedAndReadsBack)
{
  Message m;
  qe_option_addint64(m.qe, YRP_KEY_SENDERTS, 1700000000);
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit, so the expected P1DT1H1M1S shows every field
  // of the duration.
  qe_option_addint(m.qe, YRP_KEY_VP, 90061);
  qe_option_replacetime(m.qe, YRP_KEY_DELTIME, 2000000000);
  m.mms->priority = 0x82;
  // With neither a connector nor a source address there is nothing to identify the sender by, so
  // the whole SenderIdentification element has to be absent.
  Request r(nullptr, m.mms, "Greetings", "", "4917012345");
  ASSERT_NE(r.mail, nullptr) << r.headers.str();
  ASSERT_FALSE(r.soap.empty()) << r.body.str();
  // An empty string means that xmllint had no complaint; otherwise the failure shows its messages
  // next to the document.
  EXPECT_EQ(mmstest::xmllint_errors(r.soap), "") << r.soap;
  EXPECT_EQ(r.soap.find("SenderIdentification"), std::string::npos) << r.soap;
  EXPECT_NE(r.soap.find("    <TimeStamp>2023-11-14T22:13:20.000Z</TimeStamp>\n"), std::string::npos) << r.soap;
  EXPECT_NE(r.soap.find("<EarliestDeliveryTime>2033-05-18T03:33:20Z</EarliestDeliveryTime>"), std::string::npos);
  EXPECT_NE(r.soap.find("<ExpiryDate>P1DT1H1M1S</ExpiryDate>"), std::string::npos) << r.soap;
  EXPECT_NE(r.soap.find("      <Priority>high</Priority>\n"), std::string::npos) << r.soap;
  EXPECT_NE(r.soap.find("      <Number displayOnly=\"false\">4917012345</Number>\n"), std::string::npos);
  EXPECT_NE(r.soap.find("        <Cc/>\n        <Bcc/>\n"), std::string::npos);
  EXPECT_NE(r.soap.find("<ns1:TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xsi:type=\"xsd:string\""
                        " xmlns:ns1=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2\">5<"),
            std::string::npos)
      << r.soap;

  // The request's header lines and its parts.
  std::string h = r.headers.str();
  // rfind with position 0 matches only at the very start, so this checks that Content-Type is the
  // first header line. What follows "Mark." changes from run to run and is left open.
  EXPECT_EQ(h.rfind("Content-Type: multipart/related; boundary=\"Mark.", 0), 0u) << h;
  EXPECT_NE(h.find("; type=\"text/xml\"; start=\"<mm7-submit>\""), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nSOAPAction: \"\"\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nUserAgent: QUZ\r\n"), std::string::npos) << h;
  mimepart_t *content = r.part(1);
  ASSERT_NE(content, nullptr) << r.body.str();
  // The content part is a nested multipart holding the SMIL and the text part; its related type
  // names the SMIL part's type.
  EXPECT_EQ(pbuf_size(content->parts), 2);
  EXPECT_STREQ(content->related_type, "application/smil");
  // The record keeps its parts.
  EXPECT_EQ(pbuf_size(m.mms->body->parts), 2);

  ReadBack back(r.soap);
  ASSERT_EQ(back.result, 0);
  EXPECT_EQ(back.info.messagetype, 0x80);
  ASSERT_NE(back.info.mms, nullptr);
  EXPECT_STREQ(back.info.mms->transactionid, "5");
  ASSERT_EQ(pbuf_size(&back.info.mms->to), 1);
  // The number was given bare and is written bare in the Number element. The reader adds the type
  // suffix, so the address comes back in the record's own form.
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&back.info.mms->to, 0)), "4917012345/TYPE=PLMN");
  EXPECT_EQ(opt(back.qe, YRP_KEY_SUBJECT), "Greetings");
  EXPECT_EQ(back.info.mms->priority, 0x82);
  EXPECT_EQ(qe_option_getint64(back.qe, YRP_KEY_SENDERTS, -1), 1700000000);
  EXPECT_EQ(qe_option_gettime(back.qe, YRP_KEY_DELTIME, -1), 2000000000);
  // The reader keeps the reference to the content part, by which the caller can find the MMS body
  // in the surrounding MIME message.
  EXPECT_STREQ(back.info.contentid, "mmsbody");
  EXPECT_STREQ(back.info.mms->expirydate, "P1DT1H1M1S");
}

// Runs the encoder with different connector settings and compares the sender block. Which element
// carries the address depends on its form: a bare 12345 becomes a ShortCode, 1234567/TYPE=PLMN a
// Number without its suffix, and an address with "@" an RFC2822Address.
TEST_F(Mm7, SenderIdentificationByConnectorSettings)
{
  struct {
    const char *what;
    const char *vaspid, *vasid, *sender, *source;
    const char *expect; // "" for no SenderIdentification at all
  } cases[] = {
      {"nothing", nullptr, nullptr, nullptr, "", ""},
      {"short code", "vasp1", "vas1", "12345", "",
       "      <SenderIdentification>\n        <VASPID>vasp1</VASPID>\n        <VASID>vas1</VASID>\n"
       "        <SenderAddress><ShortCode>12345</ShortCode></SenderAddress>\n      </SenderIdentification>\n"},
      {"number of 7 digits", nullptr, nullptr, "1234567/TYPE=PLMN", "",
       "        <SenderAddress><Number>1234567</Number></SenderAddress>\n"},
      {"mail address", nullptr, nullptr, "vas@example.com", "",
       "        <SenderAddress><RFC2822Address>vas@example.com</RFC2822Address></SenderAddress>\n"},
      {"source address", nullptr, nullptr, nullptr, "4917",
       "      <SenderIdentification>\n    <SenderAddress>\n          <Number displayOnly=\"false\">4917</Number>\n"
       "        </SenderAddress>\n      </SenderIdentification>\n"},
  };
  for (const auto &c : cases) {
    // A new instance for each case keeps the sender address option of one case out of the next.
    Instance in(PROTOCOL_MM7);
    // The connector fields are non-const pointers while the table holds literals. The cast is only
    // valid as long as nobody writes through these fields.
    in.connector.vaspid = const_cast<char *>(c.vaspid);
    in.connector.vasid = const_cast<char *>(c.vasid);
    if (c.sender != nullptr)
      yrp_option_add(&in.connector.oh_default, YRP_KEY_SENDERADDRESS, c.sender);
    Message m;
    // The source argument matters only in the last case, where no sender address is configured;
    // its Number element then carries displayOnly, unlike the configured ones.
    Request r(&in.cc, m.mms, nullptr, c.source, "bob@example.com");
    ASSERT_FALSE(r.soap.empty()) << c.what << r.body.str();
    EXPECT_EQ(mmstest::xmllint_errors(r.soap), "") << c.what << r.soap;
    if (c.expect[0] == '\0')
      EXPECT_EQ(r.soap.find("SenderIdentification"), std::string::npos) << c.what;
    else
      EXPECT_NE(r.soap.find(c.expect), std::string::npos) << c.what << r.soap;
    EXPECT_NE(r.soap.find("          <RFC2822Address>bob@example.com</RFC2822Address>\n"), std::string::npos);
    // The MM7 connector writes the SOAP part as binary UTF-8 text.
    EXPECT_NE(r.body.str().find("Content-Type: text/xml; charset=UTF-8"), std::string::npos);
  }
}

TEST_F(Mm7, VariantsOfTheConnector)
{
  {
    // This subprotocol uses another schema release, declares it as the default namespace on
    // TransactionID without a prefix, and leaves out the empty Cc and Bcc elements that the plain
    // form writes.
    Instance tmobile(PROTOCOL_MM7, SUBPROTOCOL_TMOBILE);
    Message m;
    Request r(&tmobile.cc, m.mms, nullptr, "", "123");
    EXPECT_NE(r.soap.find("   <TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xmlns=\""
                          "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-3\">5"
                          "</TransactionID>\n"),
              std::string::npos)
        << r.soap;
    EXPECT_EQ(r.soap.find("<Cc/>"), std::string::npos);
    EXPECT_EQ(mmstest::xmllint_errors(r.soap), "") << r.soap;
  }
  {
    Instance deliver(PROTOCOL_MM7);
    // This setting turns the request from a submit into a deliver: the element becomes DeliverReq,
    // and the document reads back as type 0x87 in place of 0x80.
    deliver.connector.smscop = 2;
    char version[] = "REL-6-MM7-1-4";
    // The configured version string replaces the last piece of the schema address.
    deliver.connector.interfaceversion_str = version;
    char boundary[] = "fixed";
    // The configured boundary is used as a stem: the outer multipart gets "fixed.1", just as
    // mms_encodemime makes "bnd.1" out of "bnd".
    deliver.connector.mimeboundary = boundary;
    Message m;
    Request r(&deliver.cc, m.mms, nullptr, "", "123");
    EXPECT_NE(r.soap.find("    <DeliverReq xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
                          "REL-6-MM7-1-4\">\n"),
              std::string::npos)
        << r.soap;
    EXPECT_NE(r.soap.find("    </DeliverReq>\n  </env:Body>\n</env:Envelope>"), std::string::npos);
    EXPECT_NE(r.headers.str().find("boundary=\"fixed.1\""), std::string::npos) << r.headers.str();
    ReadBack back(r.soap);
    EXPECT_EQ(back.info.messagetype, 0x87);
  }
}

TEST_F(Mm7, ValidityAsDurationOrInstant)
{
  // The form changes at 20 days. 1728000 is 20 * 86400 and is written as an instant, sending time
  // plus validity; one second less is still a duration, 19 days and 23:59:59. Units that are zero
  // are left out, so 3600 gives PT1H, and a validity of 0 writes no element.
  struct {
    int vp;
    const char *expiry; // nullptr: no ExpiryDate
  } cases[] = {
      {1728000, "<ExpiryDate>2023-12-04T22:13:20Z</ExpiryDate>"},
      {1727999, "<ExpiryDate>P19DT23H59M59S</ExpiryDate>"},
      {86400, "<ExpiryDate>P1D</ExpiryDate>"},
      {3600, "<ExpiryDate>PT1H</ExpiryDate>"},
      {61, "<ExpiryDate>PT1M1S</ExpiryDate>"},
      {0, nullptr},
  };
  for (const auto &c : cases) {
    Message m;
    // A fixed sending time makes the instant predictable: 1700000000 + 1728000 is
    // 2023-12-04T22:13:20Z.
    qe_option_addint64(m.qe, YRP_KEY_SENDERTS, 1700000000);
    qe_option_addint(m.qe, YRP_KEY_VP, c.vp);
    Request r(nullptr, m.mms, nullptr, "", "1");
    if (c.expiry == nullptr)
      EXPECT_EQ(r.soap.find("ExpiryDate"), std::string::npos) << c.vp;
    else
      EXPECT_NE(r.soap.find(c.expiry), std::string::npos) << c.vp << r.soap;
  }
}

// Puts markup, quotes, control characters and broken UTF-8 into each value that reaches the
// document, and expects the same element structure and the same values after reading it back.
TEST_F(Mm7, HostileValuesChangeNothingOfTheStructure)
{
  // A hex escape in C++ swallows all hex digits that follow it, so whatever stands behind each
  // escape here must not be one. The text mixes a valid two-byte UTF-8 character with a lone 0xE9.
  const std::string hostile = "\"quoted\" <b>&amp; ]]> it's\x01\x1F\t\r\n\xC3\xA9 \xE9 </Subject><Evil/>";
  Message m("id\"<>&");
  qe_option_add(m.qe, YRP_KEY_MMS_RELAY_SERVER_ID, "</MMSRelayServerID><Evil/>");
  Instance in(PROTOCOL_MM7);
  char vaspid[] = "v<a>s\"p";
  in.connector.vaspid = vaspid;
  Request r(&in.cc, m.mms, hostile.c_str(), "", "x<y>@example.com");
  ASSERT_FALSE(r.soap.empty());
  EXPECT_EQ(mmstest::xmllint_errors(r.soap), "") << r.soap;
  // The subject and the relay server ID both try to open this element, so one search covers the
  // two. The text may appear only with its "<" escaped.
  EXPECT_EQ(r.soap.find("<Evil"), std::string::npos) << r.soap;
  EXPECT_EQ(r.soap.find("<b>"), std::string::npos);

  ReadBack back(r.soap);
  ASSERT_EQ(back.result, 0);
  // Control characters XML cannot carry become U+FFFD; the rest comes back
  // as it was (the invalid byte 0xE9 as the character it stands for).
  EXPECT_EQ(opt(back.qe, YRP_KEY_SUBJECT),
            "\"quoted\" <b>&amp; ]]> it's\xEF\xBF\xBD\xEF\xBF\xBD\t\r\n\xC3\xA9 \xC3\xA9 </Subject><Evil/>");
  EXPECT_EQ(opt(back.qe, YRP_KEY_MMS_RELAY_SERVER_ID), "</MMSRelayServerID><Evil/>");
  EXPECT_STREQ(back.info.mms->transactionid, "id\"<>&");
  ASSERT_EQ(pbuf_size(&back.info.mms->to), 1);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&back.info.mms->to, 0)), "x<y>@example.com");
}

// Checks the two kinds of reply and the status texts. The type passed in is that of the request
// being answered: 0x80 gives a submit response, which reads back as 0x81, and 0x87 gives a
// DeliverRsp.
TEST_F(Mm7, Responses)
{
  Buf submit;
  mms_encodesoap_submitresp(nullptr, &submit.v, 0x80, "t<1>", "m&1", 1000, nullptr);
  EXPECT_EQ(mmstest::xmllint_errors(submit.str()), "") << submit.str();
  EXPECT_NE(submit.str().find("    env:mustUnderstand=\"1\">t&lt;1&gt;</mm7:TransactionID>\n"), std::string::npos)
      << submit.str();
  // The version argument was null, so the default version is written.
  EXPECT_NE(submit.str().find("      <MM7Version>5.6.0</MM7Version>\n"), std::string::npos);
  ReadBack back(submit.str());
  ASSERT_EQ(back.result, 0);
  EXPECT_EQ(back.info.messagetype, 0x81);
  EXPECT_EQ(back.info.mm7status, 1000);
  EXPECT_STREQ(back.info.statustext, "Success");
  EXPECT_STREQ(back.info.messageid, "m&1");
  EXPECT_STREQ(back.info.transactionid, "t<1>");

  Buf deliver;
  // A null transaction ID is written as "0", and the message ID "m1" is left out of a deliver
  // response. The search for "MessageID" is case-sensitive, so the status text "Messageid Not
  // Found" does not match it.
  mms_encodesoap_submitresp(nullptr, &deliver.v, 0x87, nullptr, "m1", 2005, "5.3.0");
  EXPECT_EQ(mmstest::xmllint_errors(deliver.str()), "") << deliver.str();
  EXPECT_EQ(deliver.str().find("MessageID"), std::string::npos);
  EXPECT_NE(deliver.str().find("<DeliverRsp "), std::string::npos);
  EXPECT_NE(deliver.str().find(">0</mm7:TransactionID>"), std::string::npos);
  EXPECT_NE(deliver.str().find("<StatusText>Messageid Not Found</StatusText>"), std::string::npos);

  // The longest text checked here, "Multiple Addresses Not Supported", has 32 characters, which
  // with the closing NUL fills the buffer exactly. A longer status text needs a larger one.
  char text[33];
  EXPECT_STREQ(mm7_getstatustext(2005, text), "Messageid Not Found");
  // A code without an entry of its own gives "Unknown", not null, so the result can be printed
  // directly.
  EXPECT_STREQ(mm7_getstatustext(1001, text), "Unknown");
  EXPECT_STREQ(mm7_getstatustext(3003, text), "Multiple Addresses Not Supported");
}

TEST_F(Mm7, BoundaryAndMailForm)
{
  Buf b;
  mms_set_boundary(&b.v, "given");
  EXPECT_EQ(b.str(), "given");
  // The second call replaces the buffer's contents. If it appended, "given" would still stand in
  // front and the prefix check would fail.
  mms_set_boundary(&b.v, nullptr);
  std::string prefix = "Mark." + std::to_string(getpid()) + "_";
  EXPECT_EQ(b.str().rfind(prefix, 0), 0u) << b.str();
  EXPECT_GT(b.str().size(), prefix.size());
  // Everything behind the process ID and underscore must be digits; the size check before it makes
  // sure that there is at least one.
  EXPECT_EQ(b.str().find_first_not_of("0123456789", prefix.size()), std::string::npos) << b.str();

  Message m;
  Buf mail;
  mms_encodemime(&mail.v, m.mms, "bnd");
  std::string s = mail.str();
  // In this form the header consists of the Content-Type line alone, and the empty line follows at
  // once. The start value is the bare id "s1" of the SMIL part.
  EXPECT_EQ(s.rfind("Content-Type: multipart/related; boundary=\"bnd.1\"; type=\"application/smil\"; start=\"s1\"\r\n\r\n",
                    0),
            0u)
      << s;
  mimemail_t *parsed = mime_parse(s.data(), (int)s.size(), 0, MIME_FLAG_KEEP, nullptr);
  ASSERT_NE(parsed, nullptr);
  auto *top = static_cast<mimepart_t *>(pbuf_getat(parsed->parts, 0));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(pbuf_size(top->parts), 2);
  mimemail_free(parsed);
  // Encoding must leave the record usable, so its parts are counted again after the parsed copy is
  // freed.
  EXPECT_EQ(pbuf_size(m.mms->body->parts), 2);
}

TEST_F(Mm7, XMmsHeaderFieldsOfAnMmsPart)
{
  Message m;
  // CR and LF each become one space, which explains the two spaces in the expected subject.
  // Otherwise the rest of the value would begin a header line of its own.
  qe_option_add(m.qe, YRP_KEY_SUBJECT, "line\r\nX-Injected: yes");
  m.mms->date = 1700000000;
  // The version holds the major number in the bits above the low four and the minor number in
  // those four: 0x92 is 1.2, and the default 0x90 is 1.0.
  m.mms->mmsversion = 0x92;
  m.mms->messageclass = 0x83;
  // The list may start out as null; the function creates it when it adds the first field, and the
  // caller frees it.
  pbuf_t *list = nullptr;
  mms_addrfc822headers(&list, m.mms, "4917");
  std::vector<std::string> got;
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
    got.push_back(std::string(f->key) + ": " + f->value);
  }
  // Comparing the whole list fixes the order of the fields too. No recipient was set, which gives
  // the "Undisclosed-recipients" line, and the bare number in From receives its type suffix.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Mime-Version: 1.0", "X-MMS-Message-Type: m-send-req", "X-MMS-MMS-Version: 1.2",
                     "X-MMS-Transaction-ID: 5", "X-MMS-Message-Class: auto", "Subject: line  X-Injected: yes",
                     "From: 4917/TYPE=PLMN", "To: Undisclosed-recipients", "Date: 2023-11-14T22:13:20Z"}));
  pbuf_free(list);

  // A record whose class was never set reads as personal; -1 writes none.
  Message plain;
  list = nullptr;
  mms_addrfc822headers(&list, plain.mms, "a@b");
  EXPECT_STREQ(rfc822_findheader(list, "X-MMS-Message-Class")->value, "personal");
  EXPECT_STREQ(rfc822_findheader(list, "From")->value, "a@b");
  pbuf_free(list);
  plain.mms->messageclass = -1;
  list = nullptr;
  mms_addrfc822headers(&list, plain.mms, "");
  EXPECT_EQ(rfc822_findheader(list, "X-MMS-Message-Class"), nullptr);
  EXPECT_EQ(rfc822_findheader(list, "From"), nullptr);
  pbuf_free(list);
}

TEST_F(Mm7, ReadingXMmsHeaderFields)
{
  // Each row changes at most one field, and the other columns hold the values of a new record.
  // Names and values match in any letter case. An unknown message type sets -1, while an unknown
  // priority leaves the normal 0x81. Version "2" has no minor part and becomes 0xA0.
  struct {
    const char *key, *value;
    int messagetype, mmsversion, priority, readreply, messageclass;
  } cases[] = {
      {"X-MMS-Message-Type", "m-send-req", 0x80, 0x90, 0x81, -1, 0},
      {"x-mms-message-type", "M-Retrieve.Conf", 0x84, 0x90, 0x81, -1, 0},
      {"X-MMS-Message-Type", "m-other", -1, 0x90, 0x81, -1, 0},
      {"X-MMS-MMS-Version", "1.2", 0, 0x92, 0x81, -1, 0},
      {"X-MMS-MMS-Version", "2", 0, 0xA0, 0x81, -1, 0},
      {"X-MMS-MMS-Version", "1.0", 0, 0x90, 0x81, -1, 0},
      {"X-MMS-Priority", "High", 0, 0x90, 0x82, -1, 0},
      {"X-MMS-Priority", "urgent", 0, 0x90, 0x81, -1, 0},
      {"X-MMS-Read-Reply", "Yes", 0, 0x90, 0x81, 1, 0},
      {"X-MMS-Read-Reply", "no", 0, 0x90, 0x81, -1, 0},
      {"X-MMS-Message-Class", "Informational", 0, 0x90, 0x81, -1, 0x82},
      {"content-type", "ignored only in its exact case", 0, 0x90, 0x81, -1, 0},
  };
  for (const auto &c : cases) {
    mms_t *mms = mms_create();
    rfc822_headerfield_t *f = rfc822_headerfield_create(c.key, c.value);
    mms_decodeheader(f, mms);
    EXPECT_EQ(mms->messagetype, c.messagetype) << c.key << c.value;
    EXPECT_EQ(mms->mmsversion, c.mmsversion) << c.key << c.value;
    EXPECT_EQ(mms->priority, c.priority) << c.key << c.value;
    EXPECT_EQ(mms->readreply, c.readreply) << c.key << c.value;
    EXPECT_EQ(mms->messageclass, c.messageclass) << c.key << c.value;
    rfc822_headerfield_free(f);
    mms_destroy(mms);
  }

  Message m;
  pbuf_t *list = nullptr;
  rfc822_addfield(&list, "From", "4917/TYPE=PLMN");
  rfc822_addfield(&list, "Subject", "Hi");
  rfc822_addfield(&list, "X-MMS-Transaction-ID", "tx9");
  rfc822_addfield(&list, "X-Wap-Application-Id", "x-wap-application:mms.ua");
  rfc822_addfield(&list, "X-MMS-Expiry", "Tue, 14 Mar 2045 10:00:00 +0000");
  // This time the record is tied to an entry, so the subject, the application ID and the expiry
  // arrive as options, while sender and transaction ID are stored in the record.
  pbuf_foreach(list, mms_decodeheader, m.mms);
  EXPECT_STREQ(m.mms->from, "4917/TYPE=PLMN");
  EXPECT_STREQ(m.mms->transactionid, "tx9");
  EXPECT_EQ(opt(m.qe, YRP_KEY_SUBJECT), "Hi");
  EXPECT_EQ(opt(m.qe, YRP_KEY_WAPAPPLICATION), "x-wap-application:mms.ua");
  int vp = qe_option_getint(m.qe, YRP_KEY_VP, -1);
  // The header gives an absolute date but the option holds seconds from now, so the current time
  // is subtracted. The tolerance of 5 covers the time between the two clock readings.
  time_t expected = 2373098400 - xgetsecs2("test");
  EXPECT_NEAR(vp, expected, 5);

  // Within a PAP push the expiry is the push's own.
  Message pushed;
  // The same list is decoded a second time, which works because decoding leaves the fields in
  // place.
  pushed.mms->transporttype = 0x90;
  pbuf_foreach(list, mms_decodeheader, pushed.mms);
  EXPECT_EQ(opt(pushed.qe, YRP_KEY_VP), "<none>");
  pbuf_free(list);
}

TEST_F(Mm7, MailDatesHonourTheirZoneWhateverTheServersZone)
{
  // Expected values are UTC seconds: 11:00 +0100 and 10:00 +0000 are the same instant, and 12:00
  // -0400 is 16:00 UTC. A result of 0 means that the text could not be read, which includes a
  // missing weekday or zone.
  struct {
    const char *text;
    time_t expect;
  } cases[] = {
      {"Tue, 14 Mar 2006 10:00:00 +0000", 1142330400},
      {"Tue, 14 Mar 2006 10:00:00 GMT", 1142330400},
      {"Tue, 14 Mar 2006 11:00:00 +0100", 1142330400},
      {"Tue, 14 Mar 2006 10:00:00 +0100 (CET)", 1142326800},
      {"Sun, 02 Jul 2023 12:00:00 -0400", 1688313600},  // summer
      {"Sun, 02 Jul 2023 12:00:00 EDT", 1688313600},
      {"Sun, 15 Jan 2023 12:30:00 -0500", 1673803800},  // winter
      {"Sun, 15 Jan 2023 12:30:00 EST", 1673803800},
      {"Sun, 26 Oct 2036 13:00:00 +0100", 2108635200},  // the day summer time ends in Europe
      {"Sun, 30 Mar 2036 14:00:00 +0200", 2090491200},  // the day it begins
      {"Thu, 29 feb 2024 12:00:00 Z", 1709208000},
      {"Tue, 14 Mar 2006 10:00:00", 0},                 // no zone word
      {"14 Mar 2006 10:00:00 +0000", 0},                // no weekday
      {"garbage", 0},
      {"", 0},
  };
  // The same table must hold under each server zone. Berlin and New York change their clocks on
  // different days, and Lord Howe has its summer in the other half of the year and shifts by only
  // 30 minutes, so a fixed one-hour correction would show up.
  for (const char *tz : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    mmstest::ScopedTZ zone(tz);
    for (const auto &c : cases)
      EXPECT_EQ(mm7_parsedate(c.text), c.expect) << tz << ": " << c.text;
  }
  EXPECT_EQ(mm7_parsedate(nullptr), 0);
}

} // namespace
