// The per-protocol rules of the configuration pass: the PROTOCOL keywords,
// endpoints from ADDRESS and SUBADDRESS, TLS and its key material (whose
// password never reaches a log), character-code defaults, authentication
// settings and their cross-checks, the session state machine, driver
// libraries, and references between connectors.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "connector.h"
#include "connector_fixture.h"
#include "tls_certs.h"
#include "url.h"
#include "xlog.h"

namespace {

using quztest::ConnectorTest;
using quztest::section;

class Protocols : public ConnectorTest {};

std::string opt(connector_t *c, int key)
{
  const char *v = connector_option_get(c, key);
  return v != nullptr ? v : "<none>";
}

TEST_F(Protocols, KeywordsSelectProtocolAndSubprotocol)
{
  struct Case {
    const char *keyword;
    const char *rest;
    int protocol;
    int subprotocol;
    int type;
  };
  const Case cases[] = {
      {"SMSCI", "TYPE=OUTGOING\nADDRESS=localhost:9971\n", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 2},
      {"CIMD2", "TYPE=INCOMING\nADDRESS=localhost:9971\n", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, 1},
      {"HTTP-JSON", "TYPE=OUTGOING\nADDRESS=http://localhost/j\n", PROTOCOL_HTTP, SUBPROTOCOL_JSON, 2},
      {"MM7-TMOBILE", "TYPE=OUTGOING\nADDRESS=http://localhost/mm7\n", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE, 2},
      {"PAP-PPG", "TYPE=OUTGOING\nADDRESS=http://localhost/pap\n", PROTOCOL_PAP, SUBPROTOCOL_PPG, 2},
      {"CMGPAP", "TYPE=OUTGOING\nADDRESS=http://localhost/pap\nXAUTH=basic\nUSERNAME=u\nPASSWORD=p\n",
       PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, 2},
      {"ROUTE", "INSTANCES=1\n", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT, 2}, // outgoing without TYPE
      {"GSM", "TYPE=OUTGOING\n", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT, 2},   // no address needed
      {"OIS", "TYPE=OUTGOING\nADDRESS=localhost:8000\n", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, 2},
  };
  for (const Case &k : cases) {
    std::vector<std::string> logged;
    ASSERT_EQ(pass(section("c", std::string("PROTOCOL=") + k.keyword + "\n" + k.rest), 0, 1, &logged), 0)
        << k.keyword << ": " << join(logged);
    connector_t *c = connector_getbyname("c");
    ASSERT_NE(c, nullptr) << k.keyword;
    EXPECT_EQ(c->protocol, k.protocol) << k.keyword;
    EXPECT_EQ(c->subprotocol, k.subprotocol) << k.keyword;
    EXPECT_EQ(c->type, k.type) << k.keyword;
    TearDown();
    SetUp();
  }
}

TEST_F(Protocols, SmsciWaitsForAndSendsItsPrompt)
{
  ASSERT_EQ(pass(section("out", "PROTOCOL=SMSCI\nTYPE=OUTGOING\nADDRESS=localhost:9971\n") +
                 section("in", "PROTOCOL=SMSCI\nTYPE=INCOMING\nADDRESS=localhost:9972\n")),
            0);
  EXPECT_STREQ(connector_getbyname("out")->waitfor, ">");
  EXPECT_STREQ(vbuf_notnull(&connector_getbyname("in")->prompt), ">\n");
}

TEST_F(Protocols, HttpEndpoints)
{
  std::vector<std::string> logged;
  ASSERT_EQ(pass(section("h", "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://joe:secret@gw.example:8080/send\n"), 0, 1,
                 &logged),
            0)
      << join(logged);
  connector_t *c = connector_getbyname("h");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->url, "/send");
  EXPECT_STREQ(c->urlhost, "gw.example");
  EXPECT_EQ(opt(c, YRP_KEY_USERNAME), "joe");
  EXPECT_EQ(opt(c, YRP_KEY_PASSWORD), "secret");
  EXPECT_EQ(c->sslinfo, nullptr);
  TearDown();
  SetUp();

  // A second endpoint gives the path; https wraps the connection in TLS.
  ASSERT_EQ(pass(section("h", "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://gw.example/\n"
                              "SUBADDRESS=https://other.example/path2\n"),
                 0, 0, &logged),
            0);
  c = connector_getbyname("h");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->url, "/path2");
  EXPECT_STREQ(c->urlhost, "other.example");
  EXPECT_NE(c->sslinfo, nullptr);
  EXPECT_TRUE(any_contains(logged, "connector h, SUBADDRESS is obsolete"));
  TearDown();
  SetUp();

  // An incoming connector keeps its endpoint on a refresh.
  std::string in = section("in", "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://127.0.0.1:8080/in\n");
  ASSERT_EQ(pass(in), 0);
  ASSERT_EQ(pass(section("in", "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://127.0.0.1:9090/other\n"), 1), 0);
  c = connector_getbyname("in");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->url, "/in");
  EXPECT_STREQ(vbuf_notnull(&c->full_url->port), "8080");
}

TEST_F(Protocols, AddressRules)
{
  struct Case {
    const char *what;
    std::string body;
    bool ok;
    const char *logged;
  };
  const Case cases[] = {
      {"mail exchangers", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=MX\nDOMAIN=example.com\n", true, nullptr},
      {"mail exchangers need a domain in a check", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=#MX\n", false,
       "Missing default domain for MX connector c"},
      {"mail exchangers on MM7", "PROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=MX\n", false,
       "c ADDRESS=#MX can only be used with SMTP, HTTP, CIMD2, UCP, SMPP and OIS"},
      {"unparsable address", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=[::1]x:2775\n", false,
       "c invalid address format"},
      {"bad second endpoint", "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://a/\nSUBADDRESS=http://[x]y/\n", false,
       "connector c, Neither SUBADDRESS nor ADDRESS is a proper URL"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> logged;
    EXPECT_EQ(pass(section("c", k.body), 0, 1, &logged), k.ok ? 0 : 1) << k.what << ": " << join(logged);
    if (k.logged != nullptr) {
      EXPECT_TRUE(any_contains(logged, k.logged)) << k.what << ": " << join(logged);
    }
    TearDown();
    SetUp();
  }
  ASSERT_EQ(pass(section("mx", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=MX\nDOMAIN=example.com\n")), 0);
  connector_t *mx = connector_getbyname("mx");
  EXPECT_NE(connector_getflags(mx, 0) & CONNF_MX, 0);
  EXPECT_EQ(mx->idletimeout, 300);
  EXPECT_STREQ(vbuf_notnull(&mx->full_url->port), "25");
  TearDown();
  SetUp();
  // A program path is taken under the install directory.
  ASSERT_EQ(pass(section("z", "PROTOCOL=ZUO\nTYPE=OUTGOING\nADDRESS=bin/send\n")), 0);
  EXPECT_EQ(std::string(connector_getbyname("z")->address), config_.dir() + "/bin/send");
}

TEST_F(Protocols, SmtpPortsChooseTls)
{
  std::string cfg587 = section("m", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=localhost:587\n");
  ASSERT_EQ(pass(cfg587), 0);
  connector_t *c = connector_getbyname("m");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tls, 1);
  EXPECT_NE(connector_getflags(c, 2) & CONNF3_SMTP_STARTTLS, 0);
  // The choice survives a refresh that changes the port.
  ASSERT_EQ(pass(section("m", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=localhost:2525\n"), 1), 0);
  EXPECT_EQ(c->tls, 1);
  EXPECT_NE(c->sslinfo, nullptr);
  TearDown();
  SetUp();
  ASSERT_EQ(pass(section("m", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=localhost:465\n")), 0);
  c = connector_getbyname("m");
  EXPECT_NE(connector_getflags(c, 2) & CONNF3_SMTP_TLS, 0);
  EXPECT_EQ(c->tls, 0);
  EXPECT_NE(c->sslinfo, nullptr);
  TearDown();
  SetUp();
  EXPECT_EQ(pass(section("m", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=localhost:25\nTLS=SOMETIMES\n"), 0, 1), 1);
  ASSERT_EQ(pass(section("m", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=localhost:25\nTLS=2\n")), 0);
  EXPECT_EQ(connector_getbyname("m")->tls, 2);
}

class ProtocolsTls : public Protocols {
protected:
  void SetUp() override
  {
    Protocols::SetUp();
    ca_ = testtls::make_ca("test ca");
    leaf_ = testtls::make_cert(*ca_, "localhost", {"localhost"});
    testtls::write_key_file(config_.dir() + "/key.pem", *leaf_, ca_.get(), "Zq7-secret-pw");
  }
  testtls::KeyCertPtr ca_, leaf_;
};

TEST_F(ProtocolsTls, KeyPasswordNeverReachesALog)
{
  std::string logdir = config_.dir() + "/log";
  std::filesystem::create_directories(logdir);
  log_setlevels2(0, 0, 1, XL_DEBUG2, XL_DEBUG2, XL_DEBUG2, XL_DEBUG2);
  int rc = -1;
  std::string cfg = "SSL_PASSWORD=Zq7-secret-pw\n" +
                    section("tls", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=localhost:2775\nSSL=1\n"
                                   "SSL_KEYFILE=key.pem\nLOGLEVEL=DEBUG2\n");
  quztest::captured(logdir, [&] {
    dynconf3_t *conf = config_.build(cfg);
    ASSERT_NE(conf, nullptr);
    rc = connector_createall(conf, 0, 1);
    dynconf3_discard(conf);
  });
  log_setlevels2(0, 0, 0, XL_INFO, -1, -1, -1);
  EXPECT_EQ(rc, 0);
  connector_t *c = connector_getbyname("tls");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->sslinfo, nullptr); // the password opened the key
  std::string all;
  bool saw_line = false;
  for (const auto &f : std::filesystem::directory_iterator(logdir)) {
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  saw_line = all.find("using keyfile") != std::string::npos;
  EXPECT_TRUE(saw_line) << "the key material line is logged at DEBUG2";
  EXPECT_EQ(all.find("Zq7-secret-pw"), std::string::npos);
  EXPECT_NE(all.find("password (set)"), std::string::npos);
}

TEST_F(ProtocolsTls, KeyMaterialFailures)
{
  struct Case {
    const char *what;
    std::string body;
    const char *logged;
  };
  const Case cases[] = {
      {"incoming TLS without a key", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=localhost:2775\nSSL=1\n",
       "c Can't use SSL or TLS on an incoming connector without SSL_KEYFILE"},
      {"wrong key password", "PROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=localhost:2775\nSSL_KEYFILE=key.pem\n"
                             "SSL_PASSWORD=wrong\n",
       "SSL configuration was not ok, skipping c"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> logged;
    EXPECT_EQ(pass(section("c", k.body), 0, 0, &logged), 0) << k.what;
    EXPECT_EQ(connector_getbyname2("c", 1), nullptr) << k.what;
    EXPECT_TRUE(any_contains(logged, k.logged)) << k.what << ": " << join(logged);
    TearDown();
    SetUp();
  }
  ASSERT_EQ(pass(section("c", "PROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=localhost:2775\nSSL_KEYFILE=key.pem\n"
                              "SSL_PASSWORD=Zq7-secret-pw\n")),
            0);
  EXPECT_NE(connector_getbyname("c")->sslinfo, nullptr);
}

TEST_F(Protocols, CharacterCodeDefaults)
{
  struct Case {
    const char *what;
    std::string body;
    int in;
    int in_soft;
    int out;
    int encodings;
    bool check_fails;
  };
  const int MIN = INT_MIN;
  const std::string http = "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://h/\n";
  const std::string ucp = "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=localhost:5000\n";
  const std::string smpp = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\n";
  const Case cases[] = {
      {"UTF-8 in on HTTP", http + "DEFAULT_CHARCODE_TEXT_IN=32\n", 32, MIN, MIN, 40, false},
      {"UTF-8 in on HTTP with a text default", http + "DEFAULT_CHARCODE_TEXT=3\nDEFAULT_CHARCODE_TEXT_IN=32\n", 32,
       MIN, 3, 40, false},
      {"UCS-2 out on UCP is refused, narrowing the output", ucp + "DEFAULT_CHARCODE_TEXT_OUT=4\n", MIN, 1, 1, 16,
       true},
      {"Latin-1 both ways on SMPP", smpp + "DEFAULT_CHARCODE_TEXT=3\n", 3, 3, 3, 48, false},
      {"GSM out on SMPP", smpp + "DEFAULT_CHARCODE_TEXT_OUT=1\n", MIN, 1, 1, 17, false},
      {"UTF-8 in on SMPP is refused", smpp + "DEFAULT_CHARCODE_TEXT_IN=32\n", MIN, 1, 1, 49, true},
      {"dynamic HTTP sends UTF-8", "PROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\nADDRESS=http://h/\n", MIN, MIN, 32, 40,
       false},
  };
  for (const Case &k : cases) {
    ASSERT_EQ(pass(section("c", k.body)), 0) << k.what;
    connector_t *c = connector_getbyname("c");
    ASSERT_NE(c, nullptr) << k.what;
    EXPECT_EQ(c->default_charcode_text_in, k.in) << k.what;
    EXPECT_EQ(c->default_charcode_text_in_soft, k.in_soft) << k.what;
    EXPECT_EQ(c->default_charcode_text_out, k.out) << k.what;
    EXPECT_EQ(c->supported_output_encodings, k.encodings) << k.what;
    TearDown();
    SetUp();
    EXPECT_EQ(pass(section("c", k.body), 0, 1), k.check_fails ? 1 : 0) << k.what;
    TearDown();
    SetUp();
  }
  // A text default turns conversion on; CHARCODE_CONVERT, read later, wins.
  ASSERT_EQ(pass(section("c", smpp + "DEFAULT_CHARCODE_TEXT=3\n") + section("d", smpp + "DEFAULT_CHARCODE_TEXT=3\n"
                                                                                        "CHARCODE_CONVERT=0\n")),
            0);
  EXPECT_NE(connector_getflags(connector_getbyname("c"), 1) & CONNF2_CHARCODE_CONVERT, 0);
  EXPECT_EQ(connector_getflags(connector_getbyname("d"), 1) & CONNF2_CHARCODE_CONVERT, 0);
}

TEST_F(Protocols, Authentication)
{
  struct Case {
    const char *what;
    std::string body;
    const char *xauth; // NULL: none
    int instances;
    bool check_fails;
  };
  const std::string smtp = "PROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\n";
  const std::string http = "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://h/\nINSTANCES=1\n";
  const Case cases[] = {
      {"SMTP with credentials and TLS logs in", smtp + "ADDRESS=localhost:587\nUSERNAME=u\nPASSWORD=p\n", "LOGIN", 1,
       false},
      {"SMTP with credentials in clear", smtp + "ADDRESS=localhost:25\nUSERNAME=u\nPASSWORD=p\n", "CRAM-MD5", 1, true},
      {"SMTP with an unknown mechanism", smtp + "ADDRESS=localhost:25\nUSERNAME=u\nPASSWORD=p\nXAUTH=DIGEST\n",
       "CRAM-MD5", 1, true},
      {"SMTP PLAIN", smtp + "ADDRESS=localhost:25\nUSERNAME=u\nPASSWORD=p\nXAUTH=plain\n", "plain", 1, false},
      {"HTTP basic", http + "XAUTH\nXAUTHUSERNAME=u\nXAUTHPASSWORD=p\n", "BASIC", 1, false},
      {"HTTP forced to basic", http + "XAUTH=digest\nUSERNAME=u\nPASSWORD=p\n", "BASIC", 1, true},
      {"XAUTH without credentials disables", http + "XAUTH=basic\n", "BASIC", 0, true},
      {"user without password disables", http + "XAUTHUSERNAME=u\n", "", 0, true},
      {"PASSWORD next to XAUTHUSERNAME", http + "XAUTHUSERNAME=u\nXAUTHPASSWORD=p\nPASSWORD=x\n", "", 1, true},
      {"incoming XAUTH without users disables",
       "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://127.0.0.1:8080/\nINSTANCES=2\nXAUTH=basic\n", "BASIC", 0, true},
      {"CMGPAP needs XAUTH", "PROTOCOL=CMGPAP\nTYPE=OUTGOING\nADDRESS=http://h/\nINSTANCES=1\n", nullptr, 0, true},
      {"mobileway defaults to basic",
       "PROTOCOL=HTTP-MOBILEWAY\nTYPE=OUTGOING\nADDRESS=http://u:p@h/\nINSTANCES=1\n", "basic", 1, false},
  };
  for (const Case &k : cases) {
    std::vector<std::string> logged;
    ASSERT_EQ(pass(section("c", k.body), 0, 0, &logged), 0) << k.what;
    connector_t *c = connector_getbyname("c");
    ASSERT_NE(c, nullptr) << k.what << ": " << join(logged);
    if (k.xauth == nullptr)
      EXPECT_EQ(c->xauth, nullptr) << k.what;
    else {
      ASSERT_NE(c->xauth, nullptr) << k.what;
      EXPECT_STREQ(c->xauth, k.xauth) << k.what;
    }
    EXPECT_EQ(c->instances, k.instances) << k.what;
    TearDown();
    SetUp();
    EXPECT_EQ(pass(section("c", k.body), 0, 1), k.check_fails ? 1 : 0) << k.what;
    TearDown();
    SetUp();
  }
  // A colon would end the user name in the basic credentials.
  EXPECT_EQ(pass(section("c", http + "XAUTHUSERNAME=a:b\nXAUTHPASSWORD=p\n")), 0);
  EXPECT_EQ(connector_getbyname2("c", 1), nullptr);
  // XAUTH is for HTTP, MMS and SMTP only.
  EXPECT_EQ(pass(section("d", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nXAUTH=basic\n")), 0);
  EXPECT_EQ(connector_getbyname2("d", 1), nullptr);
}

TEST_F(Protocols, SessionStateMachineIsChosenOnce)
{
  const std::string smpp = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\n";
  ASSERT_EQ(pass(section("s", smpp + "CSM=1\n") + section("m", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=h:25\nCSM=1\n") +
                 section("h", "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://h/\nCSM=1\nMESSAGES_PER_REQUEST=2\n")),
            0);
  connector_t *s = connector_getbyname("s");
  EXPECT_NE(connector_getflags(s, 2) & CONNF3_CSM, 0);
  EXPECT_EQ(connector_getflags(connector_getbyname("m"), 2) & CONNF3_CSM, 0);
  EXPECT_EQ(connector_getflags(connector_getbyname("h"), 2) & CONNF3_CSM, 0);
  // A running connector keeps its choice.
  ASSERT_EQ(pass(section("s", smpp + "CSM=0\n"), 1), 0);
  EXPECT_NE(connector_getflags(s, 2) & CONNF3_CSM, 0);
  TearDown();
  SetUp();
  std::vector<std::string> logged;
  EXPECT_EQ(pass(section("s", smpp + "DLR_TO_SAME_IP=1\n"), 0, 1, &logged), 1);
  EXPECT_TRUE(any_contains(logged, "s can not use DLR_TO_SAME_IP, as that requires CSM which is not set"));
}

TEST_F(Protocols, DriverLibraries)
{
  config_.write("driver.so", "not a library");
  std::vector<std::string> logged;
  EXPECT_EQ(pass(section("d", "PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=driver.so\n"), 0, 0, &logged), 0);
  EXPECT_EQ(connector_getbyname2("d", 1), nullptr);
  EXPECT_TRUE(any_contains(logged, "d Can't open library")) << join(logged);
  TearDown();
  SetUp();
  config_.write("driver.pl", "1;\n");
  EXPECT_EQ(pass(section("d", "PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=driver.pl\n"), 0, 0, &logged), 0);
  EXPECT_TRUE(any_contains(logged, "d uses perl which requires PERL_SERVER to be set")) << join(logged);
  TearDown();
  SetUp();
  // Without instances nothing is loaded.
  EXPECT_EQ(pass(section("d", "PROTOCOL=DLL\nTYPE=OUTGOING\nLIBRARY=driver.so\n"), 0, 1), 0);
  EXPECT_NE(connector_getbyname("d"), nullptr);
}

TEST_F(Protocols, ReferencesToOtherConnectors)
{
  const std::string smpp = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\n";
  std::string cfg = section("a", smpp + "FAILOVER=nosuch\nCOPY_TO=b\n") + section("b", smpp) +
                    section("p", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=localhost:2776\nPROXY=q, b\n") +
                    section("q", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=localhost:2777\n");
  std::vector<std::string> logged;
  EXPECT_EQ(pass(cfg, 0, 0, &logged), 0);
  EXPECT_NE(connector_getbyname("a"), nullptr); // a bad reference never removes a connector
  EXPECT_TRUE(any_contains(logged, "a FAILOVER target `nosuch' not found")) << join(logged);
  EXPECT_FALSE(any_contains(logged, "COPY_TO target"));
  EXPECT_TRUE(any_contains(logged, "p PROXY target q must have TYPE=OUTGOING")) << join(logged);
  EXPECT_FALSE(any_contains(logged, "PROXY target b"));
  TearDown();
  SetUp();
  EXPECT_EQ(pass(cfg, 0, 1), 1);
}

} // namespace
