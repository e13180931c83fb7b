// The pieces of the MMS connectors that work without a connection: MMS
// bodies from MIME parts, a text turned into an MMS (read back by
// Wireshark's MMSE dissector), the kinds of PAP content, the readers of MM7
// and PAP answers, and WAP pushes compiled from PAP content (read back by
// libwbxml's wbxml2xml, the provisioning MAC keyed by the connector).
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "connector.h"
#include "mime.h"
#include "mms.h"
#include "mms_test_util.h"
#include "queuetype.h"
#include "wsp.h"
#include "wsp_test_util.h"

#include <string>
#include <vector>

using mmstest::Buf;
using mmstest::Instance;

namespace {

struct Leaf {
  std::string name, type, data;
};

/* The parts of the entry's binary body as the body reader sees them, and
 * the count written in front of them. */
std::vector<Leaf> body_parts(QE *qe, int *count)
{
  int len = 0;
  const char *body = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(body);
  *count = (int)wap_decode_varint(&p, p + len);
  mms_t *mms = mms_createfromqe(qe);
  std::vector<Leaf> out;
  for (int i = 0; i < pbuf_size(mms->body->parts); i++) {
    auto *part = static_cast<mimepart_t *>(pbuf_getat(mms->body->parts, i));
    out.push_back({part->name != nullptr ? part->name : "", part->content_type != nullptr ? part->content_type : "",
                   std::string(vbuf_notnull(part->body), (size_t)vbuf_length(part->body))});
  }
  return out;
}

std::string header_hex(QE *qe, int field)
{
  std::string out;
  struct Find {
    static void visit(yrp_option_t *o, void *arg)
    {
      auto *pair = static_cast<std::pair<int, std::string *> *>(arg);
      int len = 0;
      const char *v = yrp_option_get2(o, &len);
      if (len > 0 && ((unsigned char)v[0] & 0x7F) == pair->first)
        *pair->second = wsptest::tohex(v, (size_t)len);
    }
  };
  std::pair<int, std::string *> arg{field, &out};
  qe_foreach_keyed_option(qe, YRP_KEY_HEADER, Find::visit, &arg);
  return out;
}

TEST(MmsConnector, BodiesFromMimeParts)
{
  connector_init(); // installs the calls that run upward between the engine\'s jobs
  struct Case {
    const char *what;
    std::string mail;
    int count;
    std::vector<Leaf> leaves;
    const char *contenttype; /* start of the HEADER Content-Type field, hex */
  } cases[] = {
      {"alternative gives its first part; the count is what was written",
       "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: multipart/alternative; boundary=A\r\n\r\n"
       "--A\r\nContent-Type: text/plain\r\n\r\nplain\r\n--A\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n--A--\r\n"
       "--B\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=empty.txt\r\n\r\n\r\n"
       "--B\r\nContent-Type: image/gif; name=a.gif\r\n\r\nGIF89a\r\n--B--\r\n",
       2,
       {{"", "text/plain", "plain"}, {"a.gif", "image/gif", "GIF89a"}},
       "84 A3"},
      {"SMIL makes the body related with the SMIL part as start",
       "Content-Type: multipart/related; boundary=R\r\n\r\n--R\r\nContent-Type: application/smil; name=s.smil\r\n\r\n"
       "<smil/>\r\n--R\r\nContent-Type: text/plain; name=t.txt\r\n\r\nhi\r\n--R--\r\n",
       2,
       {{"s.smil", "application/smil", "<smil/>"}, {"t.txt", "text/plain", "hi"}},
       "84 1D B3 8A 3C 73 2E 73 6D 69 6C 3E 00 89 61 70 70 6C 69 63 61 74 69 6F 6E 2F 73 6D 69 6C 00"},
      {"types by extension",
       "Content-Type: multipart/mixed; boundary=B\r\n\r\n"
       "--B\r\nContent-Type: application/octet-stream; name=x.JPEG\r\n\r\nJFIF\r\n"
       "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=y.amr\r\n\r\n#!AMR\r\n"
       "--B\r\nContent-Type: application/octet-stream; name=z.bin\r\n\r\nraw\r\n--B--\r\n",
       3,
       {{"x.JPEG", "image/jpeg", "JFIF"}, {"y.amr", "audio/amr", "#!AMR"}, {"z.bin", "text/plain", "raw"}},
       "84 A3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    mimemail_t *mail = mime_parse(c.mail.data(), (int)c.mail.size(), 0, MIME_FLAG_KEEP, nullptr);
    ASSERT_NE(mail, nullptr);
    QE *qe = qe_create();
    EXPECT_EQ(mms_encodebody(mail->parts, qe), c.count);
    mimemail_free(mail);
    int count = -1;
    std::vector<Leaf> got = body_parts(qe, &count);
    EXPECT_EQ(count, c.count);
    ASSERT_EQ(got.size(), c.leaves.size());
    for (size_t i = 0; i < got.size(); i++) {
      if (c.leaves[i].name.empty())
        EXPECT_EQ(got[i].name.rfind("part-", 0), 0u) << got[i].name;
      else
        EXPECT_EQ(got[i].name, c.leaves[i].name);
      EXPECT_EQ(got[i].type, c.leaves[i].type);
      EXPECT_EQ(got[i].data, c.leaves[i].data);
    }
    EXPECT_EQ(header_hex(qe, MMS_FIELD_CONTENT_TYPE), c.contenttype);
    qe_free0(qe);
  }
}

// Generated names differ between the parts of one message.
TEST(MmsConnector, GeneratedNamesAreUnique)
{
  connector_init(); // installs the calls that run upward between the engine\'s jobs
  std::string mail = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\none\r\n"
                     "--B\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--B\r\nContent-Type: image/png\r\n\r\nPNG\r\n--B--\r\n";
  mimemail_t *m = mime_parse(mail.data(), (int)mail.size(), 0, MIME_FLAG_KEEP, nullptr);
  ASSERT_NE(m, nullptr);
  QE *qe = qe_create();
  mms_encodebody(m->parts, qe);
  mimemail_free(m);
  int count = 0;
  std::vector<Leaf> got = body_parts(qe, &count);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].name, got[1].name);
  EXPECT_EQ(got[0].name.substr(got[0].name.size() - 4), ".txt");
  EXPECT_EQ(got[2].name.substr(got[2].name.size() - 4), ".png");
  qe_free0(qe);
}

// A text becomes one "text.txt" part; the M-Send.req written from it is
// read by Wireshark's MMSE dissector.
TEST(MmsConnector, TextBecomesOneTextPart)
{
  connector_init(); // installs the calls that run upward between the engine\'s jobs
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed for this test";
  QE *qe = qe_create();
  qe_setid(qe, 31, "31");
  qe_option_addint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  qe_option_add(qe, YRP_KEY_MESSAGE, "hello text");
  mms_convertfrom_normal(qe);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), YRP_MSGTYPE_MMS);
  EXPECT_EQ(header_hex(qe, MMS_FIELD_CONTENT_TYPE), "84 A3");
  EXPECT_EQ(header_hex(qe, MMS_FIELD_TRANSACTION_ID), "98 33 31 00");
  int count = 0;
  std::vector<Leaf> got = body_parts(qe, &count);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "text.txt");
  EXPECT_EQ(got[0].type, "text/plain");
  EXPECT_EQ(got[0].data, "hello text");
  Buf pdu;
  mms_encode(&pdu.v, nullptr, qe, nullptr, "4670000001", "4670000002");
  std::vector<uint8_t> push = {0x01, 0x06, 0x01, 0xBE};
  // Room made first: GCC 12 otherwise warns (wrongly) about the copy
  // inside the vector's growth path.
  push.reserve(push.size() + pdu.v.len);
  push.insert(push.end(), pdu.v.ptr, pdu.v.ptr + pdu.v.len);
  std::string verbose = wsptest::tshark_push(push);
  EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
  EXPECT_EQ(wsptest::tshark_push_fields(push, "-e mmse.transaction_id -e mmse.to"), "31;4670000002/TYPE=PLMN");
  EXPECT_NE(verbose.find("text.txt"), std::string::npos) << verbose;
  qe_free0(qe);
}

TEST(MmsConnector, KindsOfPapContent)
{
  connector_init(); // installs the calls that run upward between the engine\'s jobs
  struct {
    const char *type;
    std::string body;
    int kind;
  } cases[] = {
      {"application/vnd.wap.multipart.mixed", "", 0x80},
      {"Multipart/Related", "", 0x80},
      {"text/vnd.wap.si", "", 161},
      {"text/vnd.wap.sl", "", 160},
      {"application/vnd.wap.connectivity-wbxml", "", 162},
      {"application/vnc.wap.connectivity-wbxml", "", 162},
      {"application/x-wap-prov.browser-settings", "", 162},
      {"application/vnd.wap.mms-message", "\x8c\x82\x98x", 0x82},
      {"image/gif", "", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    mimepart_t *part = mimepart_create(c.type, nullptr, nullptr, c.body.data(), (int)c.body.size());
    mms_t *mms = mms_create();
    EXPECT_EQ(mms_bodytype(part, mms), c.kind);
    mms_destroy(mms);
    mimemail_freepart(part);
  }
  mms_t *mms = mms_create();
  EXPECT_EQ(mms_bodytype(nullptr, mms), -1);
  mms_destroy(mms);
}

TEST(MmsConnector, AnswersOfCentresAndGateways)
{
  connector_init(); // installs the calls that run upward between the engine\'s jobs
  const std::string ns = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";
  struct {
    bool pap;
    std::string doc;
    int status;
    const char *id;
  } cases[] = {
      {false,
       "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>"
       "<SubmitRsp xmlns=\"" + ns + "\"><Status><StatusCode>1000</StatusCode></Status><MessageID>m-9</MessageID>"
       "</SubmitRsp></env:Body></env:Envelope>",
       1000, "m-9"},
      {false,
       "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>"
       "<SubmitRsp xmlns=\"" + ns + "\"><Status><StatusCode>3001</StatusCode></Status></SubmitRsp></env:Body>"
       "</env:Envelope>",
       3001, nullptr},
      {false, "not xml", 0, nullptr},
      {true,
       "<?xml version=\"1.0\"?><pap><push-response push-id=\"p-1\"><response-result code=\"1001\" "
       "message-id=\"x\"/></push-response></pap>",
       1001, "p-1"},
      {true, "<?xml version=\"1.0\"?><pap><badmessage-response code=\"2000\"/></pap>", 2000, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    int status = -5;
    char *id = nullptr;
    if (c.pap)
      mms_decodepapreply(c.doc.data(), (int)c.doc.size(), &status, &id);
    else
      mms_decodesoapreply(c.doc.data(), (int)c.doc.size(), &status, &id);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(id, c.id);
    kjo_free(id);
  }
}

/* The WBXML document behind the header of a WSP push PDU. */
std::string push_document(const std::string &pdu)
{
  const auto *p = reinterpret_cast<const unsigned char *>(pdu.data()) + 2;
  const unsigned char *end = reinterpret_cast<const unsigned char *>(pdu.data()) + pdu.size();
  int64_t headers = wap_decode_varint(&p, end);
  if (headers < 0 || headers > end - p)
    return "";
  p += headers;
  return std::string(reinterpret_cast<const char *>(p), (size_t)(end - p));
}

std::string hmac_hex(const std::string &key, const std::string &data)
{
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(data.data()), data.size(),
       mac, &len);
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

// SI, SL and provisioning content of a push becomes a WAP push entry whose
// document wbxml2xml reads back; the provisioning MAC uses the connector's
// key.
TEST(MmsConnector, PushContentCompiledAndReadBack)
{
  connector_init(); // installs the calls that run upward between the engine\'s jobs
  ASSERT_TRUE(wsptest::have_wbxml2xml()) << "wbxml2xml (libwbxml2-utils) is needed for this test";
  wsp_init();
  Instance in(PROTOCOL_PAP);
  char key[] = "81726354";
  in.connector.wap_mackey = key;
  struct {
    const char *type;
    std::string xml;
    const char *decoded_part;
  } cases[] = {
      {"text/vnd.wap.si",
       "<?xml version=\"1.0\"?><!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
       "\"http://www.wapforum.org/DTD/si.dtd\"><si><indication href=\"http://example.com/a\" si-id=\"7\">News"
       "</indication></si>",
       "<indication href=\"http://example.com/a\" si-id=\"7\">News</indication>"},
      {"text/vnd.wap.sl",
       "<?xml version=\"1.0\"?><!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
       "\"http://www.wapforum.org/DTD/sl.dtd\"><sl href=\"http://example.org/x\"/>",
       "<sl href=\"http://example.org/x\"/>"},
      {"application/vnd.wap.connectivity-wbxml",
       "<?xml version=\"1.0\"?><!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
       "\"http://www.wapforum.org/DTD/prov.dtd\"><wap-provisioningdoc version=\"1.0\"><characteristic "
       "type=\"BOOTSTRAP\"><parm name=\"NAME\" value=\"Example\"/></characteristic></wap-provisioningdoc>",
       "<parm name=\"NAME\" value=\"Example\"/>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    QE *qe = qe_create();
    qe_setid(qe, 42, "42");
    mimepart_t *part = mimepart_create(c.type, nullptr, nullptr, c.xml.data(), (int)c.xml.size());
    ASSERT_EQ(mms_parse_wap(&in.cc, qe, part), 0);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), YRP_MSGTYPE_WAPPUSH);
    int len = 0;
    const char *pdu = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
    ASSERT_NE(pdu, nullptr);
    std::string doc = push_document(std::string(pdu, (size_t)len));
    std::string xml = wsptest::wbxml2xml(doc.data(), doc.size());
    EXPECT_NE(xml.find(c.decoded_part), std::string::npos) << xml;
    if (strcmp(c.type, "application/vnd.wap.connectivity-wbxml") == 0) {
      std::string all(pdu, (size_t)len);
      EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEPORT, 0), 2948);
      EXPECT_NE(all.find(hmac_hex(key, doc)), std::string::npos);
      EXPECT_EQ(all.find(hmac_hex(WSP_DEFAULT_MACKEY, doc)), std::string::npos);
    }
    mimemail_freepart(part);
    qe_free0(qe);
  }
  // Content that is no readable document is refused.
  QE *qe = qe_create();
  mimepart_t *bad = mimepart_create("text/vnd.wap.si", nullptr, nullptr, "<si", 3);
  EXPECT_EQ(mms_parse_wap(&in.cc, qe, bad), -1);
  mimemail_freepart(bad);
  qe_free0(qe);
  in.connector.wap_mackey = nullptr;
  wsp_shutdown();
}

} // namespace
