// Punycode labels of mail domains: any label decodes or is refused, and a
// decoded label encodes to a text that decodes to the same characters.
#include "fuzz_support.h"

#include "xstring.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 1024)
    return 0;
  std::vector<punycode_uint> out(size + 1);
  std::vector<unsigned char> flags(size + 1);
  punycode_uint outlen = (punycode_uint)out.size();
  if (punycode_decode((punycode_uint)size, reinterpret_cast<const char *>(data), &outlen, out.data(),
                      flags.data()) != punycode_success)
    return 0;
  FUZZ_CHECK(outlen <= out.size());
  std::vector<char> text(4 * size + 64);
  punycode_uint textlen = (punycode_uint)text.size();
  if (punycode_encode(outlen, out.data(), nullptr, &textlen, text.data()) != punycode_success)
    return 0;
  std::vector<punycode_uint> again(textlen + 1);
  punycode_uint againlen = (punycode_uint)again.size();
  FUZZ_CHECK(punycode_decode(textlen, text.data(), &againlen, again.data(), nullptr) == punycode_success);
  FUZZ_CHECK(againlen == outlen);
  FUZZ_CHECK(std::equal(out.begin(), out.begin() + outlen, again.begin()));
  return 0;
}
