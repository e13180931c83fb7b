/*
 * queues.h - the connector queues, the orphan queue and the reassembly of
 * multi-part messages.
 *
 * Every connector owns a tree of queue lists keyed by user name: the key
 * " " (one blank) is the shared list; on an incoming connector an entry
 * meant for one bound user (and not for a chosen instance) waits under
 * that user's name. Each list is an AVL list in queue order (QPRIORITY,
 * hold time, retry offset, id), so a sending instance finds the first
 * sendable entry by walking from the front.
 *
 * Locks, in this order: the instance's condition lock (held across a
 * whole dequeue), the connector's `queuelock` (the key tree), a list's
 * own lock, a mail-domain record's lock.
 */
#ifndef QUZ_QUEUES_H
#define QUZ_QUEUES_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "seqno.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct list_t list_t;
typedef struct domaininfo_t domaininfo_t;

/* A visit of one queued entry; the result is not looked at. */
typedef int (*queue_entry_func_t)(connector_t *c, QE *qe, void *arg);

/* The key of a connector's shared list. */
#define QUEUE_SHARED_KEY " "

/* Flags of connector_addqe_and_log. */
#define ADDQE_ORPHANED 0x02    /* set internally: no target, the entry is orphaned */
#define ADDQE_NOLOG 0x100      /* no event log, route log or copy */
#define ADDQE_NOROUTELOG 0x400 /* no route log */

/* Results of connector_addqe_and_log. Every non-zero result has freed the
 * entry. */
enum {
  ADDQE_OK = 0,          /* queued on the target, or orphaned */
  ADDQE_FAILED = 1,      /* saving or queuing failed */
  ADDQE_NOID = 7,        /* no id could be given */
  ADDQE_NOPROXY = 11,    /* the chosen proxy instance is free, disconnecting or logged out */
  ADDQE_NOROUTE = 20     /* no route and the orphan queue is switched off */
};

/* Dequeue flags (connector_getqeorwait, qe_match_t.flags). */
#define QE_MATCH_WAIT 0x001        /* wait on the instance's condition when nothing was taken */
#define QE_MATCH_IGNORE_HOLD 0x002 /* ignore hold times and the HOLD flag copy */
#define QE_MATCH_NO_DB 0x010       /* do not ask the store */
#define QE_MATCH_DELTIME 0x020     /* test deferred delivery times */
#define QE_MATCH_PROXY 0x040       /* the instance is a proxy */
#define QE_MATCH_ONLY_WAIT 0x080   /* take nothing */
#define QE_MATCH_LOCKED 0x100      /* the caller holds the instance's condition lock */

/* What a mail dequeue noted for later: an entry for another domain. */
typedef struct qe_match_out_t {
  QE *anotherdomain;
  domaininfo_t *domaininfo;
} qe_match_out_t;

typedef void (*qe_match_foreach_t)(QE *qe, void *arg);

/* The state of a queue walk or dequeue, handed to the store as well. */
typedef struct qe_match_t {
  int aclen;
  int flags;                 /* QE_MATCH_... */
  int isadmin;
  int maxsize;
  int nbusy;
  int size;                  /* count of matches */
  time_t deltime;            /* entries deferred beyond it are not sendable; 0: no test */
  struct timeval newest;
  struct timeval now;        /* the dequeue time */
  struct timeval oldest;
  connectorchild_t *cc;      /* the instance */
  connector_t *target;       /* where a match was found */
  const char *ac;
  const char *dest;
  const char *id;
  const char *source;
  const char *requser;       /* user whose entries may be seen */
  list_t *list;              /* work list */
  yrp_oh_t *oh;              /* reply option list */
  QE *qe;                    /* match found */
  vbuf_t username;           /* the instance's user */
  qe_match_out_t result;
  struct timeval *next;      /* the caller's wake-up time, lowered to a hold time */
  char *my_ip;               /* the instance's remote address, or NULL */
  pbuf_t *other_ips;         /* the user's other session addresses */
  qe_match_foreach_t foreach_func;
  void *foreach_arg;
} qe_match_t;

/* ---- enqueue ---- */

/* Queues an entry routed by instance cc to target (NULL: no route, the
 * entry is orphaned or refused); logs the event and the route log and
 * makes the COPY_TO copy unless flags say otherwise. The entry is taken
 * over in every case; id (may be NULL) receives its id. ADDQE_... */
int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id);
/* Puts an entry on a connector's queue without routing or logging: 0, -1
 * (in-memory road; the entry is freed) or the store's error. */
int connector_add_to_user(connector_t *connector, QE *qe, int saveit);
/* connector_add_to_user with PERSISTFILES; 0 for a NULL entry. */
int connector_addqe(connector_t *connector, QE *qe);
/* Inserts into the list of the entry's key on cc's connector, saving it
 * first when saveit is set (buffer: scratch space, may be NULL); 0, or -1
 * when the save failed (the entry is freed). */
int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buffer, int saveit);
/* Routes an entry read from an import or a legacy queue file again: 1
 * queued, 0 orphaned. Takes the entry over. */
int queues_insert(QE *qe);
/* The store loader's callback: puts a loaded entry on the queue of its
 * connector (or the orphan queue) and takes it over; saveflag (an int*,
 * NULL for 0) asks for its stored copy to be written again. 0. */
int connector_load_one(QE *qe, const char *connectorname, void *saveflag);
/* The COPY_TO copy of an entry received by cc. */
void connector_submit_copy(connectorchild_t *cc, QE *qe);
/* The connector's retry counter after adding one; 0 for NULL. */
int64_t connector_get_retry_offset(connector_t *connector);

/* ---- dequeue ---- */

/* The entry point of every sending thread: connector_getqeorwait with the
 * view's instance, time, flag copy and wake-up time. */
QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domaininfo);
/* The next sendable entry for instance cc, or NULL (after waiting, with
 * QE_MATCH_WAIT). cflags: the connector's three flag words, fetched when
 * NULL. In MX mode *domaininfo may receive the domain of another
 * destination the instance is to switch to. */
QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                          const struct timeval *now, const int *cflags, struct timeval *next);
QE *cc_getnextqe(connectorchild_t *cc, int flags, list_t *list, domaininfo_t **domaininfo,
                 const struct timeval *now, const int *cflags, struct timeval *next);
QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next);
QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domaininfo,
                        const struct timeval *now, int flags, struct timeval *next);
/* 1 when the entry may be sent by the match's instance now. */
int qe_oktosend(QE *qe, qe_match_t *match);
/* qe_oktosend and connector_domainok. */
int checkmailqe(QE *qe, qe_match_t *match);
int connector_domainok(qe_match_t *match, QE *qe);
int connectorchild_can_send(connectorchild_t *cc);
void connectorchild_found(connectorchild_t *cc, QE *qe);
/* 1 when the connector is connected, idle or bound and not forced closed. */
int connector_isok(connector_t *connector);
/* Waits on the instance's condition: 1 s, or until next when that is
 * nearer (never less than 1 ms). The caller holds the condition lock. */
void connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                           const struct timeval *next);
void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags);
void qe_match_set_interval(qe_match_t *match, const struct timeval *oldest,
                           const struct timeval *newest);
void qe_match_clear(qe_match_t *match);
/* Takes every entry the instance could send, held ones included, and
 * frees it. */
void connector_clear_queue(connectorchild_t *cc);
/* Takes the instance's current entry off (qe, or any when NULL); without
 * qe the entry taken is retried or terminated as a send failure. */
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
void connector_failcurrent(connectorchild_t *cc);
/* Gives back the entries of the instance's pending and sent operations
 * when its link closes (failed ones retried, busy ones requeued). */
void connector_ccops_flush(connectorchild_t *cc);

/* Calls func for every entry of every connector queue of a connector not
 * flagged gone, holding the connector's queue lock and each list's lock in
 * turn. */
void connector_foreach_queued(queue_entry_func_t func, void *arg);
/* Registers with the queue-entry store front what it hands loaded entries
 * to (connector_load_one) and the walks over the connector queues and the
 * orphan queue that saving all and the export take; the daemon calls it at
 * start-up, before anything is loaded. */
void queues_register_store(void);

/* ---- sizes ---- */
int connectorchild_queuesize(connectorchild_t *cc);
int connector_queuesize(connector_t *connector, time_t now, int plus_db_size);
int connectors_totalqueuesize(time_t now);
/* Adds the size of list (a list_t) to *(int *)count: a tree-walk step. */
void connectorqueue_sumsize(void *list, void *count);

/* ---- queue maintenance ---- */
/* Retries or gives up one failed entry. */
void connector_retryqe(connectorchild_t *cc, QE *qe);
/* The expiry pass of the main loop. */
void connector_checkexpire(void);

/* ---- orphan queue ---- */
/* Its size limit (ORPHANSSIZE); -1 refuses entries without a route. */
extern int orphans_maxsize;
void orphans_init(void);
/* Appends an entry (stored first without a connector when saveit). */
void orphan_add(QE *qe, int saveit);
void orphans_expire(void);
void orphans_cleanup(void);
/* Hands the orphan queue to the shutdown flush of queues. */
void orphans_flush(int flush);
/* Locks the orphan queue and calls func (with a NULL connector) for every
 * orphan; unlocks it again only when do_unlock is set. */
void orphans_foreach(queue_entry_func_t func, void *arg, int do_unlock);

/* Routes again every orphan whose hold time has passed. */
void orphans_reroute(void);
/* Moves a connector's queued entries to its failover connector or routes
 * each again; with orphan, unroutable entries become orphans. */
void connector_reroute_queue(connector_t *connector, int orphan);

/* ---- reassembly of multi-part messages ---- */
/* Outgoing: the entry to send (the given one, a merged entry or an
 * earlier part), or NULL when it was kept as a part. */
QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now);
/* A part released from an expired set, or NULL. */
QE *connector_merge_expired(connectorchild_t *cc, time_t now);
/* Forgets an entry that leaves the queue by another road. */
void connector_queue_delete(connectorchild_t *cc, QE *qe);
/* Incoming: loads the stored parts and starts the worker; stops it;
 * frees what is left. */
void merge_in_init(void);
void merge_in_shutdown(void);
void merge_in_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
