#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace quztest {

namespace {

sockaddr_in loopback(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  return a;
}

/* Whether OP (bind or connect) of a fresh TCP socket to port of 127.0.0.1
 * succeeds; the socket is closed again. */
template <typename Op> bool loopback_socket_does(int port, Op op)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in a = loopback(port);
  bool ok = op(fd, reinterpret_cast<sockaddr *>(&a), (socklen_t)sizeof a) == 0;
  close(fd);
  return ok;
}

/* Whether a listening socket could take port on 127.0.0.1 now. Without
 * SO_REUSEADDR a port with connections lingering in TIME_WAIT is refused
 * too, which keeps us off ports a finished test just used. */
bool bindable(int port)
{
  return loopback_socket_does(port, ::bind);
}

/* The first port of the kernel's ephemeral range (connect() and bind() to
 * port 0 take theirs from it). */
int ephemeral_low()
{
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && low > 0)
    return low;
  return 32768;
}

/* The port the kernel hands out for a bind to port 0: the fallback when no
 * port below the ephemeral range is left. */
int kernel_port()
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

} // namespace

bool port_listens(int port)
{
  return loopback_socket_does(port, ::connect);
}

/* A test picks its ports before the servers that bind them start, so a
 * port must stay unused from the pick to the bind, while many test
 * processes run side by side. Two things used to take one meanwhile: a
 * port of the ephemeral range given to an outgoing connection or to a peer
 * listening on port 0, and the same port picked by another test. The
 * ports come from below the ephemeral range, and each is reserved by a
 * lock on a file named after it, held until this process ends (its
 * servers are stopped by then): no other test process picks it. */
namespace {

// Whether the port's first four digits are a port the samples in etc/ use.
bool sample_port_prefix(int port)
{
  static const int kSamplePorts[] = {2525, 2526, 2775, 2776, 2777, 2778};
  for (int p : kSamplePorts)
    if (port / 10 == p)
      return true;
  return false;
}

} // namespace

int free_port()
{
  static std::mutex mutex;
  std::lock_guard<std::mutex> hold(mutex);
  const int low = 20000, high = ephemeral_low();
  if (high - low < 1000)
    return kernel_port();
  const std::string dir = "/tmp/quz_test_ports";
  mkdir(dir.c_str(), 01777);
  static std::mt19937 pick((unsigned)getpid() ^
                           (unsigned)std::chrono::steady_clock::now().time_since_epoch().count());
  const int span = high - low;
  int start = (int)(pick() % (unsigned)span);
  for (int i = 0; i < span; i++) {
    int port = low + (start + i) % span;
    // Tests put their ports in place of a sample's by text, one after the
    // other: 27751 in place of 2776 would then be taken for 2775 and cut.
    if (sample_port_prefix(port))
      continue;
    char path[64];
    snprintf(path, sizeof path, "%s/%d", dir.c_str(), port);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      return kernel_port();
    // A lock belongs to its open file: a second pick of the same port in
    // this process fails here too.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    if (!bindable(port)) {
      close(fd);
      continue;
    }
    return port; // fd stays open: the reservation lasts as long as the process
  }
  return kernel_port();
}

} // namespace quztest
