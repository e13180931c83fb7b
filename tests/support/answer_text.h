/*
 * answer_text.h - reading what a whole-process test got back: files the
 * server wrote, and JSON and XML answers read by independent parsers
 * (python3's json module, xmllint --nonet), so a document that is not
 * valid fails the test instead of being read leniently.
 */
#ifndef QUZ_TEST_ANSWER_TEXT_H
#define QUZ_TEST_ANSWER_TEXT_H

#include <string>

namespace quztest {

/* The bytes of a file, "" when it cannot be read. */
std::string read_file(const std::string &path);
/* How often WHAT occurs in TEXT, without overlaps. */
size_t count_of(const std::string &text, const std::string &what);
/* Replaces the first FROM in TEXT by TO; a FROM that is not there fails
 * the test (a sample configuration that no longer says what the test
 * moves). */
void replace_once(std::string &text, const std::string &from, const std::string &to);
/* TEXT percent-encoded for a form or a query (letters, digits and "-_."
 * stay). */
std::string urlencode(const std::string &text);
/* The value of the python3 expression EXPR over the JSON document as d:
 * a string as it is (UTF-8), anything else as JSON. A document python3
 * cannot read fails the test. */
std::string json_get(const std::string &json, const std::string &expr);
/* The same for documents of peers written in python3 that report raw
 * bytes: a string carrying bytes that are not UTF-8 (as surrogate escapes)
 * comes back as those bytes. */
std::string json_get_bytes(const std::string &json, const std::string &expr);
/* The string value of the XPath expression over the XML document, through
 * xmllint --nonet, without trailing newlines. A document that is not
 * well-formed fails the test. */
std::string xml_get(const std::string &xml, const std::string &xpath);

} // namespace quztest

#endif
