// Stored address-pool sessions: a record that reads is written back and
// read again to the same bytes.
#include "fuzz_support.h"

#include "storage.h"

namespace {

std::string pack(const satentry_t *e, const vbuf_t *dest, const vbuf_t *pool)
{
  quzfuzz::Buf b;
  storage_pack_sat(&b, e, dest, pool);
  return b.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string in = quzfuzz::text(data, size);
  quzfuzz::Buf pool, dest;
  satentry_t *e = storage_unpack_sat(in.data(), (int)in.size(), &pool, &dest);
  if (e != nullptr) {
    std::string first = pack(e, &dest, &pool);
    quzfuzz::Buf pool2, dest2;
    satentry_t *again = storage_unpack_sat(first.data(), (int)first.size(), &pool2, &dest2);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(pack(again, &dest2, &pool2) == first);
    satentry_free(again);
    satentry_free(e);
  }
  return 0;
}
