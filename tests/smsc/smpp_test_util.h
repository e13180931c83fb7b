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
#include "hex.h"

namespace smpptest {

using quztest::hex;
using quztest::unhex;

/* A PDU from its words after command_length and its body. */
inline std::vector<uint8_t> frame(const std::string &rest)
{
  std::vector<uint8_t> tail = unhex(rest);
  uint32_t n = (uint32_t)tail.size() + 4;
  std::vector<uint8_t> out = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
  // Room made first: GCC 12 otherwise warns (wrongly) about the copy
  // inside the vector's growth path.
  out.reserve(out.size() + tail.size());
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
