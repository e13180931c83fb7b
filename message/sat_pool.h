/*
 * sat_pool.h - the records of the sender-address pools and their session
 * index, shared by the pool module (sat.cpp) and the session core
 * (sat_core.cpp).
 *
 * Per pool the sessions are indexed three ways: by destination key (the
 * key lists, each holding its sessions in expiry order), by real sender
 * and key (`source_map`) and by pool address and key (`sat_map`); the
 * pool's own expiry set holds every session. A live session is in both
 * expiry sets and both maps, except while it is being renewed. Its
 * `expire` changes only while it is outside the expiry sets.
 *
 * Lock order: the pool's lock, then a key list's lock.
 */
#ifndef QUZ_SAT_POOL_H
#define QUZ_SAT_POOL_H

#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>

#include "mutex.h"
#include "pbuf.h"
#include "sat.h"
#include "xlog.h"

/* Bits of satpool_t.flags. */
#define SATPOOL_THREADED 0x1
#define SATPOOL_QUOTEDREPLY 0x2
#define SATPOOL_IGNORE_DESTADDR 0x4
#define SATPOOL_RANDOM 0x8
#define SATPOOL_SOFTFAIL 0x10

/* Sessions ordered by expiry, then by identity: two never compare equal. */
struct satentry_expire_less {
  bool operator()(const satentry_t *a, const satentry_t *b) const
  {
    if (a->expire != b->expire)
      return a->expire < b->expire;
    return a < b;
  }
};
typedef std::set<satentry_t *, satentry_expire_less> satexpires_t;

struct satlist_t {
  int current;          /* where the next search for a free address starts */
  satpool_t *pool;
  std::string destaddr; /* the destination key */
  satexpires_t list_expires;
  mutex_t *lock;
};

struct satpool_t {
  int flags;            /* SATPOOL_... */
  int expire;           /* session lifetime, seconds */
  pbuf_t *addresses;    /* owned texts, sorted (shuffled with RANDOM) */
  char *first_address;  /* byte-wise smallest and largest at creation */
  char *last_address;
  vbuf_t name;
  mutex_t *lock;
  /* the index */
  std::unordered_map<std::string, satlist_t *> *entries;
  satexpires_t *list_expires;
  std::unordered_map<std::string, satentry_t *> *source_map;
  std::unordered_map<std::string, satentry_t *> *sat_map;
};

/* One reply restoration. */
struct satinfo_t {
  const connectorchild_t *cc;
  QE *qe;
  vbuf_t *sourceaddr; /* the replying address, rewritten in place */
  vbuf_t *destaddr;   /* the pool address; becomes the real sender */
  int rc;             /* 0, 8 or 9 */
};

/* One pass over every session: save (format 0) or XML export (1). */
struct satarg_t {
  int format;
  FILE *fp;
  const char *poolname;
  satlist_t *list;
  time_t now;
  const char *destkey;
};

/* What the core calls back in the pool module. */
void satentry_populate_from_qe(const connectorchild_t *cc, satpool_t *pool, satentry_t *entry, QE *qe,
                               time_t now);
void satentry_copy_to_qe(const connectorchild_t *cc, satpool_t *pool, satentry_t *entry, satinfo_t *info);
void satentry_persist(satarg_t *arg, satpool_t *pool, satentry_t *entry);
/* Every pool, for the core's passes. */
pbuf_t *satpool_list(void);

/* Core steps, for the tests. The returned list is locked. */
satlist_t *satpool_getlist(satpool_t *pool, const std::string &key, int create);
int sat_tc_expire_pool(satpool_t *pool, time_t now);

#endif
