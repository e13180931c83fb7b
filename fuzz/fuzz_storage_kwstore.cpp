// Stored correlation-store values: the complete entries of a value are
// written back and read again to the same bytes.
#include "fuzz_support.h"

#include "kwstore.h"
#include "storage.h"

namespace {

std::string pack(pbuf_t *entries)
{
  quzfuzz::Buf b;
  for (int i = 0; i < pbuf_size(entries); i++)
    storage_pack_kwentry(&b, static_cast<const kwentry_t *>(pbuf_getat(entries, i)));
  return b.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string in = quzfuzz::text(data, size);
  quzfuzz::Buf key;
  vbuf_append(&key, "k1");
  pbuf_t *entries = storage_unpack_kwstore_entries(in.data(), (int)in.size(), &key.v);
  if (entries != nullptr) {
    std::string first = pack(entries);
    pbuf_t *again = storage_unpack_kwstore_entries(first.data(), (int)first.size(), &key.v);
    FUZZ_CHECK(first.empty() ? again == nullptr : again != nullptr);
    if (again != nullptr) {
      FUZZ_CHECK(pbuf_size(again) == pbuf_size(entries));
      FUZZ_CHECK(pack(again) == first);
      pbuf_free(again);
    }
    pbuf_free(entries);
  }
  return 0;
}
