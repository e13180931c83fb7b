/*
 * instance_pass.h - one pass over a connected (or connecting) instance,
 * shared by the two ways an instance is run: the serve loop of the
 * instance thread with its reader thread, and the session state machine.
 *
 * A pass is one ordered table of steps (instance_pass.cpp); a runner
 * walks the rows in order. The serve loop runs every row it has, each
 * pass, and a row may end the pass or the loop.
 */
#ifndef QUZ_INSTANCE_PASS_H
#define QUZ_INSTANCE_PASS_H

#include <sys/time.h>

#include "connector.h"

/* What a step says about the rest of the pass. */
enum pass_verdict_t {
  PASS_GO_ON = 0, /* the next step runs */
  PASS_NEXT = 1,  /* this pass is over; the next one starts */
  PASS_LEAVE = 2  /* the serve loop ends */
};

/* The runners of the table. */
enum pass_runner_t { PASS_SERVE_LOOP = 1 };

/* The state of one pass. The serve loop keeps one for its whole loop. */
struct instance_pass_t {
  connectorthread_t *ct;
  /* serve loop */
  int idle;           /* neither CONNECTED nor BOUND in this pass */
  time_t last_second; /* the second whose rates were last rolled */
};

/* One row: a step of the pass. */
struct pass_step_t {
  const char *name;
  pass_verdict_t (*serve)(instance_pass_t *pass);
};

/* Walks the table for runner until a step ends the pass: PASS_GO_ON when
 * every step ran, else the verdict of the step that stopped it. */
pass_verdict_t instance_pass_run(instance_pass_t *pass, pass_runner_t runner);

/* ---- checks of the pass ---- */

/* The session should close: aborted, bouncing, forced closed, or idle for
 * IDLETIMEOUT seconds (logged). */
bool connector_timedout(connectorthread_t *ct);
/* Sends the driver's keep-alive when the session has been silent for
 * KEEPALIVE seconds; lastop becomes now. The caller knows the session is
 * bound. */
void ct_send_keepalive(connectorthread_t *ct);
/* The same, only on an instance whose snapshot shows it BOUND. */
void ct_keepalive(connectorthread_t *ct);
/* The connector is held (holduntil later than the snapshot's now); left
 * (when given) receives the time still to wait. */
bool ct_connector_held(connectorthread_t *ct, struct timeval *left);
/* The instance is one of the STATIC connector's persistent instances: it
 * connects without traffic. */
bool ct_persistent_instance(connectorthread_t *ct);
/* The bind type rules out sending: an outgoing session bound as receiver,
 * an incoming one whose peer bound as transmitter. */
bool ct_bind_forbids_sending(connectorthread_t *ct);
/* The size of one of the instance's operation lists, under its lock. */
int cc_list_count(pbuf_t *list, mutex_t *lock);
/* Writes as many pending operations as the window has room for: -1 when
 * the window was already full (nothing written), else how many are still
 * pending. *close_afterwards is set when a written operation asks for the
 * session to close after it. */
int ct_write_pending(connectorthread_t *ct, int *close_afterwards);

#endif
