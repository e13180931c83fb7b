// Sender-address pools: address ranges, session creation with take-over
// of the oldest session, replies and reports mapped back to the real
// sender, expiry, and loading with duplicates.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "conn_fixture.h"
#include "dynconf3.h"
#include "log_capture.h"
#include "queuetype.h"
#include "sat.h"
#include "sat_pool.h"
#include "storedb.h"
#include "temp_config.h"
#include "xtime.h"
#include "yrp.h"

using quztest::captured;

namespace {

bool any_line(const std::vector<std::string> &lines, const std::string &part)
{
  for (const auto &l : lines)
    if (l.find(part) != std::string::npos)
      return true;
  return false;
}

class Sat : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }

  void TearDown() override
  {
    set_time_offset(0);
    satpools_free();
    pbuf_free(conn_.c.satpool_lookup);
    conn_.c.satpool_lookup = nullptr;
  }

  // Builds the pools of cfg; the result of satpool_createall.
  int pools(const std::string &cfg)
  {
    dynconf3_t *conf = config_.build(cfg);
    EXPECT_NE(conf, nullptr);
    int rc = satpool_createall(conf, 0);
    dynconf3_discard(conf);
    return rc;
  }

  // The connector sends with pool p and looks replies up in it.
  satpool_t *use(const char *name)
  {
    satpool_t *p = satpool_find(name);
    EXPECT_NE(p, nullptr);
    conn_.c.satpool_create = p;
    pbuf_free(conn_.c.satpool_lookup);
    conn_.c.satpool_lookup = pbuf_create(2, 0, PBUF_NOFREE);
    pbuf_append(conn_.c.satpool_lookup, p);
    return p;
  }

  // Sends a message from source to dest; the pool address it got.
  std::string send(const char *source, const char *dest, int *rc = nullptr, QE **keep = nullptr)
  {
    QE *qe = qe_create();
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, source);
    qe_option_replace(qe, YRP_KEY_DESTADDR, dest);
    qe_option_replace(qe, YRP_KEY_SUBJECT, "hello");
    vbuf_t *src = vbuf_createbuf(source);
    vbuf_t *dst = vbuf_createbuf(dest);
    int r = sat_create(&conn_.cc, qe, 0, src, dst);
    if (rc != nullptr)
      *rc = r;
    if (r == 0) {
      const char *orig = qe_option_get(qe, YRP_KEY_ORIGSOURCEADDR);
      EXPECT_STREQ(orig != nullptr ? orig : "", source);
    }
    std::string got = vbuf_notnull(src);
    vbuf_destroy(src);
    vbuf_destroy(dst);
    if (keep != nullptr)
      *keep = qe;
    else
      qe_free(qe);
    return got;
  }

  struct Reply {
    int rc;
    std::string source, dest;
  };
  // A message from source to a pool address, or a report (msgtype 5).
  Reply reply(const char *source, const char *dest, QE **keep = nullptr, int msgtype = 0)
  {
    QE *qe = qe_create();
    if (msgtype != 0)
      qe_option_replace(qe, YRP_KEY_MSGTYPE, std::to_string(msgtype).c_str());
    vbuf_t *src = vbuf_createbuf(source);
    vbuf_t *dst = vbuf_createbuf(dest);
    Reply r;
    r.rc = sat_restore(&conn_.cc, qe, 0, src, dst);
    r.source = vbuf_notnull(src);
    r.dest = vbuf_notnull(dst);
    vbuf_destroy(src);
    vbuf_destroy(dst);
    if (keep != nullptr)
      *keep = qe;
    else
      qe_free(qe);
    return r;
  }

  TestConn conn_{"out", CONNECTOR_TYPE_OUTGOING};
  quztest::TempConfig config_;
};

TEST_F(Sat, AddressRanges)
{
  ASSERT_EQ(pools("SATPOOL a <\nADDRESSRANGE=4917000000-4917000999\n>\n"
                  "SATPOOL b <\nADDRESSRANGE=555-555, 12 7\n>\n"
                  "SATPOOL c <\nADDRESSRANGE=@pool_c.txt\n>\n"),
            -1); // pool c's file is missing: no address
  satpool_t *a = satpool_find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pbuf_size(a->addresses), 1000);
  EXPECT_STREQ(a->first_address, "4917000000");
  EXPECT_STREQ(a->last_address, "4917000999");
  EXPECT_STREQ(static_cast<const char *>(pbuf_getat(a->addresses, 7)), "4917000007");
  satpool_t *b = satpool_find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pbuf_size(b->addresses), 3);
  EXPECT_STREQ(b->first_address, "12");
  EXPECT_STREQ(b->last_address, "7");
  EXPECT_EQ(satpool_find("c"), nullptr);
  EXPECT_EQ(b->expire, 4320 * 60);

  // A file of values, limits of different lengths, and a range too large.
  config_.write("pool_d.txt", "100-101 # two\n\n200\n");
  std::vector<std::string> lines = captured([&] {
    EXPECT_EQ(pools("SATPOOL d <\nADDRESSRANGE=@pool_d.txt\nEXPIRE=10\n>\n"
                    "SATPOOL e <\nADDRESSRANGE=10-100\n>\n"),
              -1);
  });
  EXPECT_TRUE(any_line(lines, "Range limits 10 and 100 has different lengths, ignored!"));
  EXPECT_TRUE(any_line(lines, "SATPOOL e has invalid ADDRESSRANGE `10-100'"));
  satpool_t *d = satpool_find("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(pbuf_size(d->addresses), 3);
  EXPECT_EQ(d->expire, 600);

  lines = captured([&] { EXPECT_EQ(pools("SATPOOL big <\nADDRESSRANGE=4900000000-4999999999\n>\n"), 0); });
  EXPECT_TRUE(any_line(lines, "satpool big has a very large address range (4900000000 - 4999999999), top set to "
                              "4900999999"));
  satpool_t *big = satpool_find("big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(pbuf_size(big->addresses), 1000000);

  // A later pass keeps the addresses but takes the new EXPIRE.
  EXPECT_EQ(pools("SATPOOL d <\nADDRESSRANGE=300\nEXPIRE=1\n>\n"), 0);
  EXPECT_EQ(pbuf_size(d->addresses), 3);
  EXPECT_EQ(d->expire, 60);
}

TEST_F(Sat, ThreeAddressPoolTakeOverAndReplies)
{
  ASSERT_EQ(pools("SATPOOL p <\nADDRESSRANGE=100-102\n>\n"), 0);
  use("p");
  const char *dest = "4917099";
  // Each session a second younger than the one before.
  set_time_offset(0);
  EXPECT_EQ(send("A1", dest), "100");
  set_time_offset(1);
  EXPECT_EQ(send("A2", dest), "101");
  set_time_offset(2);
  EXPECT_EQ(send("A3", dest), "102");
  // The same sender again keeps its address.
  EXPECT_EQ(send("A2", dest), "101");
  // Every address in use: the fourth sender takes over the oldest (A1's).
  set_time_offset(3);
  EXPECT_EQ(send("A4", dest), "100");

  QE *qe = nullptr;
  Reply r = reply(dest, "100", &qe);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.dest, "A4");
  EXPECT_EQ(r.source, dest);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SUBJECT), "Re: hello");
  qe_free(qe);
  EXPECT_EQ(reply(dest, "101").dest, "A2");
  // Another destination has its own sequence.
  EXPECT_EQ(send("A1", "4917055"), "100");
  EXPECT_EQ(reply("4917055", "100").dest, "A1");
  EXPECT_EQ(reply(dest, "100").dest, "A4");

  // Replies without a session.
  EXPECT_EQ(reply("4917000", "100").rc, 9); // never written to
  EXPECT_EQ(reply("4917055", "101").rc, 8); // its session used 100
  // An address outside every pool is left alone.
  r = reply(dest, "999");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.dest, "999");
}

TEST_F(Sat, SoftFailAcceptsRepliesWithoutSession)
{
  ASSERT_EQ(pools("SATPOOL p <\nADDRESSRANGE=100-102\nSOFTFAIL=1\n>\n"), 0);
  use("p");
  send("A1", "4917099");
  EXPECT_EQ(reply("4917000", "100").rc, 0);
  Reply r = reply("4917099", "101");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.dest, "101");
}

TEST_F(Sat, ThreadedPoolQuotesTheMessageItAnswers)
{
  ASSERT_EQ(pools("SATPOOL t <\nADDRESSRANGE=100-102\nTHREADED=1\nQUOTEDREPLY=1\n>\n"), 0);
  use("t");
  QE *first = nullptr;
  EXPECT_EQ(send("A1", "4917099", nullptr, &first), "100");
  qe_free(first);
  // Every message gets a new address in turn, also from one sender.
  QE *qe = qe_create();
  qe_setid(qe, 4711, nullptr);
  qe_option_replace(qe, YRP_KEY_MESSAGE, "see you at eight");
  qe_option_replace(qe, YRP_KEY_MESSAGEID, "<m1@example>");
  qe_option_replace(qe, YRP_KEY_DESTADDR, "4917099");
  vbuf_t *src = vbuf_createbuf("A1");
  vbuf_t *dst = vbuf_createbuf("4917099");
  ASSERT_EQ(sat_create(&conn_.cc, qe, 0, src, dst), 0);
  EXPECT_STREQ(vbuf_notnull(src), "101");
  vbuf_destroy(src);
  vbuf_destroy(dst);
  qe_free(qe);

  QE *answer = nullptr;
  Reply r = reply("4917099", "101", &answer);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.dest, "A1");
  EXPECT_STREQ(qe_option_get(answer, YRP_KEY_QUOTEDREPLY), "see you at eight");
  EXPECT_STREQ(qe_option_get(answer, YRP_KEY_ORIGID), "4711");
  EXPECT_STREQ(qe_option_get(answer, YRP_KEY_INREPLYTO), "<m1@example>");
  qe_free(answer);
}

TEST_F(Sat, ReportGetsTheRealSenderAsDestination)
{
  ASSERT_EQ(pools("SATPOOL p <\nADDRESSRANGE=100-102\n>\n"), 0);
  use("p");
  EXPECT_EQ(send("A1", "4917099"), "100");
  // A report carries the addresses of the message it reports on.
  QE *qe = nullptr;
  Reply r = reply("100", "4917099", &qe, 5);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.source, "4917099");
  EXPECT_EQ(r.dest, "A1");
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_ORIGID), nullptr);
  qe_free(qe);
}

TEST_F(Sat, NoFreeAddressFails)
{
  ASSERT_EQ(pools("SATPOOL p <\nADDRESSRANGE=100\n>\n"), 0);
  satpool_t *p = use("p");
  EXPECT_EQ(send("A1", "4917099"), "100");
  // Take the session out of its key list by hand: the list looks short of
  // sessions while its only address is still mapped.
  satlist_t *list = satpool_getlist(p, "4917099", 0);
  ASSERT_NE(list, nullptr);
  satentry_t *e = *list->list_expires.begin();
  list->list_expires.erase(e);
  mutex_unlock(list->lock);
  int rc = 0;
  send("A2", "4917099", &rc);
  EXPECT_EQ(rc, 17);
  list = satpool_getlist(p, "4917099", 0);
  list->list_expires.insert(e);
  mutex_unlock(list->lock);
}

TEST_F(Sat, ExpiryRemovesDueSessionsAndEmptyLists)
{
  ASSERT_EQ(pools("SATPOOL p <\nADDRESSRANGE=100-102\nEXPIRE=1\n>\n"), 0);
  satpool_t *p = use("p");
  set_time_offset(0);
  send("A1", "D1");
  set_time_offset(10);
  send("A2", "D2");
  set_time_offset(0);
  // A1 expires at t, A2 ten seconds later; a session whose time equals
  // now goes.
  time_t t = (*p->list_expires->begin())->expire;
  EXPECT_EQ(sat_tc_expire_pool(p, t), 1);
  EXPECT_EQ(p->list_expires->size(), 1u);
  EXPECT_EQ(p->entries->count("D1"), 0u);
  EXPECT_EQ(sat_tc_expire_pool(p, t + 9), 0);
  EXPECT_EQ(reply("D1", "100").rc, 9);
  // A restored reply renews its session.
  EXPECT_EQ(reply("D2", "100").dest, "A2");
  EXPECT_GE((*p->list_expires->begin())->expire, xgetsecs2("test") + 59);
}

TEST_F(Sat, LoadedDuplicatesAndOldRecordsAreRefused)
{
  ASSERT_EQ(pools("SATPOOL p <\nADDRESSRANGE=100-102\n>\n"), 0);
  satpool_t *p = use("p");
  time_t now = xgetsecs2("test");
  auto make = [&](const char *source, const char *addr, time_t expire) {
    satentry_t *e = satentry_create();
    vbuf_append(&e->sourceaddr, source);
    vbuf_append(&e->sat_sourceaddr, addr);
    e->expire = expire;
    return e;
  };
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, "D1");
  EXPECT_EQ(sat_add_entry(p, &key, make("A1", "101", now + 100), now), 0);
  EXPECT_EQ(sat_add_entry(p, &key, make("A9", "101", now + 100), now), -1); // same address and key
  EXPECT_EQ(sat_add_entry(p, &key, make("A2", "102", now), now), -1);       // expired
  EXPECT_EQ(sat_add_entry(p, &key, make("A3", "999", now + 100), now), -1); // outside the pool
  EXPECT_EQ(reply("D1", "101").dest, "A1");
  // A record whose key is not a UUID is refused.
  EXPECT_EQ(sat_add_loaded("short", 5, "x", 1, 0, now), -1);
  vbuf_freeptr(&key);
}

TEST_F(Sat, ExportWritesEverySession)
{
  ASSERT_EQ(pools("SATPOOL p <\nADDRESSRANGE=100-102\nIGNORE_DESTADDR=1\nTHREADED=1\n>\n"), 0);
  use("p");
  QE *qe = nullptr;
  EXPECT_EQ(send("A1", "4917099", nullptr, &qe), "100");
  qe_free(qe);
  char *text = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&text, &len);
  sat_export(fp);
  fclose(fp);
  std::string xml(text, len);
  free(text);
  EXPECT_NE(xml.find("<sat>\n <pool><![CDATA[p]]></pool>\n <destaddr><![CDATA[x]]></destaddr>\n"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find(" <sourceaddr><![CDATA[A1]]></sourceaddr>\n <sat_sourceaddr><![CDATA[100]]></sat_sourceaddr>\n"),
            std::string::npos);
  EXPECT_NE(xml.find(" <origdestaddr><![CDATA[4917099]]></origdestaddr>\n</sat>\n"), std::string::npos) << xml;
  // With IGNORE_DESTADDR every destination shares one sequence, and the
  // reply's sender becomes the stored real destination.
  Reply r = reply("4917000", "100");
  EXPECT_EQ(r.dest, "A1");
  EXPECT_EQ(r.source, "4917099");
}

} // namespace

namespace {

// Sessions kept in the "sat" file across a restart, and a damaged record.
class SatStore : public Sat {
protected:
  void SetUp() override
  {
    dir_ = config_.dir() + "/spool";
    mkdir(dir_.c_str(), 0700);
    saved_ = spooldir;
    spooldir = const_cast<char *>(dir_.c_str());
  }
  void TearDown() override
  {
    sat_db_shutdown();
    Sat::TearDown();
    spooldir = saved_;
  }
  std::string dir_;
  char *saved_ = nullptr;
};

TEST_F(SatStore, SessionsSurviveARestartAndADamagedRecordIsDropped)
{
  const std::string cfg = "SATPOOL p <\nADDRESSRANGE=100-102\n>\n";
  ASSERT_EQ(pools(cfg), 0);
  ASSERT_EQ(sat_db_init(), 0);
  use("p");
  EXPECT_EQ(send("A1", "D1"), "100"); // saved at once (PERSISTFILES)
  EXPECT_EQ(send("A2", "D1"), "101");
  // A record that does not unpack, under a key of its own.
  satentry_t junk{};
  unsigned char key[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  junk.uuid = key;
  vbuf_t bad;
  vbuf_init0(&bad);
  vbuf_append(&bad, "xx");
  ASSERT_EQ(sat_tc_save_data(&junk, &bad), 0);
  vbuf_freeptr(&bad);
  sat_db_shutdown();
  satpools_free();

  // The restart: pools again, then the stored sessions.
  ASSERT_EQ(pools(cfg), 0);
  use("p");
  ASSERT_EQ(sat_db_init(), 0);
  EXPECT_EQ(sat_db_loadall(), 0);
  EXPECT_EQ(reply("D1", "100").dest, "A1");
  EXPECT_EQ(reply("D1", "101").dest, "A2");
  EXPECT_EQ(send("A3", "D1"), "102");
  sat_db_shutdown();
  satpools_free();

  // The damaged record is gone: the file was written again from memory.
  ASSERT_EQ(pools(cfg), 0);
  use("p");
  ASSERT_EQ(sat_db_init(), 0);
  EXPECT_EQ(sat_db_loadall(), 0);
  EXPECT_EQ(reply("D1", "102").dest, "A3");
  satpool_t *p = satpool_find("p");
  EXPECT_EQ(p->list_expires->size(), 3u);
}

} // namespace
