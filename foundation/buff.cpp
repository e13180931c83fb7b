/*
 * buff.cpp - buffered connection I/O and the connection holder.
 *
 * Reads fill the 4096-byte buffer with one system call and hand bytes out
 * from it; line readers take one byte at a time without further calls.
 * Deadlines are absolute monotonic times; a read reports the bytes it has
 * taken from the stream even when the time runs out or the peer closes
 * before the request is complete, so the caller never loses its place in
 * the stream. Writes wait for the descriptor to take the rest of the data
 * (it is non-blocking once read from) until their deadline.
 *
 * The holder's lock guards only the reference bookkeeping, never I/O.
 */
#include "buff.h"

#include "xlog.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kLineDeadline = 50; // tenths of a second

void set_nonblocking(int fd)
{
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK))
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Milliseconds left until the deadline (rounded up); -1 without one.
int remaining_ms(const deadline_t *deadline)
{
  if (deadline == nullptr)
    return -1;
  struct timeval tv;
  if (deadline_remains(deadline, &tv) < 0)
    return 0;
  long ms = tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
  return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

// One poll with a time limit in milliseconds (-1: none); see io_poll.
int poll_once(int fd, int for_writing, int ms)
{
  const short want = for_writing ? POLLOUT : POLLIN;
  const short failmask = POLLERR | POLLHUP | POLLNVAL;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int failcount = 0;
  for (;;) {
    int wait = ms;
    if (ms >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
      wait = spent >= ms ? 0 : ms - (int)spent;
    }
    struct pollfd pfd = {fd, want, 0};
    int rc = poll(&pfd, 1, wait);
    int err = errno;
    xlog(XF_GENERAL + XL_DEBUG2,
         "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x "
         "value 0x%02x errno %d failcount %d\n",
         "io_poll", fd, for_writing ? "writing" : "reading", wait, rc, failmask, want,
         pfd.revents, rc < 0 ? err : 0, failcount);
    if (rc < 0) {
      if (err == EINTR || err == EAGAIN) {
        if (pfd.revents & POLLNVAL)
          return -2;
        failcount++;
        if (err == EAGAIN)
          usleep(1000);
        if (failcount > 10)
          usleep(10000);
        if (ms >= 0 && wait == 0)
          return 0;
        continue;
      }
      errno = err;
      return -1;
    }
    if (rc == 0)
      return 0;
    // Data that arrived before a hang-up or a reset is still read: a peer
    // that sends its last bytes and closes (with a reset when our last
    // writes were still unread at its end) must not lose them. Once they
    // are read, the read itself reports the end or the error.
    if (!for_writing && (pfd.revents & POLLIN) && !(pfd.revents & POLLNVAL))
      return 1;
    if (pfd.revents & failmask) {
      if (errno != EINPROGRESS)
        errno = EBADF;
      return -2;
    }
    return (pfd.revents & want) ? 1 : 0;
  }
}

// Waits until fb is readable or the deadline passes: 0 ready, -1 (errno
// EINTR) when the time ran out, -2 gone. Without a deadline it waits
// without limit.
int iopoll(BUFF *fb, const deadline_t *deadline)
{
  if (fb == nullptr)
    return -2;
  if (fb->ssl != nullptr && ssl_pending(fb->ssl) > 0)
    return 0;
  if (deadline == nullptr) {
    int rc = poll_once(fb->fd, 0, -1);
    return rc < 0 ? rc : 0;
  }
  while (deadline_remains(deadline, nullptr) == 0) {
    int rc = poll_once(fb->fd, 0, remaining_ms(deadline));
    if (rc < 0)
      return rc;
    if (rc > 0)
      return 0;
  }
  errno = EINTR;
  return -1;
}

ssize_t raw_read(BUFF *fb, void *buf, int size)
{
  if (fb->ssl != nullptr)
    return ssl_read(fb->ssl, buf, size);
  return read(fb->fd, buf, (size_t)size);
}

ssize_t raw_write(BUFF *fb, const void *buf, int size)
{
  ssize_t r;
  if (fb->ssl != nullptr) {
    r = ssl_write(fb->ssl, buf, size);
  } else {
    // No SIGPIPE for a peer that has gone; the error is reported instead.
    r = send(fb->fd, buf, (size_t)size, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
      r = write(fb->fd, buf, (size_t)size);
  }
  // Counted for fd_output_full, over TLS too (as the plain bytes: the
  // socket takes a little more).
  if (r > 0)
    __atomic_add_fetch(&fb->written, (unsigned long)r, __ATOMIC_RELAXED);
  return r;
}

// One byte from the buffer, or -1 when it is empty.
int buffered_byte(BUFF *fb)
{
  if (fb->rinx >= fb->n)
    return -1;
  int c = (unsigned char)fb->rbuf[fb->rinx++];
  if (fb->rinx >= fb->n)
    fb->n = fb->rinx = 0;
  return c;
}

} // namespace

/* --- buffers ---------------------------------------------------------------- */

BUFF *fb_create(int descriptor)
{
  auto *fb = static_cast<BUFF *>(kjo_calloc(1, sizeof(BUFF)));
  fb->fd = descriptor;
  return fb;
}

void fb_destroy(BUFF *fb)
{
  kjo_free(fb);
}

int fb_isvalid(const BUFF *fb)
{
  return fb != nullptr && (fb->fd != -1 || fb->ssl != nullptr);
}

void xbclose(BUFF *fb)
{
  if (fb == nullptr || fb->fd < 0)
    return;
  close(fb->fd);
  fb->fd = -1;
}

int io_poll(int fd, int for_writing, int secs, int usecs)
{
  long ms = (long)secs * 1000L + (usecs + 999) / 1000;
  if (ms < 0)
    ms = 0;
  if (ms > 0x7fffffff)
    ms = 0x7fffffff;
  return poll_once(fd, for_writing, (int)ms);
}

int xbreadt(BUFF *fb, void *dst, int size, const deadline_t *deadline)
{
  if (fb == nullptr) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: socket is closing down\n", __func__);
    return -2;
  }
  if (fb->fd < 0 && fb->ssl == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: no socket\n", __func__);
    return -2;
  }
  const bool exact = size < 0; // never take more than asked from the descriptor
  const int want = exact ? -size : size;
  char *out = static_cast<char *>(dst);

  int moved = 0;
  bool switched = false;
  bool timedout = false;
  for (;;) {
    if (fb->n - fb->rinx >= want - moved)
      break;
    int avail = fb->n - fb->rinx;
    if (avail > 0) {
      memcpy(out + moved, fb->rbuf + fb->rinx, (size_t)avail);
      moved += avail;
    }
    fb->n = fb->rinx = 0;
    if (deadline_remains(deadline, nullptr) < 0) {
      timedout = true;
      break;
    }
    // Only a call that must read switches the descriptor (for good), so
    // that bytes served from the buffer cost no system call; once switched
    // it is not asked again, which cost a call on every read.
    if (!switched && fb->fd >= 0) {
      if (!fb->nonblocking) {
        set_nonblocking(fb->fd);
        fb->nonblocking = 1;
      }
      switched = true;
    }
    int rc = iopoll(fb, deadline);
    // Bytes already taken from the stream are reported whatever ends the
    // wait; the next call then sees the time-out or the closed peer.
    if (rc == -2)
      return moved > 0 ? moved : -2;
    if (rc < 0) {
      if (moved > 0)
        return moved;
      return errno == EBADF ? -2 : -1;
    }
    int room = exact ? want - moved : BUFF_SIZE;
    if (room > BUFF_SIZE)
      room = BUFF_SIZE;
    errno = 0;
    ssize_t r = raw_read(fb, fb->rbuf, room);
    if (r > 0) {
      fb->n = (int)r;
      continue;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    break; // end of stream or error
  }

  int remaining = want - moved;
  if (fb->n - fb->rinx == 0 && remaining > 0 && !timedout && errno != EINTR) {
    if (moved > 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: last read returned 0, but we have read %d, so returning that\n",
           __func__, moved);
      return moved;
    }
    xlog(XF_GENERAL + XL_DEBUG, "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n",
         __func__, fb->n, size, errno, fb->fd);
    return -2;
  }
  if (fb->n - fb->rinx >= remaining) {
    if (remaining > 0)
      memcpy(out + moved, fb->rbuf + fb->rinx, (size_t)remaining);
    fb->rinx += remaining;
    if (fb->rinx >= fb->n)
      fb->n = fb->rinx = 0;
    return want;
  }
  if (fb->n - fb->rinx == 0 && !timedout)
    return -2;
  return moved > 0 ? moved : -1;
}

int xbtake_waiting(BUFF *fb)
{
  if (fb == nullptr || fb->fd < 0 || fb->ssl != nullptr || fb->rinx < fb->n)
    return 0;
  ssize_t r = recv(fb->fd, fb->rbuf, BUFF_SIZE, MSG_DONTWAIT);
  if (r <= 0)
    return 0;
  fb->rinx = 0;
  fb->n = (int)r;
  return 1;
}

int xbwritet(BUFF *fb, const void *buf, int size, const deadline_t *deadline)
{
  if (fb == nullptr || (fb->fd < 0 && fb->ssl == nullptr))
    return -1;
  if (buf == nullptr || size <= 0)
    return 0;
  const char *p = static_cast<const char *>(buf);
  int done = 0;
  int err = 0;
  while (done < size) {
    errno = 0;
    ssize_t r = raw_write(fb, p + done, size - done);
    if (r > 0) {
      done += (int)r;
      continue;
    }
    err = errno;
    if (r < 0 && err == EINTR)
      continue;
    if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK) && fb->fd >= 0) {
      // The descriptor cannot take more now: wait until it can, within
      // the deadline, rather than leave part of the data on the wire.
      int ms = remaining_ms(deadline);
      if (ms == 0)
        break;
      int rc = poll_once(fb->fd, 1, ms);
      if (rc < 0) {
        err = errno;
        break;
      }
      continue;
    }
    break;
  }
  if (done < size) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwrite", done, size,
         fb->fd, err);
    return done > 0 ? done : -1;
  }
  return done;
}

int xbwrite(BUFF *fb, const void *buf, int size)
{
  deadline_t deadline;
  deadline_init(XBWRITE_TIMEOUT * 10, &deadline);
  return xbwritet(fb, buf, size, &deadline);
}

int nread_linet(BUFF *fb, char *buf, int max, const deadline_t *deadline)
{
  if (max > 0)
    buf[0] = '\0';
  int len = 0;
  while (len < max) {
    char c;
    int r = xbreadt(fb, &c, 1, deadline);
    if (r < 0)
      return r;
    if (r == 0)
      continue;
    if (c == '\r')
      continue;
    if (c == '\n' || c == '\0') {
      buf[len] = '\0';
      return len;
    }
    buf[len++] = c;
  }
  return max;
}

int nread_line(BUFF *fb, char *buf, int max)
{
  deadline_t deadline;
  deadline_init(kLineDeadline, &deadline);
  return nread_linet(fb, buf, max, &deadline);
}

int vbuf_readline(vbuf_t *vbuf, BUFF *fb, const deadline_t *deadline)
{
  if (vbuf == nullptr)
    return -1;
  vbuf_init(vbuf);
  char piece[1024];
  for (;;) {
    int r = nread_linet(fb, piece, (int)sizeof piece, deadline);
    if (r < 0)
      return r;
    vbuf_append2(vbuf, piece, r);
    if (r < (int)sizeof piece)
      break;
  }
  return vbuf_length(vbuf);
}

int get_line(BUFF *fb, char *buf, int size)
{
  if (buf == nullptr || size <= 0)
    return -1;
  deadline_t deadline;
  deadline_init(kLineDeadline, &deadline);
  int consumed = 0;
  int len = 0;
  for (;;) {
    char c;
    int r = xbreadt(fb, &c, 1, &deadline);
    if (r <= 0) {
      buf[len] = '\0';
      return -1;
    }
    consumed++;
    if (c == '\n')
      break;
    if (c == '\r')
      continue;
    // A line longer than the caller's buffer is cut; the rest of it is
    // still consumed so that the next call starts at the next line.
    if (len < size - 1)
      buf[len++] = c;
  }
  buf[len] = '\0';
  return consumed;
}

int send_line(BUFF *fb, const char *text)
{
  if (text == nullptr)
    return -1;
  xlog(XF_GENERAL + XL_DEBUG, "send_line: <%s>\n", text);
  int rc = 0;
  auto send_byte = [&](char c) {
    if (xbwrite(fb, &c, 1) != 1)
      rc = -1;
  };
  for (const char *p = text; *p != '\0'; p++) {
    unsigned char c = (unsigned char)*p;
    if (c >= 128)
      continue;
    if (c != '\\') {
      send_byte((char)c);
      continue;
    }
    char e = p[1];
    if (e == '\0') {
      send_byte('\\');
      break;
    }
    p++;
    switch (e) {
    case 'r':
      send_byte('\r');
      break;
    case 'n':
      send_byte('\n');
      break;
    case '0': {
      int value = 0;
      for (int i = 0; i < 2 && p[1] >= '0' && p[1] <= '9'; i++)
        value = value * 10 + (*++p - '0');
      send_byte((char)value);
      break;
    }
    case 'd':
      sleep(2);
      break;
    case 'p':
      sleep(1);
      break;
    case 'c':
      break;
    default:
      send_byte('\\');
      break;
    }
  }
  send_byte('\r');
  return rc;
}

int nread(int fd, void *buf, int size)
{
  char *p = static_cast<char *>(buf);
  int got = 0;
  int zeros = 0;
  while (got < size) {
    int rc = io_poll(fd, 0, 60, 0);
    if (rc == 0)
      continue;
    if (rc == -1)
      return -1;
    ssize_t r = read(fd, p + got, (size_t)(size - got));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return -1;
    }
    if (r == 0) {
      if (++zeros >= 20)
        return got;
      continue;
    }
    got += (int)r;
  }
  return size;
}

int nwrite(int fd, const void *buf, int size)
{
  const char *p = static_cast<const char *>(buf);
  int done = 0;
  while (done < size) {
    int rc = io_poll(fd, 1, 5, 0);
    if (rc == 0)
      continue;
    if (rc < 0)
      return -1;
    ssize_t r = write(fd, p + done, (size_t)(size - done));
    if (r < 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: write returned %d errno %d\n", __func__, (int)r, errno);
      if (errno == EAGAIN || errno == EINTR)
        continue;
      return -1;
    }
    done += (int)r;
  }
  return size;
}

/* --- holder --------------------------------------------------------------- */

FaxData *fd_create(void)
{
  auto *fd = static_cast<FaxData *>(kjo_calloc(1, sizeof(FaxData)));
  fd->lock = mutex_create2(__func__);
  return fd;
}

void fd_free(FaxData *fd)
{
  if (fd == nullptr)
    return;
  fb_destroy(fd->fb);
  kjo_free(fd->line);
  mutex_destroy(fd->lock);
  kjo_free(fd);
}

void fd_fb_create(FaxData *fd, int descriptor)
{
  if (fd == nullptr)
    return;
  mutex_lock(fd->lock);
  fb_destroy(fd->fb);
  fd->fb = fb_create(descriptor);
  fd->room_seen = 0;
  fd->flags = 0;
  fd->refcount = 1;
  mutex_unlock(fd->lock);
}

namespace {

BUFF *fb_get(FaxData *fd, bool for_close)
{
  if (fd == nullptr)
    return nullptr;
  mutex_lock(fd->lock);
  BUFF *fb = nullptr;
  if ((for_close || !(fd->flags & FD_FLAG_ABORT) || fd->held > 0) && fd->fb != nullptr) {
    fb = fd->fb;
    fd->refcount++;
  }
  mutex_unlock(fd->lock);
  return fb;
}

} // namespace

BUFF *fd_fb_get(FaxData *fd)
{
  return fb_get(fd, false);
}

BUFF *fd_fb_get_for_close(FaxData *fd)
{
  return fb_get(fd, true);
}

void fd_fb_release(FaxData *fd, BUFF *fb)
{
  if (fd == nullptr || fb == nullptr)
    return;
  BUFF *last = nullptr;
  mutex_lock(fd->lock);
  if (fd->fb == fb && --fd->refcount <= 0) {
    last = fd->fb;
    fd->fb = nullptr;
    fd->refcount = 0;
  }
  mutex_unlock(fd->lock);
  if (last != nullptr) {
    if (last->ssl != nullptr)
      ssl_destroy(last->ssl);
    last->ssl = nullptr;
    xbclose(last);
    fb_destroy(last);
  }
}

void fd_abort(FaxData *fd)
{
  if (fd == nullptr)
    return;
  mutex_lock(fd->lock);
  fd->flags |= FD_FLAG_ABORT;
  mutex_unlock(fd->lock);
}

int fd_shutdown_input(FaxData *fd)
{
  if (fd == nullptr)
    return -1;
  mutex_lock(fd->lock);
  // The last release clears fb before it closes the descriptor: while fb
  // is set under the lock, the descriptor is still this connection's.
  int rc = fd->fb != nullptr && fd->fb->fd >= 0 ? shutdown(fd->fb->fd, SHUT_RD) : -1;
  mutex_unlock(fd->lock);
  return rc == 0 ? 0 : -1;
}

namespace {

/* What poll() finds for events on the connection's socket now, without
 * waiting: 1 when it is ready (or in error), 0 when not, -1 without a
 * connection. Under the holder's lock, so the descriptor cannot be closed
 * meanwhile. */
int poll_now(FaxData *fd, short events)
{
  if (fd == nullptr)
    return -1;
  mutex_lock(fd->lock);
  int ready = -1;
  if (fd->fb != nullptr && fd->fb->fd >= 0) {
    struct pollfd p{fd->fb->fd, events, 0};
    ready = poll(&p, 1, 0) > 0 ? 1 : 0;
  }
  mutex_unlock(fd->lock);
  return ready;
}

} // namespace

int fd_input_waiting(FaxData *fd)
{
  return poll_now(fd, POLLIN) == 1 ? 1 : 0;
}

int fd_output_full(FaxData *fd)
{
  if (fd == nullptr)
    return 0;
  mutex_lock(fd->lock);
  int full = 0;
  BUFF *fb = fd->fb;
  if (fb != nullptr && fb->fd >= 0) {
    const unsigned long written = __atomic_load_n(&fb->written, __ATOMIC_RELAXED);
    if (!fd->room_seen || written - fd->room_seen_at >= FD_ROOM_RECHECK_BYTES) {
      // Writable (POLLOUT) means room for a good part of the send buffer;
      // a connection in error counts as not full: a write fails at once.
      struct pollfd p{fb->fd, POLLOUT, 0};
      full = poll(&p, 1, 0) > 0 ? 0 : 1;
      fd->room_seen = !full;
      fd->room_seen_at = written;
    }
  }
  mutex_unlock(fd->lock);
  return full;
}

void fd_resume(FaxData *fd)
{
  if (fd == nullptr)
    return;
  mutex_lock(fd->lock);
  fd->flags &= ~FD_FLAG_ABORT;
  mutex_unlock(fd->lock);
}

void fd_hold(FaxData *fd)
{
  if (fd == nullptr)
    return;
  mutex_lock(fd->lock);
  fd->held++;
  mutex_unlock(fd->lock);
}

void fd_unhold(FaxData *fd)
{
  if (fd == nullptr)
    return;
  mutex_lock(fd->lock);
  if (fd->held > 0)
    fd->held--;
  mutex_unlock(fd->lock);
}

int fd_aborted(FaxData *fd)
{
  if (fd == nullptr)
    return 0;
  mutex_lock(fd->lock);
  int aborted = (fd->flags & FD_FLAG_ABORT) != 0;
  mutex_unlock(fd->lock);
  return aborted;
}

/* --- holder-level I/O -------------------------------------------------------- */

int fd_write(FaxData *fd, const void *buf, int len)
{
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return -2;
  if (buf != nullptr && len < 0)
    len = (int)strlen(static_cast<const char *>(buf));
  int rc = 0;
  if (buf != nullptr && len > 0)
    rc = xbwrite(fb, buf, len) == len ? 0 : -1;
  fd_fb_release(fd, fb);
  return rc;
}

int fd_write_vbuf(FaxData *fd, const vbuf_t *vbuf)
{
  if (vbuf == nullptr)
    return fd_write(fd, nullptr, 0);
  return fd_write(fd, vbuf->ptr, (int)vbuf->len);
}

int fd_write_vbuf_if_room(FaxData *fd, const vbuf_t *vbuf)
{
  if (vbuf == nullptr || vbuf->len == 0)
    return fd_write_vbuf(fd, vbuf);
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return 1;
  int rc = 1;
  if (fb->ssl == nullptr && fb->fd >= 0) {
    // A quarter of the buffer: the kernel counts its own overhead of each
    // packet against it, and a write that finds no room would wait.
    int queued = 0, size = 0;
    socklen_t sl = sizeof size;
    if (ioctl(fb->fd, SIOCOUTQ, &queued) == 0 &&
        getsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &size, &sl) == 0 &&
        (long)queued + (long)vbuf->len <= (long)size / 4)
      rc = xbwrite(fb, vbuf->ptr, (int)vbuf->len) == (int)vbuf->len ? 0 : -1;
  }
  fd_fb_release(fd, fb);
  return rc;
}

int fd_read_line(FaxData *fd, char *buf, int max, const deadline_t *deadline)
{
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return -2;
  int rc = nread_linet(fb, buf, max, deadline);
  fd_fb_release(fd, fb);
  return rc;
}

int fd_read_vbuf(FaxData *fd, vbuf_t *vbuf, const deadline_t *deadline)
{
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return -2;
  int rc = vbuf_readline(vbuf, fb, deadline);
  fd_fb_release(fd, fb);
  return rc;
}

namespace {

int read_until(BUFF *fb, vbuf_t *vbuf, int stop, int maxlen, const deadline_t *deadline, void (*before_wait)(void))
{
  if (vbuf != nullptr) {
    vbuf_init(vbuf);
    if (maxlen > 0)
      vbuf_ensure(vbuf, (unsigned)maxlen);
  }
  char piece[BUFF_SIZE];
  int stored = 0;

  if (stop == -1 && maxlen > 0) {
    // Block mode: exactly maxlen bytes, first from the buffer.
    while (stored < maxlen && fb->rinx < fb->n) {
      int take = fb->n - fb->rinx;
      if (take > maxlen - stored)
        take = maxlen - stored;
      if (vbuf != nullptr)
        vbuf_append2(vbuf, fb->rbuf + fb->rinx, take);
      fb->rinx += take;
      if (fb->rinx >= fb->n)
        fb->n = fb->rinx = 0;
      stored += take;
    }
    while (stored < maxlen) {
      int want = maxlen - stored;
      if (want > BUFF_SIZE)
        want = BUFF_SIZE;
      // The buffer is empty: what waits on the socket is taken in, and only
      // a read that may wait has before_wait called.
      if (before_wait != nullptr && xbtake_waiting(fb) == 0)
        before_wait();
      int r = xbreadt(fb, piece, want, deadline);
      if (r < 0)
        return r;
      if (vbuf != nullptr)
        vbuf_append2(vbuf, piece, r);
      stored += r;
    }
    return vbuf != nullptr ? vbuf_length(vbuf) : stored;
  }

  // Byte mode: up to the stop character (not stored).
  const bool has_stop = stop >= 0 && stop <= 127;
  int plen = 0;
  for (;;) {
    if (maxlen >= 0 && stored >= maxlen) {
      if (has_stop)
        return -1;
      break;
    }
    int c = buffered_byte(fb);
    if (c < 0) {
      if (deadline == nullptr)
        return -1;
      char ch;
      if (before_wait != nullptr && xbtake_waiting(fb) == 0)
        before_wait(); // the buffer is empty and so is the socket: this read may wait
      int r = xbreadt(fb, &ch, 1, deadline);
      if (r < 0)
        return r;
      if (r == 0)
        continue;
      c = (unsigned char)ch;
    }
    if (has_stop && c == stop)
      break;
    piece[plen++] = (char)c;
    stored++;
    if (plen == (int)sizeof piece) {
      if (vbuf != nullptr)
        vbuf_append2(vbuf, piece, plen);
      plen = 0;
    }
  }
  if (vbuf != nullptr && plen > 0)
    vbuf_append2(vbuf, piece, plen);
  return vbuf != nullptr ? vbuf_length(vbuf) : stored;
}

} // namespace

int fd_read_until(FaxData *fd, vbuf_t *vbuf, int stop, int maxlen, const deadline_t *deadline)
{
  return fd_read_until_waiting(fd, vbuf, stop, maxlen, deadline, nullptr);
}

int fd_read_until_waiting(FaxData *fd, vbuf_t *vbuf, int stop, int maxlen, const deadline_t *deadline,
                          void (*before_wait)(void))
{
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return -2;
  int rc = read_until(fb, vbuf, stop, maxlen, deadline, before_wait);
  fd_fb_release(fd, fb);
  return rc;
}

int fd_skip_until(FaxData *fd, int stop, const deadline_t *deadline)
{
  return fd_read_until(fd, nullptr, stop, -1, deadline);
}

int fd_ssl_new(FaxData *fd, sslinfo_t *sslinfo, int outgoing, const char *host, vbuf_t *info,
               quz_func_stop_t stop, void *stoparg)
{
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return 0;
  SSL *ssl = ssl_new(sslinfo, fb->fd, outgoing, host, info, stop, stoparg);
  // The handshake sets the descriptor's mode as it needs (and a client's
  // gives it back blocking): the next read makes sure of it again.
  fb->nonblocking = 0;
  if (ssl != nullptr)
    fb->ssl = ssl;
  fd_fb_release(fd, fb);
  return ssl != nullptr ? 1 : 0;
}

int fb_is_closed(FaxData *fd)
{
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return 0;
  int closed = 0;
  // Bytes already taken in are still to be read: a peer that sends its
  // last commands and half-closes (shutdown of its writing side) has its
  // commands served before the close counts.
  if (fb->rinx < fb->n) {
    fd_fb_release(fd, fb);
    return 0;
  }
  if (fb->ssl == nullptr && fb->fd >= 0 && io_poll(fb->fd, 0, 0, 0) != 0) {
    // Read one byte into the (empty) buffer, so that nothing is lost.
    fb->n = fb->rinx = 0;
    ssize_t r = recv(fb->fd, fb->rbuf + fb->n, 1, MSG_DONTWAIT);
    if (r < 0 && errno == ENOTSOCK) {
      set_nonblocking(fb->fd);
      r = read(fb->fd, fb->rbuf + fb->n, 1);
    }
    if (r > 0)
      fb->n += (int)r;
    else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      closed = 1;
  }
  if (closed)
    xlog(XF_GENERAL + XL_DEBUG, "%s: fb %p for fd %d return %s\n", __func__, (void *)fb, fb->fd,
         "true");
  fd_fb_release(fd, fb);
  return closed;
}
