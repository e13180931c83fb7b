/*
 * pending.cpp - temporary bodies of foundation functions that other
 * foundation modules already call: the log rotation and the per-thread
 * resolver state of the mail-domain module. Each does the least that
 * keeps its callers working and goes away when the real module lands.
 */
#include "domain.h"
#include "logqueue.h"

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

#include "buff.h"
#include <poll.h>

// Stand-in until the buffered I/O module lands (merged from another branch
// that has not built it yet): waits for the descriptor with poll.
int io_poll(int fd, int for_writing, int secs, int usecs)
{
  struct pollfd p {fd, (short)(for_writing ? POLLOUT : POLLIN), 0};
  int rc = poll(&p, 1, secs * 1000 + usecs / 1000);
  if (rc < 0)
    return -1;
  if (rc == 0)
    return 0;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN) ? -2 : 1;
}
