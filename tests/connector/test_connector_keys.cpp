// The connector keys: each key into its field, flag bit or option, the
// defaults a connector has without the key (its own and its protocol's),
// keys used outside their scope, and the keys with checks of their own.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "connector.h"
#include "connector_fixture.h"

namespace {

using quztest::ConnectorTest;

class Keys : public ConnectorTest {};

// The bodies of the sections the tests read, without name and brackets, so that a case can append
// its keys and they are read after these. The incoming and outgoing SMPP bodies differ in TYPE
// alone, which lets a case show that a key depends on the direction.
const std::string kSmppOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";
const std::string kSmppIn = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=localhost:2775\nINSTANCES=1\n";
const std::string kUcpOut = "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=localhost:5000\n";
const std::string kHttpOut = "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://localhost/send\n";
const std::string kHttpIn = "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://localhost:8080/\n";
const std::string kSmtpOut = "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=localhost:25\n";
// Has neither ADDRESS nor MODEM, and still passes the configuration check.
const std::string kGsm = "PROTOCOL=GSM\nTYPE=OUTGOING\n";

// Reads one of the flag words: word 0 holds the CONNF_ bits, word 1 the CONNF2_ bits and word 2
// the CONNF3_ bits. CONNF_CDMA covers more than one bit, so the cases on it compare the masked
// value; a test for non-zero would also pass with CONNF_UDHVIAOPTIONAL alone.
int flags(connector_t *c, int word)
{
  return connector_getflags(c, word);
}

// Gives an absent option a text of its own, so that it differs from an empty one and no string is
// built from a null pointer.
std::string opt(connector_t *c, int key)
{
  const char *v = connector_option_get(c, key);
  return v != nullptr ? v : "<none>";
}

// The same for the forced options, which are kept apart from the plain ones: one key can have a
// value in both, as the FORCE_VP case shows.
std::string fopt(connector_t *c, int key)
{
  const char *v = connector_foption_get(c, key);
  return v != nullptr ? v : "<none>";
}

// One section and what must come of it. The loop below reads it twice: once leniently, to run
// check on the connector, and once as a configuration check, where only the return code counts.
struct Case {
  const char *what;
  std::string base;
  std::string keys;
  // May be empty, for cases where only the two return codes matter.
  std::function<void(connector_t *)> check;
  bool check_fails = false; // the section fails the configuration check
};

TEST_F(Keys, KeysIntoFieldsFlagsAndOptions)
{
  const Case cases[] = {
      {"SMPP defaults", kSmppOut, "",
       [](connector_t *c) {
         // Compared as a whole word, so a default bit that is added or lost fails here even if no
         // other case mentions it.
         EXPECT_EQ(flags(c, 0), CONNF_NOBINARYMAPPING | CONNF_NOUCS2MAPPING);
         EXPECT_EQ(flags(c, 1), CONNF2_SOURCEADDR_IN_DLR | CONNF2_ALLOW_CUSTOM_OPTIONS_IN |
                                    CONNF2_ALLOW_CUSTOM_OPTIONS_OUT | CONNF2_DLR_SUPPORT);
         EXPECT_EQ(flags(c, 2), CONNF3_GSMNOSCA_IN | CONNF3_ENABLE_MESSAGEBODY | CONNF3_ENABLE_MESSAGEOPTION);
         EXPECT_EQ(c->interfaceversion, 34);
         // The indexes are the kind of rule (default or forced), the address (source or
         // destination) and the direction.
         EXPECT_EQ(c->addressinfo[ADDR_DEFAULT][ADDR_DEST][ADDR_OUT].ton, 1);
         EXPECT_EQ(c->addressinfo[ADDR_DEFAULT][ADDR_DEST][ADDR_OUT].npi, 1);
         EXPECT_EQ(c->addressinfo[ADDR_DEFAULT][ADDR_SOURCE][ADDR_OUT].ton, 0);
         // The incoming side starts at -1 where the outgoing one starts at 0, so the two
         // directions must not share one initial value.
         EXPECT_EQ(c->addressinfo[ADDR_DEFAULT][ADDR_SOURCE][ADDR_IN].ton, -1);
         EXPECT_EQ(c->supported_output_encodings, 49);
         EXPECT_EQ(c->default_charcode_text_out, 1);
         EXPECT_EQ(c->default_charcode_text_in_soft, 1);
         // Without their keys these two hold INT_MIN rather than a character code such as the 1 of
         // the fields above.
         EXPECT_EQ(c->default_charcode_text_in, INT_MIN);
         EXPECT_EQ(c->force_charcode, INT_MIN);
         // Entry 4 is 0 because the default source TON is 0; a later case sets
         // DEFAULT_SOURCEADDRTON=2 and finds 2 in that entry.
         const int tonnpi[6] = {3, 0, 5, 0, 0, 0};
         for (int i = 0; i < 6; i++)
           EXPECT_EQ(c->tonnpi_values[i], tonnpi[i]) << i;
         EXPECT_EQ(c->qpriority, 3);
         EXPECT_EQ(c->retrytime, 30);
         EXPECT_EQ(c->maxfailedconnects, 3);
         EXPECT_EQ(c->maxfailedsleep, 60);
         EXPECT_EQ(c->opsentexpires, 30);
         EXPECT_EQ(c->first_trn, 1);
         EXPECT_EQ(c->idletimeout, 10);
         EXPECT_EQ(c->billing_prefix, 128);
         EXPECT_EQ(c->default_vp, CONNECTOR_OPTION_ABSENT);
         // Means that the key is absent. 0 could not serve for that, as FORCE_DLR=0 is a setting
         // of its own and is stored as 0.
         EXPECT_EQ(c->force_dlr_in, -1);
         EXPECT_EQ(c->smpp_ussd_service_op, -1);
         EXPECT_EQ(c->persistent_instances, 1);
         EXPECT_EQ(c->mode, 3);
       }},
      {"incoming defaults", kSmppIn, "",
       [](connector_t *c) {
         // The direction alone changes this default: the outgoing section above, otherwise the
         // same, gets 10.
         EXPECT_EQ(c->idletimeout, 60);
         // Applies only without the key. The next two cases show that 3 replaces it and that an
         // explicit 0 is kept, not turned back into 10.
         EXPECT_EQ(c->logintimeout, 10);
       }},
      {"login time-out", kSmppIn, "LOGINTIMEOUT=3\n", [](connector_t *c) { EXPECT_EQ(c->logintimeout, 3); }},
      {"no login time-out", kSmppIn, "LOGINTIMEOUT=0\n", [](connector_t *c) { EXPECT_EQ(c->logintimeout, 0); }},
      {"a login time-out is for incoming connectors", kSmppOut, "LOGINTIMEOUT=3\n", nullptr, true},
      {"request body limit", kHttpIn, "MAX_REQUEST_BODY=5000\n",
       [](connector_t *c) { EXPECT_EQ(c->max_request_body, 5000); }},
      {"a request body limit is for HTTP and MMS servers", kSmppIn, "MAX_REQUEST_BODY=1000\n", nullptr, true},
      {"old SMPP version means hexadecimal ids", kSmppOut, "INTERFACEVERSION=33\n",
       [](connector_t *c) {
         EXPECT_EQ(c->interfaceversion, 33);
         // The section has no HEXID key: version 33 alone turns on hexadecimal ids, and the
         // HEXID_SET bit goes on with it.
         EXPECT_NE(flags(c, 0) & CONNF_HEXID, 0);
         EXPECT_NE(flags(c, 1) & CONNF2_HEXID_SET, 0);
         EXPECT_NE(flags(c, 1) & CONNF2_INTERFACEVERSION, 0);
       }},
      {"HEXID=0 after an old version", kSmppOut, "INTERFACEVERSION=0x21\nHEXID=0\n",
       [](connector_t *c) {
         // The key also takes hexadecimal: 0x21 is 2 * 16 + 1 = 33, the same version as in the
         // case before.
         EXPECT_EQ(c->interfaceversion, 33);
         // The version had turned this bit on, and the HEXID=0 after it turns it off again.
         // HEXID_SET stays on, so an id format that was chosen can be told from one never
         // mentioned.
         EXPECT_EQ(flags(c, 0) & CONNF_HEXID, 0);
         EXPECT_NE(flags(c, 1) & CONNF2_HEXID_SET, 0);
       }},
      {"SMPP 5.0", kSmppOut, "INTERFACEVERSION=50\n",
       [](connector_t *c) { EXPECT_EQ(flags(c, 0) & CONNF_HEXID, 0); }},
      {"the later mapping key wins", kSmppOut, "NOBINARYMAPPING=1\nBINARYMAPPING=1\n",
       [](connector_t *c) { EXPECT_EQ(flags(c, 0) & CONNF_NOBINARYMAPPING, 0); }},
      {"SAVE_SMSCIDS wins over SAVE_SMSCIDS_OUT", kSmppOut, "SAVE_SMSCIDS_OUT=1\nSAVE_SMSCIDS=0\n",
       [](connector_t *c) { EXPECT_EQ(flags(c, 1) & CONNF2_SAVE_SMSCIDS, 0); }},
      {"SAVE_SMSCIDS_OUT alone", kSmppOut, "SAVE_SMSCIDS_OUT=1\n",
       [](connector_t *c) { EXPECT_NE(flags(c, 1) & CONNF2_SAVE_SMSCIDS, 0); }},
      {"CDMA=0 clears an earlier UDHVIAOPTIONAL", kSmppOut, "UDHVIAOPTIONAL=1\nCDMA=0\n",
       [](connector_t *c) { EXPECT_EQ(flags(c, 0) & CONNF_CDMA, 0); }},
      {"UDHVIAOPTIONAL alone", kSmppOut, "UDHVIAOPTIONAL=1\n",
       [](connector_t *c) { EXPECT_EQ(flags(c, 0) & CONNF_CDMA, CONNF_UDHVIAOPTIONAL); }},
      {"CDMA sets both bits", kSmppOut, "CDMA=1\n",
       [](connector_t *c) { EXPECT_EQ(flags(c, 0) & CONNF_CDMA, CONNF_CDMA); }},
      {"the own protocol allows ROUTE", "PROTOCOL=YRP\nTYPE=INCOMING\nADDRESS=localhost:7777\n", "",
       [](connector_t *c) { EXPECT_NE(flags(c, 0) & CONNF_ALLOWROUTE, 0); }},
      {"ALLOWROUTE only incoming", kSmppOut, "ALLOWROUTE=1\n",
       [](connector_t *c) { EXPECT_EQ(flags(c, 0) & CONNF_ALLOWROUTE, 0); }, true},
      {"SYSTEM_ID of an incoming SMPP connector", kSmppIn, "SYSTEM_ID=esme1\n",
       [](connector_t *c) { EXPECT_EQ(opt(c, YRP_KEY_USERNAME), "esme1"); }},
      {"USERNAME of an outgoing one", kSmppOut, "USERNAME=esme2\nPASSWORD=pw\n",
       [](connector_t *c) {
         // USERNAME fills the same option here that SYSTEM_ID fills on an incoming connector. On
         // the wrong side the key is refused and the option stays absent, as the next case shows.
         EXPECT_EQ(opt(c, YRP_KEY_USERNAME), "esme2");
         EXPECT_EQ(opt(c, YRP_KEY_PASSWORD), "pw");
       }},
      {"USERNAME only outgoing", kSmppIn, "USERNAME=x\n",
       [](connector_t *c) { EXPECT_EQ(opt(c, YRP_KEY_USERNAME), "<none>"); }, true},
      {"UCP user names have no slash", kUcpOut, "USERNAME=a/b\n", nullptr, true},
      {"SCAADDRTON 0 adds nothing", kGsm, "SCAADDRTON=0\nSCAADDRNPI=1\n",
       [](connector_t *c) {
         // A 0 is not stored at all, while the NPI of 1 beside it is. The fallback of -1 below
         // would show if that one were missing too.
         EXPECT_EQ(opt(c, YRP_KEY_SCAADDRTON), "<none>");
         EXPECT_EQ(connector_option_getint(c, YRP_KEY_SCAADDRNPI, -1), 1);
       }},
      {"GSM defaults", kGsm, "",
       [](connector_t *c) {
         // The protocol decides this default: the bit is on for SMPP and off for GSM. The
         // destination TON differs in the same way, 1 there and 0 here.
         EXPECT_EQ(flags(c, 2) & CONNF3_GSMNOSCA_IN, 0);
         EXPECT_EQ(c->addressinfo[ADDR_DEFAULT][ADDR_DEST][ADDR_OUT].ton, 0);
         // GSM codes (which the modem driver packs itself) or UCS-2.
         EXPECT_EQ(c->supported_output_encodings,
                   YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_GSM_PACKED | YRP_ENCODING_UTF16);
         // Also the value that remains when MODEM_BPS names an unknown speed; that key fails the
         // check but does not disturb the field.
         EXPECT_EQ(c->modem_bps, 9600);
       }},
      {"unknown line speed", kGsm, "MODEM_BPS=1234\n", [](connector_t *c) { EXPECT_EQ(c->modem_bps, 9600); }, true},
      {"MODEM makes a serial line of one instance", kGsm, "MODEM=ttyS0\nINSTANCES=4\n",
       [](connector_t *c) {
         EXPECT_EQ(c->conntype, CONNTYPE_SERIAL);
         // The section asks for 4 instances, but MODEM brings them down to 1, and it does so even
         // though INSTANCES is read after it.
         EXPECT_EQ(c->instances, 1);
         EXPECT_STREQ(c->modem, "ttyS0");
       }},
      {"INITSTRING needs a modem", kSmppOut, "INITSTRING=ATZ\n", nullptr, true},
      {"message delay in tenths", kSmppOut, "MSGDELAY=5\n", [](connector_t *c) { EXPECT_EQ(c->msgdelay, 500); }},
      {"empty FORCE_VP removes the validity", kSmppOut, "FORCE_VP=\n",
       [](connector_t *c) { EXPECT_EQ(c->force_vp, -2); }},
      {"FORCE_VP", kSmppOut, "FORCE_VP=600\nDEFAULT_VP=60\nMAX_VP=900\n",
       [](connector_t *c) {
         // FORCE_VP and DEFAULT_VP use the same option key in two different stores, so both values
         // survive side by side; MAX_VP goes to a plain field. An empty FORCE_VP is a third state,
         // the -2 of the case before.
         EXPECT_EQ(connector_foption_getint(c, YRP_KEY_VP, -1), 600);
         EXPECT_EQ(connector_option_getint(c, YRP_KEY_VP, -1), 60);
         EXPECT_EQ(c->max_vp, 900);
       }},
      {"report defaults per direction", kSmppOut, "DEFAULT_DLR=1\nDEFAULT_DLR_OUT=2\nFORCE_DLR=0\n",
       [](connector_t *c) {
         // DEFAULT_DLR sets both directions and DEFAULT_DLR_OUT then replaces the outgoing one, so
         // the 1 is left only on the incoming side. FORCE_DLR has no such second key and gives 0
         // on both.
         EXPECT_EQ(c->default_dlr_in, 1);
         EXPECT_EQ(c->default_dlr_out, 2);
         EXPECT_EQ(c->force_dlr_in, 0);
         EXPECT_EQ(c->force_dlr_out, 0);
       }},
      {"prompt of an incoming connector", kSmppIn, "PROMPT=hello\n",
       [](connector_t *c) { EXPECT_STREQ(vbuf_notnull(&c->prompt), "hello\n"); }},
      {"source port of an outgoing connection", kSmppOut, "TCPSOURCEPORT=4000\nTCPSOURCEIP=127.0.0.2\n",
       [](connector_t *c) {
         EXPECT_EQ(connector_option_getint(c, YRP_KEY_TCPSOURCEPORT, -1), 4000);
         EXPECT_EQ(opt(c, YRP_KEY_TCPSOURCEIP), "127.0.0.2");
       }},
      {"forced options", kSmppOut, "FORCE_PRIORITY=2\nFORCE_MESSAGE=hi\nFORCE_SERVICETYPE_IN=X\n",
       [](connector_t *c) {
         EXPECT_EQ(connector_foption_getint(c, YRP_KEY_PRIORITY, -1), 2);
         EXPECT_EQ(fopt(c, YRP_KEY_MESSAGE), "hi");
         EXPECT_EQ(fopt(c, YRP_KEY_SERVICETYPEIN), "X");
       }},
      {"protocol id and route", kSmppOut, "DEFAULT_PROTOCOLID=0x7f\nROUTE=other\nROUTEDLR=back\n",
       [](connector_t *c) {
         // Asked without a queue entry, so the answer can only come from the connector's own
         // setting.
         EXPECT_EQ(connector_getprotocolid(c, nullptr, 0), 0x7f);
         EXPECT_EQ(opt(c, YRP_KEY_ROUTE), "other");
         EXPECT_EQ(opt(c, YRP_KEY_ROUTEDLR), "back");
       }},
      {"proxy targets", kSmppIn, "PROXY=a,b\n",
       [](connector_t *c) {
         // A failed ASSERT returns from this lambda alone: the null pointer is not followed, and
         // the rest of the table still runs.
         ASSERT_NE(c->proxies, nullptr);
         EXPECT_EQ(c->proxies->flags, PROXYCONFIG_MANY);
         // PROXY turns this flag on by itself; the section has no key for it.
         EXPECT_NE(flags(c, 0) & CONNF_CMR, 0);
       }},
      {"raw proxy", kSmppIn, "PROXYRAW=a\n",
       [](connector_t *c) {
         ASSERT_NE(c->proxies, nullptr);
         // Compared exactly, so one raw target must bring no other proxy flag with it.
         EXPECT_EQ(c->proxies->flags, PROXYCONFIG_RAW);
       }},
      {"address rules", kSmppOut,
       "FORCE_SOURCEADDR=123\nDEFAULT_SOURCEADDRTON_IN=5\nFORCE_DESTADDRNPI=9\nAUTOMATICTONNPI=1\n",
       [](connector_t *c) {
         // Address keys without a suffix set the outgoing side, those ending in _IN the incoming
         // one, so the two source rules of this section land in different entries.
         EXPECT_STREQ(c->addressinfo[ADDR_FORCED][ADDR_SOURCE][ADDR_OUT].address, "123");
         EXPECT_EQ(c->addressinfo[ADDR_DEFAULT][ADDR_SOURCE][ADDR_IN].ton, 5);
         EXPECT_EQ(c->addressinfo[ADDR_FORCED][ADDR_DEST][ADDR_OUT].npi, 9);
         EXPECT_NE(flags(c, 0) & CONNF_AUTOMATICTONNPI, 0);
       }},
      {"automatic TON defaults to the default source TON", kSmppOut, "DEFAULT_SOURCEADDRTON=2\n",
       [](connector_t *c) { EXPECT_EQ(c->tonnpi_values[4], 2); }},
      {"message type", kSmppOut, "DEFAULT_MSGTYPE=EMAIL\n", [](connector_t *c) { EXPECT_EQ(c->default_msgtype, 6); }},
      {"unknown message type", kSmppOut, "DEFAULT_MSGTYPE=TELEX\n",
       [](connector_t *c) { EXPECT_EQ(c->default_msgtype, 1); }, true},
      {"PARSEMESSAGE only with text or MMS", kSmppOut, "PARSEMESSAGE=x\nDEFAULT_MSGTYPE=FAX\nINSTANCES=2\n",
       [](connector_t *c) { EXPECT_EQ(c->instances, 0); }},
      {"report text layout", kSmppOut, "DLR_TEXT_FORMAT=9\n", [](connector_t *c) { EXPECT_EQ(c->dlr_text_format, 0); },
       true},
      {"USSD service operation", kSmppOut, "USSD_SERVICE_OP=300\n",
       [](connector_t *c) { EXPECT_EQ(c->smpp_ussd_service_op, -1); }, true},
      {"SMPP key on UCP", kUcpOut, "ESMCLASS_CLEARMASK=3\n",
       [](connector_t *c) { EXPECT_EQ(c->esmclass_clearmask, 0); }, true},
      {"delivery-report support off", kSmppOut, "DLR_SUPPORT=0\n",
       [](connector_t *c) { EXPECT_EQ(flags(c, 1) & CONNF2_DLR_SUPPORT, 0); }},
      {"mail with delivery status notifications", kSmtpOut, "DSN=1\n",
       [](connector_t *c) {
         // DSN=1 comes with delivery-report support, though the section has no DLR_SUPPORT key.
         EXPECT_NE(flags(c, 0) & CONNF_DSN, 0);
         EXPECT_NE(flags(c, 1) & CONNF2_DLR_SUPPORT, 0);
         EXPECT_EQ(c->default_charcode_text_out, 3);
       }},
      {"HTTP defaults", kHttpOut, "",
       [](connector_t *c) {
         EXPECT_EQ(c->idletimeout, 30);
         // In effect no limit on the length of a message.
         EXPECT_EQ(c->messagelength, INT_MAX);
         EXPECT_EQ(c->smscop, 3);
         EXPECT_EQ(c->supported_output_encodings, 40);
         // HTTP starts without report support, whereas the SMPP defaults at the top of the table
         // include it.
         EXPECT_EQ(flags(c, 1) & CONNF2_DLR_SUPPORT, 0);
       }},
      {"HLR look-ups want no reports", "PROTOCOL=HTTP-TYNTECHLR\nTYPE=OUTGOING\nADDRESS=http://localhost/hlr\n", "",
       [](connector_t *c) { EXPECT_NE(flags(c, 0) & CONNF_NODLR, 0); }},
      {"window only on windowed protocols", kHttpOut, "WINDOWSIZE=5\n",
       [](connector_t *c) { EXPECT_EQ(c->opsmaxoutstanding, 1); }, true},
      {"quoted subject of two characters", kSmtpOut, "QUOTEDSUBJECT=[]\n",
       [](connector_t *c) { EXPECT_STREQ(c->quotedsubject, "[]"); }},
      {"quoted subject of three", kSmtpOut, "QUOTEDSUBJECT=<<>\n", nullptr, true},
      {"throughput", kSmppOut, "THROUGHPUT=10\nTHROUGHPUT_IN=5\n", nullptr},
      {"masquerading key", kSmppOut, "MASQUERADE=abcde:3\n",
       [](connector_t *c) {
         // The value is split at the colon: "abcde" is the key and 3 the prefix length.
         EXPECT_STREQ(c->masqkey, "abcde");
         EXPECT_EQ(c->prefixlength, 3);
       }},
      {"error limit", kSmppOut, "ERROR_LIMIT=10m:5\n",
       [](connector_t *c) {
         // The interval is kept in seconds: "10m:5" gives 10 * 60 = 600 and a count of 5. Without
         // the second number, as in the next case, the interval stays 0 and the check fails.
         EXPECT_EQ(c->error_limit_interval, 600);
         EXPECT_EQ(c->error_limit_maxcount, 5);
       }},
      {"error limit of one number", kSmppOut, "ERROR_LIMIT=10\n",
       [](connector_t *c) { EXPECT_EQ(c->error_limit_interval, 0); }, true},
      {"a DLL connector needs its library", "PROTOCOL=DLL\nTYPE=OUTGOING\n", "", nullptr, true},
  };
  for (const Case &k : cases) {
    std::vector<std::string> logged;
    // The lenient reading returns 0 for every case, even those with a refused key: such a key is
    // logged and the rest of the section still counts.
    int rc = pass("CONNECTOR c <\n" + k.base + k.keys + ">\n", 0, 0, &logged);
    EXPECT_EQ(rc, 0) << k.what;
    connector_t *c = connector_getbyname("c");
    if (k.check) {
      // An EXPECT with a test for null after it, since an ASSERT would end the loop and hide the
      // results of the remaining cases.
      EXPECT_NE(c, nullptr) << k.what << ": " << join(logged);
      if (c != nullptr) {
        // The checks are lambdas shared by one loop, so without this a failure inside them would
        // not say which case it belongs to.
        SCOPED_TRACE(k.what);
        k.check(c);
      }
    }
    // Both readings define a connector named c, so the second needs a fresh fixture. The calls
    // come in this order, ending with SetUp, because gtest runs its own TearDown after the test.
    TearDown();
    SetUp();
    // With the last argument at 1, the section is judged instead of just read: a refused key that
    // was only logged above now gives 1.
    EXPECT_EQ(pass("CONNECTOR c <\n" + k.base + k.keys + ">\n", 0, 1), k.check_fails ? 1 : 0) << k.what;
    TearDown();
    SetUp();
  }
}

// The message has to name the connector, the key and where the key is allowed. The three sections
// cover one protocol, two protocols joined by "and", and a limit by direction.
TEST_F(Keys, ScopeRefusalsNameTheKeyAndTheProtocols)
{
  std::vector<std::string> logged;
  ASSERT_EQ(pass("CONNECTOR c <\n" + kUcpOut + "DLR_ERR_HEX=1\n>\n", 0, 0, &logged), 0);
  EXPECT_TRUE(any_contains(logged, "connector `c' has option `DLR_ERR_HEX', which can only be used with the "
                                   "protocols SMPP"))
      << join(logged);
  // The refusal must also have an effect: the key is left out, not merely complained about.
  EXPECT_EQ(connector_getflags(connector_getbyname("c"), 1) & CONNF2_DLR_ERR_HEX, 0);
  TearDown();
  SetUp();
  ASSERT_EQ(pass("CONNECTOR c <\n" + kSmppOut + "FORCECLOSE=1\n>\n", 0, 0, &logged), 0);
  EXPECT_TRUE(any_contains(logged, "which can only be used with the protocols DLL and HTTP")) << join(logged);
  TearDown();
  SetUp();
  ASSERT_EQ(pass("CONNECTOR c <\n" + kSmppIn + "STATIC=1\n>\n", 0, 0, &logged), 0);
  EXPECT_TRUE(any_contains(logged, "connector `c' has option `STATIC', which can only be used with outgoing "
                                   "connectors"))
      << join(logged);
}

// An incoming section with neither USERS nor USERDB is still accepted, with return code 0; the
// warning is the only sign that logins go unchecked, so its wording is compared in full.
TEST_F(Keys, IncomingWithoutUsersIsWarnedAbout)
{
  std::vector<std::string> logged;
  ASSERT_EQ(pass("CONNECTOR c <\n" + kSmppIn + ">\n", 0, 0, &logged), 0);
  EXPECT_TRUE(any_contains(logged, "Connector c has neither USERS nor USERDB set, access does not require "
                                   "authentication. Consider restricting access using the ACCESS option."))
      << join(logged);
}

} // namespace
