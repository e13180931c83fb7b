// OIS operations from peers: the body parser stays within the bytes
// given, and an operation that parses is written to bytes that parse and
// write again to the same bytes. The escaped form of a DELIVERSM text is
// 7-bit and reads back as the bytes it came from.
#include "fuzz_support.h"

#include <string>

#include "connector.h"
#include "ois.h"

namespace {

struct Rec {
  ois_op_t op;
  char store[512];
  Rec() { ois_op_init(&op, store, (int)sizeof store); }
  ~Rec() { ois_op_clear(&op); }
};

int parse(Rec &r, const std::string &s)
{
  if (s.size() < OIS_HEADER_SIZE)
    return -1;
  ois_parse_header(reinterpret_cast<const unsigned char *>(s.data()), &r.op.header);
  size_t len = s.size() - OIS_HEADER_SIZE;
  if ((size_t)r.op.header.datalen < len)
    len = (size_t)r.op.header.datalen;
  r.op.header.datalen = (int)len;
  vbuf_append2(&r.op.data, s.data() + OIS_HEADER_SIZE, (int)len);
  return ois_parse_data(nullptr, &r.op);
}

/* What the reader leaves in the option list goes to the members the
 * writer writes; a validity the writer does not write is dropped. */
void settle(Rec &r)
{
  ois_op_t &op = r.op;
  op.dup_msg_behavior = (uint8_t)yrp_oh_getint(op.oh, OIS_KEY_DUPMSGBEHAVIOR, 0);
  op.sme_ref_no = (uint32_t)yrp_oh_getint(op.oh, OIS_KEY_SMEREFNO, 0);
  op.sub_logical_sme_number = yrp_oh_getint(op.oh, OIS_KEY_SUBLOGICALSMENUMBER, 0);
  int len = 0;
  if (const char *t = yrp_oh_get2(op.oh, OIS_KEY_ACCEPTTIME, &len))
    vbuf_append2(&op.accept_time, t, len);
  if (const char *t = yrp_oh_get2(op.oh, OIS_KEY_INVOKETIME, &len))
    vbuf_append2(&op.invoke_time, t, len);
  if (op.vp_type != 2)
    op.vp_type = 0;
}

std::string encode(Rec &r)
{
  quzfuzz::Buf out;
  ois_encode_pdu(&r.op, &out);
  return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  if (size > 8192)
    return 0;
  std::string s = quzfuzz::text(data, size);
  Rec r;
  int code = -1;
  if (parse(r, s) == 0 && r.op.header.result <= 1) {
    code = r.op.header.quz_op;
    // An empty text or user name is read up to a zero byte, and a LOGIN
    // result of 255 (-1, none) is written as no RESULT: no fixed point.
    bool text_op = code == OIS_OP_SUBMITSM || code == OIS_OP_DELIVERSM;
    bool no_user = code == OIS_OP_LOGIN && r.op.username.len == 0;
    bool no_result = code == OIS_OP_LOGIN_RESP && r.op.result < 0;
    if ((!text_op || r.op.sm_text.len > 0) && !no_result && !no_user) {
      settle(r);
      std::string first = encode(r);
      Rec again;
      FUZZ_CHECK(parse(again, first) == 0);
      settle(again);
      FUZZ_CHECK(encode(again) == first);
    }
  }
  quzfuzz::Buf esc, back;
  ois_encode_message(data, (int)size, &esc);
  std::string e = esc.str();
  for (char ch : e)
    FUZZ_CHECK((unsigned char)ch < 128);
  ois_decode_message(e.data(), (int)e.size(), &back);
  FUZZ_CHECK(back.str() == s);
  // Decoding stops at a dangling escape and never reads past the input.
  quzfuzz::Buf any;
  ois_decode_message(s.data(), (int)s.size(), &any);
  FUZZ_CHECK(any.str().size() <= s.size());
  return 0;
}
