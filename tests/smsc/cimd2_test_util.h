/*
 * cimd2_test_util.h - what the CIMD2 tests share: frames written from
 * their definition (the checksum computed here, not by the codec) and the
 * value of a parameter in a frame.
 */
#ifndef QUZ_TEST_CIMD2_TEST_UTIL_H
#define QUZ_TEST_CIMD2_TEST_UTIL_H

#include <cstdio>
#include <string>

namespace cimd2test {

/* A frame of operation code and packet number around its parameters;
 * smsci gives the text framing. */
inline std::string frame(int code, int trn, const std::string &params, bool smsci = false)
{
  char head[32];
  if (smsci) {
    snprintf(head, sizeof head, "<%d:%d\t", code, trn);
    return head + params + "\r\n";
  }
  snprintf(head, sizeof head, "\x02%02d:%03d\t", code, trn);
  std::string s = head + params;
  unsigned sum = 0;
  for (unsigned char ch : s)
    sum += ch;
  char cs[3];
  snprintf(cs, sizeof cs, "%02X", sum % 256);
  return s + cs + "\x03";
}

/* The value of parameter no ("021") in a frame, or "". */
inline std::string param(const std::string &f, const char *no)
{
  size_t at = f.find(std::string("\t") + no + ":");
  if (at == std::string::npos)
    return "";
  at += 5;
  return f.substr(at, f.find('\t', at) - at);
}

} // namespace cimd2test

#endif
