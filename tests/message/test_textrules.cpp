// Text rules of connectors: substitution commands, mapping files and their
// application, masquerading of digit strings and body templates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "textrules.h"
#include "xlog.h"

namespace fs = std::filesystem;

namespace {

using quztest::captured;

std::string str(const vbuf_t *v) { return v->ptr != nullptr ? std::string(v->ptr, v->len) : ""; }

struct Buf {
  vbuf_t v;
  Buf() { vbuf_init0(&v); }
  ~Buf() { vbuf_freeptr(&v); }
  vbuf_t *operator&() { return &v; }
  std::string s() const { return str(&v); }
};

// ---- substitutions ------------------------------------------------------------

struct SubstCase {
  std::vector<std::string> commands;
  std::string subject;
  int applied;
  std::string out;
};

TEST(Subst, CommandsApplyInOrderWithTheirFlags)
{
  const std::string long_subject(3000, 'a');
  const SubstCase cases[] = {
      {{"s/a/b/"}, "banana", 1, "bbnana"},
      {{"s/a/b/g"}, "banana", 1, "bbnbnb"},
      {{"s,A,b,gi"}, "banana", 1, "bbnbnb"},
      {{"s,A,b,g"}, "banana", 1, "banana"}, // case matters without i
      {{"s:a:b:"}, "banana", 1, "bbnana"},
      {{"s/a/b"}, "banana", 1, "bbnana"}, // no closing delimiter, no flags
      {{"s/(an)/[$1]/g"}, "banana", 1, "b[an][an]a"},
      {{"s/@.*//"}, "4711@example.org", 1, "4711"},
      {{"s/a/b/", "s/b/c/g"}, "banana", 2, "ccnana"},
      {{"s/x/y/g"}, "banana", 1, "banana"}, // no match: applied, unchanged
      // The output outgrows the first room many times over.
      {{"s/a/0123456789abcdef0123456789/g"}, "aaaa", 1,
       "0123456789abcdef0123456789" "0123456789abcdef0123456789"
       "0123456789abcdef0123456789" "0123456789abcdef0123456789"},
      {{"s/a/bb/g"}, long_subject, 1, std::string(6000, 'b')},
  };
  for (const auto &c : cases) {
    sublist_t *list = nullptr;
    for (const auto &cmd : c.commands)
      sublist_append(&list, cmd.c_str(), -1);
    ASSERT_NE(list, nullptr) << c.commands[0];
    Buf out;
    EXPECT_EQ(sublist_exec(list, c.subject.c_str(), &out), c.applied) << c.commands[0];
    EXPECT_EQ(out.s(), c.out) << c.commands[0];
    sublist_free(list);
  }
}

TEST(Subst, CommandsThatDoNotParseAreDropped)
{
  for (const char *cmd : {"y/a/b/", "s", "s/a", "s|a|b|", "", "S/a/b/"}) {
    sublist_t *list = nullptr;
    sublist_append(&list, cmd, -1);
    EXPECT_EQ(list, nullptr) << cmd;
  }
  // A length shorter than the text takes only that much of it.
  sublist_t *list = nullptr;
  sublist_append(&list, "s/a/b/gXXXX", 7);
  Buf out;
  EXPECT_EQ(sublist_exec(list, "aa", &out), 1);
  EXPECT_EQ(out.s(), "bb");
  sublist_free(list);
}

TEST(Subst, NullListLeavesOutputAlone)
{
  Buf out;
  vbuf_append(&out, "keep");
  EXPECT_EQ(sublist_exec(nullptr, "banana", &out), 0);
  EXPECT_EQ(out.s(), "keep");
  sublist_free(nullptr);
}

// A pattern that does not compile, or a replacement PCRE2 rejects, leaves
// the text as it was; the broken pattern is reported when it is loaded.
TEST(Subst, BrokenPatternOrReplacementKeepsTheText)
{
  sublist_t *list = nullptr;
  auto lines = captured([&] { sublist_append(&list, "s/(a/b/", -1); });
  ASSERT_NE(list, nullptr);
  bool warned = false;
  for (const auto &l : lines)
    warned |= l.find("does not compile") != std::string::npos;
  EXPECT_TRUE(warned);
  sublist_append(&list, "s/n/$9/", -1); // no group 9
  sublist_append(&list, "s/b/c/", -1);
  Buf out;
  EXPECT_EQ(sublist_exec(list, "banana", &out), 3);
  EXPECT_EQ(out.s(), "canana");
  sublist_free(list);
}

// ---- mappings ----------------------------------------------------------------

class Mapping : public ::testing::Test {
protected:
  fs::path dir;
  void SetUp() override
  {
    dir = fs::temp_directory_path() / ("quz-mapping-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string &name, const std::string &text)
  {
    fs::path p = dir / name;
    std::ofstream(p) << text;
    return p.string();
  }

  static std::string apply(const mapping_t *m, mappingtype_t dir, const std::string &text,
                           int *rc = nullptr)
  {
    Buf src, dest;
    vbuf_append2(&src, text.data(), (int)text.size());
    int n = mapping_apply(m, dir, &src, &dest);
    if (rc != nullptr)
      *rc = n;
    return dest.s();
  }
};

TEST_F(Mapping, FirstEntryInFileOrderWins)
{
  mapping_t *m = mapping_load(write("first.map", "IN <\n61 62\n61,62 7A\n>\n").c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "ab"), "bb");
  mapping_free(m);

  // Reversed, the longer entry comes first and wins where it fits; it is
  // only matched wholly inside the text.
  m = mapping_load(write("second.map", "IN <\n61,62 7A\n61 62\n>\n").c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "abxa"), "zxb");
  mapping_free(m);
}

TEST_F(Mapping, SectionsQuotesCommentsAndRemoval)
{
  const std::string file = "# character mapping\n"
                           "IN <\n"
                           "\"ae\" E4     # quoted text to a byte\n"
                           "C3,A9 \"e\"\n"
                           ">\n"
                           "OUT <\n"
                           "0D \"\"\n" // carriage returns are removed
                           "E4 \"ae\"trailing-ignored\n"
                           ">\n"
                           "OUT <\n" // a later section replaces the earlier
                           "0D \"\"\n"
                           "E4 \"a\"\n"
                           ">\n";
  mapping_t *m = mapping_load(write("full.map", file).c_str());
  ASSERT_NE(m, nullptr);
  int rc = 0;
  EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "naeve caf\xC3\xA9", &rc), "n\xE4ve cafe");
  EXPECT_EQ(rc, 9);
  EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, "n\xE4ve\r\n"), "nave\n");
  // Binary bytes pass through, NUL included.
  EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, std::string("\0\xE4", 2)), std::string("\0a", 2));
  Buf dest;
  vbuf_append(&dest, "x");
  Buf src;
  EXPECT_EQ(mapping_apply(m, MAPPINGTYPE_NONE, &src, &dest), -1);
  EXPECT_EQ(dest.s(), "x");
  mapping_free(m);

  m = mapping_load(write("inonly.map", "IN <\n61 62\n>\n").c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mapping_apply(m, MAPPINGTYPE_OUT, &src, &dest), -1);
  EXPECT_EQ(mapping_apply(nullptr, MAPPINGTYPE_IN, &src, &dest), -1);
  mapping_free(m);
}

TEST_F(Mapping, BadFilesGiveNoMapping)
{
  struct {
    const char *name;
    const char *text;
    const char *logged;
  } cases[] = {
      {"outside.map", "61 62\n", "syntax error on line 1"},
      {"direction.map", "UP <\n>\n", "syntax error on line 1"},
      {"badhex.map", "IN <\n6G 62\n>\n", "Invalid hex value"},
      {"third.map", "IN <\n616 62\n>\n", "syntax error on line 2"},
      {"emptyfrom.map", "IN <\n\"\" 62\n>\n", "syntax error on line 2"},
      {"unquoted.map", "IN <\n\"ab 62\n>\n", "syntax error on line 2"},
      {"oneword.map", "IN <\n61\n>\n", "syntax error on line 2"},
      {"open.map", "IN <\n61 62\n", "missing a final '>'"},
  };
  for (const auto &c : cases) {
    std::string path = write(c.name, c.text);
    mapping_t *m = nullptr;
    auto lines = captured([&] { m = mapping_load(path.c_str()); });
    EXPECT_EQ(m, nullptr) << c.name;
    mapping_free(m);
    bool found = false;
    for (const auto &l : lines)
      found |= l.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << c.name;
  }
  EXPECT_EQ(mapping_load(nullptr), nullptr);
  auto lines = captured([&] { EXPECT_EQ(mapping_load((dir / "missing.map").c_str()), nullptr); });
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("cannot read mapping file"), std::string::npos);
}

// ---- masquerading ------------------------------------------------------------

std::string masq(const char *key, const std::string &in, int *rc = nullptr, unsigned room = 256)
{
  std::vector<char> out(room + 1);
  unsigned n = room;
  int r = masquerade(key, in.data(), (int)in.size(), out.data(), &n);
  if (rc != nullptr)
    *rc = r;
  return std::string(out.data(), n);
}

std::string demasq(const char *key, const std::string &in, int *rc = nullptr, unsigned room = 256)
{
  std::vector<char> out(room + 1);
  unsigned n = room;
  int r = demasquerade(key, in.data(), (int)in.size(), out.data(), &n);
  if (rc != nullptr)
    *rc = r;
  return std::string(out.data(), n);
}

TEST(Masquerade, KnownVectors)
{
  // Key ABCDE: rotation 'A' & 31 = 1, mask 0x45444342.
  EXPECT_EQ(masq("ABCDE", "123"), "31162101684");
  EXPECT_EQ(masq("ABCDE", "46701234567"), "192782916821162101700");
  // Key bytes are sign-extended: 0xFF gives the mask 0xFFFFFFFF.
  EXPECT_EQ(masq("\x01\xff", "5"), "14294967285");
  EXPECT_EQ(masq("", "7"), "10000000007"); // empty key: no rotation, no mask
}

TEST(Masquerade, RoundTripKeepsLeadingZeros)
{
  const std::string inputs[] = {"0", "7", "00012345678", "46701234567", "123456789",
                                "1234567890", "000000000000000000", "999999999999999999999",
                                "0000000001"};
  for (const char *key : {"ABCDE", "zq9Z!", "\x7f\x80\x81\x82\x83", "k"}) {
    for (const auto &in : inputs) {
      int rc = 1;
      std::string m = masq(key, in, &rc);
      ASSERT_EQ(rc, 0) << in;
      EXPECT_EQ(m.size(), 10 * ((in.size() + 8) / 9) + 1) << in;
      EXPECT_EQ(demasq(key, m, &rc), in) << key << " " << in;
      EXPECT_EQ(rc, 0);
    }
  }
  EXPECT_EQ(masq("ABCDE", "46701234567").size(), 21u);
}

TEST(Masquerade, Errors)
{
  int rc = 0;
  masq("ABCDEF", "123", &rc);
  EXPECT_EQ(rc, -1);
  demasq("ABCDEF", "31162101684", &rc);
  EXPECT_EQ(rc, -1);
  masq("ABCDE", "123456789ab", &rc); // the second chunk holds no digit
  EXPECT_EQ(rc, -2);
  masq("ABCDE", "abc", &rc);
  EXPECT_EQ(rc, -2);
  // Room for the first chunk only: -3, and what was written is reported.
  std::string part = masq("ABCDE", "46701234567", &rc, 15);
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(part, "1927829168");
  masq("ABCDE", "123", &rc, 10);
  EXPECT_EQ(rc, -3);
  demasq("ABCDE", "31162101684", &rc, 2);
  EXPECT_EQ(rc, -2);
  demasq("ABCDE", "3abcdefghij", &rc);
  EXPECT_EQ(rc, -2);
  demasq("ABCDE", "x1162101684", &rc); // the length digit is no digit
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(masq("ABCDE", "", &rc), "");
  EXPECT_EQ(rc, 0);
}

// ---- body templates ----------------------------------------------------------

class Template : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }

  yrp_oh_t oh;
  void SetUp() override { yrp_oh_init(&oh, 8); }
  void TearDown() override { yrp_oh_destroy(&oh); }

  std::string get(int key)
  {
    int len = 0;
    const char *t = yrp_oh_get2(&oh, key, &len);
    return t != nullptr ? std::string(t, (size_t)len) : "<none>";
  }
  void parse(const char *model, const std::string &msg, int kwmax = 140, int charset = 3)
  {
    parse_message(&oh, model, msg.data(), (int)msg.size(), kwmax, charset);
  }
};

TEST_F(Template, KeywordStaysInFrontOfTheMessage)
{
  parse("KEYWORD MESSAGE", "INFO please call");
  EXPECT_EQ(get(YRP_KEY_KEYWORD), "INFO");
  EXPECT_EQ(get(YRP_KEY_MESSAGE), "INFO please call");
}

TEST_F(Template, OtherFieldsAreCutOutOfTheMessage)
{
  parse("KEYWORD SUBJECT,ORIGIN MESSAGE", "INFO Hello,mobile please call");
  EXPECT_EQ(get(YRP_KEY_KEYWORD), "INFO");
  EXPECT_EQ(get(YRP_KEY_SUBJECT), "Hello");
  EXPECT_EQ(get(YRP_KEY_ORIGIN), "<none>"); // consumed, not added
  EXPECT_EQ(get(YRP_KEY_MESSAGE), "INFO please call");
}

TEST_F(Template, EdgesOfFields)
{
  // The stop character at the very end is not part of the field, and an
  // empty rest adds no MESSAGE.
  parse("KEYWORD MESSAGE", "INFO ");
  EXPECT_EQ(get(YRP_KEY_KEYWORD), "INFO");
  EXPECT_EQ(get(YRP_KEY_MESSAGE), "<none>");
}

TEST_F(Template, UnknownKeywordsAreSkippedAndKeywordsCut)
{
  parse("NOSUCHWORD KEYWORD MESSAGE", "ABCDEFGH rest", 4);
  EXPECT_EQ(get(YRP_KEY_KEYWORD), "ABCD");
  EXPECT_EQ(get(YRP_KEY_MESSAGE), "ABCD rest");
}

TEST_F(Template, StopCharactersByCharset)
{
  // Latin-1: a tab ends a field whose separator is a space.
  parse("KEYWORD MESSAGE", "INFO\tnow");
  EXPECT_EQ(get(YRP_KEY_KEYWORD), "INFO");
  EXPECT_EQ(get(YRP_KEY_MESSAGE), "INFO\tnow");
  yrp_oh_clear(&oh);
  // A control character also ends a field with another separator.
  parse("SUBJECT,MESSAGE", "Hi\nthere,x");
  EXPECT_EQ(get(YRP_KEY_SUBJECT), "Hi");
  EXPECT_EQ(get(YRP_KEY_MESSAGE), "there,x");
  yrp_oh_clear(&oh);
  // GSM: a line feed ends a space-separated field; other control bytes
  // are characters there (0x01 is the pound sign).
  parse("SUBJECT MESSAGE", "ab\nrest", 140, 1);
  EXPECT_EQ(get(YRP_KEY_SUBJECT), "ab");
  EXPECT_EQ(get(YRP_KEY_MESSAGE), "rest");
  yrp_oh_clear(&oh);
  parse("SUBJECT,MESSAGE", "a\x01" "b,rest", 140, 1);
  EXPECT_EQ(get(YRP_KEY_SUBJECT), "a\xA3" "b");
  yrp_oh_clear(&oh);
  // Fields of other keywords are converted to ISO-8859-1: GSM 0x05 is e-acute.
  parse("SUBJECT MESSAGE", "caf\x05 x", 140, 1);
  EXPECT_EQ(get(YRP_KEY_SUBJECT), "caf\xE9");
}

TEST_F(Template, NullArgumentsDoNothing)
{
  parse_message(&oh, nullptr, "x", 1, 140, 3);
  parse_message(&oh, "MESSAGE", nullptr, 0, 140, 3);
  EXPECT_EQ(oh.noptions, 0);
}

} // namespace
