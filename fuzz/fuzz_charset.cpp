// The text converters: the first byte picks the source and target codes
// of a conversion of the rest; then the round trips that lose nothing must
// give back what went in: valid UTF-8 through UCS-2, Latin-1 through UCS-2
// and UTF-8, and UCS-2 read once more after a trip through UTF-8.
#include "fuzz_support.h"

#include "xstring.h"

namespace {

const int codes[] = {CHARCODE_UNKNOWN, CHARCODE_GSM7, CHARCODE_8BIT, CHARCODE_LATIN1,
                     CHARCODE_UCS2,    CHARCODE_UTF8, CHARCODE_NUMERIC, 99};

std::string convert(const std::string &in, int from, int to)
{
  quzfuzz::Buf out;
  xstrcharset2(in.data(), (int)in.size(), from, to, &out);
  return out.str();
}

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool strict_utf8(const std::string &s)
{
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned c = p[i];
    int extra;
    uint32_t cp, min;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    for (int k = 1; k <= extra; k++) {
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const int from = codes[data[0] & 7], to = codes[(data[0] >> 3) & 7];
  std::string in = quzfuzz::text(data + 1, size - 1);
  convert(in, from, to);

  // UTF-8 -> UCS-2 -> UTF-8 keeps valid text (a leading mark excepted).
  if (strict_utf8(in) && in.compare(0, 3, "\xEF\xBB\xBF") != 0)
    FUZZ_CHECK(convert(convert(in, CHARCODE_UTF8, CHARCODE_UCS2), CHARCODE_UCS2, CHARCODE_UTF8) == in);

  // Latin-1 loses nothing through UCS-2 or UTF-8.
  FUZZ_CHECK(convert(convert(in, CHARCODE_LATIN1, CHARCODE_UCS2), CHARCODE_UCS2, CHARCODE_LATIN1) == in);
  FUZZ_CHECK(convert(convert(in, CHARCODE_LATIN1, CHARCODE_UTF8), CHARCODE_UTF8, CHARCODE_LATIN1) == in);

  // Whatever UCS-2 reads as, it reads as again after a trip through UTF-8,
  // but for U+FEFF at its start, which any reader takes as a mark.
  std::string utf8 = convert(in, CHARCODE_UCS2, CHARCODE_UTF8);
  while (utf8.compare(0, 3, "\xEF\xBB\xBF") == 0)
    utf8.erase(0, 3);
  FUZZ_CHECK(convert(convert(utf8, CHARCODE_UTF8, CHARCODE_UCS2), CHARCODE_UCS2, CHARCODE_UTF8) == utf8);

  char *shrunk = nullptr;
  int len = 0, code = 0;
  if (xstrshrink(in.data(), (int)in.size(), &shrunk, &len, from, &code) == 0)
    FUZZ_CHECK(shrunk != nullptr && len >= 0);
  kjo_free(shrunk);
  return 0;
}
