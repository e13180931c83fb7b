// Retry schemes and failure handling: the rows of RETRYSCHEME files and
// their matching, the retry decision for a failed entry (its row, a
// permanent error, MAXTRIES), and what connection failures do (error
// limit, failed-connect count, pause, MAXFAILEDCONNECTS with its sleep and
// reroute, failures recorded on the reader thread).
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connector_engine.h"
#include "connector_fixture.h"
#include "connector_retry.h"
#include "message.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "queued.h"
#include "threadtype.h"
#include "tree.h"
#include "xlog.h"
#include "xtime.h"

namespace {

using quztest::queued;
using quztest::ConnectorTest;
using quztest::section;

// Checks the retry code through the state it leaves behind in the instance, the connector and the
// queue entry. The scheme tests parse rows from text, while the fixture tests build a connector
// from configuration text and call the failure functions directly, with the status a real failure
// would bring. A message-level failure decides the fate of one entry: back on the queue with a
// hold, or ended. A connection-level failure instead changes the instance's counters and the hold
// time on its connector, which is read under reroutelock. An entry given to a failure function is
// handed over, so the tests look for it in the queue afterwards.
const char *const kSmppOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";

// Parses rows into a fresh list (NULL when a row was refused).
pbuf_t *rows(const std::vector<std::string> &lines)
{
  // The list gets no free function for its rows, so the caller must release it with
  // connector_retryscheme_destroy and not with a plain pbuf_free.
  retryscheme_state_t state{pbuf_create(8, 8, nullptr)};
  for (const std::string &line : lines) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, line.c_str());
    int rc = connector_retryscheme_load_line(&state, &v);
    vbuf_freeptr(&v);
    if (rc != 0) {
      // One refused row throws away the rows parsed before it. A list that is returned therefore
      // holds every given line in order, and row_at(list, i) belongs to lines[i].
      connector_retryscheme_destroy(state.list);
      return nullptr;
    }
  }
  return state.list;
}

// Points into the list instead of copying, so the result is valid until the list is destroyed. The
// matching tests rely on this when they compare addresses.
const retryinfo_t *row_at(const pbuf_t *list, int i)
{
  return static_cast<const retryinfo_t *>(pbuf_getat(list, i));
}

// The creation time lies ten seconds back, so the entry is older than any time a test reads. The
// caller owns it until it is queued or passed to a failure function.
QE *entry(int64_t id)
{
  QE *qe = qe_create_at(xgetsecs2(__func__) - 10);
  qe_setid(qe, id, nullptr);
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "123");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4612345");
  qe_option_add(qe, YRP_KEY_MESSAGE, "hello");
  return qe;
}

// Sets the global persistfiles to 0 for the length of each test and gives it a directory of its
// own for scheme files. Both are undone in TearDown, as the global would otherwise leak into later
// tests of the same process.
class Retry : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    saved_persist_ = persistfiles;
    persistfiles = 0;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quz_retry_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override
  {
    // Entries still queued go with their connectors' queues.
    ConnectorTest::TearDown();
    // Restored after the base class has finished, so the entries released there still see
    // persistfiles as 0.
    persistfiles = saved_persist_;
    std::filesystem::remove_all(dir_);
  }

  std::string file(const std::string &name, const std::string &text)
  {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path reaches a configuration.
    std::ofstream(path) << text;
    return path;
  }

  // Gives whole seconds and drops the microseconds, so checks against it need up to a second of
  // slack. The lock is the one the connector's hold time is guarded by.
  static time_t holduntil(connector_t *c)
  {
    mutex_lock(c->reroutelock);
    time_t t = c->holduntil.tv_sec;
    mutex_unlock(c->reroutelock);
    return t;
  }

  std::string dir_;
  int saved_persist_ = 0;
};

TEST(RetryScheme, RowsAreParsedFieldByField)
{
  // The columns are command, error, retry time, connects, longest sleep, hold delay and flags. In
  // the first row C gives level 0, both asterisks become flag bits, and 10.5 splits into 10 s and
  // 500000 us. A row without a letter is message level (1), numbers may be octal or hex (010 is 8,
  // 0x20 is 32), and columns left out at the end count as 0.
  struct {
    const char *line;
    int rc;
    retryinfo_t want;
  } cases[] = {
      {"C* * 30 3 60 10.5 5", 0, {0, 0, 0, 0, 0, 30, 3, 60, 5 | RETRYINFO_ANY_COMMAND | RETRYINFO_ANY_ERROR, {10, 500000}}},
      {"M4 0x45 300", 0, {1, 4, 4, 0x45, 0x45, 300, 0, 0, 0, {0, 0}}},
      {"2-5 010-0x20 10 1", 0, {1, 2, 5, 8, 32, 10, 1, 0, 0, {0, 0}}},
      {"M* 7\t20 2 30 0.25", 0, {1, 0, 0, 7, 7, 20, 2, 30, RETRYINFO_ANY_COMMAND, {0, 250000}}},
      {"C1 * 5 0 0 0 0x4000", 0, {0, 1, 1, 0, 0, 5, 0, 0, RETRYINFO_ANY_ERROR, {0, 0}}},
      {"M4 0x45", -1, {}},
      {"M4", -1, {}},
      {"M4 0x45 soon", -1, {}},
      {"C* * 30 3 60 later 5", -1, {}},
      {"C* * 30 3 60 -1 5", -1, {}},
  };
  for (const auto &k : cases) {
    pbuf_t *list = rows({k.line});
    // The refused rows stop before the retry time, which is the last column a row must have, or
    // carry a word or a negative number where a time belongs.
    if (k.rc != 0) {
      EXPECT_EQ(list, nullptr) << k.line;
      connector_retryscheme_destroy(list);
      continue;
    }
    ASSERT_NE(list, nullptr) << k.line;
    const retryinfo_t *r = row_at(list, 0);
    EXPECT_EQ(r->level, k.want.level) << k.line;
    // With an asterisk the any-flag decides and the bounds carry no meaning, so they are compared
    // just for rows that name a command or, below, an error.
    if (!(r->flags & RETRYINFO_ANY_COMMAND)) {
      EXPECT_EQ(r->command_low, k.want.command_low) << k.line;
      EXPECT_EQ(r->command_high, k.want.command_high) << k.line;
    }
    if (!(r->flags & RETRYINFO_ANY_ERROR)) {
      EXPECT_EQ(r->error_low, k.want.error_low) << k.line;
      EXPECT_EQ(r->error_high, k.want.error_high) << k.line;
    }
    EXPECT_EQ(r->retrytime, k.want.retrytime) << k.line;
    EXPECT_EQ(r->connects, k.want.connects) << k.line;
    EXPECT_EQ(r->maxsleep, k.want.maxsleep) << k.line;
    // Compares the whole flag word, so stray bits show up too: the row ending in 0x4000 must come
    // out with the any-error bit alone.
    EXPECT_EQ(r->flags, k.want.flags) << k.line;
    EXPECT_EQ(r->holddelay.tv_sec, k.want.holddelay.tv_sec) << k.line;
    EXPECT_EQ(r->holddelay.tv_usec, k.want.holddelay.tv_usec) << k.line;
    connector_retryscheme_destroy(list);
  }
}

TEST(RetryScheme, FirstMatchingRowWins)
{
  // The first two rows overlap on purpose. Error 0x45 (69) fits both and must give row 0, while 70
  // falls through to the range in row 1, whose upper end 0x4f still belongs to it. Swapping the
  // two rows would hide the exact one for good.
  pbuf_t *list = rows({"M4 0x45 300", "M4 0x40-0x4f 60 0 0 2 1", "C* * 30 3 60 10.5 5", "M* * 5 0 0 0 1"});
  ASSERT_NE(list, nullptr);
  struct {
    const char *what;
    int level, command, error;
    int row; // -1 none
  } cases[] = {
      {"exact message row", 1, 4, 69, 0},
      {"range behind it", 1, 4, 70, 1},
      {"range end", 1, 4, 0x4f, 1},
      {"other command, any-command row", 1, 5, 69, 3},
      {"connection level, any command and error", 0, 7, 123, 2},
      {"connection level error 0", 0, 0, 0, 2},
  };
  for (const auto &k : cases) {
    // Level is tested along with command and error: command 5 at level 1 skips the any-command row
    // 2, because that one is for connections, and lands on row 3.
    const retryinfo_t *r = connector_find_retryinfo(list, k.level, k.command, k.error);
    if (k.row < 0)
      EXPECT_EQ(r, nullptr) << k.what;
    else
      EXPECT_EQ(r, row_at(list, k.row)) << k.what;
  }
  connector_retryscheme_destroy(list);

  // Without the catch-all rows nothing matches other levels or commands.
  list = rows({"M4 0x45 300"});
  EXPECT_EQ(connector_find_retryinfo(list, 0, 4, 69), nullptr);
  EXPECT_EQ(connector_find_retryinfo(list, 1, 5, 69), nullptr);
  EXPECT_EQ(connector_find_retryinfo(list, 1, 4, 68), nullptr);
  connector_retryscheme_destroy(list);
}

TEST_F(Retry, FilesLoadInOrderAndABadRowEndsItsFile)
{
  // Comment lines, blank lines and trailing spaces are accepted. The second row lacks its retry
  // time, so the well-formed row for 0x46 behind it must not be loaded either.
  std::string a = file("a.txt", "# temporary errors\n\nM4 0x58 60 0 0 2.5 1   \nM4 0x45\nM4 0x46 1 0 0 0 1\n");
  std::string b = file("b.txt", "C* * 30 3 60 10.5 5\n");
  connectorchild_t *cc = instance(std::string(kSmppOut) + "RETRYSCHEME=" + a + "\nRETRYSCHEME=" + b + "\n");
  ASSERT_NE(cc, nullptr);
  pbuf_t *list = cc->connector->retryscheme;
  // Row 1 of a.txt, nothing after its bad row 2, then b.txt.
  ASSERT_EQ(pbuf_size(list), 2);
  EXPECT_EQ(row_at(list, 0)->error_low, 0x58);
  EXPECT_EQ(row_at(list, 1)->level, 0);

  // A file that cannot be read adds nothing; the others still load.
  pbuf_t *names = pbuf_create(4, 8, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  pbuf_append(names, vbuf_createbuf((dir_ + "/missing.txt").c_str()));
  pbuf_append(names, vbuf_createbuf(b.c_str()));
  pbuf_t *loaded = connector_retryscheme_loadlist(names);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(pbuf_size(loaded), 1);
  connector_retryscheme_destroy(loaded);
  pbuf_free(names);
}

TEST_F(Retry, FailedEntryFollowsItsRow)
{
  // The first row ends in flag 1, which allows a retry; the second stops after the retry time, so
  // its flags are 0 and the error is permanent.
  std::string scheme = file("s.txt", "M4 0x58 60 0 0 2.5 1\nM4 0x45 300\n");
  connectorchild_t *cc = instance(std::string(kSmppOut) + "RETRYSCHEME=" + scheme + "\nMAXTRIES=3\n");
  ASSERT_NE(cc, nullptr);
  connector_t *c = cc->connector;

  // Temporary: queued again with the row's hold delay and one try counted.
  QE *qe = entry(1);
  // Taken before the call, so the hold of 2.5 s can be checked from below: the entry's hold time
  // cannot be earlier than this moment plus 2 whole seconds.
  struct timeval before;
  xgettime2(&before.tv_sec, &before.tv_usec);
  connector_retry_or_terminate(cc, qe, 4, CONNECTOR_EVENT_SEND, 0, 0x58, "throttled");
  EXPECT_EQ(cc->retryflags, RETRYFLAG_RETRY);
  EXPECT_EQ(cc->holddelay.tv_sec, 2);
  EXPECT_EQ(cc->holddelay.tv_usec, 500000);
  std::vector<QE *> q = queued(c);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], qe);
  EXPECT_EQ(qe->tries, 1);
  EXPECT_GE(qe->holduntil.tv_sec, before.tv_sec + 2);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_REASON, 0), 0x58);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_REASONTEXT), "throttled");
  // A message-level failure holds nothing: the connector sends on.
  EXPECT_EQ(holduntil(c), 0);
  // Take it off the queue as a sending instance would.
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  struct timeval next = now;
  // The entry is still held for about 2.5 s, so without QE_MATCH_IGNORE_HOLD it would not be
  // handed out yet. Taking it also makes it the instance's current entry, which is why
  // connector_clearcurrent follows before it is failed again.
  ASSERT_EQ(connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD | QE_MATCH_NO_DB, nullptr, &now, nullptr, &next), qe);
  connector_clearcurrent(cc, qe);

  // Permanent: the row has no retry flag, the entry ends.
  connector_retry_or_terminate(cc, qe, 4, CONNECTOR_EVENT_SEND, 0, 0x45, "unknown subscriber");
  EXPECT_EQ(cc->retryflags, 0);
  EXPECT_TRUE(queued(c).empty());

  // No row and no driver rule at message level: ends at once.
  connector_retry_or_terminate(cc, entry(2), 9, CONNECTOR_EVENT_SEND, 0, 1, nullptr);
  EXPECT_EQ(cc->retryflags, 0);
  EXPECT_TRUE(queued(c).empty());

  // The last allowed try: a temporary error ends it too.
  QE *late = entry(3);
  // With MAXTRIES=3 two tries are already used and this failure is the third. The flag check below
  // still expects RETRY: retryflags reports what the row says, not what became of the entry.
  late->tries = 2;
  connector_retry_or_terminate(cc, late, 4, CONNECTOR_EVENT_SEND, 0, 0x58, nullptr);
  EXPECT_EQ(cc->retryflags, RETRYFLAG_RETRY);
  EXPECT_TRUE(queued(c).empty());

  // An entry routed to a proxy partner is never retried here.
  QE *proxied = entry(4);
  // The same temporary error that requeued the first entry, so the flag alone makes the
  // difference.
  proxied->flags |= QE_FLAG_PROXIED;
  connector_retry_or_terminate(cc, proxied, 4, CONNECTOR_EVENT_SEND, 0, 0x58, nullptr);
  EXPECT_TRUE(queued(c).empty());
}

TEST_F(Retry, RetriedEntryIsLoggedAsNotSent)
{
  std::string scheme = file("s.txt", "M4 0x58 60 0 0 0 1\n");
  connectorchild_t *cc = instance(std::string(kSmppOut) + "RETRYSCHEME=" + scheme + "\n");
  ASSERT_NE(cc, nullptr);
  std::string log = logged("connector.smsc", [&] {
    connector_retry_or_terminate(cc, entry(5), 4, CONNECTOR_EVENT_SEND, 0, 0x58, "throttled");
  });
  EXPECT_NE(log.find("throttled"), std::string::npos) << log;
  EXPECT_EQ(queued(cc->connector).size(), 1u);
}

TEST_F(Retry, ConnectionFailuresCountPauseAndAtTheLimitSleepAndReroute)
{
  // Both connectors are built in one pass, because FAILOVER_ALL names the second one. The backup
  // gets no instance here, so what is rerouted stays in its queue to be counted.
  ASSERT_EQ(pass(section("smsc", std::string(kSmppOut) + "FAILOVER_ALL=backup\n") +
                 section("backup", std::string(kSmppOut))),
            0);
  connector_t *c = connector_getbyname("smsc");
  connector_t *backup = connector_getbyname("backup");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(backup, nullptr);
  connectorchild_t *cc = connector_createchild(c);
  ASSERT_NE(cc, nullptr);
  ASSERT_EQ(connector_addqe(c, entry(10)), 0);

  // Read before the first failure, which makes it a lower bound for every hold time set later.
  time_t start = xgetsecs2(__func__);
  // Defaults: RETRYTIME 30, MAXFAILEDCONNECTS 3, MAXFAILEDSLEEP 60.
  for (int i = 1; i <= 2; i++) {
    // No entry is passed, as a failed connect concerns the line and not a message. The two rounds
    // stay one below the limit of 3, so each sets just the 30 s pause.
    connector_update_and_fail(cc, nullptr, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_CONNECT, 0, 111);
    EXPECT_EQ(cc->retryflags, RETRYFLAG_RETRY | RETRYFLAG_CONNFAIL) << i;
    EXPECT_EQ(cc->failedconnects, i);
    EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_ERROR);
    EXPECT_GE(holduntil(c), start + 30);
    EXPECT_LE(holduntil(c), xgetsecs2(__func__) + 31);
    EXPECT_EQ(queued(c).size(), 1u) << "nothing rerouted before the limit";
  }
  std::string log = logged("connector.smsc", [&] {
    connector_update_and_fail(cc, nullptr, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_CONNECT, 0, 111);
  });
  EXPECT_NE(log.find("maxfailedconnects reached, sleeping for 60 seconds"), std::string::npos) << log;
  // The count starts over once the long sleep is set, so after waking the instance has its full
  // number of attempts again.
  EXPECT_EQ(cc->failedconnects, 0);
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_ERROR);
  EXPECT_GE(cc->maxfailedtime, start + 60);
  EXPECT_GE(holduntil(c), start + 60);
  EXPECT_TRUE(queued(c).empty());
  EXPECT_EQ(queued(backup).size(), 1u);
}

TEST_F(Retry, ConnectionFailureGivesTheWaitingEntryBackUncounted)
{
  connectorchild_t *cc = instance(std::string(kSmppOut));
  ASSERT_NE(cc, nullptr);
  connector_t *c = cc->connector;
  QE *qe = entry(20);
  ASSERT_EQ(connector_addqe(c, qe), 0);
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  struct timeval next = now;
  // Makes qe the instance's current entry, the state in which a login would fail while a message
  // is waiting for the session.
  ASSERT_EQ(connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD | QE_MATCH_NO_DB, nullptr, &now, nullptr, &next), qe);
  connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, 13);
  std::vector<QE *> q = queued(c);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], qe);
  // The message was not sent, so the failure must not use up one of its tries; the count goes to
  // the instance instead.
  EXPECT_EQ(qe->tries, 0);
  EXPECT_EQ(cc->qe, nullptr);
  EXPECT_EQ(cc->failedconnects, 1);
}

TEST_F(Retry, BatchFailureGivesEveryMessageEntryBackOnce)
{
  connectorchild_t *cc = instance(std::string(kSmppOut));
  ASSERT_NE(cc, nullptr);
  pbuf_t *messages = pbuf_create(4, 8, message_free);
  QE *a = entry(40), *b = entry(41);
  for (QE *qe : {a, b}) {
    message_t *m = message_create();
    // The message holds the entry until the failure call moves it to the queue and clears this
    // pointer. The cleared pointer is what keeps a second call from queueing the same entry twice.
    m->qe = qe;
    pbuf_append(messages, m);
  }
  pbuf_append(messages, message_create()); // one without an entry
  connector_connect_error_list(cc, messages, CONNECTOR_EVENT_CONNECT, 0, 111);
  for (int i = 0; i < pbuf_size(messages); i++)
    EXPECT_EQ(static_cast<message_t *>(pbuf_getat(messages, i))->qe, nullptr);
  std::vector<QE *> q = queued(cc->connector);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(a->tries + b->tries, 0);
  // One failed connect for the whole batch, not one for each message in it.
  EXPECT_EQ(cc->failedconnects, 1);
  // Handing the batch back again gives nothing twice.
  connector_connect_error_list(cc, messages, CONNECTOR_EVENT_CONNECT, 0x2000000, 111);
  EXPECT_EQ(queued(cc->connector).size(), 2u);
  pbuf_free(messages);
}

TEST_F(Retry, ConnectionRowOverridesTheDefaults)
{
  // Retry time 7, one connect, sleep 20 s, hold 3 s, flags 5. These values replace the instance's
  // own limits when the failure is handled, not when the file is loaded.
  std::string scheme = file("s.txt", "C* * 7 1 20 3 5\n");
  connectorchild_t *cc = instance(std::string(kSmppOut) + "RETRYSCHEME=" + scheme + "\n");
  ASSERT_NE(cc, nullptr);
  time_t start = xgetsecs2(__func__);
  connector_update_and_fail(cc, nullptr, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_CONNECT, 0, 111);
  // One failed connect allowed: the first one already sleeps 20 s.
  EXPECT_EQ(cc->retrytime, 7);
  EXPECT_EQ(cc->maxfailedconnects, 1);
  EXPECT_EQ(cc->maxfailedsleep, 20);
  EXPECT_EQ(cc->failedconnects, 0);
  EXPECT_GE(cc->maxfailedtime, start + 20);
}

TEST_F(Retry, ErrorLimitKeepsTheSessionUntilReached)
{
  connectorchild_t *cc = instance(std::string(kSmppOut) + "ERROR_LIMIT=60:5\n");
  ASSERT_NE(cc, nullptr);
  ASSERT_NE(cc->error_limit, nullptr);
  // With a limit of 5 the first four failures are absorbed and leave failedconnects at 0. The
  // fifth reaches the limit and is the first to count as a failed connect.
  for (int i = 1; i <= 4; i++) {
    connector_update_and_fail(cc, nullptr, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_CONNECT, 0, 111);
    EXPECT_EQ(cc->failedconnects, 0) << "failure " << i;
  }
  connector_update_and_fail(cc, nullptr, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_CONNECT, 0, 111);
  EXPECT_EQ(cc->failedconnects, 1);
}

TEST_F(Retry, UncountedFailuresAndPause)
{
  connectorchild_t *cc = instance(std::string(kSmppOut));
  ASSERT_NE(cc, nullptr);
  connector_t *c = cc->connector;
  // The retry decision and its handling are called as two steps here, in this order, because the
  // handling works on the flags and times the first step has put in the instance.
  connector_update_retries(cc, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_CONNECT, 111);
  connector_handle_failed(cc, CONNECTOR_EVENT_CONNECT, 0x2000000, 111);
  EXPECT_EQ(cc->failedconnects, 0);

  // A pause only ever raises the connector's hold.
  mutex_lock(c->reroutelock);
  // Clears what the failure above may have left, so the hold checked next comes from
  // connector_pause alone.
  c->holduntil = {0, 0};
  mutex_unlock(c->reroutelock);
  time_t start = xgetsecs2(__func__);
  connector_pause(cc, 100);
  EXPECT_GE(holduntil(c), start + 100);
  EXPECT_GE(cc->maxfailedtime, start + 100);
  time_t held = holduntil(c);
  connector_pause(cc, 5);
  EXPECT_EQ(holduntil(c), held);
  // The instance's own time is overwritten by the shorter pause while the shared hold stays: after
  // 100 and then 5, the connector holds to about start + 100 and the instance to about start + 5.
  EXPECT_LT(cc->maxfailedtime, held);
}

TEST_F(Retry, ReaderThreadFailuresAreHandledByTheInstanceThread)
{
  connectorchild_t *cc = instance(std::string(kSmppOut));
  ASSERT_NE(cc, nullptr);
  QE *qe = entry(30);
  {
    mutex_lock(cc->queuelock);
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
  }
  // Play the reader: this thread is the instance's reader thread.
  pthread_t self = pthread_self();
  // The connector tells its reader by comparing thread ids, so pointing readerthread at this
  // thread is enough. Both locals live on the stack and must be unregistered before the test
  // returns.
  kjothread_t reader{};
  reader.thread = &self;
  mutex_lock(cc->readerlock);
  cc->readerthread = &reader;
  mutex_unlock(cc->readerlock);
  connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, 13);
  EXPECT_EQ(cc->failedconnects, 0) << "nothing handled on the reader";
  EXPECT_NE(cc_getflags(cc) & CCF_READER_FAILED, 0);
  EXPECT_EQ(cc->failedqe, qe);
  EXPECT_EQ(cc->failedstatus, 13);
  EXPECT_EQ(cc->failedevent, CONNECTOR_EVENT_LOGIN);
  EXPECT_EQ(cc->qe, qe) << "the entry stays current until handled";
  mutex_lock(cc->readerlock);
  // With no reader registered this thread counts as the instance thread again, so the next call
  // handles the failure instead of recording it once more.
  cc->readerthread = nullptr;
  mutex_unlock(cc->readerlock);

  // The instance thread's next pass carries it out.
  EXPECT_EQ(connector_reader_has_failed(cc), 1);
  EXPECT_EQ(cc_getflags(cc) & CCF_READER_FAILED, 0);
  EXPECT_EQ(cc->failedconnects, 1);
  EXPECT_EQ(cc->qe, nullptr);
  std::vector<QE *> q = queued(cc->connector);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], qe);

  // A status of 0 records nothing.
  connector_mark_fail(cc, nullptr, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_CONNECT, 0);
  EXPECT_EQ(cc_getflags(cc) & CCF_READER_FAILED, 0);
}

} // namespace
