// IP access lists (prefix widths of both families, separators, widths
// that do not fit, the loopback exception) and black and white address
// lists read from files (line format, groups and wildcards, the order in
// which the four lists are asked).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "acl.h"
#include "connector.h"
#include "dynconf3.h"
#include "log_capture.h"
#include "refcount.h"
#include "temp_config.h"

using quztest::captured;

namespace {

// Builds the client address the list checks take. A text that does not parse adds a non-fatal
// failure naming it, and the test goes on with whatever address was filled in so far.
quz_ipaddr_t ip(const char *text)
{
  quz_ipaddr_t a{};
  if (strchr(text, ':') != nullptr) {
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a.addr);
    s6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &s6->sin6_addr), 1) << text;
    // The length is that of the family's own structure, not of the larger storage it is written
    // into.
    a.addrlen = sizeof(sockaddr_in6);
  } else {
    auto *s4 = reinterpret_cast<sockaddr_in *>(&a.addr);
    s4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &s4->sin_addr), 1) << text;
    a.addrlen = sizeof(sockaddr_in);
  }
  return a;
}

// Plain substring search, so callers can leave out whatever the logger puts around a message. With
// no captured lines the answer is false.
bool any_line(const std::vector<std::string> &lines, const std::string &part)
{
  for (const auto &l : lines)
    if (l.find(part) != std::string::npos)
      return true;
  return false;
}

TEST(IpAccess, PrefixWidthsOfBothFamilies)
{
  const struct {
    const char *entry;
    const char *client;
    int match;
  } cases[] = {
      {"10.1.0.0/20", "10.1.15.200", 1},   {"10.1.0.0/20", "10.1.16.1", 0},  {"10.1.0.0/20", "10.2.0.1", 0},
      {"10.1.2.3", "10.1.2.3", 1},         {"10.1.2.3", "10.1.2.4", 0},      {"10.1.2.3/31", "10.1.2.2", 1},
      {"0.0.0.0/0", "192.168.7.7", 1},     {"0.0.0.0/0", "::1", 0},          {"10.1.2.3/32", "10.1.2.3", 1},
      {"2001:db8::/32", "2001:db8:1::1", 1}, {"2001:db8::/32", "2001:db9::1", 0},
      {"2001:db8::/29", "2001:dbf::1", 1}, {"2001:db8::/29", "2001:dc0::1", 0},
      {"2001:db8::1", "2001:db8::1", 1},   {"2001:db8::1/128", "2001:db8::2", 0},
      {"::/0", "fe80::1", 1},              {"::/0", "10.0.0.1", 0},
      // No family crossing, also not in the IPv4-mapped form.
      {"10.1.2.3", "::ffff:10.1.2.3", 0},  {"::ffff:10.1.2.3", "10.1.2.3", 0},
  };
  for (const auto &c : cases) {
    pbuf_t *list = nullptr;
    accessaddr_parse_to_pbuf(c.entry, &list);
    // Stops here if the entry was not loaded; otherwise the cases that expect 0 would pass merely
    // because the list is empty.
    ASSERT_EQ(pbuf_size(list), 1) << c.entry;
    quz_ipaddr_t client = ip(c.client);
    EXPECT_EQ(ipaccess_isok(list, &client), c.match) << c.entry << " vs " << c.client;
    pbuf_free(list);
  }
}

TEST(IpAccess, WidthsBeyondTheAddressAreRefusedAtLoad)
{
  // The limit depends on the family, 32 or 128. A width that is no number, or missing after the
  // slash, drops the entry as well instead of counting as a full-length address.
  const struct {
    const char *entry;
    int added;
  } cases[] = {{"10.0.0.0/32", 1}, {"10.0.0.0/33", 0},   {"10.0.0.0/200", 0},     {"2001:db8::/128", 1},
               {"2001:db8::/129", 0}, {"10.0.0.0/x", 0}, {"10.0.0.0/", 0}};
  for (const auto &c : cases) {
    pbuf_t *list = nullptr;
    auto lines = captured([&] { accessaddr_parse_to_pbuf(c.entry, &list); });
    EXPECT_EQ(pbuf_size(list), c.added) << c.entry;
    // Compares two truth values: the message must appear for a refused entry and must be absent
    // for an accepted one.
    EXPECT_EQ(any_line(lines, std::string("Invalid format: ") + c.entry), c.added == 0) << c.entry;
    pbuf_free(list);
  }
  pbuf_t *list = ipaccess_createlist();
  // The same limit holds when the width is passed as a number. The size check below shows that the
  // refused call left no entry behind.
  EXPECT_EQ(ipaccess_add(list, "10.0.0.1", 33), -1);
  EXPECT_EQ(ipaccess_add(list, "10.0.0.1", 32), 0);
  EXPECT_EQ(pbuf_size(list), 1);
  pbuf_free(list);
}

// One blank in the value makes blanks the separator for all of it; commas separate only when there
// is none. Two blanks in a row do not disturb the entries after them.
TEST(IpAccess, EntriesAreCutAtBlanksElseAtCommas)
{
  const struct {
    const char *value;
    std::vector<const char *> pass;
    std::vector<const char *> fail;
  } cases[] = {
      {"10.0.0.1 10.0.0.2  10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {}},
      {"10.0.0.1,10.0.0.2,10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {}},
      // The first piece ends at the blank and its width converts up to the
      // comma: 10.0.0.0/8 is added, 11.0.0.1 is lost.
      {"10.0.0.0/8,11.0.0.1 12.0.0.1", {"10.200.0.1", "12.0.0.1"}, {"11.0.0.1"}},
  };
  for (const auto &c : cases) {
    pbuf_t *list = nullptr;
    accessaddr_parse_to_pbuf(c.value, &list);
    for (const char *a : c.pass) {
      quz_ipaddr_t client = ip(a);
      EXPECT_EQ(ipaccess_isok(list, &client), 1) << c.value << " " << a;
    }
    for (const char *a : c.fail) {
      quz_ipaddr_t client = ip(a);
      EXPECT_EQ(ipaccess_isok(list, &client), 0) << c.value << " " << a;
    }
    pbuf_free(list);
  }
}

TEST(IpAccess, GeneralListsAndTheLoopbackException)
{
  quztest::TempConfig config;
  // The deny list names ::1 on purpose, so that the loopback exception and the general deny list
  // contradict each other for one address.
  dynconf3_t *conf = config.build("PERMIT_LOCALHOST=1\nIP_DENY=::1 192.168.0.0/16\nIP_ALLOW=10.0.0.0/8\n");
  ASSERT_NE(conf, nullptr);
  ipaccess_refresh(conf);
  quz_ipaddr_t lo6 = ip("::1");
  quz_ipaddr_t lo4 = ip("127.0.0.1");
  quz_ipaddr_t other = ip("172.16.0.1");
  quz_ipaddr_t inside = ip("10.9.9.9");
  quz_ipaddr_t denied = ip("192.168.1.1");
  // Loopback passes any list, even none, yet IP_DENY still names it.
  EXPECT_EQ(ipaccess_isok(nullptr, &lo6), 1);
  EXPECT_EQ(ipaccess_isok(nullptr, &lo4), 1);
  // A missing list refuses everyone but the permitted loopback addresses.
  EXPECT_EQ(ipaccess_isok(nullptr, &other), 0);
  EXPECT_EQ(ipaccess_globally_denied(&lo6), 1);
  EXPECT_EQ(ipaccess_globally_denied(&denied), 1);
  EXPECT_EQ(ipaccess_globally_denied(&inside), 0);
  EXPECT_EQ(ipaccess_globally_allowed(&inside), 1);
  EXPECT_EQ(ipaccess_globally_allowed(&other), 0);
  dynconf3_discard(conf);

  conf = config.build("IP_DENY=10.0.0.1\n");
  ipaccess_refresh(conf);
  EXPECT_EQ(ipaccess_isok(nullptr, &lo4), 0);
  EXPECT_EQ(ipaccess_globally_denied(&denied), 0);
  dynconf3_discard(conf);
  ipaccess_cleanup();
  // The lookup has to stay callable after the cleanup, and then denies nobody.
  EXPECT_EQ(ipaccess_globally_denied(&denied), 0);
}

// ---- address lists ----

TEST(AddressList, FileLinesActionsAndTypes)
{
  quztest::TempConfig config;
  // A tab ends the address, so "555 REJECT" without one is an address containing a blank, with the
  // default action REJECT. After the tab, blanks may also separate action and user type, and the
  // type is read in either case.
  config.write("black.txt", "# numbers we refuse\n"
                            "111\n"
                            "222\tLOG\n"
                            "333\tOK\n"
                            "444\tREJECT\tdestaddr\n"
                            "555 REJECT\n"
                            "666\tREJECT weird\n"
                            "49*\tLOG\n"
                            "777\tREJECT   DESTADDR\n");
  acl_t *acl = nullptr;
  auto lines = captured([&] { acl = acl_load("black.txt", ACL_TYPE_BLACK); });
  ASSERT_NE(acl, nullptr);
  EXPECT_TRUE(any_line(lines, "Invalid action `OK' for address `333' forcing REJECT"));
  EXPECT_TRUE(any_line(lines, "Invalid usertype `weird' for address `666' forcing SOURCEADDR"));
  // An entry answers only for its own user type: 444 is listed as a destination, so asking for it
  // as a source finds nothing. 4917000 is found through the wildcard 49*.
  const struct {
    const char *address;
    int type;
    acl_action_t action;
  } cases[] = {
      {"111", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT}, {"222", ACL_USER_SOURCEADDR, ACL_ACCESS_LOG},
      {"333", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT}, {"444", ACL_USER_DESTADDR, ACL_ACCESS_REJECT},
      {"444", ACL_USER_SOURCEADDR, ACL_ACCESS_NONE},   {"555 REJECT", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
      {"555", ACL_USER_SOURCEADDR, ACL_ACCESS_NONE},   {"666", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
      {"4917000", ACL_USER_SOURCEADDR, ACL_ACCESS_LOG}, {"777", ACL_USER_DESTADDR, ACL_ACCESS_REJECT},
      {"888", ACL_USER_DESTADDR, ACL_ACCESS_NONE},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xacl_get(acl, c.address, c.type), c.action) << c.address << " type " << c.type;
  EXPECT_EQ(xacl_get(acl, nullptr, 0), ACL_ACCESS_NONE);
  EXPECT_EQ(xacl_get(nullptr, "111", 0), ACL_ACCESS_NONE);
  acl_destroy(acl);

  EXPECT_EQ(acl_load(nullptr, ACL_TYPE_BLACK), nullptr);
  // A file that cannot be found still gives a list, an empty one, while a null file name gives no
  // list at all.
  acl = acl_load("missing.txt", ACL_TYPE_WHITE);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(xacl_get(acl, "1", ACL_USER_SOURCEADDR), ACL_ACCESS_NONE);
  acl_destroy(acl);
}

TEST(AddressList, FirstEntryInFileOrderDecides)
{
  acl_t *acl = acl_create(ACL_TYPE_WHITE);
  // A group of plain addresses, a wildcard, then a second group.
  acl_add(acl, "4911", ACL_ACCESS_OK, 0);
  acl_add(acl, "4912", ACL_ACCESS_LOG, 0);
  acl_add(acl, "4911", ACL_ACCESS_LOG, 0); // same group: replaces
  // The pattern takes exactly four characters. 4913 and 4921 match it before their own OK entries
  // in the later group are reached, 4931 fails at the third character, and 49111 is one too long.
  acl_add(acl, "49[12]?", ACL_ACCESS_REJECT, 0);
  acl_add(acl, "4913", ACL_ACCESS_OK, 0);
  acl_add(acl, "4921", ACL_ACCESS_OK, 0);
  const struct {
    const char *address;
    acl_action_t action;
  } cases[] = {{"4911", ACL_ACCESS_LOG},    {"4912", ACL_ACCESS_LOG}, {"4913", ACL_ACCESS_REJECT},
               {"4921", ACL_ACCESS_REJECT}, {"4931", ACL_ACCESS_NONE}, {"49111", ACL_ACCESS_NONE}};
  for (const auto &c : cases)
    EXPECT_EQ(xacl_get(acl, c.address, ACL_USER_SOURCEADDR), c.action) << c.address;
  // Only source entries: destinations are not restricted by it.
  EXPECT_EQ(xacl_get(acl, "4931", ACL_USER_DESTADDR), ACL_ACCESS_OK);
  acl_destroy(acl);
}

// One row of the order test: what each list says about 4711, and the result expected from
// security_docheck, 1 for pass and 3 for reject. Black lists have no presence flag because the
// test creates both every time.
struct Lists {
  acl_action_t conn_black, gen_black, conn_white, gen_white; // NONE: no entry
  bool has_conn_white, has_gen_white;
  int expect;
};

// Returns null for a list that is not configured. For ACL_ACCESS_NONE the list exists but holds an
// unrelated source entry, so it restricts sources without naming 4711. The caller owns the result.
acl_t *one(int type, acl_action_t action, bool present)
{
  if (!present)
    return nullptr;
  acl_t *acl = acl_create(type);
  if (action != ACL_ACCESS_NONE)
    acl_add(acl, "4711", action, ACL_USER_SOURCEADDR);
  else
    acl_add(acl, "other", ACL_ACCESS_OK, ACL_USER_SOURCEADDR);
  return acl;
}

TEST(AddressList, OrderOfTheFourLists)
{
  const auto N = ACL_ACCESS_NONE, O = ACL_ACCESS_OK, L = ACL_ACCESS_LOG, R = ACL_ACCESS_REJECT;
  // LOG on a black list does not end the check, so a later list can still reject. When both white
  // lists exist, the address must pass both.
  const Lists cases[] = {
      {N, N, N, N, false, false, 1}, // nothing configured
      {R, N, N, N, false, false, 3}, // connector black list rejects
      {N, R, N, N, false, false, 3}, // general black list rejects
      {L, N, N, O, false, true, 1},  // logged by the connector black list, allowed
      {L, R, N, N, false, false, 3}, // a later rejection wins
      {N, N, N, N, true, false, 3},  // not on the connector white list
      {N, N, O, N, true, false, 1},
      {N, N, L, N, true, false, 1},
      {N, N, R, N, true, false, 3},
      {N, N, O, N, true, true, 3},   // not on the general white list
      {N, N, O, L, true, true, 1},
      {N, N, O, R, true, true, 3},
      {N, N, N, O, false, true, 1},  // no connector white list: the general one decides
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Lists &c = cases[i];
    connector_t conn{};
    char name[] = "smsc";
    conn.name = name;
    connectorchild_t cc{};
    cc.connector = &conn;
    conn.aclblack = one(ACL_TYPE_BLACK, c.conn_black, true);
    acl_t *general_black = one(ACL_TYPE_BLACK, c.gen_black, true);
    conn.aclwhite = one(ACL_TYPE_WHITE, c.conn_white, c.has_conn_white);
    // The general lists are handed over here and not destroyed by the test, unlike the connector's
    // own two below.
    acl_set_lists(general_black, one(ACL_TYPE_WHITE, c.gen_white, c.has_gen_white));
    EXPECT_EQ(security_docheck(&cc, "4711", ACL_USER_SOURCEADDR), c.expect) << "case " << i;
    // An empty address is not looked up.
    EXPECT_EQ(security_docheck(&cc, "", ACL_USER_SOURCEADDR), 1) << "case " << i;
    acl_destroy(conn.aclblack);
    // Null in the rows without a connector white list, so acl_destroy has to accept that.
    acl_destroy(conn.aclwhite);
    // Takes the general lists out again, so that the next row or test does not inherit them.
    acl_set_lists(nullptr, nullptr);
  }
}

TEST(AddressList, EmptyGeneralWhiteListRejectsAll)
{
  quztest::TempConfig config;
  config.write("white.txt", "# nobody yet\n");
  dynconf3_t *conf = config.build("WHITELIST=white.txt\n");
  ASSERT_NE(conf, nullptr);
  acl_refresh(conf);
  // The configuration goes before the checks: the loaded lists must not depend on it.
  dynconf3_discard(conf);
  refobj_t *white_hold = nullptr, *black_hold = nullptr;
  const acl_t *white = acl_whitelist_hold(&white_hold);
  const acl_t *black = acl_blacklist_hold(&black_hold);
  // The holds can be released this early because the two pointers are afterwards only compared
  // with null, not read through.
  refobj_release(black_hold);
  refobj_release(white_hold);
  ASSERT_NE(white, nullptr);
  EXPECT_EQ(black, nullptr);
  // Without a connector only the general lists are asked. A white list with no entries restricts
  // destinations too, whereas one with source entries only lets them through.
  EXPECT_EQ(security_docheck(nullptr, "4711", ACL_USER_DESTADDR), 3);
  acl_set_lists(nullptr, nullptr);
}

} // namespace
