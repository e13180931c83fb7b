/*
 * thread.cpp - the worker-thread layer and the stop-bit protocol.
 *
 * The table holds one record per started thread that has not been joined.
 * A thread whose worker returns, whatever its result, puts its own record
 * on the join list and is joined by the next kjothread_create or by the
 * shutdown; nothing finished stays unjoined.
 *
 * The table lock lives for the whole process (it is never destroyed): a
 * thread that finishes while the layer shuts down still takes it to learn
 * that nobody will join it, and then detaches itself. Every decision about
 * who joins, cancels or detaches a thread is taken under that lock, and a
 * finishing thread finds its record by its own thread id, never through a
 * pointer that someone else may have freed meanwhile. Only a thread itself
 * ever detaches, on every way out, a cancellation included: one whose
 * record is gone (cancelled by id, or the layer shut down) detaches, one
 * whose record is still in the table queues itself for joining.
 *
 * Lock order: the creation lock, then the table lock, then the join
 * list's own lock.
 */
#include "threadtype.h"

#include <cerrno>
#include <exception>

#include "domain.h"
#include "pbuf.h"
#include "xlog.h"
#include "xtime.h"

namespace {

mutex_t tablelock = MUTEX_INITIALIZER;
/* Serialises thread creation; a new thread passes it only once its
 * record is in the table. Like tablelock it outlives the layer, because a
 * thread created just before a shutdown passes it afterwards. */
mutex_t createlock = MUTEX_INITIALIZER;
pbuf_t *kjothread_table; /* under tablelock */
list_t *tojoin;          /* records of finished threads, oldest first */
bool layer_alive;        /* under tablelock: finishing threads may queue */
/* Under tablelock: records taken out of the table whose join has not
 * returned yet. They still count as threads, so that a caller waiting for
 * none to be left does not go on while one is being joined. */
int joins_in_flight;

constexpr int WAIT_TRIES = 100;
constexpr int WAIT_STEP_MS = 100;

void tojoin_keep(void *)
{
  /* the join list never owns a record: the table does */
}

int same_pointer(const void *item, const void *arg)
{
  return item == arg;
}

int same_thread(void *element, const void *arg)
{
  auto *rec = static_cast<kjothread_t *>(element);
  return rec->thread && pthread_equal(*rec->thread, *static_cast<const pthread_t *>(arg));
}

/* Under tablelock. */
kjothread_t *find_by_id(pthread_t id)
{
  return static_cast<kjothread_t *>(pbuf_find(kjothread_table, same_thread, &id));
}

/* Joins a thread that put itself on the join list and removes its record.
 * Such a thread no longer takes any lock of this layer, so the join may
 * wait under tablelock. Under tablelock. */
void join_queued_locked(kjothread_t *rec)
{
  pthread_t id = *rec->thread;
  xlog(XF_GENERAL + XL_DEBUG2, "kjothread_join: thread %p (%ld)\n", static_cast<void *>(rec),
       static_cast<long>(id));
  int ret = pthread_join(id, nullptr);
  pbuf_remove(kjothread_table, rec);
  xlog(XF_GENERAL + XL_DEBUG, "kjothread_join: ret=%d %p %d remains\n", ret,
       static_cast<void *>(rec), pbuf_size(kjothread_table));
}

/* The last steps of a finished thread: queue itself for joining when the
 * layer still knows it, else detach so that nothing is left behind. */
void kjothread_finish()
{
  pthread_t self = pthread_self();
  mutex_lock(&tablelock);
  kjothread_t *rec = kjothread_table ? find_by_id(self) : nullptr;
  if (rec && layer_alive && tojoin)
    list_insertx(tojoin, rec);
  else
    pthread_detach(self);
  mutex_unlock(&tablelock);
}

void *kjothread_worker(void *arg)
{
  (void)arg; /* the record is looked up by id: it may be gone already */
  /* runs only once the creator has put the record into the table */
  mutex_lock(&createlock);
  mutex_unlock(&createlock);

  /* A shutdown (or kjothread_cancelpthread) may have come between the
   * creation and this point and freed the record: then there is nothing
   * to run and nobody to join this thread. */
  pthread_t self = pthread_self();
  kjothread_t *rec = nullptr;
  kjothread_func_t func = nullptr;
  void *ptr = nullptr;
  mutex_lock(&tablelock);
  if (layer_alive && kjothread_table && (rec = find_by_id(self)) != nullptr) {
    func = rec->func;
    ptr = rec->ptr;
  }
  mutex_unlock(&tablelock);
  if (!rec) {
    pthread_detach(self);
    return nullptr;
  }

  /* A cancellation unwinds the thread past the normal end below; this
   * still queues or detaches it, so no cancelled thread is left behind
   * unjoined. */
  struct finish_on_cancel {
    bool returned = false;
    ~finish_on_cancel()
    {
      if (!returned)
        kjothread_finish();
    }
  } unwinding;
  /* Only standard exceptions are caught: a cancellation unwinds the
   * thread with an exception of its own that must pass through. */
  try {
    func(ptr, rec);
  } catch (const std::exception &e) {
    xlog(XF_GENERAL + XL_ERROR, "%s: worker of thread %08lx ended with an exception: %s\n",
         "kjothread_worker", static_cast<unsigned long>(pthread_self()), e.what());
  }
  unwinding.returned = true;
  /* From here on the record may be gone (kjothread_cancelpthread); only
   * the thread id is used. A late cancel must not cut the queueing. */
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: worker for thread %08lx is closing down\n",
       "kjothread_worker", static_cast<unsigned long>(pthread_self()));
  dns_cleanup_thread();
  kjothread_finish();
  return nullptr;
}

} // namespace

void kjothread_free(void *thread)
{
  auto *rec = static_cast<kjothread_t *>(thread);
  if (!rec)
    return;
  kjo_free(rec->thread);
  kjo_free(rec);
}

void kjothread_init(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  mutex_lock(&tablelock);
  if (!kjothread_table) {
    list_t *list = list_create2(LISTTYPE_LL, nullptr, tojoin_keep, __func__);
    if (list) {
      kjothread_table = pbuf_create(256, 256, kjothread_free);
      tojoin = list;
      layer_alive = true;
    }
  }
  mutex_unlock(&tablelock);
}

int kjothread_create(kjothread_func_t func, void *ptr)
{
  if (!tojoin) {
    xlog(XF_GENERAL + XL_CRITICAL, "kjothread_create: tojoin is NULL\n");
    kjothread_init();
    if (!tojoin)
      return -1;
  }
  auto *rec = static_cast<kjothread_t *>(kjo_calloc(1, sizeof(kjothread_t)));
  rec->thread = static_cast<pthread_t *>(kjo_calloc(1, sizeof(pthread_t)));
  rec->ptr = ptr;
  rec->func = func;

  // Finished threads are reaped first, outside the creation lock: their
  // exits do not hold up other creators.
  kjothread_joinzombies();
  mutex_lock(&createlock);
  int rc = pthread_create(rec->thread, nullptr, kjothread_worker, rec);
  if (rc != 0) {
    mutex_lock(&tablelock);
    int n = pbuf_size(kjothread_table);
    mutex_unlock(&tablelock);
    mutex_unlock(&createlock);
    xlog(XF_GENERAL + XL_CRITICAL,
         "%s: Could not create thread! Has system limits been reached? (%d)\n", "kjothread_create",
         n);
    kjothread_free(rec);
    return -1;
  }
  pthread_t id = *rec->thread;
  mutex_lock(&tablelock);
  pbuf_append(kjothread_table, rec);
  int n = pbuf_size(kjothread_table);
  mutex_unlock(&tablelock);
  mutex_unlock(&createlock);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: created thread %d: %p (%ld)\n", __func__, n,
       static_cast<void *>(rec), static_cast<long>(id));
  return 0;
}

void kjothread_cancel(void *thread, void *ignored)
{
  (void)ignored;
  auto *rec = static_cast<kjothread_t *>(thread);
  if (rec && rec->thread && *rec->thread != 0)
    pthread_cancel(*rec->thread);
}

int kjothread_cancelpthread(pthread_t thread)
{
  mutex_lock(&tablelock);
  kjothread_t *rec = kjothread_table ? find_by_id(thread) : nullptr;
  int rc = 0;
  if (rec && tojoin && list_extractbyfunc(tojoin, same_pointer, rec)) {
    /* it has already finished: reap it instead of cancelling */
    join_queued_locked(rec);
  } else if (rec) {
    /* Without its record nobody joins it: it detaches itself at its end. */
    pbuf_remove(kjothread_table, rec);
    rc = pthread_cancel(thread);
  } else {
    rc = pthread_cancel(thread);
  }
  mutex_unlock(&tablelock);
  return rc;
}

void kjothread_join(kjothread_t *thread)
{
  if (!thread) {
    xlog(XF_GENERAL + XL_ERROR, "kjothread_join: thread is null\n");
    return;
  }
  pthread_t id = *thread->thread;
  xlog(XF_GENERAL + XL_DEBUG2, "kjothread_join: thread %p (%ld)\n", static_cast<void *>(thread),
       static_cast<long>(id));
  int ret = pthread_join(id, nullptr);
  if (ret == 0 && tojoin)
    list_extractbyfunc(tojoin, same_pointer, thread);
  mutex_lock(&tablelock);
  pbuf_remove(kjothread_table, thread);
  int n = pbuf_size(kjothread_table);
  mutex_unlock(&tablelock);
  xlog(XF_GENERAL + XL_DEBUG, "kjothread_join: ret=%d %p %d remains\n", ret,
       static_cast<void *>(thread), n);
}

void kjothread_joinzombies(void)
{
  if (!tojoin)
    return;
  for (;;) {
    // The record leaves the table under the lock, so that nothing else
    // cancels or joins the thread; the join itself waits for the thread's
    // exit without the lock, which every thread that starts or ends needs
    // meanwhile. A queued thread takes no lock of this layer any more.
    mutex_lock(&tablelock);
    auto *rec = static_cast<kjothread_t *>(list_extractfirst(tojoin));
    pthread_t id{};
    if (rec) {
      id = *rec->thread;
      pbuf_remove(kjothread_table, rec);
      joins_in_flight++;
    }
    int left = pbuf_size(kjothread_table);
    mutex_unlock(&tablelock);
    if (!rec)
      break;
    int ret = pthread_join(id, nullptr);
    mutex_lock(&tablelock);
    joins_in_flight--;
    mutex_unlock(&tablelock);
    xlog(XF_GENERAL + XL_DEBUG, "kjothread_join: ret=%d (%ld) %d remains\n", ret, static_cast<long>(id), left);
  }
}

int kjothread_count(void)
{
  mutex_lock(&tablelock);
  int n = pbuf_size(kjothread_table) + joins_in_flight;
  mutex_unlock(&tablelock);
  return n;
}

void kjothread_shutdown(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "kjothread_shutdown: enter\n");
  kjothread_joinzombies();
  mutex_lock(&tablelock);
  layer_alive = false;
  pbuf_foreach(kjothread_table, kjothread_cancel, nullptr);
  mutex_unlock(&tablelock);
  /* those that queued themselves before the layer closed */
  kjothread_joinzombies();

  mutex_lock(&tablelock);
  list_t *list = tojoin;
  tojoin = nullptr;
  pbuf_free(kjothread_table);
  kjothread_table = nullptr;
  mutex_unlock(&tablelock);
  list_destroy(list);
  xlog(XF_GENERAL + XL_DEBUG, "kjothread_shutdown: after\n");
}

void thread_signal_one(mutex_t *mutex, int *state, list_t *list)
{
  if (!state)
    return;
  mutex_lock(mutex);
  *state |= KJOTHREADSTATE_STOP;
  mutex_unlock(mutex);
  list_wakeup(list);
}

int thread_wait_for_one(mutex_t *mutex, int *state)
{
  if (!state)
    return -1;
  int tries = 0;
  bool dead = false;
  while (tries < WAIT_TRIES && !dead) {
    tries++;
    xpause(WAIT_STEP_MS);
    mutex_lock(mutex);
    int s = *state;
    mutex_unlock(mutex);
    dead = s == KJOTHREADSTATE_DEAD;
    if (!dead)
      xlog(XF_GENERAL + XL_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n",
           "thread_wait_for_one", s, s);
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: exit after %d tries\n", "thread_wait_for_one", tries);
  return dead ? 0 : -1;
}

int thread_stopone(mutex_t *mutex, int *state, list_t *list)
{
  thread_signal_one(mutex, state, list);
  return thread_wait_for_one(mutex, state);
}
