/*
 * test_plugin_http.cpp - HTTP plugins against an endpoint in python3
 * (tests/support/http_provider.py: http.server, and json parsing every
 * document strictly): the document of each call member by member, the
 * answers read back into the call, the entry and the report, and the
 * failures (404 until reload, 5xx, no answer, nobody listening, failover).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlrtype.h"
#include "dynconf3.h"
#include "listtype.h"
#include "log_capture.h"
#include "plugin.h"
#include "ports.h"
#include "queuetype.h"
#include "subprocess.h"
#include "temp_config.h"
#include "threadtype.h"
#include "xlog.h"
#include "yrp.h"

namespace {

using quztest::TempConfig;

std::string hex_of(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

/* Evaluates a python expression over the event d; its text. */
std::string py(const std::string &event, const std::string &expr)
{
  quztest::ProcResult r = quztest::run_process(
      {"python3", "-c", "import json,sys; d=json.loads(sys.stdin.read()); v=" + expr + "; print(v, end='')"}, event,
      30);
  EXPECT_EQ(r.exit_code(), 0) << r.err << event;
  return r.out;
}

// Quotes, backslashes, control characters and bytes from 0x80.
const std::string kHard = std::string("a\"b\\c\x01\x1f\t\n/") + "\x80\xc3\xa9\xff" + "end";

class PluginHttp : public ::testing::Test {
protected:
  TempConfig tc_;
  quztest::Background endpoint;
  std::vector<std::string> seen;
  int port = 0;

  void SetUp() override
  {
    list_add_registrar(LISTTYPE_LL, ll_register);
    kjothread_init();
    // The keyword registry names the entry's options.
    if (yrp_getkeyword(YRP_KEY_DESTADDR) == nullptr)
      yrp_init_options();
  }
  void TearDown() override
  {
    plugin_stop_all();
    plugin_shutdown();
    kjothread_shutdown();
    endpoint.stop();
  }

  /* The endpoint with its scripted answers per path. */
  void start_endpoint(const std::string &script = "{}")
  {
    tc_.write("script.json", script);
    ASSERT_TRUE(endpoint.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/http_provider.py",
                                tc_.dir() + "/script.json"}));
    std::string first = endpoint.read_line(60);
    ASSERT_NE(first.find("\"port\""), std::string::npos) << first;
    port = std::stoi(py(first, "d['port']"));
  }

  http_pluginconfig_t *load(const std::string &url, const std::string &extra = "")
  {
    dynconf3_t *conf = tc_.build("PLUGIN hp <\nURL=" + url + "\nINSTANCES=2\n" + extra + ">\n");
    EXPECT_NE(conf, nullptr);
    if (conf == nullptr)
      return nullptr;
    EXPECT_EQ(plugin_createall(conf), 0);
    EXPECT_EQ(plugins_start(conf), 0);
    dynconf3_discard(conf);
    return plugin_find("hp");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/base/"; }

  /* The next request the endpoint reports; "" after timeout_s. */
  std::string next_request(int timeout_s = 30) { return endpoint.read_line(timeout_s); }
};

struct Call {
  int result = -1;
  pluginresponse_t *response = nullptr;
  ~Call()
  {
    kjo_free(pluginresponse_take_route(response));
    pluginresponse_free(response);
  }
};

void make_call(http_pluginconfig_t *p, pluginrequest_t *request, Call &out)
{
  out.result = plugin_call(p, request, &out.response);
}

// Every call that is posted carries its parts in the fixed layout, each
// text escaped so that the document parses, and goes to the URL's path
// followed by the call's name.
TEST_F(PluginHttp, DocumentOfEachCall)
{
  start_endpoint();
  http_pluginconfig_t *p = load(base());
  ASSERT_NE(p, nullptr);
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670000001");
  qe_option_add2(qe, YRP_KEY_MESSAGE, kHard.data(), static_cast<int>(kHard.size()));
  qe_option_add(qe, YRP_KEY_PASSWORD, "qe-secret");
  dlrinfo_t *info = dlrinfo_create();
  info->oh = yrp_options_alloc(2);
  yrp_option_add(info->oh, 0x123, "v\"1");
  vbuf_append(&info->sourceaddr, "111");
  vbuf_append(&info->destaddr, "222");

  for (int fn : {1, 2, 3, 4, 5, 6, 8}) {
    SCOPED_TRACE(plugin_function_name(fn));
    pluginrequest_t *request = pluginrequest_create();
    request->function = fn;
    request->qe = qe;
    request->result = 7;
    vbuf_append2(&request->ccarg, kHard.data(), static_cast<int>(kHard.size()));
    vbuf_append(&request->route, "r1");
    vbuf_append(&request->route_data, "rd");
    if (fn == 8)
      request->dlrinfo = info;
    Call c;
    make_call(p, request, c);
    EXPECT_EQ(c.result, 0);
    std::string e = next_request();
    ASSERT_NE(e.find("\"json\""), std::string::npos) << "not parsed as JSON: " << e;
    // One look at the whole document: each member against what was sent.
    std::string check = "hard = ''.join(map(chr, bytes.fromhex('" + hex_of(kHard) +
                        "')))\n"
                        "j = d['json']\n"
                        "got = [d['path'], list(j.keys()), j['qe']['DESTADDR'], j['qe']['MESSAGE'] == hard,\n"
                        "       j['qe']['PASSWORD'], j['ccarg'] == hard, j['result'], j['route'], j['route_data'],\n"
                        "       j.get('dlrinfo')]\n"
                        "print(repr(got), end='')\n";
    std::string keys = fn == 8 ? "['qe', 'ccarg', 'result', 'dlrinfo', 'route', 'route_data']"
                               : "['qe', 'ccarg', 'result', 'route', 'route_data']";
    std::string dlr = fn == 8 ? "{'0x123': 'v\"1', 'sourceaddr': '111', 'destaddr': '222'}" : "None";
    quztest::ProcResult r = quztest::run_process(
        {"python3", "-c", "import json,sys\nd=json.loads(sys.stdin.read())\n" + check}, e, 30);
    EXPECT_EQ(r.out, "['/base/" + std::string(plugin_function_name(fn)) + "', " + keys +
                         ", '4670000001', True, 'qe-secret', True, '7', 'r1', 'rd', " + dlr + "]")
        << r.err << e;
  }
  yrp_options_free(info->oh);
  dlrinfo_free(info);

  // An entry with nothing but its message type (never absent), and an
  // empty report: the closing step leaves no comma behind.
  QE *empty = qe_create();
  yrp_oh_t present;
  yrp_oh_init(&present, 8);
  qe_copy_to_oh(empty, &present);
  for (int i = 0; i < present.noptions; i++)
    qe_option_delete(empty, present.options[i]->key);
  yrp_oh_destroy(&present);
  pluginrequest_t *request = pluginrequest_create();
  request->function = 2;
  request->qe = empty;
  Call c;
  make_call(p, request, c);
  EXPECT_EQ(py(next_request(), "d['raw']"), "{\n\"qe\": { \"MSGTYPE\":\"1\" },\n\"result\":\"0\"\n}");
  dlrinfo_t *nothing = dlrinfo_create();
  request = pluginrequest_create();
  request->function = 8;
  request->dlrinfo = nothing;
  Call d;
  make_call(p, request, d);
  EXPECT_EQ(py(next_request(), "d['raw']"), "{\n\"result\":\"0\",\n\"dlrinfo\": { }\n}");
  dlrinfo_free(nothing);
  qe_free(empty);
  qe_free(qe);
}

// The answer's items: result, error, route, entry options and report
// fields; reading ends at the first line that is not an item.
TEST_F(PluginHttp, AnswersChangeTheCall)
{
  start_endpoint(R"({
    "/base/before_receive": [{"body": "result=3\nqe.PRIORITY = 2\nerrormessage= two words \nroute=smsc2\nroute_data = x=y\nnoequals\nerrorcode=9\n"}],
    "/base/before_dlr": [{"body": "dlrinfo.mcc=240\ndlrinfo.imsi=2400\ndlrinfo.other=1\nqe.NOSUCHKEY=1\nwhat=1\nresult=4"}]
  })");
  http_pluginconfig_t *p = load(base());
  ASSERT_NE(p, nullptr);
  QE *qe = qe_create();
  qe_option_addint(qe, YRP_KEY_PRIORITY, 1);

  pluginrequest_t *request = pluginrequest_create();
  request->function = 1;
  request->qe = qe;
  Call c;
  make_call(p, request, c);
  ASSERT_NE(c.response, nullptr);
  EXPECT_EQ(c.result, 3);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, -1), 2);
  EXPECT_STREQ(c.response->errormessage, "two words");
  EXPECT_STREQ(c.response->route, "smsc2");
  EXPECT_STREQ(vbuf_notnull(&c.response->route_data), "x=y");
  EXPECT_EQ(c.response->errorcode, 0) << "an item after a line without '=' is not read";

  dlrinfo_t *info = dlrinfo_create();
  request = pluginrequest_create();
  request->function = 8;
  request->dlrinfo = info;
  Call d;
  make_call(p, request, d);
  EXPECT_EQ(d.result, 4);
  EXPECT_STREQ(vbuf_notnull(&info->mcc), "240");
  EXPECT_STREQ(vbuf_notnull(&info->imsi), "2400");
  dlrinfo_free(info);
  qe_free(qe);
}

// Failures: 404 turns the call off until the plugin reloads; other
// statuses count as accepted; no answer within 15 s and nobody listening
// give 13, only the second with a level-3 line; a second URL takes over
// when the first fails.
TEST_F(PluginHttp, FailuresAndFailover)
{
  start_endpoint(R"({
    "/base/before_send": [{"status": 404, "body": "result=5"}],
    "/base/after_send": [{"status": 500, "body": "result=5"}],
    "/base/route": [{"hang": true}]
  })");
  http_pluginconfig_t *p = load(base());
  ASSERT_NE(p, nullptr);
  auto call = [&](int fn) {
    pluginrequest_t *request = pluginrequest_create();
    request->function = fn;
    Call c;
    make_call(p, request, c);
    return c.result;
  };
  EXPECT_EQ(call(2), 0);
  EXPECT_EQ(py(next_request(), "d['path']"), "/base/before_send");
  EXPECT_EQ(pluginconfig_have(p, 2), 0);
  EXPECT_EQ(call(2), 0);
  EXPECT_EQ(call(3), 0) << "a 5xx answer counts as accepted";
  EXPECT_EQ(py(next_request(), "d['path']"), "/base/after_send") << "before_send was not posted again";
  EXPECT_EQ(call(7), 0);
  EXPECT_EQ(pluginconfig_have(p, 2), 1) << "a reload makes the call available again";
  EXPECT_EQ(call(2), 0);
  EXPECT_EQ(py(next_request(), "d['path']"), "/base/before_send");

  int result = 0;
  auto lines = quztest::captured([&] { result = call(5); });
  EXPECT_EQ(result, 13);
  EXPECT_EQ(py(next_request(), "d['path']"), "/base/route");
  for (const std::string &l : lines)
    EXPECT_EQ(l.find("got curl return code"), std::string::npos) << l;

  // Nobody listening at the first URL: 13 and a level-3 line; with a
  // second URL behind it the call goes there.
  int closed = quztest::free_port();
  plugin_stop_all();
  plugin_shutdown();
  p = load("http://127.0.0.1:" + std::to_string(closed) + "/x");
  ASSERT_NE(p, nullptr);
  lines = quztest::captured([&] { result = call(1); });
  EXPECT_EQ(result, 13);
  bool said = false;
  for (const std::string &l : lines)
    said = said || l.find("got curl return code 7") != std::string::npos;
  EXPECT_TRUE(said);
  plugin_stop_all();
  plugin_shutdown();
  p = load("|http://127.0.0.1:" + std::to_string(closed) + "/x|" + base());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(call(6), 0);
  EXPECT_EQ(py(next_request(), "d['path']"), "/base/before_route");
}

} // namespace
