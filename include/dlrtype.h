/*
 * dlrtype.h - delivery-report records: one per message whose report is
 * awaited, keyed by the message's entry id.
 *
 * Only the record and what the stores call are declared so far; the report
 * index and the matching are still to come.
 */
#ifndef QUZ_DLRTYPE_H
#define QUZ_DLRTYPE_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "yrp.h"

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

/* Bits of dlr_t.flags that the stores set and read. */
#define DLR_FLAG_STORED 0x0200   /* a stored copy exists */
#define DLR_FLAG_MODIFIED 0x0800 /* changed since the last save */
#define DLR_FLAG_TC 0x1000       /* in the Tokyo Cabinet store */
#define DLR_FLAG_LEVELDB 0x2000  /* in the LevelDB store */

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
/* Caches and stores a record; the record is taken over. */
int dlr_save(dlr_t *dlr);
typedef struct dirinfo_t dirinfo_t;
/* Reads one legacy spool file of a report record, takes the record over
 * and deletes the file (through its tree node) once the record is kept. */
int dlr_load(const char *path, dirinfo_t *node);
/* The record waiting for a next-hop id, taken out of the keyword map. */
dlr_t *dlr_extract_in_kwmap(void *arg, const char *keyword, int keywordlen);

typedef struct qe_t QE;
typedef struct _connectorchild connectorchild_t;

/* The parsed incoming report: its first fields (the matcher owns it). */
typedef struct dlrinfo_t {
  int messlen;
  yrp_status_t status;  /* already mapped to the message status codes */
  int bufferedstatus;   /* detail code of the next hop; -1 unset */
  int message_error;
  int network_error;    /* -1 unset */
  int npdus;            /* PDUs the report covers; -1 unset */
  vbuf_t keyword;       /* the next hop's id of the message named by the report */
  vbuf_t err;           /* error text of the report */
  /* A report a client injected (ALLOW_INJECT_DLR) rather than one from a
   * next hop: it may only match records of messages submitted by the
   * user it was injected as (injected_by; empty without a login). */
  int injected;
  vbuf_t injected_by;
  vbuf_t part_id;       /* id of the received part the report is for */
} dlrinfo_t;

/* Records that a queued message wants a report (request: the report
 * request to record); 0 on success. */
int dlr_add(connectorchild_t *cc, QE *qe, int request);
/* Called when an entry that asks for a report goes to the next hop with
 * the addresses as sent: marks its record submitted, or makes a stand-in
 * record when it has none. */
int dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr,
                             const vbuf_t *destaddr);

/* A new parsed report: status 0, bufferedstatus, network_error and npdus
 * -1, empty texts. */
dlrinfo_t *dlrinfo_create(void);
/* Matches a parsed report to its record and sends the report on; takes
 * the report over in every case. Non-zero when it was matched and sent on
 * (or handed to DLR_FAILOVER); id (may be NULL) receives the report
 * entry's id. */
typedef struct qeid_t qeid_t;
int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id);

/* Life cycle of the report records: dlr_init opens the store (non-zero
 * stops the start-up); dlr_import loads the stored records and the legacy
 * files queued by the spool scan (convert: write them into the store);
 * dlr_checkexpire is the main loop's expiry pass. */
int dlr_init(void);
int dlr_import(int convert);
void dlr_checkexpire(void);
void dlr_shutdown(void);
void dlr_export(FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
