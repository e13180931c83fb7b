/*
 * csm.h - the session state machine: an optional, event-driven way to run
 * a connector instance. Other threads feed events to an instance's machine
 * with csm_handle_event; without a machine the instance's condition is
 * signalled instead.
 */
#ifndef QUZ_CSM_H
#define QUZ_CSM_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct csm_t csm_t;

typedef enum {
  CSM_EVENT_NONE = 0,
  CSM_EVENT_ENTRY_IN_QUEUE = 1,
  CSM_EVENT_CONNECTED = 2,
  CSM_EVENT_GOT_BIND_REQUEST = 3,
  CSM_EVENT_GOT_BIND_RESPONSE = 4,
  CSM_EVENT_BIND_RESPONSE_SENT = 5,
  CSM_EVENT_GOT_MSG_RESPONSE = 6,
  CSM_EVENT_TIMEOUT_ETC = 7,
  CSM_EVENT_GOT_UNBIND_REQUEST = 8,
  CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
  CSM_EVENT_READ_FATAL = 10,
  CSM_EVENT_GOT_FAILED_RESPONSE = 11,
  CSM_EVENT_BIND = 12,
  CSM_EVENT_UNBIND = 13,
  CSM_EVENT_UNBIND_SENT = 14,
  CSM_EVENT_OK_TO_CONNECT = 15,
  CSM_EVENT_SLAVE_IS_BOUND = 16,
  CSM_EVENT_ALL_PROXIES_GONE = 17,
  CSM_EVENT_DATA_TO_SEND = 18,
  CSM_EVENT_WINDOW_IS_FULL = 19,
  CSM_EVENT_TERMINATE = 20,
  CSM_EVENT_CAN_RECEIVE = 21
} csm_event_t;

typedef enum {
  CSM_STATE_IDLE = 0,
  CSM_STATE_LISTENING = 1,
  CSM_STATE_FAILED = 2,
  CSM_STATE_ERROR = 3,
  CSM_STATE_CONNECTING = 10,
  CSM_STATE_CONNECTED_OUT = 11,
  CSM_STATE_BIND_OUT = 12,
  CSM_STATE_BIND_SENT = 13,
  CSM_STATE_SET_BOUND = 14,
  CSM_STATE_CONNECTED_IN = 20,
  CSM_STATE_BOUND = 21,
  CSM_STATE_BOUND_SEND_REPLY = 22,
  CSM_STATE_ACTIVE = 30,
  CSM_STATE_SEND_PDUS = 31,
  CSM_STATE_WINDOW_FULL = 32,
  CSM_STATE_CLOSING_OUT = 40,
  CSM_STATE_UNBIND_SENT = 41,
  CSM_STATE_DISCONNECTED = 42,
  CSM_STATE_GET_PROXY_IN = 70,
  CSM_STATE_PROXY_SLAVE_BIND = 71,
  CSM_STATE_PROXY_SLAVE_BINDING = 72,
  CSM_STATE_PROXY_BEFORE_BIND = 73,
  CSM_STATE_PROXY_BIND_OUT = 74,
  CSM_STATE_PROXY_BIND_SENT = 75,
  CSM_STATE_PROXY_SLAVE_BOUND = 76,
  CSM_STATE_STOP_PROXY = 77,
  CSM_STATE_TERMINATED = 99
} csm_state_t;

/* Flags of a machine (their names appear in its log lines). */
#define CSMF_TERMINATE 0x1
#define CSMF_PROXY 0x2
#define CSMF_PROXY_CAN_BIND 0x4
#define CSMF_BIND_RESPONSE_SENT 0x8
#define CSMF_ALL_PROXIES_GONE 0x10
#define CSMF_RUN_EVENT_LOOP 0x20
#define CSMF_UNBIND 0x40
#define CSMF_ADD_SESSION 0x80
#define CSMF_SESSION_OK 0x100

typedef struct kjocond_t kjocond_t;
typedef struct _connectorthread connectorthread_t;

/* A machine over the instance's condition (whose mutex is its lock), in
 * IDLE; NULL when its wake-up pipe cannot be made (logged). */
csm_t *csm_create(kjocond_t *cond);
/* One step on the instance thread: 1 to be called again, 0 once the
 * machine is TERMINATED. */
int csm_run(csm_t *csm, connectorthread_t *ct);
/* Log names: "unknown" for values out of the tables; the flag text is
 * " | "-joined names, "-" for none (valid until the next call). */
const char *csm_state_name(int state);
const char *csm_event_name(int event);
const char *csm_flag_name(csm_t *csm);
/* What the machine holds now (under its lock). */
int csm_get_state(csm_t *csm);
int csm_get_flags(csm_t *csm);
/* Number of wake-ups (self-pipe bytes or signals) given so far. */
int csm_get_wakeups(csm_t *csm);
/* Puts the machine in a state with a flag word (set-up of tests and of
 * sessions handed over from elsewhere). */
void csm_set_state(csm_t *csm, int state, int flags);
/* Writes the wake-up byte or signals the condition (as an event would). */
void csm_wake(csm_t *csm);
/* Runs the machine's event loop once for at most msecs; 1 when the
 * wake-up pipe broke it. */
int csm_run_loop_once(csm_t *csm, int msecs);

/* Feeds one event: 1, or 0 and nothing for a NULL machine. */
int csm_handle_event(csm_t *csm, int event, void *arg);
/* Frees a machine; NULL: nothing. */
void csm_free(csm_t *csm);

#ifdef __cplusplus
}
#endif

#endif
