// The XML transfer file: the element forms, the import of every kind of
// record, documents that are refused (entities, document type
// declarations, malformed text, another root) and imports that stop at a
// bad element, and an entry that survives export and import byte for byte.
#include <gtest/gtest.h>

#include "dlrtype.h"
#include "kwsession.h"
#include "persist_xml.h"
#include "queuetype.h"
#include "routing.h"
#include "sat.h"
#include "spool.h"
#include "store_fixture.h"

#include <string>
#include <vector>

using storetest::Buf;

namespace {

// A sink that keeps what it is handed.
struct Recorded {
  // The pointers in these lists belong to the Recorded object, which frees them in its destructor,
  // so a test may use them until its Recorded goes out of scope and must not free them itself.
  std::vector<QE *> qes;
  std::vector<dlr_t *> dlrs;
  // Entry i here describes sats[i]: the sat callback adds to both lists in the same call, because
  // pool and key are handed over beside the entry.
  std::vector<std::pair<std::string, std::string>> sat_keys; // pool, key address
  std::vector<satentry_t *> sats;
  std::vector<kwsession_t *> sessions;
  ~Recorded()
  {
    for (QE *q : qes)
      qe_free0(q);
    for (dlr_t *d : dlrs)
      dlr_free(d);
    for (satentry_t *s : sats)
      satentry_free(s);
    for (kwsession_t *k : sessions)
      kwsession_free2(k, 0);
  }
  // sat_keys is left out because it grows in step with sats and would count those records twice.
  size_t total() const { return qes.size() + dlrs.size() + sats.size() + sessions.size(); }
  // The lambdas capture nothing, so they convert to plain function pointers; the object to fill
  // travels through arg instead. The sink therefore holds a raw pointer to this Recorded, which
  // must neither move nor end before the import returns. Every callback keeps the record and
  // returns 0, so this sink never stops an import.
  persist_import_sink_t sink()
  {
    persist_import_sink_t s{};
    s.qe = [](QE *qe, void *arg) {
      static_cast<Recorded *>(arg)->qes.push_back(qe);
      return 0;
    };
    s.dlr = [](dlr_t *d, void *arg) {
      static_cast<Recorded *>(arg)->dlrs.push_back(d);
      return 0;
    };
    s.sat = [](const char *pool, const vbuf_t *key, satentry_t *e, time_t, void *arg) {
      auto *r = static_cast<Recorded *>(arg);
      // The key is copied by its length, so the recorded address does not depend on the buffer
      // after the callback returns and may hold any byte.
      r->sat_keys.emplace_back(pool, std::string(key->ptr, key->len));
      r->sats.push_back(e);
      return 0;
    };
    s.kwsession = [](kwsession_t *k, void *arg) {
      static_cast<Recorded *>(arg)->sessions.push_back(k);
      return 0;
    };
    s.arg = this;
    return s;
  }
};

// An empty buffer may have a null pointer, which std::string must not be given, so an empty
// literal takes its place; this relies on the length then being 0.
std::string text(const vbuf_t &v)
{
  return std::string(v.ptr != nullptr ? v.ptr : "", v.len);
}

// A missing buffer reads as "<null>", so a failed comparison tells it apart from one that is
// present but empty.
std::string text(const vbuf_t *v)
{
  return v != nullptr ? text(*v) : "<null>";
}

// The text is built from the reported length rather than up to a NUL, so a binary message compares
// whole. An option that is not set gives "<null>".
std::string option(const QE *qe, int key)
{
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t != nullptr ? std::string(t, (size_t)len) : "<null>";
}

class XmlImport : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
  // Runs the import on a document in memory with a recording sink. The default time is fixed, so
  // expiry times worked out during the import can be compared with constants.
  int import(const std::string &doc, Recorded *r, std::vector<std::string> *errors = nullptr,
             time_t now = 1700000000)
  {
    persist_import_sink_t sink = r->sink();
    // No case expects -9, so a result that was never assigned cannot pass for a real one.
    int rc = -9;
    // The label test.xml stands in for a file name and comes back in the log messages that the
    // refusal cases look for.
    auto lines = quztest::captured(
        [&] { rc = persist_importxml_memory(doc.data(), doc.size(), "test.xml", &sink, now); });
    if (errors != nullptr)
      *errors = lines;
    return rc;
  }
};

TEST(XmlForms, ElementsAreWrittenOnePerLine)
{
  // Zero numbers, zero times, and empty or null strings write no element at all. Of the first
  // seven calls only three leave a line: -2, 4102444800 and the escaped subject.
  Buf b;
  persist_appendxml_int(&b, "tries", 0);
  persist_appendxml_int(&b, "tries", -2);
  persist_appendxml_time(&b, "expires", 0);
  persist_appendxml_time(&b, "expires", 4102444800);
  persist_appendxml_string(&b, "subject", "");
  persist_appendxml_string(&b, "subject", nullptr);
  persist_appendxml_string(&b, "subject", "a<b & 'c'");
  vbuf_t bytes;
  vbuf_init0(&bytes);
  // The buffer is still empty here, so this call must add nothing; the same call after the two
  // bytes are appended writes 01AB.
  persist_appendxml_vbuf_hex(&b, "value", &bytes);
  vbuf_append2(&bytes, "\x01\xAB", 2);
  // The plain form writes each of these bytes as a character reference, 01 as &#x1; and AB as
  // &#xAB;, where the hexadecimal form marks itself with an encoding attribute.
  persist_appendxml_vbuf(&b, "raw", &bytes);
  persist_appendxml_vbuf_hex(&b, "value", &bytes);
  vbuf_freeptr(&bytes);
  EXPECT_EQ(b.str(), " <tries>-2</tries>\n"
                     " <expires>4102444800</expires>\n"
                     " <subject>a&lt;b &amp; &apos;c&apos;</subject>\n"
                     " <raw>&#x1;&#xAB;</raw>\n"
                     " <value encoding='hex'>01AB</value>\n");

  char *out = nullptr;
  size_t size = 0;
  // open_memstream sets the buffer and its size for good only when the stream is closed, so fclose
  // must come before they are read; the buffer is then the caller's to free.
  FILE *fp = open_memstream(&out, &size);
  persist_export_int(fp, "a", 0);
  persist_export_int(fp, "a", 7);
  // 5000000000 does not fit in 32 bits, so a value narrowed on the way would show up in the text.
  persist_export_int64(fp, "b", 5000000000LL);
  persist_export_time(fp, "c", 0);
  persist_export_string(fp, "d", "");
  persist_export_string(fp, "d", "x>y");
  fclose(fp);
  EXPECT_EQ(std::string(out, size), " <a>7</a>\n <b>5000000000</b>\n <d>x&gt;y</d>\n");
  free(out);
}

TEST_F(XmlImport, EveryKindOfRecordIsRead)
{
  const std::string doc = R"(<?xml version="1.0"?>
<quz>
<qe>
 <id>4711</id>
 <destaddr>+4915100</destaddr>
 <message encoding='hex'>68C3A9</message>
 <msgtype>1</msgtype>
 <msgtype>3</msgtype>
 <qpriority>1</qpriority>
 <num_999>extra</num_999>
 <nosuchkeyword>skipped</nosuchkeyword>
 <subject>caf&#xC3;&#xA9; &amp; more</subject>
 <holduntil>1700000100</holduntil>
 <tries>2</tries>
</qe>
<other><id>1</id></other>
<dlr>
 <id>4711</id><status>2</status><flags>512</flags><created>1699999000</created>
 <expires>1700086400</expires><sourceaddr>4917</sourceaddr><sourceaddrin>04917</sourceaddrin>
 <sourceaddrton>1</sourceaddrton><sourceaddrnpi>1</sourceaddrnpi><destaddr>4915</destaddr>
 <keyword>KW</keyword><connectorname>smsc1</connectorname><xusername>bob</xusername>
 <dlraddress>http://127.0.0.1/dlr</dlraddress>
</dlr>
<sat>
 <pool>p1</pool><destaddr>4918</destaddr><expire>1700003600</expire><sourceaddr>4917</sourceaddr>
 <sat_sourceaddr>49170</sat_sourceaddr><route>r1</route><subject encoding='hex'>414243</subject>
 <origdestaddr>4919</origdestaddr>
</sat>
<keywordsession>
 <lifetime>60</lifetime><lb>1</lb><sourceaddr>4917</sourceaddr><destaddr>4915</destaddr>
 <username>alice</username><out>smsc1</out>
 <set><key>22</key><value>6A6F65</value></set>
</keywordsession>
</quz>
)";
  Recorded r;
  ASSERT_EQ(import(doc, &r), 0);

  // The <other> element also holds an <id>, yet it gives no record and does not fail the import,
  // just as <nosuchkeyword> inside the entry is passed over.
  ASSERT_EQ(r.qes.size(), 1u);
  QE *qe = r.qes[0];
  EXPECT_STREQ(qe_id_s(qe), "4711");
  EXPECT_EQ(option(qe, YRP_KEY_DESTADDR), "+4915100");
  EXPECT_EQ(option(qe, YRP_KEY_MESSAGE), "h\xC3\xA9");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), 3) << "replaced, not added";
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_QPRIORITY, 0), 1);
  // An option can be named by its number: <num_999> sets key 999.
  EXPECT_EQ(option(qe, 999), "extra");
  // To an XML parser &#xC3;&#xA9; means two characters, which in UTF-8 are the four bytes C3 83 C2
  // A9. The import has to turn each character back into one byte, giving C3 A9.
  EXPECT_EQ(option(qe, YRP_KEY_SUBJECT), "caf\xC3\xA9 & more") << "the exported bytes, not their UTF-8";
  // The hold time and the tries are fields of the entry itself, not options, so they are checked
  // directly.
  EXPECT_EQ(qe->holduntil.tv_sec, 1700000100);
  EXPECT_EQ(qe->tries, 2);

  ASSERT_EQ(r.dlrs.size(), 1u);
  dlr_t *d = r.dlrs[0];
  EXPECT_STREQ(d->id, "4711");
  EXPECT_EQ(d->status, 2);
  EXPECT_EQ(d->flags, 512);
  EXPECT_EQ(d->created, 1699999000);
  EXPECT_EQ(d->expires, 1700086400);
  EXPECT_STREQ(d->sourceaddr, "4917");
  // <sourceaddrin> supplies the address, while <sourceaddrton> and <sourceaddrnpi> fill the other
  // two members of the same structure; the plain sourceaddr stays a separate string.
  EXPECT_EQ(text(d->sourceaddrin->address), "04917");
  EXPECT_EQ((int)d->sourceaddrin->ton, 1);
  EXPECT_EQ((int)d->sourceaddrin->npi, 1);
  EXPECT_STREQ(d->keyword, "KW");
  EXPECT_STREQ(d->connectorname, "smsc1");
  EXPECT_STREQ(d->xusername, "bob");
  EXPECT_STREQ(d->dlraddress, "http://127.0.0.1/dlr");
  EXPECT_EQ(d->route, nullptr);

  ASSERT_EQ(r.sats.size(), 1u);
  satentry_t *e = r.sats[0];
  // The <destaddr> of a <sat> becomes the key, 4918, and not the destaddr of the entry; that one
  // comes from <origdestaddr>, 4919.
  EXPECT_EQ(r.sat_keys[0], (std::pair<std::string, std::string>{"p1", "4918"}));
  EXPECT_EQ(e->expire, 1700003600);
  EXPECT_EQ(text(e->sourceaddr), "4917");
  EXPECT_EQ(text(e->sat_sourceaddr), "49170");
  EXPECT_EQ(text(e->route), "r1");
  EXPECT_EQ(text(e->subject), "ABC");
  EXPECT_EQ(text(e->destaddr), "4919");
  EXPECT_EQ(e->references, nullptr);

  ASSERT_EQ(r.sessions.size(), 1u);
  kwsession_t *k = r.sessions[0];
  EXPECT_EQ(k->lifetime, 60);
  EXPECT_EQ(k->expires, 1700000000 + 3600) << "set before the fields, from the default lifetime";
  EXPECT_EQ(text(k->sourceaddr), "4917");
  EXPECT_EQ(text(k->destaddr), "4915");
  // The fields from here on sit in the session's target, which is a pointer, so the test must stop
  // here if it is null.
  ASSERT_NE(k->target, nullptr);
  EXPECT_EQ(k->target->lb, 1);
  EXPECT_EQ(text(k->target->username), "alice");
  ASSERT_NE(k->target->options, nullptr);
  ASSERT_EQ(pbuf_size(k->target->options), 1);
  auto *o = static_cast<yrp_option_t *>(pbuf_getat(k->target->options, 0));
  EXPECT_EQ(o->key, 22);
  // The value of a <set> is hexadecimal without any encoding attribute: 6A 6F 65 is "joe".
  EXPECT_STREQ(yrp_option_get(o), "joe");
}

TEST_F(XmlImport, UnsafeOrBrokenDocumentsAreRefused)
{
  struct Case {
    const char *what;
    std::string doc;
    // The result is -1 for a document that is refused or an import that stops at a bad element,
    // and 1 for well-formed XML with a different root.
    int rc;
    size_t records;  // handed over before the stop
    const char *error;
  } const cases[] = {
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE quz [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<quz><qe><subject>&x;</subject></qe></quz>",
       -1, 0, "test.xml has a document type declaration, refused"},
      {"internal entities",
       "<!DOCTYPE quz [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
       "<quz><qe><subject>&b;</subject></qe></quz>",
       -1, 0, "document type declaration, refused"},
      {"external document type", "<!DOCTYPE quz SYSTEM \"http://127.0.0.1:9/quz.dtd\"><quz/>", -1, 0,
       "document type declaration, refused"},
      {"undeclared entity", "<quz><qe><subject>&x;</subject></qe></quz>", -1, 0, "is not well-formed XML"},
      {"cut off", "<quz><qe><id>1</id>", -1, 0, "test.xml is not well-formed XML (line 1"},
      {"empty", "", -1, 0, "is not well-formed XML"},
      {"another root", "<export><qe><id>1</id></qe></export>", 1, 0, "root element of test.xml is <export>, not <quz>"},
      {"bad hexadecimal",
       "<quz><qe><id>1</id></qe><qe><message encoding='hex'>4G</message></qe><qe><id>3</id></qe></quz>", -1, 1,
       "<message> of <qe> is not hexadecimal"},
      {"odd hexadecimal", "<quz><sat><pool>p</pool><subject encoding='hex'>414</subject></sat></quz>", -1, 0,
       "<subject> of <sat> is not hexadecimal"},
      {"set without key",
       "<quz><keywordsession><sourceaddr>1</sourceaddr><destaddr>2</destaddr>"
       "<set><value>41</value></set></keywordsession><qe><id>9</id></qe></quz>",
       -1, 0, "a <set> of keyword session 1 -> 2 lacks its key or value"},
      {"set without value", "<quz><keywordsession><set><key>5</key></set></keywordsession></quz>", -1, 0,
       "lacks its key or value"},
      {"set with a bad value", "<quz><keywordsession><set><key>5</key><value>xyz</value></set></keywordsession></quz>",
       -1, 0, "a <set> value of a keyword session is not hexadecimal"},
  };
  for (const Case &c : cases) {
    Recorded r;
    std::vector<std::string> errors;
    EXPECT_EQ(import(c.doc, &r, &errors), c.rc) << c.what;
    // Records before the bad element stay handed over, and those after it are not reached. In the
    // bad hexadecimal case entry 1 arrives, 4G stops the second, and entry 3 is never read, so the
    // total is 1.
    EXPECT_EQ(r.total(), c.records) << c.what;
    EXPECT_TRUE(storetest::contains(errors, c.error)) << c.what << ": " << ::testing::PrintToString(errors);
    // The first case points an entity at /etc/passwd, which on Unix systems normally has a line
    // starting with "root:". Finding that text in a message would mean the entity had been
    // expanded. The message about the root element does not match, as no colon follows the word
    // there.
    for (const std::string &e : errors)
      EXPECT_EQ(e.find("root:"), std::string::npos) << "no file content in a log line: " << e;
  }
}

TEST_F(XmlImport, UnknownPoolStopsTheImportIntoTheStores)
{
  Recorded r;
  std::vector<std::string> errors;
  const std::string doc = "<quz><sat><pool>no-such-pool</pool><destaddr>1</destaddr></sat>"
                          "<qe><id>1</id></qe></quz>";
  int rc = 0;
  // This calls the import directly because the helper's recording sink accepts any pool name; only
  // the sink of the real stores can turn this one down.
  errors = quztest::captured([&] {
    rc = persist_importxml_memory(doc.data(), doc.size(), "test.xml", &persist_store_sink, 1700000000);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(storetest::contains(errors, "the import stopped at a <sat> (line 1)"))
      << ::testing::PrintToString(errors);
}

TEST_F(XmlImport, AnExportedEntryComesBackByteForByte)
{
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, YRP_KEY_ID, "1000000000000042");
  qe_option_add(qe, YRP_KEY_DESTADDR, "004915100");
  // The message starts with a NUL, so its length of 5 has to be given: 00, 01, FF, h, i.
  qe_option_add2(qe, YRP_KEY_MESSAGE, "\x00\x01\xFFhi", 5);
  // A hexadecimal escape takes in every hexadecimal digit that follows, so the letter e after \x9F
  // is written as \x65; a plain e would become part of the escape.
  qe_option_add(qe, YRP_KEY_SUBJECT, "Gr\xC3\xBC\xC3\x9F\x65 <&> \"quoted\" 'single'\t");
  qe_option_addint(qe, YRP_KEY_MSGTYPE, 3);
  qe_option_addint(qe, YRP_KEY_VP, 3600);
  qe_option_add(qe, 999, "custom");
  qe->holduntil.tv_sec = 1700000500;
  qe->tries = 4;
  auto print = [](QE *entry) {
    char *out = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&out, &size);
    queue_printxml(fp, entry);
    fclose(fp);
    std::string s(out, size);
    free(out);
    return s;
  };
  // The text is taken before the entry is freed, and from here on it is all that is left of the
  // original.
  std::string exported = print(qe);
  qe_free0(qe);
  Recorded r;
  // The export gives only the entry's own element, so the <quz> root that the import insists on is
  // added around it.
  ASSERT_EQ(import("<quz>\n" + exported + "</quz>\n", &r), 0) << exported;
  ASSERT_EQ(r.qes.size(), 1u);
  // Comparing the two exports covers whatever the export writes, but a byte altered the same way
  // both times would go unnoticed, so the subject is also compared with its original bytes.
  EXPECT_EQ(print(r.qes[0]), exported);
  EXPECT_EQ(option(r.qes[0], YRP_KEY_SUBJECT), "Gr\xC3\xBC\xC3\x9F\x65 <&> \"quoted\" 'single'\t");
}

TEST_F(XmlImport, UnreadableFileImportsNothing)
{
  Recorded r;
  persist_import_sink_t sink = r.sink();
  std::vector<std::string> errors;
  // Starting from 0 makes sure that the -1 expected below comes from the call.
  int rc = 0;
  errors = quztest::captured([&] { rc = persist_importxml_file("/nonexistent/quz.xml", &sink, 0); });
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(storetest::contains(errors, "could not read /nonexistent/quz.xml")) << ::testing::PrintToString(errors);
}

} // namespace
