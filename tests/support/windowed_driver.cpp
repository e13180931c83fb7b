/*
 * windowed_driver.cpp - the scripted windowed test driver (see the header).
 */
#include "windowed_driver.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "../../connector/send/connector_send.h"
#include "buff.h"
#include "queuetype.h"
#include "xtime.h"

namespace quztest {

namespace {

// The driver of each instance, for the transaction slot (which gets the
// instance only).
std::mutex registry_lock;
// The constructor adds the list of an instance and the destructor deletes it, both under
// registry_lock. A number released for an instance without a list is dropped by clear_slot.
std::map<connectorchild_t *, std::vector<int> *> cleared_by_instance;

void clear_slot(connectorchild_t *cc, int trn)
{
  // A driver may end the entry that waited for the number here, which
  // takes the instance's operations lock (HTTP does): the engine never
  // releases a number while it holds that lock, and a debug build stops
  // at once if it does.
  cc_oplock(cc);
  cc_opunlock(cc);
  std::lock_guard<std::mutex> hold(registry_lock);
  auto it = cleared_by_instance.find(cc);
  if (it != cleared_by_instance.end())
    it->second->push_back(trn);
}


} // namespace

const connector_driver_t *WindowedDriver::driver_table()
{
  // Built once, on first use, and shared by all drivers. Slots not named here stay null.
  static const connector_driver_t table = [] {
    connector_driver_t t{};
    t.name = "windowed";
    t.send = send_slot;
    t.clear_trn = clear_slot;
    return t;
  }();
  return &table;
}

const connector_driver_t *WindowedDriver::reading_driver_table()
{
  static const connector_driver_t table = [] {
    // Starts from a copy of the plain table, so sending and releasing numbers work the same with
    // either table.
    connector_driver_t t = *driver_table();
    t.readoperation = read_slot;
    return t;
  }();
  return &table;
}

// Takes one line per call. A negative result of the read goes back to the caller unchanged, and a
// line not starting with "A " is skipped. "A 7" accepts transaction 7 with the id "smsc-7".
int WindowedDriver::read_slot(connectorthread_t *ct, void *deadline)
{
  char line[64];
  int n = fd_read_line(ct->cc->FD, line, (int)sizeof line, static_cast<deadline_t *>(deadline));
  if (n < 0)
    return n;
  if (line[0] != 'A' || line[1] != ' ')
    return 0;
  int trn = atoi(line + 2);
  char id[32];
  snprintf(id, sizeof id, "smsc-%d", trn);
  connector_handle_response(ct, trn, 4, 0, id, 0, nullptr, 0);
  return 0;
}

// The frame carries the transaction number first, because the peer answers by it. With number 7,
// sequence number 12 and no queue entry it reads "M 7 12 -".
int WindowedDriver::send_slot(connectorthread_t *ct, qepdu_t *pdu)
{
  oppending_t *op = oppending_create();
  op->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
  op->trn = cc_trninc(ct->cc);
  op->operation = 4;
  op->qepdu = pdu;
  op->timestamp = xgetsecs2("test");
  char frame[128];
  snprintf(frame, sizeof frame, "M %d %d %s\n", op->trn, pdu->seqno, pdu->qe != nullptr ? qe_id_s(pdu->qe) : "-");
  vbuf_append(&op->vbuf, frame);
  // The operation and its PDU are the engine's from here, whatever happens.
  return ct_add_pending(ct, op);
}

WindowedDriver::WindowedDriver(connectorchild_t *cc, int window) : cc_(cc)
{
  connector_t *c = cc->connector;
  c->driver = driver_table();
  // A fixed window sets both limits to the same number and turns the adaptive flag off before the
  // window is initialised; 0 turns the flag on and leaves the limits alone.
  if (window > 0) {
    c->opsmaxoutstanding = c->opsmaxpending = window;
    connector_clearflags(c, 1, CONNF2_AUTO_WINDOW);
    cc_windowsize_init(cc, 0);
  } else {
    connector_setflags(c, 1, CONNF2_AUTO_WINDOW);
    cc_windowsize_init(cc, 0x2);
  }
  {
    // The list is registered before the instance becomes BOUND, so no release of a number sent
    // through this driver goes unrecorded.
    std::lock_guard<std::mutex> hold(registry_lock);
    cleared_by_instance[cc] = new std::vector<int>();
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    abort();
  fd_fb_create(cc->FD, sv[0]);
  // The instance gets one end of the pair, the peer the other. Only the peer's end is closed by
  // this class directly.
  peer_fd_ = sv[1];
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  writer_ = connectorthread_create(cc, CT_ROLE_SENDER);
  reader_ = connectorthread_create(cc, CT_ROLE_READER);
  ct_update(writer_);
  ct_update(reader_);
  // The threads start last, since they use peer_fd_ and reader_ as soon as they run.
  peer_ = std::thread([this] { run(); });
  answerer_ = std::thread([this] { answer_loop(); });
}

WindowedDriver::~WindowedDriver()
{
  stop_ = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    wake_.notify_all();
  }
  // Both threads must have ended before the descriptor is closed and the views are freed: the
  // answerer works with reader_, and run() reads and may close peer_fd_.
  peer_.join();
  answerer_.join();
  if (peer_fd_ >= 0)
    close(peer_fd_);
  connectorthread_free(writer_);
  connectorthread_free(reader_);
  std::lock_guard<std::mutex> hold(registry_lock);
  delete cleared_by_instance[cc_];
  cleared_by_instance.erase(cc_);
}

void WindowedDriver::set_mode(PeerMode mode, int refusal)
{
  // The status is stored before the mode, so a peer that already sees the new mode also finds the
  // refusal that belongs to it.
  refusal_ = refusal;
  mode_ = static_cast<int>(mode);
}

connectorthread_t *WindowedDriver::writer()
{
  ct_update(writer_);
  return writer_;
}

int WindowedDriver::held()
{
  std::lock_guard<std::mutex> hold(lock_);
  return (int)held_.size();
}

std::vector<int> WindowedDriver::cleared()
{
  std::lock_guard<std::mutex> hold(registry_lock);
  std::vector<int> *list = cleared_by_instance[cc_];
  return list != nullptr ? *list : std::vector<int>();
}

bool WindowedDriver::wait_frames(int n)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frames_.load() < n) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void WindowedDriver::pause(bool on)
{
  paused_ = on;
  // A read that began before the pause ends first.
  while (on && !stop_ && !pause_seen_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int WindowedDriver::unread() const
{
  int n = -1;
  int fd = peer_fd_;
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0)
    return -1;
  return n;
}

void WindowedDriver::disconnect()
{
  // Only the peer thread closes the connection. It clears the flag after the close, so on return
  // the peer's end is closed, unless the driver is stopping.
  disconnect_now_ = true;
  while (!stop_ && disconnect_now_)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void WindowedDriver::read_answers_from_connection()
{
  cc_->connector->driver = reading_driver_table();
}

void WindowedDriver::answer_held_through_connection_and_close(int n)
{
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Takes the oldest frames first and removes them, so answer_held() cannot answer them again.
    // With 4, 5 and 6 held and n = 2 the text is "A 4\nA 5\n" and 6 stays. These answers do not
    // count in answered().
    for (int i = 0; i < n && !held_.empty(); i++) {
      char line[32];
      snprintf(line, sizeof line, "A %d\n", held_.front());
      last_words_ += line;
      held_.erase(held_.begin());
    }
  }
  disconnect();
}

void WindowedDriver::respond(int trn, int status)
{
  // Test threads and the answerer both come here but share one reader view, so answers are handed
  // over one at a time. The count rises only after the engine has handled the answer.
  std::lock_guard<std::mutex> hold(respond_lock_);
  ct_update(reader_);
  char id[32];
  snprintf(id, sizeof id, "smsc-%d", trn);
  connector_handle_response(reader_, trn, 4, status, status == 0 ? id : nullptr, status, status == 0 ? nullptr : "refused",
                            0);
  answered_++;
}

int WindowedDriver::answer_held()
{
  std::vector<int> trns;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The list is taken under the lock but answered without it, so the peer can go on holding back
    // new frames while the engine works.
    trns.swap(held_);
  }
  for (int trn : trns)
    respond(trn, 0);
  return (int)trns.size();
}

bool WindowedDriver::answer_one(int status)
{
  int trn;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (held_.empty())
      return false;
    trn = held_.front();
    held_.erase(held_.begin());
  }
  respond(trn, status);
  return true;
}

void WindowedDriver::answer_loop()
{
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_) {
    if (to_answer_.empty()) {
      // The wait gives up the lock, which lets run() queue answers. After a wake-up or 50 ms the
      // loop looks at stop_ and the queue again.
      wake_.wait_for(hold, std::chrono::milliseconds(50));
      continue;
    }
    std::vector<std::pair<int, int>> batch;
    batch.swap(to_answer_);
    // Answering without the lock keeps run() reading while the engine handles the batch; answers
    // queued meanwhile form the next batch.
    hold.unlock();
    for (const auto &[trn, status] : batch)
      respond(trn, status);
    hold.lock();
  }
}

void WindowedDriver::run()
{
  std::string pending;
  char buf[4096];
  while (!stop_) {
    // Handled before the pause check, so that a disconnect also works while the peer is paused.
    if (disconnect_now_) {
      std::string words;
      {
        std::lock_guard<std::mutex> hold(lock_);
        words = last_words_;
        last_words_.clear();
      }
      // One write for all the answers, followed at once by the close: the engine's side finds them
      // in its socket together with the end of the connection.
      if (peer_fd_ >= 0 && !words.empty() && write(peer_fd_, words.data(), words.size()) != (ssize_t)words.size())
        abort();
      if (peer_fd_ >= 0)
        close(peer_fd_);
      peer_fd_ = -1;
      disconnect_now_ = false;
    }
    if (peer_fd_ < 0 || paused_) {
      // Also reached once the connection is closed, so pause(true) does not hang when there is
      // nothing left to read.
      pause_seen_ = paused_.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    pause_seen_ = false;
    pollfd p{peer_fd_, POLLIN, 0};
    // The short limit brings the loop back to the stop, disconnect and pause flags even when no
    // data comes.
    if (poll(&p, 1, 5) <= 0)
      continue;
    ssize_t n = read(peer_fd_, buf, sizeof buf);
    if (n <= 0) {
      // The thread goes on after the connection ends, because disconnect() and pause() wait for
      // flags that only this loop sets.
      close(peer_fd_);
      peer_fd_ = -1;
      continue;
    }
    // A read may end in the middle of a frame. After "M 7 12 -\nM 8" the first frame is handled
    // and "M 8" waits here for the rest.
    pending.append(buf, (size_t)n);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string frame = pending.substr(0, end);
      pending.erase(0, end + 1);
      // A message frame holds no filler, a reply no second frame.
      bool whole = frame.size() >= 3 && frame[1] == ' ' &&
                   ((frame[0] == 'M' && frame.find('x') == std::string::npos) ||
                    (frame[0] == 'R' && frame.find('M') == std::string::npos));
      // Only counted: the frame is still handled below according to its first letter.
      if (!whole)
        malformed_++;
      if (frame.size() < 3 || frame[0] != 'M') {
        frames_++; // a reply: nothing is answered
        continue;
      }
      int trn = atoi(frame.c_str() + 2);
      switch (static_cast<PeerMode>(mode_.load())) {
      case PeerMode::Answer:
      case PeerMode::Refuse: {
        std::lock_guard<std::mutex> hold(lock_);
        to_answer_.emplace_back(trn, static_cast<PeerMode>(mode_.load()) == PeerMode::Answer ? 0 : refusal_.load());
        wake_.notify_all();
        break;
      }
      case PeerMode::Silent: {
        std::lock_guard<std::mutex> hold(lock_);
        held_.push_back(trn);
        break;
      }
      case PeerMode::Disconnect:
        close(peer_fd_);
        peer_fd_ = -1;
        break;
      }
      // Counted only once held or handed to the answerer: a test that has
      // waited for N frames finds each of them there.
      frames_++;
      // Frames already read behind the one that closed the connection are neither answered nor
      // counted.
      if (peer_fd_ < 0)
        break;
    }
  }
}

} // namespace quztest
