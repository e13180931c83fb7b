// One send of the outgoing MMS connector on a socket pair: the request it
// writes and what it makes of the reply. The connector's credentials go
// to its own address only, never to a report's DLRADDRESS; a reply from
// the connector's own centre may switch MM1 to EAIF, a reply from a
// report address may not; a centre's message id becomes SMSCID.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "../connector/connector_fixture.h"
#include "buff.h"
#include "connector.h"
#include "dlrtype.h"
#include "mms.h"
#include "queuetype.h"
#include "quzd.h"
#include "url.h"
#include "xtime.h"

namespace {

const char kOut[] = "PROTOCOL=MM1\nTYPE=OUTGOING\nADDRESS=http://gw:gwsecret@centre.example:8000/mm1\nXAUTH=basic\n";

/* An M-Send.conf with Response-Status 0x80 and a Message-ID. */
std::string send_conf(const std::string &id)
{
  return std::string("\x8c\x81\x98T\0\x8d\x90\x92\x80\x8b", 10) + id + std::string(1, '\0');
}

class MmsSend : public quztest::ConnectorTest {
protected:
  connectorchild_t *cc = nullptr;
  int peer = -1;
  char *saved_spool = nullptr;
  std::string spool_dir;

  void SetUp() override
  {
    ConnectorTest::SetUp();
    saved_spool = spooldir;
    spool_dir = config_.dir() + "/spool";
    std::filesystem::create_directories(spool_dir);
    spooldir = const_cast<char *>(spool_dir.c_str());
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(pass(std::string("CONNECTOR out <\n") + kOut + ">\n"), 0);
    connector_t *c = connector_getbyname("out");
    ASSERT_NE(c, nullptr);
    if (connector_getchild(c, 0) == nullptr)
      connector_createchild(c);
    cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_create(cc->FD, sv[0]);
    peer = sv[1];
    cc_setstate(cc, KJOTHREADSTATE_CONNECTED);
  }
  void TearDown() override
  {
    if (cc != nullptr) {
      BUFF *fb = fd_fb_get_for_close(cc->FD);
      fd_fb_release(cc->FD, fb);
      fd_fb_release(cc->FD, fb);
    }
    if (peer >= 0)
      close(peer);
    dlr_shutdown();
    spooldir = saved_spool;
    ConnectorTest::TearDown();
  }

  /* The request the connector wrote (header block and body). */
  std::string read_request()
  {
    std::string got;
    char buf[4096];
    size_t need = std::string::npos;
    pollfd p{peer, POLLIN, 0};
    while ((need == std::string::npos || got.size() < need) && poll(&p, 1, 5000) > 0) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, (size_t)n);
      size_t end = got.find("\r\n\r\n");
      size_t cl = got.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos && cl < end)
        need = end + 4 + (size_t)atoi(got.c_str() + cl + 16);
    }
    return got;
  }

  struct Result {
    int rc = -5, status = 0, forceclose = 0;
    std::string request;
  };
  /* One mms_dosend of the entry to url (NULL: the connector's address),
   * the peer answering with reply. */
  Result send(QE *qe, const char *url, const std::string &reply)
  {
    Result r;
    url_t *target = url != nullptr ? url_create(url) : nullptr;
    std::thread sender([&] { r.rc = mms_dosend(cc, qe, target, &r.forceclose, &r.status); });
    r.request = read_request();
    EXPECT_EQ(write(peer, reply.data(), reply.size()), (ssize_t)reply.size());
    sender.join();
    url_free(target);
    return r;
  }

  static QE *entry(int msgtype)
  {
    QE *qe = qe_create();
    qe_setid(qe, 12, "12");
    qe_option_addint(qe, YRP_KEY_MSGTYPE, msgtype);
    qe_option_add(qe, YRP_KEY_SOURCEADDR, "4670000099");
    qe_option_add(qe, YRP_KEY_DESTADDR, "4670000001");
    qe_option_add(qe, YRP_KEY_MESSAGE, "hello");
    return qe;
  }
};

std::string http_reply(const std::string &head, const std::string &body)
{
  return "HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(MmsSend, OwnCentreGetsCredentialsAndGivesItsId)
{
  QE *qe = entry(YRP_MSGTYPE_NORMAL);
  Result r = send(qe, nullptr, http_reply("Content-Type: application/vnd.wap.mms-message\r\n", send_conf("c-77")));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, -0x80);
  EXPECT_EQ(r.forceclose, 0);
  EXPECT_NE(r.request.find("POST /mm1 HTTP/1.1\r\nHost: centre.example\r\n"), std::string::npos) << r.request;
  // gw:gwsecret
  EXPECT_NE(r.request.find("Authorization: Basic Z3c6Z3dzZWNyZXQ=\r\n"), std::string::npos) << r.request;
  EXPECT_NE(r.request.find("text.txt"), std::string::npos);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SMSCID), "c-77");
  qe_free0(qe);
}

TEST_F(MmsSend, ReportAddressGetsNoConnectorCredentials)
{
  struct {
    const char *url;
    const char *auth; /* expected Authorization line, or NULL for none */
  } cases[] = {
      {"http://reports.example:9000/dlr", nullptr},
      {"http://centre.example:9000/dlr", nullptr}, // same host, other port
      {"http://centre.example:8000/dlr", nullptr}, // the centre's own host and port
      {"http://own:pw@reports.example/dlr", "Authorization: Basic b3duOnB3\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    QE *qe = entry(YRP_MSGTYPE_DLR);
    Result r = send(qe, c.url, http_reply("X-Nokia-Mmsc-message-id: x1\r\n", ""));
    EXPECT_EQ(r.forceclose, 1);
    EXPECT_EQ(r.request.find("Z3c6Z3dzZWNyZXQ="), std::string::npos) << r.request;
    if (c.auth != nullptr)
      EXPECT_NE(r.request.find(c.auth), std::string::npos) << r.request;
    else
      EXPECT_EQ(r.request.find("Authorization:"), std::string::npos) << r.request;
    EXPECT_NE(r.request.find("Connection: close\r\n"), std::string::npos) << r.request;
    // A report address never switches the connector.
    EXPECT_EQ(mms_connector_protocol(cc->connector), PROTOCOL_MM1);
    EXPECT_EQ(r.status, 200);
    qe_free0(qe);
    // The connection was closed by the caller's rule; a new pair for the
    // next case.
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, fb);
    fd_fb_release(cc->FD, fb);
    close(peer);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_create(cc->FD, sv[0]);
    peer = sv[1];
  }
}

TEST_F(MmsSend, EmptyReplyWithEaifIdSwitchesOwnConnector)
{
  QE *qe = entry(YRP_MSGTYPE_NORMAL);
  Result r = send(qe, nullptr, http_reply("X-Nokia-Mmsc-message-id: e-5\r\n", ""));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, -128);
  EXPECT_EQ(mms_connector_protocol(cc->connector), PROTOCOL_EAIF);
  // Marked so that reading the configuration again puts MM1 back.
  EXPECT_EQ(cc->connector->eaif_switched, 1);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SMSCID), "e-5");
  qe_free0(qe);
}

TEST_F(MmsSend, RefusedAndUnreadableReplies)
{
  struct {
    std::string reply;
    int status;
  } cases[] = {
      {http_reply("", std::string("\x8c\x81\x98T\0\x8d\x90\x92\x81", 9)), -0x81},
      {http_reply("", "\x8c"), -0x83},
      {"HTTP/1.1 500 Internal\r\nContent-Length: 0\r\n\r\n", 500},
  };
  for (const auto &c : cases) {
    QE *qe = entry(YRP_MSGTYPE_MMS);
    Result r = send(qe, nullptr, c.reply);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(qe_option_get(qe, YRP_KEY_SMSCID), nullptr);
    qe_free0(qe);
  }
}

} // namespace
