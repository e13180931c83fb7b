// The session proxy: pairing of client sessions with free instances of
// the outgoing proxy connectors (single, round robin, MULTI), the choice
// of partner for relayed operations, login and logout fan-out, the
// slaves' transaction-number maps, and a partner that goes away with
// answers outstanding.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "accessuser.h"
#include "connector_fixture.h"
#include "connector_proxy.h"
#include "cond.h"
#include "csm.h"
#include "queues.h"
#include "queuetype.h"
#include "xtime.h"

namespace {

// What the "driver" answered the clients.
struct Answers {
  std::vector<std::pair<int, int>> login;  // instance, trn
  std::vector<std::pair<int, int>> logout; // instance, trn
  std::vector<std::pair<int, int>> error;  // instance, trn
  // Runs parallel to login: on_login appends to both, so index 0 here belongs to login[0]. False
  // is recorded as well when the answer brought no entry.
  std::vector<bool> login_flagged_nostore;
};
// The callbacks get no context argument of their own, so they collect here. SetUp replaces the
// whole struct, which keeps the answers of one test out of the next.
Answers answers;

// Handed to proxy_login as the driver's way to answer a client. cc is the client's session and trn
// the number the client used. The entry belongs to the callback, which has to free it; it may be
// null.
void on_login(connectorchild_t *cc, QE *qe, int trn)
{
  answers.login.emplace_back(cc->instance, trn);
  // The flag must be read before the entry is freed below.
  answers.login_flagged_nostore.push_back(qe != nullptr && (qe->flags & QE_FLAG_NOSTORE) != 0);
  if (qe != nullptr)
    qe_free2(qe, 0);
}

void on_logout(connectorchild_t *cc, QE *qe, int trn)
{
  answers.logout.emplace_back(cc->instance, trn);
  if (qe != nullptr)
    qe_free2(qe, 0);
}

// An error answer carries no entry, only the client's number to release. Unlike the other two
// callbacks it is not passed to a call; a test sets it in proxyinfo->post_error_response itself.
void on_error(connectorchild_t *cc, int trn)
{
  answers.error.emplace_back(cc->instance, trn);
}

// A bare entry whose creation time lies ten seconds back. It has no user name, which matters for
// logins: proxy_login forwards such an entry without a users list, but refuses one that names a
// user.
QE *entry(int64_t id)
{
  QE *qe = qe_create_at(xgetsecs2(__func__) - 10);
  qe_setid(qe, id, nullptr);
  return qe;
}

// The tests play both ends themselves: they call proxy_login and proxy_logout as the client's
// driver would, and proxy_login_reply and proxy_logout_reply as the partners' sessions would.
// Every step therefore runs in a fixed order on the test's own thread.
class ConnectorProxy : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    quztest::ConnectorTest::SetUp();
    answers = Answers();
  }

  // Builds a registered connector with its instances already created, so that kid(c, 0) to kid(c,
  // instances - 1) can be used at once. The proxy setting, such as "out1,out2/LB", is parsed
  // before the connector is added; without one, proxies stays as connector_create left it.
  connector_t *make(const char *name, int type, int instances, const char *proxy = nullptr)
  {
    connector_t *c = connector_create(name);
    c->type = type;
    c->protocol = PROTOCOL_SMPP;
    c->instances = instances;
    if (proxy != nullptr)
      c->proxies = proxy_parse(proxy);
    connector_add(c);
    for (int i = 0; i < instances; i++)
      connector_createchild(c);
    return c;
  }

  static connectorchild_t *kid(connector_t *c, int i) { return connector_getchild(c, i); }

  // The partners of cc as "name,instance" texts.
  static std::vector<std::string> partners(connectorchild_t *cc)
  {
    std::vector<std::string> out;
    // The list is the caller's to free, but the sessions in it are not. The tests compare its
    // order too: for "out1 out2/MULTI" they expect out1 before out2.
    pbuf_t *list = proxy_get_proxy_ccs(cc);
    for (int i = 0; i < pbuf_size(list); i++) {
      auto *p = static_cast<connectorchild_t *>(pbuf_getat(list, i));
      out.push_back(std::string(p->connector->name) + "," + std::to_string(p->instance));
    }
    pbuf_free(list);
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(ConnectorProxy, SinglePairingIsSymmetricAndReservesTheSlave)
{
  connector_t *out = make("out1", CONNECTOR_TYPE_OUTGOING, 2);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1");
  connectorchild_t *master = kid(in, 0);

  // A result of 1 means the session may go on. Pairing alone puts the client's side in
  // PROXY_CONNECTED, while the slave stays in PROXY_CONNECTING until proxy_login_reply reports a
  // successful login.
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  EXPECT_EQ(cc_getproxystate(master), PROXY_CONNECTED);
  EXPECT_EQ(cc_getproxystate(kid(out, 0)), PROXY_CONNECTING);
  EXPECT_EQ(partners(master), Names({"out1,0"}));
  EXPECT_EQ(partners(kid(out, 0)), Names({"in,0"}));

  // A second client gets the next free instance; a third finds none.
  connectorchild_t *second = connector_createchild(in);
  // out1 has two instances, 0 for the master and 1 for the second client, so this session must
  // come away with result 0 and no partner.
  connectorchild_t *third = connector_createchild(in);
  ASSERT_EQ(connector_getproxyinstance(second), 1);
  EXPECT_EQ(partners(second), Names({"out1,1"}));
  std::vector<std::string> logged = quztest::captured([&] { EXPECT_EQ(connector_getproxyinstance(third), 0); });
  EXPECT_TRUE(any_contains(logged, "can't find free proxy instance on connector out1")) << join(logged);
  EXPECT_TRUE(partners(third).empty());
}

TEST_F(ConnectorProxy, RoundRobinAlternatesAndPlainListStaysOnTheFirst)
{
  struct {
    const char *setting;
    Names expect;
  } cases[] = {
      {"out1,out2/LB", {"out1", "out2", "out1", "out2"}},
      {"out1,out2", {"out1", "out1", "out1", "out1"}},
      {"gone,out2", {"out2", "out2", "out2", "out2"}}, // an unknown name is skipped
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.setting);
    // Four instances on each side let all four clients fit on out1 alone. The plain list thus
    // stays there by choice, and a switch to out2 under /LB is not caused by a lack of free
    // instances.
    connector_t *o1 = make("out1", CONNECTOR_TYPE_OUTGOING, 4);
    connector_t *o2 = make("out2", CONNECTOR_TYPE_OUTGOING, 4);
    connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 4, tc.setting);
    (void)o1;
    (void)o2;
    Names got;
    quztest::captured([&] {
      for (int i = 0; i < 4; i++) {
        // A failed ASSERT leaves only the lambda, not the test. The comparison of got with the
        // expected names then still fails, because the list is too short.
        ASSERT_EQ(connector_getproxyinstance(kid(in, i)), 1);
        connectorchild_t *partner = connector_getmyproxycc(kid(in, i));
        ASSERT_NE(partner, nullptr);
        got.push_back(partner->connector->name);
      }
    });
    EXPECT_EQ(got, tc.expect);
    // The next row uses the names out1, out2 and in again, so the fixture is reset by hand. The
    // SetUp after the last row leaves a fresh state for the TearDown that gtest runs itself.
    TearDown();
    SetUp();
  }
}

TEST_F(ConnectorProxy, MultiPairsWithEveryConnectorThatHasAFreeInstance)
{
  make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  make("out2", CONNECTOR_TYPE_OUTGOING, 1);
  // One client session takes an instance from each listed connector. With one instance per
  // connector, the first client uses up both and the second finds none.
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 2, "out1 out2/MULTI");
  ASSERT_EQ(connector_getproxyinstance(kid(in, 0)), 1);
  EXPECT_EQ(partners(kid(in, 0)), Names({"out1,0", "out2,0"}));
  // Nobody is free any more: MULTI still pairs (with nothing).
  EXPECT_EQ(connector_getproxyinstance(kid(in, 1)), 1);
  EXPECT_TRUE(partners(kid(in, 1)).empty());
}

TEST_F(ConnectorProxy, PartnerChoiceRoundRobinStickyAndByMessageIdPrefix)
{
  connector_t *o1 = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *o2 = make("out2", CONNECTOR_TYPE_OUTGOING, 1);
  o2->messageid_prefix = xstrdup("B-");
  // Only out2 has a message id prefix, so below "B-12345" leads to it while "A-12345" matches no
  // partner.
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1 out2/MULTI");
  connectorchild_t *master = kid(in, 0);
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  // Partners take part once their login succeeded (or is under way).
  proxy_login_reply(kid(o1, 0), nullptr, 0);
  proxy_login_reply(kid(o2, 0), nullptr, 0);

  // Asks for the partner of one message. A negative mms leaves the option out, 0 or more sets it.
  // The chosen instance comes back through the pointer and is joined to the name, as in "out1,0".
  auto next = [&](int mms) {
    QE *qe = entry(1);
    if (mms >= 0)
      qe_option_addint(qe, YRP_KEY_MMS, mms);
    int instance = -1;
    connector_t *c = proxy_nextroutingtarget(master, qe, &instance, nullptr);
    qe_free2(qe, 0);
    return std::string(connector_getname(c)) + "," + std::to_string(instance);
  };
  // Which partner starts is left open, so later results are compared with these two. If the calls
  // give A and B, the value 1 stays on B twice, and 0 gives A: the turn moves with the call that
  // carries 0, not with the one after it.
  std::string first = next(-1);
  std::string second = next(-1);
  EXPECT_NE(first, second); // round robin over the two
  EXPECT_EQ(next(1), second); // more messages to come: the same partner
  EXPECT_EQ(next(1), second);
  EXPECT_EQ(next(0), first);  // the last part ends the stickiness

  // A wanted connector wins; a message id with a partner's prefix names it.
  int instance = -1;
  EXPECT_EQ(proxy_nextroutingtarget(master, nullptr, &instance, o1), o1);
  EXPECT_EQ(proxy_get_for_messageid(master, "B-12345"), o2);
  EXPECT_EQ(proxy_get_for_messageid(master, "A-12345"), nullptr);
  EXPECT_EQ(proxy_get_for_messageid(master, nullptr), nullptr);

  // A disconnecting partner is not chosen.
  cc_setproxyflag(kid(o1, 0), PROXYF_DISCONNECTING);
  // Alternating over two partners would reach out1 at least once in three calls, so a single call
  // would not prove enough.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(next(-1), "out2,0");
}

TEST_F(ConnectorProxy, TransactionNumbersMapBothWays)
{
  connector_t *out = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1");
  connectorchild_t *master = kid(in, 0);
  connectorchild_t *slave = kid(out, 0);
  ASSERT_EQ(connector_getproxyinstance(master), 1);

  // The client's 7 goes out as the centre session's 4711 and comes back as 7.
  EXPECT_EQ(proxy_trnmap_add(slave, 4711, 7, master), 0);
  // The rejected 8 must not replace the 7 stored under 4711; the take below checks that by
  // expecting 7.
  EXPECT_EQ(proxy_trnmap_add(slave, 4711, 8, master), -1); // in use: unchanged
  // The key is the slave's number, so the client's 7 may stand under 4711 and 4712 at the same
  // time.
  EXPECT_EQ(proxy_trnmap_add(slave, 4712, 7, master), 0);  // the client may reuse its numbers
  EXPECT_EQ(proxy_trnmap_count(slave), 2);
  // Taking removes the record from the map and hands it to the caller, who frees it with
  // proxytrninfo_free.
  proxytrninfo_t *t = proxy_trnmap_take(slave, 4711);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->trn, 7);
  EXPECT_EQ(t->entryinfo->connector, in);
  EXPECT_EQ(t->entryinfo->instance, 0);
  proxytrninfo_free(t);
  EXPECT_EQ(proxy_trnmap_take(slave, 4711), nullptr); // answered once only
  EXPECT_EQ(proxy_trnmap_count(slave), 1);
  // Numbers above 2^31 (SMPP allows them) are keys like any other.
  EXPECT_EQ(proxy_trnmap_add(slave, static_cast<int>(0x80000001u), 9, master), 0);
  // As a 32-bit int this key is negative, -2147483647, so the map must not treat negative numbers
  // as invalid or absent.
  t = proxy_trnmap_take(slave, static_cast<int>(0x80000001u));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->trn, 9);
  proxytrninfo_free(t);
  // What is left is freed with the instance (the sanitizer checks).
}

TEST_F(ConnectorProxy, OnlyTheFirstLoginAnswerReachesTheClient)
{
  connector_t *o1 = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *o2 = make("out2", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1 out2/MULTI");
  connectorchild_t *master = kid(in, 0);
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  ASSERT_EQ(proxy_login(master, entry(100), 7, on_login), 0);
  EXPECT_EQ(connector_queuesize(o1, 0, 0), 1); // the login went to both
  EXPECT_EQ(connector_queuesize(o2, 0, 0), 1);

  // out2 answers before out1, against the order in the setting, so it is the first answer to
  // arrive that counts. The last argument 0 stands for a successful login.
  proxy_login_reply(kid(o2, 0), entry(101), 0);
  proxy_login_reply(kid(o1, 0), entry(102), 0);
  ASSERT_EQ(answers.login.size(), 1u);
  // Instance 0 of the client connector, with the number 7 that was given to proxy_login.
  EXPECT_EQ(answers.login[0], std::make_pair(0, 7));
  EXPECT_TRUE(answers.login_flagged_nostore[0]);
  // Both slaves are logged in, including out1, whose answer was not passed on.
  EXPECT_EQ(cc_getproxystate(kid(o1, 0)), PROXY_SLAVE);
  EXPECT_EQ(cc_getproxystate(kid(o2, 0)), PROXY_SLAVE);

  // The login is kept for the session, never to be stored.
  ASSERT_NE(master->proxyinfo->login_qe, nullptr);
  EXPECT_NE(master->proxyinfo->login_qe->flags & QE_FLAG_NOSTORE, 0);
}

TEST_F(ConnectorProxy, AFatalLoginAnswerMarksTheClientDisconnecting)
{
  connector_t *out = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1");
  connectorchild_t *master = kid(in, 0);
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  ASSERT_EQ(proxy_login(master, entry(100), 3, on_login), 0);
  // The last argument 1 makes the answer a fatal one: the slave does not become PROXY_SLAVE, and
  // the client's session is marked to end.
  proxy_login_reply(kid(out, 0), entry(101), 1);
  ASSERT_EQ(answers.login.size(), 1u); // the client still hears the refusal
  EXPECT_NE(cc_getproxyflags(master) & PROXYF_DISCONNECTING, 0);
  EXPECT_EQ(cc_getproxystate(kid(out, 0)), PROXY_CONNECTING);
}

TEST_F(ConnectorProxy, ARefusedClientLoginForwardsNothing)
{
  connector_t *out = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1");
  // mkstemp writes the final name into this buffer, so it must be an array and not a pointer to a
  // literal.
  char path[] = "/tmp/quz-proxy-users-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char users[] = "client secret\n";
  // The terminating zero is left out: sizeof users is 15, and the file gets the 14 characters of
  // the line.
  ASSERT_EQ(write(fd, users, sizeof users - 1), static_cast<ssize_t>(sizeof users - 1));
  close(fd);
  quztest::captured([&] { ASSERT_EQ(accessuser_load(in, path), 0); });
  unlink(path);

  connectorchild_t *master = kid(in, 0);
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  QE *login = entry(100);
  qe_option_add(login, YRP_KEY_USERNAME, "client");
  qe_option_add(login, YRP_KEY_PASSWORD, "wrong-password");
  // Starts at a value that neither check expects, so a call that did not happen cannot pass.
  int rc = -1;
  std::vector<std::string> logged = quztest::captured([&] { rc = proxy_login(master, login, 7, on_login); });
  EXPECT_EQ(rc, 3); // the driver answers its own refusal
  EXPECT_EQ(connector_queuesize(out, 0, 0), 0);
  // A refused login is not kept, so the same paired session can try again below with a new number.
  EXPECT_EQ(master->proxyinfo->login_qe, nullptr);
  EXPECT_TRUE(answers.login.empty());
  // The password must stay out of the log for a refused login and, further down, for an accepted
  // one.
  EXPECT_FALSE(any_contains(logged, "wrong-password")) << join(logged);

  // The right password goes through.
  login = entry(101);
  qe_option_add(login, YRP_KEY_USERNAME, "client");
  qe_option_add(login, YRP_KEY_PASSWORD, "secret");
  logged = quztest::captured([&] { rc = proxy_login(master, login, 8, on_login); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(connector_queuesize(out, 0, 0), 1);
  EXPECT_FALSE(any_contains(logged, "secret")) << join(logged);
}

TEST_F(ConnectorProxy, WithoutAUsersListANamedLoginIsRefusedAsOnAnyOtherSession)
{
  connector_t *out = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1");
  connectorchild_t *master = kid(in, 0);
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  QE *login = entry(100);
  qe_option_add(login, YRP_KEY_USERNAME, "client");
  qe_option_add(login, YRP_KEY_PASSWORD, "secret");
  // Starts at 0, the value for a forwarded login, so the check below fails unless proxy_login
  // really refuses.
  int rc = 0;
  quztest::captured([&] { rc = proxy_login(master, login, 7, on_login); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(connector_queuesize(out, 0, 0), 0);
  EXPECT_TRUE(answers.login.empty());
}

TEST_F(ConnectorProxy, LogoutFansOutAndIsAnsweredWhenTheLastSlaveGoes)
{
  connector_t *o1 = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *o2 = make("out2", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1 out2/MULTI");
  connectorchild_t *master = kid(in, 0);
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  // No client login is waiting here. These replies, without an entry, only bring both slaves into
  // the logged-in state before the logout.
  proxy_login_reply(kid(o1, 0), nullptr, 0);
  proxy_login_reply(kid(o2, 0), nullptr, 0);

  EXPECT_EQ(proxy_logout(master, entry(200), 9, on_logout), 0);
  EXPECT_NE(cc_getproxyflags(master) & PROXYF_DISCONNECTING, 0);
  EXPECT_EQ(connector_queuesize(o1, 0, 0), 1);
  EXPECT_EQ(connector_queuesize(o2, 0, 0), 1);

  // The partners answer the logout one after the other; the client hears
  // one answer, with its own number, once both are gone.
  EXPECT_EQ(proxy_logout_reply(kid(o1, 0)), 1);
  EXPECT_TRUE(answers.logout.empty());
  // A slave leaves the pairing as soon as its own logout is answered, while the client still waits
  // for the other one.
  EXPECT_EQ(partners(master), Names({"out2,0"}));
  EXPECT_EQ(proxy_logout_reply(kid(o2, 0)), 1);
  ASSERT_EQ(answers.logout.size(), 1u);
  EXPECT_EQ(answers.logout[0], std::make_pair(0, 9));
  EXPECT_EQ(cc_getproxystate(kid(o1, 0)), PROXY_FREE);
  EXPECT_EQ(cc_getproxystate(kid(o2, 0)), PROXY_FREE);
  EXPECT_TRUE(partners(master).empty());
}

TEST_F(ConnectorProxy, APartnerGoneWithAnswersOutstandingReleasesEveryNumber)
{
  connector_t *out = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1");
  connectorchild_t *master = kid(in, 0);
  connectorchild_t *slave = kid(out, 0);
  // The end of the last partner is reported through the flags of the client's csm, so the test has
  // to give the session one.
  master->csm = csm_create(master->cond);
  csm_set_state(master->csm, CSM_STATE_ACTIVE, CSMF_PROXY);
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  // Set by hand, as no login goes through proxy_login in this test.
  master->proxyinfo->post_error_response = on_error;
  proxy_login_reply(slave, nullptr, 0);
  ASSERT_EQ(proxy_trnmap_add(slave, 1001, 7, master), 0);
  ASSERT_EQ(proxy_trnmap_add(slave, 1002, 8, master), 0);

  // The centre drops the connection: its session ends.
  proxy_disconnect_me(slave);
  // The client's own numbers 7 and 8 are expected, not the slave's 1001 and 1002, and in the order
  // in which they were added.
  std::vector<std::pair<int, int>> expect = {{0, 7}, {0, 8}};
  EXPECT_EQ(answers.error, expect);
  EXPECT_EQ(proxy_trnmap_count(slave), 0);
  EXPECT_EQ(cc_getproxystate(slave), PROXY_FREE);
  // The client session has no partner left: it is told to close.
  EXPECT_TRUE(partners(master).empty());
  EXPECT_NE(cc_getproxyflags(master) & PROXYF_DISCONNECTING, 0);
  EXPECT_NE(csm_get_flags(master->csm) & CSMF_ALL_PROXIES_GONE, 0);
  // Nothing is released twice.
  proxy_disconnect_me(slave);
  EXPECT_EQ(answers.error.size(), 2u);
}

TEST_F(ConnectorProxy, ClientSessionEndFreesItsSlaves)
{
  connector_t *out = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1");
  connectorchild_t *master = kid(in, 0);
  connectorchild_t *slave = kid(out, 0);
  // This time the slave is the side that stays behind, so it is the one that needs a csm to be
  // told.
  slave->csm = csm_create(slave->cond);
  csm_set_state(slave->csm, CSM_STATE_ACTIVE, CSMF_PROXY);
  ASSERT_EQ(connector_getproxyinstance(master), 1);
  // The same call as for a lost partner, made from the client's side: it removes the pairing on
  // both sides and marks the slave as disconnecting.
  proxy_disconnect_me(master);
  EXPECT_TRUE(partners(slave).empty());
  EXPECT_NE(cc_getproxyflags(slave) & PROXYF_DISCONNECTING, 0);
  EXPECT_NE(csm_get_flags(slave->csm) & CSMF_ALL_PROXIES_GONE, 0);
  EXPECT_TRUE(partners(master).empty());
}

} // namespace
