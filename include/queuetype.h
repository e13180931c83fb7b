/*
 * queuetype.h - the queue entry QE: the one record a message lives in from
 * reception to its final status.
 *
 * The 31 most used options sit in fixed slots (a compact qe_slot_t for a
 * text, a smaller qe_islot_t for a number; the keyed operations show
 * either as a yrp_option_t), a few
 * values are plain members (ENDSECS, ENDMSECS, DELTIME, INSTANCE, the id),
 * the user data header is a parsed udh_t and every other option lives in
 * the option list `oh`. Keyed access hides this split: every reader and
 * writer goes through qe_option_get2 / qe_option_add2 and friends by key,
 * and qe_foreach_option walks all options in one fixed order (the order
 * in which the stores and the route log write them).
 *
 * Ownership: an entry belongs to whoever holds it (a queue, an instance
 * while sending, a pending operation) and is freed exactly once. The keyed
 * operations take no lock; an entry that several threads can reach is
 * guarded by its own `lock` (held in the entry) through qe_lock / qe_unlock, and a thread that
 * finishes with an entry another thread may hold locked sets
 * `op_after_unlock` instead of acting itself.
 */
#ifndef QUZ_QUEUETYPE_H
#define QUZ_QUEUETYPE_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "mutex.h"
#include "xlog.h"
#include "yrp.h"
#include "udh.h"
#include "url.h"
#include "domain.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct list_t list_t;
typedef struct dirinfo_t dirinfo_t;

typedef struct qe_t QE;
typedef struct qe_t qe_t;

/* The delivery-report request in force for the send path. */
typedef int dlrvalue_t;

/* What the next qe_unlock does after releasing the entry's lock. */
typedef enum {
  QE_OP_NONE = 0,
  QE_OP_FREE = 1,       /* free the entry (and its stored copy) */
  QE_OP_AFTER_SEND = 2  /* run the engine's after-send step */
} qe_op_after_unlock_t;

/* State of an entry in its stored record. */
typedef enum {
  QE_STATUS_BUSY = 0,
  QE_STATUS_QUEUED = 1,
  QE_STATUS_BEFORE_ROUTING = 2,
  E_STATUS_ORPHANED = 3,
  QE_STATUS_SENT = 4,
  QE_STATUS_DELIVERED = 5
} qe_status_t;

/* Bits of QE.flags. */
#define QE_FLAG_STORED_TC 0x02     /* a copy is in the Tokyo Cabinet store */
#define QE_FLAG_MERGING 0x04       /* held for outgoing reassembly */
#define QE_FLAG_NOSTORE 0x08       /* never store this entry */
#define QE_FLAG_PROXIED 0x10       /* routed to a chosen instance */
#define QE_FLAG_KWSTORE 0x20       /* registered in the correlation store */
#define QE_FLAG_KEEP_IN_MEMORY 0x40 /* queued in memory even when the store is the queue */
#define QE_FLAG_STORED_LDB 0x100   /* a copy is in the LevelDB store */
#define QE_FLAG_MERGED_PART 0x200  /* a received part merged into a multi-part entry */
#define QE_FLAG_FETCHED 0x400      /* fetched from the message-store service */
/* Any of the bits that say a stored copy exists. */
#define QE_FLAG_STORED (QE_FLAG_STORED_TC | QE_FLAG_STORED_LDB | QE_FLAG_FETCHED)

/* Bit 0 of QE.udh_flags: a header was attached at creation by the engine,
 * or a reparse removed the header the entry had. */
#define QE_UDHFLAG_CHANGED 0x01

/* ENDMSECS unset. */
#define QE_ENDMSECS_UNSET (-2147483647 - 1)

/* The flags value the after-send step receives from qe_unlock. */
#define QE_AFTER_SEND_FROM_UNLOCK 0x1000000

/* Hooks set by the drivers and called by the engine. */
typedef void post_response_t(connectorchild_t *cc, QE *qe, int status);
typedef void dlr_post_response_t(connectorchild_t *cc, QE *qe, yrp_status_t status);
/* Copy function of QE.op, used by qe_duplicate. */
typedef void *(*quz_func_dup_t)(void *object);

/* One fixed text slot: what a yrp_option_t holds, in 16 bytes. A number keeps
 * the option's value union (its text, the decimal form, is made when the
 * slot is read); a text of up to 11 bytes sits in the slot itself, in the
 * 12 bytes from `len` on, a longer one in its own allocation. Only
 * message/ reads or writes a slot, through the views of qe_slots.h. */
typedef struct qe_slot_t {
  int8_t valuetype; /* yrp_type_t */
  uint8_t state;    /* yrp_state_t */
  uint8_t flags;    /* YRP_OPTION_DELETED */
  uint8_t inplace;  /* texts only: 1 + the length of a text in place; 0: in u.text */
  uint32_t len;     /* length of u.text; a text in place starts here */
  union {
    int64_t bits;  /* a number: yrp_option_t.u as it was set */
    char *text;    /* a text of 12 bytes or more, NUL-terminated (owned) */
    char small[8]; /* not used: a text in place spans len and u */
  } u;
} qe_slot_t;

/* One fixed number slot, in 8 bytes: the keys with such a slot only ever
 * hold an int (their writers file every value as one), so the slot keeps
 * the option's type, state and flags and that int; its text, the decimal
 * form, is made when the slot is read. */
typedef struct qe_islot_t {
  int8_t valuetype; /* yrp_type_t */
  uint8_t state;    /* yrp_state_t */
  uint8_t flags;    /* YRP_OPTION_DELETED */
  uint8_t spare;
  int32_t value;
} qe_islot_t;

/* What few entries carry, in a record of its own: allocated when the first
 * of it is set (qe_rare), released with the entry, copied by qe_duplicate
 * as the members it replaced were. An entry without any of it holds only
 * the NULL pointer `rare`. */
typedef struct qe_rare_t {
  qe_slot_t sourcesubaddr;    /* SOURCESUBADDRESS (5) */
  qe_slot_t charge;           /* CHARGE (191) */
  qe_slot_t charge_cost;      /* CHARGE_COST (192) */
  qe_slot_t charge_reseller;  /* CHARGE_RESELLER (201) */
  vbuf_t xusername;           /* XUSERNAME (119) */
  void *dlr_proxydata;        /* report-proxy data (owned, kjo_free) */
  void *entryinfo;            /* session-proxy partner entry (owned) */
  pbuf_t *merged_parts;       /* received parts merged in (list owned, parts not) */
  char *fetched_for;          /* connector it was fetched for (owned) */
  pbuf_t *preferredroute;     /* connectors to try first (owned) */
  domaininfo_t *domaininfo;   /* mail domain held while waiting */
} qe_rare_t;

struct qe_t {
  uint8_t npdusacked;         /* PDUs acknowledged by the peer */
  uint8_t npdusnaked;         /* PDUs negatively acknowledged */
  uint8_t udh_flags;          /* QE_UDHFLAG_CHANGED */
  int endmsecs;               /* ENDMSECS; QE_ENDMSECS_UNSET */
  int flags;                  /* QE_FLAG_ bits */
  int instance;               /* INSTANCE: the instance to send it; -1 any */
  int tries;                  /* delivery attempts so far */
  dlrvalue_t wants_dlr;       /* report request of the send path */
  int64_t id_private;         /* numeric id; 0 until one is given */
  time_t deltime;             /* DELTIME; -1 unset */
  time_t endsecs;             /* ENDSECS; -1 unset */
  yrp_oh_t oh;                /* every option without a slot */
  pbuf_t *parts;              /* part entries of a split message (owned) */
  dlr_post_response_t *dlr_post_response;
  post_response_t *post_response;
  udh_t *udh;                 /* parsed user data header (owned) */
  url_t *url;                 /* endpoint of an HTTP target (owned) */
  void *mms;                  /* mms_t (owned) */
  void *proxydata;            /* driver data of a proxied operation (owned) */
  void *op;                   /* pending protocol operation */
  pbuf_func_free_t op_free;   /* release of op; without it op is not released */
  quz_func_dup_t op_dup;      /* copy function of op */
  pbuf_func_free_t proxydata_free; /* release of proxydata; NULL: kjo_free */
  qe_rare_t *rare;            /* what few entries carry; NULL until set */
  qe_slot_t connector;        /* CONNECTOR (59) */
  qe_slot_t destaddr;         /* DESTADDR (8) */
  qe_islot_t dlr;             /* DLR (19) */
  qe_slot_t message;          /* MESSAGE (16) */
  qe_islot_t msgtype;         /* MSGTYPE (25) */
  qe_slot_t origdestaddr;     /* ORIGDESTADDR (135) */
  qe_slot_t origsourceaddr;   /* ORIGSOURCEADDR (134) */
  qe_islot_t qpriority;       /* QPRIORITY (118) */
  qe_slot_t route;            /* ROUTE (38) */
  qe_slot_t smscid;           /* SMSCID (64) */
  qe_slot_t sourceaddr;       /* SOURCEADDR (2) */
  qe_islot_t startmsecs;      /* STARTMSECS (94) */
  qe_islot_t startsecs;       /* STARTSECS (93) */
  qe_islot_t vp;              /* VP (18), seconds */
  vbuf_t remoteip;            /* REMOTEIP (34) */
  char id_s[40];              /* text id: the number or a UUID; "" until given */
  int64_t retry_offset;       /* retry order counter; 0 for fresh entries */
  mutex_t *lock;              /* the entry's own lock: lock_own */
  mutex_t lock_own;           /* kept in the entry: one allocation less each */
  qe_op_after_unlock_t op_after_unlock;
  yrp_state_t udh_state;      /* persistence state of the header; 0 never tracked */
  profiling_t profdata;
  struct timeval holduntil;   /* not sent before; second queue-order key */
  qe_islot_t charcode;        /* CHARCODE (28) */
  qe_islot_t dcs;             /* DCS (113) */
  qe_islot_t destaddrnpi;     /* DESTADDRNPI (10) */
  qe_islot_t destaddrton;     /* DESTADDRTON (9) */
  qe_islot_t yrpstatus;       /* STATUS (61) */
  qe_islot_t msgclass;        /* MSGCLASS (27) */
  qe_islot_t msgmode;         /* MESSAGEMODE (42) */
  qe_islot_t npdus;           /* PDUSEQMAX (133) */
  qe_islot_t priority;        /* PRIORITY (32) */
  qe_islot_t smscop;          /* SMSCOP (36) */
  qe_islot_t sourceaddrnpi;   /* SOURCEADDRNPI (4) */
  qe_islot_t sourceaddrton;   /* SOURCEADDRTON (3) */
  qe_slot_t username;         /* USERNAME (22) */
};

/* Per-option step of the walks. */
typedef void (*qe_foreach_func_t)(yrp_option_t *option, void *arg);

/* What qe_foreach_option2 passes to its per-option steps. */
typedef struct qe_foreach_t {
  int deleted;
  qe_foreach_func_t func;
  void *arg;
  QE *qe;
} qe_foreach_t;

/* ---- creation and release --------------------------------------------- */

QE *qe_create_at2(time_t secs, long usecs);
QE *qe_create_at(time_t secs);
QE *qe_create_at_timeval(const struct timeval *tv);
/* Created now (wall clock with the configured offset). */
QE *qe_create(void);
/* Releases the entry and everything it owns; neither removes the stored
 * copy nor releases the mail-domain record. NULL allowed. */
void qe_free0(QE *qe);
/* With unlink 1 the stored copy is removed first; then the mail-domain
 * record is released and the entry freed. NULL allowed. */
void qe_free2(QE *qe, int unlink);
/* qe_free2 (qe, 1). */
void qe_free(QE *qe);
/* Removes the stored copy (only for an entry flagged as stored). */
void qe_unlink(QE *qe, int how);
/* ENDSECS and ENDMSECS become the current time. */
void qe_addendtime(QE *qe);
/* A new entry with the source's values; see qe_duplicate in the module.
 * The copy owns only what it allocated itself. NULL for NULL. */
QE *qe_duplicate(const QE *qe);
/* Called by the main loop: once the entries alive have fallen by many
 * (a drained backlog), hands the memory they held back to the system. */
void qe_release_after_drain(void);

/* ---- the side record (qe_rare_t) ---------------------------------------- */

/* The entry's side record, allocated with its slots unset on first use. */
qe_rare_t *qe_rare(QE *qe);
/* XUSERNAME; an empty buffer when the entry has none (not to be written). */
const vbuf_t *qe_xusername(const QE *qe);

/* Readers give NULL when the entry has no side record; setters given NULL
 * allocate none. */
#define QE_RARE_MEMBER(type, name)                                           \
  static inline type qe_##name(const QE *qe)                                 \
  {                                                                          \
    return qe->rare != NULL ? qe->rare->name : NULL;                         \
  }                                                                          \
  static inline void qe_set_##name(QE *qe, type value)                       \
  {                                                                          \
    if (value != NULL || qe->rare != NULL)                                   \
      qe_rare(qe)->name = value;                                             \
  }
QE_RARE_MEMBER(void *, dlr_proxydata)
QE_RARE_MEMBER(void *, entryinfo)
QE_RARE_MEMBER(pbuf_t *, merged_parts)
QE_RARE_MEMBER(char *, fetched_for)
QE_RARE_MEMBER(pbuf_t *, preferredroute)
QE_RARE_MEMBER(domaininfo_t *, domaininfo)
#undef QE_RARE_MEMBER

/* ---- identity and small accessors -------------------------------------- */

const char *qe_id_s(const QE *qe);
int64_t qe_id_i(const QE *qe);
/* Sets both id forms; a NULL text prints the number. */
void qe_setid(QE *qe, int64_t number, const char *text);
int qe_gettries(const QE *qe);
void qe_setmerging(QE *qe, int on);
int qe_ismerging(const QE *qe);
/* 1 for DELIVERED and RELAYED. */
int qe_statusok(int status);
/* STARTSECS + VP; 0 when the entry never expires (VP <= 0, no start). */
time_t qe_expire_at(const QE *qe);

/* ---- keyed reads ------------------------------------------------------- */

const char *qe_option_get2(const QE *qe, int key, int *len);
const char *qe_option_get(const QE *qe, int key);
/* The message bytes; *flags (may be NULL) is 1 when they came from
 * MESSAGE_NOT_PERSISTED. */
const char *qe_get_message(const QE *qe, int *len, int *flags);
int qe_option_getint(const QE *qe, int key, int defval);
int64_t qe_option_gettime(const QE *qe, int key, int64_t defval);
int64_t qe_option_getint64(const QE *qe, int key, int64_t defval);
yrp_type_t qe_option_gettype(const QE *qe, int key);
void qe_option_to_vbuf(const QE *qe, int key, vbuf_t *vbuf);
/* A copy (owned by the caller) of a slot key's option, deleted or not, or
 * of a list key's present option; NULL for other keys or when none. */
yrp_option_t *qe_option_dup(const QE *qe, int key);

/* ---- keyed writes ------------------------------------------------------ */

/* Takes ownership of the option and files it by key. */
void qe_option_add0(QE *qe, yrp_option_t *option);
void qe_option_add2(QE *qe, int key, const void *bytes, int len);
void qe_option_add(QE *qe, int key, const char *text);
void qe_option_addint(QE *qe, int key, int value);
void qe_option_addint64(QE *qe, int key, int64_t value);
void qe_option_addtime(QE *qe, int key, int64_t seconds);
void qe_option_delete(QE *qe, int key);
void qe_option_replace2(QE *qe, int key, const void *bytes, int len);
void qe_option_replace(QE *qe, int key, const char *text);
void qe_option_replace0(QE *qe, yrp_option_t *option);
void qe_option_replacetime(QE *qe, int key, int64_t seconds);
void qe_option_replaceint(QE *qe, int key, int value);
void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf);
void qe_set_message_from_hex(QE *qe, const char *hex, int hexlen);
/* CUSTOM_OPTION (199) from a name of at most 255 bytes and a value.
 * Returns 0, or -1 (logged, nothing set) for a longer name. */
int qe_option_add_custom(QE *qe, const char *name, int namelen, const void *value, int len);
/* A custom option named "0x<key>" for a key the registry does not know;
 * nothing when len <= 0. */
void qe_option_add_int_custom(QE *qe, int key, const void *value, int len);
void qe_delete_nonsystem(QE *qe);
/* Parses a received header into the entry (CDMA form when cdma is set)
 * and tracks its persistence state. Returns the entry's header record,
 * NULL when none was parsed. */
udh_t *qe_update_udh(QE *qe, const void *bytes, int *consumed, int maxlen, int cdma);

/* ---- walks ------------------------------------------------------------- */

void qe_foreach_option(QE *qe, qe_foreach_func_t func, void *arg);
void qe_foreach_option2(QE *qe, qe_foreach_func_t func, void *arg, int deleted);
void qe_foreach_oh_option(QE *qe, qe_foreach_func_t func, void *arg);
/* 1 when an option of the entry, present or deleted, was stored before
 * (a state other than NEW): the entry was saved at least once. */
int qe_has_stored_option(QE *qe);
void qe_foreach_keyed_option(QE *qe, int key, qe_foreach_func_t func, void *arg);
/* Appends a copy of every option qe_foreach_option visits. */
void qe_copy_to_oh(QE *qe, yrp_oh_t *oh);
/* Writes the entry as one <qe> element. */
void queue_printxml(FILE *fp, QE *qe);

/* ---- order and lock ---------------------------------------------------- */

/* The order of connector queues (both arguments are QE pointers):
 * QPRIORITY, hold time, retry offset, id; 0 only for the same id. */
int queuecompare(const void *a, const void *b);
/* Non-zero when a comes in a later QPRIORITY than b: in queue order the
 * entries after b up to the first such one are held at least as long as
 * b (list_extractbyfunc_grouped). */
int queue_past_priority(const void *a, const void *b);
void qe_lock(QE *qe);
/* Releases the lock, then carries out op_after_unlock (not reset). */
void qe_unlock(QE *qe, connectorthread_t *ct);

/* ---- utilities --------------------------------------------------------- */

/* The data coding scheme to send for a message in charcode; -1 for NULL. */
int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode);
/* Files a received DCS: MSGCLASS, CHARCODE, ORIGINAL_DCS, ORIGINAL_CHARCODE. */
void qe_parsedcs(QE *qe, int dcs);
int charcode_other(int charcode, int text_charcode);
/* The entry as "key TAB value" lines for an external program. Text values
 * that carry a control character (a line break would forge further keys)
 * are left out, with a warning. */
void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *vbuf, const vbuf_t *sourceaddr,
              const vbuf_t *destaddr);
/* Loads a text queue file into the queues and deletes it: the number of
 * entries queued, 0 when it cannot be opened, -1 without line matcher. */
int queues_loadfile(const char *directory, const char *name, dirinfo_t *dirinfo);
/* At start: "queues.dat" of the install directory. */
void queues_load(void);
/* Empties one queue list (storing each entry first when flush is set);
 * stored copies stay. */
void queue_clear(connectorchild_t *cc, list_t *list, int flush);
/* What queue_clear_list receives: the instance whose connector the stored
 * copies belong to (may be NULL) and the flush flag. */
typedef struct queue_clear_arg_t {
  connectorchild_t *cc;
  int flush;
} queue_clear_arg_t;
/* Clears a per-user list and destroys it; arg is a queue_clear_arg_t. */
void queue_clear_list(list_t *list, void *arg);
/* Shutdown: every configured connector's queues and the orphan queue. */
void queues_flush(int flush);
/* Appends the semi-octet form of an alphanumeric address as hex text; the
 * address's bytes, up to its NUL, are taken as GSM 7-bit codes. */
void encode_alphanumeric_address(const char *addr, vbuf_t *dest);
/* The same for len GSM 7-bit codes, one per byte: code 0 is "@", a
 * character like any other, not an end. */
void encode_alphanumeric_address2(const char *gsm, int len, vbuf_t *dest);
/* The same for an address in ISO-8859-1, converted to the GSM default
 * alphabet first ("?" for a character it lacks). */
void encode_alphanumeric_latin1(const char *addr, vbuf_t *dest);

#ifdef __cplusplus
}
#endif

#endif
