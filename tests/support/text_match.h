/*
 * text_match.h - regular expressions for tests that check the shape of a
 * text (a time stamp, a generated id), in the Perl syntax std::regex's
 * ECMAScript grammar shares for such patterns (\d, {n}, classes, groups).
 * PCRE2 does the matching: std::regex costs a test file more to compile
 * than everything else in it.
 */
#ifndef QUZ_TEST_TEXT_MATCH_H
#define QUZ_TEST_TEXT_MATCH_H

#include <string>
#include <vector>

namespace quztest {

/* Whether the whole of TEXT matches PATTERN. GROUPS, when given, receives
 * the matched text and then each group's (empty for a group that took no
 * part). A pattern that does not compile fails the test. */
bool regex_match(const std::string &text, const std::string &pattern, std::vector<std::string> *groups = nullptr);

/* The same for a match anywhere in TEXT (the first one). */
bool regex_search(const std::string &text, const std::string &pattern, std::vector<std::string> *groups = nullptr);

} // namespace quztest

#endif
