// Stored queue-entry records, as the store loads them into a new entry:
// a record read and written back reads and writes again to the same
// bytes. The one exception is a record that unsets a number a new entry
// has by default (an empty text for it): the next load gives the default
// back, so only from then on must the bytes stay the same.
#include "fuzz_support.h"

#include "queuetype.h"
#include "storage.h"

#include <set>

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

std::set<int> keys_of(const std::string &record)
{
  std::set<int> keys;
  const char *p = record.data(), *end = p + record.size();
  while (p != nullptr && p < end) {
    yrp_option_t *o = nullptr;
    p = storage_extractoption(p, end, &o);
    if (o != nullptr)
      keys.insert(o->key);
    yrp_option_free(o);
  }
  return keys;
}

std::set<int> default_keys;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  std::string fresh;
  if (!reload("", &fresh))
    abort();
  default_keys = keys_of(fresh);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string first, second, third;
  if (!reload(quzfuzz::text(data, size), &first))
    return 0;
  FUZZ_CHECK(reload(first, &second));
  std::set<int> keys = keys_of(first);
  bool defaults_kept = true;
  for (int k : default_keys)
    defaults_kept = defaults_kept && keys.count(k) != 0;
  if (defaults_kept) {
    FUZZ_CHECK(second == first);
  } else {
    FUZZ_CHECK(reload(second, &third));
    FUZZ_CHECK(third == second);
  }
  return 0;
}
