// Stored connector state: a record that reads is written back and read
// again to the same state.
#include "fuzz_support.h"

#include "storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string in = quzfuzz::text(data, size);
  connectorstate_t state = {0};
  if (storage_unpack_connectorstate(in.data(), (int)in.size(), &state) == 0) {
    quzfuzz::Buf b;
    storage_pack_connectorstate(&b, &state);
    connectorstate_t again = {0};
    FUZZ_CHECK(storage_unpack_connectorstate(b.v.ptr, (int)b.v.len, &again) == 0);
    FUZZ_CHECK(again.flags == state.flags);
  }
  return 0;
}
