// Plugin hook calls of the engine, against a small table of fake plugins
// in place of the plugin registry: the chain stops at the first refusal
// and logs it, route and route data travel from plugin to plugin, and the
// informing hooks reach every plugin.
#include <cstdlib>
#include <string>
#include <vector>

#include "connector_fixture.h"
#include "connector_hooks.h"
#include "queuetype.h"
#include "xlog.h"

namespace {

using quztest::ConnectorTest;

// What one fake plugin does and what it saw.
struct FakePlugin {
  // Lent to the engine as a plain char pointer through queue.name, so it must not be changed once
  // instance() has run; the refusal log prints it after the result.
  std::string name;
  std::vector<int> hooks; // the hooks it has
  // What fake_call gives back, both in the response and as its return value. Anything but 0 is a
  // refusal for the chained hooks.
  int result = 0;
  int errorcode = 0;
  const char *errormessage = nullptr;
  // Left null, the response carries no route, which the chain must tell apart from a plugin that
  // names one.
  const char *route = nullptr;
  const char *route_data = nullptr;

  // One recorded call. The texts are copies because fake_call frees the request right after taking
  // them, and dlrinfo is kept only as a yes or no since the tests pass a pointer that must not be
  // read.
  struct Seen {
    int function;
    std::string arg, route, route_data, text;
    int result;
    bool has_dlrinfo;
  };
  std::vector<Seen> seen;

  // The engine's view of the fake, linked together by instance(). fake_of finds a fake by the
  // address of its config, so a FakePlugin must stay where it is while it is registered.
  pluginq_t queue{};
  http_pluginconfig_t config{};
  pluginusage_t usage{};
  std::string arg;
};

// The plugin calls are plain functions without a context pointer, so the fakes in use have to be
// reachable from here. The entries are borrowed from the fixture and have to go before it does.
std::vector<FakePlugin *> fakes;

FakePlugin *fake_of(const http_pluginconfig_t *config)
{
  for (FakePlugin *f : fakes)
    if (&f->config == config)
      return f;
  return nullptr;
}

std::string str(const vbuf_t *v)
{
  return std::string(vbuf_notnull(v), (size_t)vbuf_length(v));
}

// Releases the request and the four buffers it owns. The connector child, the queue entry and the
// report info are only borrowed and stay untouched.
void free_request(pluginrequest_t *r)
{
  vbuf_freeptr(&r->ccarg);
  vbuf_freeptr(&r->vbuf);
  vbuf_freeptr(&r->route);
  vbuf_freeptr(&r->route_data);
  kjo_free(r);
}

// Answers 0 for a config that no fake owns, just as for a fake without the hook, so the engine
// passes over both.
int fake_have(const http_pluginconfig_t *config, int call)
{
  FakePlugin *f = fake_of(config);
  if (f == nullptr)
    return 0;
  for (int h : f->hooks)
    if (h == call)
      return 1;
  return 0;
}

// Copies the text but leaves ccarg, route and route_data empty, so a plugin sees in them only what
// is put on its copy afterwards. The tests rely on that: the second plugin must see its own
// argument and the route of the first.
pluginrequest_t *fake_dup(const pluginrequest_t *request)
{
  auto *r = static_cast<pluginrequest_t *>(kjo_calloc(1, sizeof(pluginrequest_t)));
  r->cc = request->cc;
  r->qe = request->qe;
  r->function = request->function;
  r->result = request->result;
  r->dlrinfo = request->dlrinfo;
  vbuf_init0(&r->ccarg);
  vbuf_init0(&r->vbuf);
  vbuf_init0(&r->route);
  vbuf_init0(&r->route_data);
  vbuf_appendbuf(&r->vbuf, &request->vbuf);
  return r;
}

void fake_response_free(pluginresponse_t *response)
{
  if (response == nullptr)
    return;
  kjo_free(response->errormessage);
  vbuf_freeptr(&response->route_data);
  kjo_free(response); // never the route: its reader owns it
}

// Records what the plugin was given, then answers from the fake's fields. It takes over the
// request, and the response passes to the caller through responsep. The config must belong to a
// registered fake.
int fake_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **responsep)
{
  FakePlugin *f = fake_of(config);
  f->seen.push_back({request->function, str(&request->ccarg), str(&request->route), str(&request->route_data),
                     str(&request->vbuf), request->result, request->dlrinfo != nullptr});
  // The strings above are already copied, so nothing refers to the request any more.
  free_request(request);
  auto *response = static_cast<pluginresponse_t *>(kjo_calloc(1, sizeof(pluginresponse_t)));
  vbuf_init0(&response->route_data);
  response->result = f->result;
  response->errorcode = f->errorcode;
  // Duplicated on the heap because the fakes hold string literals, while the response's owner
  // releases these texts with kjo_free.
  response->errormessage = f->errormessage != nullptr ? xstrdup(f->errormessage) : nullptr;
  response->route = f->route != nullptr ? xstrdup(f->route) : nullptr;
  if (f->route_data != nullptr)
    vbuf_append(&response->route_data, f->route_data);
  if (responsep != nullptr)
    *responsep = response;
  else {
    // With nobody to read the response, the route has no owner, and fake_response_free leaves it
    // alone; it must be freed here first.
    kjo_free(response->route);
    fake_response_free(response);
  }
  return f->result;
}

const connector_plugin_calls_t kFakeCalls = {fake_have, fake_call, fake_dup, fake_response_free};

class Hooks : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    connector_set_plugin_calls(&kFakeCalls);
    first_.name = "first";
    second_.name = "second";
    // Both fakes start with the same hooks, so a test that wants one passed over narrows that
    // fake's list itself.
    for (FakePlugin *f : {&first_, &second_})
      f->hooks = {1, 2, 3, 4, 5, 8};
  }

  void TearDown() override
  {
    connector_set_plugin_calls(nullptr);
    // The pointers refer to members of this fixture and would dangle in the next test.
    fakes.clear();
    ConnectorTest::TearDown();
  }

  // An outgoing connector whose PLUGIN list holds the given fakes.
  connectorchild_t *instance(std::vector<FakePlugin *> plugins)
  {
    EXPECT_EQ(pass("CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n>\n"), 0);
    connector_t *c = connector_getbyname("smsc");
    EXPECT_NE(c, nullptr);
    if (c == nullptr)
      return nullptr;
    // The usages belong to the fakes; the connector's list only points at them.
    pbuf_free(c->plugins);
    c->plugins = pbuf_create(4, 8, reinterpret_cast<pbuf_func_free_t>(-1));
    for (FakePlugin *f : plugins) {
      // These are pointers into the fake itself, not copies, which is why the argument is built in
      // a member rather than in a local string.
      f->queue.name = f->name.data();
      f->config.queue = &f->queue;
      f->arg = "arg-of-" + f->name;
      f->usage.pluginconfig = &f->config;
      f->usage.arg = f->arg.data();
      pbuf_append(c->plugins, &f->usage);
      fakes.push_back(f);
    }
    connectorchild_t *cc = connector_getchild(c, 0);
    // Uses the child the configuration already made, if there is one, and creates it otherwise.
    return cc != nullptr ? cc : connector_createchild(c);
  }

  FakePlugin first_, second_;
};

TEST_F(Hooks, FirstRefusalStopsTheChainAndIsLogged)
{
  connectorchild_t *cc = instance({&first_, &second_});
  ASSERT_NE(cc, nullptr);
  first_.result = 16;
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_DESTADDR, "46701");
  int rc = -1;
  std::string log = logged("connector.smsc", [&] { rc = connector_plugin(cc, CONNECTOR_HOOK_BEFORE_RECEIVE, qe, nullptr); });
  EXPECT_EQ(rc, 16);
  ASSERT_EQ(first_.seen.size(), 1u);
  EXPECT_EQ(first_.seen[0].function, 1);
  EXPECT_EQ(first_.seen[0].arg, "arg-of-first");
  EXPECT_TRUE(second_.seen.empty()) << "the second plugin must not be called";
  // The log names the result and the plugin that gave it: result 16 from the fake called first
  // gives "16 first".
  EXPECT_NE(log.find(" (0) RECEIVE ERR (info=\"16 first\") "), std::string::npos) << log;
  EXPECT_NE(log.find(" 008:46701"), std::string::npos) << log;
  qe_free0(qe);
}

TEST_F(Hooks, AllAcceptEveryPluginCalledWithItsArgument)
{
  connectorchild_t *cc = instance({&first_, &second_});
  ASSERT_NE(cc, nullptr);
  pluginresponse_t *response = nullptr;
  EXPECT_EQ(connector_plugin(cc, CONNECTOR_HOOK_BEFORE_RECEIVE, nullptr, &response), 0);
  ASSERT_EQ(second_.seen.size(), 1u);
  EXPECT_EQ(second_.seen[0].arg, "arg-of-second");
  ASSERT_NE(response, nullptr) << "the last response goes to the caller";
  // The caller owns the response. Its route would have to be freed separately, but these fakes
  // name none.
  fake_response_free(response);

  // A plugin without the hook is passed over.
  second_.hooks = {2};
  // Only the first fake still has hook 1, so its count goes from 1 to 2 while the second's stays
  // at 1.
  EXPECT_EQ(connector_plugin(cc, CONNECTOR_HOOK_BEFORE_RECEIVE, nullptr, nullptr), 0);
  EXPECT_EQ(first_.seen.size(), 2u);
  EXPECT_EQ(second_.seen.size(), 1u);
}

TEST_F(Hooks, NoPluginsAnswersAtOnce)
{
  connectorchild_t *cc = instance({});
  ASSERT_NE(cc, nullptr);
  // A value that is neither null nor usable: finding null afterwards proves that the calls reset
  // the pointer even when there is no plugin to ask. It is never followed.
  pluginresponse_t *response = reinterpret_cast<pluginresponse_t *>(0x1);
  for (int hook : {1, 2, 5})
    EXPECT_EQ(connector_plugin(cc, hook, nullptr, &response), 0);
  EXPECT_EQ(response, nullptr);
  int errorcode = 0;
  EXPECT_EQ(connector_plugin_route(cc, nullptr, &errorcode), nullptr);
  EXPECT_EQ(connector_plugin_before_send(cc, nullptr, nullptr), 0);
  EXPECT_EQ(connector_plugin(nullptr, 1, nullptr, nullptr), 0);
}

TEST_F(Hooks, RouteAndRouteDataTravelAlongTheChain)
{
  struct {
    const char *what;
    const char *second_route;
    const char *want;
  } cases[] = {
      {"kept when the second names none", nullptr, "A"},
      {"replaced when the second names one", "B", "B"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Reads the section again in each round, which is why the connectors are cleared at the end of
    // the last one.
    connectorchild_t *cc = instance({&first_, &second_});
    ASSERT_NE(cc, nullptr);
    first_.route = "A";
    first_.route_data = "d1";
    second_.route = c.second_route;
    int errorcode = 0;
    char *route = connector_plugin_route(cc, nullptr, &errorcode);
    ASSERT_NE(route, nullptr);
    EXPECT_STREQ(route, c.want);
    // The route returned belongs to the caller.
    kjo_free(route);
    ASSERT_EQ(second_.seen.size(), 1u);
    EXPECT_EQ(second_.seen[0].route, "A");
    EXPECT_EQ(second_.seen[0].route_data, "d1");
    EXPECT_EQ(first_.seen[0].route, "");
    // The fixture is not rebuilt between the cases, so the records, the registered fakes and the
    // connectors are reset by hand; the size check above expects exactly one call per round.
    first_.seen.clear();
    second_.seen.clear();
    fakes.clear();
    connectors_clear();
  }
}

TEST_F(Hooks, RouteRefusalCountsOnlyWithAnErrorCode)
{
  connectorchild_t *cc = instance({&first_});
  ASSERT_NE(cc, nullptr);
  first_.route = "A";
  // The plugin names a route and refuses at once. The route is dropped with or without an error
  // code; the code only decides whether the caller gets to see a refusal.
  first_.result = 1;
  int errorcode = 0;
  EXPECT_EQ(connector_plugin_route(cc, nullptr, &errorcode), nullptr);
  EXPECT_EQ(errorcode, 0) << "no error code: no answer, routing goes on";
  first_.errorcode = 8;
  EXPECT_EQ(connector_plugin_route(cc, nullptr, &errorcode), nullptr);
  EXPECT_EQ(errorcode, 8);
}

TEST_F(Hooks, BeforeSendGivesTheErrorCodeAndText)
{
  connectorchild_t *cc = instance({&first_});
  ASSERT_NE(cc, nullptr);
  vbuf_t message;
  vbuf_init0(&message);
  EXPECT_EQ(connector_plugin_before_send(cc, nullptr, &message), 0);
  first_.result = 1;
  EXPECT_EQ(connector_plugin_before_send(cc, nullptr, &message), 1) << "no error code: the result itself";
  // An error code takes precedence over the result: result 1 with code 45 gives 45, where result 1
  // alone gave 1.
  first_.errorcode = 45;
  first_.errormessage = "blocked by policy";
  EXPECT_EQ(connector_plugin_before_send(cc, nullptr, &message), 45);
  EXPECT_EQ(str(&message), "blocked by policy");
  vbuf_freeptr(&message);
  // The refused entry goes to the retry scheme, which takes it over.
  QE *qe = qe_create();
  EXPECT_EQ(connector_plugin_before_send2(cc, qe), 45);
}

TEST_F(Hooks, InformingHooksReachEveryPlugin)
{
  connectorchild_t *cc = instance({&first_, &second_});
  ASSERT_NE(cc, nullptr);
  first_.result = 16; // ignored
  // The result and the text are arguments here and must arrive at the plugins unchanged. The first
  // fake's 16 must not keep the second from being called.
  connector_plugin_result(cc, CONNECTOR_HOOK_AFTER_SEND, nullptr, 1, "delivered fine");
  ASSERT_EQ(first_.seen.size(), 1u);
  ASSERT_EQ(second_.seen.size(), 1u);
  EXPECT_EQ(second_.seen[0].function, 3);
  EXPECT_EQ(second_.seen[0].result, 1);
  EXPECT_EQ(second_.seen[0].text, "delivered fine");

  // The report is only carried along, never read here.
  int report_stand_in = 0;
  auto *dlr = reinterpret_cast<dlrinfo_t *>(&report_stand_in);
  connector_plugin_dlr(cc, CONNECTOR_HOOK_BEFORE_DLR, dlr);
  ASSERT_EQ(second_.seen.size(), 2u);
  EXPECT_EQ(second_.seen[1].function, 8);
  EXPECT_TRUE(second_.seen[1].has_dlrinfo);

  // One given plugin alone.
  EXPECT_EQ(connector_call_single_plugin(cc, &second_.usage, CONNECTOR_HOOK_BEFORE_SEND, nullptr, nullptr), 0);
  EXPECT_EQ(second_.seen.size(), 3u);
  EXPECT_EQ(first_.seen.size(), 2u);
}

} // namespace
