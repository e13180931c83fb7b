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
#include "xlog.h"
#include "addqe.h"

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
 * nearer (never less than 1 ms); not at all when a wake-up came since the
 * last wait. The caller holds the condition lock. */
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
/* Its size limit (ORPHANSSIZE, taken at every apply and read by every
 * receiving thread); -1 refuses entries without a route. */
extern QUZ_ATOMIC(int) orphans_maxsize;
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

/* ---- orphan queue, queue maintenance and look-ups (additions) ---- */
typedef struct dynconf3_t dynconf3_t;
/* The orphan limit from conf's ORPHANSSIZE (default 10000); the
 * configuration apply calls it. */
void orphans_refresh(dynconf3_t *conf);
/* Deletes the orphans the session's user may delete (all for an
 * administrator); 0. */
int orphans_clear(connectorchild_t *cc);
/* Unlocks the orphan queue left locked by orphans_foreach. */
void orphans_unlock(void);
/* The first orphan func accepts, extracted; NULL when none. */
QE *orphans_extract(int (*func)(QE *qe, void *arg), void *arg);
int orphans_size(void);

/* The expiry pass's state: expired entries are extracted into `expired`
 * (which owns nothing); `next` is lowered to the earliest later expiry. */
typedef struct expire_state_t {
  time_t now;
  time_t next;
  pbuf_t *expired;
} expire_state_t;
void expire_state_init(expire_state_t *state);
void expire_state_clear(expire_state_t *state);
/* 1 when the entry expired before state->now (lowers state->next else). */
int checkqeexpire(QE *qe, expire_state_t *state);
/* Extracts the expired entries of a list into state->expired. */
void queue_checkexpire(list_t *list, expire_state_t *state);
/* Terminates an expired entry through cc (EXPIRE event, EXPIRED). */
void connector_doexpire(QE *qe, connectorchild_t *cc);

/* The reroute argument, shared with the store's reroute. */
typedef struct reroute_arg_t {
  int orphan_unknown;
  connector_t *origConnector;
  connector_t *failoverConnector;
  pbuf_t *to_reroute;
} reroute_arg_t;
connector_t *connector_failover_target(connector_t *connector);
/* 1 requeued (on the failover target or by routing), 0 not. */
int connector_reroute_qe(QE *qe, reroute_arg_t *arg);

/* The move argument, shared with the store's move. */
typedef struct connector_move_arg_t {
  connectorchild_t *cc;   /* the requesting session's instance */
  connector_t *fromconn;
  connector_t *toconn;
  void *idmap;            /* TCMAP of the ids to move; NULL: all */
  int n;                  /* number moved */
  int isadmin;
  vbuf_t username;        /* the requesting user */
  pbuf_t *extracted;
} connector_move_arg_t;
/* Moves what the session's user may move (the given id texts, or all when
 * ids is empty) from fromconn to toconn; the number moved. */
int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn, pbuf_t *ids);
/* The same into the orphan queue, the way of entries without route: the
 * number moved, or -1 with nothing moved when orphaning is switched off
 * (ORPHANSSIZE -1). */
int connector_orphanmessages(connectorchild_t *cc, connector_t *fromconn, pbuf_t *ids);
int move_matchqeid(QE *qe, connector_move_arg_t *arg);
void connector_domove(list_t *list, connector_move_arg_t *arg);

/* The by-id extraction state, shared with the store's extraction.
 * yrpstatus: 0 permitted, 10 belongs to another user, 5 unknown
 * connector. */
typedef struct isnode_t {
  const char *id;     /* NULL: any entry */
  vbuf_t username;
  int isadmin;
  int yrpstatus;
  QE *qe;
  connector_t *target;
} isnode_t;
/* 1 when the entry is the one sought and the requester may take it. */
int connector_isnodeid(QE *qe, void *state);
QE *connector_queue_extractid(connector_t *connector, const char *id, const char *username,
                              int isadmin, int *status);
QE *connector_queue_extractid_anywhere(const char *id, const char *username, int isadmin,
                                       int *status, connector_t **targetp,
                                       const char *connector_name);
QE *connector_extract(connector_t *connector, const char *id, const char *username, int isadmin,
                      int *err, int *status, connector_t **connp, const char *connector_name);
/* 0 found (oh filled with STATUS and the options) or 7. */
int connector_query(connectorchild_t *cc, const char *id, yrp_oh_t *oh, const char *username,
                    int isadmin);
/* 0 deleted or 7 not found. */
int connector_delete_message(connectorchild_t *cc, const char *id, const char *username,
                             int isadmin);
/* 0, or -1 for a NULL connector. */
int connector_deletemessages(connector_t *connector, const char *username, int isadmin);
QE *connector_getqefromid(connectorchild_t *cc, const char *id);
/* 1 when the match's requester may see the entry. */
int qe_matchuser_forced(QE *qe, qe_match_t *match);
/* Keeps the entry in the match's work list when the requester may see it,
 * dropping the oldest beyond maxsize; counts it in size. */
void qe_copy_last_few(QE *qe, qe_match_t *match);
void qe_copy_last_few_list(list_t *list, qe_match_t *match);
/* The number of matching entries; the newest maxsize of them go to
 * foreach_func (or into the match's option list). NULL connectorname:
 * the orphan queue. */
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username,
                           int maxsize, qe_match_foreach_t foreach_func, void *foreach_arg);
int connectorqueue_collect_list(connectorchild_t *cc, const char *connectorname,
                                const char *username, qe_match_t *match);
/* Search by incoming message id and addresses: the entry is extracted
 * into match->qe, its connector into match->target. */
void connector_find_qe(qe_match_t *match);
int queue_match(QE *qe, qe_match_t *match);
/* 0, or 7 when not found. */
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connector_name);

/* ---- reassembly of multi-part messages ---- */
/* Outgoing: the entry to send (the given one, a merged entry or an
 * earlier part), or NULL when it was kept as a part. */
QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now);
/* A part released from an expired set, or NULL. */
QE *connector_merge_expired(connectorchild_t *cc, time_t now);
/* Forgets an entry that leaves the queue by another road. */
void connector_queue_delete(connectorchild_t *cc, QE *qe);
/* A set of parts held back on the way out: one slot per sequence
 * number, NULL until seen. */
typedef struct qe_mergeinfo_t {
  time_t expires;      /* after this second its parts are released */
  int nparts;          /* CONCATSMSMAX of the set */
  profiling_t profdata;
  QE **parts;
} qe_mergeinfo_t;
typedef struct qe_merge_expired_t {
  time_t now;
  connectorchild_t *cc;
  QE *qe;              /* the released part, NULL while none */
} qe_merge_expired_t;
/* 1 when the entry takes part in reassembly on cc's connector. */
int connector_shouldmerge(connectorchild_t *cc, QE *qe);
/* Appends the set key SOURCEADDR/DESTADDR/reference/count to key. */
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key);
void connector_unmerge(connectorchild_t *cc, QE *qe);
qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now);
void qe_mergeinfo_free(void *record);
void qe_merge_expired(qe_mergeinfo_t *info, qe_merge_expired_t *state);
/* A qe_foreach_func_t: copies an option of a part into the entry arg,
 * except ID, MESSAGE and the concatenation keys. */
void connector_copyfrompart(yrp_option_t *option, void *entry);
/* Incoming: one received part held for its set, with the key of its
 * record in the "merge" database (its message id). */
typedef struct merge_in_qe_and_id_t {
  QE *qe;              /* NULL once passed on */
  char id[40];
} merge_in_qe_and_id_t;
/* One incoming set: a slot per sequence number. */
typedef struct merge_in_info_t {
  time_t expires;      /* given up after this second */
  int concatmax;
  vbuf_t key;
  pbuf_t parts;        /* merge_in_qe_and_id_t*, slot = sequence number - 1 */
} merge_in_info_t;
/* Takes a received part for reassembly: 1 (idbuf, 37 bytes, receives the
 * id to answer), or 0 when the entry goes through the ordinary intake (not
 * a part, no MERGE_IN, or a sequence number beyond the part count). */
int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf);
void merge_add_part(connectorchild_t *cc, QE *qe, time_t now);
/* Passes on the finished sets of a connector (merged or given up). */
void merge_connector(connector_t *connector, time_t now);
int merge_check_parts(connectorchild_t *cc, merge_in_info_t *info, time_t now, pbuf_t *to_receive);
int merge_store(connector_t *connector, QE *qe, vbuf_t *packed);
void merge_save_part_id(yrp_option_t *option, void *list);
merge_in_info_t *merge_in_info_create(int n, time_t expires);
void merge_in_info_free(void *info);
merge_in_qe_and_id_t *merge_in_qe_and_id_create(QE *qe);
void merge_in_qe_and_id_free(void *part);
int merge_in_match_key(void *info, const void *key);
/* The number of parts held in the "merge" database (0 when it is not
 * open). */
int merge_in_stored_parts(void);
/* Incoming: loads the stored parts and starts the worker; stops it;
 * frees what is left. */
void merge_in_init(void);
void merge_in_shutdown(void);
void merge_in_cleanup(void);

/* Takes the entry with that id out of whichever queue holds it, when the
 * user may see it (status: 0, or 10 for another user's entry); the
 * connector it came from through targetp. */
QE *connector_queue_extractid_anywhere(const char *id, const char *username, int isadmin,
                                       int *status, connector_t **targetp,
                                       const char *connector_name);

#ifdef __cplusplus
}
#endif

/* C++ only: what the send path and the configuration pass ask of the
 * queues on their own thread. */
#ifdef __cplusplus
/* With on set, the wake-ups that insertions on this thread owe waiting
 * instances (connector_add_to_user) are held back until
 * queue_wakeups_give, each instance or list once; clearing it gives what
 * is held. A burst holds them (ct_burst_begin). */
void queue_wakeups_hold(int on);
void queue_wakeups_give(void);

/* With on set, the new entries that insertions on this thread would save
 * one by one (connector_add_to_list) are kept aside, in no queue, and
 * saved together at queue_saves_flush (and before many are held), then
 * queued. queue_saves_answered tells which answer accepted the entries
 * kept since the last answer; when their save fails, each such answer is
 * handed to refuse(ctx, answer) to be turned into a refusal, before the
 * flush returns. Clearing the hold flushes. A burst whose driver can
 * refuse an answer holds them (ct_burst_begin). */
void queue_saves_hold(int on, void (*refuse)(void *ctx, void *answer), void *ctx);
void queue_saves_answered(const void *answer);
void queue_saves_flush(void);

/* Counts the configuration passes that applied (queue_maint.cpp): a
 * reroute that routed every entry of a queue again is repeated only after
 * the routing may have changed. */
void connector_routing_reconfigured(void);
#endif

#endif
