/*
 * instance_pass.h - one pass over a connected (or connecting) instance,
 * shared by the two ways an instance is run: the serve loop of the
 * instance thread with its reader thread, and the session state machine.
 *
 * A pass is one ordered table of steps (instance_pass.cpp). Each row is
 * one step, with what the serve loop does there and what the machine does
 * there; a runner walks the rows in order. The serve loop runs every row
 * it has, each pass, and a row may end the pass or the loop. The machine
 * first decides, under its lock, which of its rows the step needs (its
 * state x event tables in csm.cpp); the rows chosen then run in the
 * table's order, unlocked, on the instance thread.
 */
#ifndef QUZ_INSTANCE_PASS_H
#define QUZ_INSTANCE_PASS_H

#include <sys/time.h>

#include "connector_services.h"
#include "connector_admin.h"

typedef struct csm_t csm_t;

/* What a step says about the rest of the pass. */
enum pass_verdict_t {
  PASS_GO_ON = 0, /* the next step runs */
  PASS_NEXT = 1,  /* this pass is over; the next one starts */
  PASS_LEAVE = 2  /* the serve loop ends */
};

/* The runners of the table. */
enum pass_runner_t { PASS_SERVE_LOOP = 1, PASS_MACHINE = 2 };

/* What the machine's decision chose for one step: one bit per row of the
 * table that the machine runs. */
enum : unsigned {
  PASS_ADD_SESSION = 1u << 0,
  PASS_TAKE_ENTRY = 1u << 1,
  PASS_LOGIN = 1u << 2,
  PASS_EVENT_LOOP = 1u << 3,
  PASS_CONNECT = 1u << 4,
  PASS_ACCEPT = 1u << 5,
  PASS_SEND_REPLIES = 1u << 6,
  PASS_SEND_ENTRY = 1u << 7,
  PASS_CHECK_OPS = 1u << 8,
  PASS_SEND_PENDING = 1u << 9,
  PASS_LOGOUT = 1u << 10,
  PASS_RETRY_ENTRY = 1u << 11,
  PASS_FAIL_ENTRY = 1u << 12,
  PASS_DISCONNECT = 1u << 13,
  PASS_GET_PROXY = 1u << 14,
  PASS_HAND_BACK = 1u << 15,
  PASS_WAKE_PARTNERS = 1u << 16,
  PASS_NOTIFY = 1u << 17
};

/* The state of one pass. The serve loop keeps one for its whole loop; the
 * machine makes one per step. */
struct instance_pass_t {
  connectorthread_t *ct;
  /* serve loop */
  int idle;           /* neither CONNECTED nor BOUND in this pass */
  time_t last_second; /* the second whose rates were last rolled */
  /* machine */
  csm_t *csm;
  unsigned actions; /* PASS_ bits chosen; a row may add PASS_NOTIFY */
  QE *send;         /* the entry to send (owned until sent) */
  QE *fail;         /* the entry to give back or fail (owned) */
  int login_next;   /* with PASS_LOGIN: the state once the login is out */
  int wake_event;   /* with PASS_WAKE_PARTNERS: the event for the partners */
};

/* One row: a step of the pass. Either function may be NULL: that runner
 * has nothing to do at this point. The machine runs its function only
 * when its decision chose the row's bit. */
struct pass_step_t {
  const char *name;
  pass_verdict_t (*serve)(instance_pass_t *pass);
  pass_verdict_t (*machine)(instance_pass_t *pass);
  unsigned action;
};

/* Walks the table for runner until a step ends the pass: PASS_GO_ON when
 * every step ran, else the verdict of the step that stopped it. */
pass_verdict_t instance_pass_run(instance_pass_t *pass, pass_runner_t runner);

/* ---- checks both runners make ---- */

/* The session should close: aborted, bouncing, forced closed, idle for
 * IDLETIMEOUT seconds, or an incoming connection still not logged in
 * LOGINTIMEOUT seconds after it was accepted (logged). */
bool connector_timedout(connectorthread_t *ct);
/* Sends the driver's keep-alive when the session has been silent for
 * KEEPALIVE seconds; lastop becomes now. The caller knows the session is
 * bound (the machine in ACTIVE). */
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

/* Takes the instance's current entry off it (under queuelock), unless it
 * is relayed for a client (QE_FLAG_PROXIED): the caller owns it; NULL
 * when there is none or it stays. */
QE *cc_take_unrelayed_current(connectorchild_t *cc);
/* The session the instance's current entry waited for is over, and the
 * entry was never sent: it goes back to its queue (retryornotbusy). A
 * relayed entry (QE_FLAG_PROXIED) ends instead, so that its client hears
 * the failure (connector_clearcurrent). Any thread. */
void cc_giveback_current(connectorchild_t *cc);

/* ---- the machine's steps (csm.cpp) ---- */
pass_verdict_t csm_step_add_session(instance_pass_t *pass);
pass_verdict_t csm_step_take_entry(instance_pass_t *pass);
pass_verdict_t csm_step_login(instance_pass_t *pass);
pass_verdict_t csm_step_event_loop(instance_pass_t *pass);
pass_verdict_t csm_step_connect(instance_pass_t *pass);
pass_verdict_t csm_step_accept(instance_pass_t *pass);
pass_verdict_t csm_step_send_entry(instance_pass_t *pass);
pass_verdict_t csm_step_check_ops(instance_pass_t *pass);
pass_verdict_t csm_step_send_pending(instance_pass_t *pass);
pass_verdict_t csm_step_logout(instance_pass_t *pass);
pass_verdict_t csm_step_retry_entry(instance_pass_t *pass);
pass_verdict_t csm_step_fail_entry(instance_pass_t *pass);
pass_verdict_t csm_step_disconnect(instance_pass_t *pass);
pass_verdict_t csm_step_get_proxy(instance_pass_t *pass);
pass_verdict_t csm_step_hand_back(instance_pass_t *pass);
pass_verdict_t csm_step_wake_partners(instance_pass_t *pass);
pass_verdict_t csm_step_notify(instance_pass_t *pass);

#endif
