// The OIS driver: the codec's bytes (header, LOGIN, results, addresses,
// the escaping of DELIVERSM texts) as tables, round trips through the
// writer and the parser, and bodies that do not hold together; then the
// session in both roles against the engine's real intake: LOGIN right and
// wrong, nothing submitted before a LOGIN, a SUBMITSM queued and answered
// with its id, refusals with RESULT 3, an operation arriving in pieces, a
// header that ends the session, the outgoing LOGIN and builders, and the
// PDU log that never shows the password. A socket pair stands for the
// connection; what the driver hands to the writer is written at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accessuser.h"
#include "buff.h"
#include "connector.h"
#include "deadline.h"
#include "dlrtype.h"
#include "gsm.h"
#include "log_capture.h"
#include "ois.h"
#include "ois_test_util.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "routing.h"
#include "session_fixture.h"
#include "smpp_test_util.h"
#include "threadtype.h"
#include "udh.h"
#include "xlog.h"
#include "xtime.h"

namespace {

using oistest::address;
using oistest::deliver_body;
using oistest::frame;
using oistest::hex;
using oistest::le;
using oistest::submit_body;

/* An operation record with its store. */
struct Op {
  // The record is initialised over the buffer that sits beside it, so the two belong to one
  // object. The tests pass an Op by reference and never copy it; a new test should do the same.
  ois_op_t op;
  char store[4096];
  Op() { ois_op_init(&op, store, (int)sizeof store); }
  ~Op() { ois_op_clear(&op); }
  std::string encode()
  {
    // The bytes are copied into the string before the buffer is freed. The explicit length keeps
    // NUL bytes, which nearly every frame has in its header, and a buffer with a null pointer
    // gives an empty string.
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_pdu(&op, &out);
    std::string s(out.ptr != nullptr ? out.ptr : "", out.len);
    vbuf_freeptr(&out);
    return s;
  }
  /* Parses a whole frame. */
  int parse(const std::string &wire)
  {
    // The first 10 bytes are the header and the rest is the body, so wire has to hold at least 10
    // bytes. The body goes into op.data, where the body parser looks for it, and no session is
    // passed. The result is 0, or -1 when the body does not hold together.
    ois_parse_header(reinterpret_cast<const unsigned char *>(wire.data()), &op.header);
    vbuf_append2(&op.data, wire.data() + 10, (int)wire.size() - 10);
    return ois_parse_data(nullptr, &op);
  }
  // This appends, so a field is set once per record; a second call would lengthen the value
  // instead of replacing it.
  void set(vbuf_t *v, const std::string &s) { vbuf_append2(v, s.data(), (int)s.size()); }
  void head(int code, int result = 0, int trn = 1)
  {
    op.header.operation = code;
    op.header.result = result;
    // Requests and results share one number here: a LOGIN is 13 and its result 13 + 100 = 113. The
    // header parser derives the same value, which ResultsAsRead checks, so a record filled by hand
    // looks like one that was read.
    op.header.quz_op = code + 100 * result;
    op.header.trn = trn;
  }
};

std::string str(const vbuf_t &v)
{
  // A field that was not set may have no memory behind it, so a null pointer reads as an empty
  // string.
  return std::string(v.ptr != nullptr ? v.ptr : "", v.len);
}

TEST(OisCodec, FramesAsWritten)
{
  // Each row fills a fresh record and names the exact frame expected, header included. A result
  // whose RESULT was not set gets an empty body, and one with RESULT 5 gets that single byte,
  // without a reference or a time.
  struct {
    const char *what;
    void (*fill)(Op &);
    // Literals are split after an escape such as "\x02" because a hex escape takes in every hex
    // digit that follows; "\x02ab" would be one character. Bodies containing a NUL are built with
    // an explicit length, or they would end there.
    std::string wire;
  } cases[] = {
      {"LOGIN with an 8-character password cut to 6",
       [](Op &o) {
         o.head(OIS_OP_LOGIN);
         o.set(&o.op.username, "ab");
         // A LOGIN body is a length byte, the name, and a password of exactly six characters that
         // has no length of its own. "abcdefgh" therefore goes out as "abcdef".
         o.set(&o.op.password, "abcdefgh");
       },
       frame(1, 0, 13, "\x02" "ababcdef")},
      {"LOGIN with a 3-character password filled with blanks",
       [](Op &o) {
         o.head(OIS_OP_LOGIN);
         o.set(&o.op.username, "ab");
         // The three missing characters become blanks, since the reader has no other way to know
         // where the password ends.
         o.set(&o.op.password, "xyz");
       },
       frame(1, 0, 13, "\x02" "abxyz   ")},
      {"LOGIN with a user name cut to 16",
       [](Op &o) {
         o.head(OIS_OP_LOGIN, 0, 2);
         // The 19 letters a to s are cut to a to p, and the length byte is that of the cut name,
         // 0x10 = 16.
         o.set(&o.op.username, "abcdefghijklmnopqrs");
         o.set(&o.op.password, "secret");
       },
       frame(2, 0, 13, "\x10" "abcdefghijklmnopsecret")},
      {"SUBMITSM result RESULT 0 with SMSCREFNO 1234",
       [](Op &o) {
         o.head(OIS_OP_SUBMITSM, 1, 7);
         o.op.result = 0;
         // Numbers go out low byte first: 1234 is 0x04D2, written D2 04 00 00. It follows the
         // RESULT byte and precedes the 14 characters of the time.
         o.op.smsc_ref_no = 1234;
         o.set(&o.op.accept_time, "00000000000000");
       },
       frame(7, 1, 0, std::string("\x00\xD2\x04\x00\x00", 5) + "00000000000000")},
      {"SUBMITSM result RESULT 5", [](Op &o) { o.head(OIS_OP_SUBMITSM, 1, 7), o.op.result = 5; },
       frame(7, 1, 0, "\x05")},
      {"LOGIN result RESULT 0", [](Op &o) { o.head(OIS_OP_LOGIN, 1, 3), o.op.result = 0; },
       frame(3, 1, 13, std::string(1, '\0'))},
      {"LOGIN result without RESULT", [](Op &o) { o.head(OIS_OP_LOGIN, 1, 3); }, frame(3, 1, 13, "")},
      {"DELIVERSM result RESULT 1", [](Op &o) { o.head(OIS_OP_DELIVERSM, 1, 9), o.op.result = 1; },
       frame(9, 1, 9, "\x01")},
      {"refusal of an operation not handled", [](Op &o) { o.head(OIS_OP_ENQUIRESM, 1, 4), o.op.result = 1; },
       frame(4, 1, 5, "\x01")},
      {"SUBMITSM: TON 1 NPI 1 gives 90 01, unset gives 00 00, VPREL only with VPTYPE 2",
       [](Op &o) {
         o.head(OIS_OP_SUBMITSM, 0, 0x01020304);
         // The length byte of an address counts the TON byte, the NPI byte and the digits: "4670"
         // gives 2 + 4 = 6. The originator "12" further on gives 4, followed by 00 00 because its
         // TON and NPI stay unset.
         o.set(&o.op.msisdn, "4670");
         o.op.dest_addr_ton = YRP_ADDRTON_INTERNATIONAL;
         o.op.dest_addr_npi = 1;
         o.set(&o.op.orig_addr, "12");
         o.op.dup_msg_behavior = 2;
         o.op.sme_ref_no = 0x11223344;
         o.op.priority = 1;
         o.op.vp_type = 2;
         // VPREL is a byte that exists only with VPTYPE 2. Here it adds A7 after the 02; with
         // another type the next byte is already the DCS.
         o.op.vp_relative = 0xA7;
         o.op.dcs = 0;
         o.op.status_report_request = 255;
         o.op.protocol_id = 0;
         o.op.submission_options = 0x08;
         // Two lengths precede the text: this one, which the record supplies, and the number of
         // octets that the writer takes from sm_text. For "hi" both are 2.
         o.op.sm_text_size_c = 2;
         o.set(&o.op.sm_text, "hi");
         // The last field takes two bytes, the 00 00 after the text.
         o.op.sub_logical_sme_number = 0;
       },
       frame(0x01020304, 0, 0,
             std::string("\x06\x90\x01" "4670" "\x02\x44\x33\x22\x11\x01" "\x04\x00\x00" "12" "\x02\xA7", 20) +
                 std::string("\x00\xFF\x00\x08\x02\x02" "hi" "\x00\x00", 10))},
  };
  for (auto &k : cases) {
    Op o;
    k.fill(o);
    // Both sides are compared as hex so that a failure shows unprintable bytes.
    EXPECT_EQ(hex(o.encode()), hex(k.wire)) << k.what;
  }
}

TEST(OisCodec, BodyOf300BytesHasDatalen2C01)
{
  // The size adds up like this: two addresses of 3 + 12 bytes make 30, the duplicate behaviour,
  // reference and priority 6, VPTYPE and the four bytes after it 5, the two text lengths 2, the
  // text 255 and the last field 2, together 300. That is 0x012C, so the header ends in 2C 01, and
  // the value needs both length bytes.
  Op o;
  o.head(OIS_OP_SUBMITSM);
  o.set(&o.op.msisdn, std::string(12, '1'));
  o.set(&o.op.orig_addr, std::string(12, '2'));
  o.set(&o.op.sm_text, std::string(255, 'x'));
  std::string wire = o.encode();
  ASSERT_EQ(wire.size(), 310u);
  EXPECT_EQ(hex(wire.substr(0, 10)), "01000000000000002C01");
}

TEST(OisCodec, ResultsAsRead)
{
  struct {
    const char *what;
    std::string wire;
    int result;
    // The reference is unsigned over its full 32 bits: the EXTSUBMITSM row sends 01 00 00 80 and
    // has to read as 0x80000001. A result that carries no reference leaves it at 0.
    uint32_t smscrefno;
  } cases[] = {
      {"RESULT 0 with SMSCREFNO 1234 and ACCEPTTIME",
       frame(1, 1, 0, std::string("\x00\xD2\x04\x00\x00", 5) + "00000000000000"), 0, 1234},
      {"RESULT 5", frame(1, 1, 0, "\x05"), 5, 0},
      {"empty body", frame(1, 1, 0, ""), -1, 0},
      {"EXTSUBMITSM result RESULT 0", frame(1, 1, 15, std::string("\x00\x01\x00\x00\x80", 5) + "00000000000000"), 0,
       0x80000001u},
      {"DELIVERSM result RESULT 2", frame(1, 1, 9, "\x02"), 2, 0},
      {"LOGIN result RESULT 0", frame(1, 1, 13, std::string(1, '\0')), 0, 0},
  };
  for (const auto &k : cases) {
    Op o;
    // An empty body is not an error for a result. It parses with 0 and leaves RESULT at -1, which
    // keeps it apart from a RESULT 0 that was really sent.
    EXPECT_EQ(o.parse(k.wire), 0) << k.what;
    EXPECT_EQ(o.op.result, k.result) << k.what;
    EXPECT_EQ(o.op.smsc_ref_no, k.smscrefno) << k.what;
    // Byte 5 of the header is the operation code, and a result adds 100 to it.
    EXPECT_EQ(o.op.header.quz_op, (int)(unsigned char)k.wire[5] + 100) << k.what;
  }
}

TEST(OisCodec, EscapesOfDeliverText)
{
  // The second character is worked out from the byte: 0x0A becomes '^' and 0x0A + 0x40 = 'J'; 0xE9
  // becomes '`' and 0xE9 - 0x80 = 'i'; 0x80 becomes '~' and '@'. The bytes 0x7F and 0xFF take '~'
  // as their second character. The four marks themselves are sent behind a backslash.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x0A", "\x5E\x4A"}, {"\xE9", "\x60\x69"}, {"\xFF", "\x7E\x7E"}, {"\x7F", "^~"},
      {"\x80", "~@"},       {"\\^`~", "\\\\\\^\\`\\~"}, {"Hello", "Hello"}, {std::string(1, '\0'), "^@"},
  };
  for (const auto &k : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    // The length is passed along because the last row is a single NUL byte.
    ois_encode_message(reinterpret_cast<const unsigned char *>(k.in.data()), (int)k.in.size(), &out);
    EXPECT_EQ(hex(str(out)), hex(k.out)) << hex(k.in);
    vbuf_freeptr(&out);
  }
  // Every byte goes out as 7-bit characters and comes back as itself.
  std::string all;
  for (int i = 0; i < 256; i++)
    all += (char)i;
  vbuf_t esc, back;
  vbuf_init0(&esc);
  vbuf_init0(&back);
  ois_encode_message(reinterpret_cast<const unsigned char *>(all.data()), 256, &esc);
  // The text is packed into septets after escaping, so a character of 128 or more would lose its
  // top bit there.
  for (unsigned i = 0; i < esc.len; i++)
    ASSERT_LT((unsigned char)esc.ptr[i], 128u);
  ois_decode_message(esc.ptr, (int)esc.len, &back);
  EXPECT_EQ(hex(str(back)), hex(all));
  vbuf_freeptr(&esc);
  vbuf_freeptr(&back);
}

TEST(OisCodec, RoundTrips)
{
  Op out;
  out.head(OIS_OP_SUBMITSM, 0, 42);
  out.set(&out.op.msisdn, "4670123456");
  out.op.dest_addr_ton = YRP_ADDRTON_INTERNATIONAL;
  out.op.dest_addr_npi = 1;
  out.set(&out.op.orig_addr, "QuzInfo");
  out.op.orig_addr_ton = YRP_ADDRTON_ALPHANUMERIC;
  out.op.orig_addr_npi = 0;
  out.op.dup_msg_behavior = 2;
  out.op.priority = 0;
  out.op.vp_type = 2;
  out.op.vp_relative = 167;
  out.op.dcs = 8;
  out.op.status_report_request = 255;
  out.op.protocol_id = 0x41;
  out.op.submission_options = 0x1A;
  // The text starts with a six-byte header and contains NUL bytes, so both the literal and the
  // comparison work by length. A string ended by NUL would stop after the first byte.
  out.set(&out.op.sm_text, std::string("\x05\x00\x03\x07\x02\x01\x00h", 8));
  out.op.sm_text_size_c = 8;
  out.op.sub_logical_sme_number = 0;
  std::string wire = out.encode();
  Op in;
  ASSERT_EQ(in.parse(wire), 0);
  EXPECT_EQ(in.op.header.trn, 42);
  EXPECT_EQ(str(in.op.msisdn), "4670123456");
  EXPECT_EQ(in.op.dest_addr_ton, 1);
  EXPECT_EQ(in.op.dest_addr_npi, 1);
  EXPECT_EQ(str(in.op.orig_addr), "QuzInfo");
  EXPECT_EQ(in.op.orig_addr_ton, 5);
  EXPECT_EQ(in.op.priority, 0);
  EXPECT_EQ(in.op.vp_type, 2);
  EXPECT_EQ(in.op.vp_relative, 167);
  EXPECT_EQ(in.op.dcs, 8);
  EXPECT_EQ(in.op.status_report_request, 255);
  EXPECT_EQ(in.op.protocol_id, 0x41);
  EXPECT_EQ(in.op.submission_options, 0x1A);
  EXPECT_EQ(hex(str(in.op.sm_text)), hex(str(out.op.sm_text)));
  EXPECT_EQ(in.op.sm_text_size_c, 8);
  EXPECT_EQ(in.op.malformed, 0);
  // The same record written again is the same bytes.
  Op again;
  again.parse(wire);
  // The parser puts DUPMSGBEHAVIOR and SMEREFNO into the option list, where OutgoingBuilders reads
  // them, while the writer takes them from these members. They are filled in again by hand, with 0
  // for the reference that the first record did not set.
  again.op.dup_msg_behavior = 2;
  again.op.sme_ref_no = 0;
  again.op.sub_logical_sme_number = 0;
  EXPECT_EQ(hex(again.encode()), hex(wire));

  Op dout;
  dout.head(OIS_OP_DELIVERSM, 0, 43);
  dout.set(&dout.op.msisdn, "123");
  dout.set(&dout.op.orig_addr, "456");
  dout.op.dcs = 0;
  dout.op.protocol_id = 0;
  dout.op.additional_info = 1;
  dout.op.smsc_ref_no = 77;
  dout.op.sm_text_size_c = 3;
  // The codec carries the text of a DELIVERSM as it stands. Escaping and septet packing belong to
  // the session's send path, so "abc" comes back as "abc" here, whereas DeliverToAClient has to
  // unpack what it parsed.
  dout.set(&dout.op.sm_text, "abc");
  dout.set(&dout.op.accept_time, "20261214093000");
  dout.set(&dout.op.invoke_time, "20261214093001");
  Op din;
  ASSERT_EQ(din.parse(dout.encode()), 0);
  EXPECT_EQ(din.op.dest_addr_ton, 0) << "an unset TON reads back as 0";
  EXPECT_EQ(din.op.smsc_ref_no, 77u);
  EXPECT_EQ(din.op.additional_info, 1);
  EXPECT_EQ(str(din.op.sm_text), "abc");
  // The writer takes both times from members of the record, but the parser leaves them in the
  // option list, so that is where they are looked up.
  EXPECT_STREQ(yrp_oh_get(din.op.oh, OIS_KEY_ACCEPTTIME), "20261214093000");
  EXPECT_STREQ(yrp_oh_get(din.op.oh, OIS_KEY_INVOKETIME), "20261214093001");
}

// Nothing is read past a body, and such an operation is marked so that
// the dispatcher refuses it.
TEST(OisCodec, BodiesThatDoNotHoldTogether)
{
  // What follows the destination in a submission: duplicate behaviour, reference 7, priority,
  // originator and seven zero bytes. With it the two short-address rows have plenty of data behind
  // the bad length, so they are refused for the length itself: 0 or 1 cannot cover the TON and NPI
  // bytes.
  std::string rest = std::string("\x02", 1) + le(7, 4) + "\x01" + address("1") + std::string(7, '\0');
  struct {
    const char *what;
    // The other rows claim more than they hold: an address of 0x30 = 48 bytes with 5 left, a text
    // of 10 octets with the 5 of "hello", a name of 32 characters with 2, and a password of two
    // characters where six are due.
    std::string wire;
  } cases[] = {
      {"address length 0", frame(1, 0, 0, std::string(1, '\0') + rest)},
      {"address length 1", frame(1, 0, 0, std::string("\x01\x91", 2) + rest)},
      {"address past the body", frame(1, 0, 0, "\x30\x91\x01" "123")},
      {"text length past the body",
       frame(1, 0, 0, submit_body("1", "2", "hello").substr(0, 20) + "\x0A" + "hello")},
      {"DELIVERSM cut in its time stamps", frame(1, 0, 9, deliver_body("1", "2", 1, "a").substr(0, 30))},
      {"LOGIN without the password", frame(1, 0, 13, "\x02" "ab" "se")},
      {"LOGIN with a name past the body", frame(1, 0, 13, "\x20" "ab")},
  };
  for (const auto &k : cases) {
    Op o;
    // Both signs matter: the caller sees -1, and the flag stays in the record for the dispatcher,
    // whose RESULT 3 is checked in RefusalsAndUnknownOperations.
    EXPECT_EQ(o.parse(k.wire), -1) << k.what;
    EXPECT_EQ(o.op.malformed, 1) << k.what;
  }
}

/* ---- the session ---- */

std::vector<std::string> written;

int write_through(connectorthread_t *ct, oppending_t *op)
{
  // The frame is recorded before the write, so a test finds it in written even if the write fails
  // or changes the buffer.
  written.emplace_back(op->vbuf.ptr, op->vbuf.len);
  int rc = fd_write_vbuf(ct->cc->FD, &op->vbuf);
  // The writer owns the pending operation and its PDU and releases both. After an ois_send that
  // returned 0 a test must not free the PDU; the queue entry is left alone and is still the test's
  // to free.
  qepdu_free(op->qepdu);
  oppending_free(op);
  return rc;
}

// ROUTE=out sends whatever clients submit to the queue of the outgoing instance, which is why the
// tests look for it with take("out").
const char *const kIn = "PROTOCOL=OIS\nTYPE=INCOMING\nADDRESS=127.0.0.1:0\nINSTANCES=1\nROUTE=out\n";
const char *const kOut = "PROTOCOL=OIS\nTYPE=OUTGOING\nADDRESS=localhost:9980\nINSTANCES=1\n";

class OisSession : public quztest::RoutedSessionTest {
protected:
  void SetUp() override
  {
    RoutedSessionTest::SetUp();
    // The list is global, so frames of an earlier test would otherwise be counted in this one.
    written.clear();
    open_report_store();
    ois_set_writer(write_through);
  }

  void TearDown() override
  {
    // The session ends while the test's writer is still installed; only then is the writer removed
    // and the base fixture torn down.
    end_session();
    ois_set_writer(nullptr);
    RoutedSessionTest::TearDown();
  }

  /* The instance of name on a socket pair; the incoming one has users. */
  void open(const char *name, const std::string &extra = "", const std::string &out_extra = "",
            int state = KJOTHREADSTATE_CONNECTED)
  {
    // Both instances are configured each time, extra going to the incoming one and out_extra to
    // the outgoing one. The name decides which of them cc refers to.
    configure("alice secret\nbob other\n", kIn, extra, std::string(kOut) + out_extra, name);
    ASSERT_NE(cc, nullptr);
    connect(state);
  }

  /* The next frame the driver wrote, or "". */
  std::string answer() const
  {
    std::string got;
    char ch;
    pollfd p{peer, POLLIN, 0};
    size_t want = 10;
    // One byte is read at a time so that a following frame stays in the socket. Each byte may take
    // 500 ms; on silence the loop ends with what has come, which is "" when the driver wrote
    // nothing.
    while (got.size() < want && poll(&p, 1, 500) > 0 && read(peer, &ch, 1) == 1) {
      got += ch;
      // Once the header is whole, its last two bytes give the body length, low byte first. With 2C
      // 01 that is 300, so reading goes on to 310 bytes; with 00 00 the loop stops at 10.
      if (got.size() == 10)
        want = 10 + ((unsigned char)got[8] | (unsigned char)got[9] << 8);
    }
    return got;
  }

  /* Sends bytes, dispatches one operation, returns the answer. */
  std::string exchange(const std::string &wire)
  {
    // The frame is small enough to be written whole before the driver reads, so one thread can
    // play both ends. It must hold a complete operation, because read_one has to return 0.
    EXPECT_EQ(write(peer, wire.data(), wire.size()), (ssize_t)wire.size());
    EXPECT_EQ(read_one(), 0);
    return answer();
  }

  void login(const std::string &user, const std::string &password)
  {
    // The password is appended without filling, so callers pass exactly six characters.
    std::string a = exchange(frame(1, 0, 13, std::string(1, (char)user.size()) + user + password));
    ASSERT_EQ(hex(a), hex(frame(1, 1, 13, std::string(1, '\0'))));
    ASSERT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  }

  /* A PDU of a new entry of the instance. */
  qepdu_t *pdu(const std::string &text, int charcode = CHARCODE_GSM7)
  {
    // The addresses are stored twice, as options of the queue entry and in the PDU's own buffers.
    // The caller frees the entry in every case, and the PDU only when ois_send did not take it.
    QE *qe = connector_createqe(cc);
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4670123456");
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, "12345");
    qepdu_t *p = qepdu_create();
    p->qe = qe;
    p->charcode = charcode;
    vbuf_append2(&p->msg, text.data(), (int)text.size());
    vbuf_append(&p->destaddr, "4670123456");
    vbuf_append(&p->sourceaddr, "12345");
    return p;
  }
};

TEST_F(OisSession, LoginRightAndWrong)
{
  open("in");
  std::string wrong = exchange(frame(1, 0, 13, "\x05" "alice" "nope  "));
  EXPECT_EQ(hex(wrong), hex(frame(1, 1, 13, "\x01")));
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  EXPECT_NE(cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES, 0) << "the session goes idle once the refusal is out";
  // The flag is cleared by hand so that the same session can try again and show that a refused
  // LOGIN does not spoil a later good one.
  cc_clearflags(cc, CCF_CLOSE_AFTER_REPLIES);
  login("alice", "secret");
}

TEST_F(OisSession, NothingIsSubmittedBeforeALogin)
{
  open("in");
  std::string a = exchange(frame(5, 0, 0, submit_body("4670123456", "12345", "hi")));
  EXPECT_EQ(hex(a), hex(frame(5, 1, 0, "\x01")));
  // E8 34 is "hi" in two septets: 0x68 takes the low bit of 0x69 as its top bit and gives E8, and
  // the remaining bits of 0x69 give 34. The body is therefore sound, and the refusal comes from
  // the absent LOGIN.
  a = exchange(frame(6, 0, 9, deliver_body("4670123456", "12345", 2, "\xE8\x34")));
  EXPECT_EQ(hex(a), hex(frame(6, 1, 9, "\x01")));
  EXPECT_EQ(take("out"), nullptr) << "nothing was queued";
}

TEST_F(OisSession, SubmitIsQueuedAndAnsweredWithItsId)
{
  open("in");
  login("alice", "secret");
  // GSM codes: "a", "@" (0) and the euro (escape 0x1B 0x65).
  std::string text("a\0b\x1B\x65", 5);
  std::string a = exchange(frame(3, 0, 0, submit_body("4670123456", "12345", text, 0, 0x08, 1)));
  // The 19 bytes of body are RESULT, four bytes of SMSCREFNO and 14 characters of time.
  ASSERT_EQ(a.size(), 10u + 19u) << hex(a);
  EXPECT_EQ(hex(a.substr(0, 10)), hex(frame(3, 1, 0, std::string(19, 'x')).substr(0, 10)));
  EXPECT_EQ(a[10], '\0') << "RESULT 0";
  EXPECT_EQ(a.substr(15), "00000000000000");
  // The reference is put together low byte first. The cast in front of the last shift keeps a byte
  // of 0x80 or more out of the sign bit of an int.
  uint32_t ref = (unsigned char)a[11] | (unsigned char)a[12] << 8 | (unsigned char)a[13] << 16 |
                 (uint32_t)(unsigned char)a[14] << 24;
  QE *qe = take("out");
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(ref, (uint32_t)qe_id_i(qe)) << "SMSCREFNO is the new message's id";
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DESTADDR), "4670123456");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), "12345");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_USERNAME), "alice");
  int len = 0;
  // The text has a NUL at its second place, so it is fetched with its length; the plain getter
  // would show only "a".
  const char *got = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(hex(std::string(got, (size_t)len)), hex(text));
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, 0), CHARCODE_GSM7);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DLR, 0), 1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, 0), 0) << "PRIORITY 1 is a normal message";
  qe_free2(qe, 0);
}

// A DELIVERSM from a client: unpacked from septets, unescaped, its header
// taken from the front; DESTADDRTON 1 gives the destination's TON 1.
TEST_F(OisSession, DeliverIsUnpackedAndUnescaped)
{
  open("in");
  login("alice", "secret");
  std::string udh("\x05\x00\x03\x07\x02\x01", 6);
  std::string raw = udh + "caf\xE9\n";
  vbuf_t esc;
  vbuf_init0(&esc);
  ois_encode_message(reinterpret_cast<const unsigned char *>(raw.data()), (int)raw.size(), &esc);
  // Escaping turns the six header bytes into 12 characters, "caf" stays 3, and 0xE9 and the
  // newline take 2 each, 19 in all. Packed, that is 133 bits or 17 octets.
  std::string packed(GSM_PACKED_OCTETS(esc.len, 0), '\0');
  gsm_encode2(esc.ptr, reinterpret_cast<unsigned char *>(packed.data()), (int)esc.len, 0);
  // DCS 4: 8-bit data, kept byte for byte.
  std::string body = deliver_body("4670123456", "12345", (int)esc.len, packed, 3, 4);
  vbuf_freeptr(&esc);
  std::string a = exchange(frame(4, 0, 9, body));
  EXPECT_EQ(hex(a), hex(frame(4, 1, 9, std::string(1, '\0'))));
  QE *qe = take("out");
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTADDRTON, -1), 1);
  int len = 0;
  const char *udhopt = qe_option_get2(qe, YRP_KEY_ORIGINAL_UDH, &len);
  ASSERT_NE(udhopt, nullptr);
  EXPECT_EQ(hex(std::string(udhopt, (size_t)len)), hex(udh));
  const char *msg = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  ASSERT_NE(msg, nullptr);
  // Five bytes are left: c, a, f, 0xE9 and the newline. The header has moved to its own option and
  // is no longer part of the message.
  EXPECT_EQ(len, 5) << hex(std::string(msg, (size_t)len));
  qe_free2(qe, 0);
}

// Operations that do not hold together are refused with RESULT 3 and
// the session goes on; a request not handled gets RESULT 1.
TEST_F(OisSession, RefusalsAndUnknownOperations)
{
  open("in");
  login("alice", "secret");
  std::string rest = std::string("\x02", 1) + le(7, 4) + "\x01" + address("1") + std::string(7, '\0');
  // Each row has its own transaction number, which must come back in the answer. SMTEXTSIZEC 200
  // would need 175 octets where 10 are present, and the header row announces 9 bytes with only 2
  // after it. EXTSUBMITSM is refused as a request, although its result is understood by the
  // parser.
  struct {
    const char *what;
    std::string wire;
    std::string answer;
  } cases[] = {
      {"address length 0", frame(11, 0, 0, std::string(1, '\0') + rest), frame(11, 1, 0, "\x03")},
      {"address length 1", frame(12, 0, 0, std::string("\x01\x91", 2) + rest), frame(12, 1, 0, "\x03")},
      {"address past the body", frame(13, 0, 0, "\x30\x91\x01" "123"), frame(13, 1, 0, "\x03")},
      {"SMTEXTSIZEC 200 over 10 bytes", frame(14, 0, 9, deliver_body("46701", "12345", 200, std::string(10, 'A'))),
       frame(14, 1, 9, "\x03")},
      {"text length past the body",
       frame(15, 0, 0, submit_body("1", "2", "hello").substr(0, 20) + "\x0A" + "hello"),
       frame(15, 1, 0, "\x03")},
      {"a header running past the text", frame(16, 0, 0, submit_body("1", "2", "\x09" "ab", 0, 0x0A)),
       frame(16, 1, 0, "\x03")},
      {"ENQUIRESM", frame(17, 0, 5, "xyz"), frame(17, 1, 5, "\x01")},
      {"an unknown operation", frame(18, 0, 42, ""), frame(18, 1, 42, "\x01")},
      {"EXTSUBMITSM", frame(19, 0, 15, submit_body("1", "2", "hi")), frame(19, 1, 15, "\x01")},
  };
  // The rows run over one session, so each answer also shows that the refusal before it did not
  // end the connection.
  for (const auto &k : cases)
    EXPECT_EQ(hex(exchange(k.wire)), hex(k.answer)) << k.what;
  EXPECT_EQ(take("out"), nullptr) << "nothing was queued";
}

// A header and a body that arrive in pieces are kept until whole: a read
// that runs out of time loses no byte.
TEST_F(OisSession, AnOperationInPiecesIsKeptUntilWhole)
{
  open("in");
  std::string wire = frame(21, 0, 13, "\x05" "alice" "secret");
  size_t from = 0;
  // The cuts fall inside the transaction number, just before the two length bytes, and two bytes
  // into the body. The whole frame is 10 + 1 + 5 + 6 = 22 bytes, so 10 remain for the last write.
  for (size_t cut : {3u, 8u, 12u}) {
    ASSERT_EQ(write(peer, wire.data() + from, cut - from), (ssize_t)(cut - from));
    from = cut;
    EXPECT_EQ(read_one(1), -1) << "nothing whole after " << cut << " bytes";
  }
  ASSERT_EQ(write(peer, wire.data() + 12, wire.size() - 12), (ssize_t)(wire.size() - 12));
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(hex(answer()), hex(frame(21, 1, 13, std::string(1, '\0'))));
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
}

TEST_F(OisSession, AHeaderThatStartsNoOperationEndsTheSession)
{
  open("in");
  std::string wire = frame(1, 7, 0, "");
  ASSERT_EQ(write(peer, wire.data(), wire.size()), (ssize_t)wire.size());
  // The third header value is 7, neither a request (0) nor a result (1). The reader returns -2 for
  // this, as against the -1 of an operation that is still incomplete.
  EXPECT_EQ(read_one(), -2);
  EXPECT_EQ(answer(), "");
}

TEST_F(OisSession, OutgoingLogin)
{
  open("out", "", "USERNAME=gw\nPASSWORD=abcdef\n");
  ASSERT_EQ(ois_login(ct, nullptr), 0);
  ASSERT_EQ(written.size(), 1u);
  // The first four bytes are left out because the driver picks the transaction number itself.
  EXPECT_EQ(hex(written[0].substr(4)), hex(frame(0, 0, 13, "\x02" "gwabcdef").substr(4)));
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  // The centre's answer binds the session.
  uint32_t trn = (unsigned char)written[0][0];
  std::string resp = frame(trn, 1, 13, std::string(1, '\0'));
  ASSERT_EQ(write(peer, resp.data(), resp.size()), (ssize_t)resp.size());
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
}

TEST_F(OisSession, OutgoingLoginRefused)
{
  open("out", "", "USERNAME=gw\nPASSWORD=xyz\n");
  ASSERT_EQ(ois_login(ct, nullptr), 0);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(hex(written[0].substr(4)), hex(frame(0, 0, 13, "\x02" "gwxyz   ").substr(4)));
  std::string resp = frame((unsigned char)written[0][0], 1, 13, "\x04");
  ASSERT_EQ(write(peer, resp.data(), resp.size()), (ssize_t)resp.size());
  EXPECT_EQ(read_one(), 0);
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  // The centre's RESULT is kept as the reason of the failure.
  EXPECT_EQ(cc->reason, 4);
}

TEST_F(OisSession, WithoutUserNameBoundAtOnce)
{
  open("out");
  ASSERT_EQ(ois_login(ct, nullptr), 0);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
}

TEST_F(OisSession, OutgoingBuilders)
{
  open("out", "", "", KJOTHREADSTATE_BOUND);
  // SMSCOP 3 sends nothing.
  qepdu_t *p = pdu("hi");
  qe_option_replaceint(p->qe, YRP_KEY_SMSCOP, 3);
  EXPECT_EQ(ois_send(ct, p), -1);
  EXPECT_TRUE(written.empty());
  // The entry is remembered before the PDU goes, because p->qe cannot be read afterwards. ois_send
  // returned -1 and did not take the PDU, so the test frees both.
  QE *qe = p->qe;
  qepdu_free(p);
  qe_free2(qe, 0);

  // A submission: SMEREFNO is the id without its top bit, DUPMSGBEHAVIOR 2,
  // a report asked for is STATUSREPORTREQ 255, the text as it is.
  p = pdu("hello");
  p->dlr = 1;
  qe = p->qe;
  int64_t id = qe_id_i(qe);
  ASSERT_EQ(ois_send(ct, p), 0);
  ASSERT_EQ(written.size(), 1u);
  Op o;
  ASSERT_EQ(o.parse(written[0]), 0);
  EXPECT_EQ(o.op.header.quz_op, OIS_OP_SUBMITSM);
  EXPECT_EQ(str(o.op.msisdn), "4670123456");
  EXPECT_EQ(str(o.op.orig_addr), "12345");
  EXPECT_EQ(str(o.op.sm_text), "hello");
  EXPECT_EQ(o.op.sm_text_size_c, 5);
  EXPECT_EQ(o.op.status_report_request, 255);
  // These two are read from the option list, since the parser does not put them into members.
  EXPECT_EQ(yrp_oh_getint(o.op.oh, OIS_KEY_DUPMSGBEHAVIOR, -1), 2);
  EXPECT_EQ((uint32_t)yrp_oh_getint(o.op.oh, OIS_KEY_SMEREFNO, -1), (uint32_t)id & 0x7fffffffu);
  EXPECT_EQ(o.op.priority, 1);
  qe_free2(qe, 0);

  // An empty message is not sent.
  written.clear();
  p = pdu("");
  qe = p->qe;
  // A PDU refused with 11 stays with the caller, as it does with -1.
  EXPECT_EQ(ois_send(ct, p), 11);
  EXPECT_TRUE(written.empty());
  qepdu_free(p);
  qe_free2(qe, 0);
}

TEST_F(OisSession, DeliverToAClient)
{
  open("in", "", "", KJOTHREADSTATE_BOUND);
  std::string text = std::string("x\n\xE9\xFF", 4);
  qepdu_t *p = pdu(text, CHARCODE_8BIT);
  QE *qe = p->qe;
  qe_option_replaceint(qe, YRP_KEY_SMSCOP, 1);
  ASSERT_EQ(ois_send(ct, p), 0);
  ASSERT_EQ(written.size(), 1u);
  Op o;
  ASSERT_EQ(o.parse(written[0]), 0);
  EXPECT_EQ(o.op.header.quz_op, OIS_OP_DELIVERSM);
  EXPECT_EQ(o.op.sm_text_size_c, 7) << "x ^J `i ~~";
  EXPECT_EQ(o.op.additional_info, 1);
  EXPECT_STREQ(yrp_oh_get(o.op.oh, OIS_KEY_ACCEPTTIME), "00000000000000");
  char septets[32];
  // The record still holds packed octets, so the number of characters comes from SMTEXTSIZEC.
  // Seven septets are 49 bits and fill 7 octets.
  int n = gsm_decode2(reinterpret_cast<const unsigned char *>(o.op.sm_text.ptr), (int)o.op.sm_text.len, septets,
                      (int)sizeof septets, o.op.sm_text_size_c, 0);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::string(septets, 7), "x^J`i~~");
  qe_free2(qe, 0);

  // Its escaped text past 255 characters cannot be counted in one byte.
  written.clear();
  // Each newline takes two characters once escaped, so 130 of them make 260, although the message
  // itself is well under 255 bytes.
  p = pdu(std::string(130, '\n'), CHARCODE_8BIT);
  qe = p->qe;
  qe_option_replaceint(qe, YRP_KEY_SMSCOP, 1);
  EXPECT_EQ(ois_send(ct, p), 11);
  EXPECT_TRUE(written.empty());
  qepdu_free(p);
  qe_free2(qe, 0);
}

// OIS carries no reports: a report for a client is refused by the send
// slot, never written as a DELIVERSM the client would take for a message
// (whose text would be the report's first character).
TEST_F(OisSession, AReportIsNeverSentAsAMessage)
{
  open("in", "", "", KJOTHREADSTATE_BOUND);
  for (int type : {YRP_MSGTYPE_DLR, YRP_MSGTYPE_TUNNEL_DLR}) {
    SCOPED_TRACE(type);
    qepdu_t *p = pdu("id:1 sub:001 dlvrd:001 stat:DELIVRD");
    QE *qe = p->qe;
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, type);
    qe_option_replaceint(qe, YRP_KEY_SMSCOP, 1);
    // The refusal is 6 here, distinct from the 11 for a text that cannot be sent, and the PDU
    // again stays with the test.
    EXPECT_EQ(ois_send(ct, p), 6);
    EXPECT_TRUE(written.empty());
    qepdu_free(p);
    qe_free2(qe, 0);
  }
  // A message still goes as a DELIVERSM.
  qepdu_t *p = pdu("hi");
  QE *qe = p->qe;
  qe_option_replaceint(qe, YRP_KEY_SMSCOP, 1);
  ASSERT_EQ(ois_send(ct, p), 0);
  EXPECT_EQ(written.size(), 1u);
  qe_free2(qe, 0);
}

// The password shows as "***" in the PDU log, and no LOGIN frame is
// hex-dumped, in both roles and whatever the level.
TEST_F(OisSession, PasswordNeverReachesTheLogs)
{
  std::string dir = config_.dir() + "/logs";
  std::filesystem::create_directories(dir);
  int saved = xloglevel;
  open("in", "LOGPDU=1\n", "LOGPDU=1\nUSERNAME=gw\nPASSWORD=gwpass\n");
  // The fixture's session is the incoming one, so the outgoing role gets a thread record built by
  // hand. It is brought up to date before use and freed below, before the base fixture goes.
  connectorchild_t *out = connector_getchild(connector_getbyname("out"), 0);
  ASSERT_NE(out, nullptr);
  connectorthread_t *client = connectorthread_create(out, CT_ROLE_SENDER);
  ct_update(client);
  quztest::captured(dir, [&] {
    xloglevel = 9;
    cc->connector->loglevel = 9;
    out->connector->loglevel = 9;
    login("alice", "secret");
    // The result is not checked because this instance has no connection from the fixture. The
    // writer records the frame before it writes, so the check on written.back() holds regardless.
    ois_login(client, nullptr);
  });
  connectorthread_free(client);
  // The level is global to the process and would otherwise stay at 9 for later tests.
  xloglevel = saved;
  ASSERT_FALSE(written.empty());
  EXPECT_NE(written.back().find("gwpass"), std::string::npos) << "the centre gets the password";
  std::string all = quztest::logs_in(dir);
  EXPECT_NE(all.find("PASSWORD:***"), std::string::npos) << all;
  EXPECT_NE(all.find("USERNAME:alice"), std::string::npos) << all;
  // Each password is looked for as plain text, as unbroken hex and as the start of a spaced hex
  // dump, so a dump in either style is noticed as well.
  for (const char *secret : {"secret", "gwpass", "736563726574", "677770617373", "73 65 63", "67 77 70"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
}

} // namespace

namespace {

// Before the session has a state nothing is windowed: the frame goes
// straight to the connection through its write lock.
TEST_F(OisSession, WithoutAStateFramesAreWrittenAtOnce)
{
  open("out", "", "USERNAME=gw\nPASSWORD=secret\n", KJOTHREADSTATE_NULL);
  // This has to come after open, since SetUp installed the test's writer. With no writer set, the
  // frame can reach the peer only by the driver's own path.
  ois_set_writer(nullptr);
  ASSERT_EQ(ct->state, KJOTHREADSTATE_NULL);
  ASSERT_EQ(ois_login(ct, nullptr), 0);
  std::string got = answer();
  EXPECT_EQ(hex(got.substr(4)), hex(frame(0, 0, 13, "\x02" "gwsecret").substr(4)));
  EXPECT_TRUE(written.empty()) << "nothing went through the window's writer";
}

} // namespace

namespace {

// OIS has a login, a send and a read slot; no keep-alive, logout or poll.
TEST_F(OisSession, DriverSlots)
{
  open("out");
  connector_t *c = cc->connector;
  // The slots are compared by address, so replacing a function or filling an empty slot shows up
  // here.
  EXPECT_EQ(connector_driver(c)->login, ois_login);
  EXPECT_EQ(connector_driver(c)->send, ois_send);
  EXPECT_EQ(connector_driver(c)->readoperation, ois_readop);
  EXPECT_EQ(connector_driver(c)->keepalive, nullptr);
  EXPECT_EQ(connector_driver(c)->logout, nullptr);
  EXPECT_EQ(connector_driver(c)->pollreceive, nullptr);
}

} // namespace
