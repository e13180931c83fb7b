/*
 * throttle.h - throttles: how many messages per second pass a connector's
 * sending or receiving, or a user's receiving. The calling thread sleeps
 * until its message may pass.
 *
 * Each direction keeps a ring of the times at which the last `max`
 * messages pass; a message may pass `period` seconds after the one `max`
 * places before it. The throttle's lock is held during the sleep, so the
 * callers of one throttle pass strictly one after another.
 */
#ifndef QUZ_THROTTLE_H
#define QUZ_THROTTLE_H

#include <sys/time.h>
#include <time.h>

#include "mutex.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connectorchild connectorchild_t;

typedef enum { THROTTLETYPE_SEND = 0, THROTTLETYPE_RECEIVE = 1 } throttle_type_t;

typedef enum {
  THROTTLE_NOT = 0,    /* not slowing down */
  THROTTLE_ACTIVE = 1, /* slowing down, not yet reported */
  THROTTLE_LOGGED = 2  /* slowing down for the warning limit, reported */
} throttle_state_t;

/* One direction's ring of pass times. */
typedef struct throttle1_t {
  int max;               /* ring size: messages per period */
  int next;              /* index of the oldest time, the next slot reused */
  int period;            /* seconds */
  struct timeval *times; /* max slots; zero = empty */
} throttle1_t;

typedef struct throttle_t {
  int throttle_count;              /* messages delayed in the current slow-down */
  throttle_state_t throttle_state;
  time_t throttle_start;           /* second the slow-down began */
  time_t throttle_last;            /* second of the last delayed message */
  throttle1_t *throttle_in;        /* receiving; NULL = no limit */
  throttle1_t *throttle_out;       /* sending; NULL = no limit */
  mutex_t *lock;                   /* spin lock, held during the sleep */
  vbuf_t typebuf;                  /* "connector:NAME" or "user:NAME" */
} throttle_t;

/* Limits are messages per second: 1..1999 a ring of that size over one
 * second, 0 one message per two seconds, anything else no limit. */
throttle_t *throttle_create(int speed_in, int speed_out);
throttle_t *throttle_create0(void);
/* Replaces one direction's ring; creates the throttle when NULL. */
throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed);
/* Replaces the ring of each direction whose value is >= 0. */
void throttle_setspeed2(throttle_t *throttle, int speed_in, int speed_out);
/* For a reloaded user: rebuilds only the directions whose limit changed. */
throttle_t *throttle_update(throttle_t *throttle, int speed_in, int speed_out);
/* The direction's messages per period, -1 without throttle or ring. */
int throttle_getspeed(const throttle_t *throttle, int type);
/* Logs a pending summary and frees the throttle; NULL ignored. */
void throttle_destroy(throttle_t *throttle);

/* Holds the caller until one more message may pass in that direction. */
void throttle_control(throttle_t *throttle, int type, const char *connectorname);
void throttle_check(throttle_t *throttle, int type, const char *connectorname,
                    const char *username);
/* Holds the caller until one more message may be received on the
 * instance: the logged-in user's throttle first, then the connector's. */
void throttle_control_cc(connectorchild_t *cc);

/* Steps, exposed for the tests. */
throttle1_t *throttle1_create(int mps);
void throttle1_free(throttle1_t *ring);
/* Delay in milliseconds before the message may pass; records its time. */
int throttle1_pause_required(throttle1_t *ring, const struct timeval *now);
void throttle1_increase_time(struct timeval *tv, int delay_ms);
void throttle_log_reset(throttle_t *throttle);
void throttle_build_typebuf(vbuf_t *label, const char *connectorname, const char *username);

/* The clock and the sleep a throttle uses (NULL: the real ones). Tests
 * drive them; not for use while traffic runs. */
typedef int (*throttle_clock_t)(struct timeval *now);
typedef void (*throttle_sleep_t)(int msecs);
void throttle_set_clock(throttle_clock_t clock, throttle_sleep_t sleep);

#ifdef __cplusplus
}
#endif

#endif
