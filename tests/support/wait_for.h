/*
 * wait_for.h - waiting in a test for something another thread or process
 * does: the condition is polled until it holds or a generous limit passes.
 * The limit is there only so that a broken test ends; no test relies on it
 * (a test waits for the event, never for time).
 */
#ifndef QUZ_TEST_WAIT_FOR_H
#define QUZ_TEST_WAIT_FOR_H

#include <chrono>
#include <thread>

namespace quztest {

/* True as soon as pred() holds; false when it still does not after LIMIT.
 * The first polls follow each other closely, so that an event that comes
 * at once is seen at once; later ones back off to a few milliseconds. */
template <typename Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
  auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  while (std::chrono::steady_clock::now() < end) {
    if (pred())
      return true;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5))
      pause *= 2;
  }
  return pred();
}

} // namespace quztest

#endif
