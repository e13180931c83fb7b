/*
 * Compiles a pattern with PCRE2, runs it once from the start of the text and copies out the
 * groups. Both public functions go through one helper and differ only in the options they pass, so
 * error handling and group extraction stay the same for both.
 */
#include "text_match.h"

// Must stand before pcre2.h is included: the width selects the 8-bit functions behind the generic
// names, so offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <memory>

namespace quztest {

namespace {

bool match(const std::string &text, const std::string &pattern, uint32_t options, std::vector<std::string> *groups)
{
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, void (*)(pcre2_code *)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr),
      pcre2_code_free);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    ADD_FAILURE() << "pattern " << pattern << " at " << offset << ": " << reinterpret_cast<char *>(message);
    return false;
  }
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data *)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
  if (rc < 0)
    return false;
  // The offsets come in pairs, start and end, with pair 0 for the whole match. Searching "id=42"
  // for "=(\d+)" gives pairs 2,5 and 3,5, so groups becomes "=42", "42". Without a match groups
  // keeps its old content.
  if (groups != nullptr) {
    groups->clear();
    uint32_t count = pcre2_get_ovector_count(data.get());
    PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data.get());
    for (uint32_t i = 0; i < count; i++) {
      if (ovector[2 * i] == PCRE2_UNSET)
        groups->emplace_back();
      else
        groups->push_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
  }
  return true;
}

} // namespace

bool regex_match(const std::string &text, const std::string &pattern, std::vector<std::string> *groups)
{
  // The end anchor takes part in the matching, so "a|ab" still matches all of "ab". With
  // DOLLAR_ENDONLY a "$" does not match before a final line feed.
  return match(text, pattern, PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOLLAR_ENDONLY, groups);
}

bool regex_search(const std::string &text, const std::string &pattern, std::vector<std::string> *groups)
{
  return match(text, pattern, PCRE2_DOLLAR_ENDONLY, groups);
}

} // namespace quztest
