// PAP documents written by us: push requests with the MMS as second part,
// result notifications and answers; checked by xmllint, read back by our
// reader and, for hostile values, unchanged in structure.
#include <gtest/gtest.h>

#include "connector.h"
#include "mime.h"
#include "mms.h"
#include "mms_test_util.h"
#include "queuetype.h"
#include "rfc822.h"
#include "wsp.h"

#include <string>
#include <vector>

using mmstest::Buf;
using mmstest::Instance;

namespace {

// A queue entry with a ready multipart body and an MMS record attached, as input for the writer.
// The destructor frees just the entry; the record goes with it, so a test must not release e.mms.
struct Entry {
  QE *qe = qe_create();
  mms_t *mms = nullptr;
  Entry(int msgtype, const char *id, bool smil = false)
  {
    qe_setid(qe, 1, id);
    qe_option_addint(qe, YRP_KEY_MSGTYPE, msgtype);
    Buf body;
    // The body starts with the number of its parts. It has to match the parts appended below, two
    // with SMIL and one without, or the body could not be split correctly.
    wap_encode_uintvar_integer(&body.v, smil ? 2 : 1);
    if (smil) {
      const char doc[] = "<smil/>";
      // The SMIL part goes first and has the content id s1, which the multipart type later names
      // as its start.
      mms_append_part(&body.v, doc, (int)strlen(doc), "s1", "application/smil");
    }
    mms_append_part(&body.v, "Hello", 5, "t1", "text/plain");
    qe_option_add2(qe, YRP_KEY_MESSAGE, body.v.ptr, (int)body.v.len);
    mms = mms_create();
    // The links go both ways: the writer is handed the record and finds the options through its
    // entry.
    mms->qe = qe;
    qe->mms = mms;
    // The buffer that came with the new record is released before its pointer is overwritten,
    // otherwise it would leak.
    vbuf_destroy(mms->body->body);
    mms->body->body = vbuf_createbuf2(body.v.ptr, (int)body.v.len); // parts parsed by the writer
  }
  ~Entry() { qe_free0(qe); }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
};

// Runs the writer and takes its output apart again as mail, so tests can look at single parts. The
// raw headers and body stay available for checks of the exact text.
struct Written {
  Buf headers, body;
  mimemail_t *mail = nullptr;
  std::string pap;
  Written(connectorchild_t *cc, mms_t *mms, const char *src, const char *dst, const char *boundary = "b")
  {
    mms_encodepap(cc, &headers.v, &body.v, mms, boundary, src, dst);
    // The writer returns headers and body separately. The empty line between them is what makes a
    // complete message for the MIME parser.
    std::string text = headers.str() + "\r\n" + body.str();
    mail = mime_parse(text.data(), (int)text.size(), 0, MIME_FLAG_KEEP, nullptr);
    // The first part is the PAP document. Carriage returns are dropped so that expected texts can
    // be written with plain line feeds.
    if (mimepart_t *p = part(0))
      for (char ch : std::string(vbuf_notnull(p->body), (size_t)vbuf_length(p->body)))
        if (ch != '\r')
          pap += ch;
  }
  ~Written() { mimemail_free(mail); }
  Written(const Written &) = delete;
  Written &operator=(const Written &) = delete;
  // The parsed mail has one top part, the multipart itself, and n counts its children: 0 is the
  // PAP document, 1 the MMS. A null pointer comes back if any level is missing.
  mimepart_t *part(int n) const
  {
    auto *top = mail != nullptr ? static_cast<mimepart_t *>(pbuf_getat(mail->parts, 0)) : nullptr;
    return top != nullptr ? static_cast<mimepart_t *>(pbuf_getat(top->parts, n)) : nullptr;
  }
};

// Reads a document we wrote with our own reader. The record is handed to the entry straight after
// parsing, so the destructor clears the result record and frees the entry, nothing more.
struct ReadBack {
  QE *qe = qe_create();
  parseinfo_t info{};
  int result;
  explicit ReadBack(const std::string &doc)
  {
    info.qe = qe;
    result = mms_parse_xml(doc.data(), (int)doc.size(), &info);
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

class Pap : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    connector_init(); // installs the calls that run upward between the engine's jobs
    yrp_init_options();
  }
  // A fatal failure in SetUp keeps the test body from running. A machine without xmllint thus
  // reports failures, not tests that passed without their check.
  void SetUp() override { ASSERT_TRUE(mmstest::have_xmllint()) << "xmllint is needed for these tests"; }
};

// Compares the whole text, line breaks and indentation included, so any change to the layout shows
// up here. No connector and no message id are given, hence no message-id attribute.
TEST_F(Pap, PushAnswerIsExact)
{
  Buf out;
  mms_encodepap_reply(nullptr, &out.v, 0x91, 1001, 2, 0, "7", nullptr);
  EXPECT_EQ(out.str(), "<?xml version=\"1.0\"?>\n"
                       "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\"\n"
                       " \"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n"
                       "<pap product-name=\"QUZ\">\n"
                       " <push-response push-id=\"7\">\n"
                       "  <response-result code=\"1001\" desc=\"Accepted\"/>\n"
                       " </push-response>\n"
                       "</pap>");
  // An empty string means that xmllint had nothing to report.
  EXPECT_EQ(mmstest::xmllint_errors(out.str()), "") << out.str();
  ReadBack back(out.str());
  EXPECT_EQ(back.info.messagetype, 0x91);
  EXPECT_EQ(back.info.papmajor, 2);
  EXPECT_STREQ(back.info.pushid, "7");
  EXPECT_EQ(back.info.papstatus, 1001);
}

// Looks for the response element in the output of each type. The last row is a type that is not an
// answer and falls back to the badmessage form.
TEST_F(Pap, AnswersOfEveryType)
{
  struct {
    int type;
    const char *opening;
    bool pushid;
  } cases[] = {
      {0x93, " <cancel-response push-id=\"p\">\n  <cancel-result code=\"1000\" desc=\"Ok\"/>\n </cancel-response>\n",
       true},
      {0x95, " <resultnotification-response push-id=\"p\" code=\"1000\" desc=\"Ok\"/>\n", true},
      {0x97, " <statusquery-response code=\"1000\" desc=\"Ok\"/>\n", false},
      {0x99, " <ccq-response code=\"1000\" desc=\"Ok\"/>\n", false},
      {0x9A, " <badmessage-response code=\"1000\" desc=\"Ok\"/>\n", false},
      {0x42, " <badmessage-response code=\"1000\" desc=\"Ok\"/>\n", false},
  };
  for (const auto &c : cases) {
    Buf out;
    // Both ids are passed for every type. If one is absent from the output, the type or the
    // missing connector left it out, not the caller.
    mms_encodepap_reply(nullptr, &out.v, c.type, 1000, 1, 0, "p", "m");
    EXPECT_NE(out.str().find(c.opening), std::string::npos) << c.type << out.str();
    EXPECT_EQ(out.str().find("push-id") != std::string::npos, c.pushid) << c.type;
    EXPECT_EQ(out.str().find("message-id"), std::string::npos) << c.type;
    EXPECT_EQ(mmstest::xmllint_errors(out.str()), "") << out.str();
  }
  // A CMG-PAP connector gets the message id of an accepted push.
  Instance cmg(PROTOCOL_CMGPAP);
  Buf accepted;
  mms_encodepap_reply(&cmg.cc, &accepted.v, 0x91, 1001, 2, 0, "p", "mid-1");
  EXPECT_NE(accepted.str().find("<response-result message-id=\"mid-1\" code=\"1001\" desc=\"Accepted\"/>"),
            std::string::npos)
      << accepted.str();
  // Same connector and same message id as above, but code 2000: only an accepted push gets the id
  // back.
  Buf refused;
  mms_encodepap_reply(&cmg.cc, &refused.v, 0x91, 2000, 2, 0, "p", "mid-1");
  EXPECT_EQ(refused.str().find("message-id"), std::string::npos);

  char text[35];
  // A code without a text of its own gets one made from the number; the caller provides the buffer
  // for it.
  EXPECT_STREQ(pap_getstatustext(2009, text), "Error 2009, something");
  EXPECT_STREQ(pap_getstatustext(3011, text), "Replacement Not Supported");
  EXPECT_STREQ(pap_getstatustext(2006, text), "Required Capabilites Not Supported");
}

TEST_F(Pap, HostilePeerValuesStayValues)
{
  // Contains what could end an attribute or open an element, and the byte 0x01, which XML 1.0 does
  // not allow in any form.
  const std::string pushid = "\"/><evil x=\"1\" a='b' ]]> \x01";
  const std::string msgid = "m\"<x/>";
  Instance cmg(PROTOCOL_CMGPAP);
  Buf out;
  // The connector type and the accepting code 1000 are both needed here, since otherwise the
  // message id would not be written and its escaping would go untested.
  mms_encodepap_reply(&cmg.cc, &out.v, 0x91, 1000, 2, 0, pushid.c_str(), msgid.c_str());
  EXPECT_EQ(mmstest::xmllint_errors(out.str()), "") << out.str();
  EXPECT_EQ(out.str().find("<evil"), std::string::npos);
  ReadBack back(out.str());
  ASSERT_EQ(back.result, 0);
  // Everything returns as it was except the byte 0x01, which has become U+FFFD, the three bytes EF
  // BF BD.
  EXPECT_STREQ(back.info.pushid, "\"/><evil x=\"1\" a='b' ]]> \xEF\xBF\xBD");
  EXPECT_STREQ(back.info.messageid, msgid.c_str());
}

// Writes a full push, checks the PAP part as text, reads it back and then looks at the MMS in the
// second part.
TEST_F(Pap, PushRequestWithTheMmsAsSecondPart)
{
  Entry e(YRP_MSGTYPE_MMS, "42");
  qe_option_addint(e.qe, YRP_KEY_PRIORITY, YRP_PRIORITY_HIGH);
  qe_option_addint(e.qe, YRP_KEY_VP, 3600);
  qe_option_replacetime(e.qe, YRP_KEY_DELTIME, 2090491200);
  qe_option_add(e.qe, YRP_KEY_SUBJECT, "Hi");
  Written w(nullptr, e.mms, "4917", "4918");
  ASSERT_NE(w.mail, nullptr);
  // Searching backwards from position 0 can match only at the start, so 0 means that the headers
  // begin with this line. The boundary "b" that was passed in appears as "b.1".
  EXPECT_EQ(w.headers.str().rfind("Content-Type: multipart/related; boundary=\"b.1\"; type=\"application/xml\"", 0),
            0u)
      << w.headers.str();
  EXPECT_EQ(mmstest::xmllint_errors(w.pap), "") << w.pap;
  EXPECT_NE(w.pap.find("<pap product-name=\"QUZ\">\n <push-message push-id=\"42\" deliver-before-timestamp=\""),
            std::string::npos)
      << w.pap;
  EXPECT_NE(w.pap.find(" deliver-after-timestamp=\"2036-03-30T12:00:00Z\">\n"), std::string::npos) << w.pap;
  EXPECT_NE(w.pap.find("  <address address-value=\"4918/TYPE=PLMN\"/>\n"), std::string::npos);
  EXPECT_NE(w.pap.find("  <quality-of-service priority=\"high\" delivery-method=\"unconfirmed\">"
                       "</quality-of-service>\n </push-message>\n</pap>\n"),
            std::string::npos)
      << w.pap;

  ReadBack back(w.pap);
  ASSERT_EQ(back.result, 0);
  EXPECT_EQ(back.info.messagetype, 0x90);
  EXPECT_STREQ(back.info.mms->pushid, "42");
  EXPECT_EQ(back.info.mms->priority, 0x82);
  // The recipient travels in the PAP part alone; the MMS headers checked below name only
  // undisclosed recipients.
  ASSERT_EQ(pbuf_size(&back.info.mms->to), 1);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(&back.info.mms->to, 0)), "4918/TYPE=PLMN");
  // The 3600 seconds are written as a point in time and turned back into a distance on reading.
  // Seconds that pass in between make the result smaller, never larger, so the range allows ten
  // below and none above.
  int vp = qe_option_getint(back.qe, YRP_KEY_VP, -1);
  EXPECT_GE(vp, 3590);
  EXPECT_LE(vp, 3600);
  EXPECT_EQ(qe_option_gettime(back.qe, YRP_KEY_DELTIME, -1), 2090491200);

  mimepart_t *content = w.part(1);
  ASSERT_NE(content, nullptr) << w.body.str();
  EXPECT_STREQ(content->content_type, "application/vnd.wap.multipart.mixed");
  EXPECT_EQ(pbuf_size(content->parts), 1);
  std::string body = w.body.str();
  for (const char *field : {"X-MMS-Message-Type: m-send-req", "X-MMS-Transaction-ID: 42", "Subject: Hi",
                            "From: 4917/TYPE=PLMN", "To: Undisclosed-recipients", "X-MMS-MMS-Version: 1.0"})
    EXPECT_NE(body.find(field), std::string::npos) << field << "\n" << body;
  // The record keeps its parts after the writer lent them out.
  EXPECT_EQ(pbuf_size(e.mms->body->parts), 1);
}

// A CMG-PAP connector gets the textual multipart/related. Otherwise the binary type is used,
// related if there is a SMIL part and mixed if not.
TEST_F(Pap, ContentTypeOfTheMmsPartByConnectorAndSmil)
{
  struct {
    int protocol;
    bool smil;
    const char *type;
  } cases[] = {
      {PROTOCOL_PAP, false, "application/vnd.wap.multipart.mixed"},
      {PROTOCOL_CMGPAP, false, "multipart/related"},
      {PROTOCOL_PAP, true, "application/vnd.wap.multipart.related"},
  };
  for (const auto &c : cases) {
    Instance in(c.protocol);
    Entry e(YRP_MSGTYPE_MMS, "1", c.smil);
    Written w(&in.cc, e.mms, "", "a@b");
    mimepart_t *content = w.part(1);
    ASSERT_NE(content, nullptr) << w.body.str();
    EXPECT_STREQ(content->content_type, c.type) << c.protocol;
    if (c.smil) {
      // The start parameter must name the content id of the SMIL part, s1 from Entry, so that a
      // receiver knows which part to show first.
      EXPECT_STREQ(content->related_start, "s1");
      EXPECT_STREQ(content->related_type, "application/smil");
    }
    // A mail address as destination is written without /TYPE=PLMN, which the number in the test
    // above does get.
    EXPECT_NE(w.pap.find("address-value=\"a@b\""), std::string::npos) << w.pap;
    EXPECT_EQ(mmstest::xmllint_errors(w.pap), "") << w.pap;
  }
}

TEST_F(Pap, OtherEntriesGiveAnEmptyPapElement)
{
  // An entry that is neither an MMS nor a report still yields a valid document, with an empty pap
  // element and no second part.
  Entry e(YRP_MSGTYPE_NORMAL, "3");
  Written w(nullptr, e.mms, "", "1");
  EXPECT_EQ(w.part(1), nullptr);
  EXPECT_NE(w.pap.find("<pap product-name=\"QUZ\">\n</pap>\n"), std::string::npos) << w.pap;
  EXPECT_EQ(mmstest::xmllint_errors(w.pap), "") << w.pap;

  // No VP, no deliver-before-timestamp; no DELTIME, no deliver-after.
  Entry plain(YRP_MSGTYPE_MMS, "4");
  Written p(nullptr, plain.mms, "", "1");
  EXPECT_EQ(p.pap.find("deliver-before"), std::string::npos) << p.pap;
  EXPECT_EQ(p.pap.find("deliver-after"), std::string::npos) << p.pap;
  // Without a priority option the push is written as medium.
  EXPECT_NE(p.pap.find("priority=\"medium\""), std::string::npos) << p.pap;
}

TEST_F(Pap, ResultNotifications)
{
  // The way back is not always the same status, since PAP has fewer states. YRP_STATUS_RELAYED is
  // written as pending and read as YRP_STATUS_QUEUED, and YRP_STATUS_FAILED comes back as
  // YRP_STATUS_REJECTED.
  struct {
    int status; // -1: the entry carries none
    int code;
    const char *state;
    int readback;
  } cases[] = {
      {YRP_STATUS_DELIVERED, 1000, "delivered", YRP_STATUS_DELIVERED},
      {YRP_STATUS_RELAYED, 1001, "pending", YRP_STATUS_QUEUED},
      {YRP_STATUS_FAILED, 2000, "rejected", YRP_STATUS_REJECTED},
      {YRP_STATUS_DELETED, 2001, "aborted", YRP_STATUS_CANCELED},
      {YRP_STATUS_EXPIRED, 2001, "expired", YRP_STATUS_EXPIRED},
      {YRP_STATUS_ORPHANED, 2000, "undeliverable", YRP_STATUS_ORPHANED},
      {-1, 2001, "undeliverable", YRP_STATUS_ORPHANED},
  };
  for (const auto &c : cases) {
    Entry e(YRP_MSGTYPE_DLR, "99");
    // Removing the option makes sure that the entry has no status at all, which must be reported
    // as undeliverable with code 2001.
    if (c.status < 0)
      qe_option_delete(e.qe, YRP_KEY_STATUS);
    else
      qe_option_replaceint(e.qe, YRP_KEY_STATUS, c.status);
    // The quote in the id has to be written as &quot; and must be a plain quote again after
    // reading.
    qe_option_add(e.qe, YRP_KEY_MESSAGEIDIN, "push\"7");
    qe_option_add(e.qe, YRP_KEY_DESTADDR, "4917");
    Buf headers, body;
    // Source, destination and boundary are empty or null: a notification takes its address from
    // the entry's options and is a single XML document, not a multipart.
    mms_encodepap(nullptr, &headers.v, &body.v, e.mms, nullptr, "", "");
    EXPECT_EQ(headers.str(), "Content-Type: application/xml\r\n");
    std::string expect = std::string(" <resultnotification-message push-id=\"push&quot;7\" code=\"") +
                         std::to_string(c.code) + "\" message-state=\"" + c.state + "\">\n" +
                         "  <address address-value=\"4917\"></address>\n";
    EXPECT_NE(body.str().find(expect), std::string::npos) << body.str();
    EXPECT_EQ(mmstest::xmllint_errors(body.str()), "") << body.str();
    ReadBack back(body.str());
    // The result is 0 for failed deliveries too, because the code and state describe the message,
    // not the reading.
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(back.info.messagetype, 0x94);
    EXPECT_EQ(back.info.mms->status, c.readback) << c.state;
    EXPECT_EQ(back.info.papstatus, c.code);
    EXPECT_STREQ(back.info.mms->pushid, "push\"7");
  }
  // Without MESSAGEIDIN the entry's own id is the push id.
  Entry e(YRP_MSGTYPE_DLR, "55");
  Buf headers, body;
  mms_encodepap(nullptr, &headers.v, &body.v, e.mms, nullptr, "", "");
  EXPECT_NE(body.str().find("push-id=\"55\""), std::string::npos) << body.str();
}

} // namespace
