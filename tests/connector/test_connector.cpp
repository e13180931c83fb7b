// The connector and instance model: the aggregated state of a connector,
// instance slots and counting, state changes and their notification rule,
// instance flags and the stop predicate, the registry by name, the option
// precedence and the per-thread view.
#include <gtest/gtest.h>

#include "buff.h"
#include "connector.h"
#include "tcdriver.h"
#include "connector_fixture.h"
#include "queuetype.h"

namespace {

using quztest::ConnectorTest;

class Model : public ConnectorTest {};

// A connector with n instances, registered under its name.
connector_t *with_instances(const char *name, int n)
{
  // The connector enters the registry last, with its instances already in place. Tests do not free
  // what they get from here, while a connector made by connector_create alone is freed by its own
  // test.
  connector_t *c = connector_create(name);
  for (int i = 0; i < n; i++)
    connector_createchild(c);
  connector_add(c);
  return c;
}

// One BOUND instance decides the result whatever the others are, and CONNECTED outranks IDLE. IDLE
// and ERROR show only when all instances agree; a mix of the two reads as DEAD, and so does a
// connector without instances.
TEST_F(Model, AggregatedStateOfTheInstances)
{
  const int B = KJOTHREADSTATE_BOUND, C = KJOTHREADSTATE_CONNECTED, I = KJOTHREADSTATE_IDLE,
            E = KJOTHREADSTATE_ERROR, D = KJOTHREADSTATE_DEAD;
  struct Case {
    const char *what;
    std::vector<int> states;
    bool hold;
    bool forced;
    // The base state with the marks or-ed in: 0x10 for hold, 0x1000 for forced closed. Forced
    // closing turns an idle base into DEAD, so {IDLE, IDLE} gives DEAD | 0x1000, but with hold set
    // as well the idle base stays: IDLE | 0x10 | 0x1000.
    int expected;
  };
  const Case cases[] = {
      {"no instances", {}, false, false, D},
      {"all idle", {I, I}, false, false, I},
      {"one bound wins over an error", {B, E}, false, false, B},
      {"connected wins over idle", {C, I}, false, false, C},
      {"all failed", {E, E}, false, false, E},
      {"idle and error mixed", {E, I}, false, false, D},
      {"bound on hold", {B, I}, true, false, B | 0x10},
      {"idle and forced closed reads dead", {I, I}, false, true, D | 0x1000},
      {"bound and forced closed stays bound", {B}, false, true, B | 0x1000},
      {"idle on hold and forced closed", {I}, true, true, I | 0x10 | 0x1000},
      {"no instances on hold", {}, true, false, D | 0x10},
  };
  for (const Case &k : cases) {
    connector_t *c = with_instances(k.what, (int)k.states.size());
    for (size_t i = 0; i < k.states.size(); i++)
      cc_setstate(connector_getchild(c, (int)i), k.states[i]);
    if (k.hold)
      connector_setflags(c, 0, CONNF_HOLD);
    if (k.forced)
      connector_setflags(c, 1, CONNF2_FORCED_CLOSED);
    EXPECT_EQ(connector_getstate(c), k.expected) << k.what;
  }
  EXPECT_EQ(connector_getstate(nullptr), KJOTHREADSTATE_DEAD);
}

TEST_F(Model, NewInstancesTakeTheLowestFreeSlot)
{
  connector_t *c = with_instances("slots", 3);
  // current_instances is the highest slot in use plus one, not the number of live instances. Slots
  // 0 to 2 give 3, retiring slot 1 leaves it at 3, and retiring slot 2 while 0 and 1 are in use
  // brings it to 2.
  EXPECT_EQ(c->current_instances, 3);
  connectorchild_t *middle = connector_getchild(c, 1);
  ASSERT_NE(middle, nullptr);
  EXPECT_STREQ(middle->nameno, "(slots,1)");
  EXPECT_EQ(middle->bindtype, -1);
  EXPECT_EQ(middle->readerthreadstate, KJOTHREADSTATE_DEAD);
  EXPECT_EQ(cc_getstate(middle), KJOTHREADSTATE_IDLE);

  // Retiring empties the slot at once, but the instance moves to c->deathrow instead of being
  // released there and then.
  connector_retirechild(middle);
  EXPECT_EQ(connector_getchild(c, 1), nullptr);
  EXPECT_EQ(pbuf_size(c->deathrow), 1);
  EXPECT_EQ(c->current_instances, 3); // slot 2 is still in use

  connectorchild_t *again = connector_createchild(c);
  EXPECT_EQ(again->instance, 1);
  EXPECT_EQ(connector_getchild(c, 1), again);

  connector_retirechild(connector_getchild(c, 2));
  EXPECT_EQ(c->current_instances, 2);

  // The caller gets a list of its own and frees it. The dummy child is not in it, or the size
  // would be 3.
  pbuf_t *kids = connector_get_children(c);
  EXPECT_EQ(pbuf_size(kids), 2);
  pbuf_free(kids);
  EXPECT_EQ(connector_getdummychild(c)->instance, -1);
  EXPECT_EQ(connector_getchild(c, -1), nullptr);
  EXPECT_EQ(connector_getchild(c, 7), nullptr);
}

TEST_F(Model, InstancesInUseAreCountedOncePerSession)
{
  connector_t *c = with_instances("inuse", 2);
  connectorchild_t *a = connector_getchild(c, 0), *b = connector_getchild(c, 1);
  // Registration is remembered per instance, so three calls for two instances count 2. Releasing
  // returns 1 when a count was given back and 0 when the instance held none, so a repeated release
  // cannot lower the count twice.
  cc_register_instance(a);
  cc_register_instance(a); // the same session again: no second count
  cc_register_instance(b);
  int inuse = 0, maxinuse = 0;
  connector_instances_inuse(c, &inuse, &maxinuse);
  EXPECT_EQ(inuse, 2);
  EXPECT_EQ(maxinuse, 2);
  EXPECT_EQ(cc_unregister_instance(a), 1);
  EXPECT_EQ(cc_unregister_instance(a), 0);
  connector_instances_inuse(c, &inuse, &maxinuse);
  EXPECT_EQ(inuse, 1);
  EXPECT_EQ(maxinuse, 2); // the peak stays
}

TEST_F(Model, StateChangesAndWhenTheyNotify)
{
  connector_t *c = connector_create("states");
  connectorchild_t *cc = connectorchild_create(c, 0);
  struct Step {
    int state;
    // Notification follows a change of state, not a call: BOUND after CONNECTED gives 1, BOUND
    // once more gives 0.
    int notify;
  };
  // A new instance becoming IDLE is no change; later changes are.
  const Step steps[] = {{KJOTHREADSTATE_IDLE, 0}, {KJOTHREADSTATE_CONNECTED, 1}, {KJOTHREADSTATE_BOUND, 1},
                        {KJOTHREADSTATE_BOUND, 0}, {KJOTHREADSTATE_IDLE, 1}};
  for (const Step &s : steps) {
    int notify = -1;
    cc_setstate2(cc, s.state, &notify);
    EXPECT_EQ(notify, s.notify) << "state " << s.state;
    EXPECT_EQ(cc_getstate(cc), s.state);
  }
  // Reaching IDLE, ERROR or DEAD ends a requested bounce.
  cc_setflags(cc, CCF_BOUNCE);
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  // The request outlives the move to BOUND and is dropped on ERROR, so it is the state reached
  // that ends a bounce, not just any change.
  EXPECT_NE(cc_getflags(cc) & CCF_BOUNCE, 0);
  cc_setstate(cc, KJOTHREADSTATE_ERROR);
  EXPECT_EQ(cc_getflags(cc) & CCF_BOUNCE, 0);
  connectorchild_destroy(cc);
  connector_free(c);
}

TEST_F(Model, FlagsAndTheStopPredicate)
{
  connector_t *c = with_instances("flags", 1);
  connectorchild_t *cc = connector_getchild(c, 0);
  EXPECT_EQ(connector_shouldterminate(cc), 0);

  cc_setflags(cc, CCF_ONE | CCF_ALL);
  EXPECT_EQ(cc_clearflags(cc, CCF_ONE), CCF_ONE | CCF_ALL); // returns the old word
  EXPECT_EQ(cc_getflags(cc), CCF_ALL);

  const int stops[] = {CCF_ABORT, CCF_RELOAD_PAUSED, CCF_TERMINATE};
  // Each bit is cleared again before the next one is set. Clearing CCF_ABORT does not undo the
  // mark it left on cc->FD, which is checked after the loop.
  for (int bit : stops) {
    cc_setflags(cc, bit);
    EXPECT_NE(connector_shouldterminate(cc), 0) << bit;
    cc_clearflags(cc, bit);
  }
  // Setting CCF_ABORT marks the connection holder aborting.
  EXPECT_NE(cc->FD->flags & FD_FLAG_ABORT, 0);

  // A connector that left the configuration stops its instances too.
  connector_setflags(c, 1, CONNF2_GONE);
  EXPECT_NE(connector_shouldterminate(cc), 0);

  // The reader's failure mark is taken once.
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  cc_setflags(cc, CCF_READER_FAILED);
  // ct_update brings the failure into the thread's view. The first ct_isfailed consumes it and the
  // second reads false, which keeps one failure from being handled twice.
  ct_update(ct);
  EXPECT_TRUE(ct_isfailed(ct));
  EXPECT_FALSE(ct_isfailed(ct));
  EXPECT_EQ(cc_getflags(cc) & CCF_READER_FAILED, 0);
  connectorthread_free(ct);
}

TEST_F(Model, LookupByNameSkipsGoneConnectors)
{
  connector_t *c = with_instances("smsc1", 0);
  EXPECT_EQ(connector_getbyname("smsc1"), c);
  EXPECT_EQ(connector_getbyname("smsc1  "), c); // trailing blanks
  EXPECT_EQ(connector_getbyname("smsc"), nullptr);
  EXPECT_EQ(connector_getbyname(nullptr), nullptr);
  connector_setflags(c, 1, CONNF2_GONE);
  EXPECT_EQ(connector_getbyname("smsc1"), nullptr);
  // With 1 as second argument the lookup finds gone connectors too; the record stays registered
  // and keeps its name.
  EXPECT_EQ(connector_getbyname2("smsc1", 1), c);
  EXPECT_STREQ(connector_name(c), "smsc1");
  EXPECT_EQ(connector_name(nullptr), nullptr);
}

TEST_F(Model, OptionPrecedence)
{
  connector_t *c = connector_create("options");
  QE *qe = qe_create();
  const int PRIO = YRP_KEY_DLREXPIRES; // an option without a slot of its own in the entry
  const int ABSENT = CONNECTOR_OPTION_ABSENT;

  // Nothing anywhere: the caller's default.
  EXPECT_EQ(connector_fqeoption_getint(c, qe, PRIO, 7), 7);
  connector_option_addint(c, PRIO, 1);
  EXPECT_EQ(connector_fqeoption_getint(c, qe, PRIO, 7), 1); // the connector's default
  qe_option_replaceint(qe, PRIO, 2);
  EXPECT_EQ(connector_fqeoption_getint(c, qe, PRIO, 7), 2); // the entry's own
  // A forced value counts because it is present, not because it is non-zero, so 0 must beat the
  // entry's 2. The full order is forced value, entry, connector's default, caller's default.
  connector_foption_addint(c, PRIO, 0);
  EXPECT_EQ(connector_fqeoption_getint(c, qe, PRIO, 7), 0); // a forced 0 wins
  EXPECT_EQ(connector_foption_getint(c, YRP_KEY_SUBJECT, ABSENT), ABSENT);

  // Texts: the same order; the entry before the connector's default.
  connector_option_add(c, YRP_KEY_SUBJECT, "default");
  EXPECT_STREQ(connector_qeoption_get(c, qe, YRP_KEY_SUBJECT), "default");
  qe_option_replace(qe, YRP_KEY_SUBJECT, "own");
  EXPECT_STREQ(connector_qeoption_get(c, qe, YRP_KEY_SUBJECT), "own");
  connector_foption_add(c, YRP_KEY_SUBJECT, "forced");
  EXPECT_STREQ(connector_fqeoption_get(c, qe, YRP_KEY_SUBJECT), "forced");
  EXPECT_STREQ(connector_option_getnonnull(c, YRP_KEY_DOMAIN), "");

  // VP, PROTOCOLID and ROUTE live in fields of their own.
  EXPECT_EQ(connector_option_getint(c, YRP_KEY_VP, -5), -5);
  c->default_vp = 3600;
  c->force_vp = -2;
  EXPECT_EQ(connector_option_getint(c, YRP_KEY_VP, -5), 3600);
  EXPECT_EQ(connector_foption_getint(c, YRP_KEY_VP, -5), -2);
  // The protocol id is kept as text and parsed on use, hex included: "0x41" gives 65. The usual
  // order then applies: the entry's 5 beats it, and a forced "0" beats the entry.
  vbuf_append(&c->default_protocolid, "0x41");
  EXPECT_EQ(connector_getprotocolid(c, nullptr, 9), 0x41);
  qe_option_replaceint(qe, YRP_KEY_PROTOCOLID, 5);
  EXPECT_EQ(connector_getprotocolid(c, qe, 9), 5);
  vbuf_append(&c->force_protocolid, "0");
  EXPECT_EQ(connector_getprotocolid(c, qe, 9), 0);
  vbuf_append(&c->route, "smsc2");
  int len = 0;
  EXPECT_STREQ(connector_option_get2(c, YRP_KEY_ROUTE, &len), "smsc2");
  EXPECT_EQ(len, 5);

  // len still holds 5 from the call above, so the 0 shows that a null connector resets the length
  // as well.
  EXPECT_EQ(connector_option_get2(nullptr, YRP_KEY_ROUTE, &len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(connector_fqeoption_getint(nullptr, nullptr, PRIO, 4), 4);
  qe_free0(qe);
  connector_free(c);
}

TEST_F(Model, DeliveryReportSupportByProtocol)
{
  struct Case {
    int protocol;
    int type;
    int flags;
    int expected;
  };
  const Case cases[] = {
      {PROTOCOL_UCP, CONNECTOR_TYPE_INCOMING, 0, 0}, {PROTOCOL_UCP, CONNECTOR_TYPE_OUTGOING, 0, 1},
      {PROTOCOL_CIMD2, CONNECTOR_TYPE_INCOMING, 0, 0}, {PROTOCOL_SMPP, CONNECTOR_TYPE_INCOMING, 0, 1},
      {PROTOCOL_HTTP, CONNECTOR_TYPE_OUTGOING, 0, 0}, {PROTOCOL_YRP, CONNECTOR_TYPE_INCOMING, 0, 0},
      {PROTOCOL_GSM, CONNECTOR_TYPE_OUTGOING, 0, 0}, {PROTOCOL_SMTP, CONNECTOR_TYPE_OUTGOING, 0, 0},
      {PROTOCOL_SMTP, CONNECTOR_TYPE_OUTGOING, CONNF_DSN, 1}, {PROTOCOL_MM7, CONNECTOR_TYPE_OUTGOING, 0, 1},
  };
  for (const Case &k : cases) {
    // A zeroed local record with three fields set is enough: the answer needs neither registration
    // nor instances, and no row inherits a flag from the one before.
    connector_t c{};
    c.protocol = k.protocol;
    c.type = k.type;
    c.flags = k.flags;
    EXPECT_EQ(connector_dlrsupport(&c), k.expected) << k.protocol << "/" << k.type;
  }
}

TEST_F(Model, ThreadViewCopiesTheInstance)
{
  connector_t *c = with_instances("view", 1);
  c->opsmaxoutstanding = 5;
  c->opsmaxpending = 7;
  connector_setflags(c, 2, CONNF3_CSM);
  connectorchild_t *cc = connector_getchild(c, 0);
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  cc_setbindtype(cc, BINDTYPE_TRX);
  pbuf_append(cc->opssent, cc); // any element counts
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER | CT_ROLE_SENDER);
  EXPECT_EQ(ct->state, 0); // nothing copied before the first refresh
  // One refresh gathers from two places: state, bind type and the number of sent operations from
  // the instance, the limits and flag words from its connector.
  ct_update(ct);
  EXPECT_EQ(ct->state, KJOTHREADSTATE_BOUND);
  EXPECT_EQ(ct->bindtype, BINDTYPE_TRX);
  EXPECT_EQ(ct->opsmaxoutstanding, 5);
  EXPECT_EQ(ct->opsmaxpending, 7);
  EXPECT_EQ(ct->connector_flags[2], CONNF3_CSM);
  EXPECT_EQ(ct->opssent, 1);
  EXPECT_EQ(ct->next.tv_sec, ct->now.tv_sec + 1);
  EXPECT_TRUE(ct_should_connect(ct) == 0);
  // cc was put on its own list only to be counted, so it is taken off again before it could be
  // treated as a sent operation.
  pbuf_clear(cc->opssent);
  connectorthread_free(ct);
}

TEST_F(Model, HoldAndItsRelease)
{
  connector_t *c = with_instances("hold", 1);
  // Either argument can name the connector: here it is reached through its instance, below it is
  // passed directly with a null instance. The last argument sets the hold with 1 and releases it
  // with 0.
  connector_hold(connector_getchild(c, 0), nullptr, 1);
  EXPECT_NE(connector_getflags(c, 0) & CONNF_HOLD, 0);
  connector_hold(nullptr, c, 0);
  EXPECT_EQ(connector_getflags(c, 0) & CONNF_HOLD, 0);
}

} // namespace

namespace {

TEST_F(Model, FirstProxyPartner)
{
  connector_t *in = with_instances("in", 1);
  connector_t *out = with_instances("out", 2);
  connectorchild_t *master = connector_getchild(in, 0);
  EXPECT_EQ(connector_getmyproxycc(master), nullptr);
  // An entry names its partner by connector and instance number, so {out, 1} leads to slot 1 of
  // out. It lives on the stack: the list must neither free it nor keep it past the test.
  proxyentryinfo_t partner{out, 1};
  pbuf_append(master->proxyinfo->entries, &partner);
  EXPECT_EQ(connector_getmyproxycc(master), connector_getchild(out, 1));
  // The entry is the test's own: it leaves the list unreleased.
  pbuf_removebyfunc2(master->proxyinfo->entries, [](void *, void *) { return 1; }, nullptr, PBUF_NOFREE, 1);
  EXPECT_EQ(connector_getmyproxycc(master), nullptr);
}

TEST_F(Model, ProxiedErrorIsTranslatedByTheProtocolPair)
{
  connector_t *in = with_instances("pin", 1);
  connector_t *out = with_instances("pout", 1);
  connectorchild_t *master = connector_getchild(in, 0);
  // Both maps belong to the master's connector and are keyed by the partner's code. This one gives
  // a number, the one below a number with a text.
  in->ucp_to_smpp_map = map_create(MAP_INT);
  map_add(in->ucp_to_smpp_map, 5, 0x45);
  in->smpp_to_ucp_ec_map = map_create(MAP_INT_STRING);
  map_add_int_string(in->smpp_to_ucp_ec_map, 0x0E, 7, "bad login");
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "left over");
  // Without a partner the default stands and the text is emptied.
  EXPECT_EQ(connector_proxied_error(master, 5, 255, &text), 255);
  EXPECT_EQ(vbuf_length(&text), 0);
  proxyentryinfo_t partner{out, 0};
  pbuf_append(master->proxyinfo->entries, &partner);
  struct Row {
    // mine is the master's protocol, theirs the partner's, and code is what the partner reported.
    // Equal protocols pass the code through, so 0x58 stays 0x58 without a map entry; SMPP facing
    // UCP turns 5 into 0x45. A code or protocol pair without a mapping gives the default 255.
    int mine, theirs, code, expected;
    const char *text;
  };
  const Row rows[] = {
      {PROTOCOL_SMPP, PROTOCOL_SMPP, 0x58, 0x58, ""},
      {PROTOCOL_SMPP, PROTOCOL_UCP, 5, 0x45, ""},
      {PROTOCOL_SMPP, PROTOCOL_UCP, 6, 255, ""},      // not in the map
      {PROTOCOL_UCP, PROTOCOL_SMPP, 0x0E, 7, "bad login"},
      {PROTOCOL_UCP, PROTOCOL_SMPP, 0x0F, 255, ""},
      {PROTOCOL_CIMD2, PROTOCOL_SMPP, 0x0E, 255, ""},  // no map for the pair
  };
  for (const Row &r : rows) {
    // Changing the protocols in place lets one pair of connectors serve all rows. text is reused
    // as well, so a call that did not empty it would carry "bad login" into the next row.
    in->protocol = r.mine;
    out->protocol = r.theirs;
    EXPECT_EQ(connector_proxied_error(master, r.code, 255, &text), r.expected) << r.mine << "/" << r.theirs << " " << r.code;
    EXPECT_EQ(std::string(vbuf_tostring(&text)), r.text);
  }
  vbuf_freeptr(&text);
  pbuf_removebyfunc2(master->proxyinfo->entries, [](void *, void *) { return 1; }, nullptr, PBUF_NOFREE, 1);
}

} // namespace
