/*
 * qe_db.cpp - the store front of queue entries and the record functions
 * its back ends share.
 *
 * An entry flagged never to be stored (QE_FLAG_NOSTORE: login entries and
 * raw relays, which carry a session's password) is refused both here and
 * in qe_db_pack_and_store, which every back end writes through, so no path
 * writes it.
 */
#include "qe_db.h"

#include "backends.h"
#include "prefault.h"
#include "queuetype.h"
#include "seqno.h"
#include "storage.h"
#include "xlog.h"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

// Present when the daemon runs on tcmalloc.
extern "C" void *tc_malloc(size_t size) __attribute__((weak));
extern "C" void tc_free(void *ptr) __attribute__((weak));

namespace {

// The slots of one back end under the front's operation names, and whether
// entries are also queued in the server's memory with it. An empty slot:
// the back end lacks the operation.
struct qe_db_backend_t {
  int (*init)(void);
  void (*shutdown)(void);
  int (*save)(connector_t *c, QE *qe, vbuf_t *buf);
  int (*remove)(QE *qe, int how);
  int (*release)(QE *qe);
  int (*loadall)(void);
  int (*cleanup)(void);
  int (*export_)(FILE *fp); // "export" is a keyword
  QE *(*next)(void *match);
  int (*queuesize)(connector_t *c);
  int (*queuesize_cc)(connectorchild_t *cc, const char *username);
  int (*collect)(connectorchild_t *cc, void *predicate, const char *connectorname,
                 const char *username, void *match);
  int (*extractid)(connector_t *c, void *state);
  int (*find)(void *match);
  int (*move)(connectorchild_t *cc, void *arg);
  int (*expire)(void);
  int (*reroute)(void *arg);
  int (*remove_later)(QE *qe); // a delete held until flush_removes
  int (*save_batch)(connector_t *const *cs, QE *const *qes, int n, int *stored); // one write, all or none
  void (*flush_removes)(void);
  int queue_internally;
};

constexpr qe_db_backend_t tc_backend = {
    .init = qe_tc_init,
    .shutdown = qe_tc_shutdown,
    .save = qe_tc_save,
    .remove = qe_tc_remove,
    .release = nullptr,
    .loadall = qe_tc_loadall,
    .cleanup = nullptr,
    .export_ = qe_tc_export,
    .next = nullptr,
    .queuesize = nullptr,
    .queuesize_cc = nullptr,
    .collect = nullptr,
    .extractid = nullptr,
    .find = nullptr,
    .move = nullptr,
    .expire = nullptr,
    .reroute = nullptr,
    .remove_later = nullptr,
    .save_batch = nullptr,
    .flush_removes = nullptr,
    .queue_internally = 1,
};

constexpr qe_db_backend_t leveldb_backend = {
    .init = qe_leveldb_init,
    .shutdown = qe_leveldb_shutdown,
    .save = qe_leveldb_save,
    .remove = qe_leveldb_remove,
    .release = nullptr,
    .loadall = qe_leveldb_loadall,
    .cleanup = nullptr,
    .export_ = qe_leveldb_export,
    .next = nullptr,
    .queuesize = nullptr,
    .queuesize_cc = nullptr,
    .collect = nullptr,
    .extractid = nullptr,
    .find = nullptr,
    .move = nullptr,
    .expire = nullptr,
    .reroute = nullptr,
    .remove_later = qe_leveldb_remove_later,
    .save_batch = qe_leveldb_save_batch,
    .flush_removes = qe_leveldb_flush_removes,
    .queue_internally = 1,
};

// The message-store service is the queue itself: it hands entries out one
// by one (next) and they are not queued in memory.
constexpr qe_db_backend_t service_backend = {
    .init = nullptr,
    .shutdown = nullptr,
    .save = qe_service_save,
    .remove = qe_service_remove,
    .release = qe_service_release,
    .loadall = nullptr,
    .cleanup = nullptr,
    .export_ = nullptr,
    .next = qe_service_next,
    .queuesize = qe_service_queuesize,
    .queuesize_cc = nullptr,
    .collect = nullptr,
    .extractid = nullptr,
    .find = nullptr,
    .move = nullptr,
    .expire = nullptr,
    .reroute = nullptr,
    .remove_later = nullptr,
    .save_batch = nullptr,
    .flush_removes = nullptr,
    .queue_internally = 0,
};

// Chosen at start-up, before any thread that stores data runs; read
// without a lock afterwards.
const qe_db_backend_t *qe_db_backend = &tc_backend;
service_t *qe_service = nullptr;

constexpr int kBufSize = 4096;

// What the queue module registered; set at start-up, read by any thread.
const qe_db_queue_hooks_t no_queue_hooks = {nullptr, nullptr, nullptr};
std::atomic<const qe_db_queue_hooks_t *> queue_hooks{&no_queue_hooks};

int save_queued(connector_t *c, QE *qe, void *arg)
{
  int rc = qe_db_save(c, qe, nullptr);
  if (rc != 0)
    *static_cast<int *>(arg) = rc;
  return 0;
}

// The rate the progress line of a load shows beside its count: records a
// second since the first of the current run, a run being records that
// follow one another with no pause of a few seconds. Per thread: a load
// is one thread's loop.
class LoadRate {
public:
  const char *note()
  {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (count_ == 0 || now.tv_sec - last_.tv_sec > kPause) {
      first_ = now;
      count_ = 0;
      shown_ = -1;
      suffix_[0] = '\0';
    }
    last_ = now;
    count_++;
    if (now.tv_sec != shown_) {
      shown_ = now.tv_sec;
      double secs = (double)(now.tv_sec - first_.tv_sec) + (double)(now.tv_nsec - first_.tv_nsec) / 1e9;
      if (secs >= 0.5)
        snprintf(suffix_, sizeof suffix_, " at %.0f a second", (double)count_ / secs);
    }
    return suffix_[0] != '\0' ? suffix_ : nullptr;
  }

private:
  static constexpr time_t kPause = 3;
  timespec first_{};
  timespec last_{};
  long count_ = 0;
  time_t shown_ = -1;
  char suffix_[48] = "";
};

thread_local LoadRate load_rate;

// The heap while the stored entries are loaded at start-up. A million
// entries take more than a gigabyte of fresh heap, and faulting that in
// 4 KB at a time is most of the load's time (on a virtual machine each
// first touch is dear). While the load runs the heap therefore grows in
// steps of kLoadTopPad, and each step is offered to the kernel for huge
// pages before the allocator writes into it (the kernel uses them where
// it allows madvise'd huge pages; elsewhere nothing changes). Even in huge
// pages, clearing the fresh memory is still the larger part of the work,
// and on a virtual machine one thread clears pages more slowly than the
// load fills them: a few prefaulter threads (prefault.h) fault each step
// in while the load fills it, so that the load finds its pages there.
// Only a heap that grows by brk is helped (the C library's main heap,
// tcmalloc's); under an allocator that maps its memory the break does not
// move and this does nothing (no thread is started).
class LoadHeap {
public:
  void begin()
  {
    mallopt(M_TOP_PAD, (int)kLoadTopPad);
    advised_ = reinterpret_cast<uintptr_t>(sbrk(0));
    first_ = advised_;
    prefault_ = nullptr;
    tried_prefault_ = false;
    on_.store(true, std::memory_order_relaxed);
  }

  // Called for each loaded record: cheap unless the heap grew.
  void step()
  {
    if (!on_.load(std::memory_order_relaxed))
      return;
    auto end = reinterpret_cast<uintptr_t>(sbrk(0));
    if (end <= advised_)
      return;
    end = pad(end);
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t from = (advised_ + page - 1) & ~(page - 1);
    if (end > from) {
      madvise(reinterpret_cast<void *>(from), end - from, MADV_HUGEPAGE);
      if (!tried_prefault_) {
        tried_prefault_ = true;
        prefault_ = prefault_start(prefault_threads());
      }
      prefault_add(prefault_, reinterpret_cast<void *>(from), end - from);
    }
    advised_ = end;
  }

  // Back to the allocator's usual padding, so that a drained heap is given
  // back as before; the prefaulter ends with the piece in hand. The huge
  // pages already in place stay, but no more are made there: the kernel's
  // collapsing thread would otherwise fill the 2 MB around any page still
  // in use with fresh pages again after a drained backlog's memory was
  // given back, and keep them.
  void end()
  {
    if (!on_.load(std::memory_order_relaxed))
      return;
    on_.store(false, std::memory_order_relaxed);
    size_t done = prefault_stop(prefault_, 0);
    prefault_ = nullptr;
    if (done > 0)
      xlog(XF_GENERAL + XL_DEBUG, "%s: %zu MB of the heap faulted in ahead of the load\n", "qe_db_loadall",
           done >> 20);
    mallopt(M_TOP_PAD, (int)kUsualTopPad);
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t from = (first_ + page - 1) & ~(page - 1);
    if (advised_ > from)
      madvise(reinterpret_cast<void *>(from), advised_ - from, MADV_NOHUGEPAGE);
  }

private:
  // tcmalloc has no top pad: it grows its heap by what it needs, a
  // megabyte at a time, and the prefaulters would only trail the load.
  // A block of kLoadTopPad taken and freed at once grows the break by as
  // much, and the load's entries are carved from it. Returns the break.
  static uintptr_t pad(uintptr_t end)
  {
    if (tc_malloc == nullptr || tc_free == nullptr)
      return end;
    tc_free(tc_malloc(kLoadTopPad));
    return reinterpret_cast<uintptr_t>(sbrk(0));
  }

  // Up to kPrefaultThreads, leaving one of the CPUs the process may run
  // on to the load itself.
  static int prefault_threads()
  {
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    return std::clamp(cpus - 1, 1, kPrefaultThreads);
  }

  static constexpr int kPrefaultThreads = 3;
  static constexpr size_t kLoadTopPad = 64u << 20;
  static constexpr size_t kUsualTopPad = 128u << 10; // the allocator's default
  uintptr_t first_ = 0;            // the break when the load began
  uintptr_t advised_ = 0;          // the break up to which huge pages were offered
  prefault_t *prefault_ = nullptr; // started at the first step that grows
  bool tried_prefault_ = false;
  // Records merged in at run time come here too, on other threads, but
  // only the start-up load (one thread, before the connectors run) turns
  // this on.
  std::atomic<bool> on_{false};
};

LoadHeap load_heap;

} // namespace

void qe_db_setbackend(backend_t backend)
{
  switch (backend) {
  case BACKEND_TC:
    qe_db_backend = &tc_backend;
    break;
  case BACKEND_LEVELDB:
    qe_db_backend = &leveldb_backend;
    break;
  case BACKEND_SERVICE:
    qe_db_backend = &service_backend;
    break;
  default:
    break;
  }
}

void qe_db_use_service(service_t *service)
{
  if (service == nullptr)
    return;
  qe_service = service;
  qe_db_setbackend(BACKEND_SERVICE);
}

service_t *qe_db_service(void)
{
  return qe_service;
}

int qe_db_init(void)
{
  return qe_db_backend->init != nullptr ? qe_db_backend->init() : 0;
}

void qe_db_shutdown(void)
{
  if (qe_db_backend->shutdown != nullptr)
    qe_db_backend->shutdown();
}

int qe_db_save(connector_t *c, QE *qe, vbuf_t *buffer)
{
  if (qe == nullptr || (qe->flags & QE_FLAG_NOSTORE) || qe_db_backend->save == nullptr)
    return 0;
  if (buffer != nullptr)
    return qe_db_backend->save(c, qe, buffer);
  char stack[kBufSize];
  vbuf_t buf;
  vbuf_initbuf(&buf, stack, sizeof stack);
  int rc = qe_db_backend->save(c, qe, &buf);
  vbuf_freeptr(&buf);
  return rc;
}

int qe_db_save_batch(connector_t *const *cs, QE *const *qes, int n, int *stored)
{
  if (n <= 0)
    return 0;
  if (qe_db_backend->save_batch != nullptr)
    return qe_db_backend->save_batch(cs, qes, n, stored);
  int rc = 0;
  for (int i = 0; i < n; i++) {
    stored[i] = qe_db_save(cs[i], qes[i], nullptr) == 0 ? 1 : 0;
    if (stored[i] == 0)
      rc = -1;
  }
  return rc;
}

int qe_db_remove(QE *qe, int how)
{
  if (qe == nullptr || !(qe->flags & QE_FLAG_STORED) || qe_db_backend->remove == nullptr)
    return 0;
  return qe_db_backend->remove(qe, how);
}

namespace {
thread_local bool t_hold_removes = false; // qe_db_hold_removes on this thread
} // namespace

void qe_db_hold_removes(int on)
{
  if (!on)
    qe_db_flush_removes();
  t_hold_removes = on != 0;
}

void qe_db_flush_removes(void)
{
  if (qe_db_backend->flush_removes != nullptr)
    qe_db_backend->flush_removes();
}

int qe_db_remove_freed(QE *qe)
{
  if (qe == nullptr || !(qe->flags & QE_FLAG_STORED))
    return 0;
  if (t_hold_removes && qe_db_backend->remove_later != nullptr && qe_db_backend->remove_later(qe) == 0)
    return 0;
  return qe_db_remove(qe, 0);
}

int qe_db_release(QE *qe)
{
  return qe_db_backend->release != nullptr ? qe_db_backend->release(qe) : 0;
}

int qe_db_loadall(void)
{
  if (qe_db_backend->loadall == nullptr)
    return 0;
  load_heap.begin();
  int rc = qe_db_backend->loadall();
  load_heap.end();
  return rc;
}

int qe_db_cleanup(void)
{
  return qe_db_backend->cleanup != nullptr ? qe_db_backend->cleanup() : 0;
}

int qe_export(FILE *fp)
{
  return qe_db_backend->export_ != nullptr ? qe_db_backend->export_(fp) : 0;
}

QE *qe_db_next(void *match)
{
  return qe_db_backend->next != nullptr ? qe_db_backend->next(match) : nullptr;
}

int qe_db_queuesize(connector_t *c)
{
  return qe_db_backend->queuesize != nullptr ? qe_db_backend->queuesize(c) : 0;
}

int qe_db_queuesize_cc(connectorchild_t *cc, const char *username)
{
  return qe_db_backend->queuesize_cc != nullptr ? qe_db_backend->queuesize_cc(cc, username) : 0;
}

int qe_db_collect(connectorchild_t *cc, void *predicate, const char *connectorname,
                  const char *username, void *match)
{
  return qe_db_backend->collect != nullptr
             ? qe_db_backend->collect(cc, predicate, connectorname, username, match)
             : 0;
}

int qe_db_extractid(connector_t *c, void *state)
{
  return qe_db_backend->extractid != nullptr ? qe_db_backend->extractid(c, state) : 0;
}

int qe_db_find(void *match)
{
  return qe_db_backend->find != nullptr ? qe_db_backend->find(match) : 0;
}

int qe_db_move(connectorchild_t *cc, void *arg)
{
  return qe_db_backend->move != nullptr ? qe_db_backend->move(cc, arg) : 0;
}

int qe_db_expire(void)
{
  return qe_db_backend->expire != nullptr ? qe_db_backend->expire() : 0;
}

int qe_db_reroute(void *arg)
{
  return qe_db_backend->reroute != nullptr ? qe_db_backend->reroute(arg) : 0;
}

int qe_db_queue_internally(void)
{
  return qe_db_backend->queue_internally;
}

int qe_db_getid(QE *qe)
{
  if (qe == nullptr || qe_id_s(qe)[0] != '\0')
    return 0;
  int64_t number = 0;
  char text[64] = "";
  int rc = xgetseqno(&number, text);
  if (rc == 0)
    qe_setid(qe, number, text);
  return rc;
}

void qe_db_expect_ids(int more)
{
  xgetseqno_expect(more);
}

void qe_db_set_queue_hooks(const qe_db_queue_hooks_t *hooks)
{
  queue_hooks.store(hooks != nullptr ? hooks : &no_queue_hooks);
}

const qe_db_queue_hooks_t *qe_db_queue_hooks(void)
{
  return queue_hooks.load();
}

qe_db_load_func_t qe_db_loader(const char *caller)
{
  qe_db_load_func_t load = queue_hooks.load()->load;
  if (load == nullptr)
    xlog(XF_GENERAL + XL_ERROR, "%s: no queue takes the loaded entries, nothing loaded\n", caller);
  return load;
}

int qe_db_save_all(void)
{
  int rc = 0;
  const qe_db_queue_hooks_t *hooks = queue_hooks.load();
  if (hooks->foreach_queued != nullptr)
    hooks->foreach_queued(save_queued, &rc);
  // Orphans are in no connector queue; their copies are kept as well.
  if (hooks->foreach_orphan != nullptr)
    hooks->foreach_orphan(save_queued, &rc);
  return rc;
}

int qe_db_pack_and_store(connector_t *c, QE *qe, vbuf_t *buf, qe_db_writer_t writer)
{
  int rc = qe_db_pack(c, qe, buf);
  return rc == 0 ? writer(c, qe, buf) : rc < 0 ? -1 : 0;
}

int qe_db_pack(connector_t *c, QE *qe, vbuf_t *buf)
{
  if (qe == nullptr || qe_id_s(qe)[0] == '\0')
    return -1;
  if (qe->flags & QE_FLAG_NOSTORE)
    return 1;
  vbuf_init(buf);
  if (c != nullptr)
    vbuf_append(buf, connector_getname(c));
  vbuf_appendbyte(buf, '\0');
  storage_pack_qe(buf, qe);
  int keylen = (int)strlen(qe_id_s(qe));
  if (c != nullptr)
    xlog(XF_CONNECTOR + XL_DEBUG2, "%s: %s save %d bytes with key with %d bytes\n", __func__,
         connector_getname(c), (int)buf->len, keylen);
  else
    xlog(XF_GENERAL + XL_DEBUG2, "%s: save %d bytes with key with %d bytes\n", __func__,
         (int)buf->len, keylen);
  return 0;
}

QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *namebuf)
{
  if (value == nullptr || len <= 0)
    return nullptr;
  auto *nul = static_cast<const char *>(memchr(value, '\0', (size_t)len));
  if (nul == nullptr)
    return nullptr;
  int fromnul = len - (int)(nul - value);
  if (fromnul < 5)
    return nullptr;
  if (namebuf != nullptr) {
    vbuf_init(namebuf);
    vbuf_append2(namebuf, value, (int)(nul - value));
  }
  QE *qe = qe_create_at(now);
  if (qe_unpack_options(qe, nul + 5, fromnul - 5) != 0) {
    qe_free0(qe);
    return nullptr;
  }
  return qe;
}

int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_db_load_func_t func, void *arg, int flags)
{
  load_heap.step();
  vbuf_t name;
  vbuf_init0(&name);
  QE *qe = qe_db_unpack_qe(value, valuelen, now, &name);
  if (qe == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: record of qe `%.*s' is damaged, not loaded\n", __func__,
         keylen, key);
    vbuf_freeptr(&name);
    return -1;
  }
  qe_option_add2(qe, YRP_KEY_ID, key, keylen);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: loading qe `%.*s'\n", __func__, keylen, key);
  qe->flags |= flags;
  if (func != nullptr)
    func(qe, vbuf_tostring(&name), arg);
  else
    qe_free0(qe);
  vbuf_freeptr(&name);
  periodic_log("loaded QE from the database", load_rate.note());
  return 0;
}
