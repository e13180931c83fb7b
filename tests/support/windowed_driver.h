/*
 * windowed_driver.h - a scripted windowed protocol driver for tests of the
 * connector engine's send path.
 *
 * The driver sits in a connector's driver slots (send, clear_trn; the
 * release of a transaction number takes the operations lock, as a driver
 * that ends the waiting entry there does) and writes every PDU as one text frame "M <trn> <seqno> <id>\n" through
 * the engine's window (ct_add_pending). Its peer is a thread on the other
 * end of a socket pair that plays both the message centre and our reader:
 * for every frame it answers, refuses, stays silent or disconnects, as the
 * test commands; a second thread hands the answers to
 * connector_handle_response, so that the peer keeps reading meanwhile.
 *
 *   quztest::WindowedDriver d(cc, 3);     // window 3 (0: adaptive)
 *   d.set_mode(quztest::PeerMode::Silent);
 *   connector_send(d.writer(), qe, &event, &error);
 *   d.answer_held();                       // answers what it held back
 *
 * One driver per instance; the connector's slots are set by the
 * constructor. writer() is a thread view with the sender role for the
 * calling test thread; the peer thread has its own reader view.
 */
#ifndef QUZ_TEST_WINDOWED_DRIVER_H
#define QUZ_TEST_WINDOWED_DRIVER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"

namespace quztest {

enum class PeerMode {
  Answer,    /* accept at once with a next-hop id "smsc-<trn>" */
  Refuse,    /* refuse at once with the refusal status */
  Silent,    /* read and hold back; answer_held() answers later */
  Disconnect /* close the connection at the next frame */
};

class WindowedDriver {
public:
  /* Connects cc over a socket pair (state BOUND) and starts the peer.
   * window > 0 is a fixed window, 0 the adaptive one. */
  WindowedDriver(connectorchild_t *cc, int window);
  ~WindowedDriver();
  WindowedDriver(const WindowedDriver &) = delete;
  WindowedDriver &operator=(const WindowedDriver &) = delete;

  void set_mode(PeerMode mode, int refusal = 88);
  /* Answers (accepts) every frame held back while silent; how many. */
  int answer_held();
  /* Answers one held frame with the given status; false when none. */
  bool answer_one(int status);
  /* The peer closes its end now. */
  void disconnect();
  /* From now on answers can also come through the connection itself, as
   * lines "A <trn>\n" that the driver's read slot takes (on the thread
   * that calls it) and hands to connector_handle_response. */
  void read_answers_from_connection();
  /* The peer writes the answers (accepts) to the first n frames held
   * back, in one write, and closes its end at once. */
  void answer_held_through_connection_and_close(int n);
  /* While paused the peer reads nothing (a close still happens); a pause
   * returns once the peer has stopped reading. unread() is what waits in
   * its end of the socket meanwhile, bytes. */
  void pause(bool on);
  int unread() const;

  /* The writer's thread view, refreshed (call before each engine step). */
  connectorthread_t *writer();
  /* Frames the peer has read, answers it gave, frames held back. */
  int frames() const { return frames_.load(); }
  int answered() const { return answered_.load(); }
  int held();
  /* Frames that were not one whole frame (interleaved writes). */
  int malformed() const { return malformed_.load(); }
  /* Blocks (up to 20 s) until the peer has read n frames in all. */
  bool wait_frames(int n);
  /* Transaction numbers the engine released (clear_trn). */
  std::vector<int> cleared();

  connectorchild_t *cc() const { return cc_; }

  /* The send slot itself, for tests that hand PDUs over by hand. */
  static int send_slot(connectorthread_t *ct, qepdu_t *pdu);
  /* The driver table it installs (send_slot, and the release of
   * transaction numbers). */
  static const connector_driver_t *driver_table();
  /* The same with the read slot of read_answers_from_connection. */
  static const connector_driver_t *reading_driver_table();
  static int read_slot(connectorthread_t *ct, void *deadline);

private:
  void run();
  void answer_loop();
  void respond(int trn, int status);

  connectorchild_t *cc_;
  connectorthread_t *writer_;
  connectorthread_t *reader_;
  std::atomic<int> peer_fd_;
  std::thread peer_;
  std::thread answerer_; /* answers apart from the reading, which never stops */
  std::condition_variable wake_;
  std::vector<std::pair<int, int>> to_answer_; /* trn, status; under lock_ */
  std::atomic<bool> stop_{false};
  std::atomic<int> mode_{0};
  std::atomic<int> refusal_{88};
  std::atomic<int> frames_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> malformed_{0};
  std::atomic<bool> disconnect_now_{false};
  std::string last_words_; /* written before a close; under lock_ */
  std::atomic<bool> paused_{false};
  std::atomic<bool> pause_seen_{false}; /* the peer loop stands still */
  std::mutex lock_;
  std::mutex respond_lock_; /* one reader view, used by one thread at a time */
  std::vector<int> held_;
};

} // namespace quztest

#endif
