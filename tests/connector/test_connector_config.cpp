// The configuration pass: sections into connectors, the template sections,
// sections that leave no connector behind, the clamps of the values, the
// re-read of existing connectors in place on a refresh, and the checks of
// references between connectors.
#include <gtest/gtest.h>

#include <climits>

#include "connector.h"
#include "connector_fixture.h"
#include "queues.h"
#include "queuetype.h"
#include "xtime.h"

namespace {

using quztest::ConnectorTest;
using quztest::section;

class Pass : public ConnectorTest {};

// A section: name and body lines.
const char *const kSmppOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";

TEST_F(Pass, VirtualSectionsAreTemplatesOnly)
{
  std::string cfg = section("base", "VIRTUAL\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nLONGMESSAGE=6\n") +
                    section("real", "INHERIT=base\nINSTANCES=2\n");
  ASSERT_EQ(pass(cfg), 0);
  EXPECT_EQ(connector_getbyname2("base", 1), nullptr);
  connector_t *real = connector_getbyname("real");
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->protocol, PROTOCOL_SMPP);
  EXPECT_EQ(real->type, CONNECTOR_TYPE_OUTGOING);
  EXPECT_EQ(real->longmessage, 6);
  EXPECT_EQ(real->instances, 2);

  // Turning an existing connector's section into a template is refused:
  // the connector keeps its settings.
  std::vector<std::string> logged;
  EXPECT_EQ(pass(section("real", "VIRTUAL\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\n"), 1, 0, &logged), 0);
  EXPECT_TRUE(any_contains(logged, "added keyword VIRTUAL to existing connector real is not supported"))
      << join(logged);
  EXPECT_EQ(connector_getbyname2("real", 1), real);
  EXPECT_EQ(real->longmessage, 6);
}

TEST_F(Pass, SectionsThatLeaveNoConnector)
{
  struct Case {
    const char *what;
    std::string body;
    const char *logged;
  };
  const Case cases[] = {
      {"unknown protocol", "PROTOCOL=SMPX\nTYPE=OUTGOING\nADDRESS=localhost:2775\n",
       "Invalid protocol SMPX, connectorname c, exiting"},
      {"protocol compared exactly", "PROTOCOL=smpp\nTYPE=OUTGOING\nADDRESS=localhost:2775\n",
       "Invalid protocol smpp, connectorname c, exiting"},
      {"no protocol", "TYPE=OUTGOING\nADDRESS=localhost:2775\n", "PROTOCOL is missing, connectorname c, exiting"},
      {"retired protocol", "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\nADDRESS=http://localhost/\n",
       "Connector c uses protocol HTTP-WS, which is no longer supported"},
      {"no type with instances", "PROTOCOL=SMPP\nINSTANCES=1\nADDRESS=localhost:2775\n",
       "TYPE is missing, connectorname c, exiting"},
      {"unknown type", "PROTOCOL=SMPP\nTYPE=SIDEWAYS\nADDRESS=localhost:2775\n", "unknown TYPE SIDEWAYS"},
      {"own protocol outgoing", "PROTOCOL=YRP\nTYPE=OUTGOING\nADDRESS=localhost:7777\n",
       "Protocol YRP cannot be OUTGOING, connectorname c"},
      {"modem incoming", "PROTOCOL=GSM\nTYPE=INCOMING\n", "Protocol GSM cannot be INCOMING, connectorname c"},
      {"no address", "PROTOCOL=SMPP\nTYPE=OUTGOING\n", "ADDRESS is missing, connectorname c, exiting"},
      {"address without port", "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=localhost\n",
       "ADDRESS is missing port number, connectorname c"},
      {"mail exchangers for an incoming connector", "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=MX\n",
       "ADDRESS=#MX only used for outgoing connectors"},
      {"unknown MODE", std::string(kSmppOut) + "MODE=BOTH\n", "Unrecognized MODE setting `BOTH' on connector c"},
      {"unknown LONGMODE", std::string(kSmppOut) + "LONGMODE=CUT\n", "Unrecognized LONGMODE setting `CUT'"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> logged;
    // Outside test mode the pass goes on without the connector.
    EXPECT_EQ(pass(section("c", k.body) + section("ok", kSmppOut), 0, 0, &logged), 0) << k.what;
    EXPECT_EQ(connector_getbyname2("c", 1), nullptr) << k.what;
    EXPECT_NE(connector_getbyname("ok"), nullptr) << k.what;
    EXPECT_TRUE(any_contains(logged, k.logged)) << k.what << ": " << join(logged);
    EXPECT_TRUE(any_contains(logged, "removing incorrect connector `c'")) << k.what;
    TearDown();
    SetUp();
    // The configuration check fails on it.
    EXPECT_EQ(pass(section("c", k.body), 0, 1, &logged), 1) << k.what;
    EXPECT_TRUE(any_contains(logged, "quzd: Not able to create connectors.")) << k.what;
    TearDown();
    SetUp();
  }
}

TEST_F(Pass, AConnectorWithoutInstancesNeedsNoType)
{
  ASSERT_EQ(pass(section("spare", "PROTOCOL=SMPP\nADDRESS=localhost:2775\n"), 0, 1), 0);
  connector_t *c = connector_getbyname("spare");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, 0);
  EXPECT_EQ(c->instances, 0);
}

TEST_F(Pass, ValueClamps)
{
  struct Case {
    const char *what;
    std::string body;
    int longmessage;
    int maxmessagelength;
    int keepalive;
    int idletimeout;
    int window;
    bool check_fails; // the same section fails the configuration check
  };
  const std::string smpp = kSmppOut;
  const std::string ucp = "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=localhost:5000\n";
  const Case cases[] = {
      {"defaults", smpp, 4, 640, 0, 10, 1, false},
      {"LONGMESSAGE below 1", smpp + "LONGMESSAGE=0\n", 1, 160, 0, 10, 1, false},
      {"LONGMESSAGE above 255", smpp + "LONGMESSAGE=300\n", 255, 255 * 160, 0, 10, 1, false},
      {"MESSAGELENGTH is not read here", smpp + "LONGMESSAGE=2\n", 2, 320, 0, 10, 1, false},
      {"KEEPALIVE at least IDLETIMEOUT", smpp + "KEEPALIVE=60\nIDLETIMEOUT=30\n", 4, 640, 60, 70, 1, true},
      {"KEEPALIVE equal to IDLETIMEOUT", smpp + "KEEPALIVE=30\nIDLETIMEOUT=30\n", 4, 640, 30, 40, 1, true},
      {"KEEPALIVE below IDLETIMEOUT", smpp + "KEEPALIVE=20\nIDLETIMEOUT=30\n", 4, 640, 20, 30, 1, false},
      {"no idle time-out", smpp + "KEEPALIVE=60\nIDLETIMEOUT=0\n", 4, 640, 60, 0, 1, false},
      {"UCP window above 99", ucp + "WINDOWSIZE=150\n", 4, 640, 0, 10, 99, true},
      {"UCP window", ucp + "WINDOWSIZE=40\n", 4, 640, 0, 10, 40, false},
      {"SMPP window", smpp + "WINDOWSIZE=150\n", 4, 640, 0, 10, 150, false},
      {"obsolete window key", smpp + "OPS_MAXPENDING=3\n", 4, 640, 0, 10, 3, false},
      {"non-numeric window", smpp + "WINDOWSIZE=big\n", 4, 640, 0, 10, 1, true},
      {"SMTP messages", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=localhost:25\n", 4, 30000, 0, 10, 1, false},
  };
  for (const Case &k : cases) {
    ASSERT_EQ(pass(section("c", k.body)), 0) << k.what;
    connector_t *c = connector_getbyname("c");
    ASSERT_NE(c, nullptr) << k.what;
    EXPECT_EQ(c->longmessage, k.longmessage) << k.what;
    EXPECT_EQ(c->maxmessagelength, k.maxmessagelength) << k.what;
    EXPECT_EQ(c->keepalive, k.keepalive) << k.what;
    EXPECT_EQ(c->idletimeout, k.idletimeout) << k.what;
    EXPECT_EQ(c->opsmaxoutstanding, k.window) << k.what;
    EXPECT_EQ(c->opsmaxpending, k.window) << k.what;
    TearDown();
    SetUp();
    EXPECT_EQ(pass(section("c", k.body), 0, 1), k.check_fails ? 1 : 0) << k.what;
    TearDown();
    SetUp();
  }
}

TEST_F(Pass, AutomaticWindowOnlyOnWindowedProtocols)
{
  std::string cfg = section("smpp", std::string(kSmppOut) + "WINDOWSIZE=auto\n") +
                    section("mail", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=localhost:25\nWINDOWSIZE=auto\n");
  ASSERT_EQ(pass(cfg), 0);
  EXPECT_NE(connector_getflags(connector_getbyname("smpp"), 1) & CONNF2_AUTO_WINDOW, 0);
  EXPECT_EQ(connector_getflags(connector_getbyname("mail"), 1) & CONNF2_AUTO_WINDOW, 0);
  TearDown();
  SetUp();
  EXPECT_EQ(pass(cfg, 0, 1), 1);
}

TEST_F(Pass, RefreshRereadsInPlaceKeepingIdentityAndQueue)
{
  std::string first = section("s", std::string(kSmppOut) + "INSTANCES=2\nLONGMESSAGE=6\nKEEPALIVE=5\n") +
                      section("t", kSmppOut);
  ASSERT_EQ(pass(first), 0);
  connector_t *c = connector_getbyname("s");
  ASSERT_NE(c, nullptr);
  connectorchild_t *dummy = c->dummychild;
  // A forced-closed connector's queue is routed again on every pass; an
  // entry that finds no route waits in the orphan queue: it is never lost.
  orphans_init();
  QE *qe = qe_create();
  qe_setid(qe, 4711, nullptr);
  ASSERT_EQ(connector_add_to_list(dummy, qe, nullptr, 0), 0);
  // Marks an operator set, kept by every re-read.
  connector_setflags(c, 0, CONNF_HOLD);
  connector_setflags(c, 1, CONNF2_FORCED_CLOSED);

  // Protocol and direction cannot change until a restart; a key that
  // disappeared returns to its default.
  std::string second = section("s", "PROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=localhost:2775\nINSTANCES=3\n") +
                       section("t", kSmppOut);
  ASSERT_EQ(pass(second, 1), 0);
  EXPECT_EQ(connector_getbyname("s"), c);
  EXPECT_EQ(c->dummychild, dummy);
  EXPECT_EQ(c->protocol, PROTOCOL_SMPP);
  EXPECT_EQ(c->type, CONNECTOR_TYPE_OUTGOING);
  EXPECT_EQ(c->instances, 3);
  EXPECT_EQ(c->longmessage, 4);
  EXPECT_EQ(c->keepalive, 0);
  EXPECT_NE(connector_getflags(c, 0) & CONNF_HOLD, 0);
  EXPECT_NE(connector_getflags(c, 1) & CONNF2_FORCED_CLOSED, 0);
  EXPECT_EQ(connector_queuesize(c, xgetsecs2(__func__), 0) + orphans_size(), 1);

  // A section that disappears leaves the record, marked gone, without
  // instances; its name no longer finds it.
  ASSERT_EQ(pass(section("t", kSmppOut), 1), 0);
  EXPECT_EQ(connector_getbyname("s"), nullptr);
  EXPECT_EQ(connector_getbyname2("s", 1), c);
  EXPECT_NE(connector_getflags(c, 1) & CONNF2_GONE, 0);
  EXPECT_EQ(c->instances, 0);

  // When it returns, the same record is configured again.
  ASSERT_EQ(pass(first, 1), 0);
  EXPECT_EQ(connector_getbyname("s"), c);
  EXPECT_EQ(connector_getflags(c, 1) & CONNF2_GONE, 0);
  EXPECT_EQ(c->longmessage, 6);
  EXPECT_EQ(connector_queuesize(c, xgetsecs2(__func__), 0) + orphans_size(), 1);
  EXPECT_EQ(pbuf_size(connectors), 2);
  orphans_cleanup();
}

TEST_F(Pass, ProtocolDefaultsComeBackOnEveryPass)
{
  std::string cfg = section("mm7", "PROTOCOL=MM7-TMOBILE\nTYPE=OUTGOING\nADDRESS=http://localhost:8080/mm7\n");
  ASSERT_EQ(pass(cfg), 0);
  connector_t *c = connector_getbyname("mm7");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->interfaceversion_str, "REL-5-MM7-1-3");
  EXPECT_EQ(c->default_msgtype, 7);
  // A refresh clears the section's settings first; the protocol's
  // interface version must not get lost with them.
  ASSERT_EQ(pass(cfg, 1), 0);
  ASSERT_NE(c->interfaceversion_str, nullptr);
  EXPECT_STREQ(c->interfaceversion_str, "REL-5-MM7-1-3");
  ASSERT_EQ(pass(section("mm7", "PROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=http://localhost:8080/mm7\n"
                                "INTERFACEVERSION=REL-6-MM7-1-0\n"),
                 1),
            0);
  EXPECT_STREQ(c->interfaceversion_str, "REL-6-MM7-1-0");
}

// An MM1 connector that its centre's answer turned into EAIF speaks MM1
// again once the configuration is read again; a connector configured as
// EAIF stays EAIF.
TEST_F(Pass, ReadingTheConfigurationAgainUndoesTheSwitchToEaif)
{
  const std::string cfg = section("mm1", "PROTOCOL=MM1\nTYPE=OUTGOING\nADDRESS=http://localhost:8080/mm1\n") +
                          section("eaif", "PROTOCOL=EAIF\nTYPE=OUTGOING\nADDRESS=http://localhost:8080/eaif\n");
  ASSERT_EQ(pass(cfg), 0);
  connector_t *mm1 = connector_getbyname("mm1");
  connector_t *eaif = connector_getbyname("eaif");
  ASSERT_NE(mm1, nullptr);
  ASSERT_NE(eaif, nullptr);
  // What the MMS client does on an MM1 centre's EAIF answer.
  mm1->eaif_switched = 1;
  mm1->protocol = PROTOCOL_EAIF;
  ASSERT_EQ(pass(cfg, 1), 0);
  EXPECT_EQ(mm1->protocol, PROTOCOL_MM1);
  EXPECT_EQ(mm1->eaif_switched, 0);
  EXPECT_EQ(eaif->protocol, PROTOCOL_EAIF);
  // A pass without a switch changes nothing.
  ASSERT_EQ(pass(cfg, 1), 0);
  EXPECT_EQ(mm1->protocol, PROTOCOL_MM1);
  EXPECT_EQ(eaif->protocol, PROTOCOL_EAIF);
}

TEST_F(Pass, LoggingSettings)
{
  std::string body = std::string(kSmppOut) + "LOGLEVEL=DEBUG\nROTATELOGS=1d\nLOGDB_EVENTS=LOGIN, MESSAGE\n";
  ASSERT_EQ(pass(section("c", body)), 0);
  connector_t *c = connector_getbyname("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->loglevel, XL_DEBUG);
  EXPECT_EQ(c->rotate_params.secs, 86400);
  EXPECT_EQ(c->logdb_mask, 0x3ffc);
  TearDown();
  SetUp();
  // An unknown event list means every event, and fails the check.
  std::vector<std::string> logged;
  ASSERT_EQ(pass(section("c", std::string(kSmppOut) + "LOGDB_EVENTS=NONSENSE\n"), 0, 0, &logged), 0);
  EXPECT_EQ(connector_getbyname("c")->logdb_mask, -1);
  EXPECT_TRUE(any_contains(logged, "connector c has unknown LOGDB_EVENTS NONSENSE, default to ALL"));
  TearDown();
  SetUp();
  EXPECT_EQ(pass(section("c", std::string(kSmppOut) + "LOGDB_EVENTS=NONSENSE\n"), 0, 1), 1);
  EXPECT_EQ(pass(section("d", std::string(kSmppOut) + "ROTATELOGS=often\n"), 0, 1), 1);
}

} // namespace
