/*
 * kwstore_calls.h - what the correlation store calls outside the message
 * layer: the store back end's operations and the engine's deletion of a
 * queued entry. One table, so that the tests can stand in for the back end
 * and watch the keys and records. The engine installs the table that names
 * its deletion when it starts (connector_init); until then a deletion finds
 * nothing to delete.
 */
#ifndef QUZ_KWSTORE_CALLS_H
#define QUZ_KWSTORE_CALLS_H

#include "kwstore.h"

typedef struct kwstore_calls_t {
  int (*add)(kwentry_t *entry, const char *sourceaddr, const char *destaddr, const char *kw_in,
             int usesource);
  pbuf_t *(*get)(const char *sourceaddr, const char *destaddr, const char *kw_in, int usesource);
  pbuf_t *(*get_entries)(void *db, const vbuf_t *key);
  int (*update_record)(void *db, const vbuf_t *key, const vbuf_t *value);
  int (*remove)(const char *sourceaddr, const char *destaddr, const char *kw_in, int usesource);
  void (*delete_qe)(connectorchild_t *cc, const char *id);
} kwstore_calls_t;

/* Installs the engine's table (NULL: none). Set at start-up. */
void kwstore_install_calls(const kwstore_calls_t *table);
/* Stands in for the installed table (NULL: back to it). */
void kwstore_set_calls(const kwstore_calls_t *table);

#endif
