// Stored queue-entry records, as the store loads them into a new entry:
// once written back, a record reads and writes again to the same bytes.
// (The first write may differ from the record read: a number slot the
// record leaves empty is unset in the entry, and a new entry gives it its
// default again on the next load.)
#include "fuzz_support.h"

#include "queuetype.h"
#include "storage.h"

namespace {

// Loads the options into a new entry and writes them back without the
// status word; false when the record is refused.
bool reload(const std::string &record, std::string *out)
{
  QE *qe = qe_create_at(1700000000);
  bool ok = qe_unpack_options(qe, record.data(), (int)record.size()) == 0;
  if (ok) {
    quzfuzz::Buf b;
    storage_pack_qe(&b, qe);
    FUZZ_CHECK(b.v.len >= 4);
    *out = b.str().substr(4);
  }
  qe_free0(qe);
  return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string first, second, third;
  if (!reload(quzfuzz::text(data, size), &first))
    return 0;
  FUZZ_CHECK(reload(first, &second));
  FUZZ_CHECK(reload(second, &third));
  FUZZ_CHECK(third == second);
  return 0;
}
