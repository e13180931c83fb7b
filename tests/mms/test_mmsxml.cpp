// The MM7 and PAP document reader: documents of the kinds peers send, read
// into the result record and a new MMS record; refusals; documents that
// try external entities or entity expansion; expiry dates in UTC whatever
// the server's zone.
#include <gtest/gtest.h>

#include "mms.h"
#include "mms_test_util.h"
#include "queuetype.h"

#include <climits>
#include <string>
#include <vector>

namespace {

std::string opt(QE *qe, int key)
{
  int len = 0;
  const char *v = qe_option_get2(qe, key, &len);
  return v != nullptr ? std::string(v, (size_t)len) : std::string("<none>");
}

// Parses the document in the constructor and owns what comes out of it: the queue entry, the
// result record and the MMS record. Copying is deleted because two copies would release the same
// pointers.
struct Parsed {
  QE *qe = qe_create();
  // Starts zeroed. Where a test expects 0 or a null pointer for a field the reader did not set,
  // this initialiser provides it.
  parseinfo_t info{};
  int result;
  explicit Parsed(const std::string &doc, bool with_entry = true)
  {
    // The member initialiser has already created an entry, so a test without one gives it back
    // here, and the reader sees a null info.qe.
    if (!with_entry) {
      qe_free0(qe);
      qe = nullptr;
    }
    info.qe = qe;
    result = mms_parse_xml(doc.data(), (int)doc.size(), &info);
    // The entry takes over the record, also after a refusal, since a refused document can leave a
    // record behind. From here on the destructor releases it through the entry.
    if (qe != nullptr)
      qe->mms = info.mms;
  }
  ~Parsed()
  {
    // info.mms is still read after this call when there is no entry, so the teardown relies on
    // parseinfo_clear leaving that pointer alone.
    parseinfo_clear(&info);
    if (qe != nullptr)
      qe_free0(qe);
    else
      mms_destroy(info.mms);
  }
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  std::string to(int i) const
  {
    const char *a = info.mms != nullptr ? static_cast<const char *>(pbuf_getat(&info.mms->to, i)) : nullptr;
    return a != nullptr ? a : "<none>";
  }
};

// Opens the envelope up to the body. The blanks around tx1 are deliberate input: SubmitRequest
// expects the id without them. Every document built by envelope() therefore carries this
// transaction id.
const char ENV_HEAD[] = "<?xml version=\"1.0\"?>\n"
                        "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                        "<env:Header><mm7:TransactionID xmlns:mm7=\"urn:mm7\"> tx1 </mm7:TransactionID></env:Header>"
                        "<env:Body>";
const char ENV_TAIL[] = "</env:Body></env:Envelope>";

std::string envelope(const std::string &body)
{
  return ENV_HEAD + body + ENV_TAIL;
}

// The default namespace sits on SubmitReq, so the inner elements inherit it and callers can write
// them without a prefix.
std::string submit(const std::string &inner)
{
  return envelope("<SubmitReq xmlns=\"urn:mm7\">" + inner + "</SubmitReq>");
}

// The DOCTYPE carries two things the reader picks up: the version in the public identifier and the
// supported versions in the processing instruction. Every document from pap() thus has an internal
// subset, which must be accepted although entity declarations that point outside are not.
const char PAP_HEAD[] = "<?xml version=\"1.0\"?>\n"
                        "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
                        "\"http://www.wapforum.org/DTD/pap_2.0.dtd\" "
                        "[<?wap-pap-ver supported-versions=\"2.0,1.*\"?>]>\n"
                        "<pap product-name=\"peer\">";

std::string pap(const std::string &inner)
{
  return PAP_HEAD + inner + "</pap>";
}

class MmsXml : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, so the option definitions are set up before any
  // entry is filled or read.
  static void SetUpTestSuite() { yrp_init_options(); }
};

// One request with many elements set at once, followed into the three places where values end up:
// the result record, the MMS record and the options of the entry.
TEST_F(MmsXml, SubmitRequest)
{
  // The To element holds a number and a mail address, and each becomes a recipient of its own. The
  // blanks around the sender address are there to be trimmed.
  Parsed p(submit("<MM7Version>5.3.0</MM7Version>"
                  "<SenderIdentification><VASPID>v</VASPID><SenderAddress> 4917 </SenderAddress>"
                  "</SenderIdentification>"
                  "<Recipients><To><Number>12345</Number><RFC2822Address>a@b</RFC2822Address></To>"
                  "<Cc><ShortCode>777</ShortCode></Cc><Bcc><Number>9</Number></Bcc></Recipients>"
                  "<MessageClass>Informational</MessageClass>"
                  "<TimeStamp>2030-01-01T00:00:00+01:00</TimeStamp>"
                  "<EarliestDeliveryTime>2030-01-02T00:00:00Z</EarliestDeliveryTime>"
                  "<DeliveryReport>True</DeliveryReport><Priority>Low</Priority>"
                  "<Subject>Hi &amp; bye</Subject><MMSRelayServerID>relay</MMSRelayServerID>"
                  "<Content href=\"cid:mmsbody\" allowAdaptations=\"true\"/>"));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.messagetype, 0x80);
  ASSERT_NE(p.info.mms, nullptr);
  mms_t *m = p.info.mms;
  EXPECT_EQ(m->messagetype, 0x80);
  EXPECT_EQ(m->qe, p.qe);
  EXPECT_STREQ(m->transactionid, "tx1");
  EXPECT_EQ(p.info.transactionid, nullptr); // moved into the record
  EXPECT_STREQ(p.info.mm7version, "5.3.0");
  EXPECT_STREQ(m->from, "4917");
  // Numbers and short codes get the suffix /TYPE=PLMN, in To, Cc and Bcc alike, while a mail
  // address is stored as it came.
  EXPECT_EQ(p.to(0), "12345/TYPE=PLMN");
  EXPECT_EQ(p.to(1), "a@b");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&m->cc, 0)), "777/TYPE=PLMN");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&m->bcc, 0)), "9/TYPE=PLMN");
  EXPECT_EQ(m->messageclass, 0x82);
  // The same Low is kept in two codings: 0x80 in the MMS record here and YRP_PRIORITY_LOW in the
  // entry's option below.
  EXPECT_EQ(m->priority, 0x80);
  EXPECT_EQ(qe_option_getint(p.qe, YRP_KEY_MSGTYPE, -1), YRP_MSGTYPE_MMS);
  EXPECT_EQ(qe_option_getint(p.qe, YRP_KEY_MSGSUBTYPE, -1), 0x80);
  // Midnight at +01:00 is 23:00 UTC of the day before, so the value is 1893456000 - 3600 =
  // 1893452400. Ignoring the offset would give a result one hour too high.
  EXPECT_EQ(qe_option_getint64(p.qe, YRP_KEY_SENDERTS, -1), 1893452400);
  EXPECT_EQ(qe_option_gettime(p.qe, YRP_KEY_DELTIME, -1), 1893542400);
  EXPECT_EQ(qe_option_getint(p.qe, YRP_KEY_DLR, -1), 1);
  // The short code in Cc decides this option, although plain numbers come both before and after it
  // in the document.
  EXPECT_EQ(qe_option_getint(p.qe, YRP_KEY_DESTADDRTON, -1), YRP_ADDRTON_SHORTCODE);
  EXPECT_EQ(qe_option_getint(p.qe, YRP_KEY_PRIORITY, -1), YRP_PRIORITY_LOW);
  EXPECT_EQ(opt(p.qe, YRP_KEY_SUBJECT), "Hi & bye");
  EXPECT_EQ(opt(p.qe, YRP_KEY_MMS_RELAY_SERVER_ID), "relay");
  // The prefix "cid:" is cut off and selects contentid. A reference without it goes to contentname
  // instead, as SendersAndContentNames shows, so just one of the two is set.
  EXPECT_STREQ(p.info.contentid, "mmsbody");
  EXPECT_EQ(p.info.contentname, nullptr);
}

// A table of documents with the state each one must leave behind. The return value alone does not
// tell success: an unknown body element returns 0 and is recognised by message type -1 and status
// 4003.
TEST_F(MmsXml, DocumentsOfTheKindsPeersSend)
{
  // Each row gives the return value, the message type, a status for either protocol and whether a
  // record exists. A refusal can come before or after the record is made: a push with
  // replace-push-id leaves none, one with a bad deliver-before time does.
  struct {
    const char *what;
    std::string doc;
    int result;
    int messagetype;
    int mm7status;
    int papstatus;
    bool record;
  } cases[] = {
      {"empty MessageClass", submit("<MessageClass></MessageClass>"), -1, 0x80, 2007, 0, true},
      {"recipient without text", submit("<Recipients><To><Number/></To></Recipients>"), -1, 0x80, 2002, 0, true},
      {"content without href", submit("<Content/>"), -1, 0x80, 2007, 0, true},
      {"delivery time not a date", submit("<EarliestDeliveryTime>soon</EarliestDeliveryTime>"), -1, 0x80, 2007, 0,
       true},
      {"expiry neither date nor duration", submit("<ExpiryDate>later</ExpiryDate>"), -1, 0x80, 0, 0, true},
      {"TransactionID without text",
       "<Envelope><Header><TransactionID/></Header><Body><SubmitReq/></Body></Envelope>", -1, 0, 2007, 0, false},
      {"unknown body element", envelope("<CancelReq/>"), 0, -1, 4003, 0, false},
      {"deliver request", envelope("<DeliverReq><Sender><ShortCode>555</ShortCode></Sender></DeliverReq>"), 0,
       0x87, 0, 0, true},
      {"fault by the client", envelope("<env:Fault><faultcode>env:Client</faultcode></env:Fault>"), 0, 0x81, 2000, 0,
       false},
      {"fault with a status", envelope("<Fault><faultcode>x</faultcode><faultstring>4004 Validation</faultstring></Fault>"),
       0, 0x81, 4004, 0, false},
      {"fault with a hex status", envelope("<Fault><faultstring>0x7D0</faultstring></Fault>"), 0, 0x81, 2000, 0, false},
      {"other root", "<html><body/></html>", 0, 0, 0, 0, false},
      {"not well formed", "<Envelope><Body>", -1, 0, 2007, 2000, false},
      {"not XML", "\x01\x02 hello", -1, 0, 2007, 2000, false},
      {"replace-push-id", pap("<push-message push-id=\"1\" replace-push-id=\"0\"/>"), -1, -1, 0, 3011, false},
      {"progress notes", pap("<push-message push-id=\"1\" progress-notes-requested=\"TRUE\"/>"), -1, -1, 0, 3001,
       false},
      {"bad deliver-before", pap("<push-message push-id=\"1\" deliver-before-timestamp=\"x\"/>"), -1, -1, 0, 2000,
       true},
      {"address without value", pap("<push-message push-id=\"1\"><address/></push-message>"), -1, -1, 0, 2000, true},
      {"no known PAP element", pap("<other/>"), -1, -1, 0, 2000, false},
      {"cancel", pap("<cancel-message push-id=\"1\"/>"), 0, 0x92, 0, 0, false},
      {"status query", pap("<statusquery-message push-id=\"1\"/>"), 0, 0x96, 0, 0, false},
      {"ccq", pap("<ccq-message/>"), 0, 0x98, 0, 0, false},
      {"bad message answer", pap("<badmessage-response code=\"2000\" desc=\"Bad\"/>"), 0, 0x9A, 0, 2000, false},
      {"notification answer", pap("<resultnotification-response code=\"1000\"/>"), 0, 0x95, 0, 1000, false},
  };
  // Each row gets a fresh Parsed, so nothing carries over. The checks do not stop the test, and
  // c.what names the row that failed.
  for (const auto &c : cases) {
    Parsed p(c.doc);
    EXPECT_EQ(p.result, c.result) << c.what;
    EXPECT_EQ(p.info.messagetype, c.messagetype) << c.what;
    EXPECT_EQ(p.info.mm7status, c.mm7status) << c.what;
    EXPECT_EQ(p.info.papstatus, c.papstatus) << c.what;
    EXPECT_EQ(p.info.mms != nullptr, c.record) << c.what;
  }
}

TEST_F(MmsXml, MM7Answers)
{
  // An answer keeps its values in the result record: the status code as a number, the text and the
  // message id as strings.
  Parsed rsp(envelope("<SubmitRsp><Status><StatusCode>1000</StatusCode><StatusText>Success</StatusText></Status>"
                      "<MessageID>42</MessageID></SubmitRsp>"));
  ASSERT_EQ(rsp.result, 0);
  EXPECT_EQ(rsp.info.mm7status, 1000);
  EXPECT_STREQ(rsp.info.statustext, "Success");
  EXPECT_STREQ(rsp.info.messageid, "42");
  EXPECT_EQ(rsp.info.messagetype, 0x81);
  // The id is still in the result record here, whereas for a request it was moved into the MMS
  // record.
  EXPECT_STREQ(rsp.info.transactionid, "tx1");

  // Every kind of answer is read by its status, failures as failures.
  for (const char *kind : {"DeliverRsp", "DeliveryReportRsp", "ReadReplyRsp", "CancelRsp", "ReplaceRsp"}) {
    // One accepted and one refused code per kind, because both have to come through unchanged.
    for (int code : {1000, 3001}) {
      // Adds the kind and the code to each failure reported in this scope, so the checks below
      // need no message of their own.
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(code));
      Parsed answer(envelope(std::string("<") + kind + " xmlns=\"urn:mm7\"><MM7Version>5.3.0</MM7Version><Status>"
                             "<StatusCode>" + std::to_string(code) + "</StatusCode><StatusText>t</StatusText>"
                             "</Status></" + kind + ">"));
      // Also 0 for code 3001: the return value says that the document could be read, the status
      // says what the peer decided.
      ASSERT_EQ(answer.result, 0);
      EXPECT_EQ(answer.info.mm7status, code);
      EXPECT_EQ(answer.info.messagetype, 0x81);
      EXPECT_EQ(answer.info.mms, nullptr);
    }
  }
  // The name only resembles an answer. It is treated as an unknown element, so the 1000 inside it
  // is not taken over and the status is 4003.
  Parsed unknown(envelope("<DeliverReqRsp><Status><StatusCode>1000</StatusCode></Status></DeliverReqRsp>"));
  EXPECT_EQ(unknown.info.mm7status, 4003);

  // An empty status code is a refusal with 2007, not a status of 0. The empty message id below is
  // handled the same way.
  Parsed nocode(envelope("<SubmitRsp><Status><StatusCode/></Status></SubmitRsp>"));
  EXPECT_EQ(nocode.result, -1);
  EXPECT_EQ(nocode.info.mm7status, 2007);
  Parsed noid(envelope("<SubmitRsp><MessageID></MessageID></SubmitRsp>"));
  EXPECT_EQ(noid.result, -1);
  EXPECT_EQ(noid.info.mm7status, 2007);
}

TEST_F(MmsXml, SendersAndContentNames)
{
  // A mail address as sender is trimmed like a number, and sets both the type of number and the
  // address type of the source.
  Parsed mail(envelope("<DeliverReq><Sender><RFC2822Address> a@b.c </RFC2822Address></Sender>"
                       "<Content href=\"part1.smil\"/></DeliverReq>"));
  ASSERT_EQ(mail.result, 0);
  EXPECT_STREQ(mail.info.mms->from, "a@b.c");
  EXPECT_EQ(qe_option_getint(mail.qe, YRP_KEY_SOURCEADDRTON, -1), YRP_ADDRTON_ALPHANUMERIC);
  EXPECT_EQ(qe_option_getint(mail.qe, YRP_KEY_SOURCEADDRTYPE, -1), YRP_ADDRTYPE_EMAIL);
  // Without the prefix "cid:" the reference is taken as a name and contentid stays null.
  EXPECT_STREQ(mail.info.contentname, "part1.smil");
  EXPECT_EQ(mail.info.contentid, nullptr);

  // The address element has blanks as its own text and the short code in a child. The child must
  // win, or the sender would be empty.
  Parsed nested(submit("<SenderIdentification><SenderAddress> <ShortCode>555</ShortCode> </SenderAddress>"
                       "</SenderIdentification>"));
  ASSERT_EQ(nested.result, 0);
  EXPECT_STREQ(nested.info.mms->from, "555");
  EXPECT_EQ(qe_option_getint(nested.qe, YRP_KEY_SOURCEADDRTON, -1), YRP_ADDRTON_SHORTCODE);

  // Prefixed elements are matched by their local names.
  Parsed prefixed("<s:Envelope xmlns:s=\"urn:s\"><s:Body><m:SubmitReq xmlns:m=\"urn:m\"><m:Recipients><m:To>"
                  "<m:Number>1</m:Number></m:To></m:Recipients></m:SubmitReq></s:Body></s:Envelope>");
  ASSERT_EQ(prefixed.result, 0);
  EXPECT_EQ(prefixed.to(0), "1/TYPE=PLMN");
}

// Subject and DeliveryReport are stored as options of the entry in SubmitRequest. With no entry
// there is no place for them, and the reader has to pass over them and still succeed.
TEST_F(MmsXml, WithoutEntryOnlyTheRecordIsFilled)
{
  Parsed p(submit("<Recipients><To><ShortCode>1</ShortCode></To></Recipients><Subject>s</Subject>"
                  "<DeliveryReport>true</DeliveryReport>"),
           false);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.to(0), "1/TYPE=PLMN");
  EXPECT_EQ(p.info.mms->qe, nullptr);
}

// Adding a day in local time goes wrong where the clock changes. In Berlin, 12:00 UTC on 29 March
// 2036 is 13:00, and 13:00 the next day is 11:00 UTC, 3600 seconds short of the expected
// 2090491200.
TEST_F(MmsXml, ExpiryInUtcWhateverTheServersZone)
{
  for (const char *tz : {"UTC", "Europe/Berlin", "America/New_York"}) {
    mmstest::ScopedTZ zone(tz);
    // A row has either an absolute end in `at` or, with -1 there, a distance in `seconds`. P1M
    // from 31 January 2036 ends on 29 February, since 2036 is a leap year.
    struct {
      const char *timestamp, *expiry;
      time_t at; // -1: relative to now by `seconds`
      int seconds;
    } cases[] = {
        {"2036-03-29T12:00:00Z", "P1D", 2090491200, 0},              // over the start of summer time
        {"2036-10-25T12:00:00Z", "P1D", 2108635200, 0},              // over its end
        {"2036-10-25T14:00:00+02:00", "PT24H", 2108635200, 0},
        {"2036-01-31T12:00:00Z", "P1M", 2087899200, 0},              // the day clipped to February
        {nullptr, "2036-10-26T13:00:00+01:00", 2108635200, 0},       // absolute, with its zone
        {nullptr, "P1D", -1, 86400},                                 // from now
        {nullptr, "2001-01-01T00:00:00Z", -1, 0},                    // passed: 0
    };
    for (const auto &c : cases) {
      // Without a TimeStamp element a duration counts from the time of reading, with one it counts
      // from that time.
      std::string inner = c.timestamp != nullptr ? std::string("<TimeStamp>") + c.timestamp + "</TimeStamp>" : "";
      inner += std::string("<ExpiryDate>") + c.expiry + "</ExpiryDate>";
      Parsed p(submit(inner));
      ASSERT_EQ(p.result, 0) << tz << c.expiry;
      // INT_MIN marks a missing option. Neither 0 nor -1 would be as clear, since 0 is the proper
      // result for an expiry that has passed.
      int vp = qe_option_getint(p.qe, YRP_KEY_VP, INT_MIN);
      // The option holds seconds from now. Using the reader's own p.info.now keeps the comparison
      // exact even if the clock moves on between parsing and checking.
      if (c.at >= 0)
        EXPECT_EQ(vp, c.at - p.info.now) << tz << " " << c.expiry;
      else
        EXPECT_EQ(vp, c.seconds) << tz << " " << c.expiry;
      // The record keeps the text as the peer sent it, next to the computed seconds.
      EXPECT_STREQ(p.info.mms->expirydate, c.expiry);
    }
  }
}

// A push with all its attributes, then the ways in which the PAP version is found.
TEST_F(MmsXml, PushMessage)
{
  Parsed p(pap("<push-message push-id=\"p-1\" deliver-before-timestamp=\"2036-10-26T12:00:00Z\""
               " deliver-after-timestamp=\"2036-03-30T12:00:00Z\" source-reference=\"me\""
               " ppg-notify-requested-to=\"http://dlr/x\">"
               "<address address-value=\"wappush=4917/type=user@ppg\"/>"
               "<address address-value=\"4918\"/><address address-value=\"4919/TYPE=PLMN\"/>"
               "<quality-of-service priority=\"high\" delivery-method=\"unconfirmed\"/></push-message>"));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.messagetype, 0x90);
  EXPECT_EQ(p.info.papmajor, 2);
  EXPECT_EQ(p.info.papminor, 0);
  // The quotes belong to the expected value: the text of the processing instruction is kept with
  // them.
  EXPECT_STREQ(p.info.supportedversions, "\"2.0,1.*\"");
  EXPECT_STREQ(p.info.dlrurl, "http://dlr/x");
  ASSERT_NE(p.info.mms, nullptr);
  EXPECT_EQ(p.info.mms->messagetype, 0x90);
  EXPECT_STREQ(p.info.mms->pushid, "p-1");
  // An address that already names a type, in either case, is left alone; only the bare 4918 gets
  // the suffix.
  EXPECT_EQ(p.to(0), "wappush=4917/type=user@ppg");
  EXPECT_EQ(p.to(1), "4918/TYPE=PLMN");
  EXPECT_EQ(p.to(2), "4919/TYPE=PLMN");
  EXPECT_EQ(p.info.mms->priority, 0x82);
  // The entry gets the subtype 0x80, the same as for an MM7 submit request, although the document
  // itself is of type 0x90.
  EXPECT_EQ(qe_option_getint(p.qe, YRP_KEY_MSGSUBTYPE, -1), 0x80);
  // The two times are stored differently: deliver-before as seconds from now, deliver-after as an
  // absolute time.
  EXPECT_EQ(qe_option_getint(p.qe, YRP_KEY_VP, -1), 2108635200 - p.info.now);
  EXPECT_EQ(qe_option_gettime(p.qe, YRP_KEY_DELTIME, -1), 2090491200);

  Parsed v1("<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
            "\"http://www.wapforum.org/DTD/pap_1.0.dtd\"><pap><ccq-message/></pap>");
  EXPECT_EQ(v1.info.papmajor, 1);
  EXPECT_EQ(v1.info.papminor, 0);
  // Cuts off the XML declaration with its line end, so the text begins with the DOCTYPE. The
  // version must still be found there.
  Parsed none(pap("<ccq-message/>").substr(strlen("<?xml version=\"1.0\"?>\n")));
  EXPECT_EQ(none.info.papmajor, 2);
  // Without a DOCTYPE there is no version to read and the major number stays 0, yet the document
  // is accepted.
  Parsed plain("<pap><ccq-message/></pap>");
  EXPECT_EQ(plain.info.papmajor, 0);
}

TEST_F(MmsXml, ResultNotificationsAndAnswers)
{
  // Several words share one status, such as expired and timeout. "Pending" with a capital letter
  // shows that case does not matter, and an unknown word gives YRP_STATUS_UNKNOWN without a
  // refusal.
  struct {
    const char *state;
    int status;
  } states[] = {{"rejected", YRP_STATUS_REJECTED},     {"Pending", YRP_STATUS_QUEUED},
                {"delivered", YRP_STATUS_DELIVERED},   {"undeliverable", YRP_STATUS_ORPHANED},
                {"expired", YRP_STATUS_EXPIRED},       {"timeout", YRP_STATUS_EXPIRED},
                {"aborted", YRP_STATUS_CANCELED},      {"cancelled", YRP_STATUS_CANCELED},
                {"whatever", YRP_STATUS_UNKNOWN}};
  for (const auto &s : states) {
    Parsed p(pap(std::string("<resultnotification-message push-id=\"77\" code=\"2001\" desc=\"d\" message-id=\"m\""
                             " sender-address=\"4917\" message-state=\"") +
                 s.state + "\"><address address-value=\"4918\"/></resultnotification-message>"));
    ASSERT_EQ(p.result, 0) << s.state;
    EXPECT_EQ(p.info.messagetype, 0x94);
    EXPECT_EQ(p.info.mms->status, s.status) << s.state;
    // A notification marks the entry as a delivery report, where a submit request marks it as an
    // MMS.
    EXPECT_EQ(qe_option_getint(p.qe, YRP_KEY_MSGTYPE, -1), YRP_MSGTYPE_DLR);
    EXPECT_EQ(p.info.papstatus, 2001);
    EXPECT_STREQ(p.info.statustext, "d");
    EXPECT_STREQ(p.info.messageid, "m");
    EXPECT_STREQ(p.info.mms->pushid, "77");
    EXPECT_STREQ(p.info.mms->from, "4917");
    EXPECT_EQ(p.to(0), "4918/TYPE=PLMN");
  }

  // Here the code, text and message id sit on the inner element while the push id is on the outer
  // one. The push id is read from the result record, not from an MMS record as above.
  Parsed answer(pap("<push-response push-id=\"9\"><response-result code=\"1001\" desc=\"Accepted\""
                    " message-id=\"mid\"/></push-response>"));
  ASSERT_EQ(answer.result, 0);
  EXPECT_EQ(answer.info.messagetype, 0x91);
  EXPECT_STREQ(answer.info.pushid, "9");
  EXPECT_EQ(answer.info.papstatus, 1001);
  EXPECT_STREQ(answer.info.statustext, "Accepted");
  EXPECT_STREQ(answer.info.messageid, "mid");
}

TEST_F(MmsXml, ServiceIndicationAndLoading)
{
  // The text of the indication ends up in contentname with its entities decoded, and no MMS record
  // is made.
  Parsed si("<?xml version=\"1.0\"?><si><indication href=\"http://x/y\" si-id=\"1\">New &lt;mail&gt;</indication>"
            "</si>");
  ASSERT_EQ(si.result, 0);
  EXPECT_STREQ(si.info.href, "http://x/y");
  EXPECT_STREQ(si.info.contentname, "New <mail>");
  EXPECT_EQ(si.info.mms, nullptr);
  // For this kind the root element itself carries the address, with no child to look into.
  Parsed sl("<sl href=\"http://x/z\"/>");
  ASSERT_EQ(sl.result, 0);
  EXPECT_STREQ(sl.info.href, "http://x/z");
}

TEST_F(MmsXml, EntitiesNeverReachOutsideOrExplode)
{
  // An external entity is refused whether or not it is used, and nothing
  // is fetched.
  const char *external[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE si [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><si><indication "
      "href=\"h\">&x;</indication></si>",
      "<?xml version=\"1.0\"?><!DOCTYPE pap [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><pap><ccq-message/></pap>",
      "<?xml version=\"1.0\"?><!DOCTYPE pap [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/p\"> %p;]><pap><ccq-message/>"
      "</pap>",
  };
  for (const char *doc : external) {
    Parsed p(doc);
    EXPECT_EQ(p.result, -1) << doc;
    // Both statuses are set, the same pair as for a document that is not well formed, so either
    // protocol has a code to answer with.
    EXPECT_EQ(p.info.mm7status, 2007);
    EXPECT_EQ(p.info.papstatus, 2000);
    // No text from the entity may have reached the result, neither replaced nor in part.
    EXPECT_EQ(p.info.contentname, nullptr);
  }

  // Each level refers ten times to the one below. With the three letters of l0, l10 would expand
  // to 3 * 10^10 = 30,000,000,000 characters from a document of a few hundred characters more than
  // its ten declarations.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE pap [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; i++) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; j++)
      laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  // The entity is used in an attribute value, so the expansion is due as soon as the element is
  // read.
  laughs += "]><pap><push-message push-id=\"&l10;\"/></pap>";
  Parsed bomb(laughs);
  EXPECT_EQ(bomb.result, -1);
  EXPECT_EQ(bomb.info.papstatus, 2000);
  // The push-message element itself must not have been acted on, so there is no record either.
  EXPECT_EQ(bomb.info.mms, nullptr);

  // A small internal entity is what XML allows: it is replaced.
  Parsed internal("<?xml version=\"1.0\"?><!DOCTYPE si [<!ENTITY n \"news\">]><si><indication href=\"h\">"
                  "&n; &amp; more</indication></si>");
  // Guards against refusing too much: declaring an entity is not an error in itself.
  ASSERT_EQ(internal.result, 0);
  EXPECT_STREQ(internal.info.contentname, "news & more");
}

} // namespace
