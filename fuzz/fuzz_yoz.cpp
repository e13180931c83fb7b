// Fuzz target: the decoder of plugin-process messages, then the round
// trip: what it decoded encodes and decodes again, and from there on
// encoding and decoding change nothing (the first pass may drop entries
// that write nothing, leaving an empty map behind).
#include "yoz.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

/* Decodes and encodes again; NULL when the bytes do not decode. */
unsigned char *pass(const unsigned char *bytes, size_t size, size_t *out)
{
  yoz_data_t *d = yoz_deserialize(bytes, size);
  if (d == nullptr)
    return nullptr;
  unsigned char *b = yoz_serialize(d, out, 6);
  FUZZ_CHECK(b != nullptr);
  yoz_data_free(d);
  return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  size_t n1 = 0, n2 = 0, n3 = 0;
  unsigned char *b1 = pass(data, size, &n1);
  // Whatever decoded once decodes again: a text field read from a byte
  // string that is not UTF-8 goes back as a byte string, never as an
  // invalid text string.
  unsigned char *b2 = b1 != nullptr ? pass(b1, n1, &n2) : nullptr;
  FUZZ_CHECK(b1 == nullptr || b2 != nullptr);
  unsigned char *b3 = b2 != nullptr ? pass(b2, n2, &n3) : nullptr;
  if (b2 != nullptr)
    FUZZ_CHECK(b3 != nullptr && n2 == n3 && memcmp(b2, b3, n2) == 0);
  free(b1);
  free(b2);
  free(b3);
  return 0;
}
