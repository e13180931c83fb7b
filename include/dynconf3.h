/*
 * dynconf3.h - the configuration model.
 *
 * One complete reading of the environment overrides and `server.cfg` gives
 * one configuration object, `dynconf3_t`. An object is never changed once
 * built: a refresh builds a new one, applies it, and then either puts it
 * into use (releasing the old one) or discards it.
 *
 * Values are read by CONF id. The general getters given NULL read the
 * object in use under the module lock (the string getter given NULL yields
 * an empty text and takes no lock). Section getters take no lock: a section
 * belongs to its object, which the caller holds. The module lock is not
 * recursive: callbacks of dynconf3_foreach_section run with it held.
 *
 * An object lives as long as someone holds it: dynconf3_new hands it to its
 * builder with one hold, dynconf3_use passes that hold to the module, and a
 * reader that uses the object in use across calls (its sections, address
 * holders) takes a hold of its own with dynconf3_hold. Putting a new object
 * into use drops the module's hold on the old one, which is freed by its
 * last dynconf3_release.
 */
#ifndef QUZ_DYNCONF3_H
#define QUZ_DYNCONF3_H

#include <tcutil.h>

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "refcount.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  CONF_SECTION_GENERAL = 0,
  CONF_SECTION_CONNECTOR = 1,
  CONF_SECTION_CONNECTORGROUP = 2,
  CONF_SECTION_DB = 3,
  CONF_SECTION_DOMAIN = 4,
  CONF_SECTION_PLUGIN = 5,
  CONF_SECTION_SATPOOL = 6,
  CONF_SECTION_SERVICE = 7,
  CONF_SECTION_COUNT = 8
} conf_section_no_t;

/* How a value is converted and checked. */
typedef enum {
  CONF_TYPE_ADDRESS = 0,
  CONF_TYPE_BOOLEAN = 1,
  CONF_TYPE_CHARCODE = 2,
  CONF_TYPE_DATABASE_PROFILE = 3,
  CONF_TYPE_DIRECTORY_NAME = 4,
  CONF_TYPE_EXECUTABLE_FILE = 5,
  CONF_TYPE_FILE_NAME = 6,
  CONF_TYPE_FLOAT = 7,
  CONF_TYPE_INTEGER = 8,
  CONF_TYPE_LOGLEVEL = 9,
  CONF_TYPE_NON_NEGATIVE_INTEGER = 10,
  CONF_TYPE_NON_ZERO_INTEGER = 11,
  CONF_TYPE_PORT = 12,
  CONF_TYPE_SSL_VERSION = 13,
  CONF_TYPE_STATUS = 14,
  CONF_TYPE_OPTIONAL_STRING = 15,
  CONF_TYPE_STRING = 16,
  CONF_TYPE_CONNECTOR_NAME = 17,
  CONF_TYPE_TON = 18,
  CONF_TYPE_NPI = 19
} conf_type_t;

typedef enum {
  CONF_MANDATORY = 0,
  CONF_OPTIONAL = 1,
  CONF_REPLACED = 2,
  CONF_UNUSED = 3
} conf_importance_t;

/* The CONF ids: connector keys first, then CONNECTORGROUP, DB, DOMAIN,
 * PLUGIN, SATPOOL and SERVICE keys, the general keys last. Nothing outside
 * the process stores these numbers. */
typedef enum {
  CONF_NO_NAME = 0,
  CONF_CONNECTOR_ACCESS = 1,
  CONF_CONNECTOR_ACISIONMODE = 2,
  CONF_CONNECTOR_ADDRESS = 3,
  CONF_CONNECTOR_ADDRESSRANGE = 4,
  CONF_CONNECTOR_ALLOWROUTE = 5,
  CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_IN = 6,
  CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_OUT = 7,
  CONF_CONNECTOR_ALLOW_INJECT_DLR = 8,
  CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS = 9,
  CONF_CONNECTOR_ALLOW_QPRIORITY = 10,
  CONF_CONNECTOR_ARCOR_MOD = 11,
  CONF_CONNECTOR_AUTHCODE = 12,
  CONF_CONNECTOR_AUTHNPI = 13,
  CONF_CONNECTOR_AUTHTON = 14,
  CONF_CONNECTOR_AUTOMATICTONNPI = 15,
  CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI = 16,
  CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON = 17,
  CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI = 18,
  CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON = 19,
  CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI = 20,
  CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON = 21,
  CONF_CONNECTOR_AUTOWAPPUSH_IN = 22,
  CONF_CONNECTOR_BATCH_USER_UPDATES = 23,
  CONF_CONNECTOR_BILLING_PREFIX = 24,
  CONF_CONNECTOR_BINARYMAPPING = 25,
  CONF_CONNECTOR_BLACKLIST = 26,
  CONF_CONNECTOR_CACHE_USER_READS = 27,
  CONF_CONNECTOR_CDMA = 28,
  CONF_CONNECTOR_CDMA_NO_PORTS = 29,
  CONF_CONNECTOR_CHARCODE_CONVERT = 30,
  CONF_CONNECTOR_CHARGES = 31,
  CONF_CONNECTOR_CHARGE_SENT_PDUS = 32,
  CONF_CONNECTOR_CMR = 33,
  CONF_CONNECTOR_CONNECTORLOGDB = 34,
  CONF_CONNECTOR_COPY_TO = 35,
  CONF_CONNECTOR_CSM = 36,
  CONF_CONNECTOR_DBPROFILE = 37,
  CONF_CONNECTOR_DCS_FOR_IA5 = 38,
  CONF_CONNECTOR_DCS_FOR_LATIN1 = 39,
  CONF_CONNECTOR_DEFAULT_CHARCODE = 40,
  CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT = 41,
  CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN = 42,
  CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT = 43,
  CONF_CONNECTOR_DEFAULT_DESTADDRNPI = 44,
  CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN = 45,
  CONF_CONNECTOR_DEFAULT_DESTADDRTON = 46,
  CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN = 47,
  CONF_CONNECTOR_DEFAULT_DLR = 48,
  CONF_CONNECTOR_DEFAULT_DLRADDRESS = 49,
  CONF_CONNECTOR_DEFAULT_DLRPID = 50,
  CONF_CONNECTOR_DEFAULT_DLR_IN = 51,
  CONF_CONNECTOR_DEFAULT_DLR_OUT = 52,
  CONF_CONNECTOR_DEFAULT_MSGTYPE = 53,
  CONF_CONNECTOR_DEFAULT_NT = 54,
  CONF_CONNECTOR_DEFAULT_PROTOCOLID = 55,
  CONF_CONNECTOR_DEFAULT_QPRIORITY = 56,
  CONF_CONNECTOR_DEFAULT_SMSCOP = 57,
  CONF_CONNECTOR_DEFAULT_SOURCEADDR = 58,
  CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI = 59,
  CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN = 60,
  CONF_CONNECTOR_DEFAULT_SOURCEADDRTON = 61,
  CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN = 62,
  CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN = 63,
  CONF_CONNECTOR_DEFAULT_VP = 64,
  CONF_CONNECTOR_DELAYFIRSTMESSAGE = 65,
  CONF_CONNECTOR_DESTFULLNAME = 66,
  CONF_CONNECTOR_DISABLE_UCS2_DOWNGRADE = 67,
  CONF_CONNECTOR_DLL_IGNORE_TRANSPORT_STATUS = 68,
  CONF_CONNECTOR_DLREXPIRES = 69,
  CONF_CONNECTOR_DLRIGNOREKEYWORD = 70,
  CONF_CONNECTOR_DLRMINMATCHLENGTH = 71,
  CONF_CONNECTOR_DLR_ERR_HEX = 72,
  CONF_CONNECTOR_DLR_EXPIRES_STATUS = 73,
  CONF_CONNECTOR_DLR_FAILOVER = 74,
  CONF_CONNECTOR_DLR_IDSTRIP = 75,
  CONF_CONNECTOR_DLR_IGNORE_RECEIPTED_MESSAGE_ID = 76,
  CONF_CONNECTOR_DLR_LOGLEVEL = 77,
  CONF_CONNECTOR_DLR_SUPPORT = 78,
  CONF_CONNECTOR_DLR_TEXT_FORMAT = 79,
  CONF_CONNECTOR_DLR_TO_SAME_IP = 80,
  CONF_CONNECTOR_DOMAIN = 81,
  CONF_CONNECTOR_DSN = 82,
  CONF_CONNECTOR_DYNAMIC_DLR_ROUTE = 83,
  CONF_CONNECTOR_ENABLE_MESSAGEBODY = 84,
  CONF_CONNECTOR_ENABLE_MESSAGEOPTION = 85,
  CONF_CONNECTOR_ENABLE_UCS2_UPGRADE = 86,
  CONF_CONNECTOR_ERRORCODE_MAP = 87,
  CONF_CONNECTOR_ERROR_LIMIT = 88,
  CONF_CONNECTOR_ESMCLASS_CLEARMASK = 89,
  CONF_CONNECTOR_FAILOVER = 90,
  CONF_CONNECTOR_FAILOVER_ALL = 91,
  CONF_CONNECTOR_FAILOVER_ALL_TO_SELF = 92,
  CONF_CONNECTOR_FIRST_TRN = 93,
  CONF_CONNECTOR_FLOOD = 94,
  CONF_CONNECTOR_FORCECLOSE = 95,
  CONF_CONNECTOR_FORCE_CHARCODE = 96,
  CONF_CONNECTOR_FORCE_DCS = 97,
  CONF_CONNECTOR_FORCE_DCS_TEXT = 98,
  CONF_CONNECTOR_FORCE_DESTADDR = 99,
  CONF_CONNECTOR_FORCE_DESTADDRNPI = 100,
  CONF_CONNECTOR_FORCE_DESTADDRNPI_IN = 101,
  CONF_CONNECTOR_FORCE_DESTADDRTON = 102,
  CONF_CONNECTOR_FORCE_DESTADDRTON_IN = 103,
  CONF_CONNECTOR_FORCE_DESTADDR_IN = 104,
  CONF_CONNECTOR_FORCE_DESTPORT_IN = 105,
  CONF_CONNECTOR_FORCE_DLR = 106,
  CONF_CONNECTOR_FORCE_DLR_IN = 107,
  CONF_CONNECTOR_FORCE_DLR_OUT = 108,
  CONF_CONNECTOR_FORCE_MESSAGE = 109,
  CONF_CONNECTOR_FORCE_PRIORITY = 110,
  CONF_CONNECTOR_FORCE_PROTOCOLID = 111,
  CONF_CONNECTOR_FORCE_REPLACEIFPRESENT = 112,
  CONF_CONNECTOR_FORCE_SERVICETYPE = 113,
  CONF_CONNECTOR_FORCE_SERVICETYPE_IN = 114,
  CONF_CONNECTOR_FORCE_SOURCEADDR = 115,
  CONF_CONNECTOR_FORCE_SOURCEADDRNPI = 116,
  CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN = 117,
  CONF_CONNECTOR_FORCE_SOURCEADDRTON = 118,
  CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN = 119,
  CONF_CONNECTOR_FORCE_SOURCEADDR_IN = 120,
  CONF_CONNECTOR_FORCE_SOURCEPORT_IN = 121,
  CONF_CONNECTOR_FORCE_VP = 122,
  CONF_CONNECTOR_GSMNOSCA = 123,
  CONF_CONNECTOR_GSMNOSCA_IN = 124,
  CONF_CONNECTOR_GSMSTORE = 125,
  CONF_CONNECTOR_HEXID = 126,
  CONF_CONNECTOR_IDLETIMEOUT = 127,
  CONF_CONNECTOR_IGNOREMAXTOTALQUEUESIZE = 128,
  CONF_CONNECTOR_INHERIT = 129,
  CONF_CONNECTOR_INITSTRING = 130,
  CONF_CONNECTOR_INSTANCES = 131,
  CONF_CONNECTOR_INTERFACEVERSION = 132,
  CONF_CONNECTOR_KEEPALIVE = 133,
  CONF_CONNECTOR_LIBRARY = 134,
  CONF_CONNECTOR_LIBRARY_CONFIG = 135,
  CONF_CONNECTOR_LOCALDOMAINS = 136,
  CONF_CONNECTOR_LOCALIPS = 137,
  CONF_CONNECTOR_LOGDB_EVENTS = 138,
  CONF_CONNECTOR_LOGLEVEL = 139,
  CONF_CONNECTOR_LOGMESSAGE = 140,
  CONF_CONNECTOR_LOG_NAMES = 141,
  CONF_CONNECTOR_LONGMESSAGE = 142,
  CONF_CONNECTOR_LONGMODE = 143,
  CONF_CONNECTOR_MAPPING = 144,
  CONF_CONNECTOR_MASQUERADE = 145,
  CONF_CONNECTOR_MAXFAILEDCONNECTS = 146,
  CONF_CONNECTOR_MAXFAILEDSLEEP = 147,
  CONF_CONNECTOR_MAXMESSAGELENGTH = 148,
  CONF_CONNECTOR_MAXQUEUESIZE = 149,
  CONF_CONNECTOR_MAXQUEUESIZE_SOFT = 150,
  CONF_CONNECTOR_MAXTRIES = 151,
  CONF_CONNECTOR_MAX_VP = 152,
  CONF_CONNECTOR_MERGE = 153,
  CONF_CONNECTOR_MERGE_IN = 154,
  CONF_CONNECTOR_MESSAGEID_PREFIX = 155,
  CONF_CONNECTOR_MESSAGELENGTH = 156,
  CONF_CONNECTOR_MESSAGES_PER_REQUEST = 157,
  CONF_CONNECTOR_MIMEBOUNDARY = 158,
  CONF_CONNECTOR_MMS_TEXT_CHARSET = 159,
  CONF_CONNECTOR_MODE = 160,
  CONF_CONNECTOR_MODEM = 161,
  CONF_CONNECTOR_MODEM_BPS = 162,
  CONF_CONNECTOR_MSGDELAY = 163,
  CONF_CONNECTOR_MSGRETRYTIME = 164,
  CONF_CONNECTOR_MTBILLING = 165,
  CONF_CONNECTOR_NOBINARYMAPPING = 166,
  CONF_CONNECTOR_NOCHARGEFAILED = 167,
  CONF_CONNECTOR_NODLR = 168,
  CONF_CONNECTOR_NOTE = 169,
  CONF_CONNECTOR_NOTIFY = 170,
  CONF_CONNECTOR_NOUCS2MAPPING = 171,
  CONF_CONNECTOR_NOUSERMESSAGEREFERENCE = 172,
  CONF_CONNECTOR_NO_DISCONNECT_ON_EXPIRE = 173,
  CONF_CONNECTOR_OPSENTEXPIRES = 174,
  CONF_CONNECTOR_OPS_MAXEXPIRED = 175,
  CONF_CONNECTOR_OPS_MAXINCOMING = 176,
  CONF_CONNECTOR_OPS_MAXOUTGOING = 177,
  CONF_CONNECTOR_OPS_MAXOUTSTANDING = 178,
  CONF_CONNECTOR_OPS_MAXPENDING = 179,
  CONF_CONNECTOR_OPS_MAXPERSESSION = 180,
  CONF_CONNECTOR_ORIGIN = 181,
  CONF_CONNECTOR_PARSEMESSAGE = 182,
  CONF_CONNECTOR_PASSWORD = 183,
  CONF_CONNECTOR_PDULOG = 184,
  CONF_CONNECTOR_PDULOGDB = 185,
  CONF_CONNECTOR_PERSISTENT_INSTANCES = 186,
  CONF_CONNECTOR_PLUGIN = 187,
  CONF_CONNECTOR_POLLRECEIVE = 188,
  CONF_CONNECTOR_PREFIX = 189,
  CONF_CONNECTOR_PRESERVESAR = 190,
  CONF_CONNECTOR_PRE_SPLIT = 191,
  CONF_CONNECTOR_PROMPT = 192,
  CONF_CONNECTOR_PROTOCOL = 193,
  CONF_CONNECTOR_PROXY = 194,
  CONF_CONNECTOR_PROXYRAW = 195,
  CONF_CONNECTOR_QUEUE_USER = 196,
  CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR = 197,
  CONF_CONNECTOR_QUOTEDSUBJECT = 198,
  CONF_CONNECTOR_REDIRECT = 199,
  CONF_CONNECTOR_REDIRECT_ROUTING = 200,
  CONF_CONNECTOR_REGEXP_DESTADDR = 201,
  CONF_CONNECTOR_REGEXP_DESTADDR_IN = 202,
  CONF_CONNECTOR_REGEXP_KEYWORD = 203,
  CONF_CONNECTOR_REGEXP_MESSAGE = 204,
  CONF_CONNECTOR_REGEXP_SOURCEADDR = 205,
  CONF_CONNECTOR_REGEXP_SOURCEADDR_IN = 206,
  CONF_CONNECTOR_REJECT_EMPTY = 207,
  CONF_CONNECTOR_RELATIVE_DELTIME = 208,
  CONF_CONNECTOR_RELATIVE_VP = 209,
  CONF_CONNECTOR_REMOVEPREFIX = 210,
  CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR = 211,
  CONF_CONNECTOR_REPLACEPREFIX = 212,
  CONF_CONNECTOR_REPLACEPREFIX_IN = 213,
  CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR = 214,
  CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN = 215,
  CONF_CONNECTOR_REQUIREPREFIX = 216,
  CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR = 217,
  CONF_CONNECTOR_REROUTE_ON_FAIL = 218,
  CONF_CONNECTOR_RETRYSCHEME = 219,
  CONF_CONNECTOR_RETRYTIME = 220,
  CONF_CONNECTOR_REVDLR = 221,
  CONF_CONNECTOR_REVDLR_IN = 222,
  CONF_CONNECTOR_ROTATELOGS = 223,
  CONF_CONNECTOR_ROUTE = 224,
  CONF_CONNECTOR_ROUTEDLR = 225,
  CONF_CONNECTOR_ROUTING = 226,
  CONF_CONNECTOR_SATPOOL_CREATE = 227,
  CONF_CONNECTOR_SATPOOL_CREATE_IN = 228,
  CONF_CONNECTOR_SATPOOL_LOOKUP = 229,
  CONF_CONNECTOR_SATPOOL_LOOKUP_IN = 230,
  CONF_CONNECTOR_SAVE_SMSCIDS = 231,
  CONF_CONNECTOR_SAVE_SMSCIDS_IN = 232,
  CONF_CONNECTOR_SAVE_SMSCIDS_OUT = 233,
  CONF_CONNECTOR_SCAADDR = 234,
  CONF_CONNECTOR_SCAADDRNPI = 235,
  CONF_CONNECTOR_SCAADDRTON = 236,
  CONF_CONNECTOR_SENDERADDRESS = 237,
  CONF_CONNECTOR_SEPARATOR = 238,
  CONF_CONNECTOR_SERVICETYPE = 239,
  CONF_CONNECTOR_SET_DLR_TEXT = 240,
  CONF_CONNECTOR_SIMULATE = 241,
  CONF_CONNECTOR_SMPPTZ = 242,
  CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP = 243,
  CONF_CONNECTOR_SMPP_KEY_FOR_IMSI = 244,
  CONF_CONNECTOR_SMPP_KEY_FOR_MCC = 245,
  CONF_CONNECTOR_SMPP_KEY_FOR_MNC = 246,
  CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC = 247,
  CONF_CONNECTOR_SMPP_KEY_FOR_MSC = 248,
  CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP = 249,
  CONF_CONNECTOR_SOURCEADDR_GSM = 250,
  CONF_CONNECTOR_SOURCEADDR_IN_DLR = 251,
  CONF_CONNECTOR_SOURCEFULLNAME = 252,
  CONF_CONNECTOR_SPLIT = 253,
  CONF_CONNECTOR_SSL = 254,
  CONF_CONNECTOR_SSL_CAFILE = 255,
  CONF_CONNECTOR_SSL_KEYFILE = 256,
  CONF_CONNECTOR_SSL_MIN_PROTO = 257,
  CONF_CONNECTOR_SSL_PASSWORD = 258,
  CONF_CONNECTOR_STATIC = 259,
  CONF_CONNECTOR_SUBADDRESS = 260,
  CONF_CONNECTOR_SUBJECT = 261,
  CONF_CONNECTOR_SUPPRESS_FAKE_DLR = 262,
  CONF_CONNECTOR_SUPPRESS_QUZHEADERS = 263,
  CONF_CONNECTOR_SYSTEMTYPE = 264,
  CONF_CONNECTOR_SYSTEM_ID = 265,
  CONF_CONNECTOR_SYSTEM_OPTIONS = 266,
  CONF_CONNECTOR_TCPSOURCEIP = 267,
  CONF_CONNECTOR_TCPSOURCEPORT = 268,
  CONF_CONNECTOR_THROUGHPUT = 269,
  CONF_CONNECTOR_THROUGHPUT_IN = 270,
  CONF_CONNECTOR_THROUGHPUT_OUT = 271,
  CONF_CONNECTOR_TLS = 272,
  CONF_CONNECTOR_TYPE = 273,
  CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP = 274,
  CONF_CONNECTOR_UCP_TO_SMPP_MAP = 275,
  CONF_CONNECTOR_UCS2MAPPING = 276,
  CONF_CONNECTOR_UDHVIAOPTIONAL = 277,
  CONF_CONNECTOR_URLHANDLER = 278,
  CONF_CONNECTOR_USEDELTIME = 279,
  CONF_CONNECTOR_USEPRIORITY = 280,
  CONF_CONNECTOR_USERDB = 281,
  CONF_CONNECTOR_USERDB_FORCE = 282,
  CONF_CONNECTOR_USERNAME = 283,
  CONF_CONNECTOR_USERS = 284,
  CONF_CONNECTOR_USERS_FORCE = 285,
  CONF_CONNECTOR_USESENDER = 286,
  CONF_CONNECTOR_USESUBJECT = 287,
  CONF_CONNECTOR_USESUBUNIT = 288,
  CONF_CONNECTOR_USE_DCS4_FOR_8BIT = 289,
  CONF_CONNECTOR_USE_RESPONSE = 290,
  CONF_CONNECTOR_USSD_SERVICE_OP = 291,
  CONF_CONNECTOR_VALID_DESTADDR_IN = 292,
  CONF_CONNECTOR_VASID = 293,
  CONF_CONNECTOR_VASPID = 294,
  CONF_CONNECTOR_VIRTUAL = 295,
  CONF_CONNECTOR_WAITBEFORECONNECT = 296,
  CONF_CONNECTOR_WAITDELAY = 297,
  CONF_CONNECTOR_WAITFOR = 298,
  CONF_CONNECTOR_WHITELIST = 299,
  CONF_CONNECTOR_WINDOWSIZE = 300,
  CONF_CONNECTOR_XAUTH = 301,
  CONF_CONNECTOR_XAUTHPASSWORD = 302,
  CONF_CONNECTOR_XAUTHUSERNAME = 303,
  CONF_CONNECTORGROUP_CONNECTOR = 304,
  CONF_CONNECTORGROUP_TYPE = 305,
  CONF_DB_ADDRESS = 306,
  CONF_DB_CREDIT_SERVICE = 307,
  CONF_DB_DBNAME = 308,
  CONF_DB_HOST = 309,
  CONF_DB_INSTANCES = 310,
  CONF_DB_PASSWORD = 311,
  CONF_DB_PLUGIN = 312,
  CONF_DB_PORT = 313,
  CONF_DB_REPLICANAME = 314,
  CONF_DB_SOCKET = 315,
  CONF_DB_TYPE = 316,
  CONF_DB_USERNAME = 317,
  CONF_DB_WRITE_CONCERN = 318,
  CONF_DOMAIN_MAILSPERMINUTE = 319,
  CONF_DOMAIN_MAILSPERSESSION = 320,
  CONF_DOMAIN_PORT = 321,
  CONF_DOMAIN_RETRYTIME = 322,
  CONF_DOMAIN_SESSIONS = 323,
  CONF_PLUGIN_CONFIG = 324,
  CONF_PLUGIN_CONNECTORS = 325,
  CONF_PLUGIN_DBPROFILE = 326,
  CONF_PLUGIN_GENERATE_TPDU = 327,
  CONF_PLUGIN_INSTANCES = 328,
  CONF_PLUGIN_LIBRARY = 329,
  CONF_PLUGIN_LOGLEVEL = 330,
  CONF_PLUGIN_OFFSET = 331,
  CONF_PLUGIN_SERVER = 332,
  CONF_PLUGIN_URL = 333,
  CONF_SAT_ADDRESSRANGE = 334,
  CONF_SAT_EXPIRE = 335,
  CONF_SAT_IGNORE_DESTADDR = 336,
  CONF_SAT_QUOTEDREPLY = 337,
  CONF_SAT_RANDOM = 338,
  CONF_SAT_SOFTFAIL = 339,
  CONF_SAT_THREADED = 340,
  CONF_SERVICE_INSTANCES = 341,
  CONF_SERVICE_URL = 342,
  CONF_BACKEND = 343,
  CONF_BACKEND_CONNECTORSTATE = 344,
  CONF_BACKEND_DLR = 345,
  CONF_BACKEND_KWSESSION = 346,
  CONF_BACKEND_KWSTORE = 347,
  CONF_BACKEND_QE = 348,
  CONF_BACKEND_QEINFO = 349,
  CONF_BACKEND_SAT = 350,
  CONF_BACKEND_SCTS = 351,
  CONF_BACKEND_SEQNO = 352,
  CONF_BLACKLIST = 353,
  CONF_CMREXPIRE = 354,
  CONF_CONNECTORLOGDB = 355,
  CONF_CONNECTORLOG_NAMES = 356,
  CONF_DBCONFIG = 357,
  CONF_DBPROFILE = 358,
  CONF_DEBUG = 359,
  CONF_DEFAULT_CHARCODE_TEXT = 360,
  CONF_DEFAULT_CHARGE = 361,
  CONF_DISABLE_CREDITS = 362,
  CONF_DISABLE_MESSAGEBODY = 363,
  CONF_DISABLE_MESSAGEOPTION = 364,
  CONF_DLRMSG_BUFFERED = 365,
  CONF_DLRMSG_DELETED = 366,
  CONF_DLRMSG_DELIVERED = 367,
  CONF_DLRMSG_FAILED = 368,
  CONF_DLRSSIZE = 369,
  CONF_DLRSSIZE_REJECT = 370,
  CONF_DLRVP = 371,
  CONF_DLR_DELAY = 372,
  CONF_DLR_EXPIRES_ERROR = 373,
  CONF_DLR_EXPIRES_STATUS = 374,
  CONF_DLR_LOGLEVEL = 375,
  CONF_DNSTHREADS = 376,
  CONF_EXPIRE_INTERVAL = 377,
  CONF_FAIL_DESTADDR_MAX = 378,
  CONF_FAIL_DESTADDR_MAX_PAUSE = 379,
  CONF_GENERAL_CONNECTOR_LOGLEVEL = 380,
  CONF_IDWINDOW = 381,
  CONF_IP_ALLOW = 382,
  CONF_IP_DENY = 383,
  CONF_KWSTORE_EXPIRES = 384,
  CONF_KWSTORE_MAXENTRIES = 385,
  CONF_KWSTORE_ROTATE_SIZE = 386,
  CONF_LOGDB_EVENTS = 387,
  CONF_LOGFLUSHSIZE = 388,
  CONF_LOGLEVEL = 389,
  CONF_LOGYEAR = 390,
  CONF_MAXTOTALQUEUESIZE = 391,
  CONF_MAXTOTALQUEUESIZE_SOFT = 392,
  CONF_MERGE_EXPIRES = 393,
  CONF_NODEID = 394,
  CONF_NOEXPIRE = 395,
  CONF_NOFLUSH = 396,
  CONF_NOLOGSERVER = 397,
  CONF_NOTIMESERVER = 398,
  CONF_ORPHANSSIZE = 399,
  CONF_ORVANE_LISTEN = 400,
  CONF_ORVANE_ME = 401,
  CONF_ORVANE_PEER = 402,
  CONF_PDULOG = 403,
  CONF_PDULOGDB = 404,
  CONF_PERL_SERVER = 405,
  CONF_PERMIT_LOCALHOST = 406,
  CONF_PERSISTDLRS = 407,
  CONF_PERSISTFILES = 408,
  CONF_PLUGIN_TIMEOUT = 409,
  CONF_PROFILING_THRESHOLD = 410,
  CONF_REFRESH_SLEEP = 411,
  CONF_ROTATELOGS = 412,
  CONF_ROTATELOGS_DEBUG = 413,
  CONF_ROUTEDLR = 414,
  CONF_ROUTELOGDB = 415,
  CONF_ROUTELOGSIZE = 416,
  CONF_ROUTING = 417,
  CONF_SAT_LOGLEVEL = 418,
  CONF_SERVERNAME = 419,
  CONF_SHMKEY = 420,
  CONF_SMPPTZ = 421,
  CONF_SMPP_ESME_TO_UCP_MAP = 422,
  CONF_SMPP_NEC_TO_UCP_MAP = 423,
  CONF_SPOOLDIR = 424,
  CONF_SSL_KEYFILE = 425,
  CONF_SSL_MIN_PROTO = 426,
  CONF_SSL_PASSWORD = 427,
  CONF_TABLE_PREFIX = 428,
  CONF_THROTTLE_WARNING_LIMIT = 429,
  CONF_TIME_OFFSET = 430,
  CONF_TTLMESSAGE = 431,
  CONF_UCP_MERR_TO_MERS_MAP = 432,
  CONF_USE_QUZUSER_CREDIT = 433,
  CONF_UUID = 434,
  CONF_WHITELIST = 435,
  CONF_ZUO_SOCKET_DIRECTORY = 436,
  CONF_ZUO_SOCKET_PORT = 437,
  /* DB keys of TLS to the database server */
  CONF_DB_SSL = 438,
  CONF_DB_SSL_CAFILE = 439,
  CONF_DB_SSL_VERIFY = 440,
  /* the largest HTTP request body accepted */
  CONF_HTTP_MAX_CONTENT_LENGTH = 441,
  CONF_HTTP_TRUSTED_PROXIES = 442,
  CONF_CONNECTOR_PASSWORD_PARAMETER = 443,
  /* seconds an incoming connection may take to log in */
  CONF_CONNECTOR_LOGINTIMEOUT = 444,
  /* key of the MAC of provisioning pushes an MMS connector compiles */
  CONF_CONNECTOR_WAP_MACKEY = 445,
  /* hosts an entry's DLRADDRESS may name for outgoing HTTP connectors */
  CONF_HTTP_DLRADDRESS_HOSTS = 446,
  /* an outgoing SMTP connector with TLS=ALLOW may send PLAIN/LOGIN in clear */
  CONF_CONNECTOR_SMTP_AUTH_IN_CLEAR = 447,
  CONF_NAME_COUNT = 448
} conf_name_t;

/* One keyword-table entry, at index CONF id of the table. */
typedef struct conf_entry_t {
  uint32_t type; /* conf_type_t */
  conf_importance_t importance;
  vbuf_t name;   /* the keyword; for an alias pair, the one added last */
} conf_entry_t;

/* Bit of conf_value_t.flags. */
#define CONF_VALUE_FROM_ENV 0x1

/* One parsed value. Integer forms use long_value, text forms string_value,
 * FLOAT float_value and the text as written, ADDRESS the text and url_value. */
typedef struct conf_value_t {
  int flags;
  int64_t long_value;
  double float_value;
  vbuf_t *string_value;
  refcounter_t *url_value; /* holds a url_t, released with url_free */
  const char *file;        /* the file it was read from (owned by the object), NULL: the environment */
  int row;                 /* its line in that file */
} conf_value_t;

typedef struct dynconf3_t dynconf3_t;

/* Bit of conf_section_t.flags: an INHERIT loop through it was reported. */
#define CONF_SECTION_LOOP_REPORTED 0x1u

typedef struct conf_section_t {
  uint32_t flags;
  dynconf3_t *conf;
  conf_section_no_t section_no;
  pbuf_t values; /* by CONF id: a pbuf_t of conf_value_t*, in set order */
} conf_section_t;

struct dynconf3_t {
  time_t activated_at;
  pbuf_t values; /* the general values, laid out as in a section */
  TCMAP *sections[CONF_SECTION_COUNT]; /* name -> conf_section_t* */
  /* parser state */
  conf_section_t *current_section;
  char *current_section_name;
  TCMAP *name_map;
  int refs; /* holders: its builder or the module while in use, and readers */
  /* where the parser reads: the file (an entry of files) and the line the
   * open section began on, so that values and refusals can name them */
  const char *parse_file;
  int parse_row;
  int section_row;
  pbuf_t *files; /* the paths of the files read into the object */
};

typedef void (*dynconf3_section_func_t)(const char *name, conf_section_t *section, void *arg);

/* The argument dynconf3_foreach_section_type passes to its callback. */
typedef struct dynconf3_foreach_section_type_t {
  conf_section_no_t section_no;
  void *arg;
} dynconf3_foreach_section_type_t;

typedef struct conf_value_info_t {
  conf_name_t name;
  conf_entry_t *entry;
  void *arg;
} conf_value_info_t;

typedef void (*dynconf3_value_func_t)(conf_value_t *value, conf_value_info_t *info);

/* ---- line files ---- */

#define CONFIG_READER_KEEP_COMMENTS 0x1 /* lines are not cut at "#" */
#define CONFIG_READER_MISSING_OK 0x2    /* a missing file is not an error */

typedef int (*config_linereader_t)(void *conf, vbuf_t *line);
typedef int (*config_linereader_with_row_t)(void *conf, vbuf_t *line, int row);

typedef struct config_reader_t {
  int flags;
  config_linereader_t linereader;
  config_linereader_with_row_t linereader_with_row;
} config_reader_t;

void config_reader_init(config_reader_t *reader, config_linereader_t linereader, int flags);
void config_reader_init_with_row(config_reader_t *reader, config_linereader_with_row_t linereader, int flags);
/* 0 when read whole, the callback's non-zero result when a line failed, -1
 * when the file cannot be opened. A relative name is taken under quzdir. */
int config_reader_read(config_reader_t *reader, const char *filename, void *conf);
int config_read(const char *filename, void *conf, config_linereader_t linereader);
int config_read_with_row(const char *filename, void *conf, config_linereader_with_row_t linereader);

/* ---- setup and lifetime ---- */
void dynconf3_init(void);
/* A new object held once by the caller; NULL when reading failed. */
dynconf3_t *dynconf3_new(void);
/* Puts conf into use: the caller's hold passes to the module, the module's
 * hold on the object in use before is dropped. */
void dynconf3_use(dynconf3_t *conf);
/* Drops the caller's hold on an object that never went into use (nothing
 * for the object in use). */
void dynconf3_discard(dynconf3_t *conf);
/* The object in use with one more hold, NULL when none is in use. */
dynconf3_t *dynconf3_hold(void);
/* Drops a hold; the last one frees the object. NULL is ignored. */
void dynconf3_release(dynconf3_t *conf);
/* Frees the module's state and drops its hold on the object in use. */
void dynconf3_destroy(void);
int dynconf3_parsefile(dynconf3_t *conf, const char *filename, int missing_ok);
time_t dynconf3_activated_at(void);
/* The environment whose "QUZ" entries override the file (the one given to
 * main; the process environment when never set). Setting it drops the
 * entries collected so far, so the next dynconf3_new reads it again. */
void dynconf3_set_environment(char **envp);

/* ---- general getters ---- */
long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, long defval);
double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t name, double defval);
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp);
refcounter_t *dynconf3_get_url_value(dynconf3_t *conf, conf_name_t name);
void dynconf3_append_pbuf(dynconf3_t *conf, conf_name_t name, conf_type_t type, pbuf_t *dest);
const char *dynconf3_get_keyname(conf_name_t name);
/* The CONF id of a keyword in a section type's table (KEY_2 counts as KEY),
 * CONF_NO_NAME when the type does not know it. */
conf_name_t dynconf3_find_keyword(conf_section_no_t section_no, const char *keyword);

/* ---- sections ---- */
conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no, const char *name);
conf_section_t *dynconf3_find_section_locked(dynconf3_t *conf, conf_section_no_t section_no, const char *name);
long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, long defval);
long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name, long defval, int *found);
long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section, conf_name_t name, long defval);
void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **vp);
void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name, vbuf_t **vp, int *found);
/* A heap copy (free with kjo_free) of the section's non-empty text, else of
 * a non-empty default, else NULL. */
char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name, vbuf_t *default_value,
                                           vbuf_t **bufp);
refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name);
/* Where the first value of a key along the section's INHERIT chain was
 * set, appended to out: "file F, line N, key K" or "the environment, key
 * K"; nothing when the key has no value. For messages that refuse it. */
void dynconf3_section_value_origin(conf_section_t *section, conf_name_t name, vbuf_t *out);
void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type, pbuf_t *dest);
void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no, dynconf3_section_func_t func,
                              void *arg);
void dynconf3_foreach_section_type(dynconf3_section_func_t func, void *arg);
void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_func_t func, void *arg);

/* ---- keyword table ---- */
void dc3_init_tables(void);
void dc3_add_entry(conf_section_no_t section_no, const char *keyword, conf_name_t name, conf_type_t type,
                   conf_importance_t importance);

#ifdef __cplusplus
}
#endif

#endif
