/*
 * yrp.h - the option list and the keyword registry of the own protocol.
 *
 * Every attribute of a message travels as an option: a numeric key, a typed
 * value (int, 64-bit int, time or bytes) and, always, the value's text form,
 * so that the wire codec, the stores and the logs never format numbers again.
 * An option carries a persistence state (NEW, SAVED, UPDATED) that the stores
 * use to write only what changed, and a deleted mark: a deleted option keeps
 * its key and text but counts as absent for every reader, so that a store can
 * still remove its stored copy.
 *
 * The registry maps each key to its upper-case keyword and back. It is built
 * once at start-up (yrp_init_options) and read without a lock afterwards.
 * Option records and lists have no lock: a list belongs to the one record
 * holding it.
 */
#ifndef QUZ_YRP_H
#define QUZ_YRP_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value type of an option. */
typedef enum {
  YRP_TYPE_NONE = -1, /* not set yet */
  YRP_TYPE_INT = 0,
  YRP_TYPE_STRING = 1,
  YRP_TYPE_TIME = 2, /* seconds since the epoch */
  YRP_TYPE_INT64 = 3
} yrp_type_t;

/* Persistence state of an option. */
typedef enum {
  YRP_STATE_NEW = 1,     /* never stored */
  YRP_STATE_SAVED = 2,   /* equal to the stored copy */
  YRP_STATE_UPDATED = 3  /* stored, changed since */
} yrp_state_t;

/* Bit of yrp_option_t.flags. */
#define YRP_OPTION_DELETED 0x01

typedef struct yrp_option_t {
  yrp_type_t valuetype;
  yrp_state_t state;
  uint8_t flags; /* YRP_OPTION_DELETED */
  int key;       /* keys above 0 are real options */
  union {
    int value;       /* YRP_TYPE_INT */
    int64_t value64; /* YRP_TYPE_INT64 */
    int64_t tm;      /* YRP_TYPE_TIME */
  } u;
  vbuf_t vbuf; /* the text form; may hold NUL bytes for STRING */
} yrp_option_t;

/* Flag bits: list flags (PERSISTED) and printer flags (HEX and above). */
typedef enum {
  YRP_FLAG_PERSISTED = 1,
  YRP_FLAG_SKIP_OPTIONS = 2,
  YRP_FLAG_HEX = 4,
  YRP_FLAG_URLENCODED = 8,
  YRP_FLAG_CDATAENCODED = 16,
  YRP_FLAG_CUSTOM_OPTION = 32,
  YRP_FLAG_CUSTOM_OPTION_FOR_MIME = 64
} yrp_option_flag_t;

typedef struct yrp_oh_t {
  yrp_option_t **options; /* owned; no NULL between 0 and noptions */
  int noptions;
  int maxoptions;
  int flags; /* YRP_FLAG_PERSISTED */
} yrp_oh_t;

/* Registration flags of a keyword (yrp_kwh_t.system). */
#define YRP_KW_SYSTEM 1   /* set by the gateway itself */
#define YRP_KW_DBCOLUMN 8 /* a column of the route-log table */

typedef struct yrp_kwh_t {
  int key;
  char *keyword; /* owned copy */
  int system;    /* YRP_KW_SYSTEM | YRP_KW_DBCOLUMN */
} yrp_kwh_t;

/* Option keys with their keywords (the own protocol's numbers). */
typedef enum {
  YRP_KEY_ID = 1,
  YRP_KEY_SOURCEADDR = 2,
  YRP_KEY_SOURCEADDRTON = 3,
  YRP_KEY_SOURCEADDRNPI = 4,
  YRP_KEY_SOURCESUBADDRESS = 5,
  YRP_KEY_SOURCEPORT = 6,
  YRP_KEY_DESTADDR = 8,
  YRP_KEY_DESTADDRTON = 9,
  YRP_KEY_DESTADDRNPI = 10,
  YRP_KEY_DESTSUBADDRESS = 11,
  YRP_KEY_DESTPORT = 12,
  YRP_KEY_UDH = 14,
  YRP_KEY_UDHLEN = 15,
  YRP_KEY_MESSAGE = 16,
  YRP_KEY_MESSAGELEN = 17,
  YRP_KEY_VP = 18,
  YRP_KEY_DLR = 19,
  YRP_KEY_DELTIME = 20,
  YRP_KEY_SCTS = 21,
  YRP_KEY_USERNAME = 22,
  YRP_KEY_PASSWORD = 23,
  YRP_KEY_NEWPASSWORD = 24,
  YRP_KEY_MSGTYPE = 25,
  YRP_KEY_MSGSUBTYPE = 26,
  YRP_KEY_MSGCLASS = 27,
  YRP_KEY_CHARCODE = 28,
  YRP_KEY_AUTHCODE = 29,
  YRP_KEY_REPLYPATH = 31,
  YRP_KEY_PRIORITY = 32,
  YRP_KEY_TARIFFCLASS = 33,
  YRP_KEY_REMOTEIP = 34,
  YRP_KEY_SYSTEMTYPE = 35,
  YRP_KEY_SMSCOP = 36,
  YRP_KEY_ROUTE = 38,
  YRP_KEY_ROUTEDLR = 39,
  YRP_KEY_RETCODE = 40,
  YRP_KEY_SERVICETYPE = 41,
  YRP_KEY_MESSAGEMODE = 42,
  YRP_KEY_PROTOCOLID = 43,
  YRP_KEY_REPLACEIFPRESENT = 44,
  YRP_KEY_USERRESPONSECODE = 46,
  YRP_KEY_MESSAGESTATE = 52,
  YRP_KEY_LONGMESSAGE = 54,
  YRP_KEY_LONGMODE = 55,
  YRP_KEY_CANCELMODE = 57,
  YRP_KEY_INTERFACEVERSION = 58,
  YRP_KEY_CONNECTOR = 59,
  YRP_KEY_OUTCONNECTOR = 60,
  YRP_KEY_STATUS = 61,
  YRP_KEY_SOURCENETWORKTYPE = 62,
  YRP_KEY_SMSCID = 64,
  YRP_KEY_OPSENTEXPIRES = 65,
  YRP_KEY_DLREXPIRES = 66,
  YRP_KEY_TCPSOURCEPORT = 68,
  YRP_KEY_MAPPING = 69,
  YRP_KEY_DLRADDRESS = 70,
  YRP_KEY_DLRPID = 71,
  YRP_KEY_DOMAIN = 72,
  YRP_KEY_CONCATSMSREF = 73,
  YRP_KEY_CONCATSMSSEQ = 74,
  YRP_KEY_CONCATSMSMAX = 75,
  YRP_KEY_REQUIREPREFIX = 76,
  YRP_KEY_AUTHTON = 77,
  YRP_KEY_AUTHNPI = 78,
  YRP_KEY_BILLINGID = 79,
  YRP_KEY_SINGLESHOT = 80,
  YRP_KEY_DLRID = 81,
  YRP_KEY_CONNECTORNAME = 82,
  YRP_KEY_STATE = 83,
  YRP_KEY_PROTOCOL = 84,
  YRP_KEY_INSTANCES = 85,
  YRP_KEY_QUEUESIZE = 86,
  YRP_KEY_TYPE = 87,
  YRP_KEY_QSTATS1 = 88,
  YRP_KEY_QSTATS5 = 89,
  YRP_KEY_QSTATS15 = 90,
  YRP_KEY_INSTANCE = 91,
  YRP_KEY_STARTSECS = 93,
  YRP_KEY_STARTMSECS = 94,
  YRP_KEY_ENDSECS = 95,
  YRP_KEY_ENDMSECS = 96,
  YRP_KEY_NOTE = 97,
  YRP_KEY_CLIENTCONFIG = 98,
  YRP_KEY_COMPANY = 99,
  YRP_KEY_NAME = 100,
  YRP_KEY_PBNAME = 101,
  YRP_KEY_PBTYPE = 102,
  YRP_KEY_REASON = 103,
  YRP_KEY_PBID = 104,
  YRP_KEY_ISADMIN = 105,
  YRP_KEY_UDHI = 106,
  YRP_KEY_REPLACEPID = 107,
  YRP_KEY_LRADDR = 108,
  YRP_KEY_LRPID = 109,
  YRP_KEY_HPLMNADDR = 110,
  YRP_KEY_SUBJECT = 111,
  YRP_KEY_DCS = 113,
  YRP_KEY_HEADER = 115,
  YRP_KEY_KEYWORD = 116,
  YRP_KEY_REMOVEPREFIX = 117,
  YRP_KEY_QPRIORITY = 118,
  YRP_KEY_XUSERNAME = 119,
  YRP_KEY_MAXINSTANCES = 120,
  YRP_KEY_AVGINSTANCES1 = 121,
  YRP_KEY_MODE = 123,
  YRP_KEY_DBSQL = 124,
  YRP_KEY_DBNAME = 125,
  YRP_KEY_DBDATA = 126,
  YRP_KEY_CREDITS = 127,
  YRP_KEY_SOURCEADDRTYPE = 128,
  YRP_KEY_DESTADDRTYPE = 129,
  YRP_KEY_REQUIREPREFIX_SOURCEADDR = 130,
  YRP_KEY_REMOVEPREFIX_SOURCEADDR = 131,
  YRP_KEY_PDUSEQ = 132,
  YRP_KEY_PDUSEQMAX = 133,
  YRP_KEY_ORIGSOURCEADDR = 134,
  YRP_KEY_ORIGDESTADDR = 135,
  YRP_KEY_SERVICEDESCRIPTION = 136,
  YRP_KEY_SENDERTS = 137,
  YRP_KEY_IMSI = 138,
  YRP_KEY_VLR = 139,
  YRP_KEY_ORIGID = 140,
  YRP_KEY_ACLENTRYWHOID = 142,
  YRP_KEY_ACLENTRYWHEREID = 143,
  YRP_KEY_PLUGINARG = 144,
  YRP_KEY_MMSDESTADDR = 145,
  YRP_KEY_MSISDN = 146,
  YRP_KEY_XPRIORITY = 147,
  YRP_KEY_TCPSOURCEIP = 148,
  YRP_KEY_SENDERADDRESS = 149,
  YRP_KEY_ORIGIN = 150,
  YRP_KEY_SUBMITTS = 151,
  YRP_KEY_DONETS = 152,
  YRP_KEY_MESSAGEID = 153,
  YRP_KEY_INREPLYTO = 154,
  YRP_KEY_REFERENCES = 155,
  YRP_KEY_QUOTEDREPLY = 156,
  YRP_KEY_QUOTEDREPLY_SEPARATOR = 157,
  YRP_KEY_SERVICETYPEIN = 158,
  YRP_KEY_SOURCEFULLNAME = 159,
  YRP_KEY_CONTENTTYPE = 160,
  YRP_KEY_CONTENTLOCATION = 161,
  YRP_KEY_DESTFULLNAME = 162,
  YRP_KEY_MESSAGEIDIN = 163,
  YRP_KEY_ARCOR_MOD = 164,
  YRP_KEY_ARCOR_FUNC = 165,
  YRP_KEY_ARCOR_UNIT = 166,
  YRP_KEY_SCAADDR = 167,
  YRP_KEY_SCAADDRTON = 168,
  YRP_KEY_SCAADDRNPI = 169,
  YRP_KEY_REASONTEXT = 170,
  YRP_KEY_ITSSESSIONINFO = 171,
  YRP_KEY_LASTDLRSECS = 172,
  YRP_KEY_LASTDLRMSECS = 173,
  YRP_KEY_SMTP_RET = 174,
  YRP_KEY_INSTANCES_INUSE = 175,
  YRP_KEY_DESTNETWORK = 176,
  YRP_KEY_TARIFFNAME = 177,
  YRP_KEY_SMPPOPTION = 178,
  YRP_KEY_BUFFEREDSTATUS = 179,
  YRP_KEY_WAPAPPLICATION = 180,
  YRP_KEY_XSER_EXTRA = 181,
  YRP_KEY_MMS_RELAY_SERVER_ID = 182,
  YRP_KEY_OPERATOR = 185,
  YRP_KEY_MESSAGE_ERROR = 186,
  YRP_KEY_NETWORK_ERROR = 187,
  YRP_KEY_AUROUTE = 188,
  YRP_KEY_AUROUTELIST = 189,
  YRP_KEY_PROXY = 190,
  YRP_KEY_CHARGE = 191,
  YRP_KEY_CHARGE_COST = 192,
  YRP_KEY_CHARGE_PRICE_ID = 193,
  YRP_KEY_CHARGE_COST_PRICE_ID = 194,
  YRP_KEY_SMPP_PDU_HEADER = 195,
  YRP_KEY_SMPP_PDU_BODY = 196,
  YRP_KEY_MMS = 197,
  YRP_KEY_SMPP_DLR_TEXT = 198,
  YRP_KEY_CUSTOM_OPTION = 199,
  YRP_KEY_CHARGE_RESELLER = 201,
  YRP_KEY_CHARGE_RESELLER_PRICE_ID = 202,
  YRP_KEY_SMPP_USSD_SERVICE_OP = 203,
  YRP_KEY_MAXQUEUESIZE = 204,
  YRP_KEY_MAXQUEUESIZE_SOFT = 205,
  YRP_KEY_MCC = 206,
  YRP_KEY_MNC = 207,
  YRP_KEY_MSC = 208,
  YRP_KEY_UCP_LRQ = 209,
  YRP_KEY_ORIGINAL_UDH = 210,
  YRP_KEY_ORIGINAL_DCS = 211,
  YRP_KEY_MESSAGE_NOT_PERSISTED = 212,
  YRP_KEY_ROUTESAT = 213,
  YRP_KEY_GROUP = 214,
  YRP_KEY_DLR_MCC = 215,
  YRP_KEY_DLR_MNC = 216,
  YRP_KEY_PART_ID = 217,
  YRP_KEY_REMOTEIP_OUT = 218,
  YRP_KEY_HTTP_HEADERS = 219,
  YRP_KEY_REMOTEPORT = 220,
  YRP_KEY_EXTRA_DESTADDR = 221,
  YRP_KEY_IMPERSONATED = 222,
  YRP_KEY_ORIGINAL_CHARGE = 223,
  YRP_KEY_ADDRESS = 224,
  YRP_KEY_ORIGINAL_CHARCODE = 226,
  YRP_KEY_ORIGINAL_ID = 227,
  YRP_KEY_ORIGINAL_DLR = 228,
} yrp_key_t;

/* Longest keyword plus its terminator: the room yrp_getkeyword2 needs. */
#define YRP_KEYWORD_BUFSIZE 25

typedef enum QUZ_ENUM_INT {
  YRP_STATUS_NOT_SET = 0,
  YRP_STATUS_DELIVERED = 1,
  YRP_STATUS_FIRST = 1,
  YRP_STATUS_INPROCESS = 2,
  YRP_STATUS_FAILED = 3,
  YRP_STATUS_DELETED = 4,
  YRP_STATUS_EXPIRED = 5,
  YRP_STATUS_REJECTED = 6,
  YRP_STATUS_CANCELED = 7,
  YRP_STATUS_QUEUED = 8,
  YRP_STATUS_ORPHANED = 9,
  YRP_STATUS_RELAYED = 10,
  YRP_STATUS_UNKNOWN = 11,
  YRP_STATUS_LAST = 11
} yrp_status_t;

typedef enum QUZ_ENUM_INT {
  YRP_MSGTYPE_NOT_SET = 0,
  YRP_MSGTYPE_NORMAL = 1,
  YRP_MSGTYPE_NUMERIC = 2,
  YRP_MSGTYPE_BINARY = 3,
  YRP_MSGTYPE_NOKIASMART = 4,
  YRP_MSGTYPE_DLR = 5,
  YRP_MSGTYPE_EMAIL = 6,
  YRP_MSGTYPE_MMS = 7,
  YRP_MSGTYPE_FAX = 8,
  YRP_MSGTYPE_WAPPUSH = 9,
  YRP_MSGTYPE_QUERY = 13,
  YRP_MSGTYPE_DELETE = 14,
  YRP_MSGTYPE_QUERY_RESP = 15,
  YRP_MSGTYPE_DELETE_RESP = 16,
  YRP_MSGTYPE_MODIFY = 17,
  YRP_MSGTYPE_LOGIN = 18,
  YRP_MSGTYPE_RAW = 19,
  YRP_MSGTYPE_TUNNEL_DLR = 20,
  YRP_MSGTYPE_HLR_LOOKUP = 21
} yrp_msgtype_t;

typedef enum QUZ_ENUM_INT {
  YRP_SMSCOP_NONE = 0,
  YRP_SMSCOP_SEND = 1,
  YRP_SMSCOP_SEND2 = 2,
  YRP_SMSCOP_SEND3 = 3,
  YRP_SMSCOP_SEND4 = 4,
  YRP_SMSCOP_SEND5 = 5,
  YRP_SMSCOP_DELETE = 6,
  YRP_SMSCOP_REPLACE = 7,
  YRP_SMSCOP_QUERY = 8,
  YRP_SMSCOP_KEEPALIVE = 9,
  YRP_SMSCOP_CHANGEPASSWORD = 10,
  YRP_SMSCOP_BEFORESEND = 11,
  YRP_SMSCOP_QUERY_RESP = 12,
  YRP_SMSCOP_DELETE_RESP = 13,
  YRP_SMSCOP_FORCE_INT = 65536
} yrp_operation_t;

typedef enum QUZ_ENUM_INT {
  YRP_ADDRTON_NOT_SET = -1,
  YRP_ADDRTON_UNKNOWN = 0,
  YRP_ADDRTON_INTERNATIONAL = 1,
  YRP_ADDRTON_NATIONAL = 2,
  YRP_ADDRTON_NETWORK = 3,
  YRP_ADDRTON_SUBSCRIBER = 4,
  YRP_ADDRTON_ALPHANUMERIC = 5,
  YRP_ADDRTON_SHORTCODE = 6
} yrp_addrton_t;

typedef enum QUZ_ENUM_INT {
  YRP_ADDRNPI_NOT_SET = -1,
  YRP_ADDRNPI_UNKNOWN = 0,
  YRP_ADDRNPI_ISDN = 1,
  YRP_ADDRNPI_DATA = 3,
  YRP_ADDRNPI_TELEX = 4,
  YRP_ADDRNPI_LANDMOBILE = 6,
  YRP_ADDRNPI_NATIONAL = 8,
  YRP_ADDRNPI_PRIVATE = 9,
  YRP_ADDRNPI_ERMES = 10,
  YRP_ADDRNPI_IP = 14,
  YRP_ADDRNPI_WAP = 18
} yrp_addrnpi_t;

typedef enum QUZ_ENUM_INT {
  YRP_PRIORITY_NOT_SET = -1,
  YRP_PRIORITY_NORMAL = 0,
  YRP_PRIORITY_HIGH = 1,
  YRP_PRIORITY_LOW = 2
} yrp_priority_t;

typedef enum QUZ_ENUM_INT {
  YRP_LONGMODE_TRUNCATE = 0,
  YRP_LONGMODE_REJECT = 1
} yrp_longmode_t;

/* Values of MESSAGEMODE. */
enum {
  YRP_MESSAGEMODE_NOT_SET = -1,
  YRP_MESSAGEMODE_DEFAULT = 0,
  YRP_MESSAGEMODE_DATAGRAM = 1,
  YRP_MESSAGEMODE_TRANSACTION = 2,
  YRP_MESSAGEMODE_STOREANDFORWARD = 3
};

typedef enum QUZ_ENUM_INT {
  YRP_ADDRTYPE_NONE = -1,
  YRP_ADDRTYPE_PN = 1, /* phone number */
  YRP_ADDRTYPE_IPV4 = 2,
  YRP_ADDRTYPE_IPV6 = 3,
  YRP_ADDRTYPE_EMAIL = 4
} yrp_addrtype_t;

/* Text encodings a client connection accepts (a bit set). */
enum {
  YRP_ENCODING_GSM_DEFAULT = 1,
  YRP_ENCODING_GSM_PACKED = 2,
  YRP_ENCODING_GSM_CIMD2 = 4,
  YRP_ENCODING_UTF8 = 8,
  YRP_ENCODING_UTF16 = 16,
  YRP_ENCODING_LATIN1 = 32,
  YRP_ENCODING_UTF8_JSON = 64,
  YRP_ENCODING_RAW = 128,
  YRP_ENCODING_HEX = 256
};

/* Names of message statuses, indexed 0 to 11. */
extern const char *const yrpstatusstrings[12];

/* The registry: entries by key, and keyword bytes to entry. */
extern pbuf_t *yrpkwhs;

/* ---- option records ---- */
void yrp_option_init(yrp_option_t *option);
void yrp_option_init_with_key(yrp_option_t *option, int key);
yrp_option_t *yrp_option_create(int key);
void yrp_option_init_int(yrp_option_t *option, int key, int value);
void yrp_option_init_time(yrp_option_t *option, int key, int64_t seconds);
void yrp_option_init_string(yrp_option_t *option, int key, const void *bytes, int len);
yrp_option_t *yrp_option_create_int(int key, int value);
yrp_option_t *yrp_option_create_int64(int key, int64_t value);
yrp_option_t *yrp_option_create_time(int key, int64_t seconds);
yrp_option_t *yrp_option_create_string(int key, const void *bytes, int len);
void yrp_option_init_from(yrp_option_t *dest, const yrp_option_t *source);
yrp_option_t *yrp_option_dup(const yrp_option_t *option);
void yrp_option_clear(yrp_option_t *option);
void yrp_option_free(void *option);

void yrp_option_setint(yrp_option_t *option, int value);
void yrp_option_setint64(yrp_option_t *option, int64_t value);
void yrp_option_settime(yrp_option_t *option, int64_t seconds);
void yrp_option_setstring(yrp_option_t *option, const void *bytes, int len);
void yrp_option_setstate(yrp_option_t *option, yrp_state_t state);
void yrp_option_setdeleted(yrp_option_t *option, int on);
int yrp_option_isdeleted(const yrp_option_t *option);

/* Text of a present option (NULL, length 0 when NULL or deleted). */
const char *yrp_option_get2(const yrp_option_t *option, int *len);
const char *yrp_option_get(const yrp_option_t *option);
int yrp_option_getint(const yrp_option_t *option, int defval);
int64_t yrp_option_getint64(const yrp_option_t *option, int64_t defval);
int64_t yrp_option_gettime(const yrp_option_t *option, int64_t defval);

/* ---- option lists ---- */
void yrp_oh_init(yrp_oh_t *oh, int size);
yrp_oh_t *yrp_options_alloc(int size);
void yrp_oh_clear(yrp_oh_t *oh);
void yrp_oh_destroy(yrp_oh_t *oh);
void yrp_options_free(yrp_oh_t *oh);

void yrp_oh_add0(yrp_oh_t *oh, yrp_option_t *option); /* takes ownership */
void yrp_option_add2(yrp_oh_t *oh, int key, const void *bytes, int len);
void yrp_option_add(yrp_oh_t *oh, int key, const char *text);
void yrp_option_addbuf(yrp_oh_t *oh, int key, const vbuf_t *vbuf);
void yrp_option_addint(yrp_oh_t *oh, int key, int value);
void yrp_option_addint64(yrp_oh_t *oh, int key, int64_t value);
void yrp_option_addtime(yrp_oh_t *oh, int key, int64_t seconds);
void yrp_option_addtm(yrp_oh_t *oh, int key, const struct tm *tm);

yrp_option_t *yrp_option_getraw(const yrp_oh_t *oh, int key, int deletedok);
yrp_option_t *yrp_option_get0(const yrp_oh_t *oh, int key);
yrp_option_t *yrp_oh_get_deleted(const yrp_oh_t *oh, int key);
const char *yrp_oh_get2(const yrp_oh_t *oh, int key, int *len);
const char *yrp_oh_get(const yrp_oh_t *oh, int key);
int yrp_oh_getint(const yrp_oh_t *oh, int key, int defval);
int64_t yrp_oh_getint64(const yrp_oh_t *oh, int key, int64_t defval);
int64_t yrp_oh_gettime(const yrp_oh_t *oh, int key, int64_t defval);
/* Appends the texts (not copies) of every present option of the key. */
void yrp_option_getpbuf(const yrp_oh_t *oh, int key, pbuf_t *pbuf);

void yrp_option_replace2(yrp_oh_t *oh, int key, const void *bytes, int len);
void yrp_option_replace(yrp_oh_t *oh, int key, const char *text);
void yrp_option_replaceint(yrp_oh_t *oh, int key, int value);
void yrp_option_replaceint64(yrp_oh_t *oh, int key, int64_t value);
void yrp_option_replacetime(yrp_oh_t *oh, int key, int64_t seconds);
void yrp_oh_replace0(yrp_oh_t *oh, yrp_option_t *option); /* takes ownership */
void yrp_option_delete(yrp_oh_t *oh, int key);

yrp_oh_t *yrp_oh_duplicate(const yrp_oh_t *oh);
void yrp_oh_copy(const char *id, const yrp_oh_t *source, yrp_oh_t *dest);
void yrp_oh_sort(yrp_oh_t *oh);
void yrp_oh_saved(yrp_oh_t *oh);
int yrp_oh_persisted(const yrp_oh_t *oh);

/* Option pointer lists of route targets and keyword sessions. */
void yrp_option_add2pbuf2(pbuf_t **pbuf, int key, const void *bytes, int len);
void yrp_option_add2pbuf(pbuf_t **pbuf, int key, const char *text);

/* ---- registry ---- */
void yrp_init_options(void);
void yrp_options_shutdown(void);
void yrp_addkeyword(int key, const char *keyword, int flags);
yrp_kwh_t *yrp_getkwhfromkey(int key);
const char *yrp_getkeyword(int key);
/* buf, when given, must hold YRP_KEYWORD_BUFSIZE bytes. */
const char *yrp_getkeyword2(int key, char *buf);
yrp_kwh_t *yrp_getkwh(const char *name);
int yrp_getkey(const char *name);
int yrp_option_key_get(const char *name);
int yrp_issystemkwh(const yrp_kwh_t *kwh);
int yrp_isdbcolumnkwh(const yrp_kwh_t *kwh);
int yrp_is_user_settable(const yrp_kwh_t *kwh);

/* ---- status and operation names ---- */
const char *yrp_getstatusstr(int status);
int yrp_getstatus(const char *text);
const char *yrp_opname(int op);

/* ---- printing ---- */
/* The field-name callback of a protocol: the name of a key, or NULL. */
typedef const char *(*yrp_name_of_t)(int key);

void yrp_option_print(const yrp_option_t *option, vbuf_t *vbuf, int flags);
int yrp_print_fieldname(vbuf_t *vbuf, int key, yrp_name_of_t name_of);
/* binaryfields: keys printed in hex, ended by -1; may be NULL. PASSWORD,
 * NEWPASSWORD and AUTHCODE are always printed masked. */
void yrp_print(const yrp_oh_t *oh, vbuf_t *vbuf, yrp_name_of_t name_of, const int *binaryfields);
void yrp_print_int(vbuf_t *vbuf, int value, int key, yrp_name_of_t name_of);
void yrp_print_vbuf(vbuf_t *vbuf, const vbuf_t *value, int key, yrp_name_of_t name_of, int flags);
/* 1 for the keys whose values never go into a log line in the clear. */
int yrp_is_secret_key(int key);
void dumpstats(void);

#ifdef __cplusplus
}
#endif

#endif
