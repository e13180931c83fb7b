/*
 * yoz_support.h - what the tests of plugin processes share: the test
 * script server's path and the reading of the record it writes.
 */
#ifndef QUZ_TEST_YOZ_SUPPORT_H
#define QUZ_TEST_YOZ_SUPPORT_H

#include <fstream>
#include <sstream>
#include <string>

namespace quztest {

/* The test script server (a Python program speaking NNG and CBOR). */
inline const std::string kYozServer = std::string(QUZ_SOURCE_DIR) + "/tests/support/yoz_server.py";

/* A whole file, "" when it cannot be read. */
inline std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/* How often part occurs in text. */
inline int count_of(const std::string &text, const std::string &part)
{
  int n = 0;
  for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size())
    n++;
  return n;
}

} // namespace quztest

#endif
