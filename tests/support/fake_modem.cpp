/*
 * fake_modem.cpp - the scripted AT modem of fake_modem.h.
 *
 * The master side reports EIO while no one has the slave open; the thread
 * reads that as "closed" once the slave had been opened and used; on TCP
 * the end of a connection is "closed".
 */
#include "fake_modem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quztest {

// On failure the constructor returns without starting the thread, and the destructor copes with
// that through its joinable() and descriptor checks.
FakeModem::FakeModem()
{
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    return;
  const char *name = ptsname(master_);
  slave_ = name != nullptr ? name : "";
  // The slave is opened briefly to set raw mode; otherwise the terminal layer would echo the
  // modem's replies back to it and translate carriage returns. opened_ stays false, so this close
  // is not reported as the client's.
  int s = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s >= 0) {
    struct termios t;
    if (tcgetattr(s, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(s, TCSANOW, &t);
    }
    close(s);
  }
  thread_ = std::thread([this] { run(); });
}

FakeModem::FakeModem(Tcp)
{
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0)
    return;
  // The zeroed address leaves the port at 0, so the kernel chooses one and getsockname reads it
  // back.
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
      getsockname(listen_, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The thread uses the descriptors, so it is joined before they are closed. read_line() waits at
// most 20 ms per poll, which lets run() notice stop_ soon.
FakeModem::~FakeModem()
{
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  if (thread_.joinable())
    thread_.join();
  if (master_ >= 0)
    close(master_);
  if (conn_ >= 0)
    close(conn_);
  if (listen_ >= 0)
    close(listen_);
}

// A prefix has at most one rule; setting it again replaces the reply.
void FakeModem::on(const std::string &prefix, const std::string &reply)
{
  std::lock_guard<std::mutex> hold(lock_);
  for (auto &r : rules_) {
    if (r.first == prefix) {
      r.second = reply;
      return;
    }
  }
  rules_.emplace_back(prefix, reply);
}

void FakeModem::off(const std::string &prefix)
{
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it)
    if (it->first == prefix) {
      rules_.erase(it);
      return;
    }
}

// run() calls this after releasing lock_, so a write that blocks does not hold up methods that
// need the lock. The descriptor is fetched anew for each write because conn_ can become -1
// meanwhile; the rest of the text is then dropped.
void FakeModem::send(const std::string &raw)
{
  size_t done = 0;
  while (done < raw.size()) {
    int fd = listen_ >= 0 ? conn_.load() : master_;
    if (fd < 0)
      return;
    ssize_t n = write(fd, raw.data() + done, raw.size() - done);
    if (n <= 0)
      return;
    done += (size_t)n;
  }
}

std::vector<std::string> FakeModem::commands()
{
  std::lock_guard<std::mutex> hold(lock_);
  return commands_;
}

// Searches all commands recorded so far, so one that arrived before the call satisfies the wait at
// once.
bool FakeModem::wait_command(const std::string &prefix, std::chrono::milliseconds limit)
{
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, limit, [&] {
    for (const std::string &c : commands_)
      if (c.compare(0, prefix.size(), prefix) == 0)
        return true;
    return false;
  });
}

bool FakeModem::wait_closed(std::chrono::milliseconds limit)
{
  std::unique_lock<std::mutex> hold(lock_);
  // Describes the present state: run() clears closed_ as soon as new bytes arrive.
  return changed_.wait_for(hold, limit, [&] { return closed_; });
}

void FakeModem::store(int index, int stat, const std::string &pdu)
{
  std::lock_guard<std::mutex> hold(lock_);
  store_[index] = {stat, pdu};
}

std::vector<int> FakeModem::stored()
{
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<int> out;
  for (const auto &m : store_)
    out.push_back(m.first);
  return out;
}

void FakeModem::fail_sends(int count, const std::string &reply)
{
  std::lock_guard<std::mutex> hold(lock_);
  failing_ = count;
  fail_reply_ = reply;
}

std::vector<FakeModem::Sent> FakeModem::sent()
{
  std::lock_guard<std::mutex> hold(lock_);
  return sent_;
}

// Refused messages count too, since take_pdu() records a message before deciding on its reply.
bool FakeModem::wait_sent(size_t count, std::chrono::milliseconds limit)
{
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, limit, [&] { return sent_.size() >= count; });
}

// The match must be exact: the same indexes in the order store_ yields them, with none left over.
bool FakeModem::wait_stored(const std::vector<int> &indexes, std::chrono::milliseconds limit)
{
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, limit, [&] {
    std::vector<int> now;
    for (const auto &m : store_)
      now.push_back(m.first);
    return now == indexes;
  });
}

// Runs with lock_ held by run(). Scripted rules come first, so a rule matching "AT+CMGS=" also
// suppresses the prompt and the switch to PDU input.
std::string FakeModem::answer(const std::string &line)
{
  size_t best = 0;
  const std::string *ruled = nullptr;
  for (const auto &rule : rules_)
    if (rule.first.size() >= best && line.compare(0, rule.first.size(), rule.first) == 0) {
      ruled = &rule.second;
      best = rule.first.size();
    }
  if (ruled != nullptr)
    return *ruled;
  auto starts = [&](const char *prefix) { return line.compare(0, strlen(prefix), prefix) == 0; };
  if (starts("AT+CMGL")) {
    std::string out;
    for (const auto &m : store_) {
      // The length counts the TPDU's octets, without the service centre.
      const std::string &pdu = m.second.second;
      // The first hex pair tells how many octets of service centre follow. A PDU of 40 digits
      // starting with "07" has 20 octets, so the length is 20 - 1 - 7 = 12.
      int sca = pdu.size() >= 2 ? (int)strtol(pdu.substr(0, 2).c_str(), nullptr, 16) : 0;
      int length = (int)pdu.size() / 2 - 1 - sca;
      out += "\r\n+CMGL: " + std::to_string(m.first) + "," + std::to_string(m.second.first) + ",," +
             std::to_string(length) + "\r\n" + pdu;
    }
    return out + "\r\n\r\nOK\r\n";
  }
  if (starts("AT+CMGD=")) {
    auto it = store_.find(atoi(line.c_str() + 8));
    if (it == store_.end())
      return "\r\n+CMS ERROR: 321\r\n";
    store_.erase(it);
    return "\r\nOK\r\n";
  }
  if (starts("AT+CMGS=")) {
    // From the next byte on, run() hands input to take_pdu() instead of gathering command lines.
    in_pdu_ = true;
    pdu_length_ = atoi(line.c_str() + 8);
    pdu_.clear();
    return "\r\n> ";
  }
  return "\r\nOK\r\n";
}

// Takes one byte of message text and returns "" until Ctrl-Z (0x1A) completes it. ESC leaves PDU
// mode without recording anything in sent_.
std::string FakeModem::take_pdu(char c)
{
  if (c == 0x1B) { // ESC: sending cancelled
    in_pdu_ = false;
    return "\r\nOK\r\n";
  }
  if (c != 0x1A) {
    pdu_.push_back(c);
    return "";
  }
  in_pdu_ = false;
  sent_.push_back({pdu_length_, pdu_});
  // Each refusal uses up one planned failure and leaves the reference number alone.
  if (failing_ > 0) {
    failing_--;
    return "\r\n" + fail_reply_ + "\r\n";
  }
  // References wrap within one octet: 255 is followed by 0.
  reference_ = (reference_ + 1) % 256;
  return "\r\n+CMGS: " + std::to_string(reference_) + "\r\n\r\nOK\r\n";
}

void FakeModem::run()
{
  // Kept across reads, because a command may arrive in pieces, such as "AT+C" and then "MGL" with
  // its carriage return.
  std::string line;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stop_)
        return;
    }
    char buf[256];
    int r = read_line(buf, sizeof buf);
    if (r == 0)
      continue;
    if (r < 0) {
      // No one holds the line: closed, if it had been in use.
      line.clear();
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Before first use the line also reads as closed, so opened_ must be set; closed_ keeps
        // the waiters from being woken again on every round.
        if (opened_ && !closed_) {
          closed_ = true;
          changed_.notify_all();
        }
      }
      // A hung-up line makes poll() return at once, so without this pause the loop would spin.
      usleep(20000);
      continue;
    }
    std::string reply_all;
    {
      std::lock_guard<std::mutex> hold(lock_);
      opened_ = true;
      closed_ = false;
      for (int i = 0; i < r; i++) {
        char c = buf[i];
        // Tested for each byte, since one read may carry the end of AT+CMGS and the start of its
        // message. Line ends inside the message are stored, not treated as a command's end.
        if (in_pdu_) {
          reply_all += take_pdu(c);
          continue;
        }
        if (c == '\n')
          continue;
        if (c != '\r') {
          line.push_back(c);
          continue;
        }
        commands_.push_back(line);
        reply_all += answer(line);
        line.clear();
      }
      // Waiters recheck their own condition, so one wake-up per chunk is enough, even if no
      // command was completed.
      changed_.notify_all();
    }
    if (!reply_all.empty())
      send(reply_all);
  }
}

// Returns a raw chunk, not a line: a positive byte count, 0 when there is nothing to read yet, or
// -1 when the peer has gone.
int FakeModem::read_line(char *buf, size_t size)
{
  if (listen_ < 0) {
    struct pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0)
      return 0;
    ssize_t r = read(master_, buf, size);
    return r > 0 ? (int)r : -1;
  }
  // One connection is served at a time; further clients wait in the listen queue until conn_ is -1
  // again.
  if (conn_ < 0) {
    struct pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0)
      return 0;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
      conn_ = fd;
    return 0;
  }
  struct pollfd p{conn_, POLLIN, 0};
  if (poll(&p, 1, 20) <= 0)
    return 0;
  ssize_t r = read(conn_, buf, size);
  if (r > 0)
    return (int)r;
  // conn_ becomes -1 before the close, so a send() that loads it afterwards finds no connection
  // instead of a number that may already be reused.
  close(conn_.exchange(-1));
  return -1;
}

} // namespace quztest
