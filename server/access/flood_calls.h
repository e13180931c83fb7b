/*
 * flood_calls.h - what the flood filter does outside itself when it
 * refuses a message: notify the connector's flood notifiers, ask the
 * instance's session to close, lock the user out.
 *
 * The calls go through one table so that the filter's tests can watch
 * them; the server always runs with the default table, which names the
 * real functions.
 */
#ifndef QUZ_FLOOD_CALLS_H
#define QUZ_FLOOD_CALLS_H

#include "connector.h"

typedef struct flood_calls_t {
  void (*notify)(connectorchild_t *cc, const char *destination);
  void (*setflags)(connectorchild_t *cc, int bits);
  void (*lock_user)(connectorchild_t *cc, int seconds);
} flood_calls_t;

/* Replaces the table (NULL: back to the default one). Set before the
 * filter runs; the table must outlive its use. */
void flood_set_calls(const flood_calls_t *calls);

#endif
