// Routing: condition and filter lists, routing files, the route decision
// with its precedence and out choice, keyword sessions and the routing of
// later parts of concatenated messages. Connectors, groups and plugins are
// stood in for through the routing call table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include "conn_fixture.h"
#include "connector.h"
#include "filterlist.h"
#include "kwsession.h"
#include "log_capture.h"
#include "plugin.h"
#include "routing.h"
#include "spool.h"
#include "temp_config.h"
#include "text_cat.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// Fake engine: connectors by name with a state, flag word 1 and a full
// queue mark; one plugin "router" whose answer the test sets.
struct FakeEngine {
  std::map<std::string, TestConn *> conns;
  std::map<connector_t *, int> state;
  std::map<connector_t *, int> flags1;
  std::map<connector_t *, bool> full;
  int plugin_rc = 0;
  bool plugin_answers = false;
  std::string plugin_route; // empty: answer without route
};
FakeEngine *engine;

connector_t *f_getbyname(const char *name)
{
  auto it = engine->conns.find(name);
  return it != engine->conns.end() ? &it->second->c : nullptr;
}
const char *f_getname(const connector_t *c)
{
  return c != nullptr ? c->name : "";
}
int f_getflags(connector_t *c, int index)
{
  if (index == 0)
    return c->flags;
  auto it = engine->flags1.find(c);
  return index == 1 && it != engine->flags1.end() ? it->second : 0;
}
int f_getstate(connector_t *c)
{
  auto it = engine->state.find(c);
  return it != engine->state.end() ? it->second : 1;
}
int f_queue_full(connector_t *c, time_t *)
{
  auto it = engine->full.find(c);
  return it != engine->full.end() && it->second ? 1 : 0;
}
pluginusage_t *f_plugin_usage(const char *name)
{
  if (strcmp(name, "router") != 0)
    return nullptr;
  return static_cast<pluginusage_t *>(kjo_calloc(1, sizeof(pluginusage_t)));
}
int f_plugin_route(connectorchild_t *, pluginusage_t *, QE *, int *answered, char **route)
{
  *answered = engine->plugin_answers;
  *route = engine->plugin_answers && !engine->plugin_route.empty() ? xstrdup(engine->plugin_route.c_str()) : nullptr;
  return engine->plugin_rc;
}

const routing_calls_t kFakes = {f_getbyname, f_getname,      f_getflags, f_getstate,    f_queue_full, nullptr,
                                nullptr,     f_plugin_usage, kjo_free,   f_plugin_route};

class Routing : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }

  void SetUp() override
  {
    engine = &fake;
    for (const char *n : {"in1", "A", "B", "C", "P", "K", "S", "W", "X"}) {
      auto *tc = new TestConn(n, strcmp(n, "in1") == 0 ? CONNECTOR_TYPE_INCOMING : CONNECTOR_TYPE_OUTGOING);
      fake.conns[n] = tc;
    }
    routing_set_calls(&kFakes);
    // The session store's file goes to the test's own directory.
    saved_spooldir = spooldir;
    spooldir = const_cast<char *>(tmp.dir().c_str());
    routelist_init(0);
    kwsessions_init();
  }
  void TearDown() override
  {
    kwsessions_shutdown();
    routelist_shutdown();
    cmr_destroy();
    routing_set_calls(nullptr);
    spooldir = saved_spooldir;
    for (auto &kv : fake.conns)
      delete kv.second;
    engine = nullptr;
  }

  connector_t *conn(const char *name) { return &fake.conns.at(name)->c; }

  // A routing file written under the temporary directory and loaded.
  routelist_t *load(const std::string &text, const char *name = "routing.txt")
  {
    tmp.write(name, text);
    routelist_t *list = routelist_load(nullptr, (tmp.dir() + "/" + name).c_str());
    routelist_loadall();
    return list;
  }

  static QE *message(const char *src, const char *dst, const char *kw = nullptr, const char *in = "in1")
  {
    QE *qe = qe_create();
    if (src != nullptr)
      qe_option_add(qe, YRP_KEY_SOURCEADDR, src);
    if (dst != nullptr)
      qe_option_add(qe, YRP_KEY_DESTADDR, dst);
    if (kw != nullptr)
      qe_option_add(qe, YRP_KEY_KEYWORD, kw);
    if (in != nullptr)
      qe_option_add(qe, YRP_KEY_CONNECTOR, in);
    return qe;
  }

  std::string route(routelist_t *list, QE *qe, int *err = nullptr)
  {
    connector_t *c = routelist_route(&fake.conns.at("in1")->cc, list, qe, err);
    return c != nullptr ? c->name : "-";
  }

  FakeEngine fake;
  quztest::TempConfig tmp;
  char *saved_spooldir = nullptr;
};

// ---- condition lists ------------------------------------------------------

TEST_F(Routing, ConditionLinesParse)
{
  struct {
    const char *line;
    int conditions; // -1: does not parse
  } cases[] = {
      {"DESTADDR^46", 1},
      {"DESTADDR^46,MSGTYPE=0", 2},
      {"DESTADDR = 46 , MSGTYPE > 1", 2},
      {"DESTADDR=", 0},            // an empty last value adds nothing
      {"DESTADDR~^46[0-9]+$", 1},
      {" DESTADDR=1", -1},         // leading white space
      {"", -1},
      {"NOSUCHKEYWORD=1", -1},
      {"DESTADDR!1", -1},
      {"DESTADDR", -1},
      {"DESTADDR~(", -1},          // a pattern that does not compile
      {"0x1400=abc", 1},           // a custom-field key by number
  };
  for (const auto &c : cases) {
    pbuf_t *list = conditions_parse(c.line);
    if (c.conditions < 0) {
      EXPECT_EQ(list, nullptr) << c.line;
    } else {
      ASSERT_NE(list, nullptr) << c.line;
      EXPECT_EQ(pbuf_size(list), c.conditions) << c.line;
    }
    pbuf_free(list);
  }
}

TEST_F(Routing, ConditionsMatchByType)
{
  struct {
    const char *line;
    const char *dest; // NULL: no destination
    int msgtype;      // -1: none
    const char *smppoption;
    int want;
  } cases[] = {
      {"DESTADDR^46", "46700", -1, nullptr, 1},
      {"DESTADDR^46", "0046700", -1, nullptr, 0},
      {"DESTADDR^46", nullptr, -1, nullptr, 0},      // empty text does not begin with 46
      {"DESTADDR$00", "46700", -1, nullptr, 1},
      {"DESTADDR=46700", "46700", -1, nullptr, 1},
      {"DESTADDR=4670", "46700", -1, nullptr, 0},
      {"DESTADDR<5", "46700", -1, nullptr, 1},       // byte-wise
      {"DESTADDR>5", "46700", -1, nullptr, 0},
      {"DESTADDR~^46[0-9]+$", "46700", -1, nullptr, 1},
      {"DESTADDR~^46[0-9]+$", "0046700", -1, nullptr, 0},
      {"MSGTYPE=0", "1", 0, nullptr, 1},
      {"MSGTYPE<10", "1", 9, nullptr, 1},            // numbers, not texts
      {"MSGTYPE>10", "1", 9, nullptr, 0},
      {"MSGTYPE~1", "1", 1, nullptr, 0},             // regexp on an integer
      {"DESTADDR^46,MSGTYPE=1", "46700", 0, nullptr, 0},
      {"0x1400=abc", "1", -1, "0x1403:abc", 1},
      {"0x1400^ab", "1", -1, "5123:abcd", 1},
      {"0x1400=abc", "1", -1, "0x1403:abd", 0},
      {"0x1400=abc", "1", -1, "abc", 0},             // no numeric tag
  };
  for (const auto &c : cases) {
    pbuf_t *list = conditions_parse(c.line);
    ASSERT_NE(list, nullptr) << c.line;
    QE *qe = qe_create();
    if (c.dest != nullptr)
      qe_option_add(qe, YRP_KEY_DESTADDR, c.dest);
    if (c.msgtype >= 0)
      qe_option_replaceint(qe, YRP_KEY_MSGTYPE, c.msgtype);
    if (c.smppoption != nullptr) {
      qe_option_add(qe, YRP_KEY_SMPPOPTION, "0x1500:zzz");
      qe_option_add(qe, YRP_KEY_SMPPOPTION, c.smppoption);
    }
    EXPECT_EQ(conditions_match(list, qe), c.want) << c.line << " dest=" << (c.dest ? c.dest : "(none)");
    qe_free(qe);
    pbuf_free(list);
  }
  EXPECT_EQ(conditions_match(nullptr, nullptr), 1);
}

TEST_F(Routing, FilterListFirstMatchingLineAndReloadAfterFix)
{
  std::string path = tmp.dir() + "/charges.txt";
  tmp.write("charges.txt", "0.05\tDESTADDR^46# Sweden\n\n0.10\tDESTADDR=\n");
  filterlist_t *fl = filterlist_findbyname(path.c_str());
  EXPECT_EQ(filterlist_findbyname(path.c_str()), fl); // shared by name
  vbuf_t result;
  vbuf_init0(&result);
  QE *se = message(nullptr, "46700");
  QE *other = message(nullptr, "4900");
  EXPECT_EQ(filterlist_match(fl, se, &result), 1);
  EXPECT_STREQ(vbuf_tostring(&result), "0.05");
  EXPECT_EQ(filterlist_match(fl, other, &result), 1); // "DESTADDR=" holds for all
  EXPECT_STREQ(vbuf_tostring(&result), "0.10");

  // One bad line: no answer for any message until the file is fixed.
  tmp.write("charges.txt", "0.05\tDESTADDR^46\nno tab here\n");
  filterlists_refresh();
  std::vector<std::string> lines = quztest::captured([&] { EXPECT_EQ(filterlist_match(fl, se, &result), 0); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("missing Tab on line 2"), std::string::npos);
  tmp.write("charges.txt", "0.07\tDESTADDR^46\n");
  EXPECT_EQ(filterlist_match(fl, se, &result), 1);
  EXPECT_STREQ(vbuf_tostring(&result), "0.07");
  EXPECT_EQ(filterlist_match(fl, other, &result), 0);
  EXPECT_EQ(filterlist_match(nullptr, se, &result), 0);
  qe_free(se);
  qe_free(other);
  vbuf_freeptr(&result);
  filterlists_cleanup();
}

// ---- routing files ----------------------------------------------------------

TEST_F(Routing, RoutingFileCoversEveryMarkAndOption)
{
  tmp.write("prefixes.txt", "% 4670 rest ignored\n< 123\n4680\n");
  std::string text =
      "%4670 A,B LB,KEYWORD=*:HELP\n"
      "> 4671 A KEYWORD=*:SUMMER\\20SALE,KEYWORDSESSION=600\n"
      "<123 B WEAKKEYWORD=46*:a\\\\b,DESTNETWORK=net1\n"
      "@" + tmp.dir() + "/prefixes.txt C USERNAME=bob\n"
      "?DESTADDR^47,MSGTYPE=0 C URL=http://127.0.0.1:1/x,PLUGINARG=pa,SET:PRIORITY=3\n"
      "in1 A\n"
      "in. B\n"
      "!router PLUGINARG=x\n"
      "oneword\n"                      // invalid format, skipped
      "%1 A KEYWORD=*:bad\\\n"         // stray backslash: dropped
      "%2 A SET:ID=5\n"                // ID may not be set: dropped
      "%3 A SET:NOSUCHOPT=5\n"         // unknown option: dropped
      "%4 A FOO=1\n"                   // unknown option: dropped
      "%5 A NOEQUALS\n"                // '=' missing: dropped
      "nosuchin A\n"                   // undefined incoming connector
      "%6 nosuch,A\n";                 // unknown out skipped, line kept
  routelist_t *list;
  std::vector<std::string> warnings = quztest::captured([&] { list = load(text); });
  ASSERT_NE(list, nullptr);
  refobj_t *hold = nullptr;
  const pbuf_t *e = routelist_hold(list, &hold);
  ASSERT_EQ(pbuf_size(e), 9);
  auto at = [&](int i) { return static_cast<routelistentry_t *>(pbuf_getat(e, i)); };
  auto prefix = [&](int i, int j) { return static_cast<routeprefix_t *>(pbuf_getat(at(i)->prefixes, j)); };

  EXPECT_STREQ(prefix(0, 0)->prefix, "4670");
  EXPECT_EQ(prefix(0, 0)->option, ROUTEPREFIX_DEST);
  EXPECT_EQ(pbuf_size(at(0)->target->outs), 2);
  EXPECT_EQ(at(0)->target->lb, 1);
  EXPECT_EQ(at(0)->target->indexlastout, -1);
  EXPECT_STREQ(vbuf_tostring(&at(0)->filter.kw), "HELP");
  EXPECT_STREQ(vbuf_tostring(&at(0)->filter.kwdestaddr), "*");
  EXPECT_STREQ(vbuf_tostring(&at(1)->filter.kw), "SUMMER SALE");
  EXPECT_EQ(at(1)->filter.kwsessionlifetime, 600);
  EXPECT_EQ(prefix(2, 0)->option, ROUTEPREFIX_SOURCE);
  EXPECT_STREQ(vbuf_tostring(&at(2)->filter.kw), "a\\b");
  EXPECT_EQ(at(2)->filter.flags & ROUTEFILTER_WEAK, ROUTEFILTER_WEAK);
  EXPECT_STREQ(vbuf_tostring(&at(2)->filter.destnetwork), "net1");
  ASSERT_EQ(pbuf_size(at(3)->prefixes), 3);
  EXPECT_EQ(prefix(3, 1)->option, ROUTEPREFIX_SOURCE);
  EXPECT_STREQ(prefix(3, 2)->prefix, "4680");
  EXPECT_STREQ(vbuf_tostring(&at(3)->target->username), "bob");
  EXPECT_EQ(pbuf_size(at(4)->filter.conditions), 2);
  EXPECT_NE(at(4)->target->url, nullptr);
  EXPECT_STREQ(at(4)->target->pluginarg, "pa");
  ASSERT_EQ(pbuf_size(at(4)->target->options), 1);
  EXPECT_STREQ(vbuf_tostring(&at(5)->in), "in1");
  EXPECT_EQ(at(5)->in_re, nullptr);
  EXPECT_NE(at(6)->in_re, nullptr);
  EXPECT_NE(at(7)->plugin, nullptr);
  EXPECT_EQ(pbuf_size(at(7)->target->outs), 0);
  EXPECT_EQ(pbuf_size(at(8)->target->outs), 1);
  routelist_release(hold);

  // Every refused line is named at WARNING or ERROR.
  for (const char *want : {"Invalid format", "stray \\", "Not allowed to set option ID", "Can't set unknown option",
                           "Unknown option FOO", "'=' missing", "which is not defined", "`nosuch' not found"}) {
    bool seen = false;
    for (const auto &w : warnings)
      seen = seen || w.find(want) != std::string::npos;
    EXPECT_TRUE(seen) << want;
  }
}

// A line naming a connector that does not exist fails the load (a check
// and a start refuse it) and names its file and row; the lines are kept
// as before: the out is left out, an unknown incoming connector drops the
// line.
TEST_F(Routing, ALineNamingNoConnectorFailsTheLoadAndNamesItsRow)
{
  struct Case {
    const char *file;
    const char *text;
    int ok;
    int entries;
    const char *want;
  } const cases[] = {
      {"good.txt", "%1 A\nin1 B,A\n", 1, 2, nullptr},
      {"out.txt", "%1 A\n%2 nosuch,A\n", 0, 2, "out.txt' row 2 names connector `nosuch', which does not exist"},
      {"in.txt", "%1 A\nnosuchin A\n", 0, 1, "in.txt' row 2 names connector `nosuchin', which does not exist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    tmp.write(c.file, c.text);
    routelist_t *list = routelist_load(nullptr, (tmp.dir() + "/" + c.file).c_str());
    int ok = -1;
    std::vector<std::string> lines = quztest::captured([&] { ok = routelist_loadall(); });
    EXPECT_EQ(ok, c.ok);
    refobj_t *hold = nullptr;
    EXPECT_EQ(pbuf_size(routelist_hold(list, &hold)), c.entries);
    routelist_release(hold);
    bool seen = c.want == nullptr;
    for (const std::string &line : lines)
      seen = seen || line.find(c.want) != std::string::npos;
    EXPECT_TRUE(seen) << (c.want != nullptr ? c.want : "");
  }
}

TEST_F(Routing, UnknownPluginStopsTheFileAndFailsTheLoad)
{
  tmp.write("r.txt", "%1 A\n!nosuchplugin\n%2 B\n");
  routelist_t *list = routelist_load(nullptr, (tmp.dir() + "/r.txt").c_str());
  int ok = 1;
  quztest::captured([&] { ok = routelist_loadall(); });
  EXPECT_EQ(ok, 0);
  refobj_t *hold = nullptr;
  EXPECT_EQ(pbuf_size(routelist_hold(list, &hold)), 1);
  routelist_release(hold);
  // Two users of one file share one list.
  EXPECT_EQ(routelist_load(nullptr, (tmp.dir() + "/r.txt").c_str()), list);
}

TEST_F(Routing, PrefixKinds)
{
  routelist_t *list = load("%/12(3|4) A\n%=555 B\n%9* C\n%abc X\n");
  struct {
    const char *dest;
    const char *want;
  } cases[] = {
      {"1235", "A"}, {"1245", "A"}, {"01235", "-"}, {"555", "B"}, {"5555", "-"},
      {"9123", "C"}, {"ABCdef", "X"}, {nullptr, "-"},
  };
  for (const auto &c : cases) {
    QE *qe = message("1", c.dest);
    EXPECT_EQ(route(list, qe), c.want) << (c.dest ? c.dest : "(none)");
    qe_free(qe);
  }
  // A source prefix never matches a message without destination.
  routelist_t *src = load("<1 A\n", "src.txt");
  QE *qe = message("1", nullptr);
  EXPECT_EQ(route(src, qe), "-");
  qe_free(qe);
}

// ---- the decision -----------------------------------------------------------

TEST_F(Routing, PrecedenceOfSlots)
{
  struct {
    const char *file;
    const char *kw;
    bool session; // a session S1->D1 to K exists
    bool plugin_route;
    const char *want;
  } cases[] = {
      {"!router\n%4 A\n", nullptr, false, true, "P"},
      {"%4 A\nin1 B\n", nullptr, true, false, "A"},                   // prefix beats a session
      {"?DESTADDR^4 A\n", nullptr, true, false, "A"},                 // so does a condition
      {"%4 A KEYWORD=*:HELP\nin1 B\n", "help", true, false, "A"},     // keyword beats a session
      {"%4 W WEAKKEYWORD=*:FOO\n", "FOO", true, false, "K"},          // session beats weak keyword
      {"%4 W WEAKKEYWORD=*:FOO\n", "FOO", false, false, "W"},
      {"%4 X KEYWORD=*:*\nin1 C\n", "FOO", true, false, "K"},         // "*" skipped with a session
      {"%4 X KEYWORD=*:*\n", "FOO", false, false, "X"},
      {"%4 X KEYWORD=*:NOPE\nin1 C\n", nullptr, true, false, "K"},   // a session looked up beats a connector line
      {"in1 C\n", nullptr, true, false, "C"},                         // no keyword line: no session look-up
      {"in1 C\n", nullptr, false, false, "C"},
      {"%4 A KEYWORD=*:HELP\n", "HEL", false, false, "-"},            // shorter keyword fails
      {"%4 A KEYWORD=5*:HELP\n", "HELP", false, false, "-"},          // destination pattern
  };
  int n = 0;
  for (const auto &c : cases) {
    fake.plugin_answers = c.plugin_route;
    fake.plugin_route = c.plugin_route ? std::string("P") : std::string();
    routetarget_t *t = routetarget_create();
    rle_addout(t, "K", nullptr);
    if (c.session)
      kwsession_add("S1", "D1", t, 600);
    routetarget_free(t);
    std::string name = "prec" + std::to_string(n++) + ".txt";
    routelist_t *list = load(c.file, name.c_str());
    QE *qe = message("S1", "D1", c.kw);
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4");
    // The session is keyed by the addresses the decision sees.
    if (c.session) {
      routetarget_t *t2 = routetarget_create();
      rle_addout(t2, "K", nullptr);
      kwsession_add("S1", "4", t2, 600);
      routetarget_free(t2);
    }
    EXPECT_EQ(route(list, qe), c.want) << c.file;
    qe_free(qe);
    kwsessions_shutdown();
    kwsessions_init();
  }
}

TEST_F(Routing, KeywordSessionFollowsLaterMessages)
{
  routelist_t *list = load("%D A KEYWORD=*:HELP,KEYWORDSESSION=600\n%D C KEYWORD=*:*\n");
  QE *first = message("S", "D", "HELP");
  EXPECT_EQ(route(list, first), "A");
  QE *later = message("S", "D", "FOO");
  EXPECT_EQ(route(list, later), "A"); // the session, not the "*" line
  QE *stranger = message("T", "D", "FOO");
  EXPECT_EQ(route(list, stranger), "C");
  for (QE *q : {first, later, stranger})
    qe_free(q);
}

TEST_F(Routing, RoundRobinAlternates)
{
  routelist_t *list = load("%4 A,B,C LB\n");
  std::string seq;
  for (int i = 0; i < 6; i++) {
    QE *qe = message("1", "46");
    seq += route(list, qe);
    qe_free(qe);
  }
  EXPECT_EQ(seq, "ABCABC");
  fake.state[conn("B")] = 4; // DEAD: skipped
  seq.clear();
  for (int i = 0; i < 4; i++) {
    QE *qe = message("1", "46");
    seq += route(list, qe);
    qe_free(qe);
  }
  EXPECT_EQ(seq, "ACAC");
}

TEST_F(Routing, SkippedOutsBecomePreferredRoutes)
{
  routelist_t *list = load("%4 A,B,C URL=http://127.0.0.1:1/x,SET:DESTNETWORK=net2,USERNAME=u\n");
  fake.full[conn("A")] = true;
  fake.flags1[conn("B")] = CONNF2_FORCED_CLOSED;
  QE *qe = message("1", "46");
  EXPECT_EQ(route(list, qe), "C");
  ASSERT_NE(qe_preferredroute(qe), nullptr);
  ASSERT_EQ(pbuf_size(qe_preferredroute(qe)), 2);
  EXPECT_EQ(pbuf_getat(qe_preferredroute(qe), 0), conn("A"));
  EXPECT_EQ(pbuf_getat(qe_preferredroute(qe), 1), conn("B"));
  // The line's settings are on the message; each message gets its own URL.
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_XUSERNAME), "u");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DESTNETWORK), "net2");
  QE *second = message("1", "46");
  EXPECT_EQ(route(list, second), "C");
  ASSERT_NE(qe->url, nullptr);
  ASSERT_NE(second->url, nullptr);
  EXPECT_NE(qe->url, second->url);
  qe_free(qe);
  qe_free(second);
}

TEST_F(Routing, QueueFullAndDeadOuts)
{
  routelist_t *list = load("%4 A,B\n");
  fake.full[conn("A")] = true;
  fake.full[conn("B")] = true;
  QE *qe = message("1", "46");
  int err = 0;
  EXPECT_EQ(route(list, qe, &err), "-");
  EXPECT_EQ(err, 17);
  fake.full.clear();
  fake.state[conn("A")] = 4;
  fake.state[conn("B")] = 4;
  err = 0;
  EXPECT_EQ(route(list, qe, &err), "A"); // none usable, none full: the first
  EXPECT_EQ(err, 0);
  // Empty and NULL lists leave err alone.
  routelist_t *empty = load("", "empty.txt");
  err = 99;
  EXPECT_EQ(route(empty, qe, &err), "-");
  EXPECT_EQ(route(nullptr, qe, &err), "-");
  EXPECT_EQ(err, 99);
  qe_free(qe);
}

// Whether a message queued on A could be routed elsewhere when A fails
// (its queue is routed again then only when it could), and the generation
// that every reading of a routing file moves on.
TEST_F(Routing, LinesThatCanRouteAQueuedMessageElsewhere)
{
  struct {
    const char *text;
    int may;
  } cases[] = {
      {"%4 A\n%5 B\n", 0},                              // one connector per line
      {"%4 B,C\n%5 A\n", 0},                            // a choice that does not hold A
      {"%4 A,B\n", 1},                                  // A or B, by their state
      {"%4 B,A LB\n", 1},                               // round-robin over A and B
      {"!router\n%4 A\n", 1},                           // a plugin decides
      {"%D A KEYWORD=*:HELP,KEYWORDSESSION=600\n", 1},  // keyword sessions come and go
  };
  int n = 0;
  for (const auto &c : cases) {
    unsigned before = routelist_generation();
    std::string file = "may" + std::to_string(n++) + ".txt";
    routelist_t *list = load(c.text, file.c_str());
    EXPECT_GT(routelist_generation(), before) << c.text;
    EXPECT_EQ(routelist_may_route_elsewhere(conn("A")), c.may) << c.text;
    // Gone and cleared: read again by the next case's loading, it routes
    // nothing.
    unlink((tmp.dir() + "/" + file).c_str());
    routelist_load(list, nullptr);
  }
  EXPECT_EQ(routelist_may_route_elsewhere(conn("A")), 0);
}

TEST_F(Routing, PluginRefusalEndsTheDecision)
{
  routelist_t *list = load("!router\n%4 A\n");
  fake.plugin_rc = 5;
  QE *qe = message("1", "46");
  int err = 0;
  EXPECT_EQ(route(list, qe, &err), "-");
  EXPECT_EQ(err, 5);
  fake.plugin_rc = 0;
  fake.plugin_answers = true; // an answer without route: go on
  fake.plugin_route.clear();
  err = 0;
  EXPECT_EQ(route(list, qe, &err), "A");
  qe_free(qe);
}

// ---- keyword sessions ---------------------------------------------------------

TEST_F(Routing, ExpiredSessionHeldByADecisionIsFreedAtItsLastRelease)
{
  routetarget_t *t = routetarget_create();
  rle_addout(t, "A", nullptr);
  kwsession_add("S", "D", t, 600);
  kwsession_t *held = kwsession_find("S", "D");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->busy, 1);
  // The session runs out while held; the next look-up unlinks it but must
  // not free what the first holder still reads.
  held->expires = xgetsecs2("test") - 1;
  EXPECT_EQ(kwsession_find("S", "D"), nullptr);
  EXPECT_EQ(kwsessions_count(), 0);
  EXPECT_EQ(pbuf_size(held->target->outs), 1); // still readable (ASan would report)
  kwsession_release(held);                      // frees it
  // Two adds keep one session; the expiry pass skips a held one.
  kwsession_add("S", "D", t, 600);
  kwsession_add("S", "D", t, 600);
  EXPECT_EQ(kwsessions_count(), 1);
  kwsession_t *h = kwsession_find("S", "D");
  h->expires = xgetsecs2("test") - 1;
  kwsessions_expire();
  EXPECT_EQ(kwsessions_count(), 1);
  kwsession_release(h);
  kwsessions_expire();
  EXPECT_EQ(kwsessions_count(), 0);
  routetarget_free(t);
}

TEST_F(Routing, LegacyDatFileIsLoadedAndDeleted)
{
  time_t future = xgetsecs2("test") + 600;
  std::string rec = [&](const char *src, const char *outs, time_t exp) {
    return std::string(src) + "\nD\n" + std::to_string(exp) + "\nx\n0\n0\nx\nx\nx\nuser\n600\n" + outs + "\n";
  }("S1", "A\nB", future);
  rec += "\nS2\nD\n" + std::to_string(future) + "\nx\n0\n0\nx\nx\nx\nuser\n600\nnosuch\n";
  rec += "\nS3\nD\n1\nx\n0\n0\nx\nx\nx\nuser\n600\nA\n";
  tmp.write("kwsessions.dat", rec);
  std::vector<std::string> w = quztest::captured([&] { kwsessions_load(); });
  EXPECT_EQ(kwsessions_count(), 1);
  kwsession_t *s = kwsession_find("S1", "D");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pbuf_size(s->target->outs), 2);
  kwsession_release(s);
  bool warned = false;
  for (const auto &l : w)
    warned = warned || l.find("No connectors found, session discarded, sourceaddr=S2") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_NE(access((tmp.dir() + "/kwsessions.dat").c_str(), F_OK), 0);
}

int take_session(kwsession_t *session, void *arg)
{
  static_cast<std::vector<kwsession_t *> *>(arg)->push_back(session);
  return 0;
}

TEST_F(Routing, ExportedSessionsReadBackThroughTheImport)
{
  routetarget_t *t = routetarget_create();
  rle_addout(t, "A", nullptr);
  rle_addout(t, "B", nullptr);
  vbuf_append(&t->username, "bob");
  t->options = pbuf_create(2, 0, yrp_option_free);
  pbuf_append(t->options, yrp_option_create_string(YRP_KEY_DESTNETWORK, "n<1>", 4));
  kwsession_add("S&1", "D", t, 600);
  routetarget_free(t);

  char *text = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&text, &len);
  fputs("<quz>\n", fp);
  kwsession_export(fp);
  fputs("</quz>\n", fp);
  fclose(fp);
  std::string doc(text, len);
  free(text);
  EXPECT_NE(doc.find("<keywordsession>\n"), std::string::npos);
  EXPECT_NE(doc.find(" <lifetime>600</lifetime>\n"), std::string::npos);
  EXPECT_NE(doc.find(" <out>B</out>\n"), std::string::npos);
  EXPECT_NE(doc.find("encoding='hex'>6E3C313E<"), std::string::npos) << doc;

  std::vector<kwsession_t *> got;
  persist_import_sink_t sink{nullptr, nullptr, nullptr, take_session, &got};
  ASSERT_EQ(persist_importxml_memory(doc.data(), doc.size(), "test", &sink, xgetsecs2("test")), 0) << doc;
  ASSERT_EQ(got.size(), 1u);
  kwsession_t *s = got[0];
  EXPECT_STREQ(vbuf_tostring(&s->sourceaddr), "S&1");
  EXPECT_EQ(s->lifetime, 600);
  EXPECT_EQ(pbuf_size(s->target->outs), 2);
  EXPECT_STREQ(vbuf_tostring(&s->target->username), "bob");
  ASSERT_EQ(pbuf_size(s->target->options), 1);
  kwsession_free2(s, 0);
}

TEST_F(Routing, LegacySpoolFileIsReadAndRemoved)
{
  time_t future = xgetsecs2("test") + 600;
  tmp.write("kw1", "sourceaddr: S\ndestaddr: D\nexpires: " + std::to_string(future) +
                       "\nlifetime: 900\nusername: u\nout: A\nset: 176:6E6574\nset: 0x10:zz\n");
  std::string path = tmp.dir() + "/kw1";
  EXPECT_EQ(kwsession_load(path.c_str(), nullptr), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  kwsession_t *s = kwsession_find("S", "D");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->lifetime, 900);
  EXPECT_EQ(s->expires, future);
  ASSERT_EQ(pbuf_size(s->target->options), 1); // the malformed "set" is skipped
  kwsession_release(s);
  EXPECT_EQ(kwsession_load((tmp.dir() + "/missing").c_str(), nullptr), 0);
}

// Numbers are read whole when no blank follows the colon.
TEST_F(Routing, LegacySpoolFileWithoutBlanksAfterTheColons)
{
  time_t future = xgetsecs2("test") + 600;
  tmp.write("kw2", "sourceaddr: S2\ndestaddr: D2\nexpires:" + std::to_string(future) + "\nlifetime:900\nout: A\n");
  EXPECT_EQ(kwsession_load((tmp.dir() + "/kw2").c_str(), nullptr), 0);
  kwsession_t *s = kwsession_find("S2", "D2");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->expires, future);
  EXPECT_EQ(s->lifetime, 900);
  kwsession_release(s);
}

// ---- later parts of concatenated messages --------------------------------------

TEST_F(Routing, LaterPartsFollowTheFirst)
{
  TestConn &in = *fake.conns.at("in1");
  in.c.flags |= CONNF_CMR;
  routelist_t *list = load("%4 A,B LB,SET:DESTNETWORK=net1\n");
  auto part = [&](int ref) {
    QE *qe = message("1", "46");
    qe->udh = static_cast<udh_t *>(kjo_calloc(1, sizeof(udh_t)));
    qe->udh->concatref = ref;
    qe->udh->concatmax = 3;
    return qe;
  };
  QE *p1 = part(7);
  EXPECT_EQ(route(list, p1), "A");
  for (int i = 2; i <= 3; i++) {
    QE *p = part(7);
    connector_t *c = cmr_route(&in.cc, p);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "A");
    EXPECT_STREQ(qe_option_get(p, YRP_KEY_DESTNETWORK), "net1");
    qe_free(p);
  }
  QE *p4 = part(7); // all three parts were routed: the record is gone
  EXPECT_EQ(cmr_route(&in.cc, p4), nullptr);
  // Without CMR nothing is recorded or looked up.
  in.c.flags &= ~CONNF_CMR;
  QE *q1 = part(8);
  route(list, q1);
  in.c.flags |= CONNF_CMR;
  QE *q2 = part(8);
  EXPECT_EQ(cmr_route(&in.cc, q2), nullptr);
  for (QE *q : {p1, p4, q1, q2})
    qe_free(q);
}

// ---- refresh while routing ------------------------------------------------------

TEST_F(Routing, RefreshRacingEightRoutingThreads)
{
  std::string text;
  for (int i = 0; i < 200; i++)
    text += quztest::cat("%", 4600 + i, " A,B LB,SET:DESTNETWORK=net1\n");
  text += "in1 C KEYWORD=*:*\n";
  routelist_t *list = load(text);
  std::atomic<bool> stop{false};
  std::atomic<long> routed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      connectorchild_t *cc = &fake.conns.at("in1")->cc;
      while (!stop.load()) {
        QE *qe = message("1", std::to_string(4600 + (t * 37) % 250).c_str());
        if (routelist_route(cc, list, qe, nullptr) != nullptr)
          routed++;
        qe_free(qe);
      }
    });
  for (int i = 0; i < 30; i++) {
    routelist_t *again = routelist_load(list, list->filename); // clears, then re-registers
    EXPECT_EQ(again, list);
    routelist_loadall();
  }
  stop = true;
  for (auto &th : threads)
    th.join();
  EXPECT_GT(routed.load(), 0);
}

} // namespace
