/*
 * test_yrpserver.cpp - the own protocol's server session, driven by a
 * scripted client over loopback against a real incoming YRP connector:
 * logon, submissions one by one and in batches, operations refused before
 * logon, pull delivery with confirmation, an unconfirmed entry requeued at
 * session end, a frame sent in slow pieces, queries of other users'
 * messages, a refresh through the protocol, and applies of the
 * configuration while sessions and other threads read its settings.
 *
 * The engine's intake of received entries is stood in for through the
 * intake's call table: an accepted entry gets the next id and goes onto the
 * connector's own queue, where pull delivery finds it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../message/intake_calls.h"
#include "accessuser.h"
#include "acl.h"
#include "connector.h"
#include "connector_proxy.h"
#include "credits.h"
#include "hex.h"
#include "queues.h"
#include "queuetype.h"
#include "ports.h"
#include "refresh.h"
#include "registry_fixture.h"
#include "temp_config.h"
#include "threadtype.h"
#include "throttle.h"
#include "url.h"
#include "wait_for.h"
#include "xlog.h"
#include "xtime.h"
#include "yrpio.h"
#include "../../protocols/yrpserver.h"

namespace {

using quztest::free_port;
using quztest::wait_for;
using namespace std::chrono_literals;
using Options = std::vector<std::pair<int, std::string>>;

std::atomic<int64_t> next_id{1000};

QE *stand_in_createqe(connectorchild_t *cc)
{
  QE *qe = qe_create();
  vbuf_t user;
  vbuf_init0(&user);
  connector_get_username(cc, &user);
  qe_option_add(qe, YRP_KEY_USERNAME, vbuf_notnull(&user));
  vbuf_freeptr(&user);
  return qe;
}

int stand_in_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
  int64_t n = next_id++;
  qe_setid(qe, n, nullptr);
  if (id != nullptr) {
    id->i = n;
    snprintf(id->s, sizeof id->s, "%lld", (long long)n);
  }
  // The entry waits on the receiving connector's own queue.
  return connector_add_to_list(cc->connector->dummychild, qe, nullptr, 0) == 0 ? 0 : 1;
}

void no_pause(int) {}

const intake_calls_t kCalls = {
    access_checkcredit_for_pdus, stand_in_createqe, connector_parse_charcode,
    connector_havepermission,    connector_setaddresses, connector_plugin,
    throttle_control_cc,         stand_in_handle_received, dlrinfo_create,
    dlr_extract_and_send,        mms_decode, mms_submit,
    mms_getaddrtype,             mms_add_name, mms_destroy,
    no_pause,
};

/* One client connection. */
struct Client {
  BUFF *fb = nullptr;

  explicit Client(int port)
  {
    wait_for([&] { return (fb = yrp_connect("127.0.0.1", port)) != nullptr; });
  }
  ~Client() { yrp_close(fb); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  void send(int op, const Options &options = {}) const
  {
    yrp_oh_t oh;
    yrp_oh_init(&oh, 4);
    for (const auto &o : options)
      yrp_option_add2(&oh, o.first, o.second.data(), (int)o.second.size());
    EXPECT_EQ(yrp_send_operation(fb, op, &oh), 0);
    yrp_oh_destroy(&oh);
  }
  void write_raw(const std::string &bytes) const
  {
    EXPECT_EQ(xbwrite(fb, bytes.data(), (int)bytes.size()), (int)bytes.size());
  }
  /* Reads one reply: its operation and options (operation < 0 on failure). */
  int read(Options *options = nullptr, int tenths = 200) const
  {
    yrp_oh_t oh;
    yrp_oh_init(&oh, 10);
    deadline_t d;
    deadline_init(tenths, &d);
    int op = yrp_read_operation_with_deadline(fb, &oh, &d);
    if (options != nullptr) {
      options->clear();
      for (int i = 0; i < oh.noptions; i++)
        options->emplace_back(oh.options[i]->key, std::string(vbuf_notnull(&oh.options[i]->vbuf),
                                                              vbuf_length(&oh.options[i]->vbuf)));
    }
    yrp_oh_destroy(&oh);
    return op;
  }
  /* Sends a request and reads its reply; the reply's first RETCODE (-1 when
   * none), with the reply's options in *options. */
  int call(int op, const Options &request = {}, Options *options = nullptr) const
  {
    send(op, request);
    Options reply;
    int got = read(&reply);
    EXPECT_EQ(got, op + 100) << "reply to " << op;
    if (options != nullptr)
      *options = reply;
    for (const auto &o : reply)
      if (o.first == YRP_KEY_RETCODE)
        return atoi(o.second.c_str());
    return -1;
  }
  int logon(const char *user, const char *password) const
  {
    return call(YRP_OP_LOGON, {{YRP_KEY_USERNAME, user}, {YRP_KEY_PASSWORD, password}});
  }
};

std::string value(const Options &options, int key)
{
  for (const auto &o : options)
    if (o.first == key)
      return o.second;
  return "<none>";
}

int count(const Options &options, int key)
{
  int n = 0;
  for (const auto &o : options)
    n += o.first == key;
  return n;
}

class YrpServer : public quztest::RegistryTest {
protected:

  void SetUp() override
  {
    connector_init();
    orphans_init();
    intake_set_calls(&kCalls);
    port = free_port();
    c = connector_create("yrp");
    c->type = CONNECTOR_TYPE_INCOMING;
    c->protocol = PROTOCOL_YRP;
    c->driver = &yrp_driver;
    c->conntype = CONNTYPE_TCP;
    c->instances = 3;
    c->idletimeout = 60;
    c->supported_output_encodings = YRP_ENCODING_UTF8 | YRP_ENCODING_UTF16 | YRP_ENCODING_LATIN1 | YRP_ENCODING_HEX;
    c->full_url = url_create(("127.0.0.1:" + std::to_string(port)).c_str());
    dir.write("users", "alice pw1 USER\nbob pw2 USER\nroot pw3 ADMIN\n");
    ASSERT_EQ(accessuser_load(c, (dir.dir() + "/users").c_str()), 0);
    connector_add(c);
    connector_start_threads();
  }

  void TearDown() override
  {
    connector_shutdown();
    wait_for([] {
      kjothread_joinzombies();
      return kjothread_count() == 0;
    });
    intake_set_calls(nullptr);
    orphans_cleanup();
    connectors_clear();
    pbuf_free(connectors);
    connectors = nullptr;
  }

  int queued() { return connector_queuesize(c, xgetsecs2("test"), 0); }

  std::string submit(const Client &client, const char *dest = "4917012345")
  {
    Options reply;
    // The client's MESSAGE holds the raw bytes; the writer hex-codes them.
    EXPECT_EQ(client.call(YRP_OP_SENDMESSAGE, {{YRP_KEY_DESTADDR, dest}, {YRP_KEY_MESSAGE, "hello"}}, &reply), 0);
    return value(reply, YRP_KEY_ID);
  }

  quztest::TempConfig dir;
  connector_t *c = nullptr;
  int port = 0;
};

TEST_F(YrpServer, LogonWithGoodAndBadCredentials)
{
  {
    Client bad(port);
    ASSERT_NE(bad.fb, nullptr);
    EXPECT_EQ(bad.logon("alice", "wrong"), 3);
    EXPECT_EQ(bad.read(nullptr, 100), -2) << "the session ends after a failed logon";
  }
  {
    Client empty(port);
    EXPECT_EQ(empty.logon("", ""), 3) << "an empty user name is no user";
  }
  Client good(port);
  Options reply;
  ASSERT_EQ(good.call(YRP_OP_LOGON, {{YRP_KEY_USERNAME, "alice"}, {YRP_KEY_PASSWORD, "pw1"}}, &reply), 0);
  EXPECT_EQ(value(reply, YRP_KEY_SYSTEMTYPE).size(), 15u);
  EXPECT_EQ(value(reply, YRP_KEY_SYSTEMTYPE).substr(0, 3), "QUZ");
  EXPECT_EQ(value(reply, YRP_KEY_CHARCODE), "UTF-8");
  EXPECT_EQ(value(reply, YRP_KEY_REMOTEIP), "127.0.0.1");
  EXPECT_EQ(value(reply, YRP_KEY_USERRESPONSECODE), std::to_string(PERM_LEVEL_USER));
  EXPECT_EQ(count(reply, YRP_KEY_ISADMIN), 0);
  EXPECT_EQ(good.call(YRP_OP_LOGOFF), 0);
  EXPECT_EQ(good.read(nullptr, 100), -2) << "the session ends after LOGOFF";

  Client admin(port);
  ASSERT_EQ(admin.call(YRP_OP_LOGON, {{YRP_KEY_USERNAME, "root"}, {YRP_KEY_PASSWORD, "pw3"}}, &reply), 0);
  EXPECT_EQ(value(reply, YRP_KEY_ISADMIN), "1");
}

TEST_F(YrpServer, OperationsBeforeLogonAreRefused)
{
  Client client(port);
  struct Case {
    int op;
    int rc;
  } cases[] = {
      {YRP_OP_SENDMESSAGE, 10},      {YRP_OP_BEGINBATCH, 10},     {YRP_OP_REQUESTMESSAGE, 10},
      {YRP_OP_GETFIRSTMESSAGE, 10},  {YRP_OP_CONFIRMMESSAGE, 10}, {YRP_OP_QUERYMESSAGE, 10},
      {YRP_OP_GETCONNECTORINFO, 10}, {YRP_OP_GETCONNECTORQUEUE, 10}, {YRP_OP_DELETEMESSAGE, 10},
      {YRP_OP_REFRESH, 10},          {YRP_OP_PBLIST, 10},         {YRP_OP_GETORVANEINFO, 10},
      {YRP_OP_LOGOFF, 6},            {YRP_OP_KEEPALIVE, 6},       {YRP_OP_ENDBATCH, 6},
      {77, 6},
  };
  for (const Case &k : cases)
    EXPECT_EQ(client.call(k.op, {{YRP_KEY_DESTADDR, "1"}, {YRP_KEY_ID, "1"}}), k.rc) << "operation " << k.op;
  EXPECT_EQ(queued(), 0);
  // The session is still open and serves a logon.
  EXPECT_EQ(client.logon("bob", "pw2"), 0);
  Options reply;
  EXPECT_EQ(client.call(YRP_OP_REFRESH, {}, &reply), 10) << "a user without the reload permission";
}

TEST_F(YrpServer, SendMessageGivesAnIdAndQueuesTheEntry)
{
  Client client(port);
  ASSERT_EQ(client.logon("alice", "pw1"), 0);
  std::string id = submit(client);
  EXPECT_NE(id, "<none>");
  EXPECT_EQ(queued(), 1);
  Options reply;
  client.write_raw(std::string("\x02" "002\n008:1\n016:XYZ\n\x03"));
  ASSERT_EQ(client.read(&reply), YRP_OP_SENDMESSAGE + 100);
  EXPECT_EQ(value(reply, YRP_KEY_RETCODE), "11") << "a MESSAGE that is not hex";
  EXPECT_EQ(count(reply, YRP_KEY_ID), 0);
  EXPECT_EQ(queued(), 1);

  // The queue listing shows the user's entry with its id first, and only
  // there: each ID starts an entry for the reader.
  EXPECT_EQ(client.call(YRP_OP_GETCONNECTORQUEUE, {{YRP_KEY_CONNECTOR, "yrp"}}, &reply), 0);
  EXPECT_EQ(value(reply, YRP_KEY_ID), id);
  EXPECT_EQ(count(reply, YRP_KEY_ID), 1);
  EXPECT_EQ(value(reply, YRP_KEY_DESTADDR), "4917012345");
  EXPECT_EQ(reply.back(), (std::pair<int, std::string>(YRP_KEY_QUEUESIZE, "1")));
  EXPECT_EQ(client.call(YRP_OP_GETCONNECTORQUEUE), 2) << "without a connector";
}

TEST_F(YrpServer, ABatchOfOneHundred)
{
  Client client(port);
  ASSERT_EQ(client.logon("alice", "pw1"), 0);
  EXPECT_EQ(client.call(YRP_OP_BEGINBATCH), 0);
  std::string frames;
  for (int i = 0; i < 100; i++) {
    yrp_oh_t oh;
    yrp_oh_init(&oh, 2);
    yrp_option_add(&oh, YRP_KEY_DESTADDR, std::to_string(4900000 + i).c_str());
    yrp_option_add(&oh, YRP_KEY_MESSAGE, "hi");
    vbuf_t f;
    vbuf_init0(&f);
    yrp_encode(YRP_OP_SENDMESSAGE, &oh, &f);
    frames.append(vbuf_notnull(&f), vbuf_length(&f));
    vbuf_freeptr(&f);
    yrp_oh_destroy(&oh);
  }
  // Noise between frames is skipped; a refused frame does not stop the rest.
  frames += "junk";
  frames += std::string("\x02" "002\n008:1\n016:ZZ\n\x03");
  frames += std::string("\x02" "005\n\x03");
  client.write_raw(frames);
  Options reply;
  ASSERT_EQ(client.read(&reply), YRP_OP_ENDBATCH + 100);
  EXPECT_EQ(value(reply, YRP_KEY_RETCODE), "11");
  EXPECT_EQ(queued(), 100);
  // The session goes on after the batch.
  EXPECT_EQ(client.call(YRP_OP_KEEPALIVE), 6);
}

TEST_F(YrpServer, PullDeliveryWithConfirm)
{
  Client client(port);
  ASSERT_EQ(client.logon("alice", "pw1"), 0);
  Options reply;
  EXPECT_EQ(client.call(YRP_OP_GETFIRSTMESSAGE, {}, &reply), 0);
  EXPECT_EQ(value(reply, YRP_KEY_QUEUESIZE), "0") << "nothing queued yet";
  EXPECT_EQ(client.call(YRP_OP_CONFIRMMESSAGE, {{YRP_KEY_ID, "1"}}), 6) << "nothing handed out";

  std::string id = submit(client, "4911");
  ASSERT_EQ(client.call(YRP_OP_GETFIRSTMESSAGE, {}, &reply), 0);
  EXPECT_EQ(value(reply, YRP_KEY_ID), id);
  EXPECT_EQ(value(reply, YRP_KEY_DESTADDR), "4911");
  EXPECT_EQ(value(reply, YRP_KEY_MESSAGE), "68656C6C6F") << "the text, hex-coded on the wire";
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(client.call(YRP_OP_GETFIRSTMESSAGE), 6) << "one entry outstanding at a time";
  EXPECT_EQ(client.call(YRP_OP_CONFIRMMESSAGE, {{YRP_KEY_ID, "999"}, {YRP_KEY_RETCODE, "0"}}), 7);
  EXPECT_EQ(client.call(YRP_OP_CONFIRMMESSAGE, {{YRP_KEY_ID, id}, {YRP_KEY_RETCODE, "0"}}), 0);
  EXPECT_EQ(client.call(YRP_OP_CONFIRMMESSAGE, {{YRP_KEY_ID, id}, {YRP_KEY_RETCODE, "0"}}), 6);
  EXPECT_EQ(queued(), 0);

  // REQUESTMESSAGE pushes the next entry as SENDMESSAGE after its reply.
  std::string id2 = submit(client, "4922");
  EXPECT_EQ(client.call(YRP_OP_REQUESTMESSAGE, {{YRP_KEY_QUEUESIZE, "1"}}, &reply), 0);
  ASSERT_EQ(client.read(&reply), YRP_OP_SENDMESSAGE);
  EXPECT_EQ(value(reply, YRP_KEY_ID), id2);
  client.send(YRP_OP_SENDMESSAGE + 100, {{YRP_KEY_RETCODE, "0"}});
  EXPECT_EQ(client.call(YRP_OP_KEEPALIVE), 6);
  EXPECT_EQ(queued(), 0);
}

TEST_F(YrpServer, UnconfirmedEntryGoesBackToItsQueueAtSessionEnd)
{
  {
    Client client(port);
    ASSERT_EQ(client.logon("alice", "pw1"), 0);
    std::string id = submit(client);
    Options reply;
    ASSERT_EQ(client.call(YRP_OP_GETFIRSTMESSAGE, {}, &reply), 0);
    ASSERT_EQ(value(reply, YRP_KEY_ID), id);
    EXPECT_EQ(queued(), 0);
  } // the client goes away without confirming
  EXPECT_TRUE(wait_for([&] { return queued() == 1; }));
}

TEST_F(YrpServer, FrameSentInSlowPieces)
{
  Client client(port);
  ASSERT_EQ(client.logon("alice", "pw1"), 0);
  std::string frame("\x02" "002\n008:4917\n016:68656C6C6F\n\x03");
  // The pieces straddle several one-second polls.
  for (size_t i = 0; i < frame.size(); i += 4) {
    client.write_raw(frame.substr(i, 4));
    std::this_thread::sleep_for(250ms);
  }
  Options reply;
  ASSERT_EQ(client.read(&reply), YRP_OP_SENDMESSAGE + 100);
  EXPECT_EQ(value(reply, YRP_KEY_RETCODE), "0");
  EXPECT_EQ(queued(), 1);
}

TEST_F(YrpServer, QueryOfAnotherUsersMessageIsRefused)
{
  Client alice(port);
  ASSERT_EQ(alice.logon("alice", "pw1"), 0);
  std::string id = submit(alice, "4933");
  Client bob(port);
  ASSERT_EQ(bob.logon("bob", "pw2"), 0);
  Options reply;
  EXPECT_EQ(bob.call(YRP_OP_QUERYMESSAGE, {{YRP_KEY_ID, id}}, &reply), 7);
  EXPECT_EQ(count(reply, YRP_KEY_DESTADDR), 0) << "nothing of the message leaks";
  EXPECT_EQ(bob.call(YRP_OP_DELETEMESSAGE, {{YRP_KEY_ID, id}}), 7);
  EXPECT_EQ(alice.call(YRP_OP_QUERYMESSAGE, {{YRP_KEY_ID, id}}, &reply), 0);
  EXPECT_EQ(value(reply, YRP_KEY_DESTADDR), "4933");
  EXPECT_EQ(alice.call(YRP_OP_QUERYMESSAGE), 7) << "without an id";
  Client root(port);
  ASSERT_EQ(root.logon("root", "pw3"), 0);
  EXPECT_EQ(root.call(YRP_OP_QUERYMESSAGE, {{YRP_KEY_ID, id}}, &reply), 0);
  EXPECT_EQ(queued(), 1) << "queries put the entry back";
}

// Emptying a connector's queue takes the right to delete other users'
// messages: an ordinary user, even the owner of what is queued, is
// refused and nothing is deleted; an administrator empties it.
TEST_F(YrpServer, EmptyingAQueueTakesTheRightToDeleteOthersMessages)
{
  Client alice(port);
  ASSERT_EQ(alice.logon("alice", "pw1"), 0);
  submit(alice, "4934");
  ASSERT_EQ(queued(), 1);
  Client bob(port);
  ASSERT_EQ(bob.logon("bob", "pw2"), 0);
  EXPECT_EQ(bob.call(YRP_OP_DELETEMESSAGE, {{YRP_KEY_CONNECTOR, "yrp"}}), 10);
  EXPECT_EQ(alice.call(YRP_OP_DELETEMESSAGE, {{YRP_KEY_CONNECTOR, "yrp"}}), 10);
  EXPECT_EQ(queued(), 1);
  Client root(port);
  ASSERT_EQ(root.logon("root", "pw3"), 0);
  EXPECT_EQ(root.call(YRP_OP_DELETEMESSAGE, {{YRP_KEY_CONNECTOR, "yrp"}}), 0);
  EXPECT_EQ(queued(), 0);
}

TEST_F(YrpServer, RefreshThroughTheProtocolReturnsTheCapturedLines)
{
  // A server.cfg that does not parse: the refresh cannot build a
  // configuration, keeps the running one and says why.
  dir.write("server.cfg", "[general\n");
  setenv("QUZLOGDIR", dir.dir().c_str(), 1);
  logserver_alloc();
  Client root(port);
  ASSERT_EQ(root.logon("root", "pw3"), 0);
  Options reply;
  EXPECT_EQ(root.call(YRP_OP_REFRESH, {}, &reply), 1);
  // MESSAGE arrives hex-coded; the reader leaves the decoding to us.
  std::string said;
  for (const auto &o : reply)
    if (o.first == YRP_KEY_MESSAGE)
      said += quztest::unhex_string(o.second) + "\n";
  EXPECT_NE(said.find("Parse failed on row 1"), std::string::npos) << said;
  logserver_free();
  unsetenv("QUZLOGDIR");
  EXPECT_NE(connector_getbyname("yrp"), nullptr);
}

TEST_F(YrpServer, ConnectorInfoAndHold)
{
  Client root(port);
  ASSERT_EQ(root.logon("root", "pw3"), 0);
  Options reply;
  EXPECT_EQ(root.call(YRP_OP_GETCONNECTORINFO, {}, &reply), -1) << "a status reply carries no RETCODE";
  EXPECT_EQ(value(reply, YRP_KEY_CONNECTOR), "yrp");
  EXPECT_EQ(value(reply, YRP_KEY_PROTOCOL), std::to_string(PROTOCOL_YRP));
  EXPECT_EQ(count(reply, YRP_KEY_INSTANCE), 1) << "only the session's own instance is busy";
  EXPECT_EQ(value(reply, YRP_KEY_USERNAME), "root");
  EXPECT_EQ(count(reply, YRP_KEY_PROXY), 0) << "a session the session proxy does not pair names no partner";
  // Paired, it names its partner, or says it is losing it.
  connectorchild_t *own = connector_getchild(c, std::stoi(value(reply, YRP_KEY_INSTANCE)));
  ASSERT_NE(own, nullptr);
  cc_setproxystate(own, PROXY_CONNECTED);
  EXPECT_EQ(root.call(YRP_OP_GETCONNECTORINFO, {}, &reply), -1);
  cc_setproxystate(own, PROXY_FREE);
  EXPECT_EQ(value(reply, YRP_KEY_PROXY), "disconnecting");
  EXPECT_EQ(root.call(YRP_OP_GETCONNECTORINFO, {{YRP_KEY_CONNECTOR, "nope"}}), 5);
  EXPECT_EQ(root.call(YRP_OP_CONNECTORHOLD, {{YRP_KEY_CONNECTOR, "yrp"}, {YRP_KEY_STATUS, "1"}}, &reply), 0);
  EXPECT_EQ(value(reply, YRP_KEY_STATUS), "1");
  EXPECT_NE(connector_getstate(c) & CONNECTOR_STATE_HOLD, 0);
  EXPECT_EQ(root.call(YRP_OP_CONNECTORHOLD, {{YRP_KEY_CONNECTOR, "yrp"}}, &reply), 0);
  EXPECT_EQ(value(reply, YRP_KEY_STATUS), "0") << "no STATUS releases";
  EXPECT_EQ(connector_getstate(c) & CONNECTOR_STATE_HOLD, 0);
  EXPECT_EQ(root.call(YRP_OP_CONNECTORHOLD), 2);
  EXPECT_EQ(root.call(YRP_OP_FORCECLOSE, {{YRP_KEY_CONNECTOR, "yrp"}, {YRP_KEY_MODE, "3"}}), 5);
  EXPECT_EQ(root.call(YRP_OP_MOVEMESSAGE, {{YRP_KEY_CONNECTOR, "yrp"}, {YRP_KEY_OUTCONNECTOR, "nope"}}), 5);
  EXPECT_EQ(root.call(YRP_OP_GETORVANEINFO, {}, &reply), 0);
  EXPECT_EQ(reply.size(), 1u) << "without replication only RETCODE";
  EXPECT_EQ(root.call(YRP_OP_GETROUTELOG), 6);
  EXPECT_EQ(root.call(YRP_OP_DELETEMESSAGE), 0) << "neither id nor connector clears orphans";
  EXPECT_EQ(root.call(YRP_OP_RESCHEDULEMESSAGE), 7);
  EXPECT_EQ(root.call(YRP_OP_GETDBINFO, {{YRP_KEY_DBNAME, "nope"}}), 5);
  EXPECT_EQ(root.call(YRP_OP_DBREQUEST, {{YRP_KEY_DBNAME, "nope"}, {YRP_KEY_DBSQL, "SELECT 1"}}), 5);

  Client alice(port);
  ASSERT_EQ(alice.logon("alice", "pw1"), 0);
  EXPECT_EQ(alice.call(YRP_OP_CONNECTORHOLD, {{YRP_KEY_CONNECTOR, "yrp"}}), 10);
  EXPECT_EQ(alice.call(YRP_OP_DBREQUEST, {{YRP_KEY_DBNAME, "x"}, {YRP_KEY_DBSQL, "SELECT 1"}}), 10);
  EXPECT_EQ(alice.call(YRP_OP_FORCECLOSE, {{YRP_KEY_CONNECTOR, "yrp"}, {YRP_KEY_MODE, "1"}}), 10);
  EXPECT_EQ(alice.call(YRP_OP_MOVEMESSAGE, {{YRP_KEY_CONNECTOR, "yrp"}, {YRP_KEY_OUTCONNECTOR, "yrp"}}), 10);
}

/* Applies of the configuration while other threads read what an apply
 * replaces: sessions log on (the reply names the server, the accept checks
 * the global IP lists), and plain threads check an address against the
 * general lists, build a credit check priced with the default charge and
 * test the total queue limit. The apply here is the one start-up and every
 * refresh run, without the pause of the instances that only a running
 * server's refresh adds, so nothing but the settings' own safety keeps a
 * reader from a value being replaced: ThreadSanitizer reports a plain
 * rewrite, AddressSanitizer a text or list read after the apply freed it. */
class ApplyWhileReading : public YrpServer {};

TEST_F(ApplyWhileReading, ReadersSeeOneWholeSettingOrTheOther)
{
  connector_totalqueuesize_init();
  dir.write("black.txt", "4711\tREJECT\tdestaddr\n");
  const std::string configs[2] = {
      "SERVERNAME=alpha\nDEFAULT_CHARGE=0.05\nMAXTOTALQUEUESIZE=1000\nBLACKLIST=black.txt\n"
      "IP_DENY=10.9.9.9\nIP_ALLOW=10.9.9.8\nPERMIT_LOCALHOST=1\n",
      "SERVERNAME=beta\nDEFAULT_CHARGE=0.07\nMAXTOTALQUEUESIZE=2000\n",
  };
  auto apply = [&](const std::string &cfg) {
    dynconf3_t *conf = dir.build(cfg);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(server_refresh(conf, 1, 0, nullptr), 0);
    dynconf3_use(conf);
  };
  apply(configs[1]);

  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  // Each reader runs its round until the applies are over; the applies
  // start once every reader has finished a round.
  auto reader = [&](auto round) {
    readers.emplace_back([&, round] {
      round();
      started++;
      while (!done)
        round();
    });
  };
  for (int i = 0; i < 2; i++)
    reader([&] {
      Client client(port);
      Options reply;
      ASSERT_EQ(client.call(YRP_OP_LOGON, {{YRP_KEY_USERNAME, "alice"}, {YRP_KEY_PASSWORD, "pw1"}}, &reply), 0);
      std::string name = value(reply, YRP_KEY_NAME);
      EXPECT_TRUE(name == "alpha" || name == "beta") << name;
      EXPECT_EQ(client.call(YRP_OP_LOGOFF), 0);
    });
  reader([&] {
    int rc = security_docheck(nullptr, "4711", ACL_USER_DESTADDR);
    EXPECT_TRUE(rc == 1 || rc == 3) << rc;
  });
  accessuser_t *balance = accessuser_create("b", "", 0);
  balance->flags = ACCESSUSER_FLAG_BALANCE;
  reader([&] {
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(accessuser_build_creditcheck_sql(balance, 1, nullptr, &v), 0);
    std::string sql = vbuf_notnull(&v);
    vbuf_freeptr(&v);
    EXPECT_TRUE(sql.ends_with(">= 0.05 AS cansend") || sql.ends_with(">= 0.07 AS cansend")) << sql;
  });
  reader([&] { EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 0); });

  ASSERT_TRUE(wait_for([&] { return started == (int)readers.size(); }));
  for (int i = 0; i < 60; i++)
    apply(configs[i % 2]);
  done = true;
  for (auto &t : readers)
    t.join();
  accessuser_free(balance);
  // No list and no IP list stay behind for the next test.
  apply("");
  ipaccess_cleanup();
  connector_totalqueuesize_clear();
}

TEST(YrpPduLog, PasswordsAreMaskedAndWrittenBinaryShownInHex)
{
  yrp_init_options();
  yrp_oh_t oh;
  yrp_oh_init(&oh, 4);
  yrp_option_add(&oh, YRP_KEY_USERNAME, "alice");
  yrp_option_add(&oh, YRP_KEY_PASSWORD, "s3cret");
  vbuf_t header, options;
  vbuf_init0(&header);
  vbuf_init0(&options);
  yrp_pdudump_text(YRP_OP_LOGON, &oh, 1, &header, &options);
  EXPECT_STREQ(vbuf_notnull(&header), "op:1 (LOGON)");
  EXPECT_STREQ(vbuf_notnull(&options), "USERNAME:alice PASSWORD:***");
  yrp_oh_clear(&oh);
  vbuf_init(&header);
  vbuf_init(&options);
  yrp_option_addint(&oh, YRP_KEY_RETCODE, 0);
  yrp_option_add(&oh, YRP_KEY_MESSAGE, "hi");
  yrp_pdudump_text(YRP_OP_SENDMESSAGE, &oh, 0, &header, &options);
  EXPECT_STREQ(vbuf_notnull(&header), "op:2 (SENDMESSAGE)");
  EXPECT_STREQ(vbuf_notnull(&options), "RETCODE:0 MESSAGE:6869");
  vbuf_freeptr(&header);
  vbuf_freeptr(&options);
  yrp_oh_destroy(&oh);
  yrp_options_shutdown();
}

} // namespace
