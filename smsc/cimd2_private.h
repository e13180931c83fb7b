/*
 * cimd2_private.h - what the two halves of the CIMD2 driver share: the log
 * line of an instance and a record over its own inline store.
 */
#ifndef QUZ_CIMD2_PRIVATE_H
#define QUZ_CIMD2_PRIVATE_H

#include "cimd2.h"
#include "connector.h"
#include "xlog.h"

/* A line of an instance: the function's name and the instance's label. */
namespace cimd2 {

/* An operation over an inline store of N bytes, cleared on every way out:
 * 4096 for an operation read, 1024 for a response, 256 for a request. */
template <int N>
struct OpHolder {
  cimd2_op_t op;
  char store[N];
  OpHolder() { cimd2_op_init(&op, store, N); }
  ~OpHolder() { cimd2_op_clear(&op); }
  OpHolder(const OpHolder &) = delete;
  OpHolder &operator=(const OpHolder &) = delete;
};

/* A request to build, with its PDU (not owned here). */
struct BuildHolder {
  cimd2_build_arg_t arg;
  char store[256];
  explicit BuildHolder(qepdu_t *pdu = nullptr)
  {
    cimd2_op_init(&arg.op, store, (int)sizeof store);
    arg.qepdu = pdu;
  }
  ~BuildHolder() { cimd2_op_clear(&arg.op); }
  BuildHolder(const BuildHolder &) = delete;
  BuildHolder &operator=(const BuildHolder &) = delete;
};

} // namespace cimd2

#endif
