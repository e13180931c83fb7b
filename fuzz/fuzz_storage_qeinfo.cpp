// Stored message-status records: a record that reads is written back and
// read again to the same bytes.
#include "fuzz_support.h"

#include "qeinfo.h"
#include "storage.h"

namespace {

std::string pack(const qeinfo_t *info)
{
  quzfuzz::Buf b;
  storage_pack_qeinfo(&b, info);
  return b.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string in = quzfuzz::text(data, size);
  qeinfo_t info;
  qeinfo_init(&info);
  if (storage_unpack_qeinfo(&info, in.data(), (int)in.size()) == 0) {
    std::string first = pack(&info);
    qeinfo_t again;
    qeinfo_init(&again);
    FUZZ_CHECK(storage_unpack_qeinfo(&again, first.data(), (int)first.size()) == 0);
    FUZZ_CHECK(pack(&again) == first);
    qeinfo_destroy(&again);
  }
  qeinfo_destroy(&info);
  return 0;
}
