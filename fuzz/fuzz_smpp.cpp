// SMPP PDUs from peers: the body is parsed within its bounds (never past
// the bytes given), a refusal always names a status, and a PDU that parses
// encodes to bytes that parse again and encode to the same bytes.
#include "fuzz_support.h"

#include <cstring>
#include <vector>

#include "smpp.h"

namespace {

struct Rec {
  smpp_op_t op;
  Rec() { smpp_op_init(&op, nullptr, 0); }
  ~Rec() { smpp_op_clear(&op); }
};

/* Parses header and body; the body sits in a block of its exact size
 * (plus the buffer's terminator) so that a read past it is caught. */
int parse(Rec &r, const uint8_t *pdu, size_t size, std::vector<char> &block)
{
  smpp_parse_header(pdu, &r.op.header);
  size_t body = size - 16;
  block.assign(body + 1, 0);
  vbuf_initbuf(&r.op.data, block.data(), (int)block.size());
  vbuf_append2(&r.op.data, pdu + 16, (int)body);
  return smpp_parse_data(nullptr, &r.op);
}

std::string encode(Rec &r)
{
  quzfuzz::Buf out;
  smpp_op_encode(&r.op, &out, 34);
  return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 16 || size > 16 + 4096)
    return 0;
  Rec r;
  std::vector<char> block;
  int rc = parse(r, data, size, block);
  if (rc != 0) {
    FUZZ_CHECK(r.op.parse_status != 0);
    return 0;
  }
  std::string first = encode(r);
  FUZZ_CHECK(first.size() >= 16);
  Rec again;
  std::vector<char> block2;
  FUZZ_CHECK(parse(again, reinterpret_cast<const uint8_t *>(first.data()), first.size(), block2) == 0);
  FUZZ_CHECK(encode(again) == first);
  return 0;
}
