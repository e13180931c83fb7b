/*
 * quzd.h - process-wide state of the daemon read by other modules.
 *
 * Only what other modules read so far is declared here; the daemon entry
 * itself is still to come.
 */
#ifndef QUZ_QUZD_H
#define QUZ_QUZD_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Store back ends. */
typedef enum {
  BACKEND_NONE = 0,
  BACKEND_MYSQL = 1,
  BACKEND_FILE = 2,
  BACKEND_TC = 3,
  BACKEND_LEVELDB = 4,
  BACKEND_SERVICE = 5
} backend_t;

/* The message-id restart value of --seqno; -1 when not given. */
extern int64_t seqno_start;

#ifdef __cplusplus
}
#endif

#endif
