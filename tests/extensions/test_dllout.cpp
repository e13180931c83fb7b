/*
 * test_dllout.cpp - driver-library connectors with a real driver library
 * written in C (tests/extensions/drivers/testdriver.c): loading and the
 * presence bytes, dialogues over the library's own TCP transport against a
 * scripted line peer, and the built-in HTTP transport against a provider
 * in python3's http.server.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../connector/connector_fixture.h"
#include "connector.h"
#include "dllout.h"
#include "http.h"
#include "message.h"
#include "plugin.h"
#include "queuetype.h"
#include "subprocess.h"
#include "text_match.h"
#include "xlog.h"

namespace {

using quztest::ConnectorTest;

template <typename T> T *driver_symbol(const char *name)
{
  void *h = dlopen(TESTDRIVER, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr)
    return nullptr;
  void *sym = dlsym(h, name);
  dlclose(h);
  return static_cast<T *>(sym);
}

int counter(const char *name)
{
  int *p = driver_symbol<int>(name);
  return p != nullptr ? *p : -1;
}

std::string dll_section(const std::string &name, const std::string &address, const std::string &config,
                        const std::string &extra = "")
{
  return "CONNECTOR " + name + " <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=" TESTDRIVER "\n" +
         (config.empty() ? std::string() : "LIBRARY_CONFIG=" + config + "\n") +
         (address.empty() ? std::string() : "ADDRESS=" + address + "\n") + extra + ">\n";
}

/* A peer of the own transport: accepts connections on a free loopback
 * port, reads lines, and answers each with the next scripted reply and an
 * empty line. The lines it read are kept. */
class LinePeer {
public:
  explicit LinePeer(std::vector<std::string> replies) : replies_(replies.begin(), replies.end())
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~LinePeer()
  {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (client_ >= 0)
        shutdown(client_, SHUT_RDWR);
      stopping_ = true;
    }
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  int connections()
  {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
  }

private:
  void serve()
  {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0)
        return;
      {
        std::lock_guard<std::mutex> hold(lock_);
        connections_++;
        client_ = c;
        if (stopping_)
          shutdown(c, SHUT_RDWR);
      }
      std::string pending;
      char buf[512];
      for (;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0)
          break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          std::string reply;
          {
            std::lock_guard<std::mutex> hold(lock_);
            lines_.push_back(line);
            if (!replies_.empty()) {
              reply = replies_.front();
              replies_.pop_front();
            } else
              reply = "OK";
          }
          reply += "\n\n";
          if (write(c, reply.data(), reply.size()) < 0)
            break;
        }
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        client_ = -1;
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::deque<std::string> replies_;
  std::vector<std::string> lines_;
  int connections_ = 0;
  int client_ = -1;
  bool stopping_ = false;
};

class DriverLibrary : public ConnectorTest {
protected:
  // The library stays loaded between the connectors of a test, so that
  // its counters can be read after a connector gave it back.
  void SetUp() override
  {
    ConnectorTest::SetUp();
    held_ = dlopen(TESTDRIVER, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(held_, nullptr) << dlerror();
  }
  void TearDown() override
  {
    ConnectorTest::TearDown();
    if (held_ != nullptr)
      dlclose(held_);
    held_ = nullptr;
  }
  void *held_ = nullptr;

  connectorchild_t *make(const std::string &config, const std::string &address, const std::string &extra = "")
  {
    EXPECT_EQ(pass(dll_section("d", address, config, extra)), 0);
    connector_t *c = connector_getbyname("d");
    if (c == nullptr)
      return nullptr;
    connectorchild_t *cc = connector_getchild(c, 0);
    return cc != nullptr ? cc : connector_createchild(c);
  }
};

TEST_F(DriverLibrary, LoadingSetsThePresenceBytesOfTheLibraryAndItsTransport)
{
  struct Case {
    std::string config;
    std::vector<int> present;
  } cases[] = {
      // The HTTP transport stands in: 33, 34, 36 and 38.
      {"flags=0", {27, 28, 29, 30, 33, 34, 36, 38}},
      // The library's own transport: what it exports (no write2/read2).
      {"flags=1", {27, 28, 29, 30, 33, 34, 35, 37}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.config);
    connectorchild_t *cc = make(k.config, "127.0.0.1:1");
    ASSERT_NE(cc, nullptr);
    protodriver_t *d = cc->connector->protodriver;
    EXPECT_EQ(d->flags, atoi(k.config.c_str() + 6));
    for (int n = 1; n < PROTODRIVER_FUNCS; n++) {
      bool want = std::find(k.present.begin(), k.present.end(), n) != k.present.end();
      EXPECT_EQ(d->funcexists[n] != 0, want) << "call " << n;
    }
    EXPECT_EQ(connector_driver(cc->connector)->pollreceive, dll_poll);
    EXPECT_EQ(connector_driver(cc->connector)->logout, dll_logout);
    int shutdowns = counter("testdriver_shutdowns");
    ConnectorTest::TearDown();
    ConnectorTest::SetUp();
    // The connector's release gives the library its shutdown call.
    EXPECT_EQ(counter("testdriver_shutdowns"), shutdowns + 1);
  }
}

TEST_F(DriverLibrary, ALibraryWithoutDriverSetupIsRefused)
{
  std::string cfg = "CONNECTOR d <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=" TESTDRIVER_NOSETUP "\n>\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(pass(cfg), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(connector_getbyname("d"), nullptr);
  EXPECT_NE(err.find("Can't find driver_setup"), std::string::npos) << err;
  // Given back: the loader no longer holds it.
  void *h = dlopen(TESTDRIVER_NOSETUP, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(h, nullptr);
  if (h != nullptr)
    dlclose(h);
}

TEST_F(DriverLibrary, OnePathOpenedTwiceIsOneHandleCountedTwice)
{
  void *a = dll_open(TESTDRIVER_NOSETUP);
  void *b = dll_open(TESTDRIVER_NOSETUP);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  dll_close(a);
  void *h = dlopen(TESTDRIVER_NOSETUP, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << "one close left it open";
  if (h != nullptr)
    dlclose(h);
  dll_close(b);
  h = dlopen(TESTDRIVER_NOSETUP, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(h, nullptr);
  if (h != nullptr)
    dlclose(h);
}

bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

/* Every log line fn writes, at every level, from all log files. */
std::string all_logs(const std::function<void()> &fn)
{
  quztest::TempDir dir;
  setenv("QUZLOGDIR", dir.path().c_str(), 1);
  logserver_alloc();
  log_setlevels2(0, 0, 0, XL_DEBUG2, XL_DEBUG2, XL_DEBUG2, XL_DEBUG2);
  fn();
  logserver_flush();
  std::string all;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  logserver_free();
  log_setlevels2(0, 0, 0, -1, -1, -1, -1);
  unsetenv("QUZLOGDIR");
  return all;
}

/* A dialogue on a fresh argument record: status, forceclose, error. */
struct Outcome {
  int status;
  int forceclose;
  int error;
};

Outcome dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg)
{
  Outcome o{};
  o.status = dll_dialog(ct, funcno, arg, &o.forceclose, &o.error);
  return o;
}

TEST_F(DriverLibrary, DialoguesOverTheLibrarysOwnTransport)
{
  LinePeer peer({"OK", "MORE", "OK r2", "FAIL 45 no route", "HOLD r3", "OK r4", "OK"});
  connectorchild_t *cc = make("flags=1;login=1", "127.0.0.1:" + std::to_string(peer.port()));
  ASSERT_NE(cc, nullptr);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  dll_encoder_arg_t *arg = dll_encoder_arg_create();

  // The login connects first, then writes and reads once.
  Outcome o = dialog(ct, DLL_FUNCNO_ENCODE_LOGIN, arg);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(connector_isconnected(cc));

  // A decode giving 1: another exchange on the same connection.
  QE *qe = qe_create();
  arg->qe = qe;
  o = dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg);
  EXPECT_EQ(o.status, 0);
  // The peer's reference names the entry for report matching.
  ASSERT_NE(qe_option_get(qe, YRP_KEY_SCTS), nullptr);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SCTS), "r2");

  // A failure: status 2 (the connection is to close), the driver's error.
  o = dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(arg->error, 45);
  EXPECT_EQ(std::string(vbuf_notnull(&arg->errortext)), "no route");

  // The hold bit holds the connector; a decode without it releases it.
  o = dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg);
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(connector_getflags(cc->connector, 0) & CONNF_HOLD, 0);
  o = dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(connector_getflags(cc->connector, 0) & CONNF_HOLD, 0);
  arg->qe = nullptr;

  // Logout: its own dialogue, then the connection is closed.
  int logouts = counter("testdriver_logouts");
  EXPECT_EQ(dll_logout(ct), 0);
  EXPECT_EQ(counter("testdriver_logouts"), logouts + 1);
  EXPECT_FALSE(connector_isconnected(cc));

  std::vector<std::string> lines = peer.lines();
  std::vector<std::string> want = {"LOGIN", "QE " + std::string(qe_id_s(qe)), "NEXT", "QE " + std::string(qe_id_s(qe)),
                                   "QE " + std::string(qe_id_s(qe)), "QE " + std::string(qe_id_s(qe)), "LOGOUT"};
  EXPECT_EQ(lines, want);
  qe_free(qe);
  dll_encoder_arg_free(arg);
  connectorthread_free(ct);
}

TEST_F(DriverLibrary, AnEncodeGivingZeroWritesNothing)
{
  LinePeer peer({});
  connectorchild_t *cc = make("flags=1;encode0=1", "127.0.0.1:" + std::to_string(peer.port()));
  ASSERT_NE(cc, nullptr);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  Outcome o = dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg);
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(connector_isconnected(cc));
  EXPECT_EQ(peer.connections(), 0);
  // A call the library lacks is not made: call 31 stays absent.
  EXPECT_EQ(dialog(ct, DLL_FUNCNO_SET_MESSAGE_STATUS, arg).status, 0);
  dll_encoder_arg_free(arg);
  connectorthread_free(ct);
}

TEST_F(DriverLibrary, ReportsReachTheMatcherOnlyWithAllowInjectDlr)
{
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    LinePeer peer({"OK\nDLR ref9 1 111 222"});
    connectorchild_t *cc = make("flags=1", "127.0.0.1:" + std::to_string(peer.port()),
                                std::string("LOGLEVEL=DEBUG2\nDLR_LOGLEVEL=DEBUG2\n") +
                                    (allow ? "ALLOW_INJECT_DLR=1\n" : ""));
    ASSERT_NE(cc, nullptr);
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    std::string logs = all_logs([&] { EXPECT_EQ(dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg).status, 0); });
    // The matcher is told of the report only where injection is allowed.
    EXPECT_EQ(has(logs, "sourceaddr=111, destaddr=222, keyword=ref9"), allow) << logs;
    EXPECT_EQ(pbuf_size(arg->dlrs), 0) << "the list is emptied either way";
    dll_encoder_arg_free(arg);
    connectorthread_free(ct);
    TearDown();
    SetUp();
  }
}

TEST_F(DriverLibrary, ReceivedMessagesGoToTheIntakeOneByOne)
{
  LinePeer peer({"OK\nMO 4670001 555 hello one\nMO 4670002 555 hello two"});
  connectorchild_t *cc = make("flags=1", "127.0.0.1:" + std::to_string(peer.port()), "LOGLEVEL=DEBUG2\n");
  ASSERT_NE(cc, nullptr);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  std::string logs = all_logs([&] { EXPECT_EQ(dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg).status, 0); });
  // Both went through the intake, in their order (orphaned: there is no
  // route here), each under an id of its own (the ids go on from what
  // earlier tests of the program took).
  std::vector<std::string> received; // destination and id, in log order
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> g;
    if (quztest::regex_match(line, R"(.* RECEIVE OK \(orphaned\) 001:(\d+) 002:(\d+) 008:555 .*)", &g))
      received.push_back(g[2] + " " + g[1]);
  }
  ASSERT_EQ(received.size(), 2u) << logs;
  EXPECT_EQ(received[0].substr(0, 8), "4670001 ") << logs;
  EXPECT_EQ(received[1].substr(0, 8), "4670002 ") << logs;
  EXPECT_NE(received[0].substr(8), received[1].substr(8)) << logs;
  // Both were handed on (and released); the record's own message is
  // untouched.
  EXPECT_EQ(pbuf_size(arg->messages), 0);
  EXPECT_EQ(arg->message, nullptr);
  dll_encoder_arg_free(arg);
  connectorthread_free(ct);
}

// ---- the HTTP transport against a provider ----------------------------------

class HttpTransport : public DriverLibrary {
protected:
  void SetUp() override
  {
    DriverLibrary::SetUp();
    ASSERT_TRUE(provider_.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/dll_provider.py"}));
    std::string first = provider_.read_line(30);
    size_t at = first.find("\"port\": ");
    ASSERT_NE(at, std::string::npos) << first;
    port_ = std::stoi(first.substr(at + 8));
  }
  void TearDown() override
  {
    provider_.stop();
    DriverLibrary::TearDown();
  }
  std::string address(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  /* One exchange through the transport slots: the read's result. */
  int exchange(connectorchild_t *cc, dll_encoder_arg_t *arg, const std::string &data, int smscop)
  {
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
    if (!connector_isconnected(cc)) {
      EXPECT_EQ(connector_connectqe(ct, nullptr), 0);
    }
    vbuf_init(&arg->vbuf);
    vbuf_append(&arg->vbuf, data.c_str());
    arg->smscop = smscop;
    arg->ct = ct;
    EXPECT_EQ(httptransport_write(cc, arg), 0);
    vbuf_init(&arg->vbuf);
    int rc = httptransport_read(cc, arg);
    connectorthread_free(ct);
    arg->ct = nullptr;
    return rc;
  }

  std::string request() { return provider_.read_line(30); }

  quztest::Background provider_;
  int port_ = 0;
};

TEST_F(HttpTransport, MethodAndTargetFollowTheOperation)
{
  struct Case {
    std::string path;
    int smscop;
    std::string method, target, body, type;
  } cases[] = {
      {"/in", YRP_SMSCOP_SEND, "GET", "/in?a=1", "", ""},
      // A path with a query gets '&', never "/in?x=0a=1".
      {"/in?x=0", YRP_SMSCOP_SEND, "GET", "/in?x=0&a=1", "", ""},
      {"/in", YRP_SMSCOP_SEND2, "POST", "/in", "a=1", ""},
      {"/in", YRP_SMSCOP_SEND3, "POST", "/in", "a=1", "application/x-www-form-urlencoded"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path + " " + std::to_string(k.smscop));
    connectorchild_t *cc = make("flags=0", address(k.path));
    ASSERT_NE(cc, nullptr);
    httptransport_init(cc);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    EXPECT_EQ(exchange(cc, arg, "a=1", k.smscop), 0);
    EXPECT_EQ(arg->error, 200);
    EXPECT_EQ(std::string(vbuf_notnull(&arg->vbuf)), "OK");
    std::string r = request();
    EXPECT_TRUE(has(r, "\"method\": \"" + k.method + "\"")) << r;
    EXPECT_TRUE(has(r, "\"target\": \"" + k.target + "\"")) << r;
    EXPECT_TRUE(has(r, "\"body\": \"" + k.body + "\"")) << r;
    if (k.type.empty())
      EXPECT_FALSE(has(r, "content-type")) << r;
    else
      EXPECT_TRUE(has(r, "\"content-type\": \"" + k.type + "\"")) << r;
    dll_encoder_arg_free(arg);
    connector_disconnect(cc);
    httptransport_free(cc);
    // A fresh connector, the same provider.
    DriverLibrary::TearDown();
    DriverLibrary::SetUp();
  }
}

TEST_F(HttpTransport, RepliesAreJudgedByTheirStatus)
{
  struct Case {
    std::string path;
    std::string config;
    int result;
    int error;
    std::string body;
  } cases[] = {
      {"/status/201", "", 0, 201, "OK ref-201"},
      {"/status/404", "", 2, 404, "OK ref-404"},
      {"/status/500", "", 2, 500, "OK ref-500"},
      // DLL_IGNORE_TRANSPORT_STATUS accepts any status.
      {"/status/500", "DLL_IGNORE_TRANSPORT_STATUS=1\n", 0, 500, "OK ref-500"},
      // HTTP/1.0 without a length: the body runs to the end of the
      // connection, and the connection is to close.
      {"/http10", "", 0, 200, "OK ref10"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path + " " + k.config);
    connectorchild_t *cc = make("flags=0", address(k.path), k.config);
    ASSERT_NE(cc, nullptr);
    httptransport_init(cc);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    if (k.config.empty())
      arg->flags = 0;
    else
      arg->flags = DLL_ARG_IGNORE_TRANSPORT_STATUS;
    EXPECT_EQ(exchange(cc, arg, "a=1", YRP_SMSCOP_SEND), k.result);
    EXPECT_EQ(arg->error, k.error);
    EXPECT_EQ(std::string(vbuf_notnull(&arg->vbuf)), k.body);
    if (k.path == "/http10") {
      EXPECT_EQ(arg->forceclose, 1);
    }
    request();
    dll_encoder_arg_free(arg);
    connector_disconnect(cc);
    httptransport_free(cc);
    // A fresh connector, the same provider.
    DriverLibrary::TearDown();
    DriverLibrary::SetUp();
  }
}

TEST_F(HttpTransport, AReplyTooLateIsRefusedWithErrorMinusOne)
{
  connectorchild_t *cc = make("flags=0", address("/slow"));
  ASSERT_NE(cc, nullptr);
  httptransport_init(cc);
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  arg->timeout = 1;
  EXPECT_EQ(exchange(cc, arg, "a=1", YRP_SMSCOP_SEND), 2);
  EXPECT_EQ(arg->error, -1);
  dll_encoder_arg_free(arg);
  connector_disconnect(cc);
  httptransport_free(cc);
}

TEST_F(HttpTransport, CookiesCredentialsAndDriverHeaders)
{
  connectorchild_t *cc = make("flags=0", address("/cookie"),
                              "XAUTH=basic\nXAUTHUSERNAME=prov\nXAUTHPASSWORD=pw\n");
  ASSERT_NE(cc, nullptr);
  httptransport_init(cc);
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  EXPECT_EQ(exchange(cc, arg, "a=1", YRP_SMSCOP_SEND), 0);
  std::string first = request();
  EXPECT_FALSE(has(first, "\"cookie\"")) << first;
  // Basic credentials of prov:pw.
  EXPECT_TRUE(has(first, "\"authorization\": \"Basic cHJvdjpwdw==\"")) << first;

  // The cookie set by the first reply goes back; the driver's extra lines
  // pass only in "Name: value" form and never replace Host.
  vbuf_append(&arg->httpdata->headers, "X-Driver: yes\r\nbroken line\r\nHost: evil\r\n\r\n");
  vbuf_append(&arg->httpdata->urldata, "/more");
  EXPECT_EQ(exchange(cc, arg, "b=2", YRP_SMSCOP_SEND), 0);
  std::string second = request();
  // (The jar writes the value quoted.)
  EXPECT_TRUE(has(second, "\"cookie\": \"sess=\\\"abc\\\"\"")) << second;
  EXPECT_TRUE(has(second, "\"x-driver\": \"yes\"")) << second;
  EXPECT_FALSE(has(second, "broken")) << second;
  EXPECT_FALSE(has(second, "evil")) << second;
  EXPECT_TRUE(has(second, "\"target\": \"/cookie/more?b=2\"")) << second;
  dll_encoder_arg_free(arg);
  connector_disconnect(cc);
  httptransport_free(cc);
}

TEST_F(HttpTransport, NothingToSendSendsNothing)
{
  connectorchild_t *cc = make("flags=0", address("/in"));
  ASSERT_NE(cc, nullptr);
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  EXPECT_EQ(httptransport_write(cc, arg), 0);
  dll_encoder_arg_free(arg);
}

} // namespace
