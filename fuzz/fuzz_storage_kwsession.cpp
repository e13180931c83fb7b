// Stored keyword sessions: a record that reads is written back and read
// again to the same bytes.
#include "fuzz_support.h"

#include "kwsession.h"
#include "storage.h"

namespace {

std::string pack(const kwsession_t *s)
{
  quzfuzz::Buf b;
  storage_pack_kwsession(&b, s);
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
  kwsession_t *s = storage_unpack_kwsession(in.data(), (int)in.size());
  if (s != nullptr) {
    std::string first = pack(s);
    kwsession_t *again = storage_unpack_kwsession(first.data(), (int)first.size());
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(pack(again) == first);
    kwsession_free2(again, 0);
    kwsession_free2(s, 0);
  }
  return 0;
}
