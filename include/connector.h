/*
 * connector.h - the connector engine: connectors, their instances and the
 * per-thread views of the instances handed to the protocol drivers.
 *
 * A connector (`connector_t`) is one CONNECTOR section of the
 * configuration: a direction, a protocol, an endpoint, limits, rules and
 * queues. It owns a fixed number of instances (`connectorchild_t`), each a
 * session slot served by one worker thread; every thread that works on an
 * instance sees it through its own `connectorthread_t`, refreshed once per
 * loop pass. Connectors live in the registry (`connectors` in creation
 * order, a name trie for look-ups) from their first configuration until
 * shutdown; a connector that leaves the configuration is only marked gone.
 *
 * Locks: a connector's `childlock` may be held while instance locks are
 * taken, never the other way round. `flaglock`, `registerlock` and the
 * instance's `threadlock`, `queuelock`, `trnlock` and `userlock` are leaf
 * locks held for a few field accesses; nothing is logged under them.
 */
#ifndef QUZ_CONNECTOR_H
#define QUZ_CONNECTOR_H

#include <sys/time.h>

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "xlog.h"
#include "mutex.h"
#include "tree.h"
#include "cond.h"
#include "backend.h"
#include "tcp.h"
#include "threadtype.h"
#include "yrp.h"
#include "deadline.h"
#include "refcount.h"
#include "dllout.h"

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
typedef struct accessuserholder_t accessuserholder_t;
typedef struct dynconf3_t dynconf3_t;
typedef struct conf_section_t conf_section_t;
typedef struct url_t url_t;
typedef struct sslinfo_t sslinfo_t;
typedef struct FaxData FaxData;
typedef struct error_filter_t error_filter_t;
typedef struct map_t map_t;
typedef struct acl_t acl_t;
typedef struct flood_t flood_t;
typedef struct filterlist_t filterlist_t;
typedef struct routelist_t routelist_t;
typedef struct satpool_t satpool_t;
typedef struct mapping_t mapping_t;
typedef struct sublist_t sublist_t;
typedef struct throttle_t throttle_t;
typedef struct qstats_t qstats_t;
typedef struct csm_t csm_t;
typedef struct windowsize_t windowsize_t;
typedef struct http_pluginconfig_t http_pluginconfig_t;
typedef struct qepdu_t qepdu_t;
struct pcre2_real_code_8;

/* ---- enumerations (logged and compared numerically) ---- */

/* Thread state of an instance and of its reader (the thread layer's
 * numbering: NULL 0, CONNECTED 1, IDLE 2, ERROR 3, DEAD 4, BOUND 8). */
typedef kjothreadstate_t thread_state_t;

typedef enum {
  BINDTYPE_INVALID = 0,
  BINDTYPE_TX = 1,
  BINDTYPE_RX = 2,
  BINDTYPE_TRX = 3,
  BINDTYPE_FORCE_INT = 0x7fffffff
} bindtype_t;

/* Events of the connector event log and of recorded failures. */
typedef enum {
  CONNECTOR_EVENT_CONNECT = 0,
  CONNECTOR_EVENT_DISCONNECT = 1,
  CONNECTOR_EVENT_LOGIN = 2,
  CONNECTOR_EVENT_LOGOUT = 3,
  CONNECTOR_EVENT_SEND = 4,
  CONNECTOR_EVENT_RECEIVE = 5,
  CONNECTOR_EVENT_TRUNCATE = 6,
  CONNECTOR_EVENT_REJECT = 7,
  CONNECTOR_EVENT_EXECFAIL = 8,
  CONNECTOR_EVENT_MAXFAIL = 9,
  CONNECTOR_EVENT_EXPIRE = 10,
  CONNECTOR_EVENT_FILTER = 11,
  CONNECTOR_EVENT_PLUGIN = 12,
  CONNECTOR_EVENT_PACKET = 13,
  CONNECTOR_EVENT_QUERY = 14,
  CONNECTOR_EVENT_DELETE = 15
} connector_event_t;

/* Pairing of an instance with a session-proxy partner. */
typedef enum { PROXY_FREE = 0, PROXY_CONNECTING = 1, PROXY_CONNECTED = 2, PROXY_SLAVE = 3 } proxy_state_t;
#define PROXYF_LOGIN_ANSWERED 0x20
#define PROXYF_LOGGED_OUT 0x80
#define PROXYF_DISCONNECTING 0x100

/* Connector direction (`type`). */
enum { CONNECTOR_TYPE_INCOMING = 1, CONNECTOR_TYPE_OUTGOING = 2 };
/* Transport (`conntype`). */
enum { CONNTYPE_TCP = 1, CONNTYPE_SERIAL = 2 };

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

/* LONGMODE and DEFAULT_MSGTYPE values. */
enum { LONGMODE_TRUNCATE = 0, LONGMODE_REJECT = 1 };

/* Wake-up event of an instance: an entry was queued (the session state
 * machine's ENTRY_IN_QUEUE). */
enum { CC_EVENT_ENTRY_IN_QUEUE = 1 };

/* "Absent" of the integer option look-ups. */
#define CONNECTOR_OPTION_ABSENT ((int)0x80000000)

/* ---- instance flags (connectorchild_t.flags, under threadlock) ---- */
#define CCF_ONE 0x0001                 /* deliver one waiting message now */
#define CCF_ALL 0x0002                 /* deliver all waiting messages */
#define CCF_BOUNCE 0x0004              /* close the session and start over */
#define CCF_ABORT 0x0008               /* abort blocked I/O */
#define CCF_CLOSE_AFTER_REPLIES 0x0010 /* close once no replies are pending */
#define CCF_RELOAD_PAUSED 0x0020       /* paused by a configuration reload */
#define CCF_UNCONFIRMED 0x0040         /* connected, nothing read successfully yet */
#define CCF_CLOSING 0x0080             /* the state machine is closing the session */
#define CCF_READER_FAILED 0x0100       /* the reader recorded a failure */
#define CCF_ACCEPT_WAIT 0x0200         /* waiting for the connector's accept lock */
#define CCF_TERMINATE 0x0400           /* the instance must end */
#define CCF_PARK_WRITER 0x0800         /* a reload asks the instance thread to park */
#define CCF_PARK_READER 0x1000         /* a reload asks the reader thread to park */
#define CCF_WRITER_PARKED 0x2000       /* the instance thread is parked */
#define CCF_READER_PARKED 0x4000       /* the reader thread is parked */
#define CCF_DRAIN 0x8000               /* the server stops: nothing new, answers awaited, then logout */

/* ---- connector flag words (under flaglock) ---- */
/* Word 0, `flags`. */
#define CONNF_MX 0x1 /* ADDRESS "MX": deliver by mail-exchanger look-up */
#define CONNF_IGNOREMAXTOTALQUEUESIZE 0x2
#define CONNF_PRESERVESAR 0x4
#define CONNF_UDHVIAOPTIONAL 0x8
#define CONNF_CDMA 0x18
#define CONNF_SUPPRESS_QUZHEADERS 0x20
#define CONNF_MTBILLING 0x40
#define CONNF_NOUSERMESSAGEREFERENCE 0x80
#define CONNF_DLRIGNOREKEYWORD 0x100
#define CONNF_STATIC 0x200
#define CONNF_NOBINARYMAPPING 0x400
#define CONNF_NOUCS2MAPPING 0x800
#define CONNF_USESENDER 0x1000
#define CONNF_USESUBJECT 0x2000
#define CONNF_USEPRIORITY 0x4000
#define CONNF_USEDELTIME 0x8000 /* no deferred delivery times to the peer */
#define CONNF_NODLR 0x10000
#define CONNF_CMR 0x20000
#define CONNF_FORCECLOSE 0x40000
#define CONNF_HOLD 0x80000 /* on hold: nothing is sent; survives a reload */
#define CONNF_GSMNOSCA 0x100000
#define CONNF_PDULOG 0x200000
#define CONNF_HEXID 0x400000
#define CONNF_ALLOWROUTE 0x800000
#define CONNF_AUTOMATICTONNPI 0x1000000
#define CONNF_USESUBUNIT 0x2000000
#define CONNF_SOURCEADDR_GSM 0x4000000
#define CONNF_REJECT_EMPTY 0x8000000
#define CONNF_REVDLR 0x10000000
#define CONNF_REVDLR_IN 0x20000000
#define CONNF_DSN 0x40000000
#define CONNF_SYSTEM_OPTIONS ((int)0x80000000u)
/* Word 1, `flags2`. */
#define CONNF2_USE_RESPONSE 0x1
#define CONNF2_DLR_ERR_HEX 0x2
#define CONNF2_USE_DCS4_FOR_8BIT 0x4
#define CONNF2_RELATIVE_VP 0x8
#define CONNF2_NOCHARGEFAILED 0x10
#define CONNF2_CHARCODE_CONVERT 0x20
#define CONNF2_HEXID_SET 0x40        /* HEXID given, or implied by an old SMPP version */
#define CONNF2_ROUTE_WORKER 0x80     /* a plugin routes before queueing: routing threads */
#define CONNF2_MERGE 0x100
#define CONNF2_SPLIT 0x200
#define CONNF2_GONE 0x400            /* no longer configured */
#define CONNF2_SAVE_SMSCIDS_IN 0x800
#define CONNF2_ACISIONMODE 0x1000
#define CONNF2_PRE_SPLIT 0x2000
#define CONNF2_CDMA_NO_PORTS 0x4000
#define CONNF2_DLR_SUPPORT 0x8000
#define CONNF2_FAILOVER_ALL_TO_SELF 0x10000
#define CONNF2_INTERFACEVERSION 0x40000 /* INTERFACEVERSION given */
#define CONNF2_SET_DLR_TEXT 0x80000
#define CONNF2_SAVE_SMSCIDS 0x100000 /* SAVE_SMSCIDS and SAVE_SMSCIDS_OUT */
#define CONNF2_SUPPRESS_FAKE_DLR 0x200000
#define CONNF2_SOURCEADDR_IN_DLR 0x400000
#define CONNF2_ALLOW_CUSTOM_OPTIONS_IN 0x800000
#define CONNF2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000
#define CONNF2_FORCED_CLOSED 0x2000000 /* closed by an operator; survives a reload */
#define CONNF2_PDULOGDB 0x4000000
#define CONNF2_AUTO_WINDOW 0x8000000 /* adaptive send window */
#define CONNF2_REROUTE_ON_FAIL 0x10000000
#define CONNF2_ALLOW_INJECT_DLR 0x20000000
#define CONNF2_DISABLE_UCS2_DOWNGRADE 0x40000000
#define CONNF2_DLR_IGNORE_RECEIPTED_MESSAGE_ID ((int)0x80000000u)
/* Word 2, `flags3`. */
#define CONNF3_CHARGE_SENT_PDUS 0x1
#define CONNF3_CSM 0x4 /* instances run the session state machine */
#define CONNF3_DLL_IGNORE_TRANSPORT_STATUS 0x8
#define CONNF3_ENABLE_MESSAGEOPTION 0x10 /* message options into the route log */
#define CONNF3_GSMNOSCA_IN 0x20
#define CONNF3_ALLOW_QPRIORITY 0x40
#define CONNF3_NO_DISCONNECT_ON_EXPIRE 0x100
#define CONNF3_MERGE_IN 0x200
#define CONNF3_DLR_TO_SAME_IP 0x400
#define CONNF3_CACHE_USER_READS 0x800
#define CONNF3_BATCH_USER_UPDATES 0x1000
#define CONNF3_ALLOW_MULTIPLE_RECIPIENTS 0x2000
#define CONNF3_ENABLE_MESSAGEBODY 0x4000 /* message body into the route log */
#define CONNF3_ENABLE_UCS2_UPGRADE 0x8000
#define CONNF3_RELATIVE_DELTIME 0x10000
#define CONNF3_LOG_NAMES 0x20000
#define CONNF3_SMTP_TLS 0x40000      /* implicit TLS (SMTP port 465); survives a reload */
#define CONNF3_SMTP_STARTTLS 0x80000 /* STARTTLS (SMTP port 587); survives a reload */
#define CONNF3_SMTP_AUTH_IN_CLEAR 0x100000 /* PLAIN/LOGIN without TLS although TLS=ALLOW */

/* ---- protocol-driver slots ----
 * Each protocol fills the slots it has once, when the connector is first
 * created; an empty slot means the protocol has no such operation. */
typedef int (*connector_func_keepalive_t)(connectorthread_t *ct);
typedef int (*connector_func_login_t)(connectorthread_t *ct, QE *qe);
typedef int (*connector_func_logout_t)(connectorthread_t *ct);
typedef void (*connector_func_pollreceive_t)(connectorthread_t *ct, void *arg);
typedef int (*connector_func_readoperation_t)(connectorthread_t *ct, void *deadline);
typedef int (*connector_func_send_t)(connectorthread_t *ct, qepdu_t *pdu);
typedef void (*connector_func_clear_trn_t)(connectorchild_t *cc, int trn);
typedef void (*connector_func_trninfo_free_t)(connectorchild_t *cc);
typedef void (*connector_func_trninfo_init_t)(connectorchild_t *cc);
typedef void (*connector_func_update_id_t)(connectorchild_t *cc, connector_t *target, QE *qe);
typedef void (*connector_func_update_retries_t)(connectorchild_t *cc, int level, int command, int status);
/* The retry decision a func_update_retries slot may change: bits of the
 * instance's `retryflags` (also those of RETRYSCHEME rows), and the levels
 * of a failure. */
#define RETRYFLAG_RETRY 0x1        /* requeue the entry for another try */
#define RETRYFLAG_PAUSE_DOMAIN 0x2 /* pause the instance's mail domain */
#define RETRYFLAG_CONNFAIL 0x4     /* treat the session as failed */
enum { RETRY_LEVEL_CONNECTION = 0, RETRY_LEVEL_MESSAGE = 1 };
/* A connection refused before any instance took it (every instance was
 * busy): answers what the client sent first (bytes as read, len of them)
 * with the protocol's refusal on fd. The caller closes fd. */
typedef void (*connector_func_refuse_t)(int fd, const unsigned char *bytes, size_t len);

/* The driver operations of a driver-library connector (PROTOCOL "DLL"),
 * filled by the library loader: dllout.h. */
#define PROTODRIVER_FLAG_OWN_TRANSPORT DLL_DRIVER_OWN_TRANSPORT
#define PROTODRIVER_FLAG_NOLOG DLL_DRIVER_NOLOG

protodriver_t *protodriver_create(void);
void protodriver_free(protodriver_t *driver);

/* ---- records of the configuration ---- */

/* One typed address rule: TON and NPI (-1 not set) and an address text
 * (NULL not set). */
typedef struct addressinfo_t {
  int ton;
  int npi;
  char *address;
} addressinfo_t;
/* Indices of connector_t.addressinfo[kind][side][direction]. */
enum { ADDR_DEFAULT = 0, ADDR_FORCED = 1 };
enum { ADDR_SOURCE = 0, ADDR_DEST = 1 };
enum { ADDR_IN = 0, ADDR_OUT = 1 };

/* One prefix replacement. */
typedef struct replace_t {
  vbuf_t oldstr; /* the prefix matched; may be empty */
  vbuf_t newstr; /* its replacement */
} replace_t;

/* PROXY and PROXYRAW targets. */
#define PROXYCONFIG_LB 0x2     /* load balancing ("/LB") */
#define PROXYCONFIG_MANY 0x4   /* several targets without load balancing */
#define PROXYCONFIG_RAW 0x8    /* raw relaying (PROXYRAW) */
#define PROXYCONFIG_MULTI 0x10 /* "/MULTI" */
typedef struct proxyentry_t {
  char *name;             /* the target connector's name */
  connector_t *connector; /* filled when first resolved; NULL after parsing */
} proxyentry_t;
typedef struct proxyconfig_t {
  int next;        /* round-robin position */
  int flags;       /* PROXYCONFIG_ bits */
  mutex_t *lock;
  pbuf_t *entries; /* proxyentry_t, released with proxyentry_free */
} proxyconfig_t;

/* One proxy partner of an instance. */
typedef struct proxyentryinfo_t {
  connector_t *connector;
  int instance;
} proxyentryinfo_t;

/* An instance's pairing with its proxy partners. */
typedef struct proxyinfo_t {
  int flags;       /* PROXYF_ bits and the configuration's 0x18 bits */
  int current;     /* index of the partner used last; -1 none */
  mutex_t *lock;
  pbuf_t *entries; /* proxyentryinfo_t, released with proxyentryinfo_free */
  void *trnmap;    /* relayed transaction numbers (the session proxy's) */
  QE *login_qe;
  int login_trn;   /* the client's login and logout transaction numbers */
  int logout_trn;
  mutex_t *flaglock; /* guards flags */
  /* The driver's answers to the client: login and logout (the answer or
   * NULL, and the client's transaction number), and an error answer for a
   * relayed operation whose partner went away. */
  void (*post_login_response)(connectorchild_t *cc, QE *qe, int trn);
  void (*post_logout_response)(connectorchild_t *cc, QE *qe, int trn);
  void (*post_error_response)(connectorchild_t *cc, int trn);
} proxyinfo_t;
proxyinfo_t *proxyinfo_create(int flags);
void proxyinfo_free(proxyinfo_t *info);

/* The instance snapshot given to plugins. */
typedef struct connectorinfo_t {
  int instance;
  int loglevel;
  char *name;
  vbuf_t username; /* default option USERNAME */
  vbuf_t password; /* default option PASSWORD */
} connectorinfo_t;

/* ---- the connector ---- */
struct _connector {
  /* identity and registry */
  char *name;                    /* the registry key; names connector.<name>, pdu.<name>, yoz.<name> */
  int type;                      /* CONNECTOR_TYPE_...; 0 for a connector without instances or TYPE */
  int protocol;                  /* protocol_t */
  int subprotocol;               /* subprotocol_t */
  int conntype;                  /* CONNTYPE_TCP or CONNTYPE_SERIAL */
  time_t refreshat;              /* time of the last configuration pass */

  /* flag words, read through connector_getflags */
  int flags;
  int flags2;
  int flags3;
  mutex_t *flaglock;

  /* instances */
  int instances;                 /* configured number */
  int current_instances;         /* highest used slot plus one, under childlock */
  int persistent_instances;      /* instances below this keep their sessions up */
  int inuse;                     /* instances counted as in use, under registerlock */
  int maxinuse;                  /* peak of inuse */
  pbuf_t *children;              /* connectorchild_t by instance number; NULL slots free */
  pbuf_t *deathrow;              /* ended instances, destroyed at shutdown */
  connectorchild_t *dummychild;  /* the session-less instance (number -1) */
  mutex_t *childlock;            /* guards children and deathrow */
  mutex_t *registerlock;         /* guards inuse and maxinuse (spin lock) */
  mutex_t *lock;                 /* serialises the accept step of incoming instances */

  /* logging */
  int loglevel;                  /* LOGLEVEL */
  int dlr_loglevel;              /* DLR_LOGLEVEL */
  rotate_params_t rotate_params; /* its own ROTATELOGS; zeros when it has none */
  int logdb_mask;                /* events also written to the event-log table */
  int logmessage;                /* LOGMESSAGE */
  mutex_t *loglock;

  /* session and window */
  int default_vp;                /* DEFAULT_VP; CONNECTOR_OPTION_ABSENT not set */
  int force_vp;                  /* FORCE_VP; CONNECTOR_OPTION_ABSENT not set, -2 removes */
  int max_vp;                    /* MAX_VP; negative not set */
  int delayfirstmessage;         /* seconds after the session start */
  int error_limit_interval;      /* ERROR_LIMIT, both positive: an error filter per instance */
  int error_limit_maxcount;
  int first_trn;                 /* first transaction number of a session */
  int idletimeout;               /* seconds without traffic; 0 never */
  int logintimeout;              /* incoming: seconds from accept to a login; 0 never */
  int keepalive;                 /* seconds between keep-alives; 0 none */
  int maxfailedconnects;
  int maxfailedsleep;
  int mode;                      /* MODE: 1 TX, 2 RX, 3 TRX */
  int msgdelay;                  /* milliseconds after each sent message */
  int opsentexpires;             /* seconds an outstanding operation may wait */
  int opsmaxexpired;
  int opsmaxoutstanding;         /* send window */
  int opsmaxpending;
  int opsmaxpersession;
  int pollreceive;               /* seconds between receive polls; 0 none */
  int retrytime;                 /* seconds; default hold delay after a failure */
  int qemaxtries;                /* MAXTRIES */
  int simulate;                  /* 1: instances act as bound without a connection */
  int tls;                       /* STARTTLS mode of SMTP: 0 off, 1 allow, 2 force */
  int waitbeforeconnect;         /* tenths of a second */
  int waitdelay;                 /* tenths of a second */
  int messages_per_request;      /* MESSAGES_PER_REQUEST */
  int interfaceversion;          /* SMPP interface version (decimal) */
  char *interfaceversion_str;    /* MM7 interface version */
  struct timeval holduntil;      /* nothing before this time (under reroutelock) */

  /* endpoint and transport */
  char *url;                     /* target or listening address as configured; HTTP: its path */
  char *urlhost;                 /* host of ADDRESS (HTTP and MMS protocols) */
  char *address;                 /* program path of a ZUO connector */
  char *subaddress;              /* SMTP SUBADDRESS, or NULL */
  url_t *full_url;               /* the parsed ADDRESS with its alternatives */
  char *modem;                   /* device below "/dev/" for a serial line */
  int modem_bps;
  char *initstring;              /* INITSTRING */
  char *waitfor;                 /* text the peer must send after connecting */
  vbuf_t prompt;                 /* written to every accepted connection */
  fdinfo_t fd;                   /* listening sockets of an incoming TCP connector */
  /* Connections accepted while every instance is busy, and the thread
   * that takes and refuses them (connector_listen.cpp); NULL until the
   * listeners first open. */
  struct listen_overflow *overflow;
  sslinfo_t *sslinfo;            /* TLS context, NULL without TLS */

  /* authentication and access */
  char *xauth;                   /* HTTP or SMTP authentication mechanism */
  char *authusername;            /* XAUTHUSERNAME */
  char *authpassword;            /* XAUTHPASSWORD */
  char *password_parameter;      /* PASSWORD_PARAMETER: the password's name in a SWAPCOM query */
  accessuserholder_t *auh;       /* the connector's users */
  pbuf_t *aah;                   /* IP access list (ACCESS) */
  acl_t *aclblack;               /* BLACKLIST */
  acl_t *aclwhite;               /* WHITELIST */
  filterlist_t *charges;         /* CHARGES */
  flood_t *flood_filter;         /* FLOOD */
  char *vasid;                   /* MM7 VASID */
  char *vaspid;                  /* MM7 VASPID */
  char *wap_mackey;              /* WAP_MACKEY: key of provisioning MACs; NULL: the built-in one */
  char *dbprofile_name;          /* DBPROFILE */
  pbuf_t *localdomains;          /* LOCALDOMAINS texts */
  pbuf_t *localips;              /* LOCALIPS access list */

  /* options */
  yrp_oh_t oh_default;           /* default message options */
  yrp_oh_t oh_forced;            /* forced message options */
  vbuf_t default_protocolid;     /* DEFAULT_PROTOCOLID, served as option PROTOCOLID */
  vbuf_t force_protocolid;       /* FORCE_PROTOCOLID */
  vbuf_t route;                  /* ROUTE, served as option ROUTE */

  /* routing and forwarding */
  routelist_t *routelist;        /* ROUTING */
  routelist_t *redirect_routelist; /* REDIRECT_ROUTING */
  char *redirect;                /* REDIRECT */
  char *failover;                /* FAILOVER */
  char *failover_all;            /* FAILOVER_ALL */
  char *copy_to;                 /* COPY_TO, or NULL */
  char *dlr_failover;            /* DLR_FAILOVER */
  char *dynamic_dlr_route;       /* DYNAMIC_DLR_ROUTE */
  pbuf_t *plugins;               /* pluginusage_t of PLUGIN */
  refcounter_t *urlhandlers;     /* its URL handlers (connector_urlhandlers_hold), or NULL */
  satpool_t *satpool_create;
  satpool_t *satpool_create_in;
  pbuf_t *satpool_lookup;        /* satpool_t*, NULL entries for unknown pools */
  pbuf_t *satpool_lookup_in;
  proxyconfig_t *proxies;        /* PROXY or PROXYRAW */
  pbuf_t *notifiers;             /* NOTIFY */
  pbuf_t *retryscheme;           /* RETRYSCHEME rows */

  /* addresses */
  addressinfo_t addressinfo[2][2][2]; /* [default/forced][source/dest][in/out] */
  int tonnpi_values[6];          /* AUTOMATICTONNPI: shortcode, alphanumeric, default TON and NPI */
  list_t *replacements;          /* REPLACEPREFIX: replace_t, outgoing destination */
  list_t *replacements_in;
  list_t *replacements_source;
  list_t *replacements_source_in;
  sublist_t *regexp_destaddr;
  sublist_t *regexp_destaddr_in;
  sublist_t *regexp_sourceaddr;
  sublist_t *regexp_sourceaddr_in;
  sublist_t *regexp_message;
  sublist_t *regexp_keyword;
  struct pcre2_real_code_8 *valid_destaddr_in; /* anchored pattern of VALID_DESTADDR_IN */
  struct pcre2_real_code_8 *wap_regexp_in;     /* AUTOWAPPUSH_IN patterns */
  struct pcre2_real_code_8 *wap_regexp_in_utf8;
  char *masqkey;                 /* MASQUERADE key (5 characters) */
  int prefixlength;              /* leading characters masquerading leaves alone */
  char *addressrange;            /* SMPP ADDRESSRANGE */
  int destport_in;               /* FORCE_DESTPORT_IN */
  int sourceport_in;             /* FORCE_SOURCEPORT_IN */

  /* message content */
  int default_msgtype;           /* 1 NORMAL, 6 EMAIL, 7 MMS, 8 FAX */
  char *parsemessage;            /* PARSEMESSAGE */
  int force_charcode;            /* FORCE_CHARCODE; INT_MIN not set */
  int default_charcode_text_in;  /* INT_MIN not set */
  int default_charcode_text_in_soft;
  int default_charcode_text_out;
  int supported_output_encodings; /* YRP_ENCODING_ bits */
  int mms_charcode;              /* MMS_TEXT_CHARSET */
  int force_dcs;                 /* FORCE_DCS; -1 unset */
  int force_dcs_text;            /* FORCE_DCS_TEXT; -1 unset */
  int dcs_for_ia5;               /* DCS_FOR_IA5 (DCS_FOR_GSM7) */
  int dcs_for_latin1;            /* DCS_FOR_LATIN1 */
  mapping_t *mapping;            /* MAPPING */
  int messagelength;
  int maxmessagelength;
  int longmessage;               /* parts per message, 1..255 */
  int longmode;                  /* LONGMODE_... */
  char *quotedsubject;           /* two characters */
  char *separator;               /* SEPARATOR of incoming SMTP */
  char *mimeboundary;
  char *gsmstore;
  int billing_prefix;
  int smscop;                    /* DEFAULT_SMSCOP */
  int qpriority;                 /* DEFAULT_QPRIORITY */
  int replace_if_present;        /* FORCE_REPLACEIFPRESENT; -1 unset */
  int esmclass_clearmask;
  int smpp_ussd_service_op;      /* -1 unset */
  int ucp_default_nt;
  int smpp_key_for_mnc;
  int smpp_key_for_mcc;
  int smpp_key_for_mncmcc;
  int smpp_key_for_msc;
  int smpp_key_for_imsi;
  char *messageid_prefix;
  char *tz;                      /* SMPPTZ */
  char *note;

  /* delivery reports */
  int default_dlr_in;
  int default_dlr_out;
  int force_dlr_in;              /* -1 unset */
  int force_dlr_out;
  int dlrminmatchlength;
  int dlr_idstrip;
  int dlr_expires_status;
  int dlr_text_format;           /* 0..7 */
  map_t *errorcode_map;          /* ERRORCODE_MAP */
  map_t *smpp_to_ucp_ec_map;     /* UCP: SMPP_ESME_TO_UCP_EC_MAP */
  map_t *smpp_nec_to_ucp_map;    /* UCP: SMPP_NEC_TO_UCP_MAP */
  map_t *merr_to_mers_map;       /* UCP: UCP_MERR_TO_MERS_MAP */
  map_t *ucp_to_smpp_map;        /* SMPP: UCP_TO_SMPP_MAP */

  /* queues */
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
  int maxqueuesize;              /* -1 no limit */
  int maxqueuesize_soft;
  tree_t *parts;                 /* outgoing reassembly */
  mutex_t *mergelock;
  int expire_merge_after;
  pbuf_t *merge_in_entries;      /* incoming reassembly sets, made on first use */
  mutex_t *merge_in_lock;
  mutex_t *reroutelock;          /* guards holduntil and queue re-routing */
  time_t last_reroute;
  time_t oldest;                 /* never set; 0 */
  throttle_t *throttle;          /* THROUGHPUT */
  qstats_t *qstats;

  /* sessions */
  void *sessions;                /* sessions per user and remote IP */
  mutex_t *sessions_lock;

  /* driver */
  protodriver_t *protodriver;
  void *dllhandle;               /* the driver library */
  void *dllconfig;               /* the driver's own object: cleared, never freed, by the engine */
  char *libraryconfig;           /* LIBRARY_CONFIG */
  void *perlinfo;                /* plugin record of a script driver */
  connector_func_keepalive_t func_keepalive;
  connector_func_login_t func_login;
  connector_func_logout_t func_logout;
  connector_func_pollreceive_t func_pollreceive;
  connector_func_readoperation_t func_readoperation;
  connector_func_send_t func_send;
  connector_func_clear_trn_t func_clear_trn;
  connector_func_trninfo_free_t func_trninfo_free;
  connector_func_trninfo_init_t func_trninfo_init;
  connector_func_update_id_t func_update_id;
  connector_func_update_retries_t func_update_retries;
  connector_func_refuse_t func_refuse;
};

/* ---- one instance ---- */
struct _connectorchild {
  connector_t *connector;        /* owner */
  int instance;                  /* -1 for the session-less instance */
  char *nameno;                  /* "(name,instance)", the label of its log lines */

  /* states and flags, under threadlock */
  int flags;                     /* CCF_ bits */
  thread_state_t threadstate;
  thread_state_t readerthreadstate; /* DEAD when no reader runs */
  int bindtype;                  /* bindtype_t; -1 until the first bind */
  int proxy_state;               /* proxy_state_t */
  time_t reader_alive_at;
  mutex_t *threadlock;

  /* failures and retries */
  int failedconnects;            /* consecutive failed connects */
  int failedevent;               /* a failure recorded by the reader */
  int failedflags;
  int failedlevel;
  int failedstatus;
  QE *failedqe;
  int lastcommand;               /* YRP_SMSCOP_NONE when clear */
  int lasterror;
  int lastlevel;                 /* -1 when clear */
  int maxfailedconnects;
  int maxfailedsleep;
  time_t maxfailedtime;
  int retryflags;
  int retrytime;
  struct timeval holddelay;      /* delay before a failed entry is retried */
  error_filter_t *error_limit;

  /* session */
  int sessionid;                 /* 1 while counted as in use */
  int nexpired;
  int nopssentsession;
  int unbindreceived;            /* trn of an unbind to end on (atomic: a proxy partner's reader sets it) */
  int interfaceversion;          /* the session's SMPP version */
  int reason;                    /* the last bind status */
  int authprotocols;             /* what an SMTP server announced */
  size_t max_message_size;
  time_t lastop;
  time_t connected_at;           /* when the incoming connection was accepted */
  time_t lastpollreceive;
  int trn;                       /* next transaction number, under trnlock */
  mutex_t *trnlock;
  void *trndata;                 /* the driver's transaction table */

  /* user, under userlock */
  accessuser_t *au;
  vbuf_t username;
  char *remoteip;                /* client address, NULL without a peer */
  char *remoteport;
  char *systemid;
  mutex_t *userlock;
  quz_ipaddr_t inaddr;           /* address connected to */
  quz_ipaddr_t remoteaddr;       /* peer address of an accepted connection */

  /* connection and send window */
  FaxData *FD;
  domaininfo_t *domaininfo;      /* the mail domain it currently sends to */
  QE *qe;                        /* the current entry, under queuelock */
  mutex_t *queuelock;
  pbuf_t *opssent;               /* operations awaiting their response */
  mutex_t *opssent_lock;
  pbuf_t *pending_messages;      /* encoded messages waiting to be written */
  mutex_t *pending_messages_lock;
  pbuf_t *pending_replies;       /* encoded replies waiting to be written */
  mutex_t *pending_replies_lock;
  windowsize_t *wsinfo;          /* adaptive send window */

  /* threads */
  kjocond_t *cond;               /* its thread waits here for work */
  kjothread_t *readerthread;
  mutex_t *readerlock;
  mutex_t *refreshlock;          /* a paused instance waits here during a reload */
  csm_t *csm;                    /* session state machine, when used */

  /* state of others */
  connectorinfo_t *info;         /* snapshot for plugins */
  proxyinfo_t *proxyinfo;
  qstats_t *qstats;
  void *driverinfo;              /* owned by the protocol driver */
  void *plugininfo;              /* owned by plugins */
  void *transportinfo;           /* owned by the driver-library transport */
  /* Non-zero from the start of a dequeue until it finds an entry or an
   * insertion wakes the instance for one (atomic; the states and the
   * wake-up rule are the queues', connector/queues.cpp). */
  int queue_waiting;
  unsigned queue_wakeups;        /* wake-ups the queues gave it (atomic; a diagnostic count) */
  /* Set by cc_wakeup before it signals `cond`, cleared by the wait that
   * consumes it (atomic): a wake-up given while the thread was between
   * its look and its wait ends that wait at once instead of being lost. */
  int wakeup_pending;
  mutex_t *writelock;            /* every write to the connection goes through it (cc_write_vbuf) */
  mutex_t *oplock;               /* a response's counting against the removal of an entry's operations */
};

/* ---- the per-thread view of an instance, handed to the drivers ---- */
#define CT_ROLE_READER 1
#define CT_ROLE_SENDER 2
#define CT_UPDATE_STATE 1 /* ct_update2: states, flags, window limits, user name */
#define CT_UPDATE_COUNTS 2 /* ct_update2: sizes of the operation lists */
struct _connectorthread {
  int bindtype;
  int flags;                     /* CT_ROLE_ bits */
  int cc_flags;                  /* copy of the instance flags */
  int state;
  int reader_state;
  int proxy_state;
  int opssent;                   /* counts and window limits */
  int opsmaxoutstanding;
  int opsmaxpending;
  int pending_messages;
  int pending_replies;
  int connector_flags[3];        /* copies of the connector's flag words */
  time_t last_expire_check;
  struct timeval now;            /* time of the last refresh */
  struct timeval next;           /* now + 1 s; lowered to the next hold time */
  connectorchild_t *cc;
  void *protoinfo;               /* driver state bound to this thread */
  void (*protoinfo_free)(void *protoinfo);
  vbuf_t username;               /* the logged-in user's name */
};

/* ---- the registry ---- */

/* Every connector in creation order (entries may be NULL), walked by index.
 * The log rotation walks it without a lock. */
extern pbuf_t *connectors;

/* A new connector with its own locks, lists and session-less instance. */
connector_t *connector_create(const char *name);
/* Frees a connector, its instances and everything it holds. */
void connector_free(connector_t *connector);
/* Registers a connector under its name. */
void connector_add(connector_t *connector);
/* The configured connector of that name (trailing blanks ignored), skipping
 * connectors marked gone; NULL for an unknown or NULL name. */
connector_t *connector_getbyname(const char *name);
/* The same; with find_gone a connector marked gone is found too. */
connector_t *connector_getbyname2(const char *name, int find_gone);
/* The connector's name: NULL for NULL (connector_getname: "" for NULL). */
const char *connector_name(const connector_t *connector);
const char *connector_getname(const connector_t *connector);
/* Byte order of two connectors' names (for sorting lists of connector_t*). */
int connector_order_by_name(const void *a, const void *b);
/* Calls func(instance, arg) for every instance of every live connector,
 * holding that connector's childlock. */
typedef void (*connector_foreach_func_t)(connectorchild_t *cc, void *arg);
void connector_foreach(connector_foreach_func_t func, void *arg);
/* Verifies the access users of every live connector. */
void connector_verifyall(void);
/* Creates the lock of the shared 8-bit concatenation reference counter
 * and installs the engine's tables for the message layer (reports, job
 * intake, correlation store). */
void connector_init(void);
/* The 8-bit concatenation reference that numbers multi-part messages,
 * changed only under refno_lock. */
extern int refno;
extern mutex_t *refno_lock;
/* Frees every connector and empties the registry. */
void connectors_clear(void);
/* A copy of the registry taken under its lock, without NULL slots and
 * owning nothing (pbuf_free it): connectors live until shutdown, so a
 * walk over the copy is safe while the registry grows. */
pbuf_t *connectors_snapshot(void);

/* ---- flags and state ---- */

/* Flag word 0, 1 or 2 under flaglock; 0 for NULL or another index. */
int connector_getflags(connector_t *connector, int index);
void connector_setflags(connector_t *connector, int index, int bits);
void connector_clearflags(connector_t *connector, int index, int bits);
/* The three words at once (zeros for NULL). */
void connector_get_all_flags(connector_t *connector, int flags[3]);
/* Aggregate state of the instances: BOUND 8, else CONNECTED 1, else IDLE 2
 * when all idle, else ERROR 3 when all failed, else DEAD 4 (also without
 * instances or for NULL); plus 0x10 on hold; plus 0x1000 when forced
 * closed, a plain IDLE then reading DEAD. */
#define CONNECTOR_STATE_HOLD 0x10
#define CONNECTOR_STATE_FORCED_CLOSED 0x1000
int connector_getstate(connector_t *connector);
/* Adds one to counts[0] and to counts[1 + state] (counts holds 10). */
void connector_thread_getstate(connectorchild_t *cc, int *counts);
/* Sets or clears CONNF_HOLD of the connector (the instance's own when
 * connector is NULL); a release wakes every instance. */
void connector_hold(connectorchild_t *cc, connector_t *connector, int hold);
/* Whether the protocol can carry delivery reports (default of DLR_SUPPORT). */
int connector_dlrsupport(const connector_t *connector);
/* XAUTH set and empty or "basic" (any case). */
int connector_uses_xauth(const connector_t *connector);
/* 1 when the instance's user has every wanted permission bit. */
int connector_havepermission(connectorchild_t *cc, int bits);
/* Log checks given to xlog_cb: 1 when the connector's level (its report
 * level for facility 0x60 lines) admits the line; 1 for NULL. */
int connector_logcheck(const void *connector, int flags);
int connectorchild_logcheck(const void *cc, int flags);

/* ---- instances ---- */

/* Takes the lowest free slot, creates the instance there and sets it IDLE. */
connectorchild_t *connector_createchild(connector_t *connector);
/* Allocates an instance record of number n (not stored in the connector). */
connectorchild_t *connectorchild_create(connector_t *connector, int n);
void connectorchild_destroy(connectorchild_t *cc);
/* The instance in slot n, or NULL. */
connectorchild_t *connector_getchild(connector_t *connector, int index);
/* A compacted copy of the instance array (the elements are not owned). */
pbuf_t *connector_get_children(connector_t *connector);
connectorchild_t *connector_getdummychild(connector_t *connector);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
/* Ends an instance's life in the connector: its slot is cleared and it
 * goes to deathrow. */
void connector_retirechild(connectorchild_t *cc);
void connector_registerinstance(connector_t *connector);
void connector_unregisterinstance(connector_t *connector);
void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

int cc_getstate(connectorchild_t *cc);
int cc_getreaderstate(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setbindtype(connectorchild_t *cc, int bindtype);
/* Sets the state; runs the state-change notifiers when it changed. */
void cc_setstate(connectorchild_t *cc, int state);
/* Sets the state without notifying; *notify tells whether it changed. */
void cc_setstate2(connectorchild_t *cc, int state, int *notify);
void cc_setreaderstate(connectorchild_t *cc, int state);
int cc_getflags(connectorchild_t *cc);
/* ORs bits into the instance flags (CCF_ABORT aborts blocked I/O; the
 * bounce and close bits end the session of a state machine). */
void cc_setflags(connectorchild_t *cc, int bits);
/* Clears bits; returns the old word. */
int cc_clearflags(connectorchild_t *cc, int bits);
int cc_getproxystate(connectorchild_t *cc);
int cc_getproxyflags(connectorchild_t *cc);
/* The instance's first proxy partner, or NULL. */
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
int ct_should_connect(const connectorthread_t *ct);
int connector_state_bound_or_connected(int state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
void cc_setidle(connectorchild_t *cc);
/* Stop predicate of blocking connects and TLS set-up. */
int connector_shouldterminate(void *cc);
/* True, clearing the mark, when the reader recorded a failure. */
int ct_isfailed(connectorthread_t *ct);
void cc_signalreader(connectorchild_t *cc);
void cc_signalone(connectorchild_t *cc);
void cc_bounce(connectorchild_t *cc);
/* Hands the event to the instance's state machine, else signals it. */
void cc_wakeup(connectorchild_t *cc, int event);
void connector_wakeup(connector_t *connector, int event);
void cc_clear_error(connectorchild_t *cc);

connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
int connectorinfo_logcheck(const void *info, int flags);

/* ---- thread views ---- */
connectorthread_t *connectorthread_create(connectorchild_t *cc, int role);
void connectorthread_free(connectorthread_t *ct);
void ct_update(connectorthread_t *ct);
void ct_update2(connectorthread_t *ct, int parts);

/* ---- options: forced, then the entry's, then the connector's default,
 * then the caller's; integer look-ups use CONNECTOR_OPTION_ABSENT ---- */
const char *connector_option_get2(const connector_t *connector, int key, int *len);
const char *connector_option_get(const connector_t *connector, int key);
const char *connector_option_getnonnull(const connector_t *connector, int key);
int connector_option_getint(const connector_t *connector, int key, int defval);
void connector_option_add(connector_t *connector, int key, const char *value);
void connector_option_addint(connector_t *connector, int key, int value);
void connector_option_delete(connector_t *connector, int key);
const char *connector_foption_get2(const connector_t *connector, int key, int *len);
const char *connector_foption_get(const connector_t *connector, int key);
const char *connector_foption_getnonnull(const connector_t *connector, int key);
int connector_foption_getint(const connector_t *connector, int key, int defval);
void connector_foption_add(connector_t *connector, int key, const char *value);
void connector_foption_addint(connector_t *connector, int key, int value);
void connector_foption_delete(connector_t *connector, int key);
const char *connector_qeoption_get2(const connector_t *connector, const QE *qe, int key, int *len);
const char *connector_qeoption_get(const connector_t *connector, const QE *qe, int key);
const char *connector_fqeoption_get2(const connector_t *connector, const QE *qe, int key, int *len);
const char *connector_fqeoption_get(const connector_t *connector, const QE *qe, int key);
int connector_fqeoption_getint(const connector_t *connector, const QE *qe, int key, int defval);
/* PROTOCOLID for the entry: forced option, entry, connector default, defval. */
int connector_getprotocolid(connector_t *c, QE *qe, int defval);

/* ---- configuration ---- */

/* Creates every connector of the configuration and, with update, re-reads
 * existing ones in place by name. 1 only when test is set and a check
 * failed; 0 otherwise. */
int connector_createall(dynconf3_t *dc3, int update, int test);
/* The character code named by text, or a negative value (logged). */
int connector_parse_charcode(connector_t *connector, const char *key, const char *text);
/* Frees the configured settings of a connector (everything 0), or the
 * whole record's contents (everything 1). */
void connector_clear(connector_t *connector, int everything);
/* Moves the queues of connectors that are no longer configured. */
void connector_reroute_if_needed(void);
/* Calls the driver library's shutdown and closes the library. */
void connector_unload_plugins(connector_t *connector);

/* ---- list and rule parsers of connector keys ---- */
replace_t *replace_create(void);
void replace_destroy(void *replace);
/* REPLACEPREFIX values (vbuf_t*): a list of replace_t, or NULL when empty. */
list_t *connector_parsereplacelist(const pbuf_t *values);
void connector_parsereplaceentry(const char *value, list_t **list);
/* REGEXP_ values: a substitution list or NULL. */
sublist_t *connector_parseregexplist(const pbuf_t *values);
/* VALID_DESTADDR_IN values: one anchored pattern, NULL on a compile error. */
struct pcre2_real_code_8 *connector_compile_regexplist(connector_t *connector, const pbuf_t *values);
proxyconfig_t *proxy_parse(const char *text);
void proxyentry_free(void *entry);
void proxy_clear(proxyconfig_t *proxy);
/* LOCALDOMAINS: texts, NULL when none. */
pbuf_t *connector_parsedomains(const char *text);
/* LOCALIPS: an IP access list, NULL on a parse error. */
pbuf_t *connector_parseips(const char *text);
/* PLUGIN values: uses, NULL when a plugin is missing; *flags bit 0x1 when
 * a plugin routes before queueing. */
pbuf_t *connector_loadplugins(connector_t *connector, const pbuf_t *values, int *flags);
/* URLHANDLER values: records (unusable ones flagged 0x1), NULL when none. */
pbuf_t *connector_parse_urlhandlers(const pbuf_t *values);
void connector_parse_urlhandler(const char *value, pbuf_t **list);
/* SATPOOL_LOOKUP values: pools (NULL for unknown ones), NULL when none. */
pbuf_t *connector_findsatpools(connector_t *connector, const pbuf_t *values);
/* LOGDB_EVENTS: bit n for event n. */
int connector_parse_logdb_events(const char *text);
/* Appends the protocol's name when its bit is in protomask. */
void add_proto(vbuf_t *buffer, int protomask, int protocol);

/* ---- calls of the rest of the system into the engine ---- */

/* Calls func(name, members, arg) once for every connector group. */
typedef void (*connectorgroup_func_t)(const vbuf_t *name, pbuf_t *members, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);
/* Builds the connector groups of the configuration; -1 when a section was
 * doubtful in test mode. */
int connectorgroup_create_all(dynconf3_t *dc3, int test);
/* The connector group of that name, NULL when none or stale. */
typedef struct connectorgroup_t connectorgroup_t;
connectorgroup_t *connectorgroup_get(const char *name);

/* The engine's step after one entry was sent or failed. */
void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *text, int flags);
/* The report-request value for an outgoing message; also registers the
 * message for report matching. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);
/* Releases a session-proxy partner entry; NULL allowed. */
void proxyentryinfo_free(void *entryinfo);

/* ---- life cycle (daemon start-up and shutdown) ---- */
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
/* Asks every instance to close and waits for them (initiator left open). */
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
void connector_shutdown(void);
void connectorgroups_cleanup(void);
/* The connector-state store; 0, or -1 when it cannot be opened. */
int connectorstate_init(backend_t backend);
void connectorstate_shutdown(void);
/* Restores the saved forced-closed mark of a new connector. */
void connectorstate_load(connector_t *connector);
/* Stores the connector's forced-closed mark (after an operator forced it
 * closed or opened it again); 0. */
int connectorstate_save(connector_t *connector);

/* ---- threads, links, listeners, reload and shutdown ----
 * Start-up ends with connector_start_threads; a refresh or reload runs
 * connector_lockall, the re-read (only when it returned 1) and
 * connector_unlockall; start_threads then starts what the reload added. */
void connector_start_threads(void);
/* 1 when every instance thread and reader parked; fills instances. */
int connector_lockall(connectorchild_t *initiator, pbuf_t **instances);
void connector_unlockall(connectorchild_t *initiator, pbuf_t *instances);
/* Stops the threads of connectors of one kind; 1 when one existed. */
int connector_shutdownbytype(int type, int withproxy);
/* The administrator's open (0), close (1) and bounce (2): 0, or 5. */
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);
int connector_connect(connectorchild_t *cc);
int connector_connect_ct(connectorthread_t *ct);
/* Connects to url (the connector's own when NULL), or to the entry's own
 * URL when it has one. */
int connector_connecturl(connectorthread_t *ct, url_t *url);
int connector_connectqe(connectorthread_t *ct, QE *qe);
void connector_disconnect(connectorchild_t *cc);
void connector_gentleclose(connectorchild_t *cc);
void cc_closereader(connectorchild_t *cc);
int cc_socket_closed(connectorchild_t *cc);
/* Reads exactly length bytes onto buffer: 0, the bytes still missing when
 * the deadline passed, or -2 when the connection is gone. */
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buffer, int length, deadline_t *deadline);
/* Attaches a logged-in user with its name; detaches and releases it. */
void connector_set_au(connectorchild_t *cc, accessuser_t *au, const char *name);
void connector_logout(connectorchild_t *cc);
void connector_set_username(connectorchild_t *cc, const char *name);
void connector_set_username_locked(connectorchild_t *cc, const char *name);
/* An error code of the proxy partner's protocol in this instance's own:
 * unchanged between equal protocols, through the connector's UCP-to-SMPP or
 * SMPP-to-UCP map (the latter may give a text into message), otherwise
 * defval. message is emptied first; it may be NULL. */
int connector_proxied_error(connectorchild_t *cc, int code, int defval, vbuf_t *message);
/* Sessions of the logged-in user from the remote address. */
void cc_add_session(connectorchild_t *cc);
void cc_remove_session(connectorchild_t *cc);
/* The parking point of reload: see connector_checkrefresh. */
int ct_checkrefresh(connectorthread_t *ct, int isreader);

/* One written operation awaiting its response (in `opssent`). */
typedef struct opsent_t {
  int flags;       /* 1 login, 2 logout */
  int trn;
  time_t created;  /* the writer's second at write time */
  time_t expires;  /* created + OPSENTEXPIRES; a reload pause moves it on */
  int operation;
  qepdu_t *qepdu;  /* owned from write time until the response or expiry */
  profiling_t profdata; /* times the round trip */
} opsent_t;

/* ---- calls of the threads into the send path, retries, proxy, state ---- */
/* A failed connect or login (recorded when called on a reader thread). */
void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status);
/* A connection-level failure with its waiting entry. */
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags, int status);
/* Sends one entry through the driver: 0, or a result code with *event. */
int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errormessage);
/* Writes up to maxcount queued operations; how many are left. */
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards, int *activity,
                            int maxcount);
int connector_send_replies(connectorthread_t *ct);
/* Sends the entry taken from the queue: sent entries are counted for the
 * session, a refused one goes to the retry decision. */
void ct_send_qe(connectorthread_t *ct, QE *qe);
/* Expires outstanding operations; the number expired. */
int connector_ccops_expired(connectorthread_t *ct);
void proxy_disconnect_me(connectorchild_t *cc);
/* Pairs a client session with proxy partners: 1 paired, 0 not. */
int connector_getproxyinstance(connectorchild_t *cc);

/* ---- calls into later parts of the engine ---- */
void cc_windowsize_init(connectorchild_t *cc, int flags);
/* The current size of the instance's adaptive send window. */
int cc_windowsize_current(connectorchild_t *cc);
/* Appends (as new strings) the other remote addresses from which the
 * instance's user has sessions on the connector; the caller holds the
 * instance's userlock. */
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list);
/* The instance's logged-in user name into buffer (incoming connectors). */
void connector_get_username(connectorchild_t *cc, vbuf_t *buffer);
/* Binds a logged-in user (its session already counted) and its name to the
 * instance; a NULL user with a name records the name alone. */
void connector_set_user(connectorchild_t *cc, accessuser_t *au, const char *name);
/* Takes the user off the instance and ends its session. */
void connector_logout(connectorchild_t *cc);
/* The routing decision on behalf of the connector's session-less
 * instance; the target or NULL. */
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);
/* Retries or terminates a failed entry by the connector's retry scheme. */
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event,
                                  int eventflags, int status, const char *text);
/* Recomputes an instance's retry state for its last failure. */
void connector_update_retries(connectorchild_t *cc, int level, int command, int status);
/* RETRYSCHEME files (vbuf_t* names): the rows, or NULL. */
pbuf_t *connector_retryscheme_loadlist(const pbuf_t *files);
/* Runs the connector's state-change notifiers. */
void notify_state_change(connectorchild_t *cc, int state);
/* NOTIFY values: the notifiers, or NULL. */
pbuf_t *notifier_create_from_list(connector_t *connector, const pbuf_t *values);
/* Merges freshly parsed URL handlers (takes the records and their list
 * over) into the handler set behind *list, swapping in a new set whole;
 * 0, or -1 when a handler in use has a call queue without instances. */
int connector_set_pluginconfigs(connector_t *connector, refcounter_t **list, pbuf_t *newrecords);
/* Moves the usable records into list and frees the others and the
 * container of newrecords. */
void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list, pbuf_t *newrecords);
/* 1 when both records name the same library file and function. */
int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b);
/* The record's removal mark (HTTP_PLUGINCONFIG_REMOVE). */
int http_pluginconfig_should_remove(http_pluginconfig_t *record);
/* The connector's URL handlers (http_pluginconfig_t, in lookup order), or
 * NULL: valid, with every record in it, until refobj_release(*hold). A
 * record's prefix and flags are read under its lock. */
pbuf_t *connector_urlhandlers_hold(connector_t *connector, refobj_t **hold);
/* Gives an entry its final status and releases it (event log, report
 * bookkeeping, removal from queues and store); takes the entry over. */
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errcode, const char *text);
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errcode);
/* The connector named by REDIRECT (or chosen by its redirect routing
 * list), else the connector itself; NULL for NULL. */
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe);
/* Tells the connector's plugins the outcome of an entry (call 3 retry). */
void connector_plugin_result(connectorchild_t *cc, int call, QE *qe, int status, const char *text);
/* The routing decision for an instance: the target or NULL, with an
 * error code through error when it is not NULL. */
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *error);
/* The entry's report request from its DLR option and the connector's
 * settings, stored back into DLR. */
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);
/* Removes and frees the instance's pending operations of the entry. */
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);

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

/* ---- PDU log ---- */
/* Where the instance's PDUs go: bit 1 its PDU log file, bit 2 the PDU log
 * table; 0 for none. */
int connector_logpdu(connectorchild_t *cc);
/* Ends the timing of sending one entry, reported (with profiling on) as
 * "sending message <id> on <instance>". */
void connector_profile_send(profiling_t *profile, connectorchild_t *cc, QE *qe);
/* One row of the PDU log table. */
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);

/* ---- the engine's questions from the drivers ---- */
/* Parks the calling thread while a reload pauses the instance; 1 when it
 * was parked and has resumed, 0 when nothing was asked. */
int connector_checkrefresh(connectorchild_t *cc, int isreader);
/* A successful read: clears the instance's unconfirmed mark and its count
 * of failed connects. */
void connector_readok(connectorchild_t *cc);
/* "NONE", "YRP", ... by protocol number; NULL beyond the table. */
const char *connector_getprotocolstr(int protocol);
/* "CONN", "IDLE", "ERROR", "DEAD", "BOUND"; "" for the other states. */
const char *connector_getstatestr(int state);
/* "IN" for 1, "OUT" for 2, "UNK" otherwise. */
const char *connector_gettypestr(int type);
/* Calls one plugin's hook for the instance; the plugin's result code,
 * with its answer through response when it gave one. */
typedef struct pluginusage_t pluginusage_t;
typedef struct pluginresponse_t pluginresponse_t;
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int hook, QE *qe,
                                 pluginresponse_t **response);


/* ---- intake of received and submitted messages ---- */
typedef struct qeid_t qeid_t;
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
/* Calls hook `call` of every plugin of the connector (1 checks a received
 * message): 0 when all accept, else the refusal (negative for a failure). */
int connector_plugin(connectorchild_t *cc, int call, QE *qe, pluginresponse_t **response);
/* Tells the connector's flood notifiers that a message to destination was
 * refused. */
void notify_flood(connectorchild_t *cc, const char *destination);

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
/* Event SEND for one PDU of an entry; takes the record over. */
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *data);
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
void logdata_free(logdata_t *data);
/* The connector's LOGLEVEL, its DLR_LOGLEVEL through dlrlevel (may be
 * NULL); 1 for a NULL connector. */
int connector_get_loglevels(connector_t *connector, int *dlrlevel);
/* A PDU log connection line (event CONNECT or DISCONNECT); error <= 0 is
 * a negated errno, > 0 a message-level code. address may be NULL. */
void connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                 const char *remoteip, const quz_ipaddr_t *address,
                                 const char *remoteport, const char *tlsversion);
/* As connector_logpdu_db with a PDU text of pdulen bytes (NUL allowed). */
void connector_logpdu_db2(connectorchild_t *cc, int incoming, int trn, int status,
                          const char *operation, const char *pdu, int pdulen);

/* Address rewriting: 0, 8 (destination refused), 9 (source refused) or an
 * address-pool code. */
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced);
int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype);
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
/* The addresses to send (source may be NULL: destination only); the
 * entry's options stay as they are. */
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
/* The common rewriting step; forced (even "") replaces the address, dflt
 * fills an empty one; removekey/requirekey -1 for none. */
void connector_formataddr(connector_t *connector, int msgtype, const char *forced, const char *dflt,
                          vbuf_t *address, int removekey, list_t *replacements, int requirekey,
                          const sublist_t *substitutions);
/* Applies one replacement to the address; 1 when it changed. */
int connector_replace_prefix(const replace_t *entry, vbuf_t *address);
/* 0 when the access lists allow the address (kind 0 source, 1
 * destination), else -1 after a REJECT event. */
int connector_check_address(connectorchild_t *cc, const char *address, int kind);
/* Reversible masquerading of an address in place with the connector's
 * MASQUERADE key; the first prefixlength characters stay. */
void qe_masq(const connector_t *connector, vbuf_t *address);
void qe_unmasq(const connector_t *connector, vbuf_t *address);
/* The work of the two on bytes: 0 and the result in out, or the
 * masquerading error (out unchanged). */
int qe_domasq(const connector_t *connector, const char *address, int len, vbuf_t *out);
int qe_dounmasq(const connector_t *connector, const char *address, int len, vbuf_t *out);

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
/* The route hook: a route name the caller owns (result 0 only), else NULL
 * with the plugin's error code in *errorcode when it gave one. */
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode);
/* The before_send hook: 0, or the refusal code with the plugin's text
 * appended to errormessage (may be NULL). */
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage);
/* The same; a refused entry goes to the retry scheme (taken over). */
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);
/* Result hooks (after_send, after_dlr): every plugin is told. */
void connector_plugin_result(connectorchild_t *cc, int hook, QE *qe, int status, const char *text);
/* Report hooks (before_dlr): every plugin sees the report. */
void connector_plugin_dlr(connectorchild_t *cc, int hook, dlrinfo_t *dlrinfo);
/* ---- what routing asks of the engine ---- */
/* 1 when the connector's queue holds MAXQUEUESIZE entries or more; at
 * MAXQUEUESIZE_SOFT the caller is paused briefly and 0 returned. *now is
 * filled in when it was 0. */
int connector_maxqueuesize_reached(connector_t *connector, time_t *now);
/* The group's next target connector for the entry (the group locks its
 * own choice), or NULL; may set *err. */
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err);
/* ---- calls of the delivery-report machinery ---- */
typedef struct dlrinfo_t dlrinfo_t;
typedef struct dlr_messageinfo_t dlr_messageinfo_t;
/* Queues the entry on the target (after its REDIRECT); takes it over. */
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
/* Hook 8 (before a report) of every plugin of the connector. */
void connector_plugin_dlr(connectorchild_t *cc, int call, dlrinfo_t *info);
/* Tells the connector's plugins the outcome of an entry (4: after a report). */
void connector_plugin_result(connectorchild_t *cc, int call, QE *qe, int status, const char *text);
/* A new delete-request entry (MSGTYPE 14) for the next hop of a message. */
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                      int npi);
/* Ends a queued entry found by id as DELETED; nothing when not found. */
void connector_delete_qe(connectorchild_t *cc, const char *id);
/* Gives an entry its final status and releases it; takes it over. */
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errcode);
/* Applies the address-pool rules and sets SOURCEADDR and DESTADDR. */
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);

/* ---- intake, routing decision, connector groups and routing threads ---- */
typedef enum { CONNECTORGROUP_TYPE_LB = 0, CONNECTORGROUP_TYPE_FAILOVER = 1 } connectorgroup_type_t;
/* One member of a connector group. */
typedef struct connectoritem_t {
  int weight;             /* 1..999 */
  connector_t *connector;
} connectoritem_t;
/* The configured connector of that name, else the next target of the
 * group of that name, else NULL; empties the entry's preferred list and
 * deletes its GROUP option first. */
connector_t *connector_get_routing_target(const char *name, QE *qe, int *err);
/* The GETGROUPINFO reply: per group NAME and TYPE, per member INSTANCE,
 * CONNECTORNAME and PRIORITY; 0. */
int yrp_gengroupinfo(connectorthread_t *ct, yrp_oh_t *oh);
/* The USERNAME of an entry from the session's user (incoming connectors). */
void connector_get_qe_username(connectorchild_t *cc, QE *qe);
/* Routes and queues an entry (takes it over): the routing threads' queue
 * for connectors that route in a plugin first, else at once. 0 or a code. */
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
/* The routing decision without an error code; a target marked gone counts
 * as none; REDIRECT is followed. */
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag);
/* 1 when the total of all queues is above MAXTOTALQUEUESIZE; at the soft
 * limit the caller is paused briefly. ct may be NULL. */
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
/* A new empty user data header for a new entry. */
udh_t *connector_createudh(connector_t *connector);
/* Thread body of a routing thread (a plugin routes before queueing). */
int connector_routeworker(void *cc, kjothread_t *thread);
/* Serve loop of a ROUTE pseudo-connector's instance. */
void router_serve(connectorchild_t *cc);
/* Per-pass checks of the non-windowed protocol loops: non-zero when the
 * loop should leave (*dobreak) or skip this pass (*docontinue). */
int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
/* A receive poll due (POLLRECEIVE seconds since the last one, and a poll
 * slot): with checkonly 1 when due; else, when due, stamps the time and
 * calls the poll slot with arg for a bound or connected instance, and
 * answers 1. 0 when no poll is due. */
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);
/* 1 when a connected session timed out and was closed. */
int connector_checktimeout(connectorthread_t *ct);
/* PRE_SPLIT of HTTP and SMTP requests: one entry per PDU into list. */
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list, int *event);
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                                int *event);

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
  char databuf[4096];
} oppending_t;
/* A zeroed PDU record with empty buffers; qepdu_free frees it with its
 * header and buffers (NULL allowed). */
qepdu_t *qepdu_create(void);
void qepdu_free(qepdu_t *qepdu);
/* A zeroed operation record; oppending_free frees the record and its
 * buffer, never its PDU. */
oppending_t *oppending_create(void);
void oppending_free(oppending_t *op);
/* The driver hands over an encoded operation, which is taken over with
 * its PDU whatever the result: written at once on the writer thread
 * (result of the write, 0 when queued behind the window), queued for the
 * writer on any other thread (0). */
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
/* Queues an operation for the writer and wakes the instance with event. */
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
/* Writes one operation (taken over): 0, -1 not connected or a short
 * write, -2 connection gone. */
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int check_windowsize);
/* The next transaction number of the instance (0 for NULL). */
int cc_trninc(connectorchild_t *cc);
/* Writes bytes to the instance's connection under its write lock: 0, -1
 * short write, -2 no connection. Every writer of a connection (deferred
 * answers of other threads too) goes through it. */
int cc_write_vbuf(connectorchild_t *cc, const vbuf_t *data);
/* 1 while the connector is on hold (after pausing up to a second). */
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
/* ---- responses and termination ---- */
/* A response of the peer for trn: status 0 accepted, else the protocol's
 * error; smscid the next hop's id or NULL. */
void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status, const char *smscid,
                               int response_status, const char *errbuf, int op_may_be_deleted);
/* The message status of an attempt from the after-send flags. */
int connector_yrp_status_after_send(connectorthread_t *ct, int flags);
/* Ends one entry without parts; takes it over. */
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                               int errcode, const char *text);
/* Whether a report is generated locally for the entry's status. */
int connector_generate_dlr(connector_t *connector, QE *qe, int status);
/* ---- cutting entries into PDUs ---- */
/* Cuts the entry into PDUs appended to qepdus (qepdu_t*): 0, the address
 * result, 11 (no usable text), 15 (no room behind the header) or 18 (too
 * many parts; *event REJECT, also for 11). PDUs made before a failure stay
 * in the list for the caller to free. */
int connector_split(connectorchild_t *cc, pbuf_t *qepdus, QE *qe, int *event);
/* The entry's text converted for the connector into out, with the code
 * used in *charcode; *message_flags (may be NULL) bit 0 when the text came
 * from MESSAGE_NOT_PERSISTED. 0, or 11 for an e-mail that is no mail. */
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out, int *charcode,
                                int *message_flags);
/* 1 when Unicode text may not be sent as GSM or Latin-1 (DISABLE_UCS2_DOWNGRADE). */
int connector_disabled_downgrade(connector_t *connector, int charcode, const udh_t *udh);
/* 1 when GSM or Latin-1 text may not be sent as Unicode (no ENABLE_UCS2_UPGRADE). */
int connector_disabled_upgrade(connector_t *connector, int original_charcode, int allowed);
/* FORCE_DLR_OUT (*forced set), else the entry's DLR, else DEFAULT_DLR_OUT;
 * 0 for an entry that has ORIGINAL_ID. */
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced);
/* The forced PRIORITY option, else XPRIORITY, else high for PRIORITY 1,
 * otherwise low. */
int connector_getpriovalue(connectorchild_t *cc, QE *qe, int low, int high);
/* PROTOCOLID as text (forced option, entry, connector default), or NULL. */
const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len);

/* ---- retry schemes and failure handling ---- */
typedef struct message_t message_t;
/* A failed connect or login of a batch of generic messages (message_t):
 * every message's entry is given back, then the failure is handled. */
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *messages, int event, int flags, int status);
/* Records a failure for the instance thread (nothing for status 0). */
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status);
/* Gives an entry back after a connection failure: a counted try for a
 * paused mail domain, a proxied entry or one with its own URL, otherwise
 * straight back into the queue. Takes the entry over. */
void retryornotbusy(QE *qe, connectorchild_t *cc);
void message_retryornotbusy(message_t *message, connectorchild_t *cc);
/* The consequences of a connection failure: error limit, proxy pairing,
 * close, failed-connect count, pause or reroute. */
void connector_handle_failed(connectorchild_t *cc, int event, int event_flags, int status);
/* Too many failed connects: disconnect, MAXFAIL event, reroute, sleep. */
void connector_handle_maxfailed(connectorchild_t *cc);
/* Holds the connector for that many seconds from now. */
void connector_pause(connectorchild_t *cc, int seconds);

/* ---- the generic message record of driver libraries and HTTP clients ---- */
/* Fills the record from an entry about to be sent: 0, or 2 with *status
 * set (5 no entry or record, an address code, a cutting code, 11 empty
 * text on a REJECT_EMPTY connector). */
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status);
/* A new entry from a received record, or NULL with the refusal code in
 * *result. */
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *result);
/* Converts a received record, runs the before_receive hook and takes the
 * entry in: 0 with its id in id, or the refusal code. */
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id);

#ifdef __cplusplus
}
#endif

#endif
