/*
 * pending.cpp - temporary bodies of foundation functions that other
 * foundation modules already call: the log rotation. Each does the least
 * that keeps its callers working and goes away when the real module lands.
 */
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
