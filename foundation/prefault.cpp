/*
 * prefault.cpp - memory faulted in ahead of its use, by threads of their
 * own (prefault.h).
 *
 * The queue of ranges, the count and the state flags are guarded by the
 * handle's condition lock; a thread lets go of it while it faults a piece
 * in, so a caller queueing a range never waits for the kernel, and the
 * threads of a handle take the pieces of one range side by side. Each
 * thread's last act is to count itself out of `running` under that lock
 * and wake the stopper, which frees the handle only once none is left.
 */
#include "prefault.h"

#include "cond.h"
#include "scoped.h"
#include "threadtype.h"
#include "xlog.h"

#include <sys/mman.h>

#include <cerrno>
#include <deque>

struct prefault_t {
  kjocond_t cond = KJOCOND_INITIALIZER;
  struct range {
    char *from;
    size_t len;
  };
  std::deque<range> ranges;
  size_t done = 0;       // bytes faulted in
  bool stopping = false; // the owner wants the thread to end
  bool drain = false;    // ... once the queue is empty
  int running = 0;       // threads started and not finished yet

  prefault_t() = default;
  ~prefault_t()
  {
    pthread_cond_destroy(&cond.cond);
    pthread_mutex_destroy(&cond.mutex);
  }
  prefault_t(const prefault_t &) = delete;
  prefault_t &operator=(const prefault_t &) = delete;
};

namespace {

// A piece the thread faults in at one go: a few huge pages, so that a
// stop is not kept waiting long and a range queued behind is reached soon.
constexpr size_t kPiece = 8u << 20;

int prefault_run(void *ptr, kjothread_t *)
{
  auto *p = static_cast<prefault_t *>(ptr);
  cond_guard g(&p->cond);
  for (;;) {
    while (p->ranges.empty() && !p->stopping)
      g.wait();
    if (p->ranges.empty() || (p->stopping && !p->drain))
      break;
    prefault_t::range &r = p->ranges.front();
    char *from = r.from;
    size_t len = r.len < kPiece ? r.len : kPiece;
    r.from += len;
    r.len -= len;
    if (r.len == 0)
      p->ranges.pop_front();
    g.unlock();
    int rc = madvise(from, len, MADV_POPULATE_WRITE);
    int err = errno;
    g.lock();
    if (rc == 0) {
      p->done += len;
    } else if (err == EINVAL) {
      // The kernel does not know the advice: the rest would fail alike.
      xlog(XF_GENERAL + XL_DEBUG, "%s: memory cannot be faulted in ahead here\n", __func__);
      p->ranges.clear();
    }
    // Anything else (a range unmapped meanwhile, a signal) skips the piece.
  }
  p->running--;
  g.broadcast();
  return 0;
}

} // namespace

extern "C" {

prefault_t *prefault_start(int threads)
{
  auto *p = new prefault_t;
  for (int i = 0; i < (threads > 0 ? threads : 1); i++) {
    // Counted before the start: a thread that begins at once finds itself
    // counted.
    {
      cond_guard g(&p->cond);
      p->running++;
    }
    if (kjothread_create(prefault_run, p) == 0)
      continue;
    cond_guard g(&p->cond);
    p->running--;
    break;
  }
  bool none;
  {
    cond_guard g(&p->cond);
    none = p->running == 0;
  }
  if (none) {
    delete p;
    return nullptr;
  }
  return p;
}

void prefault_add(prefault_t *p, void *from, size_t len)
{
  if (p == nullptr || from == nullptr || len == 0)
    return;
  cond_guard g(&p->cond);
  p->ranges.push_back({static_cast<char *>(from), len});
  g.broadcast();
}

size_t prefault_stop(prefault_t *p, int drain)
{
  if (p == nullptr)
    return 0;
  size_t done;
  {
    cond_guard g(&p->cond);
    p->stopping = true;
    p->drain = drain != 0;
    g.broadcast();
    while (p->running > 0)
      g.wait();
    done = p->done;
  }
  delete p;
  return done;
}

} // extern "C"
