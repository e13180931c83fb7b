/*
 * connectorstate.h - the persistent state of a connector (forced closed or
 * not), kept per connector name across restarts.
 */
#ifndef QUZ_CONNECTORSTATE_H
#define QUZ_CONNECTORSTATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Keys of the stored record. */
enum { CSKEY_FLAGS = 0 };

/* Bit of connectorstate_t.flags. */
#define CONNECTORSTATE_FORCED_CLOSED 0x1

typedef struct connectorstate_t {
  int flags;
} connectorstate_t;

#ifdef __cplusplus
}
#endif

#endif
