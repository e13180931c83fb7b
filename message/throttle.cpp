/*
 * throttle.cpp - message throttles per direction.
 *
 * A direction's ring holds the times at which the last `max` messages
 * pass; the slot at `next` is the one `max` messages ago, so a message may
 * pass `period` seconds after it. The time recorded is the moment the
 * message will pass (now plus its delay), so messages still sleeping count
 * as passed and the limit holds for the times messages actually go out.
 * The ring and the state fields are only touched under the throttle's
 * spin lock, which stays held during the sleep: callers of one throttle
 * pass one after another.
 */
#include <cerrno>
#include <ctime>

#include "accessuser.h"
#include "connector_services.h"
#include "connector.h"
#include "dynconf3.h"
#include "scoped.h"
#include "std.h"
#include "throttle.h"
#include "xlog.h"
#include "xtime.h"

namespace {

int real_clock(struct timeval *now)
{
  long usecs = 0;
  time_t secs = 0;
  if (xgettime2(&secs, &usecs) != 0)
    return -1;
  now->tv_sec = secs;
  now->tv_usec = usecs;
  return 0;
}

void real_sleep(int msecs)
{
  struct timespec ts = {msecs / 1000, (long)(msecs % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

throttle_clock_t clock_fn = real_clock;
throttle_sleep_t sleep_fn = real_sleep;

// Limits 1..1999 give a ring of that size over one second, 0 one message
// every two seconds; other values no ring.
bool speed_has_ring(int mps)
{
  return mps >= 0 && mps < 2000;
}

long warning_limit()
{
  dynconf3_t *conf = dynconf3_hold();
  long limit = conf != nullptr ? dynconf3_get_long_value(conf, CONF_THROTTLE_WARNING_LIMIT, 10) : 10;
  dynconf3_release(conf);
  return limit;
}

throttle1_t **direction(throttle_t *t, int type)
{
  return type == THROTTLETYPE_RECEIVE ? &t->throttle_in : &t->throttle_out;
}

} // namespace

void throttle_set_clock(throttle_clock_t clock, throttle_sleep_t sleep)
{
  clock_fn = clock != nullptr ? clock : real_clock;
  sleep_fn = sleep != nullptr ? sleep : real_sleep;
}

throttle1_t *throttle1_create(int mps)
{
  if (!speed_has_ring(mps))
    return nullptr;
  auto *ring = static_cast<throttle1_t *>(kjo_calloc(1, sizeof(throttle1_t)));
  ring->max = mps == 0 ? 1 : mps;
  ring->period = mps == 0 ? 2 : 1;
  ring->times = static_cast<struct timeval *>(kjo_calloc((size_t)ring->max, sizeof(struct timeval)));
  return ring;
}

void throttle1_free(throttle1_t *ring)
{
  if (ring == nullptr)
    return;
  kjo_free(ring->times);
  kjo_free(ring);
}

void throttle1_increase_time(struct timeval *tv, int delay_ms)
{
  long usec = tv->tv_usec + (long)delay_ms * 1000L;
  tv->tv_sec += usec / 1000000L;
  tv->tv_usec = usec % 1000000L;
}

int throttle1_pause_required(throttle1_t *ring, const struct timeval *now)
{
  int ix = ring->next;
  ring->next = (ring->next + 1) % ring->max;
  struct timeval *slot = &ring->times[ix];
  int delay = 0;
  // d = now - slot, seconds and microseconds carrying the same sign.
  long dsec = 0;
  long dusec = 0;
  if (slot->tv_sec != 0 || slot->tv_usec != 0) {
    long long diff = ((long long)now->tv_sec - slot->tv_sec) * 1000000LL + (now->tv_usec - slot->tv_usec);
    dsec = (long)(diff / 1000000LL);
    dusec = (long)(diff % 1000000LL);
    if (dsec < ring->period)
      delay = (int)((ring->period - dsec) * 1000L - dusec / 1000L);
  }
  xlog(XF_GENERAL + XL_DEBUG2,
       "%s: current ix %d next ix %d oldest %ld.%06ld now is %ld.%06ld => diff is %ld.%06ld period %d => "
       "delay %d\n",
       __func__, ix, ring->next, (long)slot->tv_sec, (long)slot->tv_usec, (long)now->tv_sec,
       (long)now->tv_usec, dsec, dusec < 0 ? -dusec : dusec, ring->period, delay);
  *slot = *now;
  if (delay > 0)
    throttle1_increase_time(slot, delay);
  return delay;
}

throttle_t *throttle_create0(void)
{
  auto *t = static_cast<throttle_t *>(kjo_calloc(1, sizeof(throttle_t)));
  t->throttle_state = THROTTLE_NOT;
  t->lock = mutex_create_spinlock2(__func__);
  vbuf_init0(&t->typebuf);
  return t;
}

throttle_t *throttle_create(int speed_in, int speed_out)
{
  if (speed_in == -1 && speed_out == -1)
    return nullptr;
  throttle_t *t = throttle_create0();
  t->throttle_in = throttle1_create(speed_in);
  t->throttle_out = throttle1_create(speed_out);
  return t;
}

throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed)
{
  if (throttle == nullptr)
    throttle = throttle_create0();
  throttle1_t *ring = throttle1_create(speed);
  mutex_lock(throttle->lock);
  throttle1_t **slot = direction(throttle, type);
  throttle1_t *old = *slot;
  *slot = ring;
  mutex_unlock(throttle->lock);
  throttle1_free(old);
  return throttle;
}

void throttle_setspeed2(throttle_t *throttle, int speed_in, int speed_out)
{
  if (throttle == nullptr)
    return;
  if (speed_in >= 0)
    throttle_setspeed(throttle, THROTTLETYPE_RECEIVE, speed_in);
  if (speed_out >= 0)
    throttle_setspeed(throttle, THROTTLETYPE_SEND, speed_out);
}

throttle_t *throttle_update(throttle_t *throttle, int speed_in, int speed_out)
{
  if (throttle == nullptr)
    throttle = throttle_create0();
  const int speeds[2] = {speed_out, speed_in};
  for (int type : {THROTTLETYPE_SEND, THROTTLETYPE_RECEIVE}) {
    int speed = speeds[type];
    const throttle1_t *ring = *direction(throttle, type);
    // A ring is rebuilt when its size no longer fits the limit; a missing
    // ring stays missing for a limit without ring.
    if (ring == nullptr ? speed_has_ring(speed) : ring->max != speed)
      throttle_setspeed(throttle, type, speed);
  }
  return throttle;
}

int throttle_getspeed(const throttle_t *throttle, int type)
{
  if (throttle == nullptr)
    return -1;
  const throttle1_t *ring = type == THROTTLETYPE_RECEIVE ? throttle->throttle_in : throttle->throttle_out;
  return ring != nullptr ? ring->max : -1;
}

void throttle_build_typebuf(vbuf_t *label, const char *connectorname, const char *username)
{
  if (connectorname != nullptr) {
    vbuf_append(label, "connector:");
    vbuf_append(label, connectorname);
  } else {
    vbuf_append(label, "user:");
    vbuf_append(label, username != nullptr ? username : "");
  }
}

void throttle_log_reset(throttle_t *throttle)
{
  if (throttle->throttle_state == THROTTLE_LOGGED)
    xlog(XF_GENERAL + XL_INFO,
         "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n", __func__,
         vbuf_notnull(&throttle->typebuf), (long)(throttle->throttle_last - throttle->throttle_start + 1),
         throttle->throttle_count);
  throttle->throttle_state = THROTTLE_NOT;
}

void throttle_destroy(throttle_t *throttle)
{
  if (throttle == nullptr)
    return;
  throttle_log_reset(throttle);
  throttle1_free(throttle->throttle_in);
  throttle1_free(throttle->throttle_out);
  mutex_destroy(throttle->lock);
  vbuf_freeptr(&throttle->typebuf);
  kjo_free(throttle);
}

void throttle_check(throttle_t *throttle, int type, const char *connectorname, const char *username)
{
  if (throttle == nullptr || *direction(throttle, type) == nullptr)
    return;
  mutex_lock(throttle->lock);
  // Read again under the lock: a reload may have replaced the ring.
  throttle1_t *ring = *direction(throttle, type);
  struct timeval now = {0, 0};
  if (ring == nullptr || clock_fn(&now) != 0) {
    mutex_unlock(throttle->lock);
    return;
  }
  int delay = throttle1_pause_required(ring, &now);
  if (delay <= 0) {
    throttle_log_reset(throttle);
    mutex_unlock(throttle->lock);
    return;
  }
  if (vbuf_length(&throttle->typebuf) == 0)
    throttle_build_typebuf(&throttle->typebuf, connectorname, username);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: throttle %p type %d sleeps %d ms\n", __func__, (void *)throttle, type,
       delay);
  if (throttle->throttle_state == THROTTLE_NOT) {
    throttle->throttle_start = now.tv_sec;
    throttle->throttle_state = THROTTLE_ACTIVE;
    throttle->throttle_count = 0;
    xlog(XF_GENERAL + XL_DEBUG, "%s: throttle %p activated at %ld\n", __func__, (void *)throttle,
         (long)now.tv_sec);
  } else if (throttle->throttle_state == THROTTLE_ACTIVE) {
    long limit = warning_limit();
    if (now.tv_sec - throttle->throttle_start >= limit) {
      xlog(XF_GENERAL + XL_WARNING, "%s: sustained (>%ld secs) throttling active (type=%s)\n", __func__,
           limit, vbuf_notnull(&throttle->typebuf));
      throttle->throttle_state = THROTTLE_LOGGED;
    }
  }
  throttle->throttle_count++;
  throttle->throttle_last = now.tv_sec;
  sleep_fn(delay);
  mutex_unlock(throttle->lock);
}

void throttle_control(throttle_t *throttle, int type, const char *connectorname)
{
  throttle_check(throttle, type, connectorname, nullptr);
}

/* A user's receive throttle, as the user record holds it: the throttle is
 * this module's, so its reader is here. Callers hold the instance's
 * userlock and the user's lock, under which a re-read of a database user
 * replaces the field; the throttle lives as long as the user. */
throttle_t *accessuser_throttle(accessuser_t *user) { return user != nullptr ? user->throttle : nullptr; }

void throttle_control_cc(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  connector_t *c = cc->connector;
  xlog_cb(connectorchild_logcheck, cc, c != nullptr ? &c->rotate_params : nullptr, XF_GENERAL + XL_DEBUG2,
          "%s: enter\n", __func__);
  if (cc->userlock != nullptr) {
    // Both locks stay held while a slowed user's message sleeps: the
    // user's other sessions and its re-reads wait for it.
    mutex_guard hold(cc->userlock);
    if (cc->au != nullptr) {
      mutex_guard userhold(cc->au->lock);
      throttle_check(accessuser_throttle(cc->au), THROTTLETYPE_RECEIVE, nullptr, cc->au->user);
    }
  }
  if (c != nullptr)
    throttle_control(c->throttle, THROTTLETYPE_RECEIVE, c->name);
}
