/*
 * connector.h - the connector engine: connectors and their instances.
 *
 * Only what the foundation, the message model, the daemon and the HTTP and
 * MIME layers call so far is declared here; the records are declared with
 * the fields read outside the engine so far, and the engine itself is still
 * to come.
 */
#ifndef QUZ_CONNECTOR_H
#define QUZ_CONNECTOR_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "xlog.h"
#include "mutex.h"
#include "tree.h"
#include "cond.h"
#include "backend.h"
#include "buff.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;
typedef struct list_t list_t;
typedef struct domaininfo_t domaininfo_t;
typedef struct accessuser_t accessuser_t;
typedef struct dynconf3_t dynconf3_t;
typedef struct qeid_t qeid_t;
typedef struct mapping_t mapping_t;
typedef struct sublist_t sublist_t;
typedef struct flood_t flood_t;

/* Variants of a protocol (connector_t.subprotocol). */
typedef enum {
  SUBPROTOCOL_DEFAULT = 0,
  SUBPROTOCOL_MOBILEWAY = 1,
  SUBPROTOCOL_SWAPCOM = 2,
  SUBPROTOCOL_TMOBILE = 3,
  SUBPROTOCOL_SMSCI = 4,
  SUBPROTOCOL_PPG = 5,
  SUBPROTOCOL_DYNAMIC = 6,
  SUBPROTOCOL_SYNIVERSE_HLR = 7,
  SUBPROTOCOL_TYNTEC_HLR = 8,
  SUBPROTOCOL_JSON = 9
} subprotocol_t;

/* Connector types. */
enum { CONNECTOR_TYPE_INCOMING = 1, CONNECTOR_TYPE_OUTGOING = 2 };

/* Connector flag bits read outside the engine: word 0 (`flags`). */
#define CONNF_MX 0x1               /* ADDRESS "MX": deliver by mail-exchanger look-up */
#define CONNF_PRESERVESAR 0x4
#define CONNF_CDMA 0x18
#define CONNF_USEDELTIME 0x8000    /* deferred delivery times are kept in the queue */
#define CONNF_HOLD 0x80000         /* on hold: nothing is sent */
#define CONNF_USESUBUNIT 0x2000000
#define CONNF_SYSTEM_OPTIONS 0x80000000u
/* Word 1 (`flags2`). */
#define CONNF2_USE_DCS4_FOR_8BIT 0x4
#define CONNF2_GONE 0x400          /* no longer configured */
#define CONNF2_SAVE_SMSCIDS_IN 0x800
#define CONNF2_SAVE_SMSCIDS 0x100000 /* SAVE_SMSCIDS and SAVE_SMSCIDS_OUT */
#define CONNF2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000
#define CONNF2_FORCED_CLOSED 0x2000000 /* closed by an operator */
#define CONNF2_AUTO_WINDOW 0x8000000 /* adaptive send window */
/* Word 2 (`flags3`). */
#define CONNF3_CSM 0x4             /* instances run the session state machine */
#define CONNF3_ENABLE_MESSAGEOPTION 0x10 /* message options into the route log */
#define CONNF3_ENABLE_MESSAGEBODY 0x4000 /* message body into the route log */

/* Bits of connectorchild_t.flags set by a bound client. */
#define CCF_ONE 0x1 /* send one message */
#define CCF_ALL 0x2 /* send all messages */

/* Flag bits read by the recoding, the job intake and the flood filter. */
#define CONNF_NOBINARYMAPPING 0x400       /* 8-bit bodies skip mapping and substitutions */
#define CONNF_NOUCS2MAPPING 0x800         /* UCS-2 and UTF-8 bodies likewise */
#define CONNF_ALLOWROUTE 0x800000         /* clients may set ROUTE, ROUTEDLR, XUSERNAME */
#define CONNF_AUTOMATICTONNPI 0x1000000   /* source TON/NPI by the kind of address */
#define CONNF_REJECT_EMPTY 0x8000000      /* refuse messages without a body */
#define CONNF2_CHARCODE_CONVERT 0x20
#define CONNF2_ALLOW_CUSTOM_OPTIONS_IN 0x800000
#define CONNF2_ALLOW_INJECT_DLR 0x20000000 /* clients may inject delivery reports */
#define CONNF2_DISABLE_UCS2_DOWNGRADE 0x40000000
#define CCF_CLOSE_AFTER_REPLIES 0x10       /* close once no replies are pending */

/* Type of number, numbering plan and address of one address setting; -1
 * and NULL mean "not set". */
typedef struct addressinfo_t {
  int ton;
  int npi;
  char *address;
} addressinfo_t;

/* Proxy states and proxy flags of an instance. */
enum { PROXY_FREE = 0, PROXY_CONNECTING = 1, PROXY_CONNECTED = 2, PROXY_SLAVE = 3 };
#define PROXYF_LOGIN_ANSWERED 0x20
#define PROXYF_LOGGED_OUT 0x80
#define PROXYF_DISCONNECTING 0x100

/* Wake-up events of an instance. */
enum { CC_EVENT_ENTRY_IN_QUEUE = 1 };

/* Events of the connector event log. */
enum {
  CONNECTOR_EVENT_LOGIN = 2,
  CONNECTOR_EVENT_SEND = 4,
  CONNECTOR_EVENT_RECEIVE = 5,
  CONNECTOR_EVENT_REJECT = 7,
  CONNECTOR_EVENT_EXPIRE = 10,
  CONNECTOR_EVENT_DELETE = 15
};

/* Driver slot called when an entry routed from an instance is queued. */
typedef void (*connector_func_update_id_t)(connectorchild_t *cc, connector_t *target, QE *qe);

/* A connector: the fields read outside the engine so far. */
struct _connector {
  char *name;                    /* names its logs connector.<name>, pdu.<name>, yoz.<name> */
  rotate_params_t rotate_params; /* its own ROTATELOGS; zeros when it has none */
  pbuf_t *urlhandlers;           /* http_pluginconfig_t of its URL handlers, or NULL */
  int type;                      /* CONNECTOR_TYPE_... */
  int protocol;                  /* PROTOCOL_ number */
  int subprotocol;               /* subprotocol_t */
  int idletimeout;               /* IDLETIMEOUT: seconds without traffic; 0 never */
  int mms_charcode;              /* MMS_TEXT_CHARSET: code of MMS text parts */
  int default_charcode_text_out; /* DEFAULT_CHARCODE_TEXT_OUT; INT_MIN unset */
  char *url;                     /* path of ADDRESS (HTTP and MMS connectors) */
  char *urlhost;                 /* host of ADDRESS */
  char *xauth;                   /* XAUTH, NULL when not given */
  char *authusername;            /* XAUTHUSERNAME */
  char *authpassword;            /* XAUTHPASSWORD */
  yrp_oh_t oh_default;           /* default message options */
  int flags;                     /* flag word 0, under flaglock */
  int flags2;                    /* flag word 1 */
  int flags3;                    /* flag word 2 */
  mutex_t *flaglock;
  int force_dcs;                 /* FORCE_DCS; -1 unset */
  int force_dcs_text;            /* FORCE_DCS_TEXT; -1 unset */
  int dcs_for_ia5;               /* DCS_FOR_IA5 (DCS_FOR_GSM7) */
  int dcs_for_latin1;            /* DCS_FOR_LATIN1 */
  list_t *unrouted;              /* entries not routed yet */
  tree_t *queues;                /* user-name key -> list_t of queued entries */
  mutex_t *queuelock;            /* guards queues */
  time_t expire_at;              /* earliest expiry of a queued entry; 0x7fffffff none */
  mutex_t *expire_at_lock;
  int64_t retry_offset;          /* handed out by connector_get_retry_offset */
  mutex_t *retry_offset_lock;
  int queue_size;                /* entries the store holds, recounted once a second */
  time_t recount_at;
  mutex_t *queuesizelock;
  char *copy_to;                 /* COPY_TO connector name, or NULL */
  char *subaddress;              /* destination of the mail dequeue, or NULL */
  connector_func_update_id_t func_update_id;
  pbuf_t *children;              /* connectorchild_t, by index */
  connectorchild_t *dummychild;  /* the session-less instance (number -1) */
  /* Text, character-code, validity and address-type settings read by the
   * recoding, the job intake and the flood filter. */
  int default_msgtype;           /* MSGTYPE of a submission without one */
  int default_charcode_text_in;  /* DEFAULT_CHARCODE_TEXT_IN; INT_MIN unset */
  int default_charcode_text_in_soft; /* code assumed for unmarked input; INT_MIN unset */
  int force_charcode;            /* FORCE_CHARCODE; INT_MIN unset */
  int supported_output_encodings; /* YRP_ENCODING_ bits it may send in */
  int default_vp;                /* DEFAULT_VP; INT_MIN unset */
  int force_vp;                  /* FORCE_VP; INT_MIN unset, -2 given empty */
  int max_vp;                    /* MAX_VP; negative unset */
  yrp_oh_t oh_forced;            /* forced message options */
  /* [0 default, 1 forced][0 source, 1 destination][0 incoming, 1 outgoing] */
  addressinfo_t addressinfo[2][2][2];
  /* AUTOMATICTONNPI: short-code TON, NPI; alphanumeric TON, NPI; default TON, NPI */
  int tonnpi_values[6];
  mapping_t *mapping;            /* MAPPING, or NULL */
  sublist_t *regexp_message;     /* REGEXP_MESSAGE, or NULL */
  sublist_t *regexp_keyword;     /* REGEXP_KEYWORD, or NULL */
  flood_t *flood_filter;         /* FLOOD, or NULL */
};

/* One instance of a connector: the fields read outside the engine so far. */
struct _connectorchild {
  connector_t *connector;
  int instance;                  /* -1 for the session-less instance */
  char *nameno;                  /* "(name,instance)", the label of its log lines */
  FaxData *FD;                   /* the connection of the current session */
  QE *qe;                        /* the entry being sent, under queuelock */
  mutex_t *queuelock;
  accessuser_t *au;              /* logged-in user, under userlock */
  vbuf_t username;               /* its name, under userlock */
  char *remoteip;                /* client address, NULL without a peer; under userlock */
  mutex_t *userlock;
  kjocond_t *cond;               /* its thread waits here for work */
  domaininfo_t *domaininfo;      /* the mail domain it currently sends to */
  int flags;                     /* CCF_ONE, CCF_ALL */
  int proxy_state;               /* PROXY_... */
  /* Non-zero from the start of a dequeue until it finds an entry or an
   * insertion wakes the instance for one (atomic; the states and the
   * wake-up rule are the queues', message/queues.cpp). */
  int queue_waiting;
  unsigned queue_wakeups;        /* wake-ups the queues gave it (atomic; a diagnostic count) */
};

/* The per-thread view of an instance handed to the drivers: the fields
 * read outside the engine so far. */
struct _connectorthread {
  int connector_flags[3];        /* copies of the connector's flag words */
  connectorchild_t *cc;
  struct timeval now;            /* set before each dequeue */
  struct timeval next;           /* now + 1 s; lowered to the next hold time */
};

/* Every connector (entries may be NULL), walked by index. The log
 * rotation walks it without a lock. */
extern pbuf_t *connectors;

/* Calls func(name, members, arg) once for every connector group. */
typedef void (*connectorgroup_func_t)(const vbuf_t *name, pbuf_t *members, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);
/* The connector group of that name; NULL when there is none or it is left
 * over from a refresh. */
typedef struct _connectorgroup connectorgroup_t;
connectorgroup_t *connectorgroup_get(const char *name);

/* Log checks given to xlog_cb: 1 when the connector's level (its report
 * level for facility 0x60 lines) admits the line; 1 for NULL. */
int connector_logcheck(const void *connector, int flags);
int connectorchild_logcheck(const void *cc, int flags);

/* The configured connector of that name, ignoring connectors flagged as
 * gone; NULL for an unknown or NULL name. */
connector_t *connector_getbyname(const char *name);
/* The connector's configured name; "" for NULL. */
const char *connector_getname(const connector_t *connector);

/* The engine's step after one entry was sent or failed. */
void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *text, int flags);
/* The report-request value for an outgoing message; also registers the
 * message for report matching. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);
/* PROTOCOLID for the entry: forced option, entry, connector default, defval. */
int connector_getprotocolid(connector_t *c, QE *qe, int defval);
/* Releases a session-proxy partner entry; NULL allowed. */
void proxyentryinfo_free(void *entryinfo);

/* ---- life cycle (daemon start-up and shutdown) ---- */
void connector_init(void);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
/* Asks every instance to close and waits for them (initiator left open). */
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
void connector_shutdown(void);
void connectors_clear(void);
void connectorgroups_cleanup(void);
/* Verifies the access users of every live connector. */
void connector_verifyall(void);
/* Moves the queues of connectors that are no longer configured. */
void connector_reroute_if_needed(void);
/* Calls func(instance, arg) for every instance of every live connector. */
typedef void (*connector_foreach_func_t)(connectorchild_t *cc, void *arg);
void connector_foreach(connector_foreach_func_t func, void *arg);
/* The connector-state store; 0, or -1 when it cannot be opened. */
int connectorstate_init(backend_t backend);
void connectorstate_shutdown(void);

/* ---- look-ups and instance state ---- */
connectorchild_t *connector_getchild(connector_t *connector, int index);
connectorchild_t *connector_getdummychild(connector_t *connector);
/* Flag word 0, 1 or 2 under flaglock; 0 for NULL. */
int connector_getflags(connector_t *connector, int index);
/* The three words at once (zeros for NULL). */
void connector_get_all_flags(connector_t *connector, int flags[3]);
/* Aggregate state of the instances in the thread-state numbering. */
int connector_getstate(connector_t *connector);
int cc_getproxystate(connectorchild_t *cc);
int cc_getproxyflags(connectorchild_t *cc);
/* The instance's first proxy partner, or NULL. */
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
/* The instance's CCF_ flags; cc_clearflags clears bits of them. */
int cc_getflags(connectorchild_t *cc);
void cc_clearflags(connectorchild_t *cc, int bits);
void cc_wakeup(connectorchild_t *cc, int event);
void connector_wakeup(connector_t *connector, int event);
void cc_windowsize_init(connectorchild_t *cc, int flags);
/* Appends (as new strings) the other remote addresses from which the
 * instance's user has sessions on the connector. */
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list);
/* The instance's logged-in user name into buffer (incoming connectors). */
void connector_get_username(connectorchild_t *cc, vbuf_t *buffer);

/* The connector's default option value for a key (text), or NULL. */
const char *connector_option_get(connector_t *connector, int key);
/* 1 when the connector authenticates with HTTP Basic: XAUTH is set and
 * empty or "basic" (any case). */
int connector_uses_xauth(const connector_t *connector);
/* Parks the calling thread while a reload pauses the instance; 1 when it
 * was parked and has resumed, 0 when nothing was asked. */
int connector_checkrefresh(connectorchild_t *cc, int isreader);
/* A successful read: clears the instance's unconfirmed mark and its count
 * of failed connects. */
void connector_readok(connectorchild_t *cc);

/* ---- PDU log ---- */
/* Where the instance's PDUs go: bit 1 its PDU log file, bit 2 the PDU log
 * table; 0 for none. */
int connector_logpdu(connectorchild_t *cc);
/* One row of the PDU log table. */
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);

/* ---- entries ---- */
/* The routing decision on behalf of the connector's session-less
 * instance; the target or NULL. */
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);
/* Retries or terminates a failed entry by the connector's retry scheme. */
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event,
                                  int eventflags, int status, const char *text);

/* ---- event log ---- */
typedef struct logdata_t logdata_t;
logdata_t *logdata_create1(int flags, int status);
/* Writes one event line for the entry; takes the record over. */
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data);
/* Checks the connector's queue-size notifiers. */
void notify_queue_size(connectorchild_t *cc);
/* Writes one event line and takes the record over. */
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data);
/* A new event record with a reason text (not copied; empty counts as none). */
logdata_t *logdata_create2(int flags, int errcode, const char *reason);

/* ---- names, options and the engine's questions to the drivers ---- */
/* "NONE", "YRP", ... by protocol number; NULL beyond the table. */
const char *connector_getprotocolstr(int protocol);
/* "CONN", "IDLE", "ERROR", "DEAD", "BOUND"; "" for the other states. */
const char *connector_getstatestr(int state);
/* "IN" for 1, "OUT" for 2, "UNK" otherwise. */
const char *connector_gettypestr(int type);
/* The connector's name, NULL for NULL. */
const char *connector_name(const connector_t *connector);
/* The default option's text and length (0 when absent), or NULL. */
const char *connector_option_get2(connector_t *connector, int key, int *len);
/* The default option as an integer; defval when absent. */
int connector_option_getint(connector_t *connector, int key, int defval);
/* The stop test handed to connects and TLS handshakes (argument: the
 * instance); non-zero once the instance has been asked to stop. */
int connector_shouldterminate(void *cc);
/* The parking point of instance threads during a reload: 1 when the
 * thread was parked and has resumed, 0 when nothing was asked. */
int connector_checkrefresh(connectorchild_t *cc, int isreader);
/* Resets what a reload re-reads; with everything set it frees the record. */
void connector_clear(connector_t *connector, int everything);
/* Calls one plugin's hook for the instance; the plugin's result code,
 * with its answer through response when it gave one. */
typedef struct pluginusage_t pluginusage_t;
typedef struct pluginresponse_t pluginresponse_t;
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int hook, QE *qe,
                                 pluginresponse_t **response);
/* Frees a connector's proxy setting with its entries. */
typedef struct proxyconfig_t proxyconfig_t;
void proxy_clear(proxyconfig_t *proxy);

/* ---- intake of received and submitted messages ---- */
/* A new entry for a message received on the instance, stamped now. */
QE *connector_createqe(connectorchild_t *cc);
/* Checks, routes and queues a received entry, which it takes over; 0 with
 * the entry's id in id (may be NULL), else the refusal code. */
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id);
/* Rewrites and checks the received addresses and stores them in the
 * entry: 0, 8 (destination), 9 (source) or an address-pool code; *forced
 * (may be NULL) is set when the connector or user forced the source. */
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced);
/* The character code a text names; negative (logged) when unknown. */
int connector_parse_charcode(connector_t *connector, const char *key, const char *text);
/* 1 when the instance's user holds every bit of mask, else 0. */
int connector_havepermission(connectorchild_t *cc, int mask);
/* Calls hook `call` of every plugin of the connector (1 checks a received
 * message): 0 when all accept, else the refusal (negative for a failure). */
int connector_plugin(connectorchild_t *cc, int call, QE *qe, pluginresponse_t **response);
/* ORs bits into the instance's flags (CCF_CLOSE_AFTER_REPLIES asks the
 * session to end). */
void cc_setflags(connectorchild_t *cc, int bits);
/* Tells the connector's flood notifiers that a message to destination was
 * refused. */
void notify_flood(connectorchild_t *cc, const char *destination);

#ifdef __cplusplus
}
#endif

#endif
