/*
 * answer_text.cpp - see answer_text.h.
 */
#include "answer_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "subprocess.h"

namespace quztest {

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  // An empty WHAT would be found at the same position forever, since the search below moves on by
  // its size.
  if (what.empty())
    return 0;
  // The search resumes after the whole match, so "aaa" holds "aa" once, not twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    n++;
  return n;
}

void replace_once(std::string &text, const std::string &from, const std::string &to)
{
  size_t at = text.find(from);
  // A failed ASSERT returns from this function only: TEXT stays unchanged and the caller runs on.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

std::string urlencode(const std::string &text)
{
  static const char hexd[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned, a byte above 0x7F is valid for isalnum and its high half indexes hexd
  // within 0 to 15. A space becomes "%20", not "+".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += (char)c;
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out;
}

// EXPR is pasted into the python source, while the document travels over standard input and needs
// no quoting. The exit code check is not fatal, so after a failure the caller still gets whatever
// was printed.
std::string json_get(const std::string &json, const std::string &expr)
{
  ProcResult r = run_process(
      {"python3", "-c",
       "import json,sys; d=json.loads(sys.stdin.buffer.read().decode('utf-8')); v=" + expr +
           "; sys.stdout.buffer.write((v if isinstance(v,str) else json.dumps(v, ensure_ascii=False)).encode('utf-8'))"},
      json, 120);
  EXPECT_EQ(r.exit_code(), 0) << r.err << json;
  return r.out;
}

std::string json_get_bytes(const std::string &json, const std::string &expr)
{
  ProcResult r = run_process(
      {"python3", "-c",
       "import json,sys; d=json.loads(sys.stdin.read()); v=" + expr +
           "; sys.stdout.buffer.write((v if isinstance(v,str) else json.dumps(v, ensure_ascii=False))"
           ".encode('utf-8','surrogateescape'))"},
      json, 120);
  EXPECT_EQ(r.exit_code(), 0) << r.err << json;
  return r.out;
}

// XPath's string() takes the first matching node and gives "" for none, so a missing element looks
// the same as an empty one.
std::string xml_get(const std::string &xml, const std::string &xpath)
{
  ProcResult r = run_process({"xmllint", "--nonet", "--xpath", "string(" + xpath + ")", "-"}, xml, 120);
  EXPECT_EQ(r.exit_code(), 0) << r.err << xml;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

} // namespace quztest
