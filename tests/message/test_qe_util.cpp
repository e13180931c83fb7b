// Queue-entry utilities: duplication and ownership, the data coding
// scheme in both directions, the character-code choice, the block for
// external programs and the packing of alphanumeric addresses.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "connector.h"
#include "log_capture.h"
#include "queuetype.h"
#include "xlog.h"
#include "xtime.h"

namespace fs = std::filesystem;

namespace {

using quztest::captured;

// Runs queue entries through duplication, data coding, character-code choice and printing, using
// entries built in memory. Options are set by key and read back here as text, while Conn supplies
// the chain from thread to instance to connector that the coding and printing calls start from.
// The printed block is cut into lines and searched for whole lines or for keys. The QeUtil tests
// depend on a suite set-up that runs once before them; the plain tests at the end do without it.
std::string text_of(const QE *qe, int key)
{
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  // The explicit length keeps zero bytes inside a value, and "<null>" keeps an absent option apart
  // from an empty one.
  return t != nullptr ? std::string(t, (size_t)len) : std::string("<null>");
}


// A connector, one of its instances and a thread's view of it.
struct Conn {
  connector_t c{};
  connectorchild_t cc{};
  connectorthread_t ct{};
  char label[16] = "(out,0)";
  // Wires the three structs together by address. The pointers lead into this same object, so a
  // copied Conn would still point into the one it was copied from.
  explicit Conn(int protocol = PROTOCOL_SMPP)
  {
    c.protocol = protocol;
    // In the coding table -1 stands for nothing forced. The zero left by the initialiser would be
    // a coding value of its own.
    c.force_dcs = -1;
    c.force_dcs_text = -1;
    cc.connector = &c;
    cc.nameno = label;
    ct.cc = &cc;
  }
};

// Collects only text that ends in a newline; an unterminated tail is dropped. "1\t9\n25\t1" gives
// the single line "1\t9".
std::vector<std::string> lines_of(const vbuf_t *block)
{
  std::vector<std::string> out;
  std::string s(block->ptr, block->len);
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  return out;
}

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
  for (const auto &l : lines)
    if (l == line)
      return true;
  return false;
}

// The tab is part of the prefix, so looking for key 1 does not hit a line of key 14 or 111.
bool has_key(const std::vector<std::string> &lines, int key)
{
  std::string prefix = std::to_string(key) + "\t";
  for (const auto &l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0)
      return true;
  return false;
}

class QeUtil : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    connector_init(); // installs the calls that run upward between the engine's jobs
    yrp_init_options();
  }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
};

// ---- duplication -----------------------------------------------------------------

int proxydata_frees = 0;
// Releases the block as kjo_free would and counts the call, so a test can tell one release from
// none or two.
void count_proxydata_free(void *p)
{
  proxydata_frees++;
  kjo_free(p);
}

// Copies exactly 8 bytes, the size the tests allocate for op. A larger op needs this number
// changed too.
void *dup_op(void *op)
{
  void *copy = kjo_malloc(8);
  memcpy(copy, op, 8);
  return copy;
}

// Adapts qe_free0 to the void pointer signature that pbuf_create takes for its element free
// function.
void free_part(void *p)
{
  qe_free0(static_cast<QE *>(p));
}

// A duplicate and its source are freed one after the other: with shared
// owned pointers the second free would release them again (the sanitizer
// reports that), so the copy must own only what it made itself.
TEST_F(QeUtil, DuplicateAndSourceAreFreedIndependently)
{
  QE *src = qe_create_at2(1000, 5);
  qe_option_add(src, YRP_KEY_ID, "123");
  qe_option_add(src, YRP_KEY_DESTADDR, "4711");
  qe_option_add(src, YRP_KEY_MESSAGE, "a message longer than sixteen bytes");
  qe_option_add(src, YRP_KEY_SUBJECT, "subject");
  qe_option_add(src, YRP_KEY_XUSERNAME, "a user name longer than the inline store");
  qe_option_addint(src, YRP_KEY_DESTPORT, 80);
  src->tries = 3;
  src->retry_offset = 4;
  // This list owns its part and releases it through free_part, so a copy sharing the list would
  // free the part twice.
  src->parts = pbuf_create(2, 0, free_part);
  pbuf_append(src->parts, qe_create());
  static int merged_part;
  // PBUF_NOFREE is required here: the element is the address of a static int, which must not reach
  // a free function.
  qe_set_merged_parts(src, pbuf_create(2, 0, PBUF_NOFREE));
  pbuf_append(qe_merged_parts(src), &merged_part);
  qe_set_dlr_proxydata(src, kjo_malloc(16));
  src->proxydata = kjo_malloc(16);
  src->proxydata_free = count_proxydata_free;
  src->op = kjo_calloc(1, 8);
  src->op_free = kjo_free;
  // op_dup is what lets the copy have an operation of its own; the next test leaves it unset and
  // gets a null op.
  src->op_dup = dup_op;
  // The counter is global and keeps its value between runs of the test, so it starts over here.
  proxydata_frees = 0;

  QE *copy = qe_duplicate(src);
  ASSERT_NE(copy, nullptr);
  // The identity does not travel: the source has id "123", the copy reads as an empty string and
  // 0.
  EXPECT_STREQ(qe_id_s(copy), "");
  EXPECT_EQ(qe_id_i(copy), 0);
  // Each entry has its own lock, since either may be freed while the other lives on.
  EXPECT_NE(copy->lock, src->lock);
  EXPECT_EQ(copy->holduntil.tv_sec, 1000);
  EXPECT_EQ(copy->holduntil.tv_usec, 5);
  EXPECT_EQ(copy->tries, 3);
  EXPECT_EQ(copy->retry_offset, 4);
  EXPECT_EQ(text_of(copy, YRP_KEY_DESTADDR), "4711");
  EXPECT_EQ(text_of(copy, YRP_KEY_MESSAGE), "a message longer than sixteen bytes");
  EXPECT_EQ(copy->message.state, (uint8_t)YRP_STATE_NEW);
  EXPECT_EQ(text_of(copy, YRP_KEY_SUBJECT), "subject");
  EXPECT_EQ(text_of(copy, YRP_KEY_XUSERNAME), "a user name longer than the inline store");
  EXPECT_NE(copy->udh, src->udh);
  EXPECT_EQ(qe_option_getint(copy, YRP_KEY_DESTPORT, 0), 80);
  // Parts, merged parts and both kinds of proxy data stay with the source. The copy holds null
  // instead of a second pointer to the same memory.
  EXPECT_EQ(copy->parts, nullptr);
  EXPECT_EQ(qe_merged_parts(copy), nullptr);
  EXPECT_EQ(qe_dlr_proxydata(copy), nullptr);
  EXPECT_EQ(copy->proxydata, nullptr);
  ASSERT_NE(copy->op, nullptr);
  EXPECT_NE(copy->op, src->op);

  // Changes on the copy stay on the copy.
  qe_option_delete(copy, YRP_KEY_DESTADDR);
  qe_option_delete(copy, YRP_KEY_SUBJECT);
  qe_option_add(copy, YRP_KEY_MESSAGE, "x");
  EXPECT_EQ(text_of(src, YRP_KEY_DESTADDR), "4711");
  EXPECT_EQ(text_of(src, YRP_KEY_SUBJECT), "subject");
  EXPECT_EQ(text_of(src, YRP_KEY_MESSAGE), "a message longer than sixteen bytes");

  qe_free(copy);
  qe_free(src);
  // One release, from the source. The copy had no proxydata, so freeing it must not call the
  // function.
  EXPECT_EQ(proxydata_frees, 1);
}

TEST_F(QeUtil, DuplicateWithoutCopyFunctionLeavesTheOperation)
{
  QE *src = qe_create();
  src->op = kjo_calloc(1, 8);
  src->op_free = kjo_free;
  QE *copy = qe_duplicate(src);
  EXPECT_EQ(copy->op, nullptr);
  qe_free0(src);
  qe_free0(copy);
  // Null in gives null out, with no entry created.
  EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

// ---- data coding -------------------------------------------------------------------

TEST_F(QeUtil, DcsToSend)
{
  // Rows set connector, entry and character code together, which shows what wins. A forced 0x11
  // beats the entry's 0x20, and the entry's 0xC8 beats a forced text coding of 5. Otherwise code
  // and class decide: 8-bit with class 2 gives 0xF4 + 2 = 0xF6, Latin-1 with class 3 gives 0xF0 +
  // 3 = 0xF3.
  struct Case {
    const char *what;
    int protocol;
    // Two separate flag words: CONNF_ constants belong in the first, CONNF2_ constants in the
    // second.
    int flags0, flags1;
    // force_text acts on code 0: the result is 0x10 when set, and 0 when not, even with ia5 at
    // 0xF1. The ia5 value serves code 1 on SMPP and CIMD2, but not on UCP.
    int force_dcs, force_text, ia5, latin1;
    int msgclass; // -1: absent
    int dcs;      // -1: absent
    // By the row names: 0 default, 1 GSM, 2 8-bit, 3 Latin-1, 4 UCS-2, 32 UTF-8.
    int charcode;
    int expected;
  } cases[] = {
      {"ucs2 no class", PROTOCOL_SMPP, 0, 0, -1, -1, 0, 0, -1, -1, 4, 8},
      {"ucs2 class 0", PROTOCOL_SMPP, 0, 0, -1, -1, 0, 0, 0, -1, 4, 0x18},
      {"8bit class 2", PROTOCOL_SMPP, 0, 0, -1, -1, 0, 0, 2, -1, 2, 0xF6},
      {"8bit no class", PROTOCOL_SMPP, 0, 0, -1, -1, 0, 0, -1, -1, 2, 0xF5},
      {"8bit subunit", PROTOCOL_SMPP, CONNF_USESUBUNIT, 0, -1, -1, 0, 0, 2, -1, 2, 4},
      {"8bit cdma", PROTOCOL_SMPP, CONNF_CDMA, 0, -1, -1, 0, 0, -1, -1, 2, 4},
      {"8bit dcs4", PROTOCOL_SMPP, 0, CONNF2_USE_DCS4_FOR_8BIT, -1, -1, 0, 0, -1, -1, 2, 4},
      {"default no ia5", PROTOCOL_SMPP, 0, 0, -1, -1, 0xF1, 3, -1, -1, 0, 0},
      {"default forced text", PROTOCOL_SMPP, 0, 0, -1, 0x10, 0xF1, 3, -1, -1, 0, 0x10},
      {"gsm ia5", PROTOCOL_SMPP, 0, 0, -1, -1, 0xF1, 3, -1, -1, 1, 0xF1},
      {"gsm ia5 cimd2", PROTOCOL_CIMD2, 0, 0, -1, -1, 0xF1, 3, -1, -1, 1, 0xF1},
      {"gsm ucp", PROTOCOL_UCP, 0, 0, -1, -1, 0xF1, 3, -1, -1, 1, 0},
      {"latin1", PROTOCOL_SMPP, 0, 0, -1, -1, 0xF1, 3, -1, -1, 3, 3},
      {"latin1 class 3", PROTOCOL_SMPP, 0, 0, -1, -1, 0xF1, 3, 3, -1, 3, 0xF3},
      {"class 1 is none", PROTOCOL_SMPP, 0, 0, -1, -1, 0, 0, 1, -1, 4, 8},
      {"subunit hides class", PROTOCOL_SMPP, CONNF_USESUBUNIT, 0, -1, -1, 0, 0, 2, -1, 4, 8},
      {"utf8 gives base", PROTOCOL_SMPP, 0, 0, -1, -1, 0xF1, 3, 2, -1, 32, 0},
      {"forced dcs", PROTOCOL_SMPP, 0, 0, 0x11, 5, 0, 0, 2, 0x20, 4, 0x11},
      {"entry dcs", PROTOCOL_SMPP, 0, 0, -1, 5, 0, 0, 2, 0xC8, 4, 0xC8},
  };
  for (const Case &k : cases) {
    Conn conn(k.protocol);
    conn.c.force_dcs = k.force_dcs;
    conn.c.force_dcs_text = k.force_text;
    conn.c.dcs_for_ia5 = k.ia5;
    conn.c.dcs_for_latin1 = k.latin1;
    conn.ct.connector_flags[0] = k.flags0;
    conn.ct.connector_flags[1] = k.flags1;
    QE *qe = qe_create();
    // The option is added from 0 upwards because class 0 differs from no class: UCS-2 gives 0x18
    // with class 0 and 8 without a class.
    if (k.msgclass >= 0)
      qe_option_addint(qe, YRP_KEY_MSGCLASS, k.msgclass);
    if (k.dcs >= 0)
      qe_option_addint(qe, YRP_KEY_DCS, k.dcs);
    EXPECT_EQ(qe_calculate_dcs(&conn.ct, qe, k.charcode), k.expected) << k.what;
    qe_free0(qe);
  }
  Conn conn;
  EXPECT_EQ(qe_calculate_dcs(&conn.ct, nullptr, 4), -1);
  QE *qe = qe_create();
  // Without a thread there are no connector settings to consult, and UCS-2 still gives 8.
  EXPECT_EQ(qe_calculate_dcs(nullptr, qe, 4), 8);
  qe_free0(qe);
}

TEST_F(QeUtil, ReceivedDcs)
{
  // The reverse direction. 0xF6 splits into class 2 (its low two bits) and code 2, while 0x11
  // gives code 1 but reports no class, as class 1 counts as none. 0xC8 yields no character code,
  // so the raw value is kept in the DCS option.
  struct Case {
    int dcs;
    int msgclass, charcode, dcs_option, original_charcode; // -1: absent
  } cases[] = {
      {0x08, -1, 4, -1, 4}, {0x11, -1, 1, -1, 1}, {0xF6, 2, 2, -1, 2}, {0xC8, 0, -1, 0xC8, -1},
      {0x00, -1, -1, -1, -1}, {0x18, 0, 4, -1, 4}, {0xF0, 0, -1, -1, -1}, {0x04, -1, 2, -1, 2},
      {0x03, -1, 3, -1, 3},
  };
  for (const Case &c : cases) {
    QE *qe = qe_create();
    qe_parsedcs(qe, c.dcs);
    SCOPED_TRACE(c.dcs);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGCLASS, -1), c.msgclass);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, -1), c.charcode);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DCS, -1), c.dcs_option);
    // The received value is recorded in every row, even 0x00, which sets neither class nor code.
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_ORIGINAL_DCS, -1), c.dcs);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_ORIGINAL_CHARCODE, -1), c.original_charcode);
    qe_free0(qe);
  }
  // A second report replaces the earlier values instead of adding to them.
  QE *qe = qe_create();
  qe_parsedcs(qe, 0x03);
  qe_parsedcs(qe, 0x08);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, -1), 4);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_ORIGINAL_DCS, -1), 8);
  // Appending would have raised this count on the second call. It is not the number of readable
  // values: the 0x08 row above shows three, so not each of them is an element of this list.
  EXPECT_EQ(qe->oh.noptions, 2);
  qe_free0(qe);
}

TEST(QeCharcode, OtherCode)
{
  // The text code replaces the character code, as 4 with 32 gives 32. Codes 2 and 16 keep their
  // own value, and a text code of 0 changes nothing: 3 with 0 stays 3.
  struct Case {
    int charcode, text, expected;
  } cases[] = {{4, 32, 32}, {32, 4, 4}, {2, 3, 2}, {0, 0, 0}, {0, 3, 3},
               {1, 4, 4},   {3, 0, 3},  {4, 4, 4}, {16, 1, 16}, {32, 32, 32}};
  for (const Case &c : cases)
    EXPECT_EQ(charcode_other(c.charcode, c.text), c.expected) << c.charcode << "/" << c.text;
}

// ---- the block for external programs --------------------------------------------------

TEST_F(QeUtil, BlockForExternalPrograms)
{
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_ID, "9");
  qe_option_add(qe, YRP_KEY_CONNECTOR, "in");
  qe_option_add(qe, YRP_KEY_SUBJECT, "hello");
  qe_option_add(qe, YRP_KEY_SMPPOPTION, "x");
  qe_option_add(qe, YRP_KEY_MESSAGEIDIN, "mid");
  qe_option_add(qe, YRP_KEY_REFERENCES, "ab");
  // Key and value are passed with their lengths, 1 and 3. The space in the value comes out as a
  // plus sign in the block.
  qe_option_add_custom(qe, "k", 1, "v w", 3);
  qe_option_add(qe, YRP_KEY_REMOTEIP, "1.2.3.4");
  qe_option_add(qe, YRP_KEY_USERNAME, "alice");
  qe_option_add(qe, YRP_KEY_STARTSECS, "100");
  vbuf_t src, dst, block;
  vbuf_init0(&src);
  vbuf_init0(&dst);
  vbuf_init0(&block);
  vbuf_append(&src, "123");
  vbuf_append(&dst, "456");

  Conn plain;
  qe_print(&plain.ct, qe, &block, &src, &dst);
  ASSERT_GT(block.len, 0u);
  EXPECT_EQ(block.ptr[block.len - 1], '\n');
  // These eight characters fix the start of the block: the id line comes first, then a line for
  // key 25.
  EXPECT_EQ(std::string(block.ptr, 8), "1\t9\n25\t1");
  auto lines = lines_of(&block);
  // 155 is written in hex, so "ab" becomes 6162. Keys 2 and 8 come from the src and dst buffers,
  // and 118 and 61 appear although the test set no option for them.
  for (const char *l : {"59\tin", "111\thello", "155\t6162", "2\t123", "8\t456", "34\t1.2.3.4",
                        "22\talice", "93\t100", "118\t3", "61\t8"})
    EXPECT_TRUE(has_line(lines, l)) << l;
  // These three are set on the entry, but a connector without the two flags below does not pass
  // them on.
  EXPECT_FALSE(has_key(lines, YRP_KEY_SMPPOPTION));
  EXPECT_FALSE(has_key(lines, YRP_KEY_CUSTOM_OPTION));
  EXPECT_FALSE(has_key(lines, YRP_KEY_MESSAGEIDIN));

  Conn open;
  open.ct.connector_flags[0] = (int)CONNF_SYSTEM_OPTIONS;
  // Both flags are switched on together, so the test does not show which one opens which key.
  open.ct.connector_flags[1] = CONNF2_ALLOW_CUSTOM_OPTIONS_OUT;
  qe_print(&open.ct, qe, &block, &src, &dst);
  lines = lines_of(&block);
  for (const char *l : {"163\tmid", "178\tx", "199\tk=v+w"})
    EXPECT_TRUE(has_line(lines, l)) << l;
  vbuf_freeptr(&src);
  vbuf_freeptr(&dst);
  vbuf_freeptr(&block);
  qe_free0(qe);
}

// A text value with a line break would hand the external program lines of
// the sender's choosing; such values are left out and logged.
TEST_F(QeUtil, BlockRefusesValuesThatForgeLines)
{
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_ID, "9");
  qe_option_add(qe, YRP_KEY_USERNAME, "alice");
  // Written raw, this subject would end its own line and add "22\tadmin", a second user name line.
  qe_option_add(qe, YRP_KEY_SUBJECT, "hi\n22\tadmin");
  qe_option_add(qe, YRP_KEY_ROUTE, "a\tb");
  qe_option_add(qe, YRP_KEY_ORIGIN, "cr\rlf");
  qe_option_add(qe, YRP_KEY_REFERENCES, "raw\nbytes"); // hex keys stay safe
  vbuf_t src, block;
  vbuf_init0(&src);
  vbuf_init0(&block);
  // The address buffers are checked like the options: this one would add a line for key 38.
  vbuf_append(&src, "1\n38\tevil");
  Conn conn;
  // A null destination buffer is accepted; captured returns the log lines written during the call.
  auto logged = captured([&] { qe_print(&conn.ct, qe, &block, &src, nullptr); });
  auto lines = lines_of(&block);
  EXPECT_FALSE(has_line(lines, "22\tadmin"));
  EXPECT_FALSE(has_line(lines, "38\tevil"));
  EXPECT_TRUE(has_line(lines, "22\talice"));
  EXPECT_FALSE(has_key(lines, YRP_KEY_SUBJECT));
  EXPECT_FALSE(has_key(lines, YRP_KEY_ROUTE));
  EXPECT_FALSE(has_key(lines, YRP_KEY_ORIGIN));
  EXPECT_FALSE(has_key(lines, YRP_KEY_SOURCEADDR));
  // In hex the line break is the two characters 0A, so this value cannot split a line and is kept.
  EXPECT_TRUE(has_line(lines, "155\t7261770A6279746573"));
  for (const auto &l : lines)
    EXPECT_NE(l.find('\t'), std::string::npos) << l; // every line is key TAB value
  int refusals = 0;
  for (const auto &l : logged)
    refusals += l.find("holds a control character, left out of the block") != std::string::npos;
  // One refusal each for subject, route, origin and the source address buffer.
  EXPECT_EQ(refusals, 4);
  vbuf_freeptr(&src);
  vbuf_freeptr(&block);
  qe_free0(qe);
}

TEST_F(QeUtil, PreserveSarWritesTheConcatenationOfASinglePart)
{
  QE *qe = qe_create();
  qe_option_addint(qe, YRP_KEY_CONCATSMSREF, 5);
  qe_option_addint(qe, YRP_KEY_CONCATSMSMAX, 1);
  qe_option_addint(qe, YRP_KEY_CONCATSMSSEQ, 1);
  qe->udh->flags = 0;
  vbuf_t block;
  vbuf_init0(&block);
  Conn plain;
  qe_print(&plain.ct, qe, &block, nullptr, nullptr);
  // A set of one part needs no concatenation header, so none is written unless the connector asks
  // for it.
  EXPECT_FALSE(has_key(lines_of(&block), YRP_KEY_UDH));
  Conn sar;
  sar.ct.connector_flags[0] = CONNF_PRESERVESAR;
  qe_print(&sar.ct, qe, &block, nullptr, nullptr);
  // The header reads 05 bytes follow, element 00, 03 bytes of data, then reference 05, count 01
  // and sequence 01.
  EXPECT_TRUE(has_line(lines_of(&block), "14\t050003050101"));
  vbuf_freeptr(&block);
  qe_free0(qe);
}

// ---- small utilities ---------------------------------------------------------------------

TEST(QeAddress, AlphanumericSemiOctets)
{
  // The first byte counts the half-octets in use. "hello" has 5 * 7 = 35 bits, which need 9
  // half-octets, so the text starts with 09 and five packed bytes follow. "hellohello" has 70
  // bits, hence 18, written as 12.
  struct Case {
    const char *addr;
    const char *expected;
  } cases[] = {
      {"hellohello", "12E8329BFD4697D9EC37"},
      {"hello", "09E8329BFD06"},
      {"A", "0241"},
      {"", "00"},
  };
  for (const Case &c : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    // The leading character shows that the encoder appends and does not overwrite what the buffer
    // holds.
    vbuf_append(&out, "<");
    encode_alphanumeric_address(c.addr, &out);
    EXPECT_EQ(std::string(out.ptr, out.len), std::string("<") + c.expected) << c.addr;
    vbuf_freeptr(&out);
  }
  vbuf_t out;
  vbuf_init0(&out);
  encode_alphanumeric_address("ABCDEFG", &out);
  // Seven characters take 49 bits: 13 half-octets (0D) and 7 bytes, so 2 + 14 hex digits.
  EXPECT_EQ(out.len, 16u);
  EXPECT_EQ(std::string(out.ptr, 2), "0D");
  vbuf_freeptr(&out);
}

TEST(QeEndTime, IsNow)
{
  QE *qe = qe_create();
  // Readings of one clock before and after the call bracket the stored second, so the test holds
  // even when the second changes in between.
  time_t before = xgetsecs2(__func__);
  qe_addendtime(qe);
  time_t after = xgetsecs2(__func__);
  EXPECT_GE(qe_option_gettime(qe, YRP_KEY_ENDSECS, 0), before);
  EXPECT_LE(qe_option_gettime(qe, YRP_KEY_ENDSECS, 0), after);
  // The default of -1 makes a missing option fail the range check.
  int ms = qe_option_getint(qe, YRP_KEY_ENDMSECS, -1);
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 999);
  qe_free0(qe);
}

} // namespace
