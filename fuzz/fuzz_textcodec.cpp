// The text decoders peers' data goes through (Base64, quoted-printable,
// hexadecimal, URL escapes), chosen by the first byte: each decodes any
// text without harm, and decodes its own encoding of any bytes back to
// those bytes.
#include "fuzz_support.h"

#include "xstring.h"
#include "xtime.h"

#include <vector>

namespace {

// What quoted-printable keeps of bytes: line ends become CRLF.
std::string crlf(const std::string &in)
{
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r'))
      out += '\r';
    out += in[i];
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const int which = data[0] % 4;
  std::string in = quzfuzz::text(data + 1, size - 1);
  quzfuzz::Buf decoded, encoded, back;
  switch (which) {
  case 0:
    xsfrom64(in.c_str(), &decoded);
    xsto64(in.data(), (int)in.size(), &encoded);
    xsfrom64(vbuf_tostring(&encoded.v), &back);
    FUZZ_CHECK(back.str() == in);
    break;
  case 1:
    xfromqp(in.c_str(), &decoded, 0);
    xfromqp(in.c_str(), &decoded, 1);
    xtoqp(in.data(), (int)in.size(), &encoded);
    xfromqp(vbuf_tostring(&encoded.v), &back, 0);
    FUZZ_CHECK(back.str() == crlf(in));
    break;
  case 2: {
    std::vector<char> out(in.size() / 2 + 1);
    int n = hex_decode2(in.c_str(), out.data(), (int)(in.size() & ~(size_t)1));
    FUZZ_CHECK(n == (int)(in.size() / 2));
    std::vector<char> hex(2 * in.size() + 1);
    hex_encode2(hex.data(), in.data(), (int)in.size());
    std::vector<char> again(in.size() + 1);
    FUZZ_CHECK(hex_decode2(hex.data(), again.data(), (int)(2 * in.size())) == (int)in.size());
    FUZZ_CHECK(std::string(again.data(), in.size()) == in);
    break;
  }
  default: {
    std::string copy = in;
    int n = unescape_url(copy.data(), (int)copy.size());
    FUZZ_CHECK(n >= 0 && n <= (int)in.size());
    vbuf_appendurldata2(&encoded, in.data(), (int)in.size());
    std::string text = encoded.str();
    n = unescape_url(text.data(), (int)text.size());
    FUZZ_CHECK(std::string(text.data(), (size_t)n) == in);
  }
  }
  return 0;
}
