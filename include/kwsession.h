/*
 * kwsession.h - keyword sessions: an address pair bound to a route target
 * for a while, so that later messages between the two follow the route a
 * keyword chose.
 *
 * The session list keeps one session per pair. A route decision that
 * finds a session holds it (busy) until it renews or releases it; a
 * session that expires or is replaced while held is taken out of the list
 * at once but freed only at its last release.
 */
#ifndef QUZ_KWSESSION_H
#define QUZ_KWSESSION_H

#include "std.h"
#include "routing.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of kwsession_t.flags: where a stored copy exists. */
#define KWSESSION_FLAG_SPOOLFILE 0x1
#define KWSESSION_FLAG_TC 0x2
#define KWSESSION_FLAG_LEVELDB 0x4

typedef struct kwsession_t {
  int id;
  int lifetime; /* seconds */
  int flags;    /* KWSESSION_FLAG_... */
  int busy;
  time_t expires;
  routetarget_t *target; /* owned */
  void *dirinfo;
  char *filename;
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  unsigned char *uuid; /* 16 bytes or NULL (owned) */
  int unlinked;        /* out of the list; freed at the last release */
} kwsession_t;

kwsession_t *kwsession_create0(void);
kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr);
/* removeit: delete the stored copy first (through the store front). */
void kwsession_free2(kwsession_t *session, int removeit);
void kwsession_free(kwsession_t *session);

/* Puts a loaded session into the in-memory list; -1 (session freed) when
 * its target has no connectors. */
int kwsessions_add_entry(kwsession_t *session);
/* Saves every session in memory through the store front. */
int kwsessions_save_all(void);
/* Stores a session through the store front; the session stays the
 * caller's. */
int kwsession_save(kwsession_t *session);
typedef struct dirinfo_t dirinfo_t;
/* Reads one legacy spool file of a keyword session, takes the session
 * over and deletes the file (through its tree node) once it is kept. */
int kwsession_load(const char *path, dirinfo_t *node);
/* The session the "key: value" lines of a legacy spool file describe, not
 * yet listed (lifetime 3600 s and expiry an hour ahead unless the lines
 * say otherwise); NULL for no file. Freed with kwsession_free2(s, 0). */
kwsession_t *kwsession_read(FILE *fp);

/* The in-memory operations the store front installs as its slots. */
kwsession_t *kwsession_add_internal(const char *sourceaddr, const char *destaddr,
                                    const routetarget_t *target, int lifetime);
kwsession_t *kwsession_find_internal(const char *sourceaddr, const char *destaddr);
int kwsession_update_internal(kwsession_t *session);
int kwsession_release_internal(kwsession_t *session);
int kwsession_expire_internal(time_t now);

/* The live session of the pair, held (busy) until kwsession_update or
 * kwsession_release; NULL when none or either address is NULL. */
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr);
/* Creates or renews the pair's session with a copy of target. */
void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target, int lifetime);
/* Renews a held session and lets it go. */
void kwsession_update(kwsession_t *session);
/* Lets a held session go. */
void kwsession_release(kwsession_t *session);
/* The number of sessions in the list. */
int kwsessions_count(void);

/* Life cycle of the session list (start-up, main loop, shutdown, export). */
int kwsessions_init(void);
int kwsessions_load(void);
void kwsessions_expire(void);
void kwsessions_shutdown(void);
void kwsession_export(FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
