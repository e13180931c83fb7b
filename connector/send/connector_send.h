/*
 * connector_send.h - what the send path, the response module, the
 * instances and their tests share: the adaptive window record, the
 * outstanding-operation list operations and the removal of an entry's
 * operations from an instance.
 */
#ifndef QUZ_CONNECTOR_SEND_H
#define QUZ_CONNECTOR_SEND_H

#include <vector>

#include "../registry/registry.h"
#include "connector_services.h"
#include "connector_admin.h"

/* The adaptive window of one instance (WINDOWSIZE "auto"). */
struct windowsize_t {
  int ws;          /* current size, 1..99 */
  int wsmax;       /* peak size so far */
  int delta;       /* current step, +1 or -1 */
  int nops;        /* responses in the running measurement */
  long start_msecs;
  time_t start;    /* 0: no measurement runs */
  int mps[100];    /* last rate measured at each size */
  int usage[100];  /* how often each size was used */
};
typedef windowsize_t cc_windowsize_t;

/* Flags of cc_windowsize_init. */
#define CC_WINDOW_KEEP_LOCKED 0x1 /* return with threadlock held */
#define CC_WINDOW_AUTO 0x2        /* create or reset; without it the record is freed */

/* One response matched op (its `created` set): the window's measurement. */
void ct_update_windowsize(connectorthread_t *ct, const opsent_t *op);

opsent_t *opsent_create(void);
/* Frees the record and its PDU. */
void opsent_free(opsent_t *op);
/* Appends and starts the round-trip timer; the new list size. */
int cc_opssent_append(connectorchild_t *cc, opsent_t *op);
/* Removes the outstanding records of trn and returns the first (the
 * others are freed); with ok the round trip is measured. */
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok);

/* The bound of the answers waiting for the writer: CC_MAX_WAITING_ANSWERS
 * in registry/engine_calls.h, where the queues read it too. */
/* Whether the answers waiting for the writer (cc->pending_replies) reach
 * count, or bytes in all. */
bool cc_answers_over(connectorchild_t *cc, int count, size_t bytes);

/* Whether every answer handed to the writer has left: none waits in
 * cc->pending_replies and none taken off it is still being written. A
 * writer takes answers off the list and writes them after letting the list
 * go, with writelock held from before; so an empty list is not enough
 * before the session is closed, and this waits for such a write. */
bool cc_replies_written(connectorchild_t *cc);

/* The session-end flush; with keep_replies the answers still waiting for
 * the writer stay (the connection is still open and they are the peer's
 * due, e.g. error answers of a proxy session that is closing). */
void connector_ccops_flush2(connectorchild_t *cc, int keep_replies);

/* Removes from both pending lists every operation for which pred is true
 * (the predicate frees what it selects). */
typedef int (*cc_pending_pred_t)(oppending_t *op, void *arg);
void cc_foreach_pending(connectorchild_t *cc, cc_pending_pred_t pred, void *arg);

/* Removes every outstanding and pending record of the entry from the
 * instance (their PDUs freed, the driver's transaction slots cleared):
 * afterwards no response can reach the entry through this instance. Takes
 * cc->oplock, which the caller must not hold, and clears the slots after
 * releasing it. The number of records removed. */
int cc_take_entry_operations(connectorchild_t *cc, QE *qe);
/* The same with cc->oplock held by the caller: the transaction numbers of
 * the removed records are appended to trns, for cc_clear_trns once the
 * lock is released. */
int cc_take_entry_operations_locked(connectorchild_t *cc, QE *qe, std::vector<int> *trns);
/* Hands each number to the driver's clear_trn slot (which may end the
 * entry that waited for it): never with cc->oplock held. */
void cc_clear_trns(connectorchild_t *cc, const std::vector<int> &trns);

/* Take and release the instance's operations lock: a plain mutex, which a
 * thread that holds it never takes again (see connector_send.cpp). In
 * debug builds a second take by the holder, or a release by another
 * thread, stops the process. */
void cc_oplock(connectorchild_t *cc);
void cc_opunlock(connectorchild_t *cc);
/* Debug builds: stops the process unless this thread holds cc->oplock
 * (the first step of every `_locked` function); nothing otherwise. */
void cc_oplock_assert_held(const connectorchild_t *cc);

/* A reader's burst of requests, on the calling thread: from
 * ct_burst_begin on, the answers that ct hands to ct_add_pending are
 * gathered, and the wake-ups this thread owes ct's instance (ct_wakeup)
 * and the instances that wait for entries it queues are held back; all
 * are handed over, in their order and with one wake-up each, at
 * ct_burst_flush (the burst stays open) and at ct_burst_end (it closes).
 * So are the store deletes of the entries freed on the thread meanwhile
 * (qe_db_hold_removes).
 * A burst must be flushed before the thread waits for anything: the
 * answers wait for it. ct_burst_begin does nothing while a burst is open;
 * ct_burst_end only ends a burst of ct. */
void ct_burst_begin(connectorthread_t *ct);
void ct_burst_flush(void);
void ct_burst_end(connectorthread_t *ct);
/* A run of entries the writer ct hands over one after the other: from
 * ct_send_batch_begin on, their operations are gathered and leave in one
 * write at ct_send_batch_end, after the hand-overs' locks are released,
 * followed by the answers that waited. Begin answers 0 (and opens
 * nothing) where the instance's writes are not batched, or while a batch
 * or a hand-over runs on this thread. The batch must be ended before the
 * thread waits for anything. */
int ct_send_batch_begin(connectorthread_t *ct);
void ct_send_batch_end(connectorthread_t *ct);
/* cc_wakeup of ct's instance, held until the end of a running burst of ct. */
void ct_wakeup(connectorthread_t *ct, int event);

/* Frees whatever operation records an instance still holds (at its end). */
void cc_free_operations(connectorchild_t *cc);

#endif
