// User data headers from peers: a header that parses is written back
// within the limit, that header parses again, and writing it once more
// gives the same bytes.
#include "fuzz_support.h"

#include "udh.h"

namespace {

std::string generate(const udh_t *u)
{
  quzfuzz::Buf b;
  udh_generate(u, &b);
  return b.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  int consumed = -1;
  udh_t *u = udh_parse(nullptr, data, &consumed, (int)size);
  if (u == nullptr)
    return 0;
  FUZZ_CHECK(consumed >= 1 && (size_t)consumed <= size && consumed == data[0] + 1);
  u->flags = UDH_FLAG_CONCAT_ALWAYS;
  std::string first = generate(u);
  FUZZ_CHECK(first.size() <= UDH_MAXLEN);
  if (!first.empty()) {
    FUZZ_CHECK((uint8_t)first[0] == first.size() - 1);
    int used = 0;
    udh_t *back = udh_parse(udh_create(UDH_FLAG_CONCAT_ALWAYS), first.data(), &used, (int)first.size());
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(used == (int)first.size());
    FUZZ_CHECK(generate(back) == first);
    udh_free(back);
  }
  udh_free(u);
  return 0;
}
