// HLR lookups and ParlayX notifications without a connection: how a
// lookup's result becomes the answer's error code, how a report reaches
// the waiting lookup through the map (once, and never after the wait
// ended), and what the ParlayX reader takes from a notification and what
// it refuses.
#include <gtest/gtest.h>

#include <tcutil.h>

#include <cstring>
#include <string>

#include "http_hlr.h"
#include "http_out.h"
#include "listtype.h"
#include "queuetype.h"
#include "yrp.h"

namespace {

// Only FAILED is tried with several reasons, since there the reason decides the code: 1 gives 5,
// 61 gives 8, and both 9 and 0 give 6. The other statuses are tried with reason 0 alone, and
// UNKNOWN and QUEUED share code 3.
TEST(HlrAnswer, ResultsMapToErrorCodes)
{
  struct Case {
    int status, reason, code;
  } cases[] = {
      {YRP_STATUS_DELIVERED, 0, 0}, {YRP_STATUS_FAILED, 1, 5},  {YRP_STATUS_FAILED, 61, 8},
      {YRP_STATUS_FAILED, 9, 6},    {YRP_STATUS_FAILED, 0, 6},  {YRP_STATUS_EXPIRED, 0, 7},
      {YRP_STATUS_REJECTED, 0, 8},  {YRP_STATUS_UNKNOWN, 0, 3}, {YRP_STATUS_QUEUED, 0, 3},
  };
  for (const Case &c : cases) {
    yrp_oh_t *answer = yrp_options_alloc(2);
    yrp_option_addint(answer, YRP_KEY_STATUS, c.status);
    yrp_option_addint(answer, YRP_KEY_REASON, c.reason);
    EXPECT_EQ(http_hlrlookup_answer_error(answer), c.code) << c.status << "/" << c.reason;
    yrp_options_free(answer);
  }
  // No status at all counts as unknown.
  yrp_oh_t *empty = yrp_options_alloc(2);
  EXPECT_EQ(http_hlrlookup_answer_error(empty), 3);
  yrp_options_free(empty);
}

TEST(HlrAnswer, ErrorTextsAreXml)
{
  http_request_t *request = http_request_create();
  // The second call appends to statustext instead of replacing it, so the expected body holds two
  // whole lookupResponse elements. 42 has no text of its own and shows the fallback, which still
  // reports the number it was given.
  http_hlrlookup_set_error(request, 8);
  http_hlrlookup_set_error(request, 42);
  std::string body(vbuf_notnull(&request->statustext), (size_t)vbuf_length(&request->statustext));
  EXPECT_EQ(body, "<lookupResponse>\n <error>\n  <errorcode>8</errorcode>\n  <errtext>Call barred</errtext>\n"
                  " </error>\n</lookupResponse>\n<lookupResponse>\n <error>\n  <errorcode>42</errorcode>\n"
                  "  <errtext>Unknown error</errtext>\n </error>\n</lookupResponse>\n");
  http_request_free(request);
}

// Builds the entry that a status report would be. A null lookup_id or reason leaves that option
// out altogether, which is not the same as an empty one. hlrlookup_reply takes the entry over, so
// no test frees it. MNC is left out on purpose, for the check of a missing option.
QE *report(const char *lookup_id, int status, const char *reason)
{
  QE *qe = qe_create();
  if (lookup_id != nullptr)
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, lookup_id);
  qe_option_replaceint(qe, YRP_KEY_STATUS, status);
  if (reason != nullptr)
    qe_option_replace(qe, YRP_KEY_REASONTEXT, reason);
  qe_option_replace(qe, YRP_KEY_MCC, "262");
  qe_option_replace(qe, YRP_KEY_MSC, "msc7");
  return qe;
}

// Gives each test its own map and lock in the globals hlrmap and hlrlock, and one queue that
// stands for the waiting lookup. The tests run on one thread: a reply is queued before
// hlrlookup_reply returns, so they can look at the queue at once.
class HlrReply : public ::testing::Test {
protected:
  void *saved_map = nullptr;
  mutex_t *saved_lock = nullptr;
  list_t *queue = nullptr;

  void SetUp() override
  {
    saved_map = hlrmap;
    saved_lock = hlrlock;
    hlrmap = tcmapnew();
    hlrlock = mutex_create2(__func__);
    // The list type is registered before list_create2 asks for a list of that type.
    list_add_registrar(LISTTYPE_LL, ll_register);
    // The lambda frees one answer as yrp options, which is what hlrlookup_reply puts in the queue.
    // An answer taken out with list_extractfirst belongs to the test, which frees it itself.
    queue = list_create2(LISTTYPE_LL, nullptr, [](void *a) { yrp_options_free(static_cast<yrp_oh_t *>(a)); },
                         __func__);
    ASSERT_NE(queue, nullptr);
  }
  void TearDown() override
  {
    // The globals are restored last: tcmapdel and mutex_destroy reach the test's own objects
    // through them, and after an earlier restore they would destroy the saved ones.
    list_destroy(queue);
    tcmapdel(static_cast<TCMAP *>(hlrmap));
    mutex_destroy(hlrlock);
    hlrmap = saved_map;
    hlrlock = saved_lock;
  }
  void wait_for(const char *id)
  {
    // The value stored is the pointer itself: tcmapput copies sizeof queue bytes from the address
    // of the member, not the list. The key is the id without its closing NUL, and the queue still
    // belongs to the fixture.
    tcmapput(static_cast<TCMAP *>(hlrmap), id, (int)strlen(id), &queue, (int)sizeof queue);
  }
};

TEST_F(HlrReply, TheWaitingLookupGetsOneAnswer)
{
  wait_for("L1");
  // The reason travels as the text "61" in the report and arrives as the number 61 under
  // YRP_KEY_REASON in the answer.
  hlrlookup_reply(nullptr, report("L1", YRP_STATUS_FAILED, "61"));
  // The map entry went with the answer: a second report finds no one.
  EXPECT_EQ(tcmaprnum(static_cast<TCMAP *>(hlrmap)), 0u);
  hlrlookup_reply(nullptr, report("L1", YRP_STATUS_DELIVERED, nullptr));
  ASSERT_EQ(list_size(queue), 1);
  auto *answer = static_cast<yrp_oh_t *>(list_extractfirst(queue));
  // The default -1 makes a missing option fail the check. FAILED also shows that the answer is
  // from the first report, as the second said DELIVERED.
  EXPECT_EQ(yrp_oh_getint(answer, YRP_KEY_STATUS, -1), YRP_STATUS_FAILED);
  EXPECT_EQ(yrp_oh_getint(answer, YRP_KEY_REASON, -1), 61);
  EXPECT_STREQ(yrp_oh_get(answer, YRP_KEY_MCC), "262");
  EXPECT_STREQ(yrp_oh_get(answer, YRP_KEY_MSC), "msc7");
  EXPECT_EQ(yrp_oh_get(answer, YRP_KEY_MNC), nullptr);
  // Both halves together: the answer built from the report carries FAILED and 61, which the
  // mapping turns into 8.
  EXPECT_EQ(http_hlrlookup_answer_error(answer), 8);
  yrp_options_free(answer);
}

TEST_F(HlrReply, ReportsForNoOneAreDropped)
{
  wait_for("L2");
  // Another lookup's report, one without lookup id, and one that comes
  // when no map exists at all: each entry is released (ASan would see a
  // leak), nothing reaches the waiting queue.
  hlrlookup_reply(nullptr, report("L3", YRP_STATUS_DELIVERED, nullptr));
  hlrlookup_reply(nullptr, report(nullptr, YRP_STATUS_DELIVERED, nullptr));
  // This report names L2, which does wait, so only the missing map can keep it from the queue. The
  // map is put back for the checks below and for TearDown.
  void *map = hlrmap;
  hlrmap = nullptr;
  hlrlookup_reply(nullptr, report("L2", YRP_STATUS_DELIVERED, nullptr));
  hlrmap = map;
  hlrlookup_reply(nullptr, nullptr);
  // The entry for L2 is still in the map, so a later report could still be delivered to it.
  EXPECT_EQ(list_size(queue), 0);
  EXPECT_EQ(tcmaprnum(static_cast<TCMAP *>(hlrmap)), 1u);
}

/* ---- ParlayX ---- */

struct Parsed {
  // charcode and len stay at -1 when the reader produced no message, because parse sets them only
  // from pd.message.
  int result = -1, msgtype = -1, status = -1;
  std::string messageid, destaddr, text, source, dest;
  int charcode = -1, len = -1;
};

Parsed parse(const std::string &body)
{
  http_request_t *request = http_request_create();
  vbuf_append2(request->data, body.data(), (int)body.size());
  parlay_data_t pd;
  // The reader gets a zeroed structure, so fields it does not set read as 0 or null afterwards.
  // RefusedAndEmptyDocuments relies on this when it expects msgtype 0.
  memset(&pd, 0, sizeof pd);
  Parsed p;
  p.result = parlay_parse(nullptr, request, &pd);
  p.msgtype = (int)pd.msgtype;
  p.status = (int)pd.status;
  // A std::string must not be built from a null pointer, so a missing id becomes "". The tests
  // therefore cannot tell a missing value from an empty one.
  p.messageid = pd.messageid != nullptr ? pd.messageid : "";
  p.destaddr = pd.destaddr != nullptr ? pd.destaddr : "";
  if (pd.message != nullptr) {
    p.text = vbuf_notnull(&pd.message->message);
    p.source = vbuf_notnull(&pd.message->sourceaddr);
    p.dest = vbuf_notnull(&pd.message->destaddr);
    p.charcode = pd.message->charcode;
    p.len = pd.message->len;
  }
  // Parsed holds its own copies of the texts by now, so the structure and the request can go.
  parlay_data_clear(&pd);
  http_request_free(request);
  return p;
}

std::string envelope(const std::string &inner)
{
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:n=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_2/local\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

TEST(Parlay, ReceptionTakesTheLastMessage)
{
  // The second message wins, and its "tel:" prefixes are dropped. &#233; becomes the two UTF-8
  // bytes C3 A9, so len is 12 for 11 characters: it counts bytes.
  Parsed p = parse(envelope("<n:notifySmsReception><n:correlator>c</n:correlator>"
                            "<n:message><message>first</message><senderAddress>tel:1</senderAddress></n:message>"
                            "<n:message><message>h&#233;llo &amp; &lt;b&gt;</message>"
                            "<senderAddress>tel:4912345</senderAddress>"
                            "<smsServiceActivationNumber>tel:4610777</smsServiceActivationNumber>"
                            "</n:message></n:notifySmsReception>"));
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.msgtype, YRP_MSGTYPE_NORMAL);
  EXPECT_EQ(p.text, "h\xc3\xa9llo & <b>");
  EXPECT_EQ(p.len, (int)p.text.size());
  EXPECT_EQ(p.charcode, CHARCODE_UTF8);
  EXPECT_EQ(p.source, "4912345");
  EXPECT_EQ(p.dest, "4610777");
}

TEST(Parlay, Receipts)
{
  struct Case {
    const char *state;
    int status;
  } cases[] = {{"DeliveredToTerminal", YRP_STATUS_DELIVERED},
               {"DeliveryImpossible", YRP_STATUS_FAILED},
               {"MessageWaiting", YRP_STATUS_UNKNOWN},
               {"", YRP_STATUS_UNKNOWN}};
  for (const Case &c : cases) {
    // The outer deliveryStatus contains an element of the same local name, and the state is taken
    // from the inner one. Of the two correlators the last becomes the message id, so "old" must
    // not show up.
    Parsed p = parse(envelope(std::string("<n:notifySmsDeliveryReceipt><n:correlator>old</n:correlator>"
                                          "<n:correlator>abc</n:correlator><n:deliveryStatus>"
                                          "<address>tel:4610778</address><deliveryStatus>") +
                              c.state + "</deliveryStatus></n:deliveryStatus></n:notifySmsDeliveryReceipt>"));
    EXPECT_EQ(p.result, 0) << c.state;
    EXPECT_EQ(p.msgtype, YRP_MSGTYPE_DLR) << c.state;
    EXPECT_EQ(p.status, c.status) << c.state;
    EXPECT_EQ(p.messageid, "abc");
    EXPECT_EQ(p.destaddr, "4610778");
  }
}

TEST(Parlay, RefusedAndEmptyDocuments)
{
  // Result 2 stands for a document that cannot be parsed or that brings a DTD, 0 for a well-formed
  // one with no known notification. For the internal subset, substr(22) cuts the 21 characters of
  // the XML declaration and its newline, as a declaration after the DOCTYPE would be an error by
  // itself and hide what the row is about.
  struct Case {
    const char *name;
    std::string body;
    int result;
  } cases[] = {
      {"empty", "", 2},
      {"not XML", "hello", 2},
      {"cut short", envelope("<n:notifySmsReception>"), 2},
      {"internal subset", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + envelope("<n:notifySmsReception/>").substr(22), 2},
      {"external DTD", "<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"http://127.0.0.1:1/x.dtd\"><x/>", 2},
      {"another root", "<Other><Body><notifySmsReception/></Body></Other>", 0},
      {"another notification", envelope("<n:notifySmsStatus/>"), 0},
      {"prefix and local name differ", envelope("<Body:notify xmlns:Body=\"urn:x\"/>"), 0},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.body);
    EXPECT_EQ(p.result, c.result) << c.name;
    // No row yields a message type or text, so a result of 0 alone does not mean that a
    // notification was found.
    EXPECT_EQ(p.msgtype, 0) << c.name;
    EXPECT_EQ(p.text, "") << c.name;
  }
}

} // namespace
