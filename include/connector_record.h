/*
 * connector_record.h - the records of the connector engine: a connector
 * (`connector_t`), its instances (`connectorchild_t`) and the per-thread
 * views of an instance handed to the drivers (`connectorthread_t`), with
 * their enumerations, flag words and configuration records.
 *
 * A connector is one CONNECTOR section of the configuration: a direction,
 * a protocol, an endpoint, limits, rules and queues. It owns a fixed number
 * of instances, each a session slot served by one worker thread; every
 * thread that works on an instance sees it through its own
 * `connectorthread_t`, refreshed once per loop pass. The order in which
 * the records' mutexes are taken is written at the head of connector.h.
 *
 * Read this part alone where a module only looks into the records;
 * connector_services.h adds what drivers call, connector_admin.h the
 * registry, configuration, threads and life cycle.
 */
#ifndef QUZ_CONNECTOR_RECORD_H
#define QUZ_CONNECTOR_RECORD_H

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
#include "connector_driver.h"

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
typedef struct qeid_t qeid_t;
typedef struct message_t message_t;
typedef struct logdata_t logdata_t;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct udh_t udh_t;
typedef struct pluginusage_t pluginusage_t;
typedef struct pluginresponse_t pluginresponse_t;
typedef struct connectorgroup_t connectorgroup_t;
typedef struct dlr_messageinfo_t dlr_messageinfo_t;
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

/* ---- connector flag words (changed under flaglock with atomic stores; read with connector_getflags) ---- */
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
  int eaif_switched;             /* 1 once the MMS client turned this MM1 connector into EAIF; the
                                    next configuration pass puts MM1 back */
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
  int max_request_body;          /* incoming HTTP and MMS: largest request body in bytes; 0 the default */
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
  uint64_t reroute_generation;   /* routing's generation + 1 at the last reroute that routed every
                                    entry again; 0: none yet (under reroutelock) */
  time_t oldest;                 /* never set; 0 */
  throttle_t *throttle;          /* THROUGHPUT */
  qstats_t *qstats;

  /* sessions */
  void *sessions;                /* sessions per user and remote IP */
  mutex_t *sessions_lock;
  uint64_t sessions_gen;         /* bumped on each change of sessions (atomic) */

  /* driver */
  protodriver_t *protodriver;
  void *dllhandle;               /* the driver library */
  void *dllconfig;               /* the driver's own object: cleared, never freed, by the engine */
  char *libraryconfig;           /* LIBRARY_CONFIG */
  void *perlinfo;                /* plugin record of a script driver */
  int driver_loads;              /* loads of the driver so far (connector_openlibrary); written while
                                    every instance is parked, read with __atomic_load_n */
  int driver_ready;              /* 1 while a load of the driver is in place (connector_openlibrary),
                                    0 once it is given back or could not be made; written while every
                                    instance is parked, read with __atomic_load_n */
  const connector_driver_t *driver; /* the protocol's constant table; NULL none */
};

/* The connector's driver table, or the empty table when it has none: the
 * engine's only way to a driver. */
extern const connector_driver_t connector_no_driver;
static inline const connector_driver_t *connector_driver(const connector_t *c)
{
  return c != NULL && c->driver != NULL ? c->driver : &connector_no_driver;
}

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
  long long yield_at;            /* incoming: monotonic ms from which the connection gives its
                                    instance to a waiting client; 0 keeps it (atomic) */
  int evicted;                   /* closed to make room for a waiting client (atomic) */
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
  /* the user's other session addresses as cc_get_other_ips last read
     them, under userlock: for the connector's sessions_gen + 1
     (other_ips_gen, 0: none) and the user and address in other_ips_key */
  uint64_t other_ips_gen;
  char *other_ips_key;
  pbuf_t *other_ips_seen;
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
   * wake-up rule are the queues', connector/queue/queues.cpp). */
  int queue_waiting;
  unsigned queue_wakeups;        /* wake-ups the queues gave it (atomic; a diagnostic count) */
  /* Set by cc_wakeup before it signals `cond`, cleared by the wait that
   * consumes it (atomic): a wake-up given while the thread was between
   * its look and its wait ends that wait at once instead of being lost. */
  int wakeup_pending;
  /* Set, with `cond` locked, from before the instance thread looks at
   * wakeup_pending until its wait on `cond` ends (atomic). A wake-up that
   * finds it clear only leaves its mark, which the thread sees before it
   * waits, and does not take the lock the thread holds while it looks;
   * a reader that finds it set writes its burst's answers itself. */
  int cond_waiting;
  mutex_t *writelock;            /* every write to the connection goes through it (cc_write_vbuf) */
  mutex_t *oplock;               /* a response's counting against the removal of an entry's operations */
  /* The thread that holds `oplock`, 0 while it is free (atomic). Kept in
   * debug builds only, where taking the lock twice on one thread or a
   * `_locked` function called without it stops the process. */
  unsigned long oplock_owner;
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

#ifdef __cplusplus
}
#endif

#endif
