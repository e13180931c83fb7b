// Cutting entries into PDUs: the part sizes with the concatenation
// header's room, the safe cut points of every code, LONGMESSAGE with
// LONGMODE, entries that are already one part, the report request of the
// first PDU, WAP push defaults, priority and protocol id.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connector_cut.h"
#include "connector_fixture.h"
#include "dlrtype.h"
#include "queuetype.h"
#include "text_cat.h"
#include "udh.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

using quztest::ConnectorTest;
using quztest::section;

// Each setting ends with a newline, so a test can append further keys directly to the string.
const char *const kSmppOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";
const char *const kCimdOut = "PROTOCOL=CIMD2\nTYPE=OUTGOING\nADDRESS=localhost:9971\nINSTANCES=1\n";

QE *text_entry(const std::string &text, int charcode)
{
  QE *qe = qe_create_at2(1700000000, 0);
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "123");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4612345");
  // The length is passed along because UCS-2 and binary texts contain zero octets, at which a
  // plain C string would end.
  qe_option_add2(qe, YRP_KEY_MESSAGE, text.data(), (int)text.size());
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, charcode);
  return qe;
}

std::string bytes(const vbuf_t *v)
{
  // The copy goes by length, so zero octets survive, and a buffer that never got storage compares
  // equal to an empty string.
  return v->ptr == nullptr ? std::string() : std::string(v->ptr, v->len);
}

// The PDUs of one cut, freed with the list.
struct Pdus {
  pbuf_t *list = pbuf_create(8, 8, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
  ~Pdus() { pbuf_free(list); }
  int size() const { return pbuf_size(list); }
  qepdu_t *at(int i) const { return static_cast<qepdu_t *>(pbuf_getat(list, i)); }
  std::string msg(int i) const { return bytes(&at(i)->msg); }
};

// The report records for the length of a scope, with their store in a
// directory of their own that goes with them.
class ReportStore {
public:
  ReportStore()
  {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quz_cut_dlr_XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
      dir_ = tmpl;
    saved_ = spooldir;
    // spooldir now points into the buffer of dir_, so dir_ must not be changed while this object
    // lives, and the old pointer has to be back in place before dir_ is destroyed.
    spooldir = const_cast<char *>(dir_.c_str());
    // A constructor cannot return a result, so it is kept for the test to assert on before it
    // relies on the store.
    rc_ = dlr_init();
  }
  ~ReportStore()
  {
    // The order matters: the store is shut down while spooldir still names its directory, then the
    // pointer is restored, and the directory is deleted last.
    dlr_shutdown();
    spooldir = saved_;
    std::filesystem::remove_all(dir_);
  }
  int rc() const { return rc_; }

private:
  std::string dir_;
  char *saved_ = nullptr;
  int rc_ = -1;
};

class Cut : public ConnectorTest {};

TEST(CutLength, SafeCutPoints)
{
  const std::string u8e = "\xC3\xA9";         // é, two bytes
  const std::string u8euro = "\xE2\x82\xAC";  // €, three bytes
  const std::string u8emoji = "\xF0\x9F\x98\x80"; // four bytes
  const std::string pair = std::string("\xD8\x3D\xDE\x00", 4); // one UCS-2 surrogate pair
  struct {
    const char *what;
    // Some literals are split after \x1B because a hex escape swallows all hex digits that follow:
    // "\x1Befgh" would take the e and f into the escape. Texts with zero octets are built with an
    // explicit length.
    std::string text;
    int partlen;
    int charcode;
    // With 1, an underscore and the two characters after it form one unit, read from the start of
    // the text. In "abc_--_--x" the units cover octets 3 to 5 and 6 to 8, so a limit of 8 falls
    // back to 6. In "_XXe_Oa" with a limit of 2 going back would leave an empty part, so the cut
    // stays at 2.
    int cimd2;
    // The octets that go into the first part. A cut inside a unit moves back to its start: in
    // "abcd" plus the euro sign, octets 4 to 6, a limit of 6 gives 4. An escape run moves as a
    // whole, so three escapes after "abc" give 3. Where no character start is found, as in a run
    // of 0x80, the limit itself is used.
    int expected;
  } cases[] = {
      {"fits whole", "abcdef", 10, CHARCODE_GSM7, 0, 6},
      {"GSM plain", "abcdefghij", 6, CHARCODE_GSM7, 0, 6},
      {"GSM escape before the cut stays with its character", "abcde\x1B" "efgh", 6, CHARCODE_GSM7, 0, 5},
      {"GSM escape run", "abc\x1B\x1B\x1B" "defg", 6, CHARCODE_GSM7, 0, 3},
      {"GSM escape just after the cut is fine", "abcdef\x1B" "e", 6, CHARCODE_GSM7, 0, 6},
      {"UCS-2 plain units", std::string("\0a\0b\0c\0d", 8), 6, CHARCODE_UCS2, 0, 6},
      {"UCS-2 surrogate pair across the cut", std::string("\0a\0b", 4) + pair, 6, CHARCODE_UCS2, 0, 4},
      {"UCS-2 surrogate pair fits", std::string("\0a", 2) + pair + std::string("\0b", 2), 6, CHARCODE_UCS2, 0, 6},
      {"UCS-2 odd budget", std::string("\0a\0b\0c\0d", 8), 5, CHARCODE_UCS2, 0, 4},
      // Only a high surrogate followed by a low one is a pair; either half
      // alone (UTF-8 "ED B0 80" gives a lone DC00) is one unit of two bytes.
      {"UCS-2 lone low surrogate", std::string("\0a\0b\xDC\x00\0c\0d", 10), 6, CHARCODE_UCS2, 0, 6},
      {"UCS-2 lone high surrogate", std::string("\0a\0b\xD8\x3D\0c\0d", 10), 6, CHARCODE_UCS2, 0, 6},
      {"UCS-2 low then high is no pair", std::string("\0a\xDC\x00", 4) + pair, 6, CHARCODE_UCS2, 0, 4},
      {"UCS-2 lone high surrogate last in the text", std::string("\0a\0b\0c\xD8\x3D", 8), 6, CHARCODE_UCS2, 0, 6},
      {"CIMD2 underscore last", "abcde_fgh", 6, CHARCODE_GSM7, 1, 5},
      {"CIMD2 underscore one before last", "abcd_efgh", 6, CHARCODE_GSM7, 1, 4},
      {"CIMD2 rule only on CIMD2", "abcd_efgh", 6, CHARCODE_GSM7, 0, 6},
      {"CIMD2 underscore combination ends at the cut", "abc_--def", 6, CHARCODE_GSM7, 1, 6},
      {"CIMD2 two underscores end the text at the cut", "abcd__ef", 6, CHARCODE_GSM7, 1, 4},
      {"CIMD2 combinations up to the cut", "abc_--_--x", 8, CHARCODE_GSM7, 1, 6},
      {"CIMD2 underscore in second byte of a combination", "ab_--_Oax", 7, CHARCODE_GSM7, 1, 5},
      {"CIMD2 combination straddles the cut", "abcd_Oafgh", 6, CHARCODE_GSM7, 1, 4},
      {"CIMD2 text starting with a combination", "_XXe_Oa", 2, CHARCODE_GSM7, 1, 2},
      {"UTF-8 two-byte character across the cut", "abcde" + u8e + "fg", 6, CHARCODE_UTF8, 0, 5},
      {"UTF-8 three-byte character across the cut", "abcd" + u8euro + "fg", 6, CHARCODE_UTF8, 0, 4},
      {"UTF-8 four-byte character across the cut", "abc" + u8emoji + "fg", 6, CHARCODE_UTF8, 0, 3},
      {"UTF-8 character ends at the cut", "abcd" + u8e + "fg", 6, CHARCODE_UTF8, 0, 6},
      {"UTF-8 garbage continuation bytes cut by octets", std::string(10, '\x80'), 6, CHARCODE_UTF8, 0, 6},
      {"8-bit data cut by octets", std::string("ab\xC3\xA9\x80\x80\x80", 7), 3, CHARCODE_8BIT, 0, 3},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(connector_cutlen(reinterpret_cast<const unsigned char *>(k.text.data()), (int)k.text.size(), k.partlen,
                               k.charcode, k.cimd2),
              k.expected)
        << k.what;
  }
}

TEST(CutLength, PartBudgetCountsOctetsForOctetCodes)
{
  struct {
    int charcode;
    int expected;
  } cases[] = {
      {CHARCODE_GSM7, 153}, {CHARCODE_UNKNOWN, 153}, {CHARCODE_8BIT, 134}, {CHARCODE_UCS2, 134}, {CHARCODE_UTF8, 134},
  };
  // A PDU holds 140 octets and the concatenation header takes 6, which leaves 134. In GSM 7-bit
  // that is 134 * 8 / 7 = 153 characters, rounded down. An unknown code is counted as 7-bit.
  for (const auto &k : cases)
    EXPECT_EQ(connector_partlen(140, 6, k.charcode), k.expected) << "charcode " << k.charcode;
}

TEST_F(Cut, GsmTextOfOneCharacterTooManyGivesTwoPartsWithOneFreshReference)
{
  connectorchild_t *cc = instance(std::string(kSmppOut) + "DEFAULT_DLR_OUT=1\nDLR_SUPPORT=1\n");
  ASSERT_NE(cc, nullptr);
  ReportStore reports;
  ASSERT_EQ(reports.rc(), 0);
  // 160 characters fill 140 octets exactly, so the 161st forces a split, and the header then
  // limits the first part to 153 and leaves 8.
  std::string text(161, 'a');
  QE *qe = text_entry(text, CHARCODE_GSM7);
  qe_setid(qe, 4711, nullptr);
  int before;
  {
    // refno is shared by all splits and guarded by refno_lock. The value read here fixes the
    // expected reference, one higher modulo 256: 255 is followed by 0.
    mutex_lock(refno_lock);
    before = refno;
    mutex_unlock(refno_lock);
  }
  Pdus pdus;
  int event = -1;
  ASSERT_EQ(connector_split(cc, pdus.list, qe, &event), 0);
  ASSERT_EQ(pdus.size(), 2);
  EXPECT_EQ(pdus.msg(0), std::string(153, 'a'));
  EXPECT_EQ(pdus.msg(1), std::string(8, 'a'));
  for (int i = 0; i < 2; i++) {
    qepdu_t *p = pdus.at(i);
    ASSERT_NE(p->udh, nullptr);
    EXPECT_EQ(p->udh->concatref, (before + 1) % 256);
    EXPECT_EQ(p->udh->concatseq, i + 1);
    EXPECT_EQ(p->udh->concatmax, 2);
    EXPECT_EQ(p->seqno, i + 1);
    EXPECT_EQ(p->charcode, CHARCODE_GSM7);
    EXPECT_EQ(p->qe, qe);
    EXPECT_EQ(bytes(&p->sourceaddr), "123");
    EXPECT_EQ(bytes(&p->destaddr), "4612345");
    // The header as it goes out: length, element 0, length 3, ref, max, seq.
    vbuf_t h;
    vbuf_init0(&h);
    udh_generate(p->udh, &h);
    // Six octets in all, the same 6 that the part budget sets aside. The explicit length 3 keeps
    // the zero octet in the expected string.
    EXPECT_EQ(bytes(&h), std::string("\x05\x00\x03", 3) + std::string(1, (char)((before + 1) % 256)) + "\x02" +
                             std::string(1, (char)(i + 1)));
    vbuf_freeptr(&h);
  }
  EXPECT_EQ(pdus.at(0)->dlr, 1);
  // Only the first part asks for a report, so a message of two parts does not ask for two.
  EXPECT_EQ(pdus.at(1)->dlr, 0);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 0), 2);

  // One character less fits one PDU without a header and takes no reference.
  QE *single = text_entry(std::string(160, 'b'), CHARCODE_GSM7);
  Pdus one;
  ASSERT_EQ(connector_split(cc, one.list, single, &event), 0);
  ASSERT_EQ(one.size(), 1);
  EXPECT_EQ(one.at(0)->udh, nullptr);
  EXPECT_EQ(one.msg(0).size(), 160u);
  mutex_lock(refno_lock);
  // The counter still stands where the two-part message left it, so single messages do not use up
  // the 256 references.
  EXPECT_EQ(refno, (before + 1) % 256);
  mutex_unlock(refno_lock);
  qe_free(single);
  qe_free(qe);
}

TEST_F(Cut, Utf8TextIsCutByOctetsAndNeverInsideACharacter)
{
  // 71 two-byte characters are 142 octets: more than one part of 134.
  connectorchild_t *cc = instance(std::string(kSmppOut));
  ASSERT_NE(cc, nullptr);
  // The connector is told to take UTF-8, the code in which the parts are expected below.
  cc->connector->supported_output_encodings = YRP_ENCODING_UTF8;
  std::string text;
  for (int i = 0; i < 71; i++)
    text += "\xC3\xA9";
  QE *qe = text_entry(text, CHARCODE_UTF8);
  Pdus pdus;
  int event = -1;
  ASSERT_EQ(connector_split(cc, pdus.list, qe, &event), 0);
  ASSERT_EQ(pdus.size(), 2) << pdus.at(0)->charcode << " " << pdus.msg(0).size();
  EXPECT_EQ(pdus.at(0)->charcode, CHARCODE_UTF8);
  // 134 octets of room; each part ends on a character boundary.
  EXPECT_EQ(pdus.msg(0).size(), 134u);
  // 134 octets hold 67 whole characters; the remaining 4 make 8 octets.
  EXPECT_EQ(pdus.msg(1).size(), 8u);
  EXPECT_EQ(pdus.msg(0) + pdus.msg(1), text);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(pdus.at(i)->udh->concatmax, 2);

  // An odd budget (a 7-octet port header besides the concatenation) moves
  // the cut back to the character's first byte.
  QE *ported = text_entry(text, CHARCODE_UTF8);
  ported->udh = udh_create(0);
  ported->udh->destport = 2948;
  ported->udh->sourceport = 9200;
  Pdus p2;
  ASSERT_EQ(connector_split(cc, p2.list, ported, &event), 0);
  ASSERT_EQ(p2.size(), 2);
  // The exact size is left open. What must hold is that no two-octet character is split, that text
  // and header together fit 140 octets, and that the parts add up to the whole text.
  EXPECT_EQ(p2.msg(0).size() % 2, 0u);
  EXPECT_LE((int)p2.msg(0).size() + udh_length(p2.at(0)->udh), 140);
  EXPECT_EQ(p2.msg(0) + p2.msg(1), text);
  qe_free(ported);
  qe_free(qe);
}

TEST_F(Cut, Ucs2AndCimd2PartsKeepTheirUnitsWhole)
{
  // UCS-2: 66 plain units, a surrogate pair across the 134-octet cut, and
  // four more units: 144 octets.
  connectorchild_t *cc = instance(std::string(kSmppOut));
  ASSERT_NE(cc, nullptr);
  std::string text;
  for (int i = 0; i < 66; i++)
    text += std::string("\0a", 2);
  text += std::string("\xD8\x3D\xDE\x00", 4);
  text += std::string("\0w\0x\0y\0z", 8);
  QE *qe = text_entry(text, CHARCODE_UCS2);
  Pdus pdus;
  int event = -1;
  ASSERT_EQ(connector_split(cc, pdus.list, qe, &event), 0);
  ASSERT_EQ(pdus.size(), 2) << pdus.at(0)->charcode << " " << pdus.msg(0).size();
  EXPECT_EQ(pdus.at(0)->charcode, CHARCODE_UCS2);
  // The pair covers octets 132 to 135, so a cut at 134 would separate its halves. The first part
  // stops at 132, and the pair opens the second, 4 + 8 = 12 octets.
  EXPECT_EQ(pdus.msg(0).size(), 132u);
  EXPECT_EQ(pdus.msg(1), std::string("\xD8\x3D\xDE\x00\0w\0x\0y\0z", 12));
  qe_free(qe);
}

TEST_F(Cut, LongMessageLimitTruncatesOrRejects)
{
  std::string text(153 * 4 + 10, 'x'); // five parts needed
  {
    connectorchild_t *cc = instance(std::string(kSmppOut) + "LONGMESSAGE=4\n");
    ASSERT_NE(cc, nullptr);
    QE *qe = text_entry(text, CHARCODE_GSM7);
    Pdus pdus;
    int event = -1;
    std::string log = logged("connector.smsc", [&] { EXPECT_EQ(connector_split(cc, pdus.list, qe, &event), 0); });
    EXPECT_EQ(pdus.size(), 4);
    EXPECT_EQ(event, -1);
    EXPECT_NE(log.find("Truncated"), std::string::npos) << log;
    // The headers must announce the 4 parts really sent, not the 5 the text needed, or the
    // receiver would wait for a part that never comes.
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(pdus.at(i)->udh->concatmax, 4);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 0), 4);
    qe_free(qe);
  }
  // The block above has already freed its PDUs and entry, so nothing still in use refers to the
  // connector that is cleared here.
  connectors_clear();
  {
    connectorchild_t *cc = instance(std::string(kSmppOut) + "LONGMESSAGE=4\nLONGMODE=REJECT\n", "rej");
    ASSERT_NE(cc, nullptr);
    QE *qe = text_entry(text, CHARCODE_GSM7);
    Pdus pdus;
    int event = -1;
    EXPECT_EQ(connector_split(cc, pdus.list, qe, &event), 18);
    // Truncating returned 0 and left event at -1; rejecting returns a non-zero code and names the
    // event to the caller.
    EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
    qe_free(qe);
  }
}

TEST_F(Cut, EdgeEntries)
{
  connectorchild_t *cc = instance(std::string(kSmppOut));
  ASSERT_NE(cc, nullptr);
  int event = -1;

  // An empty text is one PDU with nothing in it.
  QE *empty = text_entry("", CHARCODE_GSM7);
  Pdus e;
  ASSERT_EQ(connector_split(cc, e.list, empty, &event), 0);
  ASSERT_EQ(e.size(), 1);
  EXPECT_EQ(e.msg(0), "");
  EXPECT_EQ(qe_option_getint(empty, YRP_KEY_PDUSEQMAX, 0), 1);
  qe_free(empty);

  // A part of a concatenated message goes out whole, keeping its numbers.
  QE *part = text_entry(std::string(200, 'p'), CHARCODE_GSM7);
  part->udh = udh_create(0);
  part->udh->concatref = 77;
  part->udh->concatmax = 3;
  part->udh->concatseq = 2;
  Pdus p;
  ASSERT_EQ(connector_split(cc, p.list, part, &event), 0);
  ASSERT_EQ(p.size(), 1);
  // 200 characters are more than one PDU takes, yet they are not cut again: a new split would need
  // new part numbers and break the set of 3 this part belongs to.
  EXPECT_EQ(p.msg(0).size(), 200u);
  EXPECT_EQ(p.at(0)->udh->concatref, 77);
  EXPECT_EQ(p.at(0)->udh->concatseq, 2);
  qe_free(part);

  // A raw entry is one PDU without text or addresses.
  QE *raw = text_entry("ignored", CHARCODE_GSM7);
  qe_option_replaceint(raw, YRP_KEY_MSGTYPE, YRP_MSGTYPE_RAW);
  Pdus r;
  ASSERT_EQ(connector_split(cc, r.list, raw, &event), 0);
  ASSERT_EQ(r.size(), 1);
  // The entry does carry a text and addresses, but none of them is copied into the PDU; the sender
  // reaches the entry through qe.
  EXPECT_EQ(r.msg(0), "");
  EXPECT_EQ(bytes(&r.at(0)->destaddr), "");
  EXPECT_EQ(r.at(0)->qe, raw);
  qe_free(raw);

  // A header that leaves no room is refused.
  QE *fat = text_entry("x", CHARCODE_8BIT);
  fat->udh = udh_create(0);
  std::string big(150, 'h');
  pbuf_t *fields = pbuf_create(1, 8, udhfield_free);
  // Each field takes 100 octets of the 150 in big. One alone would fit into 140 octets, the two
  // together do not.
  pbuf_append(fields, udhfield_create(0x70, big.data(), 100));
  pbuf_append(fields, udhfield_create(0x71, big.data(), 100));
  fat->udh->fields = fields;
  Pdus f;
  EXPECT_EQ(connector_split(cc, f.list, fat, &event), 15);
  qe_free(fat);
}

TEST_F(Cut, WapPushGetsItsPortsAndBinaryCode)
{
  connectorchild_t *cc = instance(std::string(kSmppOut));
  ASSERT_NE(cc, nullptr);
  QE *qe = text_entry(std::string("\x01\x06\x00", 3), CHARCODE_GSM7);
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_WAPPUSH);
  vbuf_t out;
  vbuf_init0(&out);
  int code = 0;
  // The body is returned unchanged, but the entry is altered: it was created as GSM 7-bit, and the
  // call writes the 8-bit code and both ports back into its options.
  EXPECT_EQ(cc_get_message_body_to_send(cc, qe, YRP_MSGTYPE_WAPPUSH, &out, &code, nullptr), 0);
  EXPECT_EQ(code, CHARCODE_8BIT);
  EXPECT_EQ(bytes(&out), std::string("\x01\x06\x00", 3));
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, 0), CHARCODE_8BIT);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEPORT, 0), 9200);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTPORT, 0), 2948);
  vbuf_freeptr(&out);
  qe_free(qe);
}

TEST_F(Cut, CimdConnectorNeverEndsAPartInsideAnUnderscoreEscape)
{
  connectorchild_t *cc = instance(std::string(kCimdOut), "cimd");
  ASSERT_NE(cc, nullptr);
  // "_" falls on octet 153 of the text: the first part ends before it.
  std::string text = std::string(152, 'c') + "_Oe" + std::string(20, 'd');
  QE *qe = text_entry(text, CHARCODE_GSM7);
  cc->connector->supported_output_encodings = YRP_ENCODING_GSM_DEFAULT;
  Pdus pdus;
  int event = -1;
  ASSERT_EQ(connector_split(cc, pdus.list, qe, &event), 0);
  // The text has 152 + 3 + 20 = 175 characters, more than the 160 of a single PDU, so at least two
  // parts are certain.
  ASSERT_GE(pdus.size(), 2);
  std::string first = pdus.msg(0);
  ASSERT_FALSE(first.empty());
  // An escape is three characters long, so an underscore in either of the last two places would
  // mean that its end had gone into the next part.
  EXPECT_NE(first.back(), '_');
  EXPECT_NE(first[first.size() - 2], '_');
  qe_free(qe);
}

TEST_F(Cut, ReportRequestValue)
{
  struct {
    const char *what;
    std::string settings;
    int entry_dlr; // -1 none
    // Setting YRP_KEY_ORIGINAL_ID is what marks the entry as forwarded. The mark outranks even
    // FORCE_DLR_OUT: 3 is configured, but 0 comes back.
    bool original_id;
    int expected;
    // Tells whether the value came from FORCE_DLR_OUT, which the value alone cannot show: a forced
    // 0 gives 1 here, a forwarded entry's 0 gives 0.
    int forced;
  } cases[] = {
      {"default", "DEFAULT_DLR_OUT=2\n", -1, false, 2, 0},
      {"entry's own", "DEFAULT_DLR_OUT=2\n", 1, false, 1, 0},
      {"forced over the entry", "FORCE_DLR_OUT=3\n", 1, false, 3, 1},
      {"forced 0", "FORCE_DLR_OUT=0\n", 1, false, 0, 1},
      {"a forwarded entry asks none", "FORCE_DLR_OUT=3\n", 1, true, 0, 0},
  };
  int n = 0;
  for (const auto &k : cases) {
    std::string name = quztest::cat("d", n++);
    connectorchild_t *cc = instance(std::string(kSmppOut) + k.settings, name);
    ASSERT_NE(cc, nullptr) << k.what;
    QE *qe = text_entry("hi", CHARCODE_GSM7);
    if (k.entry_dlr >= 0)
      qe_option_replaceint(qe, YRP_KEY_DLR, k.entry_dlr);
    if (k.original_id)
      qe_option_replace(qe, YRP_KEY_ORIGINAL_ID, "abc");
    int forced = -1;
    EXPECT_EQ(connector_getdlrvalue(cc, qe, &forced), k.expected) << k.what;
    EXPECT_EQ(forced, k.forced) << k.what;
    qe_free(qe);
  }
}

TEST_F(Cut, ReportRequestOfTheFirstPdu)
{
  ReportStore reports;
  ASSERT_EQ(reports.rc(), 0);
  struct {
    const char *what;
    std::string settings;
    int msgtype;
    int entry_dlr;
    // The message type is the strongest rule: reports and deletes give 0 even when a value is
    // forced. A forced 1 is sent although DLR_SUPPORT is 0, whereas the entry's own 1 then gives
    // 0.
    int expected;
  } cases[] = {
      {"forced is always sent", "FORCE_DLR_OUT=1\nDLR_SUPPORT=0\n", YRP_MSGTYPE_NORMAL, -1, 1},
      {"peer with reports", "DLR_SUPPORT=1\n", YRP_MSGTYPE_NORMAL, 1, 1},
      {"peer without reports: made locally", "DLR_SUPPORT=0\n", YRP_MSGTYPE_NORMAL, 1, 0},
      {"a report asks none", "FORCE_DLR_OUT=1\n", YRP_MSGTYPE_DLR, -1, 0},
      {"a delete asks none", "FORCE_DLR_OUT=1\n", YRP_MSGTYPE_DELETE, -1, 0},
      {"fake value suppressed", "SUPPRESS_FAKE_DLR=1\nDLR_SUPPORT=1\n", YRP_MSGTYPE_NORMAL, DLRVALUE_FAKE | 1, 0},
  };
  int n = 0;
  for (const auto &k : cases) {
    std::string name = quztest::cat("r", n++);
    connectorchild_t *cc = instance(std::string(kSmppOut) + k.settings, name);
    ASSERT_NE(cc, nullptr) << k.what;
    QE *qe = text_entry("hi", CHARCODE_GSM7);
    // n was already raised when the name was built, so the ids run from 1001 and differ from row
    // to row.
    qe_setid(qe, 1000 + n, nullptr);
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, k.msgtype);
    if (k.entry_dlr >= 0)
      qe_option_replaceint(qe, YRP_KEY_DLR, k.entry_dlr);
    EXPECT_EQ(connector_dlrvalue(cc, qe, "123", "4612345"), k.expected) << k.what;
    qe_free(qe);
  }
}

TEST_F(Cut, PriorityAndProtocolId)
{
  connectorchild_t *cc = instance(std::string(kSmppOut) + "DEFAULT_PROTOCOLID=64\n");
  ASSERT_NE(cc, nullptr);
  QE *qe = text_entry("hi", CHARCODE_GSM7);
  // Without a priority the result is 0, the third argument. PRIORITY 1 gives 3, the fourth
  // argument, while XPRIORITY 2 is taken as it stands. The forced PRIORITY 1 beats both and is not
  // turned into 3.
  EXPECT_EQ(connector_getpriovalue(cc, qe, 0, 3), 0);
  qe_option_replaceint(qe, YRP_KEY_PRIORITY, 1);
  EXPECT_EQ(connector_getpriovalue(cc, qe, 0, 3), 3);
  qe_option_replaceint(qe, YRP_KEY_XPRIORITY, 2);
  EXPECT_EQ(connector_getpriovalue(cc, qe, 0, 3), 2);
  connector_foption_addint(cc->connector, YRP_KEY_PRIORITY, 1);
  EXPECT_EQ(connector_getpriovalue(cc, qe, 0, 3), 1);

  int len = 0;
  const char *pid = connector_getprotocolid_string(cc->connector, qe, &len);
  ASSERT_NE(pid, nullptr);
  // The string is built from pointer and length, so the check does not rely on a terminating zero.
  EXPECT_EQ(std::string(pid, len), "64");
  EXPECT_EQ(connector_getprotocolid(cc->connector, qe, 0), 64);
  qe_option_replaceint(qe, YRP_KEY_PROTOCOLID, 65);
  EXPECT_EQ(connector_getprotocolid(cc->connector, qe, 0), 65);
  qe_free(qe);
}

} // namespace
