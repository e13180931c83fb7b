/*
 * dlrtype.h - delivery-report records: one per message whose report is
 * awaited, keyed by the message's entry id.
 *
 * A record has one holder at a time: every look-up raises its reference
 * count `busy` and the holder gives it back with dlr_release; removal is
 * deferred to the last release. A parsed report (dlrinfo_t) belongs to the
 * matcher from the call of dlr_extract_and_send on.
 */
#ifndef QUZ_DLRTYPE_H
#define QUZ_DLRTYPE_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "yrp.h"
#include "queuetype.h"
#include "dynconf3.h"

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An address with its type of number and numbering plan. */
typedef struct typed_address_t {
  yrp_addrton_t ton;
  yrp_addrnpi_t npi;
  vbuf_t address;
} typed_address_t;

typedef int dlrvalue_t;

/* Bits of a report request value (the DLR option). */
#define DLRVALUE_FINAL 0x01        /* report final statuses */
#define DLRVALUE_INTERMEDIATE 0x02 /* report intermediate statuses */
#define DLRVALUE_FAKE 0x04         /* the gateway absorbs the report */
#define DLRVALUE_NO_DELIVERED 0x08 /* no DELIVERED report */
#define DLRVALUE_ONLY_DELIVERED 0x10 /* no report but DELIVERED */
#define DLRVALUE_NO_EXPIRY 0x20    /* dropped silently at expiry */

/* Bits of dlr_t.flags (stored with the record). */
#define DLR_FLAG_PERMANENT 0x0001  /* a final status was reported */
#define DLR_FLAG_FAKE 0x0002       /* reports are absorbed */
#define DLR_FLAG_EXPIRED 0x0004    /* the expiry report was produced */
#define DLR_FLAG_REPORTED 0x0008   /* at least one report was passed on */
#define DLR_FLAG_EXPSTATUS 0x00f0  /* status of the expiry report; 0: global */
#define DLR_FLAG_REMOVE 0x0100     /* remove at the last release */
#define DLR_FLAG_STORED 0x0200   /* a stored copy exists */
#define DLR_FLAG_MODIFIED 0x0800 /* changed since the last save */
#define DLR_FLAG_TC 0x1000       /* in the Tokyo Cabinet store */
#define DLR_FLAG_LEVELDB 0x2000  /* in the LevelDB store */
#define DLR_FLAG_HLR 0x4000        /* record of an HLR lookup */
#define DLR_FLAG_DEAD 0x8000       /* deleted before the next hop's id was known */

typedef struct dlr_t dlr_t;
typedef int dlr_callback_t(dlr_t *dlr, int status, void *data);

struct dlr_t {
  char *id;
  dlrvalue_t status;
  time_t created;
  time_t expires;
  time_t expired;
  time_t submitted;
  time_t donets;
  char *sourceaddr;
  typed_address_t *sourceaddrin;
  char *destaddr;
  typed_address_t *destaddrin;
  char *keyword;
  const char *keyword_without_0;
  char *keywordin;
  char *connectorname;
  char *route;
  char *xusername;
  char *dlraddress;
  char *dlrpid;
  int flags;
  int busy;
  void *callbackdata;
  dlr_callback_t *callback;
  char *pluginarg;
  char *filename;
  void *dirinfo;
  struct timeval delay;
  pbuf_t *parts;  /* char*, owned */
  yrp_oh_t options;
  char *remoteip;
};

typed_address_t *typed_address_create(void);
void typed_address_free(typed_address_t *address);

/* An empty record with both typed addresses. */
dlr_t *dlr_create(void);
void dlr_free(dlr_t *dlr);

/* 1 when a loaded record may be kept (not expired more than a day ago and
 * room in memory); else 0. */
int dlr_allow_load(dlr_t *dlr, time_t now);
/* Takes a loaded record into memory (freed when its id is already there). */
void dlr_cache_from_load(dlr_t *dlr);
/* Saves every record held in memory through the store front. */
int dlr_flush(int forced);
/* Re-indexes the record (the index owns it from then on) and, with
 * PERSISTDLRS, writes it to the store. */
int dlr_save(dlr_t *dlr);
typedef struct dirinfo_t dirinfo_t;
/* Reads one legacy spool file of a report record, takes the record over
 * and deletes the file (through its tree node) once the record is kept. */
int dlr_load(const char *path, dirinfo_t *node);
/* The record waiting for a next-hop id, taken out of the keyword map. */
dlr_t *dlr_extract_in_kwmap(void *arg, const char *keyword, int keywordlen);

typedef struct qe_t QE;
typedef struct _connectorchild connectorchild_t;
typedef struct _connector connector_t;

/* A driver's delayed answer to the operation that carried a report: the
 * instance, the answer record kept in the report's proxydata, and the
 * status found for the report. */
typedef void dlr_answer_response_t(connectorchild_t *cc, void *answer, yrp_status_t status);

/* The parsed incoming report (one per report; drivers fill it; the
 * matcher owns it from dlr_extract_and_send on and frees it). */
typedef struct dlrinfo_t {
  int messlen;
  yrp_status_t status;  /* already mapped to the message status codes */
  int bufferedstatus;   /* detail code of the next hop; -1 unset */
  int message_error;    /* protocol error (local reports) */
  int network_error;    /* -1 unset */
  int npdus;            /* PDUs the report covers; -1 unset */
  time_t sdate;         /* submit date the next hop reports; 0 unset */
  time_t ddate;         /* done date the next hop reports; 0 unset */
  time_t received_at;
  const char *mess;     /* the report's text as received */
  int *delayed;         /* the driver's own */
  QE *qe;               /* an entry the driver built for the report, if any */
  post_response_t *post_response; /* answers the next hop's report operation */
  dlr_answer_response_t *dlr_post_response; /* the driver's own; the matcher does not call it */
  void *proxydata;      /* data of post_response; kjo_free with the report */
  void *cc;             /* not read here */
  vbuf_t keyword;       /* the next hop's id of the message named by the report */
  vbuf_t err;           /* error text of the report */
  vbuf_t infotext;      /* free text of the report */
  vbuf_t mcc, mnc, msc, imsi;
  vbuf_t sourceaddr, destaddr; /* filled by dlr_extract_and_send */
  vbuf_t statustext;
  yrp_oh_t *oh;
  vbuf_t service_type;
  vbuf_t part_id;       /* our own entry id, when the report names it */
  /* A report a client injected (ALLOW_INJECT_DLR) rather than one from a
   * next hop: it may only match records of messages submitted by the
   * user it was injected as (injected_by; empty without a login). */
  int injected;
  vbuf_t injected_by;
} dlrinfo_t;

/* A new parsed report: status 0, bufferedstatus, network_error and npdus
 * -1, empty texts. dlrinfo_free frees the texts, proxydata and the report
 * (not qe, not oh); NULL allowed. */
dlrinfo_t *dlrinfo_create(void);
void dlrinfo_free(dlrinfo_t *info);

/* ---- records, references and look-ups ---- */

void typed_address_set(typed_address_t *obj, const char *addr, int ton, int npi);
/* Adds option key with the address to the entry; for SOURCEADDR and
 * DESTADDR also its TON and NPI options. */
void typed_address_set_qe(const typed_address_t *obj, QE *qe, int key);

/* Look-ups: the record held (busy raised) or NULL; give it back with
 * dlr_release. A record already held by another thread is not handed out. */
dlr_t *dlr_extractbyid(const char *id);
dlr_t *dlr_extractbyqe(QE *qe);
dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info);
/* Gives one reference back; the last release writes a changed record and
 * removes a record marked for removal. NULL allowed. */
void dlr_release(dlr_t *dlr);
/* Removes the record now, or at its last release while it is held. */
void dlr_remove(dlr_t *dlr);
/* (Re)indexes a record under its id and next-hop id. */
void dlr_cache(dlr_t *dlr);
/* Number of records not yet expired (what the limits compare with). */
int dlr_count(void);

/* Matches a parsed report to its record and sends the report on; takes
 * the report over in every case. 1 when it was matched (whether or not a
 * report was passed on), handed to DLR_FAILOVER, or held to be matched
 * again a little later (its record busy, or its next-hop id not known
 * yet); -1 when it was matched but the entry passing it on could not be
 * stored (the driver refuses the report: its record stays, to match it
 * when the next hop sends it again); else 0. id (may be NULL) receives
 * the report entry's id. */
typedef struct qeid_t qeid_t;
int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id);
/* Tries the held reports again and gives up those held long enough (they
 * then take the unmatched road); the main loop calls it every second. */
void dlr_retry_held(void);
/* The connector engine calls this when an instance's session ends: the
 * reports held for that instance are tried one last time and otherwise
 * given up, so none outlives its session. */
void dlr_clear_unmatched(connectorchild_t *cc);

/* ---- writes of records ---- */

/* With on set, the records this thread makes (dlr_add) or gives their
 * next hop's id (dlr_update) are not waited for one by one: they are
 * written, with whatever else is queued, at dlr_sync_held, which the
 * caller runs before anything may depend on them (the answers that
 * accept those messages, the deletes of the messages answered). Clearing
 * it syncs. A reader's burst holds them. */
void dlr_hold_syncs(int on);
void dlr_sync_held(void);

/* A record whose final report was passed on leaves the store only after
 * the report's own entry is stored: had its removal been written first
 * (by any thread's sync), a crash in between would leave neither, and the
 * report the next hop sends again, unanswered, would find no record.
 * While this thread holds removals (nested holds count), records it
 * removes leave the index at once and the store when the last hold ends,
 * or at dlr_release_removes, which a burst calls once its new entries are
 * stored: both queue the removals, which the next sync writes. */
void dlr_hold_removes(int on);
void dlr_release_removes(void);
/* The report entry made from the record of this id could not be stored
 * (its answer is refused): when this thread holds the record's removal,
 * the removal is taken back and the record returns to the index as it
 * was before that report, so that the report the next hop sends again
 * still finds it. */
void dlr_keep_held_record(const char *id);

/* ---- life cycle of records ---- */

/* Reads the global report settings (every configuration apply). */
void dlr_refresh(dynconf3_t *dc3);
/* The id under which the submitter knows the entry. */
const char *dlr_get_quz_id(QE *qe);
yrp_status_t dlr_get_expires_status(connector_t *connector);
/* Makes and indexes the record of an entry, returned held; NULL without
 * DESTADDR. */
dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, int value);
/* Records that a queued message wants a report (value: the request), or
 * refreshes the record it has; 0 on success, -1 without DESTADDR. */
int dlr_add(connectorchild_t *cc, QE *qe, int request);
/* Called when an entry that asks for a report goes to the next hop with
 * the addresses as sent: marks its record submitted, or makes a stand-in
 * (fake) record when it has none. */
int dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr,
                             const vbuf_t *destaddr);
/* The next hop's submit response gave its id for the entry. */
void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword);
/* 1 while new messages that want a report are accepted. */
int dlr_allow_new(void);
void dlr_checkexpire(void);
void dlr_expire_lists(void);
void dlr_expire(dlr_t *dlr);
void dlr_trim(void);

/* ---- emission ---- */

typedef struct dlr_response_t {
  dlr_t *dlr;
  int status;
} dlr_response_t;
dlr_response_t *dlr_response_create(dlr_t *dlr, int status);
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr,
              dlrinfo_t *info, qeid_t *id);
QE *dlr_createqe(connector_t *connector, dlr_t *dlr, yrp_status_t status);
void dlr_addroute(QE *qe, dlr_t *dlr);
int dlr_permanentstatus(int status);
int dlr_keepifneeded(dlr_t *dlr, int status);
void dlr_keep_or_remove(QE *qedlr, dlr_t *dlr, int status);
void dlr_post_response(connectorchild_t *cc, QE *qe, yrp_status_t status);
/* A local report for an entry that ends here with status. */
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errbuf);
void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, QE *qe);
void dlr_setsubmitted2(dlr_t *dlr, time_t ts);
void dlr_setdone2(dlr_t *dlr, time_t ts);

/* ---- delete, cancel and modify requests ---- */

typedef struct dlr_messageinfo_t {
  int flags;          /* 0x1: end the queued message as deleted when freed */
  time_t sent_at;
  char *id;
  char *keyword;
  dlr_t *dlr;         /* held, or NULL */
  void *cc;
  char *destaddr;
  char *sourceaddr;
  char *qeid_s;
} dlr_messageinfo_t;
#define DLR_MESSAGEINFO_DELETE 0x1

typedef struct kwentry_t kwentry_t;
dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *sourceaddr,
                                               const char *destaddr, const char *kw);
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry);
void dlr_messageinfo_free(void *info);
/* Requests act only on messages of the requesting session's user, unless
 * that user may delete any user's message. */
pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded);
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int addrton, int addrnpi);
void dlr_modify(connectorchild_t *cc, const char *source, const char *dest, const char *kw,
                int value);
void dlr_modify_status(connectorchild_t *cc, QE *qe, int wantdlr);
void dlr_setfakeforqe(connectorchild_t *cc, QE *qe, int fake);
void dlr_removeforqe(connectorchild_t *cc, QE *qe);
void dlr_delete_for_user(connectorthread_t *ct);

/* ---- start, store contract, legacy files, export and shutdown ---- */

/* dlr_init opens the store (non-zero stops the start-up); dlr_import loads
 * the stored records and the legacy files queued by the spool scan
 * (convert: write them into the store). */
int dlr_init(void);
int dlr_import(int convert);
void dlr_shutdown(void);
void dlr_export(FILE *fp);
typedef struct dlr_fileinfo_t {
  dirinfo_t *dir;
  char *path;
} dlr_fileinfo_t;
dlr_t *dlr_do_load(dlr_fileinfo_t *info);
void dlrs_load(void);
/* "%s/dlrs.dat" of the install directory, into buf. */
void dlr_getfilename(vbuf_t *buf);

#ifdef __cplusplus
}
#endif

#endif
