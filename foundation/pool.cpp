/*
 * pool.cpp - named pools of reusable resources.
 *
 * A fetcher that finds the pool full makes a pipe, puts its write end on
 * the `waiting` list and polls the read end for at most a second; a
 * release writes one byte to the oldest write end and closes it. A fetcher
 * that leaves while its write end is still listed takes it off the list
 * itself, so a release never writes to a pipe nobody reads and always
 * wakes a fetcher that is really waiting.
 *
 * The registry maps names to pools. A pool that must leave the registry
 * while resources are lent out or fetchers are inside it is retired
 * instead of freed: closed for creation and waiting, its available
 * resources destroyed, its waiters woken (they get NULL), and freed once
 * it is idle. Lock order: the registry lock, then a pool's lock, then the
 * log locks.
 */
#include "pool.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "buff.h"
#include "tree.h"
#include "xlog.h"
#include "xtime.h"
#include "scoped.h"

namespace {

mutex_t registry_lock = MUTEX_INITIALIZER;
tree_t *pools;                   /* by name; under registry_lock */
std::vector<pool_t *> retired;   /* under registry_lock */
bool registry_closing;           /* under registry_lock: free, never retire */

void destroy_resource(pool_t *pool, resource_t resource)
{
  if (pool->destructor)
    pool->destructor(resource);
  else
    kjo_free(resource);
}

/* Wakes every waiting fetcher by closing its write end. Under the lock. */
void close_waiting(pool_t *pool)
{
  while (auto *w = static_cast<int *>(pbuf_extractfirst(pool->waiting))) {
    close(*w);
    kjo_free(w);
  }
}

int same_fd(void *element, void *arg)
{
  return *static_cast<int *>(element) == *static_cast<int *>(arg);
}

/* A signalling phase ends once every existing resource has come back
 * (also when the last ones came back only to be destroyed). Under the
 * lock. */
void end_signal_phase_if_done(pool_t *pool)
{
  if (pool->signal_func && pbuf_size(pool->available) >= pool->size) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: last resource signalled\n", "pool_release");
    pool->signal_func = nullptr;
    pool->signal_arg = nullptr;
  }
}

/* Whether the fetcher's pipe was used for a wake-up (or the pool closed
 * it): its read end then holds a byte or reports hang-up. Under the lock,
 * which releasers hold while they write and close. */
bool pipe_consumed(int readfd)
{
  struct pollfd p = {readfd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

bool pool_idle(pool_t *pool)
{
  return pool->fetchers == 0 && pool->size <= pbuf_size(pool->available);
}

/* Frees every retired pool nothing uses any more. Under registry_lock. */
void sweep_retired()
{
  for (auto it = retired.begin(); it != retired.end();) {
    pool_t *pool = *it;
    mutex_lock(pool->lock);
    bool idle = pool_idle(pool);
    mutex_unlock(pool->lock);
    if (idle) {
      pool_free(pool);
      it = retired.erase(it);
    } else {
      ++it;
    }
  }
}

/* The registry's release rule: free an idle pool, retire a busy one.
 * Under registry_lock. */
void pool_drop(void *p)
{
  auto *pool = static_cast<pool_t *>(p);
  if (!pool)
    return;
  mutex_lock(pool->lock);
  bool idle = pool_idle(pool);
  if (idle || registry_closing) {
    mutex_unlock(pool->lock);
    pool_free(pool);
    return;
  }
  pool->retired = 1;
  pool->maxsize = 0;
  pool->signal_func = nullptr;
  pool->signal_arg = nullptr;
  while (resource_t r = pbuf_extractlast(pool->available)) {
    destroy_resource(pool, r);
    pool->size--;
  }
  close_waiting(pool);
  xlog(XF_GENERAL + XL_DEBUG, "%s: pool `%s' at %p is still in use, retired\n", __func__,
       vbuf_notnull(&pool->name), static_cast<void *>(pool));
  mutex_unlock(pool->lock);
  retired.push_back(pool);
}

} // namespace

pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator,
                    const void *create_arg, resource_destructor_t destructor)
{
  auto *pool = static_cast<pool_t *>(kjo_calloc(1, sizeof(pool_t)));
  pool->maxsize = maxsize;
  pool->lock = mutex_create2(__func__);
  pool->available = pbuf_create(8, 8, PBUF_NOFREE);
  pool->waiting = pbuf_create(8, 8, PBUF_NOFREE);
  pool->creator = creator;
  pool->destructor = destructor;
  pool->create_arg = create_arg;
  vbuf_init0(&pool->name);
  if (name && *name) {
    vbuf_append(&pool->name, name);
  } else {
    /* the bytes of the pool's address as they lie in memory */
    const void *self = pool;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&self);
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < sizeof(self); i++) {
      vbuf_appendbyte(&pool->name, hex[bytes[i] >> 4]);
      vbuf_appendbyte(&pool->name, hex[bytes[i] & 0xf]);
    }
  }

  mutex_guard guard(&registry_lock);
  if (!pools)
    pools = tree_create(pool_drop);
  tree_setvalue(pools, &pool->name, pool);
  sweep_retired();
  return pool;
}

resource_t pool_fetch(pool_t *pool)
{
  if (!pool)
    return nullptr;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for pool `%s'\n", __func__, vbuf_notnull(&pool->name));
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);

  int readfd = -1;
  int writefd = -1;
  resource_t resource = nullptr;
  mutex_lock(pool->lock);
  pool->fetchers++;
  for (;;) {
    if (pool->signal_func) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: busy signalling resources, waiting a while\n", __func__);
      mutex_unlock(pool->lock);
      xpause(1000);
      mutex_lock(pool->lock);
      continue;
    }
    resource = pbuf_extractlast(pool->available);
    if (resource || pool->maxsize <= 0)
      break;
    if (pool->size >= pool->maxsize) {
      if (readfd < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0) {
          xlog(XF_GENERAL + XL_WARNING, "%s: pipe failed, errno=%d\n", __func__, errno);
          break;
        }
        readfd = fds[0];
        writefd = fds[1];
        auto *w = static_cast<int *>(kjo_malloc(sizeof(int)));
        *w = writefd;
        pbuf_append(pool->waiting, w);
      }
      mutex_unlock(pool->lock);
      int rc = io_poll(readfd, 0, 1, 0);
      mutex_lock(pool->lock);
      if (rc != 0) {
        /* woken (or the pool closed): the releaser took the write end */
        close(readfd);
        readfd = writefd = -1;
      }
      continue;
    }
    resource = pool->creator ? pool->creator(pool->create_arg) : nullptr;
    if (resource) {
      pool->size++;
      xlog(XF_GENERAL + XL_DEBUG, "%s: created new resource %p (%d of %d)\n", __func__, resource,
           pool->size, pool->maxsize);
      break;
    }
    xlog(XF_GENERAL + XL_WARNING, "%s: resource couldn't be created, waiting a while\n", __func__);
    mutex_unlock(pool->lock);
    xpause(1000);
    mutex_lock(pool->lock);
  }
  if (readfd >= 0 && !pipe_consumed(readfd)) {
    /* still listed: take the write end off so no release wastes its
     * wake-up on a fetcher that has gone */
    pbuf_removebyfunc2(pool->waiting, same_fd, &writefd, nullptr, 1);
    close(writefd);
  }
  pool->fetchers--;
  mutex_unlock(pool->lock);
  if (readfd >= 0)
    close(readfd);

  xlog(XF_GENERAL + XL_DEBUG, "%s: return %p\n", __func__, resource);
  vbuf_t op;
  vbuf_init0(&op);
  vbuf_append(&op, "fetch from pool ");
  vbuf_appendbuf(&op, &pool->name);
  profiling_complete(&prof, &op);
  vbuf_freeptr(&op);
  profiling_release(&prof);
  return resource;
}

void pool_release(pool_t *pool, resource_t resource)
{
  if (!pool || !resource)
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter, returning %p\n", __func__, resource);
  mutex_lock(pool->lock);
  if (pool->size > pool->maxsize) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: using %d resources with max at %d, destroying one\n",
         __func__, pool->size, pool->maxsize);
    destroy_resource(pool, resource);
    pool->size--;
  } else {
    pbuf_append(pool->available, resource);
    if (pool->signal_func)
      pool->signal_func(resource, pool->signal_arg);
    xlog(XF_GENERAL + XL_DEBUG2, "%s: now there are %d resources available\n", __func__,
         pbuf_size(pool->available));
    if (auto *w = static_cast<int *>(pbuf_extractfirst(pool->waiting))) {
      char zero = 0;
      ssize_t n = write(*w, &zero, 1);
      (void)n; /* a full or broken pipe wakes its reader all the same */
      close(*w);
      kjo_free(w);
    }
  }
  end_signal_phase_if_done(pool);
  mutex_unlock(pool->lock);
}

void pool_kill(pool_t *pool, resource_t resource)
{
  if (!pool || !resource)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter for resource %p\n", __func__, resource);
  mutex_lock(pool->lock);
  destroy_resource(pool, resource);
  pool->size--;
  end_signal_phase_if_done(pool);
  mutex_unlock(pool->lock);
}

void pool_signal(pool_t *pool, pbuf_func_foreach_t func, void *arg)
{
  if (!pool || !func)
    return;
  mutex_lock(pool->lock);
  pbuf_foreach(pool->available, func, arg);
  int n = pbuf_size(pool->available);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: signalled %d of %d resources\n", __func__, n, pool->size);
  if (n < pool->size) {
    pool->signal_func = func;
    pool->signal_arg = arg;
  }
  mutex_unlock(pool->lock);
}

void pool_resize(pool_t *pool, int newsize)
{
  if (!pool)
    return;
  mutex_lock(pool->lock);
  pool->maxsize = newsize;
  mutex_unlock(pool->lock);
}

void pool_clear(pool_t *pool)
{
  if (!pool)
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: clearing pool at %p\n", __func__, static_cast<void *>(pool));
  pool_resize(pool, 0);
  while (pool_size(pool) > 0) {
    resource_t r = pool_fetch(pool);
    if (!r) {
      xlog(XF_GENERAL + XL_DEBUG2,
           "%s: clearing pool at %p has size %d but no available resources\n", __func__,
           static_cast<void *>(pool), pool_size(pool));
      break;
    }
    pool_release(pool, r);
  }
}

int pool_size(pool_t *pool)
{
  if (!pool)
    return 0;
  mutex_lock(pool->lock);
  int n = pool->size;
  mutex_unlock(pool->lock);
  return n;
}

int pool_size_locked(pool_t *pool)
{
  return pool ? pool->size : 0;
}

void pools_remove(const char *name)
{
  if (!name)
    return;
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, name);
  {
    mutex_guard guard(&registry_lock);
    tree_remove(pools, &key, nullptr);
    sweep_retired();
  }
  vbuf_freeptr(&key);
}

void pools_shutdown(void)
{
  mutex_guard guard(&registry_lock);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for %d pools\n", __func__, tree_count(pools));
  registry_closing = true;
  tree_free(pools);
  pools = nullptr;
  for (pool_t *pool : retired)
    pool_free(pool);
  retired.clear();
  registry_closing = false;
}

void pool_free(void *p)
{
  auto *pool = static_cast<pool_t *>(p);
  if (!pool)
    return;
  mutex_destroy(pool->lock);
  while (resource_t r = pbuf_extractlast(pool->available))
    destroy_resource(pool, r);
  close_waiting(pool);
  pbuf_free(pool->available);
  pbuf_free(pool->waiting);
  vbuf_freeptr(&pool->name);
  kjo_free(pool);
}
