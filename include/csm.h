/*
 * csm.h - the session state machine: an optional, event-driven way to run
 * a connector instance. Other threads feed events to an instance's machine
 * with csm_handle_event; without a machine the instance's condition is
 * signalled instead.
 */
#ifndef QUZ_CSM_H
#define QUZ_CSM_H

#include "std.h"
#include "csm_events.h"

#ifdef __cplusplus
extern "C" {
#endif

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
