// Address rewriting: the outgoing and incoming rules of connectors built
// from configuration, in their fixed order, and masquerading there and
// back.
#include <string>

#include "accessuser.h"
#include "connector_fixture.h"
#include "queuetype.h"

namespace {

using quztest::ConnectorTest;
using quztest::section;

// Runs addresses through connectors built from configuration text and compares the results with
// tables of expected values. Outgoing cases put the addresses into an entry and read the rewritten
// ones from two buffers with connector_getaddresses; incoming cases pass raw text to
// connector_setaddresses and read back what it stored in the entry. The later tests change one
// circumstance each: the protocol, the logged-in user, a masquerading key, or a direct call of the
// shared formatting step. Every table case builds its own connector and clears it again, so no
// rule carries over to the next.
const char *const kOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";
const char *const kIn = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=0.0.0.0:0\nINSTANCES=1\n";

std::string text(const vbuf_t *v)
{
  return std::string(vbuf_notnull(v), (size_t)vbuf_length(v));
}

std::string option(const QE *qe, int key)
{
  const char *t = qe_option_get(qe, key);
  return t != nullptr ? t : "<none>";
}

class Rewrite : public ConnectorTest {
protected:
  // Hides the fixture's function of the same name to give a choice of connector name. It uses the
  // first child if the pass has already made one, since a second would be an extra instance. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value; callers
  // test for NULL.
  connectorchild_t *instance(const std::string &body, const std::string &name = "c")
  {
    std::vector<std::string> logged;
    EXPECT_EQ(pass(section(name, body), 0, 0, &logged), 0) << join(logged);
    connector_t *c = connector_getbyname(name.c_str());
    EXPECT_NE(c, nullptr) << body;
    if (c == nullptr)
      return nullptr;
    connectorchild_t *cc = connector_getchild(c, 0);
    return cc != nullptr ? cc : connector_createchild(c);
  }
};

TEST_F(Rewrite, OutgoingRulesInTheirOrder)
{
  // Some rows show the order by their result. 0046123 loses 00 and then gains +, giving +46123.
  // 0701 becomes 46701 by the first replacement and +46701 by the second. 46701 gets its + first,
  // so the substitution finds +46 and leaves 0701; run earlier, it would not match.
  struct Case {
    const char *what;
    std::string settings;
    const char *source; // NULL: no SOURCEADDR option
    const char *dest;
    int msgtype;
    // 8 is the refusal for an empty destination. Message types 13, 14 and 18 may go without one
    // and return 0.
    int rc;
    const char *want_source;
    const char *want_dest;
  } cases[] = {
      {"remove then require", "REMOVEPREFIX=00\nREQUIREPREFIX=+\n", "123", "0046123", 1, 0, "123", "+46123"},
      {"required prefix present", "REMOVEPREFIX=00\nREQUIREPREFIX=+\n", "123", "+46123", 1, 0, "123", "+46123"},
      {"forced destination", "FORCE_DESTADDR=999\n", "123", "0046123", 1, 0, "123", "999"},
      {"forced empty source", "FORCE_SOURCEADDR=\n", "123", "46", 1, 0, "", "46"},
      {"default source fills the empty one", "DEFAULT_SOURCEADDR=MyCo\n", nullptr, "46", 1, 0, "MyCo", "46"},
      {"default source leaves a given one", "DEFAULT_SOURCEADDR=MyCo\n", "123", "46", 1, 0, "123", "46"},
      {"replacements see each other's result", "REPLACEPREFIX=0/46,46/+46\n", "123", "0701", 1, 0, "123",
       "+46701"},
      {"replacement with empty old part", "REPLACEPREFIX=/9\n", "123", "46", 1, 0, "123", "946"},
      {"source prefixes", "REMOVEPREFIX_SOURCEADDR=+\nREQUIREPREFIX_SOURCEADDR=00\n", "+46123", "46", 1, 0,
       "0046123", "46"},
      {"substitution last", "REQUIREPREFIX=+\nREGEXP_DESTADDR=s/^\\+46/0/\n", "1", "46701", 1, 0, "1", "0701"},
      {"mail address sent as text", "", "bob@example.com", "ann@example.com", 6, 0, "bob", "ann"},
      {"mail address on a mail connector", "DEFAULT_MSGTYPE=EMAIL\n", "bob@example.com", "ann@example.com", 6, 0,
       "bob@example.com", "ann@example.com"},
      {"empty destination refused", "", "1", "", 1, 8, nullptr, nullptr},
      {"empty destination of a query", "", "1", "", 13, 0, "1", ""},
      {"empty destination of a delete", "", "1", "", 14, 0, "1", ""},
      {"empty destination of a login", "", "1", "", 18, 0, "1", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    connectorchild_t *cc = instance(std::string(kOut) + c.settings);
    ASSERT_NE(cc, nullptr);
    QE *qe = qe_create();
    if (c.source != nullptr)
      qe_option_add(qe, YRP_KEY_SOURCEADDR, c.source);
    // An empty destination in the table means that the option is left out, so those rows test a
    // missing address.
    if (c.dest[0] != '\0')
      qe_option_add(qe, YRP_KEY_DESTADDR, c.dest);
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, c.msgtype);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    EXPECT_EQ(connector_getaddresses(cc, qe, &src, &dst), c.rc);
    // Refused rows have NULL as their expected texts, and comparing a std::string with a NULL
    // pointer is undefined, so this guard must stay.
    if (c.rc == 0) {
      EXPECT_EQ(text(&src), c.want_source);
      EXPECT_EQ(text(&dst), c.want_dest);
    }
    // Sending leaves the entry's own options alone.
    EXPECT_EQ(option(qe, YRP_KEY_DESTADDR), c.dest[0] != '\0' ? c.dest : "<none>");
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_free0(qe);
    // All cases use the name "c", so the old connector has to go before the next configuration is
    // applied. After this cc is dangling and must not be used.
    connectors_clear();
  }
}

TEST_F(Rewrite, DestinationOnlyAndPapDestination)
{
  connectorchild_t *cc = instance(std::string(kOut) + "FORCE_SOURCEADDR=1\n");
  ASSERT_NE(cc, nullptr);
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_DESTADDR, "46");
  qe_option_add(qe, YRP_KEY_MMSDESTADDR, "+46701/TYPE=PLMN");
  vbuf_t dst;
  vbuf_init0(&dst);
  // Passing no source buffer asks for the destination alone, and the forced source set above must
  // not get in the way.
  EXPECT_EQ(connector_getaddresses(cc, qe, nullptr, &dst), 0);
  EXPECT_EQ(text(&dst), "46");
  // A PAP connector addresses the push by the MMS destination.
  cc->connector->protocol = PROTOCOL_PAP;
  // The buffer still holds "46" from the first call. The expected text shows that the result
  // replaces the old content and is not appended to it.
  EXPECT_EQ(connector_getaddresses(cc, qe, nullptr, &dst), 0);
  EXPECT_EQ(text(&dst), "+46701/TYPE=PLMN");
  vbuf_freeptr(&dst);
  qe_free0(qe);
}

TEST_F(Rewrite, IncomingRulesAndStoredAddresses)
{
  // The forced field is about the source alone: a forced destination leaves it at 0. Where a
  // forced and a default source are both set, the forced one wins.
  struct Case {
    const char *what;
    std::string settings;
    const char *source;
    const char *dest;
    int msgtype;
    int rc;
    int forced;
    const char *want_source; // "<none>" when not stored
    const char *want_dest;
  } cases[] = {
      {"default source", "DEFAULT_SOURCEADDR_IN=4711\n", "", "46", 1, 0, 0, "4711", "46"},
      {"forced source", "FORCE_SOURCEADDR_IN=4711\nDEFAULT_SOURCEADDR_IN=1\n", "123", "46", 1, 0, 1, "4711", "46"},
      {"forced destination", "FORCE_DESTADDR_IN=100\n", "123", "46", 1, 0, 0, "123", "100"},
      {"replacement lists", "REPLACEPREFIX_IN=0/46\nREPLACEPREFIX_SOURCEADDR_IN=0/+46\n", "0701", "0702", 1, 0, 0,
       "+46701", "46702"},
      {"substitutions", "REGEXP_SOURCEADDR_IN=s/@.*//\nREGEXP_DESTADDR_IN=s/^0/46/\n", "bob@example.com", "0701",
       1, 0, 0, "bob", "46701"},
      {"pattern matches", "VALID_DESTADDR_IN=46[0-9]+\n", "1", "46701", 1, 0, 0, "1", "46701"},
      {"pattern refuses", "VALID_DESTADDR_IN=46[0-9]+\n", "1", "47701", 1, 8, 0, nullptr, nullptr},
      {"empty destination refused", "", "1", "", 1, 8, 0, nullptr, nullptr},
      {"query without destination", "", "1", "", 13, 0, 0, "1", "<none>"},
      {"delete without destination", "", "1", "", 14, 0, 0, "1", "<none>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    connectorchild_t *cc = instance(std::string(kIn) + c.settings);
    ASSERT_NE(cc, nullptr);
    QE *qe = qe_create();
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, c.msgtype);
    // Starts at -1, a value no row expects, so a call that leaves it unset is noticed.
    int forced = -1;
    EXPECT_EQ(connector_setaddresses(cc, qe, c.source, c.dest, &forced), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(forced, c.forced);
      EXPECT_EQ(option(qe, YRP_KEY_SOURCEADDR), c.want_source);
      EXPECT_EQ(option(qe, YRP_KEY_DESTADDR), c.want_dest);
      // The original addresses are stored as received, before any rule: in the first case the
      // source becomes 4711 while its original stays absent, because an empty address is not
      // stored.
      EXPECT_EQ(option(qe, YRP_KEY_ORIGSOURCEADDR), c.source[0] != '\0' ? c.source : "<none>");
      EXPECT_EQ(option(qe, YRP_KEY_ORIGDESTADDR), c.dest[0] != '\0' ? c.dest : "<none>");
    }
    qe_free0(qe);
    connectors_clear();
  }
}

TEST_F(Rewrite, LoggedInUsersForcedSourceWins)
{
  connectorchild_t *cc = instance(std::string(kIn) + "FORCE_SOURCEADDR_IN=4711\n");
  ASSERT_NE(cc, nullptr);
  accessuser_t au{};
  // Writable arrays, because the user record takes plain char pointers. The record borrows them,
  // and nothing here may free them.
  char name[] = "alice", forced_source[] = "ALICE";
  au.user = name;
  au.forcesourceaddr = forced_source;
  cc->au = &au;
  QE *qe = qe_create();
  int forced = 0;
  EXPECT_EQ(connector_setaddresses(cc, qe, "123", "46", &forced), 0);
  EXPECT_EQ(forced, 1);
  EXPECT_EQ(option(qe, YRP_KEY_SOURCEADDR), "ALICE");
  // The record is on this function's stack and the instance lives on until teardown, so the
  // pointer has to be taken back first.
  cc->au = nullptr;
  qe_free0(qe);
}

// Outgoing sources are masqueraded behind their first digits; a connector
// with the same key turns a reply's destination back.
TEST_F(Rewrite, MasqueradingThereAndBack)
{
  std::string cfg = section("out", std::string(kOut) + "MASQUERADE=ABCDE:3\n") +
                    section("in", std::string(kIn) + "MASQUERADE=ABCDE:3\n");
  ASSERT_EQ(pass(cfg), 0);
  connector_t *out = connector_getbyname("out");
  connector_t *in = connector_getbyname("in");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  // Takes the existing child where there is one, so neither connector ends up with two instances.
  connectorchild_t *occ = connector_getchild(out, 0) ? connector_getchild(out, 0) : connector_createchild(out);
  connectorchild_t *icc = connector_getchild(in, 0) ? connector_getchild(in, 0) : connector_createchild(in);

  // The digits behind the clear 467 are the hard part. The first two numbers continue with a 0
  // that has to survive the round trip, one of them is 22 digits long, and the last has a single
  // digit left to hide.
  for (const char *number : {"46701234567", "4670123456789012345678", "4671"}) {
    SCOPED_TRACE(number);
    QE *qe = qe_create();
    qe_option_add(qe, YRP_KEY_SOURCEADDR, number);
    // Needed although the test is about the source: without a destination the call would be
    // refused.
    qe_option_add(qe, YRP_KEY_DESTADDR, "46");
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    ASSERT_EQ(connector_getaddresses(occ, qe, &src, &dst), 0);
    std::string masked = text(&src);
    EXPECT_EQ(masked.substr(0, 3), "467");
    EXPECT_NE(masked, number);
    qe_free0(qe);

    QE *reply = qe_create();
    int forced = 0;
    // The masked source comes back as the destination of a reply, which is the side an incoming
    // connector unmasks.
    ASSERT_EQ(connector_setaddresses(icc, reply, "123", masked.c_str(), &forced), 0);
    EXPECT_EQ(option(reply, YRP_KEY_DESTADDR), number);
    qe_free0(reply);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
  }

  // Addresses no longer than the clear prefix stay as they are.
  vbuf_t shortaddr;
  vbuf_init0(&shortaddr);
  vbuf_append(&shortaddr, "467");
  // Three characters with three kept clear leave nothing to hide.
  qe_masq(out, &shortaddr);
  EXPECT_EQ(text(&shortaddr), "467");
  // Something that is not a masqueraded number is left alone (and logged).
  vbuf_t junk;
  vbuf_init0(&junk);
  vbuf_append(&junk, "467abc");
  qe_unmasq(in, &junk);
  EXPECT_EQ(text(&junk), "467abc");
  vbuf_freeptr(&shortaddr);
  vbuf_freeptr(&junk);
}

TEST_F(Rewrite, CommonStepDirectly)
{
  connectorchild_t *cc = instance(std::string(kOut) + "REMOVEPREFIX=00\nREQUIREPREFIX=+\n");
  ASSERT_NE(cc, nullptr);
  vbuf_t a;
  vbuf_init0(&a);
  // A forced address, even an empty one, replaces the address; nothing
  // else applies to an empty result.
  vbuf_append(&a, "0046");
  // The default "x" must not fill the gap either: an empty forced address counts as set, so the
  // result stays empty and gets no +.
  connector_formataddr(cc->connector, 1, "", "x", &a, YRP_KEY_REMOVEPREFIX, nullptr, YRP_KEY_REQUIREPREFIX, nullptr);
  EXPECT_EQ(text(&a), "");
  // The address is empty from the call before, so the default steps in and then passes through the
  // rules like a given address: 0099, 99, +99.
  connector_formataddr(cc->connector, 1, nullptr, "0099", &a, YRP_KEY_REMOVEPREFIX, nullptr, YRP_KEY_REQUIREPREFIX,
                       nullptr);
  EXPECT_EQ(text(&a), "+99");
  // A prefix as long as the whole address empties it, then the required
  // prefix comes in front.
  vbuf_truncateat(&a, a.ptr);
  // The emptiness check comes before the prefix rules and is not repeated after them. An address
  // that starts empty stays empty, but one emptied by the removal still gets its +.
  vbuf_append(&a, "00");
  connector_formataddr(cc->connector, 1, nullptr, nullptr, &a, YRP_KEY_REMOVEPREFIX, nullptr, YRP_KEY_REQUIREPREFIX,
                       nullptr);
  EXPECT_EQ(text(&a), "+");
  vbuf_freeptr(&a);
}

} // namespace
