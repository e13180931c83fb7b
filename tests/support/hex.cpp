/*
 * Converts between hex text and bytes for test fixtures, with unhex_string() built on unhex().
 */
#include "hex.h"

namespace quztest {

std::vector<uint8_t> unhex(std::string_view text)
{
  std::string digits;
  for (char c : text)
    if (c != ' ')
      digits += c;
  std::vector<uint8_t> out;
  // Digits pair up after the blanks are gone, so "0a f" gives the single byte 0x0a: a last digit
  // without a partner is dropped. std::stoi throws when a pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string unhex_string(std::string_view text)
{
  std::vector<uint8_t> bytes = unhex(text);
  return std::string(bytes.begin(), bytes.end());
}

std::string hex(const void *data, size_t len, HexCase hcase, std::string_view sep)
{
  const char *digits = hcase == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(data);
  std::string out;
  for (size_t i = 0; i < len; i++) {
    if (i > 0)
      out += sep;
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

} // namespace quztest
