/*
 * fake_modem.cpp - the scripted AT modem of fake_modem.h.
 *
 * The master side reports EIO while no one has the slave open; the thread
 * reads that as "closed" once the slave had been opened and used.
 */
#include "fake_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quztest {

FakeModem::FakeModem()
{
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    return;
  const char *name = ptsname(master_);
  slave_ = name != nullptr ? name : "";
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
}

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

void FakeModem::send(const std::string &raw)
{
  size_t done = 0;
  while (done < raw.size()) {
    ssize_t n = write(master_, raw.data() + done, raw.size() - done);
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
  return changed_.wait_for(hold, limit, [&] { return closed_; });
}

void FakeModem::run()
{
  std::string line;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stop_)
        return;
    }
    struct pollfd p{master_, POLLIN, 0};
    int n = poll(&p, 1, 20);
    if (n <= 0)
      continue;
    char buf[256];
    ssize_t r = read(master_, buf, sizeof buf);
    if (r <= 0) {
      // No one holds the slave: closed, if it had been in use.
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (opened_ && !closed_) {
          closed_ = true;
          changed_.notify_all();
        }
      }
      usleep(20000);
      continue;
    }
    std::string reply_all;
    {
      std::lock_guard<std::mutex> hold(lock_);
      opened_ = true;
      closed_ = false;
      for (ssize_t i = 0; i < r; i++) {
        char c = buf[i];
        if (c == '\n')
          continue;
        if (c != '\r') {
          line.push_back(c);
          continue;
        }
        commands_.push_back(line);
        std::string reply = "\r\nOK\r\n";
        size_t best = 0;
        for (const auto &rule : rules_)
          if (rule.first.size() >= best && line.compare(0, rule.first.size(), rule.first) == 0) {
            reply = rule.second;
            best = rule.first.size();
          }
        reply_all += reply;
        line.clear();
      }
      changed_.notify_all();
    }
    if (!reply_all.empty())
      send(reply_all);
  }
}

} // namespace quztest
