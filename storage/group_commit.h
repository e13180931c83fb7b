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
 */
#ifndef QUZ_STORAGE_GROUP_COMMIT_H
#define QUZ_STORAGE_GROUP_COMMIT_H

#include "cond.h"
#include "scoped.h"

#include <type_traits>
#include <vector>

// One writer waiting in a group commit; a store's writer derives from it
// and adds its changes.
struct group_writer_t {
  int rc = -1;       // the result of the batch that held it
  bool done = false; // that batch has been written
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
  template <typename Write>
  int commit(W &me, Write &&write)
  {
    cond_guard g(written_);
    queued_.push_back(&me);
    while (writing_ && !me.done)
      g.wait();
    if (me.done)
      return me.rc;
    // Nobody writes: this writer takes the queue, itself with it.
    std::vector<W *> batch;
    batch.swap(queued_);
    writing_ = true;
    g.unlock();
    int rc = write(static_cast<const std::vector<W *> &>(batch));
    g.lock();
    for (W *w : batch) {
      w->rc = rc;
      w->done = true;
    }
    writing_ = false;
    g.broadcast();
    return rc;
  }

  // How many writers wait for the next batch.
  int waiting()
  {
    cond_guard g(written_);
    return (int)queued_.size();
  }

private:
  kjocond_t *written_ = kjocond_create(); // its mutex: queued_ and writing_;
                                          // woken when a batch has been written
  std::vector<W *> queued_;
  bool writing_ = false; // a batch is being written
};

#endif
