/*
 * pool.h - named pools of reusable resources.
 *
 * A pool hands out resources (database connections, plugin contexts,
 * service clients) to many threads, creates them on demand up to its
 * maximum and makes fetchers wait while all are in use; a release wakes
 * the oldest waiting fetcher, and every waiter also looks again once a
 * second. The creator runs under the pool's lock, so creation is
 * serialised per pool.
 *
 * Pools are registered by name and released together by pools_shutdown.
 * A pool replaced under its name (or removed) while resources are lent
 * out or fetchers are inside it is not freed under their feet: it is
 * closed (no creation, no waiting), its resources are destroyed as they
 * come back, and it is freed once nothing uses it any more.
 */
#ifndef QUZ_POOL_H
#define QUZ_POOL_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *resource_t;
/* Creates a resource from the pool's creation argument; NULL on failure. */
typedef resource_t (*resource_creator_t)(const void *arg);
/* Destroys a resource. */
typedef void (*resource_destructor_t)(resource_t resource);

typedef struct pool_t {
  int size;                          /* resources existing (lent out plus available) */
  int maxsize;                       /* the most that may exist; <= 0 closes the pool */
  mutex_t *lock;                     /* every field */
  pbuf_t *available;                 /* ready resources; the last one goes out first */
  pbuf_t *waiting;                   /* heap-held pipe write ends of waiting fetchers */
  resource_creator_t creator;
  resource_destructor_t destructor;  /* NULL: kjo_free */
  const void *create_arg;
  pbuf_func_foreach_t signal_func;   /* set while a signalling phase is in progress */
  void *signal_arg;
  vbuf_t name;
  int fetchers;                      /* threads inside pool_fetch */
  int retired;                       /* replaced or removed while in use */
} pool_t;

/* A new empty pool registered under name (NULL: its own address in upper-
 * case hexadecimal). A pool registered before under the same name is
 * released, or retired while still in use. */
pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator,
                    const void *create_arg, resource_destructor_t destructor);
/* A resource, waiting as long as needed; NULL when the pool is closed
 * (maxsize <= 0) and nothing is available, or a wake-up pipe fails. */
resource_t pool_fetch(pool_t *pool);
/* Gives a fetched resource back. */
void pool_release(pool_t *pool, resource_t resource);
/* Destroys a broken fetched resource (no wake-up). */
void pool_kill(pool_t *pool, resource_t resource);
/* Calls func(resource, arg) for every available resource now and for
 * every lent-out one as it comes back; fetchers wait until all are done. */
void pool_signal(pool_t *pool, pbuf_func_foreach_t func, void *arg);
void pool_resize(pool_t *pool, int newsize);
/* Closes the pool and destroys its resources, as far as they are back. */
void pool_clear(pool_t *pool);
int pool_size(pool_t *pool);
int pool_size_locked(pool_t *pool);
/* Releases the pool registered under name. */
void pools_remove(const char *name);
/* Releases every pool. */
void pools_shutdown(void);
/* Frees a pool at once (resources lent out are not destroyed). */
void pool_free(void *pool);

#ifdef __cplusplus
}
#endif

#endif
