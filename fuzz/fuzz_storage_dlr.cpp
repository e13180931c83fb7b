// Stored delivery-report records: a record that reads is written back and
// read again to the same bytes.
#include "fuzz_support.h"

#include "storage.h"

namespace {

std::string pack(const dlr_t *d)
{
  quzfuzz::Buf b;
  storage_pack_dlr(&b, d);
  return b.str();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string in = quzfuzz::text(data, size);
  dlr_t *d = dlr_create();
  if (storage_unpack_dlr(d, in.data(), (int)in.size()) == 0) {
    std::string first = pack(d);
    dlr_t *again = dlr_create();
    FUZZ_CHECK(storage_unpack_dlr(again, first.data(), (int)first.size()) == 0);
    FUZZ_CHECK(pack(again) == first);
    dlr_free(again);
  }
  dlr_free(d);
  return 0;
}
