/*
 * test_plugin_yoz.cpp - script plugins through the plugin registry, each
 * pooled resource a process of the test script server
 * (tests/support/yoz_server.py): the announced calls, the configuration
 * call after ALIVE, a numbered call and how its reply changes the response
 * and the queue entry, a process that does not start, and the log of the
 * plugin with its secrets masked.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dynconf3.h"
#include "listtype.h"
#include "plugin.h"
#include "queuetype.h"
#include "temp_config.h"
#include "threadtype.h"
#include "xlog.h"
#include "yoz.h"
#include "yoz_support.h"
#include "yrp.h"

namespace {

using quztest::TempConfig;

const std::string kServer = quztest::kYozServer;

std::string slurp(const std::string &path)
{
  return quztest::read_all(path);
}

class PluginYoz : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  void SetUp() override
  {
    list_add_registrar(LISTTYPE_LL, ll_register);
    kjothread_init();
    setenv("QUZLOGDIR", tc_.dir().c_str(), 1);
    logserver_alloc();
    logserver_initvalues2(1, 1);
    log_setlevels2(0, 0, 0, XL_DEBUG2, -1, -1, -1);
    log_set_yoz_hooks(yoz_client_loglevel, yoz_client_name);
  }
  void TearDown() override
  {
    plugin_stop_all();
    plugin_shutdown();
    kjothread_shutdown();
    log_set_yoz_hooks(nullptr, nullptr);
    logserver_free();
    log_setlevels2(0, 0, 0, XL_INFO, -1, -1, -1);
    unsetenv("QUZLOGDIR");
  }
  std::pair<int, int> load(const std::string &cfg)
  {
    dynconf3_t *conf = tc_.build("NOLOGSERVER=1\nLOGLEVEL=DEBUG2\n" + cfg);
    EXPECT_NE(conf, nullptr) << cfg;
    if (conf == nullptr)
      return {-9, -9};
    int created = plugin_createall(conf);
    int started = plugins_start(conf);
    dynconf3_discard(conf);
    return {created, started};
  }
  std::string script(const std::string &json)
  {
    tc_.write("script.json", json);
    return tc_.dir() + "/script.json";
  }
  std::string record() const { return tc_.dir() + "/record"; }

  TempConfig tc_;
};

std::string section(const std::string &name, const std::string &file, const std::string &extra)
{
  return "PLUGIN " + name + " <\nLIBRARY=" + file + "\nSERVER=" + kServer + "\nINSTANCES=1\nLOGLEVEL=DEBUG2\n" + extra +
         ">\n";
}

TEST_F(PluginYoz, AnnouncedCallsConfigAndOneCall)
{
  std::string file = script(R"({"mask_value": 514, "record": ")" + record() + R"(", "replies": {"before_receive": )" +
                            R"({"result": 5, "error_code": 6, "error_message": "refused by script", "route": "r1",)" +
                            R"( "route_data": "rd", "qe": {"msgclass": 2}}}})");
  ASSERT_EQ(load(section("sp", file, "CONFIG=a=1,b=2\n")), std::make_pair(0, 0));
  http_pluginconfig_t *p = plugin_find("sp");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->lang, HTTP_PLUGIN_LANG_YOZ);

  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_MESSAGE, "hello");
  qe_option_add(qe, YRP_KEY_PASSWORD, "userpw");
  pluginrequest_t *request = pluginrequest_create();
  request->function = PLUGIN_CALL_BEFORE_RECEIVE;
  request->qe = qe;
  request->result = 3;
  pluginresponse_t *response = nullptr;
  int result = plugin_call(p, request, &response);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(response->errorcode, 6);
  EXPECT_STREQ(response->errormessage, "refused by script");
  EXPECT_EQ(std::string(vbuf_notnull(&response->route_data)), "rd");
  char *route = pluginresponse_take_route(response);
  EXPECT_STREQ(route, "r1");
  free(route);
  pluginresponse_free(response);
  // The reply's "qe" replaced the entry's own options.
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGCLASS, -1), 2);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_MESSAGE), nullptr);

  // Calls 1 and 9 present, every other one absent.
  for (int n = 1; n < PLUGIN_FUNCTIONS; n++)
    EXPECT_EQ(pluginconfig_have(p, n) != 0, n == 1 || n == 9) << n;

  // The process was asked for its configuration right after ALIVE, then
  // got the call with the entry and the request's result.
  std::string rec = slurp(record());
  size_t config = rec.find(R"("msg": {"cmd": 8, "plugin_arg": "a=1,b=2"})");
  size_t call = rec.find(R"("cmd": 4, "function_name": "before_receive")");
  ASSERT_NE(config, std::string::npos) << rec;
  ASSERT_NE(call, std::string::npos) << rec;
  EXPECT_LT(config, call);
  EXPECT_LT(rec.find("\"start\""), config);
  EXPECT_NE(rec.find(R"("MESSAGE": "hello")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("PASSWORD": "userpw")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("result": 3)"), std::string::npos) << rec;

  // Its log shows the dialogue without the password.
  std::string log = slurp(tc_.dir() + "/yoz.sp");
  EXPECT_NE(log.find("Sending: { \"cmd\": 4, \"result\": 3, \"function_name\": \"before_receive\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Got back: "), std::string::npos) << log;
  EXPECT_EQ(log.find("userpw"), std::string::npos) << log;
  qe_free0(qe);
}

TEST_F(PluginYoz, ProcessThatDoesNotStartMakesNoCall)
{
  std::string file = script(R"({"mode": "not_alive", "record": ")" + record() + R"("})");
  ASSERT_EQ(load(section("dead", file, "")).first, 0);
  http_pluginconfig_t *p = plugin_find("dead");
  ASSERT_NE(p, nullptr);
  pluginrequest_t *request = pluginrequest_create();
  request->function = PLUGIN_CALL_BEFORE_RECEIVE;
  pluginresponse_t *response = nullptr;
  EXPECT_EQ(plugin_call(p, request, &response), 0);
  pluginresponse_free(response);
  // Started (and killed, as it never announced itself), never called.
  std::string rec = slurp(record());
  EXPECT_NE(rec.find("\"start\""), std::string::npos);
  EXPECT_EQ(rec.find("\"cmd\": 4"), std::string::npos) << rec;
}

} // namespace
