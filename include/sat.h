/*
 * sat.h - sender-address pools: the session entries that remember which
 * pool address stood in for a real sender, so that replies find their way
 * back.
 *
 * The pool records and their session index are private to the message
 * layer (message/sat_pool.h).
 */
#ifndef QUZ_SAT_H
#define QUZ_SAT_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct satpool_t satpool_t;
typedef struct satinfo_t satinfo_t;
typedef struct qe_t QE;
typedef struct _connectorchild connectorchild_t;
typedef struct satlist_t satlist_t;

/* Bits of satentry_t.flags: where a stored copy exists. */
#define SATENTRY_FLAG_SPOOLFILE 0x1
#define SATENTRY_FLAG_TC 0x2
#define SATENTRY_FLAG_LEVELDB 0x4

typedef struct satentry_t {
  int id;
  int flags;               /* SATENTRY_FLAG_... */
  int origmessage_charset; /* charcode of the message before it became UTF-8 */
  time_t expire;
  satlist_t *list;         /* the per-destination list that holds it */
  vbuf_t sourceaddr;       /* the real sender */
  vbuf_t sat_sourceaddr;   /* the pool address used */
  vbuf_t reference;
  vbuf_t username;
  vbuf_t *route;           /* NULL or owned */
  vbuf_t messageid;
  vbuf_t *references;      /* NULL or owned */
  vbuf_t *origmessage;     /* NULL or owned */
  vbuf_t *sourcefullname;  /* NULL or owned */
  vbuf_t *destfullname;    /* NULL or owned */
  vbuf_t *subject;         /* NULL or owned */
  vbuf_t destaddr;
  void *dirinfo;
  char *filename;
  unsigned char *uuid;     /* 16 bytes or NULL (owned) */
} satentry_t;

satentry_t *satentry_create(void);
void satentry_free(satentry_t *entry);

/* Unpacks a stored entry, gives it a copy of the key as its UUID, adds the
 * flags and hands it to its pool; -1 (entry freed) when the pool does not
 * exist or the record is corrupt. */
int sat_add_loaded(const void *key, int keylen, const void *value, int valuelen, int flags,
                   time_t now);

/* The pool core's own Tokyo Cabinet file ("sat"). */
int sat_tc_init(void);
int sat_tc_init2(int flags);
void sat_tc_shutdown(void);
int sat_tc_loadall(void);
int sat_tc_remove_entry(satentry_t *entry);
void sat_tc_remove_if_empty(void);
int sat_tc_save_data(satentry_t *entry, const vbuf_t *record);

/* The pool logic the store front installs for every back end. */
int sat_tc_pool_init(satpool_t *pool);
void sat_tc_pool_clear(satpool_t *pool);
int sat_tc_save(satentry_t *entry);
int sat_tc_remove(satentry_t *entry, int fromexpire);
int sat_tc_expire(time_t now);
int sat_tc_create(const connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destkey);
void sat_tc_restore(const connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const vbuf_t *destkey);
int sat_tc_persist(void *arg);
int sat_tc_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry);

typedef struct dynconf3_t dynconf3_t;

/* The address pool of that name; NULL (logged) when unknown. */
satpool_t *satpool_find(const char *name);

/* Life cycle of the address pools (start-up, main loop, shutdown, export).
 * satpool_createall: 0, or -1 (a pool without usable address). */
int satpool_createall(dynconf3_t *conf, int init_db);
void satpools_expire(void);
void satpools_shutdown(void);
void satpools_free(void);
void sat_export(FILE *fp);

/* The pool of that name; NULL (logged) when unknown. */
satpool_t *satpool_find(const char *name);
/* The longest EXPIRE among the pools, in seconds (set at every
 * configuration pass, read by the spool clean-up). */
extern QUZ_ATOMIC(int) satpool_maxexpire;
/* Adds a loaded or imported entry to its pool under the key address when
 * it is valid and new, else frees it; the entry is taken over. */
int sat_add_entry(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry, time_t now);
/* Writes every pool's sessions to the store. */
int satpools_persistall(void);
/* Reads one legacy spool file of a pool's session, takes the entry over
 * and deletes the file once the entry is kept. */
int satentry_load(satpool_t *pool, const char *path, time_t now);

/* Gives the message a pool address as sender (incoming 1 for received
 * messages, 0 for sent ones): 0, or 17. */
int sat_create(const connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
               const vbuf_t *destaddr);
/* Restores the real sender of a reply to a pool address: 0, 8 or 9. */
int sat_restore(const connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
                vbuf_t *destaddr);
/* Gives the message a pool address as sender (the real one goes to
 * ORIGSOURCEADDR): 0, or 17 when the pool has no free address. */
int sat_create(const connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
               const vbuf_t *destaddr);
/* Gives a reply to a pool address its real receiver: 0 (also when no pool
 * holds the address), 8 no session for that destination, 9 none for the
 * replying address (both 0 with SOFTFAIL). */
int sat_restore(const connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
                vbuf_t *destaddr);
/* The pool's name ("" for NULL). */
const char *satpool_getname(const satpool_t *pool);
/* Calls func for every pool (HTTP administration). */
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg);
/* Adds the addresses of an ADDRESSRANGE value to a pool. */
void satpool_setaddresses(satpool_t *pool, const char *value);

#ifdef __cplusplus
}
#endif

#endif
