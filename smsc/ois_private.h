/*
 * ois_private.h - what the two halves of the OIS driver share: the log
 * line of an instance and an operation record over its own inline store.
 */
#ifndef QUZ_OIS_PRIVATE_H
#define QUZ_OIS_PRIVATE_H

#include "connector.h"
#include "ois.h"
#include "xlog.h"

/* A line of an instance: the function's name and the instance's label. */
namespace ois {

/* An operation over an inline store of N bytes, cleared on every way out:
 * 4096 for an operation read, 256 for one built. */
template <int N>
struct OpHolder {
  ois_op_t op;
  char store[N];
  OpHolder() { ois_op_init(&op, store, N); }
  ~OpHolder() { ois_op_clear(&op); }
  OpHolder(const OpHolder &) = delete;
  OpHolder &operator=(const OpHolder &) = delete;
};

/* Fourteen zero digits: the time stamps this gateway writes. */
constexpr const char *kZeroTime = "00000000000000";

} // namespace ois

#endif
