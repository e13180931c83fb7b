// Fuzz target: the decoder of plugin-process messages, then the round
// trip: what it decoded encodes, decodes again and encodes to the same
// bytes.
#include "yoz.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  yoz_data_t *first = yoz_deserialize(data, size);
  if (first == nullptr)
    return 0;
  size_t n1 = 0;
  unsigned char *b1 = yoz_serialize(first, &n1, 6);
  FUZZ_CHECK(b1 != nullptr);
  yoz_data_t *second = yoz_deserialize(b1, n1);
  FUZZ_CHECK(second != nullptr);
  size_t n2 = 0;
  unsigned char *b2 = yoz_serialize(second, &n2, 6);
  FUZZ_CHECK(b2 != nullptr && n1 == n2 && memcmp(b1, b2, n1) == 0);
  free(b1);
  free(b2);
  yoz_data_free(first);
  yoz_data_free(second);
  return 0;
}
