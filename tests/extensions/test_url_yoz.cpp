/*
 * test_url_yoz.cpp - script URL handlers against the test script server
 * (tests/support/yoz_server.py), called directly for one instance: what
 * the first request carries, a TPDU that does not parse (400, nothing
 * received), two instances meeting the handler at once (one pool), and a
 * request without an instance.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../connector/connector_fixture.h"
#include "connector.h"
#include "http.h"
#include "plugin.h"
#include "queuetype.h"
#include "xlog.h"
#include "yoz.h"
#include "yrp.h"
#include "subprocess.h"
#include "yoz_support.h"
#include "xtime.h"

namespace {

using quztest::ConnectorTest;

using quztest::count_of;
using quztest::kYozServer;
using quztest::read_all;

class ScriptUrlHandler : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    ASSERT_EQ(pass("CONNECTOR h <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:1\n"
                   "USERNAME=cu\nPASSWORD=cpw\nLOGLEVEL=DEBUG2\n>\n"),
              0);
    connector_t *c = connector_getbyname("h");
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 2; i++) {
      cc_[i] = connector_getchild(c, i);
      if (cc_[i] == nullptr)
        cc_[i] = connector_createchild(c);
      ASSERT_NE(cc_[i], nullptr);
    }
  }
  void TearDown() override
  {
    http_pluginconfig_free(handler_);
    ConnectorTest::TearDown();
  }
  void make_handler(const std::string &json)
  {
    handler_ = http_pluginconfig_create();
    handler_->lang = HTTP_PLUGIN_LANG_YOZ;
    handler_->filename = xstrdup(dir_.write("handler.pl", json).c_str());
    handler_->funcname = xstrdup("handle");
    handler_->prefix = xstrdup("/in/x");
    handler_->server = xstrdup(kYozServer.c_str());
  }
  http_request_t *get(connectorchild_t *cc, const char *url)
  {
    http_request_t *r = http_request_create();
    r->cc = cc;
    r->nmethod = HTTP_METHOD_GET;
    vbuf_append(&r->url, url);
    return r;
  }
  std::string record() const { return dir_.path() + "/record"; }

  connectorchild_t *cc_[2] = {nullptr, nullptr};
  http_pluginconfig_t *handler_ = nullptr;
  quztest::TempDir dir_;
};

TEST_F(ScriptUrlHandler, UnparsableTpduGives400AndNothingIsReceived)
{
  make_handler(R"({"record": ")" + record() + R"(", "replies": {"handle": {"args": {"messages": [)" +
               R"({"destaddr": "4670001", "message": "first"}, {"tpdu": "ZZ-not-hex"}]}}}})");
  http_request_t *r = get(cc_[0], "/in/x?a=1&b=2");
  EXPECT_EQ(http_plugin_call_yoz(r, handler_), 1);
  EXPECT_EQ(static_cast<int>(r->status), 400);
  std::string rec = read_all(record());
  // One request only: no entry was received, so no after-receive call.
  EXPECT_EQ(count_of(rec, "\"cmd\": 6"), 1) << rec;
  EXPECT_NE(rec.find(R"("args": {"data": "a=1&b=2", "operation": 0})"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("function_name": "handle")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("name": "h")"), std::string::npos) << rec;
  // The pool's client is named by the connector and the prefix.
  EXPECT_STREQ(plugin_yoz_clientname(handler_), "h--in-x");
  http_request_free(r);
}

// A script that gives no answer (bytes that are not CBOR) has served
// nothing: the request is answered 500, not as a success, although this
// connector lets anyone in.
TEST_F(ScriptUrlHandler, NoAnswerFromTheScriptIsAnError)
{
  make_handler(R"({"mode": "bad_cbor", "record": ")" + record() + R"("})");
  http_request_t *r = get(cc_[0], "/in/x?a=1");
  EXPECT_EQ(http_plugin_call_yoz(r, handler_), 1);
  EXPECT_EQ(static_cast<int>(r->status), 500);
  http_request_free(r);
}

TEST_F(ScriptUrlHandler, TwoInstancesAtOnceMakeOnePool)
{
  make_handler(R"({"record": ")" + record() + R"(", "replies": {"handle": {"args": {"messages": {"tpdu": "Z"}}}}})");
  pool_t *seen[2] = {nullptr, nullptr};
  std::thread t[2];
  for (int i = 0; i < 2; i++)
    t[i] = std::thread([&, i] {
      http_request_t *r = get(cc_[i], "/in/x?n=1");
      http_plugin_call_yoz(r, handler_);
      EXPECT_EQ(static_cast<int>(r->status), 400);
      seen[i] = handler_->yoz_pool;
      http_request_free(r);
    });
  for (auto &th : t)
    th.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(ScriptUrlHandler, WithoutInstanceNothingHappens)
{
  make_handler("{}");
  http_request_t *r = get(nullptr, "/in/x");
  EXPECT_EQ(http_plugin_call_yoz(r, handler_), 0);
  EXPECT_EQ(handler_->yoz_pool, nullptr);
  http_request_free(r);
}

// A script plugin called for a connector instance: the entry as a TPDU,
// the instance's map, and the connector states at most once a second.
TEST_F(ScriptUrlHandler, PluginCallForAnInstance)
{
  http_pluginconfig_t *config = http_pluginconfig_create();
  auto *q = static_cast<pluginq_t *>(kjo_calloc(1, sizeof(pluginq_t)));
  q->name = xstrdup("pl");
  q->lock = mutex_create2("test");
  q->flags = PLUGINQ_GENERATE_TPDU;
  config->queue = q;
  config->loglevel = XL_DEBUG2;
  config->filename = xstrdup(dir_.write("pl.pl", R"({"mask": [2], "record": ")" + record() + R"("})").c_str());
  plugin_yoz_init(config, kYozServer.c_str());
  void *tl = plugin_yoz_thread_start(nullptr, config);
  ASSERT_NE(tl, nullptr);
  pluginthread_t thread;
  memset(&thread, 0, sizeof thread);
  thread.config = config;
  thread.threadlocal = tl;
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670000001");
  qe_option_add(qe, YRP_KEY_MESSAGE, "hi");
  // Two calls within one second: only the first carries the states. A
  // pair that straddles a second is tried again, from a second after the
  // last one it used: the states went out in that second already.
  bool same_second = false;
  time_t last = 0;
  for (int attempt = 0; attempt < 5 && !same_second; attempt++) {
    while (attempt > 0 && xgetsecs2("test") <= last)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unlink(record().c_str());
    time_t before = xgetsecs2("test");
    for (int i = 0; i < 2; i++) {
      pluginrequest_t *request = pluginrequest_create();
      request->function = 2;
      request->cc = cc_[0];
      request->qe = qe;
      pluginresponse_t *response = pluginresponse_create();
      EXPECT_EQ(plugin_make_call_yoz(&thread, request, response), 0);
      pluginresponse_free(response);
      pluginrequest_free(request);
    }
    last = xgetsecs2("test");
    same_second = last == before;
  }
  ASSERT_TRUE(same_second);
  std::string rec = read_all(record());
  EXPECT_EQ(count_of(rec, "\"function_name\": \"before_send\""), 2) << rec;
  EXPECT_EQ(count_of(rec, "\"connectors\": {\"h\": {"), 1) << rec;
  EXPECT_NE(rec.find("\"tpdu\": \""), std::string::npos) << rec;
  size_t at = rec.find("\"tpdu\": \"");
  std::string tpdu = rec.substr(at + 9, rec.find('"', at + 9) - at - 9);
  EXPECT_FALSE(tpdu.empty());
  EXPECT_EQ(tpdu.find_first_not_of("0123456789ABCDEF"), std::string::npos) << tpdu;
  EXPECT_NE(rec.find("\"password\": \"cpw\""), std::string::npos) << rec;
  EXPECT_NE(rec.find("\"name\": \"h\""), std::string::npos) << rec;
  plugin_yoz_thread_stop(tl);
  qe_free0(qe);
  config->queue = nullptr;
  mutex_destroy(q->lock);
  kjo_free(q->name);
  kjo_free(q);
  http_pluginconfig_free(config);
}

} // namespace
