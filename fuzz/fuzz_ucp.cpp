// UCP/EMI records from peers, through the reader's steps: the 14 header
// characters after STX are parsed (a refusal is always a corrupt header),
// then the data part by the layout of its type, never past the bytes
// given. A record that parses encodes to a frame whose LEN counts it,
// which parses again and encodes to the same bytes.
#include "fuzz_support.h"

#include <cstring>
#include <string>
#include <vector>

#include "ucp.h"

namespace {

struct Rec {
  ucp_op_t op;
  Rec() { ucp_op_init(&op, nullptr, 0); }
  ~Rec() { ucp_op_clear(&op); }
};

/* Header and data part as the reader hands them over; the data sits in a
 * block of its exact size so that a read past it is caught. */
int parse(Rec &r, const char *header, const char *data, size_t len, std::vector<char> &block)
{
  int rc = ucp_parse_header(nullptr, header, &r.op);
  if (rc != 0)
    return rc;
  block.assign(data, data + len);
  return ucp_parse_data(nullptr, &r.op, block.data(), (int)block.size());
}

std::string encode(Rec &r)
{
  quzfuzz::Buf out;
  ucp_op_encode(&r.op, &out.v, r.op.header.o_r == 'R' ? 1 : 0);
  return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < UCP_HEADER_LEN || size > UCP_HEADER_LEN + 4096)
    return 0;
  const char *bytes = reinterpret_cast<const char *>(data);
  Rec r;
  std::vector<char> block;
  int rc = parse(r, bytes, bytes + UCP_HEADER_LEN, size - UCP_HEADER_LEN, block);
  FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
  if (rc == -2)
    return 0;
  // A header that parses describes a whole record.
  FUZZ_CHECK(r.op.header.trn >= 0 && r.op.header.trn <= 99);
  if (rc != 0)
    return 0;
  // The type is taken as it comes (a response of a type we never sent is
  // only unmatched): only a two-digit type can be written again.
  int type = r.op.header.operation;
  if (type < 0 || type > 99)
    return 0;
  // Types 50 and 59 are read but never written.
  if (r.op.header.o_r != 'R' && (type == 50 || type == 59))
    return 0;
  std::string first = encode(r);
  FUZZ_CHECK(first.size() >= 1 + UCP_MIN_LEN + 1);
  FUZZ_CHECK(first.front() == UCP_STX && first.back() == UCP_ETX);
  FUZZ_CHECK((size_t)atoi(first.substr(4, 5).c_str()) == first.size() - 2);
  Rec again;
  std::vector<char> block2;
  std::string inner = first.substr(1 + UCP_HEADER_LEN, first.size() - 1 - UCP_HEADER_LEN - 3);
  if (first.size() - 2 > UCP_MAX_LEN)
    return 0;
  FUZZ_CHECK(parse(again, first.data() + 1, inner.data(), inner.size(), block2) == 0);
  FUZZ_CHECK(encode(again) == first);
  return 0;
}
