/*
 * ucp_test_util.h - what the UCP tests share: frames built from their data
 * part with LEN and checksum counted here, independently of the codec.
 */
#ifndef QUZ_TEST_UCP_TEST_UTIL_H
#define QUZ_TEST_UCP_TEST_UTIL_H

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

namespace ucptest {

/* STX, "TT/LLLLL/O/OT/", data, checksum, ETX. */
inline std::string frame(int trn, char o_r, int operation, const std::string &data)
{
  char head[32];
  snprintf(head, sizeof head, "%02d/%05zu/%c/%02d/", trn, data.size() + 16, o_r, operation);
  std::string body = std::string(head) + data;
  unsigned sum = 0;
  for (unsigned char ch : body)
    sum += ch;
  char check[3];
  snprintf(check, sizeof check, "%02X", sum & 0xFF);
  return "\x02" + body + check + "\x03";
}

/* The data part of an operation 50 to 59: its 33 positions, those given
 * filled (position from 1), each followed by "/". */
inline std::string op5x(std::initializer_list<std::pair<int, std::string>> fields)
{
  std::string out;
  for (int pos = 1; pos <= 33; pos++) {
    for (const auto &f : fields)
      if (f.first == pos)
        out += f.second;
    out += '/';
  }
  return out;
}

/* The frame without STX and ETX (what decode_emimsg takes). */
inline std::string inner(const std::string &framed)
{
  return framed.substr(1, framed.size() - 2);
}

/* Hexadecimal upper-case text of bytes. */
inline std::string hexof(const std::string &bytes)
{
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

} // namespace ucptest

#endif
