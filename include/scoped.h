/*
 * scoped.h - small ownership holders for the inside of C++ modules.
 *
 * Each holder releases what it holds when its scope ends, so that an early
 * return can neither leave a lock held nor leak an entry or a buffer:
 *
 *   mutex_guard   holds a mutex_t from construction to the end of the scope
 *                 (or to an explicit unlock()).
 *   qe_holder     owns a queue entry and frees it at the end of the scope
 *                 unless release() handed it on; every hand-over is then
 *                 one visible call at the place the ownership moves.
 *   stack_vbuf<N> a vbuf_t whose first N bytes live on the stack (the
 *                 buffer's own 16 inline bytes when N is 0); a longer text
 *                 moves to the heap and is freed at the end of the scope.
 *
 * They are internal helpers: the C interface of a module never takes or
 * returns one, and a C compiler never sees this file. None of them can be
 * copied or moved (a vbuf_t points into itself), so each lives exactly in
 * the scope that made it.
 */
#ifndef QUZ_SCOPED_H
#define QUZ_SCOPED_H

#ifdef __cplusplus

#include "mutex.h"
#include "vbuftype.h"

/* The entry's release function, declared here rather than by including the
 * message model's header, so that the foundation can use the guard and the
 * buffer without seeing the layers above it. The declaration is the one of
 * queuetype.h. */
typedef struct qe_t QE;
extern "C" void qe_free2(QE *qe, int unlink);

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

private:
  mutex_t *mutex_;
  bool held_;
};

/* Owns one queue entry. At the end of the scope an entry still held is
 * freed with qe_free2 (entry, unlink): unlink 1 (the default, as qe_free)
 * also removes its stored copy, unlink 0 leaves the stored copy for the
 * next start. release() gives the entry up to whoever takes it over. */
class qe_holder {
public:
  explicit qe_holder(QE *qe, int unlink = 1) : qe_(qe), unlink_(unlink) {}
  ~qe_holder() { qe_free2(qe_, unlink_); }
  qe_holder(const qe_holder &) = delete;
  qe_holder &operator=(const qe_holder &) = delete;

  QE *get() const { return qe_; }
  QE *operator->() const { return qe_; }
  explicit operator bool() const { return qe_ != nullptr; }

  /* The entry, no longer owned by the holder. */
  QE *release()
  {
    QE *qe = qe_;
    qe_ = nullptr;
    return qe;
  }

private:
  QE *qe_;
  int unlink_;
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
