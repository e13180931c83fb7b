// The parsers of list-valued connector keys, with good and broken values:
// prefix replacements, the incoming destination pattern, proxy targets,
// local domains and addresses, the event-log mask, the masquerading key,
// the error limit, plugins and address pools.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "connector.h"
#include "connector_fixture.h"
#include "registry/registry.h"
#include "scoped.h"
#include "connector_config.h"

namespace {

using quztest::ConnectorTest;

// Feeds texts to the connector key parsers and compares what they return with literal
// expectations. Keys that may repeat go in through Values, which builds the list of buffers those
// parsers take, while the others are passed as plain strings. Input that yields no entries must
// give a null list, and broken input must give null, -1 or a mask without the unknown name,
// depending on the parser. Where a parser needs a connector, one created by name alone is enough.
class Lists : public ConnectorTest {};

// The values of a repeatable key.
struct Values {
  // The list gets vbuf_destroy as its free function, so it owns the buffers appended below. No
  // texts at all still gives a list, only an empty one.
  explicit Values(const std::vector<std::string> &texts) : list(pbuf_create(2, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy)))
  {
    for (const std::string &t : texts)
      pbuf_append(list, vbuf_createbuf(t.c_str()));
  }
  ~Values() { pbuf_free(list); }
  pbuf_t *list;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The entries of a replacement list in order, or an empty vector.
Pairs entries(list_t *list)
{
  Pairs out;
  if (list == nullptr)
    return out;
  // The callback has to be a lambda without captures to convert to a plain function pointer, so
  // the output vector travels through arg.
  list_foreach(
      list,
      [](void *item, void *arg) {
        auto *r = static_cast<replace_t *>(item);
        static_cast<Pairs *>(arg)->emplace_back(vbuf_notnull(&r->oldstr), vbuf_notnull(&r->newstr));
      },
      &out);
  return out;
}

TEST_F(Lists, PrefixReplacements)
{
  struct Case {
    std::vector<std::string> values;
    Pairs expected;
  };
  // The literals double each backslash: the parser sees \,x/y\/z and returns ,x and y/z. In
  // 1/2/3/4 the first slash ends the prefix 1, the second ends its replacement 2, and the third
  // splits 3 from 4.
  const Case cases[] = {
      {{"0/+46, 00/+"}, {{"0", "+46"}, {"00", "+"}}},
      {{"/+"}, {{"", "+"}}},                  // prepends to every address
      {{"46/"}, {{"46", ""}}},                // removes the prefix
      {{"a b/c"}, {{"ab", "c"}}},             // blanks are never part of a prefix
      {{"a\\ b/c"}, {{"a b", "c"}}},          // unless taken literally
      {{"\\,x/y\\/z"}, {{",x", "y/z"}}},      // so are commas and slashes
      {{"1/2/3/4"}, {{"1", "2"}, {"3", "4"}}}, // a slash also ends an entry
      {{"12,3/4"}, {{"3", "4"}}},             // an entry without a slash is dropped
      {{"12"}, {}},                           // even at the end of the value
      {{"1/a", "2/b"}, {{"1", "a"}, {"2", "b"}}}, // values joined in order
      {{"", " , "}, {}},
      {{"9/x\\"}, {{"9", "x"}}}, // a backslash at the very end takes nothing
  };
  for (const Case &k : cases) {
    Values v(k.values);
    list_t *list = connector_parsereplacelist(v.list);
    EXPECT_EQ(entries(list), k.expected) << k.values[0];
    // entries() gives no pairs for a null list and for an empty one alike, so only this check
    // tells them apart.
    if (k.expected.empty()) {
      EXPECT_EQ(list, nullptr) << k.values[0]; // an empty list is not kept
    }
    // The cases without entries pass null here, so list_destroy has to accept it.
    list_destroy(list);
  }
}

TEST_F(Lists, ValidDestinationPattern)
{
  connector_t *c = connector_create("c");
  Values v({"46", "47"});
  auto *code = reinterpret_cast<pcre2_code *>(connector_compile_regexplist(c, v.list));
  ASSERT_NE(code, nullptr);
  // pcre2_match returns a negative code both for no match and for an error, so either counts as
  // not matching.
  auto matches = [code](const char *address) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(address), PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  };
  // Both values end up in one pattern. 4612 matches through 46 although more digits follow, so the
  // end is not anchored.
  EXPECT_TRUE(matches("4612"));
  EXPECT_TRUE(matches("47"));
  EXPECT_FALSE(matches("1246")); // anchored at the first character
  pcre2_code_free(code);

  // The unclosed parenthesis in the second value makes the whole pattern fail; the good 46 is not
  // kept alone.
  Values broken({"46", "(4"});
  EXPECT_EQ(connector_compile_regexplist(c, broken.list), nullptr);
  Values none({});
  EXPECT_EQ(connector_compile_regexplist(c, none.list), nullptr);
  connector_free(c);
}

TEST_F(Lists, ProxyTargets)
{
  struct Case {
    const char *text;
    std::vector<std::string> names;
    int flags;
  };
  // Commas and blanks both separate names. Several names without a suffix give PROXYCONFIG_MANY, a
  // known suffix gives exactly its own flag, and an unknown one is dropped without failing the
  // parse.
  const Case cases[] = {
      {"smsc1, smsc2", {"smsc1", "smsc2"}, PROXYCONFIG_MANY},
      {"smsc1 smsc2/LB", {"smsc1", "smsc2"}, PROXYCONFIG_LB},
      {"smsc1/MULTI", {"smsc1"}, PROXYCONFIG_MULTI},
      {"smsc1/OTHER", {"smsc1"}, 0},
      {"  smsc1  ", {"smsc1"}, 0},
  };
  for (const Case &k : cases) {
    proxyconfig_t *p = proxy_parse(k.text);
    ASSERT_NE(p, nullptr) << k.text;
    std::vector<std::string> names;
    for (int i = 0; i < pbuf_size(p->entries); i++) {
      auto *e = static_cast<proxyentry_t *>(pbuf_getat(p->entries, i));
      names.emplace_back(e->name);
      // Parsing only records names; no connector is looked up at this point.
      EXPECT_EQ(e->connector, nullptr);
    }
    EXPECT_EQ(names, k.names) << k.text;
    EXPECT_EQ(p->flags, k.flags) << k.text;
    EXPECT_EQ(p->next, 0);
    proxy_clear(p);
  }
  EXPECT_EQ(proxy_parse(""), nullptr);
  EXPECT_EQ(proxy_parse(nullptr), nullptr);
}

TEST_F(Lists, LocalDomains)
{
  // A comma with a blank, a tab and a closing comma: three separators, yet three entries, because
  // nothing after the last comma makes no entry.
  pbuf_t *d = connector_parsedomains("example.com, example.org\texample.net,");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(pbuf_size(d), 3);
  EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d, 0)), "example.com");
  EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d, 2)), "example.net");
  pbuf_free(d);
  EXPECT_EQ(connector_parsedomains(" , "), nullptr);
  EXPECT_EQ(connector_parsedomains(""), nullptr);
}

TEST_F(Lists, LocalAddresses)
{
  struct Case {
    const char *text;
    bool good;
    const char *logged; // for a bad value
  };
  const Case cases[] = {
      {"10.0.0.0/8, 192.168.1.1", true, nullptr},
      {"::1 fe80::/10", true, nullptr},
      {"10.0.0.x", false, "Parse error at pos 7 in `10.0.0.x'"},
      {"10.0.0.1/x", false, "Parse error at pos 8 in `10.0.0.1/x'"},
      {"10.0.0.1;10.0.0.2", false, "Parse error at pos 8"},
      {"host.example.com", false, "Parse error at pos 0"},
  };
  for (const Case &k : cases) {
    pbuf_t *list = nullptr;
    std::vector<std::string> logged = quztest::captured([&] { list = connector_parseips(k.text); });
    EXPECT_EQ(list != nullptr, k.good) << k.text;
    if (k.logged != nullptr) {
      EXPECT_TRUE(any_contains(logged, k.logged)) << k.text << ": " << join(logged);
    }
    pbuf_free(list);
  }
}

TEST_F(Lists, EventLogMask)
{
  struct Case {
    const char *text;
    int mask;
  };
  // Names are joined by OR: LOGIN is 0xc and MESSAGE 0x3ff0, which makes 0x3ffc. An unknown name
  // adds no bits and leaves the others in force, and LOGINS must not pass as LOGIN.
  const Case cases[] = {
      {"LOGIN, MESSAGE", 0x3ffc}, {"CONNECT", 0x3}, {"ALL", -1},      {"  CONNECT,LOGIN", 0xf},
      {"NOPE", 0},                {"", 0},          {"LOGINS", 0},    {"MESSAGE,NOPE", 0x3ff0},
  };
  for (const Case &k : cases)
    EXPECT_EQ(connector_parse_logdb_events(k.text), k.mask) << k.text;
}

TEST_F(Lists, MasqueradingKeyAndErrorLimit)
{
  connector_t *c = connector_create("c");
  struct Masq {
    const char *text;
    int rc;
    int prefixlength;
  };
  // The key must have exactly five characters. The colon and number may be left out, which gives
  // length 0, but a colon without a number is an error.
  const Masq masq[] = {{"abcde:3", 0, 3}, {"abcde", 0, 0}, {"abcd", -1, 0}, {"abcdef:1", -1, 0},
                       {"abcde:", -1, 0}, {"abcde:x", -1, 0}};
  for (const Masq &m : masq) {
    // The connector is shared by the cases, so a length left from an earlier one would hide
    // whether a failed parse stores anything.
    c->prefixlength = 0;
    EXPECT_EQ(connector_parse_masquerade(c, m.text), m.rc) << m.text;
    EXPECT_EQ(c->prefixlength, m.prefixlength) << m.text;
  }
  EXPECT_STREQ(c->masqkey, "abcde");

  struct Limit {
    const char *text;
    int rc;
    int interval;
    int maxcount;
  };
  // The interval is kept in seconds: 10m is 10 * 60 = 600, 1h is 3600, and a bare 30 stays 30.
  // Exactly two parts are accepted.
  const Limit limits[] = {{"10m:5", 0, 600, 5}, {"30:2", 0, 30, 2}, {"1h:10", 0, 3600, 10},
                          {"10", -1, 0, 0},     {"x:y", -1, 0, 0},  {"1:2:3", -1, 0, 0}};
  for (const Limit &l : limits) {
    c->error_limit_interval = c->error_limit_maxcount = 0;
    EXPECT_EQ(connector_parse_error_limit(c, l.text), l.rc) << l.text;
    EXPECT_EQ(c->error_limit_interval, l.interval) << l.text;
    EXPECT_EQ(c->error_limit_maxcount, l.maxcount) << l.text;
  }
  connector_free(c);
}

TEST_F(Lists, UnknownPluginsAndPools)
{
  connector_t *c = connector_create("c");
  Values plugins({"nosuch:arg"});
  // Starts at a value other than the expected 0, so the check below proves that the call sets it.
  int flags = -1;
  pbuf_t *uses = nullptr;
  std::vector<std::string> logged = quztest::captured([&] { uses = connector_loadplugins(c, plugins.list, &flags); });
  EXPECT_EQ(uses, nullptr);
  EXPECT_EQ(flags, 0);
  EXPECT_TRUE(any_contains(logged, "Connector c, can't load plugin nosuch")) << join(logged);

  // Unknown pools keep their places in the list.
  Values pools({"p1", "p2"});
  pbuf_t *found = connector_findsatpools(c, pools.list);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(pbuf_size(found), 2);
  // The place of an unknown pool holds null, so whoever walks this list must check its entries.
  EXPECT_EQ(pbuf_getat(found, 0), nullptr);
  pbuf_free(found);
  Values none({});
  EXPECT_EQ(connector_findsatpools(c, none.list), nullptr);
  connector_free(c);
}

TEST_F(Lists, ProtocolNamesForRefusals)
{
  vbuf_t names;
  vbuf_init0(&names);
  // Offers nine protocols in turn; only the three in the mask are appended, with the joining word
  // between them and not before the first. The order of the text follows this loop.
  for (int p : {PROTOCOL_CIMD2, PROTOCOL_DLL, PROTOCOL_ZUO, PROTOCOL_GSM, PROTOCOL_HTTP, PROTOCOL_MM7, PROTOCOL_SMPP,
                PROTOCOL_SMTP, PROTOCOL_UCP})
    add_proto(&names, PROTO(PROTOCOL_HTTP) | PROTO(PROTOCOL_SMPP) | PROTO(PROTOCOL_UCP), p);
  EXPECT_STREQ(vbuf_notnull(&names), "HTTP and SMPP and UCP");
  vbuf_freeptr(&names);
}

} // namespace
