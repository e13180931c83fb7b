// WBXML documents and WSP push PDUs: XML read safely into trees, the
// compiler's bytes (code-page switches, value tokens, opaque dates, the
// provisioning MAC), the decoder on good and hostile input, the XML dump,
// and the compiled documents as libwbxml's wbxml2xml and Wireshark's WSP
// and WBXML dissectors read them.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "wsp.h"
#include "wsp_test_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>
#include <vector>

using wsptest::bytes;
using wsptest::Buf;
using wsptest::unhex;
using wsptest::tohex;

namespace {

// Checks the way from XML to a tree, from the tree to WBXML and a push PDU, and from such bytes
// back to XML. wsp_parsexml builds a wsp_t, wbxml_compile writes its document, and wsp_compile
// puts the push header in front; wsp_parse and wsp_dump go the other way. The Wsp fixture wraps
// these steps in small helpers and sets up the token tables once for the suite, which the tests
// need before any parsing or lookup. Expected bytes are written by hand, and the last two tests
// let wbxml2xml and tshark read the output as well.
std::string expect(const std::string &h)
{
  std::vector<uint8_t> b = unhex(h);
  return tohex(b.data(), b.size());
}

std::string text_hex(const std::string &s)
{
  return tohex(s.data(), s.size());
}

// Hex of a text as an inline string: 03, the bytes, 00.
std::string inl(const std::string &s)
{
  return "03 " + text_hex(s) + " 00";
}

// The public identifier in the prologue selects the token table and the content type, so a
// document built without one of these prologues takes another path through the compiler.
const char SI_DTD[] = "<?xml version=\"1.0\"?>\n"
                      "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
                      "\"http://www.wapforum.org/DTD/si.dtd\">\n";
const char SL_DTD[] = "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
                      "\"http://www.wapforum.org/DTD/sl.dtd\">\n";
const char PROV_DTD[] = "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
                        "\"http://www.wapforum.org/DTD/prov.dtd\">\n";

// Touches the main SI encodings in one document: an href with a prefix token and a ".com/" token,
// a date, an action that is a single token, and an entity in the text.
const std::string SI_DOC = std::string(SI_DTD) +
                           "<si>\n  <indication href=\"https://www.example.com/news\" si-id=\"n-1\" "
                           "created=\"2026-12-05T07:03:00Z\" action=\"signal-medium\">Breaking &amp; news"
                           "</indication>\n</si>\n";

// Has an empty root element, so attributes without content are covered too.
const std::string SL_DOC = std::string(SL_DTD) + "<sl href=\"http://www.example.org/x\" action=\"execute-high\"/>";

// Crosses both attribute code pages: BOOTSTRAP and NAPDEF belong to page 0, APPLICATION to page 1.
// The AACCEPT value names a word that has a token on page 0 yet has to stay text.
const std::string PROV_DOC = std::string(PROV_DTD) + R"(<wap-provisioningdoc version="1.0">
  <characteristic type="BOOTSTRAP">
    <parm name="NAME" value="Example"/>
  </characteristic>
  <characteristic type="NAPDEF">
    <parm name="NAPID" value="NAP1"/>
    <parm name="BEARER" value="GSM-GPRS"/>
    <parm name="NAP-ADDRESS" value="internet.example"/>
    <parm name="NAP-ADDRTYPE" value="APN"/>
    <parm name="AUTHTYPE" value="HTTP-BASIC"/>
  </characteristic>
  <characteristic type="APPLICATION">
    <parm name="APPID" value="w2"/>
    <parm name="TO-NAPID" value="NAP1"/>
    <parm name="AACCEPT" value="HTTP-BASIC,DIGEST"/>
    <characteristic type="RESOURCE">
      <parm name="URI" value="http://wap.example.com/"/>
    </characteristic>
  </characteristic>
</wap-provisioningdoc>)";

// Has no DOCTYPE, so the root element alone has to lead to the table and content type.
const std::string BROWSER_DOC = R"(<characteristics-list>
  <characteristic type="ADDRESS">
    <parm name="BEARER" value="GPRS"/>
    <parm name="PROXY" value="10.0.0.1"/>
  </characteristic>
  <characteristic type="URL" value="http://wap.example.com"/>
  <characteristic type="NAME">
    <parm name="NAME" value="Example"/>
  </characteristic>
</characteristics-list>)";

class Wsp : public ::testing::Test {
protected:
  // Runs once for the suite, not once per test; the tables it sets up are shared, and the tests
  // only read them.
  static void SetUpTestSuite() { wsp_init(); }
  static void TearDownTestSuite() { wsp_shutdown(); }

  // The input buffer is gone when this returns, while callers go on reading the tree, so the tree
  // must not point into it. The caller owns the result and passes it to wsp_free, after checking
  // for null where the XML may be refused.
  static wsp_t *parse(const std::string &xml)
  {
    Buf b(xml);
    return wsp_parsexml(&b.v);
  }

  // The document compiled to WBXML, in hex; "" when it could not be.
  static std::string compiled(const std::string &xml)
  {
    wsp_t *w = parse(xml);
    // Refused XML gets a text of its own, so a failing comparison tells it apart from a failed
    // compile, which gives "".
    if (w == nullptr)
      return "parse failed";
    Buf out;
    int rc = wbxml_compile(w, &out.v);
    wsp_free(w);
    return rc == 0 ? out.hexed() : "";
  }

  // XML that cannot be parsed gives an empty vector, and decoded() turns that into "NULL". The
  // transaction id becomes the first byte of the PDU.
  static std::vector<uint8_t> pdu_of(const std::string &xml, int tid = 3)
  {
    wsp_t *w = parse(xml);
    if (w == nullptr)
      return {};
    w->transactionid = (uint8_t)tid;
    Buf out;
    wsp_compile(w, &out.v);
    wsp_free(w);
    return bytes(&out.v);
  }

  // A PDU decoded and dumped as XML; "NULL" when the decoder refused it.
  static std::string decoded(const std::vector<uint8_t> &pdu)
  {
    Buf in(pdu);
    wsp_t *w = wsp_parse(&in.v);
    if (w == nullptr)
      return "NULL";
    Buf out;
    wsp_dump(w, &out.v);
    // The dump has been written into its own buffer by now, so the tree can go before the text is
    // returned.
    wsp_free(w);
    return out.str();
  }
};

// Callers assert the number of children first, since the result is used without a null check.
const node_t *child(const node_t *n, int i)
{
  return static_cast<const node_t *>(pbuf_getat(n->children, i));
}

const attribute_t *attr(const node_t *n, int i)
{
  return static_cast<const attribute_t *>(pbuf_getat(n->attributes, i));
}

// Goes by the length and not by a terminator, so header blocks with NUL bytes between name and
// value are compared in full.
std::string s(const vbuf_t &v)
{
  return std::string(v.ptr, v.len);
}

/* ---- tables ------------------------------------------------------------- */

TEST_F(Wsp, TablesHoldTheirTokens)
{
  // The counts pin the size of each table, so a lost or doubled entry shows up even when no
  // document here uses it.
  struct {
    const char *name;
    int publicid, tags, attributes, values;
  } cases[] = {
      {"-//WAPFORUM//DTD SI 1.0//EN", 5, 4, 14, 4},
      {"-//WAPFORUM//DTD SL 1.0//EN", 6, 1, 8, 4},
      {"-//WAPFORUM//DTD PROV 1.0//EN", 11, 5, 110, 67},
      {"application/x-wap-prov.browser-settings", 1, 3, 54, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const wbxml_table_t *t = wbxml_findtable(c.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->publicid, c.publicid);
    EXPECT_EQ(pbuf_size(&t->tags), c.tags);
    EXPECT_EQ(pbuf_size(&t->attributes), c.attributes);
    EXPECT_EQ(pbuf_size(&t->values), c.values);
  }
  EXPECT_EQ(wbxml_findtable("-//wapforum//dtd si 1.0//en"), nullptr); // exact comparison
  EXPECT_EQ(wbxml_findtable(nullptr), nullptr);

  const wbxml_table_t *prov = wbxml_findtable("-//WAPFORUM//DTD PROV 1.0//EN");
  EXPECT_STREQ(wbxml_findtagname(prov, 1, 0x06), "characteristic");
  // An attribute token may stand for a name together with the start of its value: 2E on page 1 is
  // name="AACCEPT". The same byte on page 0 is WSP-VERSION, so a lookup without the right page
  // finds the wrong entry.
  const wbxml_attribute_token_t *a = wbxml_findattrib(prov, 1, 0x2E);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(s(a->name), "name");
  EXPECT_EQ(s(a->prefix), "AACCEPT");
  EXPECT_EQ(wbxml_findattrib(prov, 0, 0x2E)->prefix.ptr, std::string("WSP-VERSION"));
  // The value key holds the page above bit 15 and the token below it: page 1 with 8D is 0x1008D.
  // On page 0 the key is just the token.
  EXPECT_STREQ(wbxml_findvalue(prov, 1 << 16 | 0x8D), "APPSRV");
  EXPECT_STREQ(wbxml_findvalue(prov, 0x9C), "HTTP-BASIC");
  const wbxml_table_t *si = wbxml_findtable("-//WAPFORUM//DTD SI 1.0//EN");
  // This flag belongs to "created", whose date text the compiled SI carries as opaque digit pairs
  // instead of an inline string.
  EXPECT_EQ(wbxml_findattrib(si, 0, 0x0A)->flags & WBXML_ATTR_DATE, WBXML_ATTR_DATE);

  // A failed lookup gives null and also logs one line, with the token in two hex digits. The lines
  // are captured so that their text can be checked.
  std::vector<std::string> lines = quztest::captured([&] {
    EXPECT_EQ(wbxml_findtagname(si, 0, 0x3F), nullptr);
    EXPECT_EQ(wbxml_findattrib(si, 1, 0x05), nullptr);
    EXPECT_EQ(wbxml_findvalue(si, 0x89), nullptr);
  });
  // Asserted, because the checks below index the three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("wbxml_findtagname: couldn't find tag 3f in table -//WAPFORUM//DTD SI 1.0//EN"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("couldn't find attribute 05"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("couldn't find value 89"), std::string::npos) << lines[2];
}

TEST_F(Wsp, ContentTypeNamesUseVndAndAcceptVnc)
{
  // Both spellings lead to the same number, and case does not matter. The whole string has to
  // match: with "; charset=utf-8" behind it a known name gives -1, so parameters must be cut off
  // beforehand.
  struct {
    const char *name;
    int number;
  } cases[] = {
      {"application/vnd.wap.sic", 46},
      {"application/vnc.wap.sic", 46},
      {"APPLICATION/VND.WAP.SLC", 48},
      {"application/vnd.wap.connectivity-wbxml", 54},
      {"application/vnc.wap.connectivity-wbxml", 54},
      {"application/vnd.wap.mms-message", 62},
      {"application/vnc.wap.mms-message", 62},
      {"text/plain", -1},
      {"application/vnd.wap.sic; charset=utf-8", -1},
      {"", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(wsp_contenttype_number(c.name), c.number) << c.name;
  EXPECT_EQ(wsp_contenttype_number(nullptr), -1);
  // From number to name, the "vnd" spelling comes back whichever one was looked up.
  EXPECT_STREQ(wsp_contenttype_name(46), "application/vnd.wap.sic");
  EXPECT_STREQ(wsp_contenttype_name(54), "application/vnd.wap.connectivity-wbxml");
  EXPECT_STREQ(wsp_contenttype_name(3), "*/*");
}

/* ---- XML in ----------------------------------------------------------------- */

TEST_F(Wsp, XmlDocumentTypesSetTheContentType)
{
  struct {
    std::string xml;
    const char *publicid;
    int number;
    const char *contenttype;
  } cases[] = {
      {SI_DOC, "-//WAPFORUM//DTD SI 1.0//EN", 46, "application/vnd.wap.sic"},
      {SL_DOC, "-//WAPFORUM//DTD SL 1.0//EN", 48, "application/vnd.wap.slc"},
      {PROV_DOC, "-//WAPFORUM//DTD PROV 1.0//EN", 54, "application/vnd.wap.connectivity-wbxml"},
      {BROWSER_DOC, "", 1, "application/x-wap-prov.browser-settings"},
      {"<!DOCTYPE x PUBLIC \"-//X//DTD Y//EN\" \"y.dtd\"><x/>", "-//X//DTD Y//EN", 0, "*/*"},
      {"<x/>", "", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.xml);
    wsp_t *w = parse(c.xml);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(s(w->publicid), c.publicid);
    EXPECT_EQ(w->wellknown_contenttype, c.number);
    EXPECT_EQ(s(w->contenttype), c.contenttype);
    EXPECT_EQ(w->pdutype, WSP_PDU_PUSH);
    wsp_free(w);
  }
}

TEST_F(Wsp, XmlBecomesATree)
{
  wsp_t *w = parse(SI_DOC);
  ASSERT_NE(w, nullptr);
  const node_t *root = w->tree;
  EXPECT_EQ(s(root->name), "si");
  ASSERT_EQ(pbuf_size(root->children), 1); // the blank text around it is dropped
  const node_t *ind = child(root, 0);
  EXPECT_EQ(s(ind->name), "indication");
  // Attributes keep the order of the document, and the compiler writes them out in that order too.
  ASSERT_EQ(pbuf_size(ind->attributes), 4);
  const char *names[] = {"href", "si-id", "created", "action"};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(s(attr(ind, i)->name), names[i]);
  EXPECT_EQ(s(attr(ind, 0)->value), "https://www.example.com/news");
  ASSERT_EQ(pbuf_size(ind->children), 1);
  // A text node is a child with an empty name and its text in the body.
  EXPECT_EQ(s(child(ind, 0)->name), "");
  EXPECT_EQ(s(child(ind, 0)->body), "Breaking & news");
  wsp_free(w);

  // Text, entities and CDATA that stand together make one text node; text
  // on both sides of an element makes two, each with its own text.
  w = parse("<!DOCTYPE si [<!ENTITY co \"Example Co\">]>"
            "<si><indication href=\"&co;/x\">a &co; <![CDATA[<b>]]><info/> tail</indication></si>");
  ASSERT_NE(w, nullptr);
  ind = child(w->tree, 0);
  // Entities declared inside the document are expanded in attribute values as well as in text.
  EXPECT_EQ(s(attr(ind, 0)->value), "Example Co/x");
  // Three children: "a " + "Example Co" + " " + "<b>" merge into one text, then comes the info
  // element, then " tail". Without the split at the element the two texts would run together.
  ASSERT_EQ(pbuf_size(ind->children), 3);
  EXPECT_EQ(s(child(ind, 0)->body), "a Example Co <b>");
  EXPECT_EQ(s(child(ind, 1)->name), "info");
  EXPECT_EQ(s(child(ind, 2)->body), " tail");
  wsp_free(w);
}

TEST_F(Wsp, BadXmlIsRefused)
{
  // Covers no input, tags that do not match, plain text, a declaration without a root element, and
  // an entity that nobody declared. Each gives null, so there is nothing to free.
  const char *cases[] = {
      "",
      "<si><indication></si>",
      "not xml at all",
      "<?xml version=\"1.0\"?>",
      "<si>&undeclared;</si>",
  };
  for (const char *xml : cases)
    EXPECT_EQ(parse(xml), nullptr) << xml;
  EXPECT_EQ(wsp_parsexml(nullptr), nullptr);
}

TEST_F(Wsp, ExternalEntitiesAreRefusedAndNothingIsLoaded)
{
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/quz_xxe_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string secret = std::string(dir) + "/secret.txt";
  std::string dtd = std::string(dir) + "/ents.dtd";
  // Both files really exist and hold a marker text. If the parser did load them, the load would
  // succeed and the parse result would show it.
  FILE *fp = fopen(secret.c_str(), "w");
  fputs("TOPSECRET", fp);
  fclose(fp);
  fp = fopen(dtd.c_str(), "w");
  fputs("<!ENTITY leak \"TOPSECRET\">", fp);
  fclose(fp);

  // The second and the fifth document never use the entity they declare: an external declaration
  // alone is enough for refusal. In the last one the first entity has 10 characters and each of
  // the eight that follow repeats the one before ten times, so "&i;" would grow to 10^9
  // characters.
  const std::string refused[] = {
      "<!DOCTYPE si [<!ENTITY x SYSTEM \"file://" + secret + "\">]><si><indication>&x;</indication></si>",
      "<!DOCTYPE si [<!ENTITY x SYSTEM \"" + secret + "\">]><si><indication href=\"y\"/></si>",
      "<!DOCTYPE si [<!ENTITY x PUBLIC \"-//X//Y//EN\" \"http://127.0.0.1:1/x\">]><si>&x;</si>",
      "<!DOCTYPE si [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><si>&leak;</si>",
      "<!DOCTYPE si [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"" + secret + "\" NDATA n>]><si/>",
      // exponential expansion stays within the library's limits
      "<!DOCTYPE si [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
      "<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]><si><indication>&i;</indication></si>",
  };
  for (const std::string &xml : refused)
    EXPECT_EQ(parse(xml), nullptr) << xml;

  // An external DTD named by the document is not read: its entity stays
  // unknown and its text does not reach the tree.
  wsp_t *w = parse("<!DOCTYPE si SYSTEM \"" + dtd + "\"><si><indication href=\"h\">x&leak;</indication></si>");
  // An undeclared entity alone is refused in BadXmlIsRefused. Here the document names an external
  // DTD that might have declared it, so XML allows the parse to go on without it.
  ASSERT_NE(w, nullptr);
  const node_t *ind = child(w->tree, 0);
  ASSERT_EQ(pbuf_size(ind->children), 1);
  EXPECT_EQ(s(child(ind, 0)->body), "x");
  wsp_free(w);
  // The directory has to be empty before rmdir can remove it, so the files go first.
  remove(secret.c_str());
  remove(dtd.c_str());
  rmdir(dir);
}

/* ---- compiling -------------------------------------------------------------- */

TEST_F(Wsp, CompiledDocumentsAreByteExact)
{
  // Each document starts with four bytes: version, public id, charset 6A (106, UTF-8) and string
  // table length 00.
  struct {
    const char *what;
    std::string xml;
    // Tag bytes combine the tag number with 80 for attributes and 40 for content: the indication,
    // 06, becomes 86, 46 or C6. An element whose attributes are all unknown must not get the 80,
    // or a reader would look for a list that is not there.
    std::string wbxml;
  } cases[] = {
      {"SI: href with .com/ token, si-id inline, created opaque, action token, text",
       SI_DOC,
       expect("02 05 6A 00 45 C6 0F") + " " + inl("example") + " 85 " + inl("news") + " 11 " + inl("n-1") +
           " 0A C3 06 20 26 12 05 07 03 07 01 " + inl("Breaking & news") + " 01 01"},
      {"SI: value token at the end closes nothing",
       std::string(SI_DTD) + "<si><indication href=\"https://www.example.com/\"/></si>",
       expect("02 05 6A 00 45 86 0F") + " " + inl("example") + " 85 01 01"},
      {"SL: www prefix, .org/ token, action", SL_DOC,
       expect("02 06 6A 00 85 0A") + " " + inl("example") + " 88 " + inl("x") + " 06 01"},
      {"unknown elements go with their subtree, ENDs stay balanced",
       std::string(SI_DTD) + "<si><indication href=\"x\"><bogus><info/></bogus>Text</indication><junk/></si>",
       expect("02 05 6A 00 45 C6 0B") + " " + inl("x") + " 01 " + inl("Text") + " 01 01"},
      {"unknown attributes only: no attribute list",
       std::string(SI_DTD) + "<si><indication foo=\"1\">T</indication></si>",
       expect("02 05 6A 00 45 46") + " " + inl("T") + " 01 01"},
      {"AACCEPT switches the attribute page to 1, later attributes stay there",
       std::string(PROV_DTD) +
           "<wap-provisioningdoc><parm name=\"AACCEPT\" value=\"x\"/><parm name=\"APPID\" value=\"y\"/>"
           "</wap-provisioningdoc>",
       expect("03 0B 6A 00 45 87 00 01 2E 06") + " " + inl("x") + " 01 87 36 06 " + inl("y") + " 01 01"},
      {"a page-0 value after page 1 switches back",
       std::string(PROV_DTD) +
           "<wap-provisioningdoc><characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"APPSRV\"/>"
           "</characteristic><characteristic type=\"NAPDEF\"><parm name=\"BEARER\" value=\"GSM-GPRS\"/>"
           "</characteristic></wap-provisioningdoc>",
       expect("03 0B 6A 00 45 C6 00 01 55 01 87 36 06 8D 01 01 C6 00 00 55 01 87 10 06 AB 01 01 01")},
      {"browser settings: version 1, public id 1; an unknown type value is left out",
       "<characteristics-list><characteristic type=\"BOOKMARK\"><parm name=\"NAME\" value=\"MANUAL\"/>"
       "</characteristic><characteristic type=\"FOO\"/></characteristics-list>",
       expect("01 01 6A 00 45 C6 7F 01 87 15 65 01 01 06 01")},
  };
  // On pages: 00 01 switches to attribute page 1, and the page stays in force over element borders
  // until the next switch. 55 thus means type="APPLICATION" after 00 01 and type="NAPDEF" after 00
  // 00. Leaving out a switch would change the meaning of the bytes behind it without making them
  // invalid.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compiled(c.xml), c.wbxml);
  }
}

// Global-token bytes never stand for values, and value tokens come only
// from the attribute page in force.
TEST_F(Wsp, ValueTokensKeepToTheirPageAndAvoidGlobalBytes)
{
  // The attribute sets the page before its value is looked up. AUTHTYPE stays on page 0, where
  // HTTP-BASIC is 9C; AACCEPT moves to page 1, where the same text finds no token and is written
  // inline.
  struct {
    const char *parm; // name attribute that sets the page
    const char *value;
    std::string bytes; // the parm element
  } cases[] = {
      {"AUTHTYPE", "HTTP-BASIC", expect("87 0C 06 9C 01")},                  // page 0 token
      {"AACCEPT", "HTTP-BASIC,DIGEST", "87 00 01 2E 06 " + inl("HTTP-BASIC,DIGEST") + " 01"}, // not 81 82 80 83
      {"AACCEPT", ",", "87 00 01 2E 06 " + inl(",") + " 01"},
      {"ADDRTYPE", "IPV4", "87 00 01 35 06 " + inl("IPV4") + " 01"},         // IPV4 is page 0 only
      {"ADDRTYPE", "IPV6", expect("87 00 01 35 06 86 01")},                  // IPV6 is on page 1 too
      {"NAP-ADDRTYPE", "IPV4", expect("87 09 06 85 01")},
      {"NAME", "APPSRV", "87 07 06 " + inl("APPSRV") + " 01"},               // APPSRV is page 1 only
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.parm) + "=" + c.value);
    // The wrapper element has no attributes, so the parm element is the first to touch the
    // attribute page.
    std::string xml = std::string(PROV_DTD) + "<wap-provisioningdoc><parm name=\"" + c.parm + "\" value=\"" +
                      c.value + "\"/></wap-provisioningdoc>";
    // The fixed part is the header for version 3 and public id 0B, and 45 for the root. The last
    // 01 closes that root.
    EXPECT_EQ(compiled(xml), expect("03 0B 6A 00 45") + " " + c.bytes + " 01");
  }
}

TEST_F(Wsp, HeaderVersionAndPublicIdFollowTheRecord)
{
  // The version follows the content type number in ranges, and the rows sit on their edges: up to
  // 45 gives 1, 46 to 52 gives 2, 53 and 54 give 3, 55 to 63 give 4, and from 64 on it is 5.
  struct {
    int number;
    int version;
  } cases[] = {{1, 1}, {45, 1}, {46, 2}, {52, 2}, {53, 3}, {54, 3}, {55, 4}, {63, 4}, {64, 5}, {200, 5}};
  for (const auto &c : cases) {
    wsp_t *w = parse(SI_DOC);
    // Only the number is changed. The public identifier of the SI document still finds the table,
    // so the compile goes on working for numbers that have nothing to do with SI.
    w->wellknown_contenttype = c.number;
    Buf out;
    ASSERT_EQ(wbxml_compile(w, &out.v), 0);
    // Goes through uint8_t because plain char may be signed.
    EXPECT_EQ((int)(uint8_t)out.v.ptr[0], c.version) << c.number;
    wsp_free(w);
  }
  wsp_t *w = parse(SI_DOC);
  // A token set in the record takes the place of the table's own public id, 05.
  w->publicid_token = 0x7F;
  Buf out;
  wbxml_compile(w, &out.v);
  EXPECT_EQ(tohex(out.v.ptr, 4), expect("02 7F 6A 00"));
  wsp_free(w);

  // Without a public identifier the content type names the table, in
  // either spelling.
  w = parse("<si><indication href=\"x\"/></si>");
  vbuf_append(&w->contenttype, "application/vnc.wap.sic");
  Buf out2;
  EXPECT_EQ(wbxml_compile(w, &out2.v), 0);
  // The table found through the content type supplies public id 05, but the number in the record
  // is still 0, so the version is 1 and not 2.
  EXPECT_EQ(out2.hexed(), expect("01 05 6A 00 45 86 0B") + " " + inl("x") + " 01 01");
  wsp_free(w);
}

TEST_F(Wsp, NothingIsWrittenWithoutTableOrKnownRoot)
{
  // One buffer serves all the failing calls, so the length check at the end shows that none of
  // them left even a header behind.
  Buf out;
  wsp_t *w = parse("<html><body/></html>");
  EXPECT_EQ(wbxml_compile(w, &out.v), -1);
  EXPECT_EQ(wsp_compile(w, &out.v), -1);
  wsp_free(w);
  w = parse(std::string(SI_DTD) + "<html/>");
  EXPECT_EQ(wbxml_compile(w, &out.v), -1);
  EXPECT_EQ(wsp_compile(w, &out.v), -1);
  wsp_free(w);
  // A record fresh from wsp_create has no document yet.
  w = wsp_create();
  EXPECT_EQ(wsp_compile(w, &out.v), -1);
  wsp_free(w);
  EXPECT_EQ(wsp_compile(nullptr, &out.v), -1);
  EXPECT_EQ(wbxml_compile(nullptr, &out.v), -1);
  EXPECT_EQ(out.v.len, 0u);
}

/* ---- push PDUs ----------------------------------------------------------- */

std::string hmac_sha1_hex(const std::string &key, const char *data, size_t len)
{
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest length comes back in n: 20 bytes for SHA-1, hence 40 hex digits, in upper case as
  // the PDU carries them.
  HMAC(EVP_sha1(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(data), len, mac, &n);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02X", mac[i]);
    out += b;
  }
  return out;
}

TEST_F(Wsp, PushPduLayouts)
{
  wsp_t *w = parse(SI_DOC);
  w->transactionid = 3;
  Buf wbxml;
  // Compiled on its own, the document gives the expected tail for the PDUs below. Compiling leaves
  // the record unchanged, so the same w can be compiled again.
  wbxml_compile(w, &wbxml.v);

  Buf plain;
  ASSERT_EQ(wsp_compile(w, &plain.v), 0);
  // Transaction id, 06 for push, headers length 1, then AE, which is 46 with bit 7 set.
  EXPECT_EQ(plain.hexed(), expect("03 06 01 AE") + " " + wbxml.hexed());

  vbuf_append2(&w->contenttype_params, "\x81\xEA", 2);
  Buf withcharset;
  wsp_compile(w, &withcharset.v);
  // With parameters the content type needs a value length: 03 covers AE 81 EA, and the headers
  // length 04 counts that length byte as well.
  EXPECT_EQ(withcharset.hexed(), expect("03 06 04 03 AE 81 EA") + " " + wbxml.hexed());

  vbuf_init(&w->contenttype_params);
  w->wellknown_contenttype = 200; // above 127: a long integer in general form
  Buf big;
  wsp_compile(w, &big.v);
  // 01 C8 is a long integer of one byte, 200. The value length in front of it is 02 and the
  // headers length 03.
  EXPECT_EQ(tohex(big.v.ptr, 6), expect("03 06 03 02 01 C8"));
  wsp_free(w);

  // Browser settings: the text in general form (number 1).
  std::vector<uint8_t> pdu = pdu_of(BROWSER_DOC, 9);
  std::string ct = "application/x-wap-prov.browser-settings";
  ASSERT_GT(pdu.size(), 4 + ct.size());
  // The name has 39 characters, with its NUL 40 = 0x28. That is more than 30, so 1F comes before
  // the length, and the headers length is 42 = 0x2A.
  EXPECT_EQ(tohex(pdu.data(), 5), expect("09 06 2A 1F 28"));
  EXPECT_EQ(std::string(pdu.begin() + 5, pdu.begin() + 5 + (long)ct.size()), ct);
}

TEST_F(Wsp, ProvisioningCarriesSecAndMac)
{
  wsp_t *w = parse(PROV_DOC);
  Buf wbxml;
  wbxml_compile(w, &wbxml.v);
  Buf pdu;
  ASSERT_EQ(wsp_compile(w, &pdu.v), 0);
  // The MAC covers the WBXML document and not the push header, so it can be recomputed from the
  // separate compile. With no key in the record the default key is used.
  std::string mac = hmac_sha1_hex(WSP_DEFAULT_MACKEY, wbxml.v.ptr, wbxml.v.len);
  // value length 45 (quote and uintvar), type 0xB6, SEC USERPIN, MAC text
  EXPECT_EQ(tohex(pdu.v.ptr, 9), expect("00 06 2F 1F 2D B6 91 81 92"));
  // The fixed part takes nine bytes, the MAC 40 hex digits and its NUL one, so the document begins
  // at offset 50. The value length agrees: B6, 91 81, 92, 40 digits and the NUL make 1 + 2 + 1 +
  // 40 + 1 = 45.
  EXPECT_EQ(std::string(pdu.v.ptr + 9, 40), mac);
  EXPECT_EQ(pdu.v.ptr[49], '\0');
  EXPECT_EQ(tohex(pdu.v.ptr + 50, pdu.v.len - 50), wbxml.hexed());
  wsp_free(w);

  // One byte more in the document, or another key, gives another MAC.
  std::string changed = PROV_DOC;
  changed.replace(changed.find("NAP1"), 4, "NAP2");
  w = parse(changed);
  Buf pdu2;
  wsp_compile(w, &pdu2.v);
  EXPECT_NE(std::string(pdu2.v.ptr + 9, 40), mac);
  wsp_free(w);

  w = parse(PROV_DOC);
  // A key in the record replaces the default; the document is the same as before, so its bytes in
  // wbxml still serve for the expected MAC.
  vbuf_append(&w->mackey, "81726354");
  Buf pdu3;
  wsp_compile(w, &pdu3.v);
  EXPECT_EQ(std::string(pdu3.v.ptr + 9, 40), hmac_sha1_hex("81726354", wbxml.v.ptr, wbxml.v.len));
  wsp_free(w);
}

TEST_F(Wsp, HeadersOf128BytesAndMoreKeepTheirLength)
{
  wsp_t *w = parse(SI_DOC);
  std::string value(140, 'v');
  // The added 1 takes in the NUL that c_str() guarantees, so name and value each end in one, as
  // text strings in the header block have to.
  for (const std::string &part : {std::string("X-Quz-Note"), value})
    vbuf_append2(&w->headers, part.c_str(), (int)part.size() + 1);
  Buf wbxml;
  wbxml_compile(w, &wbxml.v);
  Buf pdu;
  ASSERT_EQ(wsp_compile(w, &pdu.v), 0);
  size_t hlen = 1 + w->headers.len; // content type byte and headers
  ASSERT_GE(hlen, 128u);
  // The headers are 11 + 141 = 152 bytes, so the length is 153 = 1 * 128 + 25, written 81 19.
  EXPECT_EQ(tohex(pdu.v.ptr, 5), tohex(std::vector<uint8_t>{0x00, 0x06, (uint8_t)(0x80 | hlen >> 7),
                                                            (uint8_t)(hlen & 0x7F), 0xAE}
                                           .data(),
                                       5));
  // The 4 is the transaction id, the PDU type and the two length bytes; the content type byte is
  // already part of hlen.
  EXPECT_EQ(pdu.v.len, 4 + hlen + wbxml.v.len);

  wsp_t *back = wsp_parse(&pdu.v);
  ASSERT_NE(back, nullptr);
  // The decoder gives back the application headers without the content type that shares their
  // length, NUL bytes included.
  EXPECT_EQ(s(back->headers), s(w->headers));
  EXPECT_EQ(back->wellknown_contenttype, 46);
  wsp_free(back);
  wsp_free(w);
}

/* ---- decoding ---------------------------------------------------------------- */

TEST_F(Wsp, CompiledDocumentsDecodeBack)
{
  // The round trip is not exact: the date returns as bare digits, without separators and without
  // the dropped 00 seconds, and blank text between elements is gone. An exact comparison with the
  // source would therefore fail.
  EXPECT_EQ(decoded(pdu_of(SI_DOC)),
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\"\n"
            " \"http://www.wapforum.org/DTD/si.dtd\">\n"
            "<si>\n"
            "<indication href=\"https://www.example.com/news\" si-id=\"n-1\" created=\"202612050703\" "
            "action=\"signal-medium\">Breaking &amp; news</indication>\n"
            "</si>\n");
  EXPECT_EQ(decoded(pdu_of(SL_DOC)), "<?xml version=\"1.0\"?>\n"
                                     "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\"\n"
                                     " \"http://www.wapforum.org/DTD/sl.dtd\">\n"
                                     "<sl href=\"http://www.example.org/x\" action=\"execute-high\"/>\n");
  std::string prov = decoded(pdu_of(PROV_DOC));
  for (const char *line : {"<wap-provisioningdoc version=\"1.0\">\n", "<characteristic type=\"APPLICATION\">\n",
                           "<parm name=\"AACCEPT\" value=\"HTTP-BASIC,DIGEST\"/>\n",
                           "<parm name=\"AUTHTYPE\" value=\"HTTP-BASIC\"/>\n",
                           "<parm name=\"URI\" value=\"http://wap.example.com/\"/>\n", "</wap-provisioningdoc>\n"})
    EXPECT_NE(prov.find(line), std::string::npos) << line << prov;
  std::string browser = decoded(pdu_of(BROWSER_DOC));
  EXPECT_NE(browser.find("<characteristic type=\"URL\" value=\"http://wap.example.com\"/>\n"), std::string::npos)
      << browser;

  // The dump is XML that reads back: quotes, ampersands and angle
  // brackets in decoded values are escaped.
  std::string tricky = std::string(SI_DTD) + "<si><indication href=\"http://a/?x=&quot;1&quot;&amp;y=&lt;2&gt;\">"
                                             "a &lt;b&gt; &amp; c</indication></si>";
  std::string dump = decoded(pdu_of(tricky));
  wsp_t *w = parse(dump);
  ASSERT_NE(w, nullptr) << dump;
  // Compared after reading the dump back, so the check does not depend on which form of escape the
  // dump picks.
  EXPECT_EQ(s(attr(child(w->tree, 0), 0)->value), "http://a/?x=\"1\"&y=<2>");
  EXPECT_EQ(s(child(child(w->tree, 0), 0)->body), "a <b> & c");
  wsp_free(w);
}

TEST_F(Wsp, ContentTypeFieldsAreReadWithinBounds)
{
  // In "04 02 01 C8 81" the value length is 4; a long integer of two bytes, 0x01C8 = 456, follows,
  // and 81 is left over as parameters. Used counts the length byte too, so it is 5. A quoted
  // length is accepted for small values as well, though the encoders here write 1F from 31 on
  // only.
  struct {
    const char *bytes;
    int used; // -1 refused
    int number;
    const char *text;
    const char *params;
  } cases[] = {
      {"AE", 1, 46, "", ""},
      {"03 AE 81 EA", 4, 46, "", "81 EA"},
      {"1F 03 AE 81 EA", 5, 46, "", "81 EA"},
      {"61 2F 62 00", 4, 0, "a/b", ""},
      {"05 61 2F 62 00 81", 6, 0, "a/b", "81"},
      {"04 02 01 C8 81", 5, 456, "", "81"},
      {"00", 1, 0, "", ""},
      {"", -1, 0, "", ""},
      {"05 AE", -1, 0, "", ""},          // value length past the end
      {"61 2F 62", -1, 0, "", ""},       // text without its NUL
      {"03 61 62 63 00", -1, 0, "", ""}, // NUL outside the value length
      {"02 05 01", -1, 0, "", ""},       // long integer longer than the value
      {"06 05 01 02 03 04 05", -1, 0, "", ""}, // more than 32 bits
      {"1F", -1, 0, "", ""},
      {"1F 8F FF FF FF 7F AE", -1, 0, "", ""},
      {"01 1F", -1, 0, "", ""}, // a length quote where the type belongs
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> b = unhex(c.bytes);
    b.push_back(0x00); // beyond the end: must not be used as a terminator
    // A value no row expects, so an output that the reader forgot to set would show up.
    int number = -5;
    Buf text, params;
    int used = wsp_read_contenttype(b.data(), b.data() + b.size() - 1, &number, &text.v, &params.v);
    EXPECT_EQ(used, c.used);
    // After a refusal the outputs are not looked at, so nothing is promised about them.
    if (used >= 0) {
      EXPECT_EQ(number, c.number);
      EXPECT_EQ(text.str(), c.text);
      EXPECT_EQ(params.hexed(), expect(c.params));
    }
  }
}

TEST_F(Wsp, DecoderReadsOtherEncodersForms)
{
  // Short-integer content type 0xAE: number 46 and its name.
  std::vector<uint8_t> si = unhex("01 06 01 AE 02 05 6A 00 45 86 0B 03 78 00 01 01");
  Buf in(si);
  wsp_t *w = wsp_parse(&in.v);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->transactionid, 1);
  EXPECT_EQ(w->wellknown_contenttype, 46);
  EXPECT_EQ(s(w->contenttype), "application/vnd.wap.sic");
  // Taken from the charset byte 6A in the document header, as the content type has no charset
  // parameter.
  EXPECT_EQ(w->charset, 106);
  wsp_free(w);

  // Public id from the string table; text from it as well (STR_T).
  std::string pid = "-//WAPFORUM//DTD SI 1.0//EN";
  std::vector<uint8_t> doc = unhex("01 06 01 AE 02 00 00 6A");
  // Public id 00 means that an index into the string table follows, here 00. The table holds the
  // identifier, a NUL, and "hello" with its NUL (6 bytes). Its length is 27 + 1 + 6 = 34, small
  // enough for one uintvar byte.
  doc.push_back((uint8_t)(pid.size() + 1 + 6));
  doc.insert(doc.end(), pid.begin(), pid.end());
  doc.push_back(0);
  for (char c : std::string("hello"))
    doc.push_back((uint8_t)c);
  doc.push_back(0);
  // 83 refers to a string in the table by its byte offset. "hello" begins after the identifier and
  // its NUL, at 28, and is used once for the href and once for the text.
  std::vector<uint8_t> body = unhex("45 C6 0B 83");
  body.push_back((uint8_t)(pid.size() + 1));
  for (uint8_t b : unhex("01 83"))
    body.push_back(b);
  body.push_back((uint8_t)(pid.size() + 1));
  body.push_back(0x01);
  body.push_back(0x01);
  doc.insert(doc.end(), body.begin(), body.end());
  EXPECT_EQ(decoded(doc), "<?xml version=\"1.0\"?>\n"
                          "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\"\n"
                          " \"http://www.wapforum.org/DTD/si.dtd\">\n"
                          "<si>\n<indication href=\"hello\">hello</indication>\n</si>\n");
}

TEST_F(Wsp, HostilePdusAreRefused)
{
  // 47 is tag 07 with content, so each one opens a level that needs its own 01.
  std::string deep = "01 06 01 AE 02 05 6A 00";
  for (int i = 0; i < 100; i++)
    deep += " 47"; // info with content, nested
  for (int i = 0; i < 100; i++)
    deep += " 01";
  std::string shallow = "01 06 01 AE 02 05 6A 00";
  for (int i = 0; i < 30; i++)
    shallow += " 47";
  for (int i = 0; i < 30; i++)
    shallow += " 01";
  // Thirty levels pass. This shows that the 100 levels below fail for their depth and not for the
  // way the document is put together.
  EXPECT_NE(decoded(unhex(shallow)), "NULL");

  // Most rows start from the valid head 01 06 01 AE 02 05 6A 00 and break one thing behind it, so
  // a refusal points at one check. In "missing END" the 01 bytes close the attributes and the
  // indication but leave si open.
  struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"one byte", "01"},
      {"not a push", "01 07 01 AE 02 05 6A 00 45 86 0B 03 78 00 01 01"},
      {"headers length past the end", "01 06 7F AE 02 05 6A 00 45 86 0B 03 78 00 01 01"},
      {"headers length not a uintvar", "01 06 FF FF FF FF FF"},
      {"content type longer than the headers", "01 06 02 03 AE 81 EA 02 05 6A 00 45 01"},
      {"WBXML of four bytes", "01 06 01 AE 02 05 6A 00"},
      {"unknown tag", "01 06 01 AE 02 05 6A 00 3F 01"},
      {"unknown attribute", "01 06 01 AE 02 05 6A 00 45 C6 7F 01 01 01"},
      {"entity token", "01 06 01 AE 02 05 6A 00 45 C6 0B 02 41 01 01 01"},
      {"global byte as a value", "01 06 01 AE 02 05 6A 00 45 C6 0B 80 01 01 01"},
      {"text before any attribute", "01 06 01 AE 02 05 6A 00 45 C6 03 61 00 01 01 01"},
      {"inline string without NUL", "01 06 01 AE 02 05 6A 00 45 C6 0B 03 61 62"},
      {"opaque past the end", "01 06 01 AE 02 05 6A 00 45 C6 0A C3 7F 20 26 01 01 01"},
      {"string table past the end", "01 06 01 AE 02 05 6A 7F 61 62"},
      {"public id index outside the table", "01 06 01 AE 02 00 05 6A 03 61 62 00 45 01"},
      {"string reference outside the table", "01 06 01 AE 02 05 6A 02 61 00 45 C6 0B 83 05 01 01 01"},
      {"no table for the document", "01 06 01 83 02 7F 6A 00 45 01"},
      {"missing END", "01 06 01 AE 02 05 6A 00 45 C6 0B 03 78 00 01 01"},
      {"nested too deep", deep},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded(unhex(c.bytes)), "NULL");
  }

  // Every truncation of good PDUs is refused.
  for (const std::string &xml : {SI_DOC, PROV_DOC}) {
    std::vector<uint8_t> pdu = pdu_of(xml);
    // The full PDU has to decode first; otherwise the loop would pass for a PDU that is refused
    // anyway.
    ASSERT_NE(decoded(pdu), "NULL");
    for (size_t n = 0; n < pdu.size(); n++)
      EXPECT_EQ(decoded(std::vector<uint8_t>(pdu.begin(), pdu.begin() + (long)n)), "NULL") << n;
  }
  EXPECT_EQ(wsp_parse(nullptr), nullptr);
  wsp_parseinfo_t info = {};
  // Preset to something else, so the check below shows that the result is written even when there
  // is no input.
  int result = 5;
  EXPECT_EQ(wbxml_parse(&info, nullptr, 0, &result), -1);
  EXPECT_EQ(result, -1);
}

/* ---- against real decoders ---------------------------------------------- */

TEST_F(Wsp, Wbxml2xmlReadsCompiledDocuments)
{
  ASSERT_TRUE(wsptest::have_wbxml2xml()) << "wbxml2xml (libwbxml2-utils) is needed for this test";
  struct {
    std::string xml;
    // Empty where the public id in the document is enough for the converter. The browser settings
    // carry public id 1, so their language has to be named; the converter then prints the element
    // and attribute names in capitals.
    const char *language;
    const char *decoded;
  } cases[] = {
      {SI_DOC, "",
       "<?xml version=\"1.0\"?><!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
       "\"http://www.wapforum.org/DTD/si.dtd\"><si><indication href=\"https://www.example.com/news\" "
       "si-id=\"n-1\" created=\"2026-12-05T07:03:00Z\" action=\"signal-medium\">Breaking &amp; news"
       "</indication></si>"},
      {SL_DOC, "",
       "<?xml version=\"1.0\"?><!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
       "\"http://www.wapforum.org/DTD/sl.dtd\"><sl href=\"http://www.example.org/x\" action=\"execute-high\"/>"},
      {PROV_DOC, "",
       "<?xml version=\"1.0\"?><!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
       "\"http://www.wapforum.org/DTD/prov.dtd\"><wap-provisioningdoc version=\"1.0\">"
       "<characteristic type=\"BOOTSTRAP\"><parm name=\"NAME\" value=\"Example\"/></characteristic>"
       "<characteristic type=\"NAPDEF\"><parm name=\"NAPID\" value=\"NAP1\"/>"
       "<parm name=\"BEARER\" value=\"GSM-GPRS\"/><parm name=\"NAP-ADDRESS\" value=\"internet.example\"/>"
       "<parm name=\"NAP-ADDRTYPE\" value=\"APN\"/><parm name=\"AUTHTYPE\" value=\"HTTP-BASIC\"/>"
       "</characteristic><characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w2\"/>"
       "<parm name=\"TO-NAPID\" value=\"NAP1\"/><parm name=\"AACCEPT\" value=\"HTTP-BASIC,DIGEST\"/>"
       "<characteristic type=\"RESOURCE\"><parm name=\"URI\" value=\"http://wap.example.com/\"/>"
       "</characteristic></characteristic></wap-provisioningdoc>"},
      {BROWSER_DOC, "OTA",
       "<?xml version=\"1.0\"?><!DOCTYPE CHARACTERISTIC-LIST SYSTEM \"characteristic-list.dtd\">"
       "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"ADDRESS\"><PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>"
       "<PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/></CHARACTERISTIC>"
       "<CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://wap.example.com\"/><CHARACTERISTIC TYPE=\"NAME\">"
       "<PARM NAME=\"NAME\" VALUE=\"Example\"/></CHARACTERISTIC></CHARACTERISTIC-LIST>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.xml);
    wsp_t *w = parse(c.xml);
    ASSERT_NE(w, nullptr);
    Buf out;
    // The bare document is compiled, without push header, because that is what the converter
    // reads.
    ASSERT_EQ(wbxml_compile(w, &out.v), 0);
    EXPECT_EQ(wsptest::wbxml2xml(out.v.ptr, out.v.len, c.language), c.decoded);
    wsp_free(w);
  }
}

TEST_F(Wsp, WiresharkDecodesCompiledPushes)
{
  // Asserted and not skipped: a machine without tshark fails the test.
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed for this test";
  struct {
    const char *what;
    std::vector<uint8_t> pdu;
    // Fragments and not whole output, as the decoder prints much more around them. An href built
    // from several tokens appears in several quoted pieces, such as 'example', '.com/' and 'news'.
    std::vector<std::string> rendered;
  } cases[] = {
      {"SI", pdu_of(SI_DOC, 3),
       {"Content-Type: application/vnd.wap.sic", "href='https://www.'", "'example'", "'.com/'", "'news'",
        "%DateTime: 2026-12-05T07:03:00Z", "action='signal-medium'", "'Breaking & news'", "</si>"}},
      {"SL", pdu_of(SL_DOC, 4),
       {"Content-Type: application/vnd.wap.slc", "href='http://www.'", "'.org/'", "action='execute-high'"}},
      {"provisioning", pdu_of(PROV_DOC, 5),
       {"SEC: USERPIN (0x01)", "type='BOOTSTRAP'", "SWITCH_PAGE (Attr code page)", "type='APPLICATION'",
        "name='AACCEPT'", "'HTTP-BASIC,DIGEST'", "'HTTP-BASIC'", "</wap-provisioningdoc>"}},
      {"browser settings", pdu_of(BROWSER_DOC, 6),
       {"Content-Type: application/x-wap-prov.browser-settings", "NAME='BEARER'", "VALUE='GPRS'",
        "TYPE='URL'", "</CHARACTERISTIC-LIST>"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string verbose = wsptest::tshark_push(c.pdu);
    EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
    for (const std::string &r : c.rendered)
      EXPECT_NE(verbose.find(r), std::string::npos) << r << "\n" << verbose;
  }

  // The MAC Wireshark reads is the one computed over the document.
  wsp_t *w = parse(PROV_DOC);
  Buf wbxml;
  wbxml_compile(w, &wbxml.v);
  // The compiled bytes live in their own buffer, so the record can go before they are hashed.
  wsp_free(w);
  // pdu_of parses and compiles the document anew, so this also needs two compiles of the same XML
  // to give the same bytes.
  EXPECT_EQ(wsptest::tshark_push_fields(pdu_of(PROV_DOC, 5), "-e wsp.TID -e wsp.header.content_type "
                                                            "-e wsp.parameter.sec -e wsp.parameter.mac"),
            "0x05;application/vnd.wap.connectivity-wbxml;0x01;" +
                hmac_sha1_hex(WSP_DEFAULT_MACKEY, wbxml.v.ptr, wbxml.v.len));

  // Headers beyond 127 bytes: the two-byte length is read correctly.
  w = parse(SI_DOC);
  w->transactionid = 7;
  std::string value(140, 'v');
  // Name and value are added with their NUL bytes, 11 and 141 bytes long.
  for (const std::string &part : {std::string("X-Quz-Note"), value})
    vbuf_append2(&w->headers, part.c_str(), (int)part.size() + 1);
  Buf pdu;
  wsp_compile(w, &pdu.v);
  wsp_free(w);
  std::string verbose = wsptest::tshark_push(bytes(&pdu.v));
  EXPECT_FALSE(wsptest::tshark_complains(verbose)) << verbose;
  // The leading 1 is the content type byte: 153 in all, which tshark must read from two length
  // bytes before it can find the document behind the headers.
  EXPECT_NE(verbose.find("Headers Length: " + std::to_string(1 + 11 + 141)), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("X-Quz-Note: " + value), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("'Breaking & news'"), std::string::npos) << verbose;
}

} // namespace
