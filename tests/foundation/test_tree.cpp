// The byte trie: exact lookup, window moves, visiting order, removal with
// trimming, extraction, and agreement with std::map under random use.
#include <gtest/gtest.h>

#include "tree.h"

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A key buffer over the given bytes (NULs included).
struct Key {
  vbuf_t v;
  explicit Key(const std::string &s)
  {
    // The buffer must be initialised before the append, which takes an explicit length so that NUL
    // bytes stay part of the key.
    vbuf_init0(&v);
    vbuf_append2(&v, s.data(), (int)s.size());
  }
  ~Key() { vbuf_freeptr(&v); }
  // Overloaded so that &Key("ab") yields the vbuf_t pointer the tree calls expect; the built-in
  // operator cannot take the address of a temporary. The pointer is valid until the full
  // expression ends.
  const vbuf_t *operator&() const { return &v; }
};

// Shared by the tests that use count_release(), each of which resets it first.
int released = 0;
// Only counts and leaves the value alone, so these tests can store pointers to local variables.
void count_release(void *)
{
  released++;
}

// Visitor for tree_foreach(); works only for trees whose values are C strings.
void collect(void *value, void *arg)
{
  static_cast<std::vector<std::string> *>(arg)->push_back(static_cast<const char *>(value));
}

std::vector<std::string> visit(const tree_t *t)
{
  std::vector<std::string> out;
  tree_foreach(t, collect, &out);
  return out;
}

// Heap copies for trees created with a null release function. Values that are literals or locals
// go into trees created with PBUF_NOFREE or count_release instead.
char *str(const char *s)
{
  return xstrdup(s);
}

// Counts the occupied child slots directly below the root, not deeper ones. The array may be null,
// and it may hold null slots, so `used` alone is not the answer.
int child_count(const tree_t *t)
{
  int n = 0;
  for (int i = 0; t->children != nullptr && i < t->children->used; i++)
    n += t->children->ptr[i] != nullptr;
  return n;
}

TEST(Tree, ExactLookupOnly)
{
  tree_t *t = tree_create(nullptr);
  tree_setvalue(t, &Key("ab"), str("ab"));
  tree_setvalue(t, &Key("abc"), str("abc"));
  // A prefix of stored keys is not a match, and neither is a longer key such as "abcd" below.
  EXPECT_EQ(tree_getvalue(t, &Key("a")), nullptr);
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("ab"))), "ab");
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("abc"))), "abc");
  EXPECT_EQ(tree_getvalue(t, &Key("abcd")), nullptr);
  EXPECT_EQ(tree_getvalue(t, &Key("b")), nullptr);
  // Deeper keys are visited before the node's own values.
  EXPECT_EQ(visit(t), (std::vector<std::string>{"abc", "ab"}));
  EXPECT_EQ(tree_count(t), 2);
  tree_free(t);
}

TEST(Tree, EmptyKeyAndNullTree)
{
  tree_t *t = tree_create(nullptr);
  // An empty key stores nothing: the call returns 0 and floor_ix keeps -1, its value while the
  // root has no window.
  EXPECT_EQ(tree_setvalue(t, &Key(""), &released), 0);
  EXPECT_EQ(tree_getvalue(t, &Key("")), nullptr);
  EXPECT_EQ(t->floor_ix, -1);
  EXPECT_EQ(tree_count(t), 0);
  EXPECT_EQ(tree_getvalue(nullptr, &Key("a")), nullptr);
  EXPECT_EQ(tree_getvalue(t, nullptr), nullptr);
  tree_free(t);
  tree_free(nullptr);
}

TEST(Tree, WindowMovesDownForLowerByte)
{
  tree_t *t = tree_create(nullptr);
  tree_setvalue(t, &Key("\x41"), str("A"));
  // The window starts at or below the first byte: 0x41 gives 0x40. The lower byte 0x05 then forces
  // it down to 0x00, and the entry for 0x41 must still be found after the move.
  EXPECT_EQ(t->floor_ix, 0x40);
  tree_setvalue(t, &Key("\x05"), str("five"));
  EXPECT_EQ(t->floor_ix, 0x00);
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("\x41"))), "A");
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("\x05"))), "five");
  // Children move with the window too.
  tree_setvalue(t, &Key("\x91xyz"), str("deep"));
  // The explicit length is needed because a plain literal would end at its first NUL and give an
  // empty key.
  tree_setvalue(t, &Key(std::string("\x00\x00", 2)), str("nul"));
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("\x91xyz"))), "deep");
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key(std::string("\x00\x00", 2)))), "nul");
  // EXPECT_STREQ accepts a null pointer only against another null, so this checks that the byte is
  // absent.
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("\xff"))), nullptr);
  tree_setvalue(t, &Key("\xff"), str("high"));
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("\xff"))), "high");
  EXPECT_EQ(tree_count(t), 5);
  tree_free(t);
}

TEST(Tree, ReplaceRemoveAndNullValue)
{
  released = 0;
  tree_t *t = tree_create(count_release);
  int v1, v2, v3;
  tree_setvalue(t, &Key("user"), &v1);
  // Values are compared by pointer, so a different address under the same key counts as a
  // replacement.
  tree_setvalue(t, &Key("user"), &v2); // replaces and releases v1
  EXPECT_EQ(released, 1);
  EXPECT_EQ(tree_getvalue(t, &Key("user")), &v2);
  // Releasing here would leave the tree holding a value it had already given up.
  tree_setvalue(t, &Key("user"), &v2); // the same value is kept
  EXPECT_EQ(released, 1);

  int count = -1;
  // A miss returns 0 and still writes the counter, replacing the -1 set above.
  EXPECT_EQ(tree_remove(t, &Key("nobody"), &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(tree_remove(t, &Key("user"), &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(tree_getvalue(t, &Key("user")), nullptr);

  tree_setvalue(t, &Key("u2"), &v3);
  tree_setvalue(t, &Key("u2"), nullptr); // NULL removes
  EXPECT_EQ(released, 3);
  EXPECT_EQ(tree_count(t), 0);
  tree_free(t);
  // The tree was already empty, so freeing it releases nothing more.
  EXPECT_EQ(released, 3);
}

TEST(Tree, TrimsAtFirstRemovalThenEveryHundredth)
{
  tree_t *t = tree_create(nullptr);
  tree_setvalue(t, &Key("abc"), str("x"));
  EXPECT_EQ(child_count(t), 1);
  tree_remove(t, &Key("abc"), nullptr);
  EXPECT_EQ(child_count(t), 0); // first removal trims
  EXPECT_EQ(t->trimcounter, 100);
  EXPECT_NE(t->floor_ix, -1); // trimming keeps the root's window

  tree_setvalue(t, &Key("cd"), str("y"));
  // This is the first removal after the trim; the 98 in the loop make 99, and the one after it is
  // the hundredth. Removals of the absent key "zz" count too.
  tree_remove(t, &Key("cd"), nullptr);
  EXPECT_EQ(child_count(t), 1); // empty node left until the 100th removal
  for (int i = 0; i < 98; i++)
    tree_remove(t, &Key("zz"), nullptr);
  EXPECT_EQ(child_count(t), 1);
  tree_remove(t, &Key("zz"), nullptr);
  EXPECT_EQ(child_count(t), 0);

  // A node that still holds a value survives trimming.
  tree_setvalue(t, &Key("kept"), str("k"));
  tree_setvalue(t, &Key("kx"), str("gone"));
  tree_remove(t, &Key("kx"), nullptr);
  // Called directly, since the removal counter was restarted by the trim above and is far from
  // due.
  tree_trim(t);
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("kept"))), "k");
  tree_free(t);
}

// Predicate for extraction and removal: non-zero selects the value, and `arg` counts how many
// values were offered.
int starts_with_a(void *value, void *arg)
{
  (*static_cast<int *>(arg))++;
  return static_cast<const char *>(value)[0] == 'a';
}

TEST(Tree, ExtractByFuncLeavesOtherKeysInPlace)
{
  // The values are string literals, so the tree must not free them.
  tree_t *t = tree_create(PBUF_NOFREE);
  const char *keys[] = {"a1", "b1", "a2", "ab", "b", "a"};
  for (const char *k : keys)
    tree_setvalue(t, &Key(k), const_cast<char *>(k));
  int calls = 0;
  pbuf_t *out = tree_extractbyfunc(t, starts_with_a, &calls);
  EXPECT_EQ(calls, 6);
  ASSERT_NE(out, nullptr);
  // All six values were offered and four start with 'a': "a1", "a2", "ab" and "a".
  EXPECT_EQ(pbuf_size(out), 4);
  // The list takes over the tree's release function, so freeing it treats the values as the tree
  // would have.
  EXPECT_EQ(out->func_free, PBUF_NOFREE);
  pbuf_free(out);
  // "b" shares the root's value array with "a": the slot keeps its byte.
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("b"))), "b");
  EXPECT_STREQ(static_cast<char *>(tree_getvalue(t, &Key("b1"))), "b1");
  EXPECT_EQ(tree_getvalue(t, &Key("a")), nullptr);
  // With no match left the result is null, not an empty list.
  EXPECT_EQ(tree_extractbyfunc(t, starts_with_a, &calls), nullptr);
  tree_free(t);
}

TEST(Tree, RemoveByFuncReleasesAndCounts)
{
  released = 0;
  tree_t *t = tree_create(count_release);
  char v[][3] = {"a1", "b1", "a2"};
  for (auto &s : v)
    tree_setvalue(t, &Key(s), s);
  int calls = 0;
  EXPECT_EQ(tree_removebyfunc(t, starts_with_a, &calls), 2);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(tree_count(t), 1);
  // Only "b1" is still stored, so clearing raises the count from 2 to 3 and resets the root's
  // window.
  tree_clear(t);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(t->floor_ix, -1);
  EXPECT_EQ(tree_count(t), 0);
  tree_setvalue(t, &Key("again"), v[0]); // usable after clearing
  EXPECT_EQ(tree_getvalue(t, &Key("again")), v[0]);
  tree_free(t);
}

TEST(Tree, AgreesWithMapUnderRandomUse)
{
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::map<std::string, int *> model;
  tree_t *t = tree_create(nullptr);
  auto random_key = [&] {
    // Keys have one to four bytes. Two thirds of the bytes come from 'a' to 'd', so keys often
    // collide and share prefixes; the rest span all 256 values, NUL included, and so exercise the
    // window.
    std::string k(1 + rng() % 4, '\0');
    for (char &c : k)
      c = (char)(rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 4);
    return k;
  };
  for (int step = 0; step < 5000; step++) {
    std::string k = random_key();
    // Two of three outcomes store a value, so the tree grows while removals still happen often.
    switch (rng() % 3) {
    case 0:
    case 1: {
      int *v = static_cast<int *>(kjo_malloc(sizeof(int)));
      *v = step;
      tree_setvalue(t, &Key(k), v);
      // The map keeps only the pointer and never frees it; ownership stays with the tree.
      model[k] = v;
      break;
    }
    case 2: {
      int n = -1;
      tree_remove(t, &Key(k), &n);
      // erase() returns 0 or 1, the same number tree_remove() must report for this key.
      EXPECT_EQ(n, (int)model.erase(k));
      break;
    }
    }
    // A separate key is looked up after each step, so missing keys and entries not just touched
    // are checked as well.
    std::string probe = random_key();
    auto it = model.find(probe);
    EXPECT_EQ(tree_getvalue(t, &Key(probe)), it == model.end() ? nullptr : it->second);
  }
  // The final count, together with the lookup of each key in the model, rules out both lost and
  // surplus entries.
  EXPECT_EQ(tree_count(t), (int)model.size());
  for (auto &[k, v] : model)
    EXPECT_EQ(tree_getvalue(t, &Key(k)), v);
  tree_free(t);
}

} // namespace
