/*
 * pending.cpp - temporary bodies of foundation functions that other
 * foundation modules already call: the log rotation, the descriptor wait
 * of the connection I/O and the per-thread resolver state of the
 * mail-domain module. Each does the least that
 * keeps its callers working and goes away when the real module lands.
 */
#include "buff.h"
#include "domain.h"
#include "logqueue.h"

#include <cerrno>
#include <poll.h>

void log_rotate_start(time_t now)
{
  (void)now;
}

void log_rotate_clear(void)
{
}

void log_rotate_time(time_t now)
{
  (void)now;
}

void log_rotate_queue_time(int facility, const char *name, const rotate_params_t *rp, time_t now)
{
  (void)facility;
  (void)name;
  (void)rp;
  (void)now;
}

int log_rotate_size(logqueue_t *q, const rotate_params_t *rp, time_t now)
{
  (void)q;
  (void)rp;
  (void)now;
  return 0;
}

void dns_cleanup_thread(void)
{
}

int io_poll(int fd, int for_writing, int secs, int usecs)
{
  struct pollfd p = {fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  int rc;
  do
    rc = poll(&p, 1, secs * 1000 + (usecs + 999) / 1000);
  while (rc < 0 && errno == EINTR);
  if (rc < 0)
    return -1;
  if (rc == 0)
    return 0;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
    return -2;
  return 1;
}
