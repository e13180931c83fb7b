// Long messages over SMPP: an entry cut by the engine into parts goes out
// as one submit_sm per part, each with the concatenation header in front
// of its text, as Wireshark's SMPP and GSM SMS dissectors read them: a
// 400-character GSM text in three parts and a UCS-2 text in two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../connector/connector_fixture.h"
#include "connector.h"
#include "pcap.h"
#include "queuetype.h"
#include "smpp.h"
#include "threadtype.h"
#include "xstring.h"

namespace {

// One entry per PDU handed to the writer, in sending order. It is file-wide because the writer is
// a plain function without a context argument, so SetUp has to empty it between tests.
std::vector<std::vector<uint8_t>> sent;

// Stands in for the connection's writer: it copies the encoded bytes and reports success, so no
// socket is needed. The qepdu is detached before the op is freed because the part still belongs to
// the pbuf in send_all, whose callback frees it.
int keep(connectorthread_t *, oppending_t *op)
{
  sent.emplace_back(reinterpret_cast<uint8_t *>(op->vbuf.ptr), reinterpret_cast<uint8_t *>(op->vbuf.ptr) + op->vbuf.len);
  op->qepdu = nullptr;
  oppending_free(op);
  return 0;
}

class SmppConcat : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    sent.clear();
    smpp_set_writer(keep);
  }
  void TearDown() override
  {
    smpp_set_writer(nullptr);
    ConnectorTest::TearDown();
  }

  /* Cuts the entry and sends every part; the number of parts. */
  int send_all(const std::string &message, int charcode)
  {
    EXPECT_EQ(pass("CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n>\n"), 0);
    connector_t *c = connector_getbyname("smsc");
    connectorchild_t *cc = connector_getchild(c, 0);
    if (cc == nullptr)
      cc = connector_createchild(c);
    // No bind takes place here to settle a version, so it is set by hand before anything is
    // encoded.
    cc->interfaceversion = 34;
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    QE *qe = qe_create_at2(1700000000, 0);
    qe_setid(qe, 4711, nullptr);
    qe_option_add(qe, YRP_KEY_SOURCEADDR, "123");
    qe_option_add(qe, YRP_KEY_DESTADDR, "4612345");
    qe_option_add2(qe, YRP_KEY_MESSAGE, message.data(), (int)message.size());
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, charcode);
    // The buffer owns the parts that connector_split puts in it; the callback releases them in
    // pbuf_free, after the last smpp_send.
    pbuf_t *pdus = pbuf_create(8, 8, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
    int event = 0;
    EXPECT_EQ(connector_split(cc, pdus, qe, &event), 0);
    int n = pbuf_size(pdus);
    for (int i = 0; i < n; i++)
      EXPECT_EQ(smpp_send(ct, static_cast<qepdu_t *>(pbuf_getat(pdus, i))), 0);
    pbuf_free(pdus);
    qe_free2(qe, 0);
    connectorthread_free(ct);
    return n;
  }

  // The captured bytes are bare SMPP with no TCP/IP around them, so the option maps the user link
  // type 147 straight to the smpp dissector. With -V the full field tree is printed, which is the
  // text the tests search.
  static std::string decode()
  {
    std::vector<quztest::Packet> packets(sent.begin(), sent.end());
    return quztest::tshark_run(quztest::LINKTYPE_USER0, packets,
                               "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"smpp\",\"0\",\"\",\"0\",\"\"' -V");
  }

  static size_t count(const std::string &text, const std::string &part)
  {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      n++;
    return n;
  }
};

TEST_F(SmppConcat, GsmTextOf400CharactersInThreeParts)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  // With the concatenation header in front, a part holds 153 GSM characters instead of 160: 153 +
  // 153 + 94 = 400.
  ASSERT_EQ(send_all(std::string(400, 'a'), CHARCODE_GSM7), 3);
  ASSERT_EQ(sent.size(), 3u);
  std::string out = decode();
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  EXPECT_EQ(count(out, "User Data Header"), 3u) << out;
  EXPECT_EQ(count(out, "Message parts: 3"), 3u) << out;
  for (const char *part : {"Message part number: 1", "Message part number: 2", "Message part number: 3"})
    EXPECT_EQ(count(out, part), 1u) << part << "\n" << out;
  // Offset 33 is esm_class: 16 bytes of header, 1 for an empty service_type, 2 for the source TON
  // and NPI, 4 for "123" with its NUL, 2 for the destination TON and NPI, 8 for "4612345" with its
  // NUL. Changing either address in send_all moves it.
  for (const auto &p : sent)
    EXPECT_EQ(p[16 + 1 + 2 + 4 + 2 + 8], 0x40) << "esm_class with UDHI";
}

TEST_F(SmppConcat, Ucs2TextInTwoParts)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  std::string ucs2;
  // Each character is two bytes, high byte first, from U+0410 to U+042F. The 100 characters take
  // 200 bytes, over the 140 of a single message; with the header a part holds 67, giving 67 + 33.
  for (int i = 0; i < 100; i++) {
    ucs2 += '\x04';
    ucs2 += (char)(0x10 + i % 32); // Cyrillic letters
  }
  ASSERT_EQ(send_all(ucs2, CHARCODE_UCS2), 2);
  std::string out = decode();
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  EXPECT_EQ(count(out, "Message parts: 2"), 2u) << out;
  EXPECT_EQ(count(out, "Message part number: 2"), 1u) << out;
  EXPECT_NE(out.find("UCS2"), std::string::npos) << out;
}

} // namespace
