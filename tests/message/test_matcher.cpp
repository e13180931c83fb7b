// Line matchers: every built-in line format with lines that match (and the
// groups they yield) and lines that do not.
#include <gtest/gtest.h>

#include "matcher.h"

#include <string>
#include <vector>

namespace {

// Group number -> expected text ("" for an absent group).
using Groups = std::vector<std::pair<int, const char *>>;

struct FormatCase {
  int format;
  const char *line;
  bool match;
  Groups groups;
};

const FormatCase kCases[] = {
    // 0: address ACL lines (the class holds a real tab)
    {REGEXP_MATCHER_ACLENTRY, "4670* REJECT 12", true, {{1, "4670* REJECT 12"}}},
    {REGEXP_MATCHER_ACLENTRY, "4670*\tLOG", true, {{1, "4670*"}, {3, "LOG"}}},
    {REGEXP_MATCHER_ACLENTRY, "4670*\tREJECT\tmsg", true, {{1, "4670*"}, {3, "REJECT"}, {5, "msg"}}},
    {REGEXP_MATCHER_ACLENTRY, "", true, {{0, ""}, {1, ""}}},
    {REGEXP_MATCHER_ACLENTRY, "  ", true, {{1, "  "}}}, // blanks are an entry too
    {REGEXP_MATCHER_ACLENTRY, "\tOK", false, {}},
    // 1: host and port
    {REGEXP_MATCHER_HOST_PORT, "smsc.example:2775", true, {{3, "smsc.example"}, {5, "2775"}}},
    {REGEXP_MATCHER_HOST_PORT, "[::1]:smpp", true, {{2, "::1"}, {5, "smpp"}}},
    {REGEXP_MATCHER_HOST_PORT, "host", true, {{3, "host"}, {5, ""}}},
    {REGEXP_MATCHER_HOST_PORT, ":80", false, {}},
    // 2: mapping files
    {REGEXP_MATCHER_MAPPING_ENTRY, "4670 4680  ", true, {{1, "4670"}, {2, "4680"}}},
    {REGEXP_MATCHER_MAPPING_ENTRY, "> ", true, {{0, "> "}, {1, ""}}},
    {REGEXP_MATCHER_MAPPING_ENTRY, "", true, {{0, ""}}},
    {REGEXP_MATCHER_MAPPING_ENTRY, "single", false, {}},
    // 3: routing prefix files; every line matches, a blank one without groups
    {REGEXP_MATCHER_ROUTE_PREFIX, "< 4670 rest", true, {{1, "<"}, {2, "4670"}}},
    {REGEXP_MATCHER_ROUTE_PREFIX, "4680", true, {{1, ""}, {2, "4680"}}},
    {REGEXP_MATCHER_ROUTE_PREFIX, "  ", true, {{1, ""}, {2, ""}}},
    // 4: routing files
    {REGEXP_MATCHER_ROUTE_LIST, "!plugin arg1 arg2", true,
     {{2, "!"}, {3, "plugin"}, {4, "arg1 arg2"}}},
    {REGEXP_MATCHER_ROUTE_LIST, "% 4670 SMSC1 LB,KEYWORD=X", true,
     {{6, "%"}, {7, "4670"}, {8, "SMSC1"}, {9, "LB,KEYWORD=X"}}},
    {REGEXP_MATCHER_ROUTE_LIST, "4670 SMSC1", true, {{6, ""}, {7, "4670"}, {8, "SMSC1"}}},
    {REGEXP_MATCHER_ROUTE_LIST, "4670", false, {}},
    // 5: user files
    {REGEXP_MATCHER_USERLIST, "alice secret PERM=1, X=2", true,
     {{1, "alice"}, {2, "secret"}, {3, "PERM=1, X=2"}}},
    {REGEXP_MATCHER_USERLIST, "alice", false, {}},
    // 6: word and word
    {REGEXP_MATCHER_WORD_WORD, "id1 file2 ignored", true, {{1, "id1"}, {2, "file2"}}},
    {REGEXP_MATCHER_WORD_WORD, "id1", false, {}},
    // 7: word and rest
    {REGEXP_MATCHER_WORD_REST, "key the rest", true, {{1, "key"}, {2, "the rest"}}},
    {REGEXP_MATCHER_WORD_REST, "key ", false, {}},
    // 8: key = value
    {REGEXP_MATCHER_KEY_EQ_VALUE, "  host = node 2  ", true, {{1, "host"}, {2, "node 2"}}},
    {REGEXP_MATCHER_KEY_EQ_VALUE, "", true, {{1, ""}, {2, ""}}},
    {REGEXP_MATCHER_KEY_EQ_VALUE, "key=", false, {}},
    {REGEXP_MATCHER_KEY_EQ_VALUE, "novalue", false, {}},
    // 9: HTTP header parameters
    {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "charset=utf-8; q=1; x=2", true,
     {{1, "charset"}, {2, "utf-8"}, {4, "q=1; x=2"}}},
    {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "charset = latin1", true,
     {{1, "charset"}, {2, "latin1"}, {3, ""}}},
    {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "charset", false, {}},
    // 10: option list head
    {REGEXP_MATCHER_LIST_HEAD, " LB, KEYWORD=*:X", true, {{0, " LB, "}, {1, "LB"}}},
    {REGEXP_MATCHER_LIST_HEAD, " , ,", false, {}},
    // 11: HTTP header values
    {REGEXP_MATCHER_VALUE_SEMI_REST, "text/plain; charset=utf-8", true,
     {{1, "text/plain"}, {3, "charset=utf-8"}}},
    {REGEXP_MATCHER_VALUE_SEMI_REST, "text/plain", true, {{1, "text/plain"}, {2, ""}}},
    {REGEXP_MATCHER_VALUE_SEMI_REST, " text/plain", false, {}},
};

TEST(Matcher, BuiltInFormats)
{
  std::vector<bool> covered_match(12), covered_miss(12);
  for (const auto &c : kCases) {
    regexp_matcher_t m;
    ASSERT_EQ(matcher_init(&m, c.format), 0) << c.format;
    int rc = matcher_match(&m, c.line);
    if (!c.match) {
      EXPECT_LT(rc, 0) << "format " << c.format << ": `" << c.line << "'";
      covered_miss[c.format] = true;
    } else {
      EXPECT_GT(rc, 0) << "format " << c.format << ": `" << c.line << "'";
      covered_match[c.format] = true;
      for (const auto &[n, text] : c.groups)
        EXPECT_STREQ(matcher_result(&m, n), text)
            << "format " << c.format << " group " << n << ": `" << c.line << "'";
    }
    matcher_destroy(&m);
  }
  for (int f = 0; f < 12; f++) {
    EXPECT_TRUE(covered_match[f]) << f;
    // Format 3 accepts every line (a blank one through its "$" branch).
    if (f != REGEXP_MATCHER_ROUTE_PREFIX) {
      EXPECT_TRUE(covered_miss[f]) << f;
    }
  }
}

TEST(Matcher, ResultCountAndAbsentGroups)
{
  regexp_matcher_t m;
  ASSERT_EQ(matcher_init(&m, REGEXP_MATCHER_HOST_PORT), 0);
  // Highest matched group is 3 (the plain host): result 4.
  EXPECT_EQ(matcher_match(&m, "host"), 4);
  EXPECT_STREQ(matcher_result_host(&m), "host");
  EXPECT_EQ(matcher_result_port(&m), nullptr);
  EXPECT_STREQ(matcher_result(&m, 5), "");
  EXPECT_STREQ(matcher_result(&m, 29), "");
  EXPECT_STREQ(matcher_result(&m, -1), "");
  EXPECT_EQ(matcher_match(&m, "[fe80::1]:2775"), 6);
  EXPECT_STREQ(matcher_result_host(&m), "fe80::1");
  EXPECT_STREQ(matcher_result_port(&m), "2775");
  // A failed match drops the groups of the previous one.
  EXPECT_LT(matcher_match(&m, ":1"), 0);
  EXPECT_STREQ(matcher_result(&m, 2), "");
  EXPECT_EQ(matcher_result_port(&m), nullptr);
  matcher_destroy(&m);
}

// Option lists are taken apart token by token, the subject advancing by the
// length of each whole match.
TEST(Matcher, ListHeadWalksTokens)
{
  regexp_matcher_t m;
  ASSERT_EQ(matcher_init(&m, REGEXP_MATCHER_LIST_HEAD), 0);
  std::string text = " LB, KEYWORD=*:X  URL=abc";
  std::vector<std::string> tokens;
  const char *p = text.c_str();
  while (matcher_match(&m, p) > 1) {
    tokens.push_back(matcher_result(&m, 1));
    p += strlen(matcher_result(&m, 0));
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"LB", "KEYWORD=*:X", "URL=abc"}));
  EXPECT_EQ(*p, '\0');
  matcher_destroy(&m);
}

TEST(Matcher, OwnPatternsAndErrors)
{
  regexp_matcher_t m;
  ASSERT_EQ(matcher_init_regexp(&m, "(\\d+)-(\\d+)"), 0);
  EXPECT_EQ(matcher_match(&m, "10-20 tail"), 3);
  EXPECT_STREQ(matcher_result(&m, 2), "20");
  // Anchored at the start of the subject.
  EXPECT_LT(matcher_match(&m, "x10-20"), 0);
  matcher_destroy(&m);

  EXPECT_EQ(matcher_init_regexp(&m, "(unclosed"), -1);
  EXPECT_EQ(m.regexp, nullptr);
  EXPECT_LT(matcher_match(&m, "anything"), 0);
  matcher_destroy(&m);
  EXPECT_EQ(matcher_init_regexp(nullptr, "x"), -1);
  EXPECT_EQ(matcher_init(&m, 12), -1);
  matcher_destroy(&m);
  EXPECT_EQ(matcher_init(&m, -1), -1);
  matcher_destroy(&m);
  EXPECT_STREQ(matcher_result(nullptr, 0), "");
  EXPECT_LT(matcher_match(nullptr, "x"), 0);
  matcher_destroy(nullptr);

  // More groups than the room for a match: the first ones are kept.
  std::string many;
  for (int k = 0; k < 40; k++)
    many += "(a)";
  ASSERT_EQ(matcher_init_regexp(&m, many.c_str()), 0);
  EXPECT_EQ(matcher_match(&m, std::string(40, 'a').c_str()), 30);
  EXPECT_STREQ(matcher_result(&m, 29), "a");
  EXPECT_STREQ(matcher_result(&m, 30), "");
  matcher_destroy(&m);
}

} // namespace
