// The decisions of outgoing HTTP connectors without a connection: how a
// reply is judged per subprotocol, the retry rule, the report of an HLR
// reply, the hosts a DLRADDRESS may name, the keyword queues (also from
// many threads) and the batch document, read back by xmllint --nonet and
// python3's xml.etree.
#include <gtest/gtest.h>

#include "http_out.h"
#include "queuetype.h"
#include "subprocess.h"
#include "xstring.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Reply {
  http_response_t *res = http_response_create();
  Reply(int status, const std::string &body)
  {
    res->status = status;
    vbuf_append2(res->data, body.data(), (int)body.size());
  }
  ~Reply() { http_response_destroy(res); }
};

std::string str(const vbuf_t *b) { return std::string(vbuf_notnull(b), (size_t)vbuf_length(b)); }

TEST(HttpOutJudge, RepliesBySubprotocol)
{
  const std::string longline = "Status=7" + std::string(300, ' ') + "\nStatus=";
  struct Case {
    const char *name;
    int subprotocol, mpr, status;
    std::string body;
    int result, after;
  } cases[] = {
      {"default ok", SUBPROTOCOL_DEFAULT, 1, 200, "ok", 0, 200},
      {"default -1", SUBPROTOCOL_DEFAULT, 1, 200, "-1 no credit", -1, 400},
      {"default empty", SUBPROTOCOL_DEFAULT, 1, 200, "", 0, 200},
      {"default other text", SUBPROTOCOL_DEFAULT, 1, 200, "accepted", 0, 200},
      {"json -1", SUBPROTOCOL_JSON, 1, 200, "-1", -1, 400},
      {"batch ok any case", SUBPROTOCOL_DEFAULT, 3, 200, "OK done", 0, 200},
      {"batch empty", SUBPROTOCOL_DEFAULT, 3, 200, "", 0, 200},
      {"batch other", SUBPROTOCOL_DEFAULT, 3, 200, "error 5", 0, 400},
      {"swapcom last wins", SUBPROTOCOL_SWAPCOM, 1, 200, "Status=0\nStatus=12\n", 0, 12},
      {"swapcom last line without LF", SUBPROTOCOL_SWAPCOM, 1, 200, "Status=0\nStatus=12", 0, 12},
      {"swapcom 0 is 200", SUBPROTOCOL_SWAPCOM, 1, 200, "x\nStatus=0", 0, 200},
      {"swapcom long line cut", SUBPROTOCOL_SWAPCOM, 1, 200, longline + "3", 0, 3},
      {"swapcom none", SUBPROTOCOL_SWAPCOM, 1, 503, "busy", 0, 503},
      {"mobileway", SUBPROTOCOL_MOBILEWAY, 1, 200, "V=2\n<BODY>\n17\n", 0, 17},
      {"mobileway 0", SUBPROTOCOL_MOBILEWAY, 1, 200, "<body>\n0", 0, 200},
      {"mobileway without body", SUBPROTOCOL_MOBILEWAY, 1, 200, "nothing", 0, 200},
      {"syniverse not 200", SUBPROTOCOL_SYNIVERSE_HLR, 1, 500, "0|x", -1, 500},
      {"tyntec logged", SUBPROTOCOL_TYNTEC_HLR, 1, 200, "{}", 0, 200},
  };
  for (const Case &c : cases) {
    Reply r(c.status, c.body);
    EXPECT_EQ(http_judge_response(nullptr, c.subprotocol, c.mpr, r.res), c.result) << c.name;
    EXPECT_EQ(r.res->status, c.after) << c.name;
  }
}

TEST(HttpOutJudge, SyniverseFieldsKeepEmptyOnes)
{
  struct Case {
    std::string body, status, id, msc, mcc, mnc;
  } cases[] = {
      {"31|Absent|id77|4670|46||msc1|240|01\n", "31", "id77", "msc1", "240", "01"},
      // Empty fields stay in their place instead of ending the split.
      {"0||id78|||||240|", "0", "id78", "", "240", ""},
      {"5", "5", "", "", "", ""},
      {"9|a|b|c|d|e|f|g|h|i|j", "9", "b", "f", "g", "h"},
  };
  for (const Case &c : cases) {
    Reply r(200, c.body);
    EXPECT_EQ(http_judge_response(nullptr, SUBPROTOCOL_SYNIVERSE_HLR, 1, r.res), 0) << c.body;
    EXPECT_EQ(str(&r.res->hlrstatus), c.status) << c.body;
    EXPECT_EQ(str(&r.res->id), c.id) << c.body;
    EXPECT_EQ(str(&r.res->msc), c.msc) << c.body;
    EXPECT_EQ(str(&r.res->mcc), c.mcc) << c.body;
    EXPECT_EQ(str(&r.res->mnc), c.mnc) << c.body;
  }
  // A field longer than its room is cut, the rest still split.
  Reply r(200, "0|x|" + std::string(1000, 'i') + "|m|p||msc|1|2");
  http_judge_response(nullptr, SUBPROTOCOL_SYNIVERSE_HLR, 1, r.res);
  EXPECT_EQ(vbuf_length(&r.res->id), 255);
  EXPECT_EQ(str(&r.res->mnc), "2");
}

TEST(HttpOutJudge, HlrReportTable)
{
  struct Case {
    const char *hlrstatus;
    int status;
    const char *error;
  } cases[] = {
      {"0", YRP_STATUS_DELIVERED, nullptr}, {"3", YRP_STATUS_FAILED, "9"},  {"31", YRP_STATUS_FAILED, "9"},
      {"241", YRP_STATUS_FAILED, "9"},      {"5", YRP_STATUS_REJECTED, nullptr}, {"9", YRP_STATUS_FAILED, "1"},
      {"7", YRP_STATUS_UNKNOWN, nullptr},   {"", YRP_STATUS_UNKNOWN, nullptr},
      // A status that is no number tells nothing: never DELIVERED.
      {"abc", YRP_STATUS_UNKNOWN, nullptr}, {"ERROR", YRP_STATUS_UNKNOWN, nullptr},
      {"N/A", YRP_STATUS_UNKNOWN, nullptr}, {"0x", YRP_STATUS_UNKNOWN, nullptr},
      {"00", YRP_STATUS_DELIVERED, nullptr}, {"99999999999", YRP_STATUS_UNKNOWN, nullptr},
  };
  for (const Case &c : cases) {
    int status = 0;
    const char *error = "unset";
    http_hlr_report_status(c.hlrstatus, &status, &error);
    EXPECT_EQ(status, c.status) << c.hlrstatus;
    EXPECT_STREQ(error, c.error) << c.hlrstatus;
  }
}

TEST(HttpOutRetry, StatusDecidesRetryAndConnection)
{
  const int retry = 0x1, connfail = 0x4;
  struct Case {
    int status, mpr, flags;
  } cases[] = {
      {13, 1, retry},               // the request could not be written
      {503, 1, retry | connfail},   // 5xx: retried, the connection closed
      {500, 1, retry | connfail},
      {404, 1, connfail},           // 4xx: final, closed
      {400, 1, connfail},
      {0, 1, connfail},
      {8, 1, 0},                    // address and unpack failures: final
      {12, 1, 0},                   // a provider's own code below 101
      {503, 3, connfail},           // batches are never retried but for 200
  };
  for (const Case &c : cases)
    EXPECT_EQ(http_retry_flags(0, c.status, c.mpr), c.flags) << c.status << "/" << c.mpr;
}

TEST(HttpOutEntryUrl, HostsAndSchemes)
{
  struct Case {
    const char *list, *host;
    int allowed;
  } cases[] = {
      {"", "evil.example", 1},
      {"a.example, b.example", "B.example", 1},
      {"a.example b.example", "c.example", 0},
      {"a.example", "a.example.evil", 0},
      {" , ", "x", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(http_host_allowed(c.list, c.host), c.allowed) << c.list << " " << c.host;
  EXPECT_EQ(http_entry_url(nullptr, "file:///etc/passwd"), nullptr);
  EXPECT_EQ(http_entry_url(nullptr, "ftp://host/x"), nullptr);
  url_t *ok = http_entry_url(nullptr, "https://host.example:8443/r?x=1");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(str(&ok->host), "host.example");
  url_free(ok);
}

/* Module state and messages with entries for the queue tests. */
class KeywordQueues : public ::testing::Test {
protected:
  std::vector<message_t *> made;
  void SetUp() override { http_func_setup(nullptr); }
  void TearDown() override
  {
    for (message_t *m : made) {
      qe_free(m->qe);
      m->qe = nullptr;
      message_free(m);
    }
    http_cleanup();
  }
  message_t *msg(const char *keyword, const std::string &dest = "1")
  {
    message_t *m = message_create();
    m->qe = qe_create();
    if (keyword != nullptr)
      qe_option_replace(m->qe, YRP_KEY_KEYWORD, keyword);
    vbuf_append(&m->destaddr, dest.c_str());
    made.push_back(m);
    return m;
  }
};

TEST_F(KeywordQueues, FullAndOldQueuesPerConnector)
{
  auto *a = reinterpret_cast<connector_t *>(0x1000);
  auto *b = reinterpret_cast<connector_t *>(0x2000);
  const time_t t0 = 1000;
  EXPECT_EQ(kq_add(msg("A"), a, 3, t0), nullptr);
  EXPECT_EQ(kq_add(msg("A"), b, 3, t0), nullptr); // another connector's queue
  EXPECT_EQ(kq_add(msg("A"), a, 3, t0), nullptr);
  EXPECT_EQ(kq_add(msg(nullptr), a, 3, t0), nullptr);
  keywordqueue_t *full = kq_add(msg("A"), a, 3, t0 + 1);
  ASSERT_NE(full, nullptr);
  EXPECT_STREQ(full->keyword, "A");
  EXPECT_EQ(full->connector, a);
  // Busy: a fourth message waits, no second thread gets the queue.
  EXPECT_EQ(kq_add(msg("A"), a, 3, t0 + 1), nullptr);
  pbuf_t *batch = pbuf_create(4, 4, PBUF_NOFREE);
  kq_extractfirst(full, batch, 3);
  EXPECT_EQ(pbuf_size(batch), 3);
  kq_release(full); // one left: the busy bit goes, the queue stays
  EXPECT_EQ(kq_waiting(a), 2);

  // Nothing is old yet; at t0 + 4 every queue of a that waited is found,
  // not only the first one of the list, and never b's.
  EXPECT_EQ(kq_extractold(a, t0 + 3), nullptr);
  std::set<std::string> old;
  for (keywordqueue_t *q; (q = kq_extractold(a, t0 + 4)) != nullptr;)
    old.insert(q->keyword);
  EXPECT_EQ(old, (std::set<std::string>{"A", ""}));
  EXPECT_EQ(kq_extractold(b, t0 + 2), nullptr);
  EXPECT_NE(kq_extractold(b, t0 + 4), nullptr);

  // An instance that stops takes back what waits in queues nobody sends.
  pbuf_t *left = pbuf_create(4, 4, PBUF_NOFREE);
  kq_takeall(b, left);
  EXPECT_EQ(pbuf_size(left), 0); // b's queue is busy now
  pbuf_free(left);
  pbuf_free(batch);
}

TEST_F(KeywordQueues, EmptiedQueueLeavesAndTakeAll)
{
  auto *a = reinterpret_cast<connector_t *>(0x1000);
  keywordqueue_t *q = kq_add(msg("K"), a, 1, 5);
  ASSERT_NE(q, nullptr);
  pbuf_t *batch = pbuf_create(4, 4, PBUF_NOFREE);
  kq_extractfirst(q, batch, 5);
  kq_release(q); // empty: removed and freed
  EXPECT_EQ(kq_waiting(a), 0);
  kq_add(msg("K"), a, 5, 6);
  kq_add(msg("L"), a, 5, 6);
  pbuf_t *left = pbuf_create(4, 4, PBUF_NOFREE);
  kq_takeall(a, left);
  EXPECT_EQ(pbuf_size(left), 2);
  EXPECT_EQ(kq_waiting(a), 0);
  pbuf_free(left);
  pbuf_free(batch);
}

// A queue taken for sending loses its busy bit on every way out: after a
// take that found nothing (its messages gone meanwhile) the keyword fills
// and leaves again; after a send that could not start (the messages still
// there) the old queue is found again.
TEST_F(KeywordQueues, TakenQueueIsFreedOnEveryPath)
{
  auto *a = reinterpret_cast<connector_t *>(0x1000);
  EXPECT_EQ(kq_add(msg("K"), a, 2, 10), nullptr);
  keywordqueue_t *q = kq_add(msg("K"), a, 2, 10);
  ASSERT_NE(q, nullptr);
  pbuf_t *batch = pbuf_create(4, 4, PBUF_NOFREE);
  kq_extractfirst(q, batch, 2);
  pbuf_t *none = pbuf_create(4, 4, PBUF_NOFREE);
  kq_extractfirst(q, none, 2); // the empty take
  EXPECT_EQ(pbuf_size(none), 0);
  kq_release(q);
  EXPECT_EQ(kq_add(msg("K"), a, 2, 20), nullptr);
  keywordqueue_t *again = kq_add(msg("K"), a, 2, 20);
  ASSERT_NE(again, nullptr);
  kq_release(again); // nothing taken: the connect failed
  keywordqueue_t *old = kq_extractold(a, 20 + HTTP_BATCH_MAX_AGE + 1);
  ASSERT_NE(old, nullptr);
  EXPECT_STREQ(old->keyword, "K");
  kq_extractfirst(old, batch, 2);
  EXPECT_EQ(pbuf_size(batch), 4);
  kq_release(old);
  EXPECT_EQ(kq_waiting(a), 0);
  pbuf_free(none);
  pbuf_free(batch);
}

// Two batching connectors with four sending threads each: every message
// leaves exactly once, in a batch of its own connector.
TEST_F(KeywordQueues, ManyThreadsManyConnectors)
{
  connector_t *conns[2] = {reinterpret_cast<connector_t *>(0x1000), reinterpret_cast<connector_t *>(0x2000)};
  const int per_thread = 300;
  std::vector<std::vector<message_t *>> prepared(8);
  for (int t = 0; t < 8; t++)
    for (int i = 0; i < per_thread; i++)
      prepared[t].push_back(msg(i % 3 == 0 ? "A" : i % 3 == 1 ? "B" : nullptr, std::to_string(t)));
  std::atomic<int> sent[2] = {0, 0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      connector_t *c = conns[t % 2];
      auto send = [&](keywordqueue_t *q) {
        pbuf_t *batch = pbuf_create(4, 4, PBUF_NOFREE);
        kq_extractfirst(q, batch, 4);
        for (int i = 0; i < pbuf_size(batch); i++) {
          auto *m = static_cast<message_t *>(pbuf_getat(batch, i));
          if (q->connector != c || (vbuf_tostring(&m->destaddr)[0] - '0') % 2 != t % 2)
            wrong++;
        }
        sent[t % 2] += pbuf_size(batch);
        pbuf_free(batch);
        kq_release(q);
      };
      for (message_t *m : prepared[t]) {
        if (keywordqueue_t *q = kq_add(m, c, 4, 100))
          send(q);
        if (keywordqueue_t *q = kq_extractold(c, 100))
          send(q);
      }
      // What is left goes as old queues.
      while (kq_waiting(c) > 0)
        if (keywordqueue_t *q = kq_extractold(c, 200))
          send(q);
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(sent[0].load() + sent[1].load(), 8 * per_thread);
  EXPECT_EQ(sent[0].load(), 4 * per_thread);
}

TEST(HttpBatchDocument, EscapedPerCharacterAndWellFormed)
{
  message_t *m1 = message_create();
  m1->qe = qe_create();
  qe_option_replace(m1->qe, YRP_KEY_ORIGIN, "prv<1>");
  vbuf_append(&m1->destaddr, "4670&1");
  vbuf_append(&m1->sourceaddr, "Shop\"&'");
  const std::string text = "a<b>&c \x01\x1f\t\n\r \xc3\xa9 \xd0\x96 \xf0\x9f\x98\x80 ]]>";
  vbuf_append2(&m1->message, text.data(), (int)text.size());
  m1->charcode = CHARCODE_UTF8;
  message_t *m2 = message_create();
  vbuf_append(&m2->destaddr, "2");
  vbuf_append(&m2->message, "caf\xe9"); // Latin-1
  m2->charcode = CHARCODE_LATIN1;
  pbuf_t *list = pbuf_create(4, 4, PBUF_NOFREE);
  pbuf_append(list, m1);
  pbuf_append(list, m2);
  struct tm when = {};
  when.tm_mday = 2;
  when.tm_mon = 0;
  when.tm_year = 127;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  vbuf_t xml;
  vbuf_init0(&xml);
  http_batch_xml(&xml, list, &when);
  std::string doc = str(&xml);
  quztest::TempDir tmp;
  std::string path = tmp.write("batch.xml", doc);
  quztest::ProcResult lint = quztest::run_process({"xmllint", "--nonet", "--noout", path});
  EXPECT_EQ(lint.exit_code(), 0) << lint.err << doc;
  quztest::ProcResult py = quztest::run_process(
      {"python3", "-c",
       "import sys,json,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); "
       "print(json.dumps([{c.tag:(c.text or '') for c in m} for m in r.findall('SMS2HTTP_MSG')]))",
       path});
  ASSERT_EQ(py.exit_code(), 0) << py.err;
  EXPECT_EQ(py.out,
            "[{\"TIMESTAMP\": \"02.01.2027 03.04.05\", \"RECEIVER\": \"4670&1\", \"ORIGINATOR\": \"Shop\\\"&'\", "
            "\"SOURCE_PRV\": \"prv<1>\", \"SMS\": \"a<b>&c \\t\\n\\n \\u00e9 \\u0416 \\ud83d\\ude00 ]]>\"}, "
            "{\"TIMESTAMP\": \"02.01.2027 03.04.05\", \"RECEIVER\": \"2\", \"SMS\": \"caf\\u00e9\"}]\n");
  vbuf_freeptr(&xml);
  pbuf_free(list);
  qe_free(m1->qe);
  m1->qe = nullptr;
  message_free(m1);
  message_free(m2);
}

TEST(HttpBatchRequest, ValuesAreUrlEncodedAndIdsDiffer)
{
  vbuf_t out;
  vbuf_init0(&out);
  http_append(&out, "Keyword", "a&b=c d+é");
  http_append(&out, "Unit", nullptr);
  EXPECT_EQ(str(&out), "Keyword=a%26b%3Dc+d%2B%C3%A9&");
  vbuf_freeptr(&out);
  vbuf_t a, b;
  vbuf_init0(&a);
  vbuf_init0(&b);
  http_batch_requestid(&a, 7);
  http_batch_requestid(&b, 7);
  EXPECT_NE(str(&a), str(&b));
  EXPECT_EQ(str(&a).substr(0, 1), "-");
  const std::string id = str(&a);
  EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 4) << id;
  vbuf_freeptr(&a);
  vbuf_freeptr(&b);
}

} // namespace
