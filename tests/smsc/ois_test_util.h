/*
 * ois_test_util.h - what the OIS tests share: frames written from their
 * definition (the little-endian header computed here, not by the codec)
 * and the pieces of a body.
 */
#ifndef QUZ_TEST_OIS_TEST_UTIL_H
#define QUZ_TEST_OIS_TEST_UTIL_H

#include <cstdint>
#include <string>

namespace oistest {

inline std::string le(uint32_t v, int size)
{
  std::string s;
  for (int i = 0; i < size; i++)
    s += (char)((v >> (8 * i)) & 0xff);
  return s;
}

/* A whole frame: header and body. */
inline std::string frame(uint32_t trn, int result, int operation, const std::string &body)
{
  return le(trn, 4) + (char)result + (char)operation + std::string(2, '\0') + le((uint32_t)body.size(), 2) + body;
}

/* An address element: length, TON byte, NPI byte, characters. */
inline std::string address(const std::string &digits, int tonbyte = 0x91, int npi = 1)
{
  return std::string(1, (char)(digits.size() + 2)) + (char)tonbyte + (char)npi + digits;
}

/* A SUBMITSM body with the text as given (raw bytes), no validity. */
inline std::string submit_body(const std::string &dest, const std::string &orig, const std::string &text,
                               int dcs = 0, int options = 0x08, int srr = 0)
{
  return address(dest) + (char)2 + le(7, 4) + (char)1 + address(orig) + (char)0 + (char)dcs + (char)srr +
         (char)0 + (char)options + (char)text.size() + (char)text.size() + text + le(0, 2);
}

/* A DELIVERSM body: packed text with its septet count. */
inline std::string deliver_body(const std::string &dest, const std::string &orig, int septets,
                                const std::string &packed, int info = 1, int dcs = 0)
{
  return address(dest) + le(99, 4) + address(orig) + (char)dcs + (char)0 + (char)info + (char)septets +
         (char)packed.size() + packed + std::string(14, '0') + std::string(14, '0');
}

inline std::string hex(const std::string &bytes)
{
  static const char *d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

} // namespace oistest

#endif
