// Intake of received entries, the routing decision, connector groups and
// the ROUTE pseudo-connector loop, on connectors built by a configuration
// pass with instances made by hand (no threads, except where the routing
// connectors' own loops are the subject).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "connector_fixture.h"
#include "../../connector/session/connector_engine.h"
#include "../../connector/intake/connector_routing.h"
#include "dlrtype.h"
#include "listtype.h"
#include "qe_db.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "refresh.h"
#include "routing.h"
#include "seqno.h"
#include "threadtype.h"
#include "xtime.h"

namespace {

using quztest::ConnectorTest;
using quztest::section;

// Every fragment ends in a newline because tests append further settings straight after it, as in
// kIn + "ROUTE=out\n"; without it the added setting would run into the last line.
const char *const kOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";
const char *const kIn = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:0\nINSTANCES=1\n";
const char *const kRoute = "PROTOCOL=ROUTE\nTYPE=OUTGOING\nINSTANCES=1\n";

// Shared ground for the tests below: build() turns configuration text into connectors with one
// idle instance each, entry() makes the messages, and take() shows which connector's queue an
// entry ended in. Routing depends on process-wide state (the call table, the route lists, the
// queue limits), so SetUp and TearDown must stay matched or one test would change the outcome of
// the next.
class Routing : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    connector_totalqueuesize_init();
    routing_set_calls(&quzd_routing_calls);
    routelist_init(0);
    saved_orphans_ = orphans_maxsize;
    // Intake refuses an entry without a route only while this is -1, so the tests that expect 20
    // depend on it.
    orphans_maxsize = -1; // no route gives 20
  }
  void TearDown() override
  {
    // This also runs after an ASSERT has left a test early, so the limits a test may have changed
    // are put back here and not only at the end of that test.
    orphans_maxsize = saved_orphans_;
    maxtotalqueuesize = -1;
    maxtotalqueuesize_soft = -1;
    connectorgroups_cleanup();
    routelist_shutdown();
    routing_set_calls(nullptr);
    connector_totalqueuesize_clear();
    ConnectorTest::TearDown();
  }

  // Builds the configuration and gives every connector one idle instance.
  void build(const std::string &cfg, int test = 0)
  {
    // An ASSERT inside a helper leaves only the helper: when the pass fails, the calling test
    // carries on without the connectors it asked for.
    ASSERT_EQ(pass(cfg, 0, test), 0);
    for (int i = 0; i < pbuf_size(connectors); i++) {
      auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
      // Slots of the connector array can be empty, and a connector that already has instance 0
      // keeps it, so no connector ends up with a second instance from here.
      if (c != nullptr && connector_getchild(c, 0) == nullptr)
        connector_createchild(c);
    }
  }

  static connector_t *conn(const char *name) { return connector_getbyname(name); }
  // Works on instance 0, the one build() creates, so the name must belong to a connector that has
  // been built.
  static connectorchild_t *kid(const char *name) { return connector_getchild(conn(name), 0); }

  // A text entry with an id, as a driver hands it over.
  QE *entry(int msgtype = YRP_MSGTYPE_NORMAL)
  {
    // The entry is dated 10 seconds back. It belongs to the test until it is handed to intake or
    // to a queue; tests that only ask for a routing decision free it themselves.
    QE *qe = qe_create_at(xgetsecs2(__func__) - 10);
    qe_setid(qe, ++next_id_, nullptr);
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, msgtype);
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4670123456");
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, "12345");
    qe_option_replace(qe, YRP_KEY_MESSAGE, "hello");
    return qe;
  }

  // Takes the next entry queued on the connector, or NULL.
  static QE *take(const char *name) { return quztest::take_queued(name); }

  // Incremented before use, so the first entry of a test has id 1001. GoogleTest makes a new
  // fixture object for each test, which starts the count again.
  int64_t next_id_ = 1000;
  int saved_orphans_ = 0;
};

// Turns "no target" into the text "NULL", so that expected results can be plain strings and no
// std::string is built from a null pointer.
std::string name_of(const connector_t *c)
{
  return c != nullptr ? c->name : "NULL";
}

// ---- connector groups --------------------------------------------------

TEST_F(Routing, LbGroupWeightsThreeToOneGiveAAAB)
{
  // The weights 3 and 1 make a round of four picks, three for a and then one for b; eight picks
  // therefore show two whole rounds and that the counts are refilled between them.
  build(section("a", kOut) + section("b", kOut) + "CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=a:3\nCONNECTOR=b:1\n>\n");
  std::string seen;
  for (int i = 0; i < 8; i++) {
    QE *qe = entry();
    int err = -1;
    seen += name_of(connector_get_routing_target("lb", qe, &err));
    EXPECT_EQ(err, 0);
    // The choice also leaves the group's name on the entry, next to returning the member.
    EXPECT_STREQ(qe_option_get(qe, YRP_KEY_GROUP), "lb");
    qe_free2(qe, 0);
  }
  EXPECT_EQ(seen, "aaabaaab");
}

TEST_F(Routing, LbGroupWithEqualWeightsAlternatesAndSkipsAFullMember)
{
  // Equal weights of 2 and 2 must give "abab" and not "aabb": picks are spread over the round, not
  // used up member by member. The calls also show that a group can be asked without an entry and
  // without an error variable.
  build(section("a", kOut) + section("b", kOut) + "CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=a:2\nCONNECTOR=b:2\n>\n");
  std::string seen;
  for (int i = 0; i < 4; i++)
    seen += name_of(connector_get_routing_target("lb", nullptr, nullptr));
  EXPECT_EQ(seen, "abab");
  conn("a")->maxqueuesize = 0; // full: every count reaches 0
  int err = -1;
  EXPECT_EQ(name_of(connector_get_routing_target("lb", nullptr, &err)), "b");
  EXPECT_EQ(name_of(connector_get_routing_target("lb", nullptr, &err)), "b");
  EXPECT_EQ(err, 0);
}

TEST_F(Routing, FailoverPassesADownAndAFullMemberAndRemembersThem)
{
  build(section("a", kOut) + section("b", kOut) + section("c", kOut) +
        "CONNECTORGROUP fo <\nTYPE=FAILOVER\nCONNECTOR=a\nCONNECTOR=b\nCONNECTOR=c\n>\n");
  // The two ways to be passed over are set up separately: a has its only instance in the error
  // state, while b is up but has a queue limit of 0. That leaves c as the first usable member.
  cc_setstate(kid("a"), KJOTHREADSTATE_ERROR);
  conn("b")->maxqueuesize = 0;
  QE *qe = entry();
  int err = -1;
  EXPECT_EQ(name_of(connector_get_routing_target("fo", qe, &err)), "c");
  EXPECT_EQ(err, 0);
  ASSERT_NE(qe_preferredroute(qe), nullptr);
  // The passed members are kept on the entry in configured order, a before b, and the chosen c is
  // not among them.
  ASSERT_EQ(pbuf_size(qe_preferredroute(qe)), 2);
  EXPECT_EQ(pbuf_getat(qe_preferredroute(qe), 0), conn("a"));
  EXPECT_EQ(pbuf_getat(qe_preferredroute(qe), 1), conn("b"));

  // With the first member back it is taken again and nothing is preferred.
  cc_setstate(kid("a"), KJOTHREADSTATE_IDLE);
  // The same entry is used again on purpose: its list still holds a and b from the decision
  // before, and the new decision has to empty it.
  EXPECT_EQ(name_of(connector_get_routing_target("fo", qe, &err)), "a");
  EXPECT_EQ(pbuf_size(qe_preferredroute(qe)), 0);

  // Every member forced closed: the first configured one is the fallback.
  for (const char *n : {"a", "b", "c"})
    connector_setflags(conn(n), 1, CONNF2_FORCED_CLOSED);
  EXPECT_EQ(name_of(connector_get_routing_target("fo", qe, &err)), "a");
  qe_free2(qe, 0);
}

TEST_F(Routing, GroupBuildingRulesAndGroupInfoReply)
{
  std::vector<std::string> logged;
  // A section without TYPE makes a configuration check fail.
  EXPECT_EQ(pass(section("a", kOut) + section("b", kOut) + section("g", kOut) +
                     "CONNECTORGROUP g <\nCONNECTOR=a:0\nCONNECTOR=b:1500\nCONNECTOR=nosuch\n>\n",
                 0, 1, &logged),
            1);
  // Drops whatever groups the check pass left, so that the reply examined below describes the
  // second pass alone.
  connectorgroups_cleanup();
  // The same text that fails as a check is accepted in a normal pass, where the group without TYPE
  // is built all the same.
  build(section("a", kOut) + section("b", kOut) + section("g", kOut) +
        "CONNECTORGROUP g <\nCONNECTOR=a:0\nCONNECTOR=b:1500\nCONNECTOR=nosuch\n>\n");
  yrp_oh_t oh;
  yrp_oh_init(&oh, 8);
  EXPECT_EQ(yrp_gengroupinfo(nullptr, &oh), 0);
  std::vector<std::pair<int, std::string>> got;
  // An option without a value is recorded as an empty string, since a std::string cannot be made
  // from a null pointer.
  for (int i = 0; i < oh.noptions; i++)
    got.emplace_back(oh.options[i]->key, yrp_option_get(oh.options[i]) != nullptr ? yrp_option_get(oh.options[i]) : "");
  // Of the three configured members only b is left: a has weight 0 and nosuch is no connector. The
  // weight 1500 of b comes out as 999, and the missing TYPE is reported as 1. The comparison
  // covers the order of the options as well.
  std::vector<std::pair<int, std::string>> want = {{YRP_KEY_NAME, "g"},          {YRP_KEY_TYPE, "1"},
                                                   {YRP_KEY_INSTANCE, "0"},      {YRP_KEY_CONNECTORNAME, "b"},
                                                   {YRP_KEY_PRIORITY, "999"}};
  EXPECT_EQ(got, want);
  yrp_oh_destroy(&oh);
  // A name that is both a connector and a group routes to the connector.
  EXPECT_EQ(name_of(connector_get_routing_target("g", nullptr, nullptr)), "g");
}

TEST_F(Routing, AGroupWhoseOnlyMemberIsGoneGivesNoTarget)
{
  build(section("a", kOut) + "CONNECTORGROUP fo <\nTYPE=FAILOVER\nCONNECTOR=a\n>\n");
  connectorgroup_t *g = connectorgroup_get("fo");
  ASSERT_NE(g, nullptr);
  // A member that is gone differs from one that is forced closed: a failover group still falls
  // back on its first member when all are forced closed, but a gone member is not handed out even
  // as the last resort.
  connector_setflags(conn("a"), 1, CONNF2_GONE);
  EXPECT_EQ(connectorgroup_get_next_target(g, nullptr, nullptr), nullptr);
}

// ---- the routing decision ----------------------------------------------

TEST_F(Routing, PrecedenceTable)
{
  // The file has to exist before routelist_loadall() below reads it; its path reaches the
  // connector "in2" through the ROUTING setting.
  config_.write("routes", "%4 outc KEYWORD=*:*\n");
  build(section("in", std::string(kIn) + "ROUTEDLR=outb\n") +
        section("in2", std::string(kIn) + "ROUTING=" + config_.dir() + "/routes\n") + section("outa", kOut) +
        section("outb", kOut) + section("outc", kOut));
  routelist_loadall();
  // A null route or entry_routedlr means the option is left off the entry. For reports the rows
  // give the order: the entry's ROUTE, the connector's ROUTEDLR, then the entry's ROUTEDLR. The
  // row without any route yields no target although in2 has a routing list, so reports do not fall
  // through to the list that gives a message outc in the last row.
  struct Case {
    const char *what;
    const char *in;
    int msgtype;
    const char *route;
    const char *entry_routedlr;
    const char *want;
  } cases[] = {
      {"report ROUTE beats the connector's ROUTEDLR", "in", YRP_MSGTYPE_DLR, "outa", nullptr, "outa"},
      {"report takes the connector's ROUTEDLR", "in", YRP_MSGTYPE_DLR, nullptr, "outc", "outb"},
      {"report takes its own ROUTEDLR last", "in2", YRP_MSGTYPE_DLR, nullptr, "outc", "outc"},
      {"report without any route", "in2", YRP_MSGTYPE_DLR, nullptr, nullptr, "NULL"},
      {"ROUTE on a message", "in", YRP_MSGTYPE_NORMAL, "outa", nullptr, "outa"},
      {"ROUTE to an unknown connector", "in", YRP_MSGTYPE_NORMAL, "nosuch", nullptr, "NULL"},
      {"the routing list's \"*\" line", "in2", YRP_MSGTYPE_NORMAL, nullptr, nullptr, "outc"},
  };
  for (const Case &k : cases) {
    // Each row gets a new entry, so that options set for one row, or by its routing, cannot
    // influence the next.
    QE *qe = entry(k.msgtype);
    if (k.route != nullptr)
      qe_option_replace(qe, YRP_KEY_ROUTE, k.route);
    if (k.entry_routedlr != nullptr)
      qe_option_replace(qe, YRP_KEY_ROUTEDLR, k.entry_routedlr);
    int err = 0;
    EXPECT_EQ(name_of(connector_xroute2(kid(k.in), qe, 1, &err)), k.want) << k.what;
    qe_free2(qe, 0);
  }
}

TEST_F(Routing, LaterPartsOfAConcatenatedMessageFollowTheFirstOverRoute)
{
  build(section("in", std::string(kIn) + "CMR=1\n") + section("outa", kOut) + section("outb", kOut));
  connector_setflags(conn("in"), 0, CONNF_CMR);
  // Both parts carry reference 77, a total of 2 and the same addresses from entry(); only the
  // sequence number and the requested route differ. That is what lets routing recognise them as
  // one message.
  auto part = [&](int seq, const char *route) {
    QE *qe = entry();
    qe->udh = udh_create(1);
    qe->udh->concatref = 77;
    qe->udh->concatmax = 2;
    qe->udh->concatseq = seq;
    qe_option_replace(qe, YRP_KEY_ROUTE, route);
    return qe;
  };
  QE *first = part(1, "outa");
  EXPECT_EQ(name_of(connector_xroute2(kid("in"), first, 1, nullptr)), "outa");
  QE *second = part(2, "outb");
  // Part 2 asks for outb but gets outa, the choice made for part 1, and its ROUTE option is
  // rewritten to match. The first part has to be routed before it for this to hold.
  EXPECT_EQ(name_of(connector_xroute2(kid("in"), second, 1, nullptr)), "outa");
  EXPECT_STREQ(qe_option_get(second, YRP_KEY_ROUTE), "outa");
  qe_free2(first, 0);
  qe_free2(second, 0);
}

TEST_F(Routing, RedirectIsFollowedOneStep)
{
  // The two redirects point at each other, so the number of steps shows in the result: one step
  // from outa gives outb, while a second would lead back to outa.
  build(section("in", kIn) + section("outa", std::string(kOut) + "REDIRECT=outb\n") +
        section("outb", std::string(kOut) + "REDIRECT=outa\n"));
  QE *qe = entry();
  EXPECT_EQ(name_of(connector_follow_redirect(kid("in"), conn("outa"), qe)), "outb");
  qe_option_replace(qe, YRP_KEY_ROUTE, "outa");
  EXPECT_EQ(name_of(connector_xroute(kid("in"), qe, 1)), "outb");
  qe_free2(qe, 0);
}

// ---- intake ------------------------------------------------------------

TEST_F(Routing, IntakeRefusalsInTheirOrder)
{
  build(section("in", std::string(kIn) + "ROUTE=out\n") + section("out", kOut) + section("noroute", kIn));
  struct Case {
    const char *what;
    const char *in;
    // Puts the instance and the entry into the state the row is about, just before intake is
    // called.
    void (*prepare)(connectorchild_t *cc, QE *qe);
    int want;
  } cases[] = {
      {"a raw proxied session drops before anything else", "in",
       [](connectorchild_t *cc, QE *qe) {
         // Two reasons for refusal are set at once, the closing session (10) and the expired
         // validity (19). The expected 10 proves that the session is looked at first.
         cc->proxyinfo->flags |= PROXYF_DISCONNECTING;
         qe_option_replaceint(qe, YRP_KEY_VP, 0);
       },
       10},
      {"validity already over", "in", [](connectorchild_t *, QE *qe) { qe_option_replaceint(qe, YRP_KEY_VP, 0); }, 19},
      {"negative validity", "in", [](connectorchild_t *, QE *qe) { qe_option_replaceint(qe, YRP_KEY_VP, -5); }, 19},
      {"no route with orphans off", "noroute", [](connectorchild_t *, QE *) {}, 20},
      {"a validity period still running", "in", [](connectorchild_t *, QE *qe) { qe_option_replaceint(qe, YRP_KEY_VP, 60); }, 0},
      {"no validity at all", "in", [](connectorchild_t *, QE *) {}, 0},
  };
  for (const Case &k : cases) {
    connectorchild_t *cc = kid(k.in);
    QE *qe = entry();
    k.prepare(cc, qe);
    qeid_t id{};
    // The entry is handed over by this call whatever the result. After a refusal the test does not
    // touch it again; after 0 it is fetched back from the queue of "out" and freed there.
    EXPECT_EQ(connector_handle_received(cc, qe, &id), k.want) << k.what;
    if (k.want == 0) {
      QE *queued = take("out");
      ASSERT_NE(queued, nullptr) << k.what;
      EXPECT_EQ(id.i, qe_id_i(queued)) << k.what;
      qe_free2(queued, 0);
    }
    // Rows share the instance of "in", so a flag left set by the first row would make the later
    // ones return 10 too.
    cc->proxyinfo->flags &= ~PROXYF_DISCONNECTING;
  }
}

TEST_F(Routing, ReportRequestOfAReceivedMessage)
{
  build(section("in", std::string(kIn) + "FORCE_DLR_IN=5\n") + section("plain", std::string(kIn) + "DEFAULT_DLR_IN=1\n"));
  connector_t *forced = conn("in");
  forced->force_dlr_in = 5;
  connector_t *plain = conn("plain");
  plain->force_dlr_in = -1;
  plain->default_dlr_in = 1;
  struct Case {
    connector_t *c;
    int requested;
    int want;
  } cases[] = {{plain, -1, 1}, {plain, 2, 2}, {plain, 0, 0}, {forced, -1, 5}, {forced, 1, 1}, {forced, 4, 5}};
  // A request of -1 means none was made. Without forcing, only -1 takes the default 1, while an
  // explicit 0 stays 0. Forcing 5 is no plain override: -1 and 4 become 5, yet a request for 1
  // stays 1.
  for (const Case &k : cases)
    EXPECT_EQ(connector_should_create_dlr2(connector_getchild(k.c, 0), k.requested), k.want)
        << k.c->name << " " << k.requested;
  QE *qe = entry();
  qe_option_replaceint(qe, YRP_KEY_DLR, 0);
  // The variant that takes an entry reads the request from its DLR option and writes the outcome
  // back, here 0 turning into 5.
  EXPECT_EQ(connector_should_create_dlr(connector_getchild(forced, 0), qe), 5);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DLR, -1), 5);
  qe_free2(qe, 0);
}

TEST_F(Routing, TotalQueueAdmission)
{
  build(section("in", kIn) + section("out", kOut) + section("exempt", std::string(kIn) + "IGNOREMAXTOTALQUEUESIZE=1\n"));
  connector_setflags(conn("exempt"), 0, CONNF_IGNOREMAXTOTALQUEUESIZE);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(conn("in"), nullptr), 0); // no limits
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(connector_addqe_and_log(kid("in"), conn("out"), entry(), ADDQE_NOLOG, nullptr), 0);
  // Nothing was counted since the fixture's start: the first check with a
  // limit counts the queues.
  maxtotalqueuesize = 2;
  // Three entries are queued against a limit of 2, so the limit is exceeded; the exempt connector
  // is still admitted under the same count.
  EXPECT_EQ(connectors_totalqueuesizeexceeded(conn("in"), nullptr), 1);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(conn("exempt"), nullptr), 0);
  maxtotalqueuesize = 3;
  // Three entries against a limit of 3 pass: reaching the limit is not yet exceeding it.
  EXPECT_EQ(connectors_totalqueuesizeexceeded(conn("in"), nullptr), 0);
  maxtotalqueuesize = -1;
  maxtotalqueuesize_soft = 1; // pauses briefly, still admits
  EXPECT_EQ(connectors_totalqueuesizeexceeded(conn("in"), nullptr), 0);
  while (QE *qe = take("out"))
    qe_free2(qe, 0);
  // The count is kept for the rest of its second; in the next one (the
  // clock is moved on, not waited for) the emptied queues are counted.
  maxtotalqueuesize = 2;
  maxtotalqueuesize_soft = -1;
  set_time_offset(2);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(conn("in"), nullptr), 0);
  // The clock offset outlives the test, so it is taken back here. The check before it is an
  // EXPECT, which does not leave the test and so cannot skip this line.
  set_time_offset(0);
}

// ---- content conversions of intake --------------------------------------

TEST_F(Routing, AutomaticWapPushTurnsAUrlIntoAnSi)
{
  build(section("in", std::string(kIn) + "AUTOWAPPUSH_IN=1\n") + section("plain", kIn));
  QE *qe = entry();
  qe_option_replace(qe, YRP_KEY_MESSAGE, "Visit http://example.com/x now");
  connector_autowap(kid("in"), qe);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), YRP_MSGTYPE_WAPPUSH);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, 0), 2);
  int len = 0;
  const char *push = qe_get_message(qe, &len, nullptr);
  ASSERT_NE(push, nullptr);
  // The push is binary and may contain zero bytes, so the copy is made by length and not as a C
  // string.
  std::string bytes(push, static_cast<size_t>(len));
  ASSERT_GT(bytes.size(), 3u);
  // Only the low byte of the entry's id fits here: id 1001 is 0x3E9, which gives 0xE9.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), qe_id_i(qe) & 0xff); // transaction id
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x06);                // push PDU
  EXPECT_NE(bytes.find("example.com/x"), std::string::npos);
  // The URL is cut out of the text together with one of the two spaces around it.
  EXPECT_NE(bytes.find("Visit now"), std::string::npos);
  qe_free2(qe, 0);

  // A text without a URL, another message type, and a connector without
  // the setting stay as they were.
  for (auto [in, type, text] : {std::tuple{"in", YRP_MSGTYPE_NORMAL, "no link here"},
                                std::tuple{"in", YRP_MSGTYPE_BINARY, "see http://example.com"},
                                std::tuple{"plain", YRP_MSGTYPE_NORMAL, "see http://example.com"}}) {
    QE *other = entry(type);
    qe_option_replace(other, YRP_KEY_MESSAGE, text);
    connector_autowap(kid(in), other);
    EXPECT_EQ(qe_option_getint(other, YRP_KEY_MSGTYPE, 0), type) << in << " " << text;
    EXPECT_STREQ(qe_option_get(other, YRP_KEY_MESSAGE), text);
    qe_free2(other, 0);
  }
}

TEST_F(Routing, ParseMessageFillsOptionsFromTheText)
{
  // The pattern is matched against the text piece by piece, with its blanks and comma as
  // separators: INFO goes to KEYWORD, Hello to SUBJECT, mobile to ORIGIN and the rest to MESSAGE.
  build(section("in", std::string(kIn) + "PARSEMESSAGE=KEYWORD SUBJECT,ORIGIN MESSAGE\n"));
  ASSERT_NE(conn("in")->parsemessage, nullptr);
  QE *qe = entry();
  qe_option_replace(qe, YRP_KEY_MESSAGE, "INFO Hello,mobile please call");
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, 0); // counts as ISO-8859-1
  connector_parse_message(kid("in"), qe);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_KEYWORD), "INFO");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SUBJECT), "Hello");
  // The message is more than the part matched by MESSAGE: the keyword stays in front of it, while
  // the subject and origin are gone.
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "INFO please call");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, 0), 3);
  qe_free2(qe, 0);

  // An MMS is parsed from its subject and keeps its body.
  QE *mms = entry(YRP_MSGTYPE_MMS);
  qe_option_replace(mms, YRP_KEY_MESSAGE, "binary body");
  qe_option_replace(mms, YRP_KEY_SUBJECT, "QUIZ Answer,x rest");
  connector_parse_message(kid("in"), mms);
  EXPECT_STREQ(qe_option_get(mms, YRP_KEY_KEYWORD), "QUIZ");
  EXPECT_STREQ(qe_option_get(mms, YRP_KEY_MESSAGE), "binary body");
  qe_free2(mms, 0);
}

TEST_F(Routing, ForwardedDeleteRequest)
{
  build(section("in", kIn));
  dlr_messageinfo_t *info = dlr_messageinfo_create("next-hop-7", "KW");
  info->destaddr = xstrdup("4670111");
  info->sourceaddr = xstrdup("555");
  QE *qe = connector_build_forward_delete_qe(kid("in"), info, -1, -1);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), YRP_MSGTYPE_DELETE);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGEID), "next-hop-7");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DESTADDR), "4670111");
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), nullptr); // no TON/NPI: no source
  qe_free2(qe, 0);
  // Building a request only reads the info, so the same one serves again, this time with a TON and
  // NPI that let the source address through.
  qe = connector_build_forward_delete_qe(kid("in"), info, 1, 1);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), "555");
  qe_free2(qe, 0);
  dlr_messageinfo_free(info);
}

// ---- routing threads and the ROUTE loop ----------------------------------

class RoutingThreads : public Routing {
protected:
  // Waits (generously) for an entry queued on the connector.
  QE *wait_for(const char *name)
  {
    // Polls 200 times with 25 ms between, about 5 seconds in all. Running out of time gives NULL
    // rather than a failure, so a caller can stop its thread first and assert afterwards.
    for (int i = 0; i < 200; i++) {
      if (QE *qe = take(name))
        return qe;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
  }
};

TEST_F(RoutingThreads, ARoutingThreadRoutesWhatIntakeQueuedForIt)
{
  build(section("in", std::string(kIn) + "ROUTE=out\n") + section("out", kOut));
  // With this flag intake only puts the entry on the connector's list of unrouted entries and
  // returns; connector_routeworker() makes the routing decision later.
  connector_setflags(conn("in"), 1, CONNF2_ROUTE_WORKER);
  qeid_t id{};
  QE *qe = entry();
  // The id is read before the hand-over, since the entry may not be used by the test afterwards.
  int64_t want = qe_id_i(qe);
  ASSERT_EQ(connector_handle_received(kid("in"), qe, &id), 0);
  EXPECT_EQ(id.i, want); // answered before routing
  EXPECT_EQ(take("out"), nullptr);
  std::thread worker([&] { connector_routeworker(kid("in"), nullptr); });
  QE *routed = wait_for("out");
  // The worker runs until it sees this flag, so it must be set before the join. The result is
  // asserted only after the join: leaving the test with a thread still joinable would end the
  // whole program.
  cc_setflags(kid("in"), CCF_TERMINATE);
  worker.join();
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(qe_id_i(routed), want);
  qe_free2(routed, 0);
}

// With a store: the id a routing connector answers before routing is the
// id of a stored entry, so a crash before its routing thread ran loses
// nothing; the restart hands it to the routing thread again.
class RoutingThreadsStored : public RoutingThreads {
protected:
  void SetUp() override
  {
    RoutingThreads::SetUp();
    // mkdtemp() writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/quz_unrouted_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_spool_ = spooldir;
    // The global points into the buffer of dir_, so dir_ must not change until TearDown has
    // restored the old value.
    spooldir = const_cast<char *>(dir_.c_str());
    saved_persist_ = persistfiles;
    persistfiles = 1;
    // The backend is chosen before qe_db_init() opens the store, and the queue hooks are
    // registered only once it is open.
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    queues_register_store();
  }
  void TearDown() override
  {
    RoutingThreads::TearDown(); // frees the queued entries before the store closes
    qe_db_set_queue_hooks(nullptr);
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC); // the default, for the tests that follow
    persistfiles = saved_persist_;
    spooldir = saved_spool_;
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  char *saved_spool_ = nullptr;
  int saved_persist_ = 0;
};

TEST_F(RoutingThreadsStored, AnEntryAnsweredBeforeRoutingOutlivesACrashAndIsRoutedAfterIt)
{
  build(section("in", std::string(kIn) + "ROUTE=out\n") + section("out", kOut));
  connector_setflags(conn("in"), 1, CONNF2_ROUTE_WORKER);
  QE *qe = entry();
  qe_option_replace(qe, YRP_KEY_CONNECTOR, "in"); // as the intake of "in" names it
  qeid_t id{};
  ASSERT_EQ(connector_handle_received(kid("in"), qe, &id), 0);
  ASSERT_NE(id.i, 0);
  // The crash: the daemon ends before a routing thread took the entry, and
  // what it held in memory is gone.
  auto *held = static_cast<QE *>(list_extractfirst(conn("in")->unrouted));
  ASSERT_NE(held, nullptr);
  // Freeing with 0 drops the copy in memory and leaves the stored one, which the reload below
  // depends on.
  qe_free2(held, 0);
  // The restart: the store gives the entry back to the routing thread,
  // which routes it as before.
  ASSERT_EQ(qe_db_loadall(), 0);
  EXPECT_EQ(take("in"), nullptr); // not queued for the clients of "in"
  std::thread worker([&] { connector_routeworker(kid("in"), nullptr); });
  QE *routed = wait_for("out");
  cc_setflags(kid("in"), CCF_TERMINATE);
  worker.join();
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(qe_id_i(routed), id.i);
  qe_free2(routed, 1);
  EXPECT_EQ(take("out"), nullptr); // once
}

TEST_F(RoutingThreads, ARouteInstanceRoutesAgainAndCountsOnlyWhileBusy)
{
  build(section("in", kIn) + section("r", std::string(kRoute) + "ROUTE=out\n") + section("out", kOut));
  QE *qe = entry();
  qe_option_replace(qe, YRP_KEY_ROUTE, "r");
  int64_t want = qe_id_i(qe);
  ASSERT_EQ(connector_addqe_and_log(kid("in"), conn("r"), qe, ADDQE_NOLOG, nullptr), 0);
  std::thread loop([&] { router_serve(kid("r")); });
  QE *routed = wait_for("out");
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(qe_id_i(routed), want);
  // ROUTE named r itself; left on the entry, it would ask for the same connector again instead of
  // going on to out.
  EXPECT_EQ(qe_option_get(routed, YRP_KEY_ROUTE), nullptr); // its ROUTE was dropped on the way
  qe_free2(routed, 0);
  // With the queue empty the instance is idle and no longer counted.
  int inuse = -1, maxinuse = -1;
  // The entry shows up in out before the instance has gone idle, so the count is polled for up to
  // about 5 seconds. Starting inuse at -1 makes the loop ask at least once.
  for (int i = 0; i < 200 && inuse != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    connector_instances_inuse(conn("r"), &inuse, &maxinuse);
  }
  EXPECT_EQ(inuse, 0);
  EXPECT_EQ(maxinuse, 1);
  cc_setflags(kid("r"), CCF_TERMINATE);
  loop.join();
  EXPECT_EQ(cc_getstate(kid("r")), KJOTHREADSTATE_IDLE);
}

// ---- route loops -------------------------------------------------------

TEST_F(Routing, ARouteConnectorRoutingBackToItselfEndsWith20)
{
  build(section("r", std::string(kRoute) + "ROUTE=r\n"));
  ASSERT_EQ(conn("r")->protocol, PROTOCOL_ROUTE);
  // The only route leads back to the connector the entry came from, and it is refused on the first
  // pass rather than queued again.
  EXPECT_EQ(connector_handle_received(kid("r"), entry(), nullptr), 20);
}

// Two ROUTE connectors pointing at each other: the entry circles between
// their queues until the hop bound ends it with 20, never for ever.
TEST_F(Routing, ARingOfRouteConnectorsEndsWith20)
{
  build(section("in", std::string(kIn) + "ROUTE=r1\n") + section("r1", std::string(kRoute) + "ROUTE=r2\n") +
        section("r2", std::string(kRoute) + "ROUTE=r1\n"));
  ASSERT_EQ(connector_handle_received(kid("in"), entry(), nullptr), 0);
  // Names the connector whose queue holds the entry now. It changes sides after each pass, as r1
  // hands to r2 and r2 to r1.
  const char *at = "r1";
  int rc = 0, passes = 0;
  // The limit of 100 is the test's own: should the hop bound stop working, the test fails instead
  // of circling without end.
  while (rc == 0 && passes < 100) {
    QE *qe = take(at);
    ASSERT_NE(qe, nullptr) << "pass " << passes;
    rc = connector_handle_received(kid(at), qe, nullptr);
    at = std::string(at) == "r1" ? "r2" : "r1";
    passes++;
  }
  EXPECT_EQ(rc, 20);
  EXPECT_LT(passes, 100);
  // The refused entry must not be left in either queue, where it would start circling again.
  EXPECT_EQ(take("r1"), nullptr);
  EXPECT_EQ(take("r2"), nullptr);
}

} // namespace
