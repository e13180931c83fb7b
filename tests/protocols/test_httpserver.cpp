// The parameter step of /bin/send (parameters into the prepared entry)
// and the answer writers, without a connection.
#include <gtest/gtest.h>

#include "../smsc/session_fixture.h"
#include "http_fixture.h"
#include "addqe.h"
#include "http_text.h"
#include "httpserver_private.h"
#include "queuetype.h"
#include "udh.h"
#include "xstring.h"

#include <string>

namespace {

using quztest::HttpPeer;

class HttpSend : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }

  HttpPeer peer;
  http_request_t *request = http_request_create();
  QE *qe = qe_create();
  std::string answer;

  ~HttpSend() override
  {
    http_request_free(request);
    qe_free2(qe, 0);
  }

  /* Runs the step on the form text; the recorded answer in `answer`. */
  int prepare(const std::string &form, int charset = -1)
  {
    request->cc = &peer.cc;
    request->charset = charset;
    request->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    postdata_t *pd = postdata_parse(form.c_str());
    int rc = http_send_prepare(&peer.cc, nullptr, request, pd, 1, 0, qe);
    postdata_free(pd);
    answer = vbuf_notnull(&request->statustext);
    return rc;
  }
  std::string udh()
  {
    vbuf_t out;
    vbuf_init0(&out);
    if (qe->udh != nullptr)
      udh_generate(qe->udh, &out);
    std::string hex;
    vbuf_t h;
    vbuf_init0(&h);
    vbuf_appendhex2(&h, vbuf_notnull(&out), vbuf_length(&out));
    hex = vbuf_notnull(&h);
    vbuf_freeptr(&h);
    vbuf_freeptr(&out);
    return hex;
  }
};

TEST_F(HttpSend, UdhWithAndWithoutItsLengthOctet)
{
  ASSERT_EQ(prepare("UDH=050003AA0201&MESSAGE=x"), 0) << answer;
  EXPECT_EQ(udh(), "050003AA0201");
}

TEST_F(HttpSend, UdhGetsItsLengthOctet)
{
  ASSERT_EQ(prepare("UDH=0003AA0201&MESSAGE=x"), 0) << answer;
  EXPECT_EQ(udh(), "050003AA0201");
}

// A header longer than the user data of a message is refused whole, with
// no fixed buffer behind it and no length octet that wraps.
TEST_F(HttpSend, UdhOverTheUserDataIsRefused)
{
  const std::string big = "8C" + std::string(280, '0');
  EXPECT_EQ(prepare("UDH=" + big + "&MESSAGE=x"), -1);
  EXPECT_EQ(answer, "-1\n15\nInconsistent UDH values:" + big + "\r\n");
}

TEST_F(HttpSend, ReportRequestFromDlrAddress)
{
  struct {
    const char *form;
    int dlr;
  } cases[] = {{"DLRADDRESS=a&MESSAGE=x", 1}, {"DLR=0&DLRADDRESS=a&MESSAGE=x", 0}, {"DLRADDRESS=a&DLR=0&MESSAGE=x", 0}};
  for (auto &c : cases) {
    qe_free2(qe, 0);
    qe = qe_create();
    ASSERT_EQ(prepare(c.form), 0) << c.form;
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DLR, -9), c.dlr) << c.form;
    EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DLRADDRESS), "a");
  }
}

TEST_F(HttpSend, Ucs2HexMessage)
{
  ASSERT_EQ(prepare("CHARCODE=UCS2&MESSAGE=004100E9"), 0) << answer;
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, 0), CHARCODE_UCS2);
  int len = 0;
  const char *m = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m, (size_t)len), std::string("\0A\0\xe9", 4));
  qe_free2(qe, 0);
  qe = qe_create();
  vbuf_init(&request->statustext);
  // Text that is not whole hexadecimal octets: refused with 400.
  for (const char *form : {"CHARCODE=UCS2&MESSAGE=004", "CHARCODE=UCS2&MESSAGE=00zz", "CHARCODE=8BIT&MESSAGE=123"}) {
    qe_free2(qe, 0);
    qe = qe_create();
    vbuf_init(&request->statustext);
    request->status = HTTP_STATUS_200_OK;
    EXPECT_EQ(prepare(form), -1) << form;
    EXPECT_EQ(answer, "-1\n11\nMESSAGE is not valid hexadecimal\r\n") << form;
    EXPECT_EQ(request->status, HTTP_STATUS_400_BADREQUEST) << form;
    EXPECT_EQ(qe_option_get(qe, YRP_KEY_MESSAGE), nullptr) << form;
  }
}

// System options are the gateway's own; an unknown name is dropped
// without ALLOW_CUSTOM_OPTIONS_IN; ROUTE needs the right.
TEST_F(HttpSend, OptionsTheClientMayNotSet)
{
  ASSERT_EQ(prepare("ROUTE=elsewhere&XUSERNAME=root&NOSUCHNAME=1&MESSAGE=x"), 0) << answer;
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_ROUTE), nullptr);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_XUSERNAME), nullptr);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_CUSTOM_OPTION), nullptr);
}

TEST(HttpText, JsonAndXmlStayValid)
{
  struct {
    std::string in, json, xml;
  } cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c", "a&quot;b\\c"},
      {"<&>'", "<&>'", "&lt;&amp;&gt;&apos;"},
      {std::string("\x01\t\n\x7f", 4), "\\u0001\\t\\n\\u007F", "\t\n\x7f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},         // UTF-8 kept
      {"\xe9", "\xc3\xa9", "\xc3\xa9"},             // a lone Latin-1 byte as its character
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80", "\xc3\xad\xc2\xa0\xc2\x80"}, // a surrogate is no character
  };
  for (auto &c : cases) {
    vbuf_t j, x;
    vbuf_init0(&j);
    vbuf_init0(&x);
    http_append_json_text(&j, c.in.data(), (int)c.in.size());
    http_append_xml_text(&x, c.in.data(), (int)c.in.size());
    EXPECT_EQ(std::string(vbuf_notnull(&j)), c.json);
    EXPECT_EQ(std::string(vbuf_notnull(&x)), c.xml);
    vbuf_freeptr(&j);
    vbuf_freeptr(&x);
  }
}

// An application's injected report whose entry cannot be stored is
// refused, not answered as taken: the application sends it again,
// and the message's record is still there to match it.
class HttpInjectedReport : public quztest::RoutedSessionTest {
protected:
  // The report of alice's message by the next hop's id, sent by alice.
  int inject(const std::string &keyword)
  {
    http_request_t *request = http_request_create();
    request->cc = cc;
    request->username = xstrdup("alice");
    QE *qe = qe_create();
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
    qe_option_replace(qe, YRP_KEY_ORIGID, keyword.c_str());
    qe_option_replace(qe, YRP_KEY_MESSAGESTATE, std::to_string(YRP_STATUS_DELIVERED).c_str());
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4670123456");
    int rc = http_receive_one(cc, qe, request);
    http_request_free(request);
    return rc;
  }
};

TEST_F(HttpInjectedReport, AReportThatCannotBeStoredIsRefusedAndMatchesWhenSentAgain)
{
  report_road("PROTOCOL=HTTP\n", "ALLOW_INJECT_DLR=1\n");
  // As a submission that could not be stored: the request is answered
  // with 500.
  expect_report_refused_until_stored("C7003", [&] {
    const int rc = inject("C7003");
    if (rc != 0) {
      EXPECT_EQ(rc, ADDQE_FAILED);
    }
    return rc == 0;
  });
}

} // namespace
