/*
 * plugin.cpp - the plugin registry: one record and one call queue per
 * PLUGIN section, the worker threads of library plugins, the instance
 * pools of HTTP and script plugins, and the numbered calls with their
 * time-out.
 *
 * Lifetime rule: a record that has been published in the registry list is
 * never freed before plugin_shutdown. A reload updates published records
 * in place (under their locks) and publishes a new record only once its
 * library is open; a record whose library can no longer be opened is taken
 * out of the list but kept on a retired list until shutdown. So a caller
 * holding a record from plugin_find, or a worker thread serving it, never
 * sees it freed by a reload. The list itself is read and written under the
 * registry lock; walks copy it and run their function without the lock.
 * plugin_shutdown waits for calls still inside plugin_call.
 *
 * Lock order: registry lock, then a queue lock, then a thread lock or a
 * record lock; a request's lock is taken alone. No lock is held while
 * a library entry point runs, except the queue lock around create_config,
 * which nothing else in that library can be running during.
 *
 * A request handed to a library worker belongs to the caller while it
 * waits and to the worker once the caller gave up (still_waiting 0); the
 * request's lock decides which of the two releases it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connector.h"
#include "cond.h"
#include "dynconf3.h"
#include "listtype.h"
#include "plugin.h"
#include "qstats.h"
#include "refcount.h"
#include "refresh.h"
#include "rwlock.h"
#include "threadtype.h"
#include "url.h"
#include "xlog.h"
#include "xtime.h"

namespace {

/* The registry list (http_pluginconfig_t, in section order) and the
 * records taken out of it; both under registry_lock. */
pbuf_t *plugins = nullptr;
pbuf_t *retired = nullptr;
// Seconds that worker_path waits for an answer. plugins_start stores it, falling back to 900 when
// the configured value is zero or negative. Relaxed access is enough because the number stands
// alone: no other data is published through it.
std::atomic<int> plugin_timeout{900};

// The lock is made by the first caller, and C++ guarantees that a function-local static is
// initialised once even when threads race for it. Nothing therefore depends on the order in which
// global objects of different source files are constructed.
rwlock_t *registry_lock()
{
  static rwlock_t *lock = rwlock_create();
  return lock;
}

void sleep_ms(int ms)
{
  // nanosleep refuses a nanosecond part of 1000000000 or more, hence the split: 1500 ms becomes 1
  // s and 500000000 ns, 100 ms becomes 0 s and 100000000 ns. A signal may end the sleep early,
  // which does no harm in the loops that use it, since they check their condition again.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Used for deadlines and ages, so that setting the system clock neither cuts a wait short nor
// stretches it. The fraction of a second is dropped, so differences between two readings can be
// off by almost one second.
time_t monotonic_seconds()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Gives the log calls a printable name in every case. The result may point into the connector
// child, so it is good only as long as that child is.
const char *cc_name(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "<unknown>";
}

// Yields an empty string instead of null, which lets find_locked hand the result straight to
// strcmp and plugin_log treat it as "no plugin".
const char *queue_name(const http_pluginconfig_t *config)
{
  return config != nullptr && config->queue != nullptr && config->queue->name != nullptr ? config->queue->name : "";
}

// Takes the record lock itself, so it is called with at most the queue lock held, in keeping with
// the lock order. The answer is a copy: opening the library in another thread can change the
// language right after the return.
int record_lang(http_pluginconfig_t *config)
{
  mutex_lock(config->lock);
  int lang = config->lang;
  mutex_unlock(config->lock);
  return lang;
}

// Copies the record pointers, not the records. A walk over the copy still visits a record that was
// retired meanwhile and misses one published after the copy was made; both are harmless because
// neither kind is freed before plugin_shutdown.
std::vector<http_pluginconfig_t *> snapshot()
{
  std::vector<http_pluginconfig_t *> out;
  rwlock_readlock(registry_lock());
  for (int i = 0; i < pbuf_size(plugins); i++)
    if (auto *p = static_cast<http_pluginconfig_t *>(pbuf_getat(plugins, i)))
      out.push_back(p);
  rwlock_unlock_reader(registry_lock());
  return out;
}

// The caller holds the registry lock, for reading at least. Names are compared exactly, including
// case, and the first match in section order wins.
http_pluginconfig_t *find_locked(const char *name)
{
  for (int i = 0; i < pbuf_size(plugins); i++) {
    auto *p = static_cast<http_pluginconfig_t *>(pbuf_getat(plugins, i));
    if (p != nullptr && strcmp(queue_name(p), name) == 0)
      return p;
  }
  return nullptr;
}

// Adapts pluginresponse_free to the untyped release function that pluginrequest_init gives to the
// response queue, so that an answer nobody collected can be released with its queue.
void release_response(void *response)
{
  pluginresponse_free(static_cast<pluginresponse_t *>(response));
}

// The job list gets no release function, which is why pluginq_free empties it by hand. The thread
// list does have one, so code that takes a thread out and goes on using it must pass PBUF_NOFREE.
// The zeroed allocation leaves the entry points, the pool and the plugin's config object null
// until they are filled in.
pluginq_t *pluginq_create(const char *name, int instances)
{
  auto *q = static_cast<pluginq_t *>(kjo_calloc(1, sizeof(pluginq_t)));
  q->name = xstrdup(name);
  q->instances = instances;
  q->queue = list_create2(LISTTYPE_LL, nullptr, nullptr, "pluginq_create");
  q->threads = pbuf_create(4, 0, pluginthread_free);
  q->lock = mutex_create2("pluginq_create");
  return q;
}

/* The registry's key of a pool made without a name: its address, as
 * pool_create writes it. Taken from the pointer alone: at shutdown the
 * registry frees every pool before the connectors, and with them their
 * URL handlers, are released. */
std::string unnamed_pool_key(const pool_t *pool)
{
  const void *self = pool;
  // The bytes are written in memory order, not as a number is printed. On a little-endian 64-bit
  // machine the address 0x00007F0012345678 becomes "78563412007F0000"; formatting it with %p would
  // give a key that does not match.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&self);
  static const char hex[] = "0123456789ABCDEF";
  std::string key;
  for (size_t i = 0; i < sizeof(self); i++) {
    key += hex[bytes[i] >> 4];
    key += hex[bytes[i] & 0xf];
  }
  return key;
}

void pool_remove(pool_t *pool)
{
  if (pool == nullptr)
    return;
  // The name is copied first because it lives inside the very pool that is about to be removed by
  // that name.
  std::string name(vbuf_notnull(&pool->name));
  pools_remove(name.c_str());
}

// No worker may be running any more: the lock and the thread list destroyed here are what
// plugin_work uses on its way out. The plugin's own config object is not released here;
// plugin_stop_all hands it to destroy_config while the library is still open.
void pluginq_free(pluginq_t *q)
{
  if (q == nullptr)
    return;
  // Requests still queued have been answered by plugin_stop_all; whatever
  // is left had no waiting caller.
  while (auto *r = static_cast<pluginrequest_t *>(list_extractfirst(q->queue)))
    pluginrequest_free(r);
  list_destroy(q->queue);
  pbuf_free(q->threads);
  pool_remove(q->thread_pool);
  mutex_destroy(q->lock);
  kjo_free(q->dbprofile);
  kjo_free(q->name);
  kjo_free(q);
}

/* Answers or releases a request that no worker will serve: a caller still
 * waiting gets result 17 at once instead of waiting out the time-out. */
void fail_unserved(http_pluginconfig_t *config, pluginrequest_t *request)
{
  // Logged before the answer is handed over, because from that moment the waiting caller may free
  // the request and request->function can no longer be read.
  plugin_log(queue_name(config), XL_ERROR, "%s: Plugin %s stopped before serving function %d (%s), answering %d\n",
             __func__, queue_name(config), request->function, plugin_function_name(request->function),
             PLUGIN_RESULT_NOT_COMPLETED);
  mutex_lock(request->still_waiting_lock);
  // The insert happens inside the lock under which worker_path clears still_waiting and takes its
  // last look at the response queue. So either the caller finds this answer or this function sees
  // that the caller has left and releases the request; exactly one side frees it.
  if (request->still_waiting) {
    pluginresponse_t *response = pluginresponse_create();
    response->result = PLUGIN_RESULT_NOT_COMPLETED;
    response->errormessage = xstrdup("plugin stopped");
    list_insertx(request->responseq, response);
    mutex_unlock(request->still_waiting_lock);
    return;
  }
  mutex_unlock(request->still_waiting_lock);
  pluginrequest_free(request);
}

/* Called with the queue lock held. */
void drain_unserved(http_pluginconfig_t *config)
{
  // Holding the queue lock matters because worker_path checks for a stopped queue and inserts
  // under the same lock. No request can slip in between the last extraction here and the moment
  // the queue counts as abandoned.
  while (auto *r = static_cast<pluginrequest_t *>(list_extractfirst(config->queue->queue)))
    fail_unserved(config, r);
}

// Builds the bookkeeping for one instance but starts nothing and registers it nowhere.
// start_workers appends the result to the queue's thread list, while a pooled instance is held by
// its pool. The config pointer is borrowed from the record.
pluginthread_t *pluginthread_create(http_pluginconfig_t *config, int instance)
{
  auto *t = static_cast<pluginthread_t *>(kjo_calloc(1, sizeof(pluginthread_t)));
  t->state = KJOTHREADSTATE_IDLE;
  t->instance = instance;
  t->lock = mutex_create2("pluginthread_create");
  t->config = config;
  return t;
}

/* ---- library calls ---- */

plugin_func_t entry_point(const pluginq_t *q, int function)
{
  // The numbers must agree with the table in lookup_entry_points and with plugin_function_name.
  // Calls 9 and 10, create_config and destroy_config, yield null here: they are not request calls
  // and are made directly by start_workers and plugin_stop_all.
  switch (function) {
  case 1: return q->before_receive;
  case 2: return q->before_send;
  case 3: return q->after_send;
  case 4: return q->after_dlr;
  case 5: return q->route;
  case 6: return q->before_route;
  case 7: return q->after_reload;
  case 8: return q->before_dlr;
  case 20: return q->db_init;
  case 21: return q->db_close;
  case 22: return q->db_exec;
  case 23: return q->db_appendquoted;
  case 24: return q->db_appendsql;
  case 25: return q->db_appendid;
  default: return nullptr;
  }
}

// Runs one request in the library on the current thread. When the library can't be reopened or
// lacks the entry point, the response stays as pluginresponse_init left it, so the caller sees
// result 0 rather than an error.
void library_call(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response)
{
  http_pluginconfig_t *config = thread->config;
  pluginq_t *q = config->queue;
  connectorchild_t *cc = request->cc;
  mutex_lock(config->lock);
  // The reopen check and the choice of the entry point share one hold of the record lock, so the
  // function pointer belongs to the handle that was just checked. Split apart, another worker
  // could reopen the library between the two steps.
  plugin_func_t fn = http_pluginconfig_reload(config) ? entry_point(q, request->function) : nullptr;
  mutex_unlock(config->lock);
  if (fn == nullptr) {
    if (cc != nullptr)
      plugin_log(q->name, XL_DEBUG, "%s: %s Unsupported type %d\n", __func__, cc_name(cc), request->function);
    else
      plugin_log(q->name, XL_DEBUG, "%s: Unsupported type %d\n", __func__, request->function);
    return;
  }
  mutex_lock(q->lock);
  void *object = q->config;
  int offset = q->offset;
  mutex_unlock(q->lock);
  plugin_log(q->name, XL_DEBUG2, "%s: %s calling plugin %s/%d function %d (%s)\n", __func__, cc_name(cc), q->name,
             thread->instance, request->function, plugin_function_name(request->function));
  request->threadlocal = thread->threadlocal;
  int r = fn(object, request, response);
  // Only positive results are shifted, so 0 and negative results keep their meaning whatever the
  // plugin's offset. With an offset of 100 a result of 3 becomes 103, while an error code of 5
  // becomes 205 below.
  response->result = r > 0 ? r + offset : r;
  // The error code carries twice the offset: plugins written for this
  // system rely on it, so it stays.
  if (response->errorcode > 0)
    response->errorcode += 2 * offset;
  if (cc != nullptr)
    plugin_log(q->name, XL_DEBUG, "%s: %s Completed plugin call on queue %s/%d, function %d (%s), result %d\n",
               __func__, cc_name(cc), q->name, thread->instance, request->function,
               plugin_function_name(request->function), response->result);
  else
    plugin_log(q->name, XL_DEBUG, "%s: Completed plugin call on queue %s/%d, function %d (%s), result %d\n", __func__,
               q->name, thread->instance, request->function, plugin_function_name(request->function), response->result);
}

/* An "after_reload" call without session; its answer is dropped. */
void after_reload_call(pluginthread_t *thread)
{
  // The call goes directly to plugin_make_call on this thread and not through plugin_call. A
  // worker that queued it for its own plugin could end up waiting for itself. The request has no
  // connector child, and since it never enters a queue it is freed here once the answer is
  // dropped.
  pluginrequest_t *request = pluginrequest_create();
  request->function = PLUGIN_CALL_AFTER_RELOAD;
  pluginresponse_free(plugin_make_call(thread, request, nullptr));
  pluginrequest_free(request);
}

/* ---- library worker threads ---- */

void *thread_start_of(http_pluginconfig_t *config)
{
  // The entry point and the plugin's config object are copied under their own locks and used after
  // both are released. A new worker also blocks here on the queue lock until start_workers is
  // finished, so it finds the config object already created. The result is null when the library
  // has no start function.
  pluginq_t *q = config->queue;
  mutex_lock(config->lock);
  plugin_createthreadconfigfunc_t start = q->thread_start;
  mutex_unlock(config->lock);
  if (start == nullptr)
    return nullptr;
  mutex_lock(q->lock);
  void *object = q->config;
  mutex_unlock(q->lock);
  return start(object, config);
}

// Counterpart of thread_start_of, also used for pooled instances. The stop function is called even
// when the thread-local object is null, for instance when the library provides a stop function but
// no start function.
void thread_stop_of(http_pluginconfig_t *config, void *threadlocal)
{
  mutex_lock(config->lock);
  plugin_destroyconfigfunc_t stop = config->queue->thread_stop;
  mutex_unlock(config->lock);
  if (stop != nullptr)
    stop(threadlocal);
}

/* Hands the answer to the caller, or releases both when it gave up. */
void deliver(pluginrequest_t *request, pluginresponse_t *response)
{
  mutex_lock(request->still_waiting_lock);
  // Once the answer is inserted and the lock released, neither object may be touched here: the
  // caller may already have freed both. In the other case the lock must be released before the
  // request is freed, because the request owns that lock.
  if (request->still_waiting) {
    list_insertx(request->responseq, response);
    mutex_unlock(request->still_waiting_lock);
    return;
  }
  mutex_unlock(request->still_waiting_lock);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: caller timedout, destroying the request and response objects\n", __func__);
  pluginresponse_free(response);
  pluginrequest_free(request);
}

// A true answer is final, since still_waiting is cleared by worker_path and not set again for a
// queued request. A false answer can be outdated at once, which is why deliver asks again under
// the lock after the call.
bool caller_gone(pluginrequest_t *request)
{
  mutex_lock(request->still_waiting_lock);
  bool gone = request->still_waiting == 0;
  mutex_unlock(request->still_waiting_lock);
  return gone;
}

// Body of one library worker. Each round checks for stop and reload, waits for a request, serves
// it and hands the answer back. The worker frees its own thread record at the end; others learn of
// its exit by its disappearance from the queue's thread list.
int plugin_work(void *ptr, kjothread_t *)
{
  auto *thread = static_cast<pluginthread_t *>(ptr);
  http_pluginconfig_t *config = thread->config;
  pluginq_t *q = config->queue;
  plugin_log(q->name, XL_DEBUG2, "%s: Running for queue `%s', instance %d\n", __func__, q->name, thread->instance);
  thread->threadlocal = thread_start_of(config);
  time_t restarted = monotonic_seconds();
  for (;;) {
    mutex_lock(q->lock);
    mutex_lock(thread->lock);
    // Instances are numbered from 0, so with q->instances lowered from 3 to 2 the workers 0 and 1
    // stay and worker 2 leaves. The test stands before the fetch: a request already taken is
    // finished and answered before the worker exits.
    if ((thread->state & KJOTHREADSTATE_STOP) != 0 || thread->instance >= q->instances) {
      if ((thread->state & KJOTHREADSTATE_STOP) == 0)
        plugin_log(q->name, XL_DEBUG, "%s: Plugin %s only wants %d instances, so instance %d exits\n", __func__,
                   q->name, q->instances, thread->instance);
      mutex_unlock(thread->lock);
      mutex_unlock(q->lock);
      break;
    }
    if ((thread->flags & PLUGINTHREAD_RELOAD) != 0) {
      // The flag is cleared before the call is made and with both locks held, which is what
      // any_reload_pending watches for. The call itself needs the locks released. Starting the
      // loop again afterwards lets a stop that arrived meanwhile take effect before another
      // request is fetched.
      thread->flags &= ~PLUGINTHREAD_RELOAD;
      mutex_unlock(thread->lock);
      mutex_unlock(q->lock);
      plugin_log(q->name, XL_DEBUG, "%s: Plugin %s instance %d reloads\n", __func__, q->name, thread->instance);
      after_reload_call(thread);
      continue;
    }
    mutex_unlock(thread->lock);
    mutex_unlock(q->lock);

    // The wait is cut into slices of 1000 so that the worker returns to the stop, instance and
    // reload checks above even when no request comes and no wake-up reaches it.
    auto *request = static_cast<pluginrequest_t *>(list_timed_extractfirst(q->queue, 1000));
    if (request == nullptr)
      continue;
    // A caller that gave up before its turn came no longer owns the queue
    // entry or report the request points to: the plugin is not called.
    if (caller_gone(request)) {
      plugin_log(q->name, XL_DEBUG2, "%s: caller timedout, destroying the request and response objects\n", __func__);
      pluginrequest_free(request);
      continue;
    }
    plugin_log(q->name, XL_DEBUG2, "%s: queue at %p had request at %p for function %d (%s)\n", __func__,
               static_cast<void *>(q), static_cast<void *>(request), request->function,
               plugin_function_name(request->function));
    mutex_lock(thread->lock);
    // Shows pluginconfig_foreach_thread which connector child is being served. It is cleared again
    // before the answer is delivered, because once the caller has its answer it may go on and
    // release the child, and the status code would follow a stale pointer.
    thread->cc = request->cc;
    mutex_unlock(thread->lock);
    pluginresponse_t *response = plugin_make_call(thread, request, nullptr);
    mutex_lock(thread->lock);
    thread->cc = nullptr;
    mutex_unlock(thread->lock);
    deliver(request, response);
    // After deliver the request and the response belong to someone else or are gone, so everything
    // from here on uses only the record and the thread.
    qstats_inc(config->qstats, xgetsecs2(__func__));

    // Thread-local objects are renewed now and then, the workers of one
    // plugin at different moments.
    time_t now = monotonic_seconds();
    // Worker 0 renews once more than 300 seconds have passed, worker 5 once more than 305 have,
    // which keeps them from all doing it at the same moment. The test is reached only after a
    // served request, so an idle worker keeps its object however old it is.
    if (now > restarted + thread->instance + 300) {
      thread_stop_of(config, thread->threadlocal);
      thread->threadlocal = thread_start_of(config);
      restarted = now;
    }
  }
  plugin_log(q->name, XL_DEBUG, "%s: Shutting down for queue `%s', instance %d\n", __func__, q->name, thread->instance);
  // The thread-local object is given back while the worker is still listed. plugin_stop_all waits
  // for the list to empty before it calls destroy_config, so the stop function can still rely on
  // the plugin's config object.
  thread_stop_of(config, thread->threadlocal);
  mutex_lock(q->lock);
  mutex_lock(thread->lock);
  thread->state = KJOTHREADSTATE_DEAD;
  mutex_unlock(thread->lock);
  // PBUF_NOFREE keeps the thread record alive for the free further down. Leaving the list is the
  // signal plugin_stop_all waits for, so once the queue lock is released the queue and the record
  // may go away. That is why the last message uses xlog and not plugin_log with q->name.
  pbuf_remove2(q->threads, thread, PBUF_NOFREE);
  // The last worker of a plugin that wants none answers what is left,
  // so no caller waits out the time-out for a worker that will not come.
  if (pbuf_size(q->threads) == 0 && q->instances <= 0)
    drain_unserved(config);
  mutex_unlock(q->lock);
  pluginthread_free(thread);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: done\n", __func__);
  return 0;
}

/* Starts or trims the workers of a library plugin; -1 when a thread could
 * not be created. */
int start_workers(http_pluginconfig_t *config)
{
  pluginq_t *q = config->queue;
  int status = 0;
  mutex_lock(config->lock);
  // create_config receives the characters of this private copy, so it may write into them and the
  // record's own text stays intact. The copy ends with this function, so a plugin that wants the
  // text later has to keep its own.
  std::string configstr(config->configstr != nullptr ? config->configstr : "");
  plugin_createconfigfunc_t create = q->create_config;
  mutex_unlock(config->lock);
  mutex_lock(q->lock);
  int count = pbuf_size(q->threads);
  if (count > q->instances) {
    plugin_log(q->name, XL_DEBUG2, "%s: Plugin %s has %d threads, shutting down %d ones.\n", __func__, q->name, count,
               count - q->instances);
  } else if (count < q->instances) {
    plugin_log(q->name, XL_DEBUG2, "%s: Plugin %s has %d threads, creating %d %sones.\n", __func__, q->name, count,
               q->instances - count, "new ");
    // The object is shared by all workers of the plugin, so it is created before the first of them
    // starts and is kept over later reloads. A create_config that returned null is asked again the
    // next time workers have to be added.
    if (q->config == nullptr && create != nullptr) {
      q->config = create(q->name, configstr.data());
      plugin_log(q->name, XL_DEBUG2, "%s: plugin %s created config at %p\n", __func__, q->name, q->config);
    }
    // With 2 threads listed and 4 wanted, this creates the instances 2 and 3.
    for (int i = count; i < q->instances; i++) {
      pluginthread_t *thread = pluginthread_create(config, i);
      // Listed before it is started, so the worker finds itself in the list whenever it looks. The
      // queue lock is held until the loop ends, which keeps new workers from running ahead. If the
      // thread can't be created, nobody else will free the entry, so it is taken out without
      // freeing and then released here.
      pbuf_append(q->threads, thread);
      if (kjothread_create(plugin_work, thread) != 0) {
        pbuf_remove2(q->threads, thread, PBUF_NOFREE);
        pluginthread_free(thread);
        status = -1;
        break;
      }
    }
  }
  mutex_unlock(q->lock);
  return status;
}

// Looks at the workers that are still listed, stopping at the first one whose flag is set. A
// worker that exits without taking its flag leaves the list and therefore can't hold up
// reload_workers for good.
bool any_reload_pending(pluginq_t *q)
{
  bool pending = false;
  mutex_lock(q->lock);
  for (int i = 0; i < pbuf_size(q->threads) && !pending; i++) {
    auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
    mutex_lock(t->lock);
    pending = (t->flags & PLUGINTHREAD_RELOAD) != 0;
    mutex_unlock(t->lock);
  }
  mutex_unlock(q->lock);
  return pending;
}

/* Every worker makes an "after_reload" call before its next request;
 * returns once each has taken its flag. */
void reload_workers(http_pluginconfig_t *config)
{
  pluginq_t *q = config->queue;
  mutex_lock(q->lock);
  plugin_log(q->name, XL_DEBUG, "%s: enter for queue %s with %d threads\n", __func__, q->name, pbuf_size(q->threads));
  for (int i = 0; i < pbuf_size(q->threads); i++) {
    auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
    mutex_lock(t->lock);
    t->flags |= PLUGINTHREAD_RELOAD;
    mutex_unlock(t->lock);
  }
  // Idle workers wait on the job list: wake them to see their flag now.
  list_wakeup(q->queue);
  mutex_unlock(q->lock);
  plugin_log(q->name, XL_DEBUG, "%s: queue %s waiting for completion\n", __func__, q->name);
  // Polled without any lock, because a worker needs the queue lock and its own to take the flag. A
  // worker inside a slow entry point delays the return until that call is over. The after_reload
  // calls themselves may still be running when this loop ends.
  while (any_reload_pending(q))
    sleep_ms(100);
  plugin_log(q->name, XL_DEBUG, "%s: queue %s done\n", __func__, q->name);
}

/* ---- pooled instances (HTTP and script plugins) ---- */

resource_t pool_instance_create(const void *arg)
{
  auto *config = static_cast<http_pluginconfig_t *>(const_cast<void *>(arg));
  pluginthread_t *thread = pluginthread_create(config, 0);
  mutex_lock(config->lock);
  plugin_createthreadconfigfunc_t start = config->queue->thread_start;
  mutex_unlock(config->lock);
  if (start != nullptr)
    thread->threadlocal = start(nullptr, config);
  return thread;
}

void pool_instance_destroy(resource_t resource)
{
  auto *thread = static_cast<pluginthread_t *>(resource);
  // The stop function needs the record, reached through the thread, so it runs before the thread
  // record is freed.
  thread_stop_of(thread->config, thread->threadlocal);
  pluginthread_free(thread);
}

void pool_instance_reload(void *resource, void *)
{
  auto *thread = static_cast<pluginthread_t *>(resource);
  mutex_lock(thread->lock);
  // A reload has two parts for a pooled instance. The flag makes pool_path send an after_reload
  // call before the next request that uses the instance, while the thread-local object is replaced
  // right here, stopping the old one before starting the new.
  thread->flags |= PLUGINTHREAD_RELOAD;
  mutex_unlock(thread->lock);
  thread_stop_of(thread->config, thread->threadlocal);
  mutex_lock(thread->config->lock);
  plugin_createthreadconfigfunc_t start = thread->config->queue->thread_start;
  mutex_unlock(thread->config->lock);
  thread->threadlocal = start != nullptr ? start(nullptr, thread->config) : nullptr;
}

/* Called with the queue lock held. */
void ensure_pool(http_pluginconfig_t *config)
{
  pluginq_t *q = config->queue;
  if (q->thread_pool != nullptr) {
    pool_resize(q->thread_pool, q->instances);
    return;
  }
  char name[32];
  // The queue's address serves as a name that no other live queue can share. pool_remove later
  // reads the name back from the pool and removes it from the registry with it.
  snprintf(name, sizeof name, "%p", static_cast<void *>(q));
  q->thread_pool = pool_create(name, q->instances, pool_instance_create, config, pool_instance_destroy);
}

int present(http_pluginconfig_t *config, int function)
{
  // The range is tested before the number is used as an index. Numbers below 1 have no presence
  // byte and are let through, to be settled by the code that makes the call: entry_point, for
  // example, has nothing for them. Numbers from PLUGIN_FUNCTIONS on count as absent.
  if (function < 1)
    return 1;
  if (function >= PLUGIN_FUNCTIONS)
    return 0;
  mutex_lock(config->lock);
  int have = config->functions[function];
  mutex_unlock(config->lock);
  return have;
}

// Serves the request on the caller's own thread with an instance borrowed from the pool. There is
// no hand-over, so unlike worker_path this function owns the request from start to end and frees
// it on each way out. The plugin_timeout value is not applied here.
int pool_path(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **responsep)
{
  pluginq_t *q = config->queue;
  auto *thread = static_cast<pluginthread_t *>(pool_fetch(q->thread_pool));
  if (thread == nullptr) {
    plugin_log(q->name, XL_ERROR, "%s: plugin `%s' has no instance to serve function %d\n", __func__, q->name,
               request->function);
    pluginrequest_free(request);
    return PLUGIN_RESULT_NOT_COMPLETED;
  }
  // This way out has to give the instance back as well; a fetched instance that is not released
  // would be lost to later callers.
  if (!present(config, request->function)) {
    pluginrequest_free(request);
    pool_release(q->thread_pool, thread);
    return 0;
  }
  plugin_log(q->name, XL_DEBUG2, "%s: plugin `%s' uses pool at %p and pluginthread at %p\n", __func__, q->name,
             static_cast<void *>(q->thread_pool), static_cast<void *>(thread));
  mutex_lock(thread->lock);
  // Read and cleared in one hold of the lock, so one reload leads to at most one after_reload call
  // per instance. The flag is cleared even if the plugin has no such call, and the request is then
  // served directly.
  bool reload = (thread->flags & PLUGINTHREAD_RELOAD) != 0;
  thread->flags &= ~PLUGINTHREAD_RELOAD;
  mutex_unlock(thread->lock);
  if (reload && present(config, PLUGIN_CALL_AFTER_RELOAD))
    after_reload_call(thread);
  thread->cc = request->cc;
  pluginresponse_t *response = plugin_make_call(thread, request, nullptr);
  thread->cc = nullptr;
  pool_release(q->thread_pool, thread);
  // The result is copied out before the response is either passed to the caller, who then has to
  // free it, or released here.
  int result = response != nullptr ? response->result : 0;
  qstats_inc(config->qstats, xgetsecs2(__func__));
  pluginrequest_free(request);
  if (responsep != nullptr)
    *responsep = response;
  else
    pluginresponse_free(response);
  return result;
}

// Queues the request for a library worker and waits for the answer. While still_waiting is 1 the
// worker must deliver; after it drops to 0 the worker, or whoever drains the queue, frees the
// request. On an answer in time, the request is freed here and the response goes to the caller if
// a place for it was given.
int worker_path(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **responsep)
{
  pluginq_t *q = config->queue;
  connectorchild_t *cc = request->cc;
  // The child and the function number are copied before the request is queued. After a time-out
  // the worker may free the request at any moment, and the messages below still need both.
  int function = request->function;
  int timeout = plugin_timeout.load(std::memory_order_relaxed);
  plugin_log(q->name, XL_DEBUG, "%s: %s send request at %p to the worker for queue at %p, waiting %d seconds on %p\n",
             __func__, cc_name(cc), static_cast<void *>(request), static_cast<void *>(q), timeout,
             static_cast<void *>(request->responseq));
  mutex_lock(q->lock);
  // Checked under the same lock that covers the insert. A request accepted here is therefore
  // visible to the final drain in plugin_work or plugin_stop_all, and one that comes later is
  // refused instead of waiting for a worker that has left.
  if (q->stopped || q->instances <= 0) {
    mutex_unlock(q->lock);
    plugin_log(q->name, XL_ERROR, "%s: %s calls plugin `%s which has no instances\n", __func__, cc_name(cc), q->name);
    pluginrequest_free(request);
    return PLUGIN_RESULT_NOT_COMPLETED;
  }
  list_insertx(q->queue, request);
  mutex_unlock(q->lock);

  pluginresponse_t *response = nullptr;
  time_t deadline = monotonic_seconds() + timeout;
  // The clock is checked between waits of 1000 each, so a time-out of 900 means roughly 900
  // attempts when no answer comes. The wait may end up to about a second away from the deadline
  // because of the slices and the whole-second clock.
  for (int attempt = 1; response == nullptr && monotonic_seconds() < deadline; attempt++) {
    response = static_cast<pluginresponse_t *>(list_timed_extractfirst(request->responseq, 1000));
    if (response != nullptr)
      plugin_log(q->name, XL_DEBUG, "%s: %s got response at %p to the worker for queue at %p on attempt %d of %d\n",
                 __func__, cc_name(cc), static_cast<void *>(response), static_cast<void *>(q), attempt, timeout);
  }
  // Taking the lock also waits for a worker still inside its hand-over.
  mutex_lock(request->still_waiting_lock);
  request->still_waiting = 0;
  // An answer may have arrived between the end of the last wait and taking the lock. The worker
  // then believes it delivered and will not free anything, so the answer has to be picked up here
  // or both objects would be leaked.
  if (response == nullptr)
    response = static_cast<pluginresponse_t *>(list_extractfirst(request->responseq));
  mutex_unlock(request->still_waiting_lock);

  if (response == nullptr) {
    if (cc != nullptr)
      plugin_log(q->name, XL_ERROR, "%s: %s Filter %s function %d didn't return properly!\n", __func__, cc_name(cc),
                 q->name, function);
    else
      plugin_log(q->name, XL_ERROR, "%s: Filter %s function %d didn't return properly!\n", __func__, q->name, function);
    // The worker releases the request when it is done with it.
    return PLUGIN_RESULT_NOT_COMPLETED;
  }
  int result = response->result;
  if (cc != nullptr)
    plugin_log(q->name, XL_DEBUG2, "%s: %s Filter %s function %d returned %d\n", __func__, cc_name(cc), q->name,
               function, result);
  else
    plugin_log(q->name, XL_DEBUG2, "%s: Filter %s function %d returned %d\n", __func__, q->name, function, result);
  pluginrequest_free(request);
  if (responsep != nullptr)
    *responsep = response;
  else
    pluginresponse_free(response);
  return result;
}

/* ---- loading one PLUGIN section ---- */

struct loadstate {
  dynconf3_t *conf;
  // Set to -1 by the first serious error. load_section then skips the remaining sections, and
  // plugin_createall returns the value. Records published before that stay published.
  int status;
  int default_loglevel;
};

// Returns an independent copy, so the configuration's buffer can be released at once. A missing
// key and an empty value both come back as an empty string, and callers can't tell them apart.
std::string section_text(conf_section_t *section, conf_name_t key)
{
  vbuf_t *v = nullptr;
  dynconf3_section_get_string_value(section, key, &v);
  std::string s = v != nullptr ? std::string(vbuf_notnull(v)) : std::string();
  vbuf_destroy(v);
  return s;
}

// The caller holds the lock that guards the field, since the old text is freed at once and a
// reader still using it would be left with a stale pointer. An empty connectors value becomes
// null, while an empty configstr becomes an empty string.
void replace_text(char **field, const std::string &value, bool empty_is_null)
{
  kjo_free(*field);
  *field = empty_is_null && value.empty() ? nullptr : xstrdup(value.c_str());
}

bool ends_with(const std::string &s, const char *tail)
{
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

/* Reads the library part of a section into a record that has no library
 * yet; false when the library could not be opened. */
bool load_library(http_pluginconfig_t *record, conf_section_t *section, loadstate *state)
{
  pluginq_t *q = record->queue;
  std::string library = section_text(section, CONF_PLUGIN_LIBRARY);
  if (library.empty())
    return true;
  mutex_lock(record->lock);
  replace_text(&record->filename, library, false);
  mutex_unlock(record->lock);
  if (q->instances <= 0)
    return true;
  std::string server = section_text(section, CONF_PLUGIN_SERVER);
  if (!server.empty()) {
    plugin_log(q->name, XL_DEBUG2, "%s: plugin `%s' is handled by server `%s'\n", __func__, q->name, server.c_str());
    plugin_yoz_init(record, server.c_str());
    return true;
  }
  size_t slash = library.rfind('/');
  size_t dot = library.rfind('.');
  // A dot counts as the start of an extension only after the last slash: "/opt/v1.2/filter" has
  // none, while "/opt/v1.2/filter.so" has ".so". The result is used for the log message alone.
  bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  plugin_log(q->name, XL_DEBUG2, "%s: plugin `%s' has file extension `%s'\n", __func__, q->name,
             has_ext ? library.c_str() + dot : "null");
  if (ends_with(library, ".pl")) {
    refobj_t *hold = nullptr;
    const vbuf_t *perl_server = perl_server_hold(&hold);
    if (vbuf_length(perl_server) == 0) {
      plugin_log(q->name, XL_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n", __func__,
                 library.c_str());
      // The missing Perl server stops the loading of further sections through the state, yet the
      // return value stays true: false is reserved for a library that could not be opened, which
      // would take the record out of the registry.
      state->status = -1;
    } else {
      plugin_yoz_init(record, vbuf_tostring(perl_server));
    }
    // The hold keeps the server text usable while plugin_yoz_init runs, so it is released last.
    refobj_release(hold);
    return true;
  }
  if (record_lang(record) != HTTP_PLUGIN_LANG_NONE)
    return true;
  // http_pluginconfig_open expects the caller to hold the record lock, because it writes the
  // handle, the language, the entry points and the presence bytes.
  mutex_lock(record->lock);
  int opened = http_pluginconfig_open(record);
  mutex_unlock(record->lock);
  if (!opened) {
    plugin_log(q->name, XL_ERROR, "%s: plugin `%s' not loaded: library `%s' can not be opened\n", __func__, q->name,
               library.c_str());
    return false;
  }
  return true;
}

// Creates or updates the record of one section. Existing records are changed in place.
// plugin_createall must not run in two threads at once: the lookup at the start and the append at
// the end are separate holds of the registry lock, and two loads could both find a new name
// missing.
void load_section(const char *name, conf_section_t *section, void *arg)
{
  auto *state = static_cast<loadstate *>(arg);
  if (state->status == -1)
    return;
  // A section without the setting gets one instance; a negative number is treated as 0, which
  // disables the plugin without removing its record.
  int instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1));
  if (instances < 0)
    instances = 0;
  plugin_log(name, XL_DEBUG, "%s: enter for `%s' with %d instances\n", __func__, name, instances);

  rwlock_readlock(registry_lock());
  http_pluginconfig_t *record = find_locked(name);
  rwlock_unlock_reader(registry_lock());
  bool fresh = record == nullptr;
  if (fresh) {
    record = http_pluginconfig_create();
    record->queue = pluginq_create(name, instances);
  }
  pluginq_t *q = record->queue;
  mutex_lock(q->lock);
  // A lower number takes effect right away, since library workers compare their own number with it
  // on their next round. A higher one needs start_workers, which plugins_start calls later.
  q->instances = instances;
  if (q->thread_pool != nullptr)
    pool_resize(q->thread_pool, instances);
  q->offset = static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0));
  q->flags &= ~PLUGINQ_GENERATE_TPDU;
  if (dynconf3_section_get_long_value(section, CONF_PLUGIN_GENERATE_TPDU, 0) > 0)
    q->flags |= PLUGINQ_GENERATE_TPDU;
  std::string connectors = section_text(section, CONF_PLUGIN_CONNECTORS);
  mutex_lock(record->lock);
  record->loglevel =
      static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_LOGLEVEL, state->default_loglevel));
  replace_text(&record->connectors, connectors, true);
  mutex_unlock(record->lock);

  bool ok = true;
  std::string url = section_text(section, CONF_PLUGIN_URL);
  if (!url.empty()) {
    // The record parses its own copy: the configuration object's is freed
    // with that object, while the record outlives it. Calls in flight hold
    // the endpoint they use, so a reload swaps it through the holder.
    url_t *parsed = url_create(url.c_str());
    // With an unusable URL the endpoint from an earlier load stays in place, or none if the record
    // is new. The text goes through url_mask_text before it is logged, because a URL can carry a
    // password.
    if (parsed == nullptr) {
      vbuf_t shown;
      vbuf_init0(&shown);
      url_mask_text(url.c_str(), &shown);
      plugin_log(name, XL_WARNING, "%s: can not parse URL `%s'\n", __func__, vbuf_notnull(&shown));
      vbuf_freeptr(&shown);
    } else {
      // The release function is a lambda without captures, so it converts to a plain function
      // pointer. It is passed along with each new endpoint, both when the holder is created and
      // when its content is exchanged.
      auto release = [](void *p) { url_free(static_cast<url_t *>(p)); };
      mutex_lock(record->lock);
      if (record->url == nullptr)
        record->url = refcounter_create(parsed, release);
      else
        refcounter_set(record->url, parsed, release);
      mutex_unlock(record->lock);
    }
    plugin_http_init(record);
  } else {
    std::string configstr = section_text(section, CONF_PLUGIN_CONFIG);
    std::string dbprofile = section_text(section, CONF_PLUGIN_DBPROFILE);
    mutex_lock(record->lock);
    replace_text(&record->configstr, configstr, false);
    // A record that already has a file name skips load_library, so the file name in the section is
    // read once per record. A changed file under the same name is handled by
    // http_pluginconfig_reload during calls.
    bool has_file = record->filename != nullptr;
    mutex_unlock(record->lock);
    replace_text(&q->dbprofile, dbprofile, true);
    if (q->dbprofile != nullptr)
      plugin_log(name, XL_DEBUG2, "%s: plugin `%s' at %p uses dbprofile `%s'\n", __func__, name,
                 static_cast<void *>(record), q->dbprofile);
    if (!has_file) {
      // The queue lock is dropped while the library is opened, so initialisation code run by the
      // loader doesn't execute under it. It is taken again because the lines after this block
      // still need it and release it themselves.
      mutex_unlock(q->lock);
      ok = load_library(record, section, state);
      mutex_lock(q->lock);
    }
  }
  // Read afresh here because setting up the plugin can change the language: opening a shared
  // library, for instance, sets it to C.
  int lang = record_lang(record);
  if (ok && (lang == HTTP_PLUGIN_LANG_HTTP || lang == HTTP_PLUGIN_LANG_YOZ))
    ensure_pool(record);
  mutex_unlock(q->lock);
  if (ok && lang == HTTP_PLUGIN_LANG_C) {
    mutex_lock(record->lock);
    std::string library = record->filename != nullptr ? record->filename : "";
    mutex_unlock(record->lock);
    dll_warn_if_writable(library.c_str());
  }

  if (fresh) {
    // A new record is published as the last step, so plugin_find can't return one that is half
    // filled in. If its library failed to open, no other thread has seen the record yet and it can
    // be freed directly.
    if (ok) {
      rwlock_writelock(registry_lock());
      pbuf_append(plugins, record);
      rwlock_unlock_writer(registry_lock());
    } else
      http_pluginconfig_free(record);
  } else if (!ok) {
    // Callers may still hold it: out of the list, freed at shutdown.
    rwlock_writelock(registry_lock());
    // Both list changes happen in one hold of the write lock, so at no moment is the record
    // missing from both lists, which would hide it from plugin_shutdown.
    pbuf_remove2(plugins, record, PBUF_NOFREE);
    pbuf_append(retired, record);
    rwlock_unlock_writer(registry_lock());
  }
}

} // namespace

extern "C" {

/* ---- logging ---- */

void plugin_log(const char *plugin, int level, const char *format, ...)
{
  if (xloglevel < level)
    return;
  char area[1024];
  va_list ap;
  va_start(ap, format);
  // vsnprintf returns the length the whole text needs without its terminator. A result of 1023
  // fits the 1024-byte area; from 1024 on the text was cut and is formatted again into a string of
  // n + 1 bytes. The argument list is used up by the first pass, so it has to be started anew.
  int n = vsnprintf(area, sizeof area, format, ap);
  va_end(ap);
  std::string longer;
  const char *text = area;
  if (n >= static_cast<int>(sizeof area)) {
    longer.resize(static_cast<size_t>(n) + 1);
    va_start(ap, format);
    vsnprintf(longer.data(), longer.size(), format, ap);
    va_end(ap);
    text = longer.c_str();
  }
  // The finished text is passed through "%s" so that percent signs in it, such as those in a URL,
  // are not read as format directives a second time.
  if (plugin != nullptr && plugin[0] != '\0')
    xlog_cb2(nullptr, nullptr, plugin, XF_PLUGIN + level, "%s", text);
  else
    xlog(XF_GENERAL + level, "%s", text);
}

/* ---- call names ---- */

const char *plugin_function_name(int n)
{
  // The index is the call number, so an entry may be added at the end but not inserted in between.
  // Two numbers can share a name: 35 and 36 are both "transport_write", 37 and 38 both
  // "transport_read". The strings are static and must not be freed.
  static const char *const names[] = {
      "unknown",         "before_receive",   "before_send",          "after_send",        "after_dlr",
      "route",           "before_route",     "after_reload",         "before_dlr",        "create_config",
      "destroy_config",  "unknown",          "unknown",              "unknown",           "unknown",
      "unknown",         "unknown",          "unknown",              "unknown",           "unknown",
      "db_init",         "db_close",         "db_exec",              "db_appendquoted",   "db_appendsql",
      "db_appendid",     "driver_init",      "driver_encodelogin",   "driver_encodemessage",
      "driver_encodepoll", "driver_encodelogout", "unknown",         "driver_set_message_status",
      "transport_init",  "transport_free",   "transport_write",      "transport_write",   "transport_read",
      "transport_read",  "url_handler",
  };
  if (n < 0 || n >= static_cast<int>(sizeof names / sizeof names[0]))
    return "unknown";
  return names[n];
}

int plugin_function_no(const char *name, int len)
{
  // The order matters because the search accepts a beginning of a name and returns the first
  // match: "driver_encodelog" gives 27, the login call, although 30 starts the same way. Numbers
  // with a shared name map back to one of them: "transport_write" gives 36 and not 35. Calls such
  // as before_dlr and the db_ functions are not listed and yield -1.
  static const struct {
    const char *name;
    int no;
  } list[] = {
      {"before_receive", 1},      {"before_send", 2},          {"after_send", 3},
      {"after_dlr", 4},           {"route", 5},                {"before_route", 6},
      {"after_reload", 7},        {"create_config", 9},        {"destroy_config", 10},
      {"driver_init", 26},        {"driver_encodelogin", 27},  {"driver_encodemessage", 28},
      {"driver_encodepoll", 29},  {"driver_encodelogout", 30}, {"driver_set_message_status", 32},
      {"transport_init", 33},     {"transport_free", 34},      {"transport_write", 36},
      {"transport_read", 38},
  };
  if (name == nullptr)
    return -1;
  // A negative length means that the name ends with a zero byte. Otherwise len bytes are compared,
  // so the name may be a piece of a longer text.
  size_t n = len < 0 ? strlen(name) : static_cast<size_t>(len);
  for (const auto &e : list)
    if (strlen(e.name) >= n && strncmp(e.name, name, n) == 0)
      return e.no;
  return -1;
}

int plugin_get_timeout(void)
{
  return plugin_timeout.load(std::memory_order_relaxed);
}

/* ---- records ---- */

http_pluginconfig_t *http_pluginconfig_create(void)
{
  // The queue is left null and has to be attached by the caller, as load_section does. This is why
  // plugin_call and the status functions test for a record without one.
  auto *config = static_cast<http_pluginconfig_t *>(kjo_calloc(1, sizeof(http_pluginconfig_t)));
  config->lock = mutex_create2(__func__);
  config->qstats = qstats_create();
  return config;
}

void http_pluginconfig_free(http_pluginconfig_t *config)
{
  if (config == nullptr)
    return;
  // The queue goes first. Ending its pool can run pool_instance_destroy, which takes the record
  // lock and calls the library's stop function, so the lock and the open library have to outlast
  // it.
  pluginq_free(config->queue);
  // A script URL handler's processes end with it.
  if (config->yoz_pool != nullptr)
    pools_remove(unnamed_pool_key(config->yoz_pool).c_str());
  dll_close(config->dllhandle);
  dll_close(config->dead_dllhandle);
  kjo_free(config->filename);
  kjo_free(config->funcname);
  kjo_free(config->prefix);
  kjo_free(config->server);
  kjo_free(config->configstr);
  kjo_free(config->connectors);
  kjo_free(config->connector_name);
  mutex_destroy(config->lock);
  qstats_free(config->qstats);
  refcounter_free(config->url);
  kjo_free(config);
}

// Doesn't touch the thread-local object, which only the plugin knows how to release:
// thread_stop_of has to run before. The untyped parameter lets it serve as the release function of
// the thread list.
void pluginthread_free(void *ptr)
{
  auto *thread = static_cast<pluginthread_t *>(ptr);
  if (thread == nullptr)
    return;
  mutex_destroy(thread->lock);
  kjo_free(thread);
}

pluginusage_t *pluginusage_create(void)
{
  return static_cast<pluginusage_t *>(kjo_calloc(1, sizeof(pluginusage_t)));
}

// Frees the argument together with the usage record, so the argument must be null or come from the
// same allocator.
void pluginusage_xfree(void *ptr)
{
  auto *usage = static_cast<pluginusage_t *>(ptr);
  if (usage == nullptr)
    return;
  kjo_free(usage->arg);
  kjo_free(usage);
}

// Overwrites whatever the memory held, so it is meant for raw memory or a request already cleared;
// calling it on a live one would lose its queue and lock. still_waiting starts at 1, which makes
// the creator the owner until worker_path gives up.
void pluginrequest_init(pluginrequest_t *request)
{
  memset(request, 0, sizeof *request);
  request->responseq = list_create2(LISTTYPE_LL, nullptr, release_response, "pluginrequest_init");
  request->still_waiting = 1;
  request->still_waiting_lock = mutex_create2("pluginrequest_init");
  vbuf_init0(&request->ccarg);
  vbuf_init0(&request->vbuf);
  vbuf_init0(&request->route);
  vbuf_init0(&request->route_data);
}

pluginrequest_t *pluginrequest_create(void)
{
  auto *request = static_cast<pluginrequest_t *>(kjo_malloc(sizeof(pluginrequest_t)));
  pluginrequest_init(request);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: creating new pluginrequest_t at %p with response queue at %p\n", __func__,
       static_cast<void *>(request), static_cast<void *>(request->responseq));
  return request;
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request)
{
  if (request == nullptr)
    return nullptr;
  // The copy gets its own response queue, lock and ownership state, so it can be queued
  // independently. The child, the queue entry and the report are shared by pointer and have to
  // outlive the copy. ccarg, the route fields and the strings are not carried over.
  pluginrequest_t *copy = pluginrequest_create();
  copy->cc = request->cc;
  copy->qe = request->qe;
  copy->function = request->function;
  copy->result = request->result;
  if (vbuf_length(&request->vbuf) > 0)
    vbuf_appendbuf(&copy->vbuf, &request->vbuf);
  copy->dlrinfo = request->dlrinfo;
  return copy;
}

// Releases what the request holds but not the request itself, which suits one embedded in another
// object or on the stack. Nobody may hold or wait for its lock at this point; deliver and
// fail_unserved therefore unlock before they free.
void pluginrequest_clear(pluginrequest_t *request)
{
  if (request == nullptr)
    return;
  vbuf_freeptr(&request->ccarg);
  if (request->responseq != nullptr)
    list_destroy(request->responseq);
  request->responseq = nullptr;
  vbuf_freeptr(&request->vbuf);
  mutex_destroy(request->still_waiting_lock);
  request->still_waiting_lock = nullptr;
  vbuf_freeptr(&request->route);
  vbuf_freeptr(&request->route_data);
  pbuf_free(request->strings);
  request->strings = nullptr;
}

void pluginrequest_free(pluginrequest_t *request)
{
  if (request == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: destroying pluginrequest_t at %p with response queue at %p\n", __func__,
       static_cast<void *>(request), static_cast<void *>(request->responseq));
  pluginrequest_clear(request);
  kjo_free(request);
}

// The zeroed fields double as the default answer: a call that no plugin handles returns result 0
// with no error code and no data.
void pluginresponse_init(pluginresponse_t *response)
{
  memset(response, 0, sizeof *response);
  vbuf_init0(&response->route_data);
  vbuf_init0(&response->text);
}

pluginresponse_t *pluginresponse_create(void)
{
  auto *response = static_cast<pluginresponse_t *>(kjo_malloc(sizeof(pluginresponse_t)));
  pluginresponse_init(response);
  return response;
}

void pluginresponse_clear(pluginresponse_t *response)
{
  if (response == nullptr)
    return;
  pbuf_free(response->data);
  response->data = nullptr;
  pbuf_free(response->data2);
  response->data2 = nullptr;
  kjo_free(response->errormessage);
  response->errormessage = nullptr;
  vbuf_freeptr(&response->route_data);
  vbuf_freeptr(&response->text);
}

void pluginresponse_free(pluginresponse_t *response)
{
  if (response == nullptr)
    return;
  pluginresponse_clear(response);
  kjo_free(response);
}

char *pluginresponse_take_route(pluginresponse_t *response)
{
  if (response == nullptr)
    return nullptr;
  // Moves the pointer to the caller and leaves null behind, so a second call returns null and the
  // same text can't be handed out twice.
  char *route = response->route;
  response->route = nullptr;
  return route;
}

/* ---- the registry ---- */

int plugin_createall(dynconf3_t *conf)
{
  loadstate state{conf, 0, 0};
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, CONF_PERL_SERVER, &v);
  long general = dynconf3_get_long_value(conf, CONF_LOGLEVEL, 4);
  // Plugins without a log level of their own get one of two values from the general level: 4 or
  // less gives 4, anything higher gives 5, so a general level of 9 still means 5 for them.
  state.default_loglevel = general > 4 ? 5 : 4;
  // Stored here and again by the connector pass, from the same
  // configuration: whichever runs first (plugins come first in an apply)
  // finds the new value.
  perl_server_set(vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr);
  rwlock_writelock(registry_lock());
  // Both lists are made on the first load and kept on later ones, since they carry the records
  // already published. After plugin_shutdown has reset the pointers, they are made anew.
  if (plugins == nullptr)
    plugins = pbuf_create(8, 0, PBUF_NOFREE);
  if (retired == nullptr)
    retired = pbuf_create(4, 0, PBUF_NOFREE);
  rwlock_unlock_writer(registry_lock());
  // The sections are walked without the registry lock, which each section
  // takes only to look its record up and to publish it: a database
  // connection being opened under its pool's lock looks plugins up, and
  // the configuration's lock comes before the pools'.
  dynconf3_foreach_section(conf, CONF_SECTION_PLUGIN, load_section, &state);
  vbuf_destroy(v);
  return state.status;
}

// Runs after plugin_createall, which has updated the records. Workers of all library plugins are
// started first and reloads announced in a second pass, so a plugin whose reload takes long
// doesn't keep the others without workers. A failed start is reported as -1 but doesn't stop the
// rest.
int plugins_start(dynconf3_t *conf)
{
  long timeout = dynconf3_get_long_value(conf, CONF_PLUGIN_TIMEOUT, 900);
  plugin_timeout.store(timeout > 0 ? static_cast<int>(timeout) : 900, std::memory_order_relaxed);
  int status = 0;
  std::vector<http_pluginconfig_t *> list = snapshot();
  for (http_pluginconfig_t *config : list) {
    int lang = record_lang(config);
    if (lang == HTTP_PLUGIN_LANG_NONE || lang == HTTP_PLUGIN_LANG_C)
      if (start_workers(config) != 0)
        status = -1;
  }
  for (http_pluginconfig_t *config : list) {
    switch (record_lang(config)) {
    case HTTP_PLUGIN_LANG_HTTP:
      plugin_http_init(config);
      pool_signal(config->queue->thread_pool, pool_instance_reload, nullptr);
      break;
    case HTTP_PLUGIN_LANG_YOZ:
      pool_signal(config->queue->thread_pool, pool_instance_reload, nullptr);
      break;
    // Covers library plugins and records without a language, the same two kinds whose workers the
    // first loop starts. Workers just created are flagged too, so they also make an after_reload
    // call before their first request.
    default:
      reload_workers(config);
      break;
    }
  }
  return status;
}

http_pluginconfig_t *plugin_find(const char *name)
{
  if (name == nullptr)
    return nullptr;
  rwlock_readlock(registry_lock());
  xlog(XF_GENERAL + XL_DEBUG, "%s: looking for plugin `%s' among %d plugins\n", __func__, name, pbuf_size(plugins));
  http_pluginconfig_t *found = find_locked(name);
  rwlock_unlock_reader(registry_lock());
  return found;
}

void plugin_foreach(pbuf_func_foreach_t func, void *arg)
{
  if (func == nullptr)
    return;
  for (http_pluginconfig_t *config : snapshot())
    func(config, arg);
}

// The same walk as plugin_foreach. The records are passed without const, so leaving them unchanged
// is up to the callback.
void plugin_foreach_ro(pbuf_func_foreach_t func, void *arg)
{
  plugin_foreach(func, arg);
}

void plugin_foreach_connector(const char *names, pbuf_func_foreach_t func, void *arg)
{
  if (func == nullptr)
    return;
  // With names given, each is looked up in the order written, and a name that appears twice is
  // visited twice. Without names the walk covers all connectors except those marked CONNF2_GONE;
  // that mark is not tested for named ones.
  if (names != nullptr && names[0] != '\0') {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: connectors to send: `%s'\n", __func__, names);
    // Names are separated by commas or blanks; unknown names are skipped.
    std::string text(names);
    const char *separators = ", \t\r\n\f\v";
    size_t start = text.find_first_not_of(separators);
    while (start != std::string::npos) {
      // For "a, b" the first round finds the end at 1 and passes "a"; the search for the next
      // start skips the comma and the blank to position 3, and the last round takes the rest
      // because no separator follows.
      size_t end = text.find_first_of(separators, start);
      std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (connector_t *c = connector_getbyname(name.c_str()))
        func(c, arg);
      start = end == std::string::npos ? end : text.find_first_not_of(separators, end);
    }
    return;
  }
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c != nullptr && (connector_getflags(c, 1) & CONNF2_GONE) == 0)
      func(c, arg);
  }
  pbuf_free(all);
}

// Makes the call on the current thread and returns a response in each case, which the caller
// frees; the request stays with the caller too. It neither queues nor checks for presence, which
// plugin_call does before. A record without a known language yields the empty response with result
// 0.
pluginresponse_t *plugin_make_call(pluginthread_t *thread, pluginrequest_t *request, int *timedout)
{
  http_pluginconfig_t *config = thread->config;
  pluginq_t *q = config->queue;
  connectorchild_t *cc = request->cc;
  int lang = record_lang(config);
  if (cc != nullptr)
    plugin_log(q->name, XL_DEBUG2,
               "%s: %s Got plugin call on queue %s/%d, function %d in lang %d, cc state %d flags 0x%02x\n", __func__,
               cc_name(cc), q->name, thread->instance, request->function, lang, cc_getstate(cc),
               static_cast<unsigned>(cc_getflags(cc)));
  else
    plugin_log(q->name, XL_DEBUG2, "%s: Got plugin call on queue %s/%d, function %d in lang %d\n", __func__, q->name,
               thread->instance, request->function, lang);
  request->ci = connectorchild_getinfo(cc);
  pluginresponse_t *response = pluginresponse_create();
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  switch (lang) {
  case HTTP_PLUGIN_LANG_HTTP:
    plugin_http_make_call(thread, request, response, timedout);
    break;
  case HTTP_PLUGIN_LANG_YOZ:
    plugin_make_call_yoz(thread, request, response);
    break;
  case HTTP_PLUGIN_LANG_C:
    library_call(thread, request, response);
    break;
  default:
    break;
  }
  if (profiling_enabled) {
    std::string text = std::string("plugin ") + q->name + " function " + plugin_function_name(request->function);
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, text.c_str());
    profiling_complete(&prof, &op);
    vbuf_freeptr(&op);
  }
  profiling_release(&prof);
  return response;
}

// Takes over the request whatever happens, so the caller must not touch it after the call. A
// result of 0 can mean that the plugin doesn't provide the function, while
// PLUGIN_RESULT_NOT_COMPLETED stands for a call that should have been served but was not. The
// response place is cleared first, so on these early exits the caller reads null.
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **responsep)
{
  if (responsep != nullptr)
    *responsep = nullptr;
  if (request == nullptr)
    return 0;
  if (config == nullptr || config->queue == nullptr) {
    pluginrequest_free(request);
    return 0;
  }
  pluginq_t *q = config->queue;
  connectorchild_t *cc = request->cc;
  // Kept apart from the request, which is freed before the profiling text at the end needs the
  // number.
  int function = request->function;
  if (!present(config, function)) {
    pluginrequest_free(request);
    return 0;
  }
  mutex_lock(q->lock);
  // An early test that spares the queueing. The number can still drop right after it, so
  // worker_path tests again under the lock that covers its insert.
  int instances = q->instances;
  mutex_unlock(q->lock);
  if (instances <= 0) {
    if (cc != nullptr)
      plugin_log(q->name, XL_ERROR, "%s: %s calls plugin `%s which has no instances\n", __func__, cc_name(cc), q->name);
    else
      plugin_log(q->name, XL_ERROR, "%s: calls plugin `%s which has no instances\n", __func__, q->name);
    pluginrequest_free(request);
    return PLUGIN_RESULT_NOT_COMPLETED;
  }
  if (cc != nullptr && connector_shouldterminate(cc)) {
    plugin_log(q->name, XL_DEBUG, "%s: %s we're terminating\n", __func__, cc_name(cc));
    pluginrequest_free(request);
    return PLUGIN_RESULT_NOT_COMPLETED;
  }
  if (cc != nullptr)
    plugin_log(q->name, XL_DEBUG2, "%s: %s Plugin %s calling function %d (`%s') on queue at %p with request at %p\n",
               __func__, cc_name(cc), q->name, function, plugin_function_name(function), static_cast<void *>(q),
               static_cast<void *>(request));
  else
    plugin_log(q->name, XL_DEBUG2, "%s: Plugin %s calling function %d (`%s') on queue at %p with request at %p\n",
               __func__, q->name, function, plugin_function_name(function), static_cast<void *>(q),
               static_cast<void *>(request));

  mutex_lock(config->lock);
  // plugin_shutdown waits for this count to fall to 0 before it frees the record. The matching
  // decrement is therefore the last use of the record in this function, and a new way out in
  // between would have to pass it as well.
  config->calls++;
  int lang = config->lang;
  mutex_unlock(config->lock);
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  int result = 0;
  if (lang == HTTP_PLUGIN_LANG_C)
    result = worker_path(config, request, responsep);
  else if ((lang == HTTP_PLUGIN_LANG_HTTP || lang == HTTP_PLUGIN_LANG_YOZ) && q->thread_pool != nullptr)
    result = pool_path(config, request, responsep);
  else
    pluginrequest_free(request);
  if (profiling_enabled) {
    std::string text =
        std::string("plugin ") + q->name + " function " + plugin_function_name(function) + ", including queueing time";
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, text.c_str());
    profiling_complete(&prof, &op);
    vbuf_freeptr(&op);
  }
  profiling_release(&prof);
  mutex_lock(config->lock);
  config->calls--;
  mutex_unlock(config->lock);
  return result;
}

// Stops the plugins one after another and leaves the records in place, so calls that arrive later
// are answered instead of meeting freed memory. Freeing them is left to plugin_shutdown, which has
// to come after.
void plugin_stop_all(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  for (http_pluginconfig_t *config : snapshot()) {
    pluginq_t *q = config->queue;
    int lang = record_lang(config);
    if (lang == HTTP_PLUGIN_LANG_HTTP || lang == HTTP_PLUGIN_LANG_YOZ) {
      plugin_log(q->name, XL_DEBUG2, "%s: Setting thread pool size to 0 for plugin %s\n", __func__, q->name);
      mutex_lock(q->lock);
      q->instances = 0;
      // Set in addition to the zero instance count because a reload writes that count again, while
      // load_section leaves this mark alone. worker_path thus goes on refusing requests.
      q->stopped = 1;
      mutex_unlock(q->lock);
      if (q->thread_pool != nullptr) {
        // Called after the queue lock is released, because clearing can end instances through
        // pool_instance_destroy and so run a plugin's stop function, which must not happen under
        // that lock.
        pool_clear(q->thread_pool);
        plugin_log(q->name, XL_DEBUG2, "%s: fetch/release thread for plugin %s, size is now %d\n", __func__, q->name,
                   pool_size(q->thread_pool));
      }
    } else {
      mutex_lock(q->lock);
      q->instances = 0;
      q->stopped = 1;
      plugin_log(q->name, XL_DEBUG2, "%s: Shutting down %d threads for plugin %s\n", __func__, pbuf_size(q->threads),
                 q->name);
      for (int i = 0; i < pbuf_size(q->threads); i++) {
        auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
        mutex_lock(t->lock);
        // Added to the state rather than assigned, so other bits survive. Waking the list
        // afterwards spares idle workers the rest of their timed wait.
        t->state |= KJOTHREADSTATE_STOP;
        mutex_unlock(t->lock);
      }
      list_wakeup(q->queue);
      mutex_unlock(q->lock);
      sleep_ms(10);
      plugin_log(q->name, XL_DEBUG2, "%s: Plugin %s now waits for all threads to die\n", __func__, q->name);
      // Each worker takes itself out of the list as its last act; one
      // still inside a slow entry point is waited for.
      for (;;) {
        // The lock is held just for the count and let go before the sleep, because an exiting
        // worker needs it to take itself out of the list. When the count is 0 the leftover
        // requests are answered within the same hold, which also covers a plugin that had no
        // workers at all.
        mutex_lock(q->lock);
        int left = pbuf_size(q->threads);
        if (left == 0)
          drain_unserved(config);
        mutex_unlock(q->lock);
        if (left == 0)
          break;
        plugin_log(q->name, XL_DEBUG2, "%s: Waiting for %d more threads for plugin %s\n", __func__, left, q->name);
        sleep_ms(10);
      }
      mutex_lock(config->lock);
      plugin_destroyconfigfunc_t destroy = q->destroy_config;
      mutex_unlock(config->lock);
      mutex_lock(q->lock);
      // The pointer is taken out under the lock and then destroyed outside it, so a second run of
      // plugin_stop_all finds null and doesn't destroy the object twice. This has to wait for the
      // workers, whose calls are given this object.
      void *object = q->config;
      q->config = nullptr;
      mutex_unlock(q->lock);
      plugin_log(q->name, XL_DEBUG2, "%s: enter for %s with func at %p and config at %p\n", __func__, q->name,
                 reinterpret_cast<void *>(destroy), object);
      if (destroy != nullptr && object != nullptr)
        destroy(object);
      plugin_log(q->name, XL_DEBUG, "%s: %s removed\n", __func__, q->name);
    }
    plugin_log(q->name, XL_DEBUG2, "%s: Plugin queue %s stopped\n", __func__, q->name);
  }
}

// Expects plugin_stop_all to have run: it answers the waiting callers, without which the loop
// below could last as long as the call time-out. The registry's write lock is held throughout, so
// no lookup can return a record that is being freed.
void plugin_shutdown(void)
{
  rwlock_writelock(registry_lock());
  for (pbuf_t *list : {plugins, retired}) {
    for (int i = 0; i < pbuf_size(list); i++) {
      auto *config = static_cast<http_pluginconfig_t *>(pbuf_getat(list, i));
      if (config == nullptr)
        continue;
      // A call still inside plugin_call (answered 17 once the plugin was
      // stopped) is let out before its record goes.
      for (;;) {
        mutex_lock(config->lock);
        int calls = config->calls;
        mutex_unlock(config->lock);
        if (calls == 0)
          break;
        sleep_ms(10);
      }
      http_pluginconfig_free(config);
    }
    pbuf_free(list);
  }
  // Cleared under the lock because the lists are gone; a later plugin_createall tests for null and
  // builds new ones.
  plugins = nullptr;
  retired = nullptr;
  rwlock_unlock_writer(registry_lock());
  xlog(XF_GENERAL + XL_DEBUG, "%s: exit\n", __func__);
}

} // extern "C"

/* ---- what the own protocol's plugin status reads ---- */

int pluginconfig_waiting(http_pluginconfig_t *config)
{
  if (config == nullptr || config->queue == nullptr || config->queue->queue == nullptr)
    return 0;
  // Counts requests that no worker has taken yet, not those being served. For pooled plugins it
  // stays at 0, since pool_path calls on the caller's thread and queues nothing.
  return list_size(config->queue->queue);
}

qstats_t *pluginconfig_qstats(http_pluginconfig_t *config)
{
  // The statistics belong to the record and are destroyed with it, so the pointer must not be kept
  // beyond the record's life.
  return config != nullptr ? config->qstats : nullptr;
}

// Reports the library workers of a plugin. Pooled instances are not in the queue's thread list, so
// for HTTP and script plugins the callback isn't called.
void pluginconfig_foreach_thread(http_pluginconfig_t *config, pluginthread_info_func_t func, void *arg)
{
  if (config == nullptr || config->queue == nullptr || func == nullptr)
    return;
  struct Seen {
    int instance;
    int state;
    // Kept apart from the name, so that a worker serving a child without a name is reported with
    // an empty string, while an idle worker is reported with null.
    bool serving;
    std::string ccname;
  };
  // Taken under the locks and reported after them: the callback builds a
  // reply and must not run while a worker waits for its thread lock.
  std::vector<Seen> seen;
  pluginq_t *q = config->queue;
  mutex_lock(q->lock);
  for (int i = 0; q->threads != nullptr && i < pbuf_size(q->threads); i++) {
    auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
    mutex_lock(t->lock);
    Seen s{t->instance, t->state, t->cc != nullptr, {}};
    // The name is copied while the thread lock is held, because the worker clears its child under
    // that lock before it delivers the answer. After the unlock the child may already be gone.
    if (t->cc != nullptr && t->cc->nameno != nullptr)
      s.ccname = t->cc->nameno;
    mutex_unlock(t->lock);
    seen.push_back(std::move(s));
  }
  mutex_unlock(q->lock);
  for (const Seen &s : seen)
    func(s.instance, s.state, s.serving ? s.ccname.c_str() : nullptr, arg);
}
