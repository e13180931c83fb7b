// Fuzz target: the judgement of a provider's reply by an outgoing HTTP
// connector. The first two bytes choose the subprotocol and the batch size,
// the next two the HTTP status; the rest is the body. Whatever the body, a
// judged reply keeps a status, the HLR fields stay within their room, and
// the same reply judged twice ends the same way.
#include "fuzz_support.h"
#include "http_out.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string str(const vbuf_t *b) { return std::string(vbuf_notnull(b), (size_t)vbuf_length(b)); }

struct Outcome {
  int result, status;
  std::string hlr[5];
};

Outcome judge(int subprotocol, int mpr, int status, const uint8_t *body, size_t len)
{
  http_response_t *res = http_response_create();
  res->status = status;
  vbuf_append2(res->data, reinterpret_cast<const char *>(body), (int)len);
  Outcome o;
  o.result = http_judge_response(nullptr, subprotocol, mpr, res);
  o.status = res->status;
  const vbuf_t *fields[] = {&res->hlrstatus, &res->id, &res->msc, &res->mcc, &res->mnc};
  for (int i = 0; i < 5; i++) {
    FUZZ_CHECK(vbuf_length(fields[i]) <= 255);
    o.hlr[i] = str(fields[i]);
  }
  http_response_destroy(res);
  return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 100000)
    return 0;
  quzfuzz::Reader r(data, size);
  int subprotocol = r.byte() % 10;
  int mpr = 1 + r.byte() % 4;
  int status = r.int16();
  Outcome a = judge(subprotocol, mpr, status, r.p, r.left);
  Outcome b = judge(subprotocol, mpr, status, r.p, r.left);
  FUZZ_CHECK(a.result == 0 || a.result == -1);
  FUZZ_CHECK(a.result == b.result && a.status == b.status);
  for (int i = 0; i < 5; i++)
    FUZZ_CHECK(a.hlr[i] == b.hlr[i]);
  return 0;
}
