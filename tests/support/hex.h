/*
 * hex.h - bytes written as hex digits, the way the tests write their
 * fixtures (PDUs, stored records, digests) and show what came out.
 */
#ifndef QUZ_TEST_HEX_H
#define QUZ_TEST_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vbuftype.h"

namespace quztest {

/* Bytes from pairs of hex digits; blanks between the pairs are skipped, so
 * a fixture may group its fields ("0000001d 00000001 ..."). */
std::vector<uint8_t> unhex(std::string_view text);
/* The same bytes in a string, for code that takes its input as one. */
std::string unhex_string(std::string_view text);

enum class HexCase { lower, upper };

/* Two hex digits per byte, SEP between bytes (none by default). */
std::string hex(const void *data, size_t len, HexCase hcase = HexCase::lower, std::string_view sep = {});
inline std::string hex(const std::vector<uint8_t> &bytes, HexCase hcase = HexCase::lower, std::string_view sep = {})
{
  return hex(bytes.data(), bytes.size(), hcase, sep);
}
inline std::string hex(std::string_view bytes, HexCase hcase = HexCase::lower, std::string_view sep = {})
{
  return hex(bytes.data(), bytes.size(), hcase, sep);
}
inline std::string hex(const vbuf_t &v, HexCase hcase = HexCase::lower, std::string_view sep = {})
{
  return hex(v.ptr, v.len, hcase, sep);
}

} // namespace quztest

#endif
