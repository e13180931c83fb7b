/*
 * scoped.h - small ownership holders for the inside of C++ modules.
 *
 * Each holder releases what it holds when its scope ends, so that an early
 * return can neither leave a lock held nor leak an entry or a buffer:
 *
 *   mutex_guard   holds a mutex_t from construction to the end of the scope
 *                 (or to an explicit unlock()).
 *   cond_guard    the same for the mutex of a kjocond_t, with the waits and
 *                 wake-ups on its condition.
 *   stack_vbuf<N> a vbuf_t whose first N bytes live on the stack (the
 *                 buffer's own 16 inline bytes when N is 0); a longer text
 *                 moves to the heap and is freed at the end of the scope.
 *
 * The queue-entry holder of the message layer is in qe_holder.h.
 *
 * They are internal helpers: the C interface of a module never takes or
 * returns one, and a C compiler never sees this file. None of them can be
 * copied or moved (a vbuf_t points into itself), so each lives exactly in
 * the scope that made it.
 */
#ifndef QUZ_SCOPED_H
#define QUZ_SCOPED_H

#ifdef __cplusplus

#include "cond.h"
#include "mutex.h"
#include "vbuftype.h"

/* Holds mutex from construction until unlock() or the end of the scope.
 * A NULL mutex is accepted and nothing is locked (as with mutex_lock). */
class mutex_guard {
public:
  explicit mutex_guard(mutex_t *mutex) : mutex_(mutex), held_(mutex_lock(mutex) != 0) {}
  ~mutex_guard() { unlock(); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

  /* Releases the mutex before the scope ends; later calls do nothing. */
  void unlock()
  {
    if (held_)
      mutex_unlock(mutex_);
    held_ = false;
  }

  /* True while the guard holds its mutex: never for a NULL mutex. */
  bool held() const { return held_; }

private:
  mutex_t *mutex_;
  bool held_;
};

/* Holds the mutex of cond from construction until unlock() or the end of
 * the scope; lock() takes it again after an unlock() (a slow step done
 * without it). wait() and broadcast() need it held. */
class cond_guard {
public:
  explicit cond_guard(kjocond_t *cond) : cond_(cond) { lock(); }
  ~cond_guard() { unlock(); }
  cond_guard(const cond_guard &) = delete;
  cond_guard &operator=(const cond_guard &) = delete;

  void lock()
  {
    if (!held_)
      kjocond_lock(cond_);
    held_ = true;
  }
  void unlock()
  {
    if (held_)
      kjocond_unlock(cond_);
    held_ = false;
  }
  /* Waits for a wake-up (spurious ones included): callers loop on their
   * condition. */
  void wait() { kjocond_wait(cond_, 0); }
  /* Wakes every waiter. */
  void broadcast() { kjocond_broadcast_locked(cond_); }

private:
  kjocond_t *cond_;
  bool held_ = false;
};

/* A vbuf_t for the length of a scope, passed to the C functions as a
 * vbuf_t *. With N > 0 its first N bytes (terminating NUL included) are
 * stack storage, so short texts never touch the heap. */
template <int N = 0>
class stack_vbuf {
  static_assert(N >= 0, "stack_vbuf: negative size");

public:
  stack_vbuf()
  {
    if constexpr (N > 0)
      vbuf_initbuf(&buf_, store_, N);
    else
      vbuf_init0(&buf_);
  }
  explicit stack_vbuf(const char *text) : stack_vbuf() { vbuf_append(&buf_, text); }
  ~stack_vbuf() { vbuf_freeptr(&buf_); }
  stack_vbuf(const stack_vbuf &) = delete;
  stack_vbuf &operator=(const stack_vbuf &) = delete;

  vbuf_t *get() { return &buf_; }
  const vbuf_t *get() const { return &buf_; }
  operator vbuf_t *() { return &buf_; }
  operator const vbuf_t *() const { return &buf_; }
  vbuf_t *operator->() { return &buf_; }
  const vbuf_t *operator->() const { return &buf_; }
  /* The text, "" when empty; valid until the buffer next changes. */
  const char *c_str() const { return vbuf_notnull(&buf_); }

private:
  vbuf_t buf_;
  char store_[N > 0 ? N : 1];
};

#endif /* __cplusplus */

#endif
