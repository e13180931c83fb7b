// The scoped holders of the foundation: a mutex guard that lets go on every
// way out of its scope (and only once), and a text buffer whose short
// content stays on the stack. Leaks of a longer text are left to ASan.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "scoped.h"

namespace {

// Held by this thread: a default mutex refuses a second try from its owner.
bool is_locked(mutex_t *m)
{
  int rc = pthread_mutex_trylock(&m->mutex);
  if (rc == 0)
    mutex_unlock(m);
  return rc == EBUSY;
}

int locked_work(mutex_t *m, bool leave_early, bool *was_locked)
{
  mutex_guard hold(m);
  *was_locked = is_locked(m);
  if (leave_early)
    return 1;
  return 0;
}

TEST(MutexGuard, ReleasesOnEveryWayOut)
{
  mutex_t *m = mutex_create2(__func__);
  for (bool early : {true, false}) {
    bool was_locked = false;
    EXPECT_EQ(locked_work(m, early, &was_locked), early ? 1 : 0);
    EXPECT_TRUE(was_locked) << early;
    EXPECT_FALSE(is_locked(m)) << early;
  }
  mutex_destroy(m);
}

TEST(MutexGuard, EarlyUnlockIsNotRepeatedAtTheEnd)
{
  mutex_t *m = mutex_create2(__func__);
  {
    mutex_guard hold(m);
    hold.unlock();
    EXPECT_FALSE(is_locked(m));
    hold.unlock(); // a second call does nothing
    // Taken by hand after the early unlock: the guard must not release it.
    mutex_lock(m);
  }
  EXPECT_TRUE(is_locked(m));
  mutex_unlock(m);
  mutex_destroy(m);
}

// A NULL mutex is taken as "no lock here": the guard holds nothing, and
// a real mutex guarded beside it in the same scope is held and released
// as usual.
TEST(MutexGuard, NullMutexIsAccepted)
{
  mutex_t *m = mutex_create2(__func__);
  {
    mutex_guard none(nullptr);
    mutex_guard real(m);
    EXPECT_FALSE(none.held());
    EXPECT_TRUE(real.held());
    EXPECT_TRUE(is_locked(m));
    none.unlock();
    EXPECT_FALSE(none.held());
    EXPECT_TRUE(is_locked(m)) << "unlocking the NULL guard let go of another lock";
  }
  EXPECT_FALSE(is_locked(m));
  mutex_destroy(m);
}

// True when p points into the object at o.
template <typename T>
bool inside(const T &o, const void *p)
{
  auto *b = reinterpret_cast<const char *>(&o);
  auto *c = static_cast<const char *>(p);
  return c >= b && c < b + sizeof o;
}

TEST(StackVbuf, ShortTextStaysOnTheStackLongerTextMovesToTheHeap)
{
  struct Case {
    size_t length;
    bool on_stack;
  };
  // 64 bytes of stack storage hold 63 characters and the NUL.
  for (const Case &c : {Case{0, true}, Case{20, true}, Case{62, true}, Case{200, false}}) {
    stack_vbuf<64> text;
    std::string s(c.length, 'x');
    vbuf_append(text, s.c_str());
    EXPECT_EQ(inside(text, text->ptr), c.on_stack) << c.length;
    EXPECT_EQ(std::string(text.c_str()), s);
    EXPECT_EQ(text->len, c.length);
  }
}

TEST(StackVbuf, DefaultUsesTheInlineStoreAndStartsFromText)
{
  stack_vbuf<> key(" ");
  EXPECT_EQ(key->ptr, key->abuf);
  EXPECT_EQ(vbuf_strcmp(key, " "), 0);
  vbuf_append(key, "a text longer than sixteen bytes");
  EXPECT_NE(key->ptr, key->abuf);
  EXPECT_STREQ(key.c_str(), " a text longer than sixteen bytes");
}

} // namespace
