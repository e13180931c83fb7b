/*
 * connector_services.h - what the engine offers the protocol drivers and
 * the modules that handle one instance's traffic: flags and states of
 * connectors and instances, thread views, options, the event and PDU
 * logs, the intake of received messages, address rewriting and plugin
 * hooks, the send window and its outstanding operations, responses,
 * cutting entries into PDUs, retries and failures.
 *
 * A driver includes this part (and connector_driver.h for its table);
 * the records come with it.
 *
 * Every log line about an instance is written with CCLOG or one of its
 * variants defined here; no module defines a log macro of its own. The
 * intake's results are compared by their names (intake_result_t here,
 * the ADDQE_ results in queues.h), never as bare numbers.
 */
#ifndef QUZ_CONNECTOR_SERVICES_H
#define QUZ_CONNECTOR_SERVICES_H

#include "connector_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- flags and state ---- */

/* Aggregate state of the instances: BOUND 8, else CONNECTED 1, else IDLE 2
 * when all idle, else ERROR 3 when all failed, else DEAD 4 (also without
 * instances or for NULL); plus 0x10 on hold; plus 0x1000 when forced
 * closed, a plain IDLE then reading DEAD. */
#define CONNECTOR_STATE_HOLD 0x10
#define CONNECTOR_STATE_FORCED_CLOSED 0x1000

/* The one log line of an instance, for every module that logs about one:
 * "function: (name,instance) text" plus the line end, through the
 * instance's log filter, into its connector's log (rotation), at facility
 * + level (XF_GENERAL; XF_DLR and XF_SAT lines pass by their own levels).
 * An instance without a name is "<unknown>"; without an instance the line
 * passes at every level. No module defines its own log macro: the
 * variants below are the only ones, and the engine's lines about a whole
 * connector ("function: text") are CLOG in connector/registry/registry.h.
 *
 *   CCLOG_OPT_AT, CCLOG_OPT  for modules also reached without an instance
 *       (address pools, the MMS codecs): with one the line of CCLOG_AT;
 *       without one a plain line (xlog) that passes by the global levels,
 *       its name empty. CCLOG_OPT_AS writes it in the name of the function
 *       given, for a helper that logs its caller's lines.
 *   CCLOG_GLOBAL_AT  the same text passed by the global levels alone
 *       (xlog), whatever the instance's connector sets: the SMPP receipt
 *       reader's lines, which DLR_LOGLEVEL of the connector never held. */
static inline const char *connectorchild_label(const connectorchild_t *cc)
{
  return cc != NULL && cc->nameno != NULL ? cc->nameno : "<unknown>";
}
static inline const rotate_params_t *connectorchild_rotation(const connectorchild_t *cc)
{
  return cc != NULL && cc->connector != NULL ? &cc->connector->rotate_params : NULL;
}
#define CCLOG_AT(facility, cc, level, format, ...)                                                          \
  xlog_cb(connectorchild_logcheck, (cc), connectorchild_rotation(cc), (facility) + (level), "%s: %s " format "\n", \
          __func__, connectorchild_label(cc), ##__VA_ARGS__)
#define CCLOG(cc, level, format, ...) CCLOG_AT(XF_GENERAL, cc, level, format, ##__VA_ARGS__)
#define CCLOG_OPT_AS(func, facility, cc, level, format, ...)                                                \
  do {                                                                                                      \
    if ((cc) != NULL)                                                                                       \
      xlog_cb(connectorchild_logcheck, (cc), connectorchild_rotation(cc), (facility) + (level),             \
              "%s: %s " format "\n", func, connectorchild_label(cc), ##__VA_ARGS__);                         \
    else                                                                                                    \
      xlog((facility) + (level), "%s: %s " format "\n", func, "", ##__VA_ARGS__);                            \
  } while (0)
#define CCLOG_OPT_AT(facility, cc, level, format, ...)                                                      \
  CCLOG_OPT_AS(__func__, facility, cc, level, format, ##__VA_ARGS__)
#define CCLOG_OPT(cc, level, format, ...) CCLOG_OPT_AT(XF_GENERAL, cc, level, format, ##__VA_ARGS__)
#define CCLOG_GLOBAL_AT(facility, cc, level, format, ...)                                                   \
  xlog((facility) + (level), "%s: %s " format "\n", __func__, connectorchild_label(cc), ##__VA_ARGS__)

/* ---- instances ---- */

/* Processes one operation a driver's reader has read, under a profiling
 * record whose text is "operation " + opname, what process adds, " on "
 * and the instance's name. */
typedef void (*ct_process_t)(connectorthread_t *ct, void *op, vbuf_t *proftext);

/* How long a new connection keeps its instance before it must have logged
 * in to keep it while other clients wait. */
#define CC_LOGIN_GRACE_MS 1000

/* ---- event log ---- */
typedef struct logdata_t logdata_t;

/* ---- the engine's questions from the drivers ---- */
/* Calls one plugin's hook for the instance; the plugin's result code,
 * with its answer through response when it gave one. */
typedef struct pluginusage_t pluginusage_t;
typedef struct pluginresponse_t pluginresponse_t;

/* ---- intake of received and submitted messages ---- */
typedef struct qeid_t qeid_t;
/* Refusals of the intake, beside the ADDQE_ results (queues.h) of the
 * queueing it ends with; drivers turn them into their peer's error codes. */
typedef enum {
  INTAKE_OK = 0,
  INTAKE_DEST_REFUSED = 8,   /* destination address refused (as the flood filter's refusal) */
  INTAKE_SOURCE_REFUSED = 9, /* source address refused */
  INTAKE_PROXY_GONE = 10,    /* the proxy partner logged out or is disconnecting */
  INTAKE_FULL = 17,          /* no room: a wanted report cannot be kept */
  INTAKE_EXPIRED = 19        /* its validity period is already over */
} intake_result_t;

/* ---- event log, PDU log, address rewriting and plugin hooks ---- */
typedef struct dlrinfo_t dlrinfo_t;
typedef struct udh_t udh_t;
/* One PDU cut from an entry. */
struct qepdu_t {
  int charcode;     /* character code of msg after conversion */
  int seqno;        /* part number, from 1 */
  int dlr;          /* report request of this PDU (part 1 only) */
  QE *qe;           /* the owning entry (not owned) */
  udh_t *udh;       /* owned; NULL without a user data header */
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  vbuf_t msg;       /* the part's bytes, over msgbuf until it grows */
  int flags;        /* bit 0: the text came from MESSAGE_NOT_PERSISTED */
  char msgbuf[256];
};
/* Bits of an event record's flags. */
#define LOGDATA_OK 0x1
#define LOGDATA_ORPHANED 0x2
#define LOGDATA_DLR 0x4
#define LOGDATA_NOTIFICATION 0x8
#define LOGDATA_BEGIN 0x10
#define LOGDATA_END 0x20
#define LOGDATA_QUERY 0x40
#define LOGDATA_DELETE 0x80
#define LOGDATA_MODIFY 0x200

/* Plugin hooks of the engine (hook numbers of the plugin registry). */
enum {
  CONNECTOR_HOOK_BEFORE_RECEIVE = 1,
  CONNECTOR_HOOK_BEFORE_SEND = 2,
  CONNECTOR_HOOK_AFTER_SEND = 3,
  CONNECTOR_HOOK_AFTER_DLR = 4,
  CONNECTOR_HOOK_ROUTE = 5,
  CONNECTOR_HOOK_BEFORE_ROUTE = 6,
  CONNECTOR_HOOK_BEFORE_DLR = 8
};
/* ---- send window and outstanding operations ---- */
/* Bits of oppending_t.flags (set by the driver). */
#define OPPENDING_MESSAGE 0x1  /* carries a message: throttle and MSGDELAY */
#define OPPENDING_RESPONSE 0x2 /* expects a response: outstanding once written */
#define OPPENDING_ACTIVITY 0x4 /* counts as session activity (lastop) */
#define OPPENDING_PROXIED 0x8  /* written for a session-proxy partner */
#define OPPENDING_LOGIN 0x10
#define OPPENDING_LOGOUT 0x20
/* One encoded operation waiting to be written. */
typedef struct oppending_t {
  int flags;               /* OPPENDING_ bits */
  int trn;
  time_t timestamp;
  unsigned long operation; /* the driver's operation code */
  qepdu_t *qepdu;          /* owned; NULL for operations without an entry's PDU */
  vbuf_t vbuf;             /* the encoded bytes, over databuf until they grow */
  char databuf[512];
} oppending_t;
/* ---- retry schemes and failure handling ---- */
typedef struct message_t message_t;

#ifdef __cplusplus
}
#endif

#endif
