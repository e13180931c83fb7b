/*
 * test_connector_sendcut.cpp - the send path, the cut and the retry scheme
 * working together: whole entries go through connector_send to the
 * scripted windowed test driver, which records what each PDU carried;
 * requests split before intake on PRE_SPLIT connectors; and the generic
 * message record of a SPLIT connector carries the real cut.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.h"
#include "connector_retry.h"
#include "message.h"
#include "queuetype.h"
#include "quzd.h"
#include "queued.h"
#include "tree.h"
#include "udh.h"
#include "wait_for.h"
#include "windowed_driver.h"
#include "xstring.h"
#include "xtime.h"

namespace {

using quztest::queued;
using quztest::wait_for;
using quztest::ConnectorTest;
using quztest::PeerMode;
using quztest::WindowedDriver;

const char *const kSmppOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";

// A null pointer becomes an empty string, so a missing text and an empty one compare alike. The
// explicit length keeps zero bytes inside a text instead of stopping at the first one.
std::string bytes(const char *p, int len)
{
  return p == nullptr ? std::string() : std::string(p, (size_t)len);
}

// What one PDU carried when the send path handed it to the driver.
struct sent_pdu_t {
  std::string id;
  int seqno;
  std::string text;
  // All three are -1 when the PDU carried no udh.
  int concatref, concatseq, concatmax;
};
// Guards sent. Both stand at file scope because the driver table holds the send slot as a plain
// function, which has no fixture object to write to.
std::mutex sent_lock;
std::vector<sent_pdu_t> sent;

// Records the PDU first and passes it to the real slot afterwards, so a frame that wait_frames has
// counted is already in sent. The text is copied, so the record does not depend on how long the
// PDU lives. The inner block releases the lock before the driver is called.
int recording_send_slot(connectorthread_t *ct, qepdu_t *pdu)
{
  {
    std::lock_guard<std::mutex> hold(sent_lock);
    const udh_t *u = pdu->udh;
    sent.push_back({qe_id_s(pdu->qe), pdu->seqno, bytes(pdu->msg.ptr, (int)pdu->msg.len),
                    u != nullptr ? u->concatref : -1, u != nullptr ? u->concatseq : -1,
                    u != nullptr ? u->concatmax : -1});
  }
  return WindowedDriver::send_slot(ct, pdu);
}

// Counts completed entries, not PDUs: two entries of two parts each bring it to 2. It is atomic
// because wait_for polls it while completions may still be coming in.
std::atomic<int> completed{0};
void count_completion(connectorchild_t *, QE *, int)
{
  completed++;
}

// Builds a GSM7 text entry whose completion is counted through post_response. The result is a raw
// pointer: a test either hands it on to be sent or listed, or frees it with qe_free2.
QE *text_entry(int64_t id, const std::string &text)
{
  QE *qe = qe_create();
  qe_setid(qe, id, nullptr);
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "123");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4612345");
  qe_option_add2(qe, YRP_KEY_MESSAGE, text.data(), (int)text.size());
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_GSM7);
  qe->post_response = count_completion;
  return qe;
}

class SendCut : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    // persistfiles is a global, so its value is kept here and put back in TearDown; otherwise the
    // 0 would carry over into later tests.
    saved_persist_ = persistfiles;
    persistfiles = 0;
    completed = 0;
    std::lock_guard<std::mutex> hold(sent_lock);
    // The records outlive a single test. Without this, PDUs of an earlier test would shift the
    // indexes and the counts checked in the next.
    sent.clear();
  }
  void TearDown() override
  {
    // The driver was built on the connector's instance, so it goes before the base fixture is torn
    // down.
    driver_.reset();
    persistfiles = saved_persist_;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
    ConnectorTest::TearDown();
  }

  // Creates the temporary directory on the first call only and reuses it after that; TearDown
  // removes it with its contents. An empty dir_ means that no file was asked for.
  std::string file(const std::string &name, const std::string &text)
  {
    if (dir_.empty()) {
      // mkdtemp writes the final name over the X characters, so this must be a writable array and
      // not a pointer to a literal.
      char tmpl[] = "/tmp/quz_sendcut_XXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    }
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path reaches the configuration.
    std::ofstream(path) << text;
    return path;
  }

  // The configured connector's instance, served by the windowed driver
  // with the recording send slot.
  connectorchild_t *start(const std::string &extra, int window = 5)
  {
    // The closing ">" follows extra directly, so a non-empty extra has to end with a newline of
    // its own.
    EXPECT_EQ(pass("CONNECTOR smsc <\n" + std::string(kSmppOut) + extra + ">\n"), 0);
    c_ = connector_getbyname("smsc");
    if (c_ == nullptr)
      return nullptr;
    connector_setflags(c_, 0, CONNF_NODLR);
    cc_ = connector_getchild(c_, 0);
    if (cc_ == nullptr)
      cc_ = connector_createchild(c_);
    driver_ = std::make_unique<WindowedDriver>(cc_, window);
    // The connector keeps a pointer to this table, so it has to be static to outlive the call. It
    // is a copy of the windowed driver's table with only the send slot replaced.
    static const connector_driver_t recording = [] {
      connector_driver_t t = *quztest::WindowedDriver::driver_table();
      t.send = recording_send_slot;
      return t;
    }();
    c_->driver = &recording;
    return cc_;
  }

  // Sends on the driver's writer thread object, so start must have succeeded before. Only the
  // return code is passed on; the event and the error text are dropped.
  int send(QE *qe)
  {
    int event = 0;
    vbuf_t error;
    vbuf_init0(&error);
    int rc = connector_send(driver_->writer(), qe, &event, &error);
    vbuf_freeptr(&error);
    return rc;
  }

  // Returns a copy taken under the lock, so a test can index it freely while the driver may still
  // be recording.
  std::vector<sent_pdu_t> pdus()
  {
    std::lock_guard<std::mutex> hold(sent_lock);
    return sent;
  }

  // Counts PDUs that were sent and not yet answered, under the lock that belongs to the list. The
  // unit is the part, not the entry.
  int outstanding()
  {
    mutex_lock(cc_->opssent_lock);
    int n = pbuf_size(cc_->opssent);
    mutex_unlock(cc_->opssent_lock);
    return n;
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  std::unique_ptr<WindowedDriver> driver_;
  int saved_persist_ = 0;
  std::string dir_;
};

TEST_F(SendCut, GsmTextOfOneCharacterTooManyGoesOutAsTwoPartsWithOneFreshReference)
{
  ASSERT_NE(start(""), nullptr);
  // The peer holds its answers until the test releases them, which keeps all four parts
  // outstanding for the count below.
  driver_->set_mode(PeerMode::Silent);
  // Two long entries in a row: each takes a reference of its own.
  ASSERT_EQ(send(text_entry(1, std::string(153, 'a') + std::string(8, 'b'))), 0);
  ASSERT_EQ(send(text_entry(2, std::string(161, 'c'))), 0);
  ASSERT_TRUE(driver_->wait_frames(4));
  std::vector<sent_pdu_t> p = pdus();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].text, std::string(153, 'a'));
  EXPECT_EQ(p[1].text, std::string(8, 'b'));
  EXPECT_EQ(p[2].text.size(), 153u);
  EXPECT_EQ(p[3].text.size(), 8u);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    // For i = 0 to 3 this gives 1, 2, 1, 2: the numbering starts again with the second entry.
    EXPECT_EQ(p[i].seqno, i % 2 + 1);
    EXPECT_EQ(p[i].concatseq, i % 2 + 1);
    EXPECT_EQ(p[i].concatmax, 2);
  }
  EXPECT_EQ(p[0].concatref, p[1].concatref) << "one reference per entry";
  EXPECT_EQ(p[2].concatref, p[3].concatref);
  EXPECT_NE(p[0].concatref, p[2].concatref) << "a fresh reference for the next entry";
  EXPECT_EQ(outstanding(), 4);

  // Both answered: each entry completes once, after its last part.
  EXPECT_EQ(driver_->answer_held(), 4);
  ASSERT_TRUE(wait_for([] { return completed.load() == 2; }));
  EXPECT_EQ(outstanding(), 0);
}

TEST_F(SendCut, TwoPartEntryWithATemporaryRefusalFollowsItsRetrySchemeRow)
{
  // Both rows could apply to 0x58. The delay of 2.5 stands only in the specific row, so the hold
  // time checked below shows that this row won over the wildcard.
  std::string scheme = file("retry.txt", "M4 0x58 60 0 0 2.5 1\nM4 * 300\n");
  ASSERT_NE(start("RETRYSCHEME=" + scheme + "\nMAXTRIES=3\n"), nullptr);
  driver_->set_mode(PeerMode::Silent);
  QE *qe = text_entry(7, std::string(161, 'x'));
  struct timeval before;
  // Taken before the send, so it is a lower bound for the moment the delay starts. Comparing whole
  // seconds with + 2 holds for any fraction: 10.1 + 2.5 gives second 12, 10.7 + 2.5 gives 13.
  xgettime2(&before.tv_sec, &before.tv_usec);
  ASSERT_EQ(send(qe), 0);
  ASSERT_TRUE(driver_->wait_frames(2));
  // The first part is accepted and only the second refused, yet the whole entry has to be retried.
  ASSERT_TRUE(driver_->answer_one(0));
  // The answers are handled on this thread: when the last one returns,
  // the entry has been requeued or ended, and no other thread acts on it
  // (the instance has no thread of its own here), so a second, wrong
  // requeue would already show.
  ASSERT_TRUE(driver_->answer_one(0x58));
  std::vector<QE *> q = queued(c_);
  ASSERT_EQ(q.size(), 1u) << "requeued once";
  EXPECT_EQ(q[0], qe);
  EXPECT_EQ(qe->tries, 1);
  EXPECT_EQ(cc_->retryflags, RETRYFLAG_RETRY);
  EXPECT_EQ(cc_->holddelay.tv_sec, 2);
  EXPECT_EQ(cc_->holddelay.tv_usec, 500000);
  EXPECT_GE(qe->holduntil.tv_sec, before.tv_sec + 2) << "held for the row's delay";
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_REASON, 0), 0x58);
  // The completion hook runs for this attempt even though the entry went back to the queue.
  EXPECT_EQ(completed.load(), 1);
  EXPECT_EQ(outstanding(), 0);
}

TEST_F(SendCut, PermanentRefusalOfOnePartEndsTheEntryWithoutRequeue)
{
  // The scheme has a row for 0x58 only, so the 0x45 answered below matches none.
  std::string scheme = file("retry.txt", "M4 0x58 60 0 0 2.5 1\n");
  ASSERT_NE(start("RETRYSCHEME=" + scheme + "\n"), nullptr);
  driver_->set_mode(PeerMode::Silent);
  ASSERT_EQ(send(text_entry(8, std::string(161, 'x'))), 0);
  ASSERT_TRUE(driver_->wait_frames(2));
  // The refusal comes first here; the later success of the other part must not turn the result
  // around.
  ASSERT_TRUE(driver_->answer_one(0x45));
  // Handled on this thread (see above): the entry has ended by now.
  ASSERT_TRUE(driver_->answer_one(0));
  EXPECT_EQ(completed.load(), 1);
  EXPECT_TRUE(queued(c_).empty());
  EXPECT_EQ(cc_->retryflags, 0);
  EXPECT_EQ(outstanding(), 0);
}

// ---- PRE_SPLIT ----

class PreSplit : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    EXPECT_EQ(pass("CONNECTOR http <\n" + std::string(kSmppOut) + ">\n"), 0);
    c_ = connector_getbyname("http");
    ASSERT_NE(c_, nullptr);
    cc_ = connector_getchild(c_, 0);
    if (cc_ == nullptr)
      cc_ = connector_createchild(c_);
    // The list does not free its entries. TearDown does that with qe_free2, so a test must not
    // free an entry that it leaves in the list.
    list_ = pbuf_create(4, 4, PBUF_NOFREE);
    vbuf_init0(&source_);
    vbuf_init0(&dest_);
    // Differs from the "123" that text_entry stores, so a part shows whether it got the formatted
    // source address or the original one.
    vbuf_append(&source_, "4711");
    vbuf_append(&dest_, "4612345");
  }
  void TearDown() override
  {
    for (int i = 0; i < pbuf_size(list_); i++)
      qe_free2(static_cast<QE *>(pbuf_getat(list_, i)), 0);
    pbuf_free(list_);
    vbuf_freeptr(&source_);
    vbuf_freeptr(&dest_);
    ConnectorTest::TearDown();
  }
  QE *at(int i) { return static_cast<QE *>(pbuf_getat(list_, i)); }
  static std::string message(QE *qe)
  {
    int len = 0;
    const char *p = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
    return bytes(p, len);
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  pbuf_t *list_ = nullptr;
  vbuf_t source_, dest_;
};

TEST_F(PreSplit, RequestOfThreePartsBecomesThreeEntries)
{
  connector_setflags(c_, 1, CONNF2_PRE_SPLIT);
  QE *qe = text_entry(99, std::string(153, 'a') + std::string(153, 'b') + std::string(10, 'c'));
  int event = 0;
  ASSERT_EQ(connector_pre_split(cc_, qe, &source_, &dest_, list_, &event), 0);
  ASSERT_EQ(pbuf_size(list_), 3);
  EXPECT_NE(at(0), qe);
  EXPECT_NE(at(1), qe);
  EXPECT_NE(at(0), at(1));
  EXPECT_EQ(at(2), qe) << "the last part is the request's own entry";
  const std::string texts[] = {std::string(153, 'a'), std::string(153, 'b'), std::string(10, 'c')};
  // The -2 only avoids a null dereference here; a missing header is reported by the ASSERT_NE
  // inside the loop.
  int ref = at(0)->udh != nullptr ? at(0)->udh->concatref : -2;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    QE *part = at(i);
    EXPECT_EQ(message(part), texts[i]);
    // The id is empty on the request's own entry too, although it came in as 99.
    EXPECT_STREQ(qe_id_s(part), "");
    EXPECT_EQ(qe_option_getint(part, YRP_KEY_CHARCODE, -1), CHARCODE_GSM7);
    ASSERT_NE(part->udh, nullptr);
    EXPECT_EQ(part->udh->concatref, ref);
    EXPECT_EQ(part->udh->concatseq, i + 1);
    EXPECT_EQ(part->udh->concatmax, 3);
  }
  // The copies carry the formatted addresses of the request.
  for (int i = 0; i < 2; i++) {
    EXPECT_STREQ(qe_option_get(at(i), YRP_KEY_SOURCEADDR), "4711");
    EXPECT_STREQ(qe_option_get(at(i), YRP_KEY_DESTADDR), "4612345");
  }
  EXPECT_NE(at(0)->udh, at(1)->udh);
  EXPECT_NE(at(1)->udh, qe->udh);

  // Each part is one PDU when it is sent: no second cut.
  for (int i = 0; i < 3; i++) {
    // Unlike list_, this list owns its contents: the callback frees the PDUs that connector_split
    // creates, while the entries stay with list_.
    pbuf_t *again = pbuf_create(4, 4, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
    int ev = 0;
    EXPECT_EQ(connector_split(cc_, again, at(i), &ev), 0);
    EXPECT_EQ(pbuf_size(again), 1) << "part " << i;
    pbuf_free(again);
  }
}

TEST_F(PreSplit, WithoutTheFlagTheRequestStaysOneEntry)
{
  // Long enough to need three parts (153 + 153 + 14), so one entry in the list shows that the flag
  // decides and not the length.
  QE *qe = text_entry(100, std::string(320, 'a'));
  int event = 0;
  ASSERT_EQ(connector_pre_split(cc_, qe, &source_, &dest_, list_, &event), 0);
  ASSERT_EQ(pbuf_size(list_), 1);
  EXPECT_EQ(at(0), qe);
  EXPECT_EQ(message(qe), std::string(320, 'a')) << "left as it was";
  EXPECT_STREQ(qe_id_s(qe), "100");
}

TEST_F(PreSplit, ARequestThatCannotBeCutIsLeftAsItWas)
{
  // More parts than LONGMESSAGE with LONGMODE reject: refused, nothing
  // appended, the request unchanged for the caller to answer.
  c_->longmessage = 2;
  c_->longmode = LONGMODE_REJECT;
  connector_setflags(c_, 1, CONNF2_PRE_SPLIT);
  QE *qe = text_entry(101, std::string(400, 'a'));
  int event = 0;
  EXPECT_EQ(connector_pre_split_to_pbuf(cc_, qe, &source_, &dest_, list_, &event), 18);
  EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
  EXPECT_EQ(pbuf_size(list_), 0);
  EXPECT_EQ(message(qe), std::string(400, 'a'));
  EXPECT_STREQ(qe_id_s(qe), "101");
  // The entry never reached list_, so TearDown would not free it.
  qe_free2(qe, 0);
}

// ---- the generic message record of a SPLIT connector ----

TEST_F(PreSplit, SplitConnectorHandsTheRealCutToTheMessageRecord)
{
  // With this flag the entry itself stays whole; the parts appear as PDUs in the message record
  // that qe_unpack fills.
  connector_setflags(c_, 1, CONNF2_SPLIT);
  QE *qe = text_entry(102, std::string(153, 'a') + std::string(8, 'b'));
  connectorthread_t *ct = connectorthread_create(cc_, CT_ROLE_SENDER);
  ct_update(ct);
  message_t *m = message_create();
  int status = -1;
  ASSERT_EQ(qe_unpack(ct, qe, m, &status), 0);
  ASSERT_NE(m->pdus, nullptr);
  ASSERT_EQ(pbuf_size(m->pdus), 2);
  auto *one = static_cast<qepdu_t *>(pbuf_getat(m->pdus, 0));
  auto *two = static_cast<qepdu_t *>(pbuf_getat(m->pdus, 1));
  EXPECT_EQ(bytes(one->msg.ptr, (int)one->msg.len), std::string(153, 'a'));
  EXPECT_EQ(bytes(two->msg.ptr, (int)two->msg.len), std::string(8, 'b'));
  ASSERT_NE(one->udh, nullptr);
  ASSERT_NE(two->udh, nullptr);
  EXPECT_EQ(one->udh->concatref, two->udh->concatref);
  EXPECT_EQ(two->udh->concatmax, 2);
  // The number of parts is also written back to the entry as an option.
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 0), 2);
  // PDUs refer to their entry through their qe field, so the message goes first and the entry
  // last. The entry is not in list_, so it is freed here.
  message_free(m);
  connectorthread_free(ct);
  qe_free2(qe, 0);
}

} // namespace
