/*
 * qe_holder.h - a holder that owns one queue entry inside a C++ module.
 *
 * It frees the entry at the end of its scope unless release() handed it
 * on, so an early return never leaks an entry and every hand-over is one
 * visible call at the place the ownership moves. A C compiler never sees
 * this file.
 */
#ifndef QUZ_QE_HOLDER_H
#define QUZ_QE_HOLDER_H

#ifdef __cplusplus

#include "queuetype.h"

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

#endif /* __cplusplus */

#endif
