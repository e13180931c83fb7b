/*
 * smpp_test_util.h - what the SMPP tests share: PDUs written as hex words,
 * and user checks that let every address in and use no certificate or
 * service.
 */
#ifndef QUZ_TEST_SMPP_TEST_UTIL_H
#define QUZ_TEST_SMPP_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "../../server/accessuser_private.h"

namespace smpptest {

/* Bytes from hex digits; blanks between them are skipped. */
inline std::vector<uint8_t> unhex(const std::string &text)
{
  std::vector<uint8_t> out;
  std::string digits;
  for (char ch : text)
    if (ch != ' ')
      digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string hex(const std::vector<uint8_t> &bytes)
{
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

/* A PDU from its words after command_length and its body. */
inline std::vector<uint8_t> frame(const std::string &rest)
{
  std::vector<uint8_t> tail = unhex(rest);
  uint32_t n = (uint32_t)tail.size() + 4;
  std::vector<uint8_t> out = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

inline int ip_ok(const pbuf_t *, const quz_ipaddr_t *)
{
  return 1;
}
inline int no_cert(connectorchild_t *, vbuf_t *)
{
  return -1;
}
inline service_t *no_service(dbprofile_t *)
{
  return nullptr;
}
inline int no_perform(service_t *, connectorchild_t *, const char *, const char *, const vbuf_t *, vbuf_t *)
{
  return 28;
}
inline const accessuser_calls_t kCalls = {ip_ok, no_cert, no_service, no_perform};

} // namespace smpptest

#endif
