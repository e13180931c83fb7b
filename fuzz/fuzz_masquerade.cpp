// Masquerading of addresses: demasquerade reads addresses from peers and
// never writes beyond the room it is given; a digit string masqueraded and
// demasqueraded with the same key comes back unchanged.
#include "fuzz_support.h"

#include "textrules.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::Reader r(data, size);
  char key[6] = {};
  int keylen = r.byte() % 6;
  for (int i = 0; i < keylen; i++)
    key[i] = (char)(r.byte() | 1); // no NUL inside the key
  const unsigned room = r.byte();
  std::string in(reinterpret_cast<const char *>(r.p), r.left);

  // Exactly the room asked for, so that ASan sees any overrun.
  std::vector<char> out(room > 0 ? room : 1);
  unsigned n = room;
  int rc = demasquerade(key, in.data(), (int)in.size(), out.data(), &n);
  FUZZ_CHECK(rc == 0 || rc == -2);
  FUZZ_CHECK(n <= room);
  n = room;
  rc = masquerade(key, in.data(), (int)in.size(), out.data(), &n);
  FUZZ_CHECK(rc == 0 || rc == -2 || rc == -3);
  FUZZ_CHECK(n <= room);

  // Digits only: the round trip restores them, leading zeros included.
  std::string digits;
  for (char ch : in)
    digits.push_back((char)('0' + (unsigned char)ch % 10));
  if (digits.size() > 200)
    digits.resize(200);
  std::vector<char> m(10 * (digits.size() / 9 + 1) + 1);
  unsigned mlen = (unsigned)m.size();
  FUZZ_CHECK(masquerade(key, digits.data(), (int)digits.size(), m.data(), &mlen) == 0);
  FUZZ_CHECK(mlen == (digits.empty() ? 0 : 10 * ((digits.size() + 8) / 9) + 1));
  std::vector<char> back(digits.size() + 1);
  unsigned blen = (unsigned)digits.size();
  FUZZ_CHECK(demasquerade(key, m.data(), (int)mlen, back.data(), &blen) == 0);
  FUZZ_CHECK(std::string(back.data(), blen) == digits);
  return 0;
}
