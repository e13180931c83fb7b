/*
 * mms.h - multimedia messages: the MMS record, the binary MMS body, the
 * MM1 PDU codec, the MM7 and PAP documents and MMS in mail form.
 *
 * An MMS lives in a queue entry of message type 7: the binary multipart
 * body in MESSAGE, the MM1 type in MSGSUBTYPE and the raw MM1 header
 * fields in HEADER options, one field per option. The `mms_t` record is a
 * decoded view of such an entry (or of a document that arrived), built by
 * a decoder or rebuilt from the entry by mms_createfromqe.
 *
 * Tying and owning are two things. A record is tied to an entry when its
 * `qe` is set: its setters then also write the entry's options. The entry
 * owns a record only when its `mms` member points to it; then the entry's
 * release frees it. mms_createfromqe hangs the record on the entry; the
 * decoders (mms_decode, mms_parse_xml) only tie it and leave it to the
 * caller.
 *
 * Every reader of wire bytes takes the end of its buffer and fails rather
 * than look past it: MM1 PDUs come from handsets and MMS centres. The
 * writers keep no state; a record is used by the one thread holding it.
 */
#ifndef QUZ_MMS_H
#define QUZ_MMS_H

#include "std.h"
#include "mime.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;

/* ---- codes ---------------------------------------------------------------- */

/* Message types: MM1 PDUs, the MM7 deliver request and PAP documents. */
enum {
  MMS_TYPE_SEND_REQ = 0x80,
  MMS_TYPE_SEND_CONF = 0x81,
  MMS_TYPE_NOTIFICATION_IND = 0x82,
  MMS_TYPE_NOTIFYRESP_IND = 0x83,
  MMS_TYPE_RETRIEVE_CONF = 0x84,
  MMS_TYPE_ACKNOWLEDGE_IND = 0x85,
  MMS_TYPE_DELIVERY_IND = 0x86,
  MMS_TYPE_MM7_DELIVER_REQ = 0x87,
  MMS_TYPE_PAP_PUSH = 0x90,
  MMS_TYPE_PAP_PUSH_RESPONSE = 0x91,
  MMS_TYPE_PAP_CANCEL = 0x92,
  MMS_TYPE_PAP_CANCEL_RESPONSE = 0x93,
  MMS_TYPE_PAP_RESULTNOTIFICATION = 0x94,
  MMS_TYPE_PAP_RESULTNOTIFICATION_RESPONSE = 0x95,
  MMS_TYPE_PAP_STATUSQUERY = 0x96,
  MMS_TYPE_PAP_STATUSQUERY_RESPONSE = 0x97,
  MMS_TYPE_PAP_CCQ = 0x98,
  MMS_TYPE_PAP_CCQ_RESPONSE = 0x99,
  MMS_TYPE_PAP_BADMESSAGE_RESPONSE = 0x9A
};

/* MM1 header field numbers (the code byte is the number | 0x80). */
enum {
  MMS_FIELD_BCC = 0x01,
  MMS_FIELD_CC = 0x02,
  MMS_FIELD_CONTENT_LOCATION = 0x03,
  MMS_FIELD_CONTENT_TYPE = 0x04,
  MMS_FIELD_DATE = 0x05,
  MMS_FIELD_DELIVERY_REPORT = 0x06,
  MMS_FIELD_DELIVERY_TIME = 0x07,
  MMS_FIELD_EXPIRY = 0x08,
  MMS_FIELD_FROM = 0x09,
  MMS_FIELD_MESSAGE_CLASS = 0x0A,
  MMS_FIELD_MESSAGE_ID = 0x0B,
  MMS_FIELD_MESSAGE_TYPE = 0x0C,
  MMS_FIELD_MMS_VERSION = 0x0D,
  MMS_FIELD_MESSAGE_SIZE = 0x0E,
  MMS_FIELD_PRIORITY = 0x0F,
  MMS_FIELD_READ_REPLY = 0x10,
  MMS_FIELD_REPORT_ALLOWED = 0x11,
  MMS_FIELD_RESPONSE_STATUS = 0x12,
  MMS_FIELD_RESPONSE_TEXT = 0x13,
  MMS_FIELD_SENDER_VISIBILITY = 0x14,
  MMS_FIELD_STATUS = 0x15,
  MMS_FIELD_SUBJECT = 0x16,
  MMS_FIELD_TO = 0x17,
  MMS_FIELD_TRANSACTION_ID = 0x18
};

/* Response statuses the MM1 decoder reports. */
enum {
  MMS_RESPSTATUS_OK = 0x80,
  MMS_RESPSTATUS_UNSPECIFIED = 0x81,
  MMS_RESPSTATUS_FORMAT_CORRUPT = 0x83
};

/* Text tables, indexed by a code's low seven bits. */
#define MMS_NTYPES 7
#define MMS_NSTATUS 5
#define MMS_NPRIORITY 3
#define MMS_NCLASS 4
#define MMS_NWELLKNOWN_MEDIA 55
extern const char *const mms_type[MMS_NTYPES];
extern const char *const mms_status[MMS_NSTATUS];
extern const char *const mms_priority[MMS_NPRIORITY];
extern const char *const mms_class[MMS_NCLASS];
/* The WSP well-known content types 0x00 to 0x36. */
extern const char *const mms_wellknown_media[MMS_NWELLKNOWN_MEDIA];

/* ---- the record ------------------------------------------------------------ */

typedef struct mms_t {
  int dlr;              /* delivery report requested: 1, 0, -1 unset */
  int messageclass;     /* 0x80 personal .. 0x83 auto; 0 reads as personal */
  int messagetype;      /* MMS_TYPE_...; -1 unknown */
  int transporttype;    /* type of the document the MMS came in (0x90 PAP); 0 otherwise */
  int mmsversion;       /* 0x80 | major << 4 | minor; -1 unset */
  int priority;         /* 0x80 low, 0x81 normal, 0x82 high */
  int readreply;        /* 1, 0, -1 unset */
  int reportallowed;    /* 1 when the report-allowed byte was 0x80 */
  int respstatus;       /* response status byte; -1 unset */
  int sendervisibility; /* 0x80 hide, 0x81 show; -1 unset */
  int status;           /* MM1 status byte, or a yrp_status_t from a PAP notification; -1 unset */
  time_t date;          /* -1 unset */
  int64_t messagesize;  /* -1 unset */
  char *contentlocation;
  char *from;           /* sender in MMS address form */
  char *messageid;
  char *resptext;
  char *transactionid;
  char *expirydate;     /* MM7 ExpiryDate as received */
  pbuf_t to;            /* recipients in arrival order (owned texts) */
  pbuf_t cc;
  pbuf_t bcc;
  mimepart_t *body;     /* body->body: the binary body bytes; body->parts: its parts */
  QE *qe;               /* the entry it is tied to (not owned); NULL alone */
  int papmajor;
  int papminor;
  char *pushid;
  char *replacepushid;  /* never set */
} mms_t;

/* A record with the initial values (version 1.0, priority normal, the
 * rest unset) and an empty body part. */
mms_t *mms_create(void);
/* Frees the record and everything it owns; the entry it is tied to is
 * left alone (clear the entry's `mms` first when it points here). NULL is
 * ignored; fits as a pbuf release function. */
void mms_destroy(void *mms);
/* Appends an owned copy of length bytes of text (length < 0: up to the
 * NUL) to one of the record's address lists. */
void mms_add_name(pbuf_t *list, const char *text, int length);

/* Setters; when the record is tied they also write the entry. */
void mms_setpriority(mms_t *mms, int code);
void mms_setreadreply(mms_t *mms, int code);
void mms_setmessageclass(mms_t *mms, int code);
/* "auto", "advertisement", "informational" (any case); anything else is
 * personal. */
void mms_setmessageclass_value(mms_t *mms, const char *text);

/* Submits the entry tied to the record to each of its recipients; takes
 * the entry over. 0 when every recipient was submitted, else -1. */
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *sender);
/* Answers a request that reached an incoming MMS connector. */
typedef struct http_request_t http_request_t;
void mms_process_request(http_request_t *request);

/* The kind of an address in MMS address form ("number/TYPE=PLMN",
 * "10.0.0.1/TYPE=IPV4", "a@b"); *length (may be NULL) receives the
 * length of the address proper. */
yrp_addrtype_t mms_getaddrtype(const char *address, int *length);
/* Appends to buf the "/TYPE=" suffix the address needs when it carries
 * none (nothing for e-mail addresses). The caller has put the address in
 * buf. */
void mms_ensureaddrtype(vbuf_t *buf, const char *address);
/* Cuts the entry's address option to the address proper and sets the
 * type option from its kind. */
void mms_fixaddresstype(connectorchild_t *cc, QE *qe, int addrkey, int typekey);
void mms_fixaddresstypes(connectorchild_t *cc, QE *qe);

/* Makes sure the entry has a record (hung on the entry, which owns it)
 * with parsed body parts and, on the first call, the header fields read
 * from its HEADER options. The record, or NULL for a NULL entry. */
mms_t *mms_createfromqe(QE *qe);
/* Prints the set fields to standard output (a diagnostic aid). */
void mms_dump(const mms_t *mms, int indent);

/* ---- the binary body ----------------------------------------------------- */

/* Splits body->body into body->parts. Parts before a corrupt one are kept. */
void mms_parse_binarybody(mms_t *mms);
/* Appends one part in binary form (header length, data length, content
 * type, Content-ID and Content-Location for a non-empty id, data). The
 * part count in front is the caller's. */
void mms_append_part(vbuf_t *buf, const void *data, int len, const char *contentid,
                     const char *contenttype);
/* Reads one WSP content-type value of at most end - p bytes into the
 * part's content_type, charset, name, related_type and related_start.
 * Returns the bytes consumed; -1 for an unknown well-known number or a
 * value that runs past end. */
int mms_parse_contenttype(const unsigned char *p, const unsigned char *end, mimepart_t *part);

/* ---- bodies from MIME and the MMS connectors ------------------------------ */

/* Builds the entry's binary MMS body from MIME parts: MESSAGE becomes the
 * part count and the parts, a HEADER Content-Type field (multipart.related
 * with the SMIL part as start, else multipart.mixed) replaces any earlier
 * one. A multipart/alternative gives its first part only; empty leaves
 * are left out. Returns the number of parts written (the count in the
 * body). */
int mms_encodebody(const pbuf_t *parts, QE *qe);
/* Appends one part (a leaf, or the leaves below a multipart) in binary
 * form; returns the number of parts written. */
int appendmmspart(const mimepart_t *part, vbuf_t *body);
/* Marks the entry's HEADER options of one MM1 field deleted. */
void mms_qe_drop_header(QE *qe, int field);

typedef struct _connectorthread connectorthread_t;
typedef struct url_t url_t;
/* Its constant driver table (connector_driver.h), named by the MMS rows. */
extern const struct connector_driver_t mms_driver;
/* Serve function of an outgoing MM1, EAIF, MM7, PAP or CMG-PAP instance. */
void mms_serve(connectorthread_t *ct);
/* Sends one entry (kept by the caller) to url, or to the connector's
 * address when url is NULL. *status receives the send status; 0 when it
 * counts as success (200, 202, 204, -128, 1000, 1001), else -1. A set
 * *forceclose asks the caller to close the connection. */
int mms_dosend(connectorchild_t *cc, QE *qe, url_t *url, int *forceclose, int *status);
/* A text message becomes an MMS with one "text.txt" part. */
void mms_convertfrom_normal(QE *qe);
/* An e-mail message's MIME text becomes the MMS body: 1, or 0 when it
 * cannot be read as MIME. */
int mms_convertfrom_email(connectorchild_t *cc, QE *qe);
/* Reads an MM7 or PAP answer: *status the MM7 status or PAP code found (0
 * none), *messageid (may be NULL) a heap copy of the id found, or NULL. */
void mms_decodesoapreply(const char *text, int len, int *status, char **messageid);
void mms_decodepapreply(const char *text, int len, int *status, char **messageid);

/* The connector's protocol as an atomic read: an MM1 connector may turn
 * into EAIF while its instances run. */
int mms_connector_protocol(connector_t *connector);

/* Steps of an incoming request; each decoder ties the record it returns
 * to qe (which keeps its options) and leaves it to the caller. */
typedef struct parseinfo_t parseinfo_t;
mms_t *mm7_decode(connectorchild_t *cc, http_request_t *request, QE *qe, int *mm7status, char **mm7version);
mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status, char **mm7version);
mms_t *pap_decode(connectorchild_t *cc, http_request_t *request, QE *qe, int *papstatus);
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, const char *contenttype, const void *data, int len,
                     int *papstatus);
/* The kind of a PAP push's content: 0x80 an MMS, 160 SL, 161 SI, 162
 * WBXML or provisioning, an MM1 message type, -1 none. */
int mms_bodytype(mimepart_t *part, mms_t *mms);
/* Compiles the push content's XML into the entry's MESSAGE (message type
 * WAP push): 0, -1 when it cannot be read or compiled. */
int mms_parse_wap(connectorchild_t *cc, QE *qe, mimepart_t *part);
/* Processes a POST read completely: 0 taken, -1 refused. */
int mms_process(http_request_t *request);
void mms_pdudump(connectorchild_t *cc, mms_t *mms);
void mms_appendattrib(vbuf_t *out, const char *name, const char *value);
void mms_appendattrib_int(vbuf_t *out, const char *name, int value);

/* ---- value readers ------------------------------------------------------- */

/* Big-endian value of count bytes (0 for count <= 0). */
uint64_t mms_decode_multibyte(const unsigned char *bytes, int count);
/* A value length or short integer at *pp; moves *pp past it. -1 (and *pp
 * unchanged) when it runs past end. */
int64_t mms_decode_value(const unsigned char **pp, const unsigned char *end);
/* An MM1 time value (absolute, or relative to now) into *t; an unknown
 * token leaves *t alone. Returns the bytes consumed, -1 when malformed or
 * running past end. */
int mms_decode_time(const unsigned char *p, const unsigned char *end, time_t *t);
/* A text string into text (emptied first): a leading quote (0x22 or 0x7F)
 * is dropped, and with a leading 0x22 a trailing one too. Returns the
 * bytes consumed with the terminating 0x00; -1 when no 0x00 comes before
 * end (text then holds every byte up to end). */
int mms_parse_string(const unsigned char *p, const unsigned char *end, vbuf_t *text);

/* ---- MM1 PDUs ------------------------------------------------------------ */

/* Decodes a PDU into a new record tied to qe (which may be NULL); the
 * caller owns the record. NULL on failure, with *status set to a
 * response status (0x81 or 0x83) and, for most failures, a text appended
 * to statustext. */
mms_t *mms_decode(QE *qe, const void *pdu, int len, int *status, vbuf_t *statustext);
/* Appends the PDU of the entry. *transaction (may be NULL) receives the
 * HEADER option that held the Transaction-Id, or NULL. Returns 0, -1 for
 * a NULL entry or buffer. */
int mms_encode(vbuf_t *out, connectorchild_t *cc, QE *qe, yrp_option_t **transaction,
               const char *sourceaddr, const char *destaddr);
/* Appends one field: its code byte and value. For text fields value is
 * the text's length (-1: up to the NUL). */
void mms_encode_tag(vbuf_t *buf, int field, const char *text, int64_t value);
/* Appends a From (0x09) or To (0x17) field in MMS address form. */
void mms_encode_address(vbuf_t *buf, int field, const char *address);
void mms_append_address(vbuf_t *buf, int field, const char *address, int length, yrp_addrtype_t kind);
void mms_append_sourceaddr(vbuf_t *buf, const char *address, int length, yrp_addrtype_t kind);
void mms_append_destaddr(vbuf_t *buf, const char *address, int length, yrp_addrtype_t kind);
/* Appends a Content-Type field; related type and start may be NULL. */
void mms_append_contenttype(vbuf_t *buf, const char *type, const char *related, const char *start);
/* Starts a PDU: Message-Type (type -1: M-Send.req), Transaction-Id (the
 * given field bytes, else "0123456789" except for M-Retrieve.conf),
 * MMS-Version (the given bytes, else 1.0) and Date now. */
void mms_init(vbuf_t *buf, int type, const void *transaction, int translen, const void *version,
              int versionlen);
/* Reads an encoded-string value into text (emptied first); *charset (may
 * be NULL) receives its MIBenum, 0 when none was given. Returns the bytes
 * consumed, -1 when malformed or running past end. */
int mms_parse_encoded_string(const unsigned char *p, const unsigned char *end, vbuf_t *text, int *charset);
void mms_encode_time(vbuf_t *buf, int64_t secs);
void mms_encode_relativetime(vbuf_t *buf, int64_t secs);
void mms_encode_encoded_string_value(vbuf_t *buf, const char *text, int len, int charset);
/* The PDU-log name of a field number; "UNKNOWN" for others. */
const char *mms_getfield(int number);
/* Appends " NAME:value" for every live option of the list (HEADER
 * options by field name in hex). */
void mms_pdudump_oh(connectorchild_t *cc, const yrp_oh_t *oh, vbuf_t *out);

/* ---- MM7 and mail form --------------------------------------------------- */

/* Writes an MM7 SubmitReq (or DeliverReq) for the record's entry: the
 * request's header lines to headers, its multipart/related body to body.
 * 0, or -1 when no MIME boundary outside the content was found (see
 * mime_encodetree); nothing of the request is written then. */
int mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                   const char *subject, const char *sourceaddr, const char *destaddr);
/* Writes a SubmitRsp, or a DeliverRsp for type 0x87. */
void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *out, int type, const char *transactionid,
                               const char *messageid, int status, const char *version);
/* The MM7 status text of a code into buf (at least 33 bytes); returns buf. */
char *mm7_getstatustext(int code, char *buf);
/* Appends the MM7 namespace of the connector (NULL: the default version). */
void connector_append_mm7ns(const connector_t *connector, vbuf_t *buf);
/* buf becomes def, else "Mark.<pid>_<random>". */
void mms_set_boundary(vbuf_t *buf, const char *def);
/* Appends the record's body parts as MIME: headers, a blank line, body.
 * 0, or -1 (nothing appended) as mms_encodesoap. */
int mms_encodemime(vbuf_t *out, mms_t *mms, const char *boundary);
/* Adds the X-MMS header fields of an MMS part to *list. */
void mms_addrfc822headers(pbuf_t **list, mms_t *mms, const char *sourceaddr);
/* Applies one mail header field (rfc822_headerfield_t) of an MMS part to
 * the record (mms_t); a pbuf_foreach visitor. */
void mms_decodeheader(void *field, void *mms);
/* Seconds since the epoch of an RFC 5322 date with its zone; 0 when the
 * text cannot be read. */
time_t mm7_parsedate(const char *text);

/* ---- MM7 and PAP documents in -------------------------------------------- */

/* The result of reading one document. The caller zeroes it, sets qe and
 * may preset mm7status or papstatus; afterwards the caller owns mms and
 * the texts (parseinfo_clear frees the texts). */
typedef struct parseinfo_t {
  int messagetype;       /* MMS_TYPE_... of the document; -1 nothing known */
  int papstatus;
  int mm7status;
  int papmajor;
  int papminor;
  time_t now;
  mms_t *mms;
  QE *qe;
  pbuf_t *recipients;    /* the record's list being filled */
  char *dlrurl;
  char *href;
  char *transactionid;
  char *messageid;
  char *contentid;
  char *contentname;
  char *statustext;
  char *pushid;
  char *supportedversions;
  char *mm7version;
} parseinfo_t;

/* Reads one MM7 envelope, PAP document, SI or SL. 0 when it was read
 * (see messagetype and the statuses), -1 with the failing status set. A
 * document that declares an external entity is refused as not readable;
 * nothing is ever fetched. */
int mms_parse_xml(const void *data, int len, parseinfo_t *info);
/* Frees the texts of a result (not its record) and clears them. */
void parseinfo_clear(parseinfo_t *info);

/* ---- PAP documents out --------------------------------------------------- */

/* Writes a PAP request for the record's entry: a push-message with the
 * MMS as second part (type 7), or a result notification (type 5). 0, or
 * -1 as mms_encodesoap. */
int mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                  const char *boundary, const char *sourceaddr, const char *destaddr);
/* Writes a PAP answer document of the reply type. */
void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *out, int type, int status, int major, int minor,
                         const char *pushid, const char *messageid);
/* The PAP status text of a code into buf (at least 35 bytes); returns buf. */
char *pap_getstatustext(int code, char *buf);
/* Appends the XML declaration and the PAP 1.0 document type. */
void pap_append_versioninfo(vbuf_t *buf);

#ifdef __cplusplus
}
#endif

#endif
