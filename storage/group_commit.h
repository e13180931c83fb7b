/*
 * group_commit.h - writes of many threads through one store handle,
 * committed in groups.
 *
 * A writer queues itself, and whoever finds no write in progress takes
 * everything queued so far (itself with it) and writes it as one batch;
 * the others wait for that write and return its result. A batch is
 * whatever arrived while the previous one was being written, so a lone
 * writer writes at once, and under load the writers of all sessions share
 * one write. Every writer of a batch gets the batch's result: a failed
 * write fails all of them. The batch keeps the order of arrival.
 *
 * The queue and the flag "a batch is being written" are guarded by the
 * condition's mutex; the batch itself is written without it, so writers
 * keep queueing meanwhile. What the batch's writer sets in the writers
 * (beyond the result) is theirs to read once commit returns.
 *
 * A write can also be left behind (commit_behind): its thread goes on
 * when another one is writing, and the writing thread takes it into its
 * next batch before it returns, so nothing queued is left unwritten once
 * no thread writes.
 */
#ifndef QUZ_STORAGE_GROUP_COMMIT_H
#define QUZ_STORAGE_GROUP_COMMIT_H

#include "cond.h"
#include "scoped.h"

#include <pthread.h>

#include <type_traits>
#include <vector>

// One writer waiting in a group commit; a store's writer derives from it
// and adds its changes.
struct group_writer_t {
  int rc = -1;         // the result of the batch that held it
  bool done = false;   // that batch has been written
  bool lead = false;   // the writer before it handed it the next batch
  bool behind = false; // nobody waits for it: the group frees it once written
  // Woken alone: when its batch is written, or when it is to write the
  // next one. Waits on the group's mutex.
  pthread_cond_t woken = PTHREAD_COND_INITIALIZER;

  group_writer_t() = default;
  group_writer_t(const group_writer_t &) = delete;
  group_writer_t &operator=(const group_writer_t &) = delete;
  virtual ~group_writer_t() { pthread_cond_destroy(&woken); }
};

template <typename W>
class group_commit_t {
  static_assert(std::is_base_of_v<group_writer_t, W>, "a group commit's writers derive from group_writer_t");

public:
  group_commit_t() = default;
  ~group_commit_t() { kjocond_free(written_); }
  group_commit_t(const group_commit_t &) = delete;
  group_commit_t &operator=(const group_commit_t &) = delete;

  // Queues the writer and returns once a batch holding it has been
  // written: that batch's result. `write` is called with the batch (a
  // const std::vector<W *> &, in order of arrival) by one of its writers,
  // without the queue's lock, and returns 0 or -1.
  //
  // Each waiting writer has a condition of its own: a written batch wakes
  // just its writers, and a writer queued behind it is handed the next
  // batch at once, instead of every waiting thread waking to find out
  // whether it was meant. (The writers wake once the writing thread lets
  // the mutex go, so none returns, and ends, while it is signalled.)
  template <typename Write>
  int commit(W &me, Write &&write)
  {
    cond_guard g(written_);
    queued_.push_back(&me);
    if (writing_) {
      while (!me.done && !me.lead)
        pthread_cond_wait(&me.woken, &written_->mutex);
      if (me.done)
        return me.rc;
      // Handed the next batch: writing_ stays set for it.
    }
    writing_ = true;
    lead(g, &me, write);
    return me.rc;
  }

  // Queues a writer made with new, which the group then owns, and returns
  // without waiting for its write when another thread is writing: that
  // thread writes it, in its place in the queue, before it returns. With
  // nobody writing, this thread writes it now. Its result is not known to
  // the caller: the store deals with a failure itself.
  template <typename Write>
  void commit_behind(W *w, Write &&write)
  {
    w->behind = true;
    cond_guard g(written_);
    queued_.push_back(w);
    if (writing_)
      return;
    writing_ = true;
    lead(g, nullptr, write);
  }

  // How many writers wait for the next batch.
  int waiting()
  {
    cond_guard g(written_);
    return (int)queued_.size();
  }

private:
  // Writes batches, with the lock held and writing_ set, until a writer
  // that waits can take over or nothing is queued: a thread that writes
  // never leaves a write behind it unwritten.
  template <typename Write>
  void lead(cond_guard &g, W *me, Write &write)
  {
    std::vector<W *> batch, written_behind;
    for (;;) {
      batch.clear();
      batch.swap(queued_);
      g.unlock();
      int rc = write(static_cast<const std::vector<W *> &>(batch));
      g.lock();
      for (W *w : batch) {
        w->rc = rc;
        w->done = true;
        if (w->behind)
          written_behind.push_back(w);
        else if (w != me)
          pthread_cond_signal(&w->woken);
      }
      W *next = nullptr;
      for (W *w : queued_)
        if (!w->behind) {
          next = w;
          break;
        }
      if (next != nullptr) {
        next->lead = true;
        pthread_cond_signal(&next->woken);
        break;
      }
      if (queued_.empty()) {
        writing_ = false;
        break;
      }
    }
    for (W *w : written_behind)
      delete w;
  }

  kjocond_t *written_ = kjocond_create(); // its mutex: queued_, writing_ and
                                          // the writers' flags
  std::vector<W *> queued_;
  bool writing_ = false; // a batch is being written; nothing is queued
                         // while it is not
};

#endif
