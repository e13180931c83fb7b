/*
 * ucp_private.h - what the modules of the UCP driver share and nobody
 * else needs: the instance log line, and a record over a stack store that
 * clears itself on every way out of a function.
 */
#ifndef QUZ_UCP_PRIVATE_H
#define QUZ_UCP_PRIVATE_H

#include "connector.h"
#include "dynconf3.h"
#include "tcdriver.h"
#include "ucp.h"
#include "xlog.h"

/* One line of an instance, under its connector's level and into its file;
 * the line begins with the logging function and the instance's name. */
/* Reads the file named by a global key of the configuration of the pass
 * (else the one in use) into the map, when the name is not empty. */
extern "C" void map_read_configged(map_t *map, conf_name_t key);

namespace ucp {

/* A record over a stack store of N bytes (4096 for records read and
 * operations built, 1024 for the keep-alive, 256 for short answers). */
template <int N> struct Op {
  ucp_op_t op;
  char store[N];
  Op() { ucp_op_init(&op, store, N); }
  ~Op() { ucp_op_clear(&op); }
  Op(const Op &) = delete;
  Op &operator=(const Op &) = delete;
};

inline void vclear(vbuf_t *v)
{
  v->len = 0;
  if (v->ptr != nullptr)
    v->ptr[0] = '\0';
}

inline void vset(vbuf_t *v, const char *text)
{
  vclear(v);
  if (text != nullptr)
    vbuf_append(v, text);
}

} // namespace ucp

#endif
