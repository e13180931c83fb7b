/*
 * text_cat.h - a text made of pieces: cat("k", t, "-", i) is "k3-7" for
 * t = 3 and i = 7. Strings go in as they are, a char as itself and other
 * integers in decimal.
 *
 * Each piece is appended to one string. The same text built as
 * "k" + std::to_string(t) + ... goes through the standard library's
 * insert at the front of a temporary, where GCC 12 at -O2 reports a
 * -Wrestrict overlap that cannot happen.
 */
#ifndef QUZ_TEST_TEXT_CAT_H
#define QUZ_TEST_TEXT_CAT_H

#include <string>
#include <string_view>
#include <type_traits>

namespace quztest {

inline void cat_one(std::string &out, std::string_view piece)
{
  out.append(piece);
}

inline void cat_one(std::string &out, char c)
{
  out += c;
}

template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, char>>>
void cat_one(std::string &out, Int n)
{
  out += std::to_string(n);
}

template <typename... Pieces> std::string cat(const Pieces &...pieces)
{
  std::string out;
  (cat_one(out, pieces), ...);
  return out;
}

} // namespace quztest

#endif
