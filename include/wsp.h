/*
 * wsp.h - WSP and WBXML coding of WAP push content.
 *
 * Two layers share this header. The value layer (mms/wap.cpp) writes the
 * WSP value forms byte by byte and builds the simple pushes the gateway
 * makes itself: a Service Indication or Service Loading from a `wapdata_t`
 * behind a push PDU header. The document layer (mms/wsp.cpp) turns XML
 * that applications hand in (SI, SL, client provisioning, browser
 * settings) into a node tree, compiles the tree into WBXML with the code
 * pages of its document type and wraps it into a push PDU; it also decodes
 * such a PDU back into a tree and writes a tree as XML.
 *
 * The code-page tables are built by `wsp_init` before any worker thread
 * runs and are read-only afterwards. Every other function works on the
 * caller's records and buffers only.
 */
#ifndef QUZ_WSP_H
#define QUZ_WSP_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- WSP values --------------------------------------------------------- */

/* Well-known WSP content types the system uses. */
typedef enum {
  WSP_CT_ANY = 0,
  WSP_CT_TEXT_HTML = 2,
  WSP_CT_TEXT_PLAIN = 3,
  WSP_CT_MULTIPART_MIXED = 12,
  WSP_CT_IMAGE_GIF = 29,
  WSP_CT_IMAGE_JPG = 30,
  WSP_CT_IMAGE_TIFF = 31,
  WSP_CT_IMAGE_PNG = 32,
  WSP_CT_APPL_XML = 39,
  WSP_CT_TEXT_XML = 40,
  WSP_CT_TEXT_SI = 45,
  WSP_CT_APPL_SIC = 46,
  WSP_CT_TEXT_SL = 47,
  WSP_CT_APPL_SLC = 48,
  WSP_CT_APPL_MULTIPART_RELATED = 51,
  WSP_CT_APPL_WAP_WBXML = 54,
  WSP_CT_APPL_MMS = 62
} wsp_ct_t;

/* The WSP PDU type of a push. */
#define WSP_PDU_PUSH 6

/* Push types of a wapdata_t. */
#define WAP_PUSHTYPE_SI 5
#define WAP_PUSHTYPE_SL 6
#define WAP_PUSHTYPE_MMS 0x9999

/* One WAP push the gateway builds itself. The four texts are owned heap
 * texts (NULL: not set); `href` is held by value. */
typedef struct wapdata_t {
  int id;         /* WSP transaction id, written as one byte */
  int pushtype;   /* WAP_PUSHTYPE_...: content type, WBXML version, public id */
  int action;     /* attribute token written as the action; -1 none */
  int charset;    /* WBXML character set (IANA MIBenum): 4 ISO-8859-1, 106 UTF-8 */
  char *si_desc;  /* text of the SI indication */
  char *si_created; /* "created" date of the SI; only its digits count */
  char *si_expires; /* "si-expires" date of the SI; only its digits count */
  char *si_id;    /* "si-id" of the SI */
  vbuf_t href;    /* the URL */
} wapdata_t;

/* Encoders: each appends to vbuf and returns its new length (0 for a NULL
 * buffer). Values that do not fit their form are cut, as the forms say. */
int wap_encode_short_integer(vbuf_t *vbuf, int value);
int wap_encode_short_length(vbuf_t *vbuf, int value);
int wap_encode_long_integer(vbuf_t *vbuf, unsigned long value);
int wap_encode_uintvar_integer(vbuf_t *vbuf, unsigned long value);
int wap_encode_value_length(vbuf_t *vbuf, unsigned long value);
/* A negative len means up to the NUL; NULL or empty text gives 0x00. */
int wap_encode_text_string(vbuf_t *vbuf, const char *text, int len);
int wap_encode_quoted_string(vbuf_t *vbuf, const char *text, int len);
int wap_encode_parameter_value_empty(vbuf_t *vbuf);
int wap_encode_parameter_value_text_value(vbuf_t *vbuf, const char *text, int len);
int wap_encode_parameter_value_integer_value(vbuf_t *vbuf, unsigned long value);

/* Writes value big-endian in the fewest bytes (at least one, at most
 * sizeof(unsigned long)) into bytes; returns the count. */
int wap_encode_multibyte(unsigned long value, unsigned char *bytes);

/* Reads one uintvar at *pp, never looking at end or beyond. Returns the
 * value and moves *pp past it; -1 (with *pp unchanged) when the value runs
 * past end or does not fit in 32 bits. */
int64_t wap_decode_varint(const unsigned char **pp, const unsigned char *end);

/* Appends a push PDU header: transaction id, PDU type, headers length,
 * content type (contenttype_name, or the well-known number when the name
 * is NULL) with nparams parameter bytes, and nheaders header bytes. */
void wsp_buildheader_push(vbuf_t *vbuf, int id, int contenttype, const char *contenttype_name,
                          int nparams, const void *params, int nheaders, const void *headers);
/* Appends an SI (public id 5) or SL (6) document for the push. */
void wap_builddata_push(vbuf_t *vbuf, int wbxmlversion, int publicid, const wapdata_t *wap);
/* Appends header and document for the push's `pushtype`. */
void wap_composepush(vbuf_t *vbuf, const wapdata_t *wap);
/* Appends an href attribute: the token for the longest known scheme
 * prefix (base + 1 to base + 4, or base) and the rest as an inline string.
 * Nothing for NULL. */
void wap_appendhref(vbuf_t *vbuf, const char *href, int base);
/* Appends a date as WBXML opaque data: its digits in pairs, one byte per
 * pair, trailing zero bytes dropped. A negative len means up to the NUL;
 * wap_addopaque ignores NULL. */
void wap_addopaque2(vbuf_t *vbuf, const char *text, int len);
void wap_addopaque(vbuf_t *vbuf, const char *text);

wapdata_t *wapdata_create(void);
/* As wapdata_create, with charset UTF-8 when charcode is the system's
 * UTF-8 code (32). */
wapdata_t *wapdata_create2(int charcode);
void wapdata_free(wapdata_t *wap);

/* ---- WBXML documents and push PDUs ------------------------------------- */

/* A tag or attribute-value token: code page << 16 | token byte. */
typedef struct wbxml_token_t {
  int token;
  vbuf_t name; /* tag name, or the text a value token stands for */
} wbxml_token_t;

/* Flag of an attribute whose value is a date written as opaque digits. */
#define WBXML_ATTR_DATE 0x1

/* An attribute-start token: the attribute name and the leading part of
 * its value that the token stands for (empty for the bare attribute). */
typedef struct wbxml_attribute_token_t {
  int token;
  int flags;
  vbuf_t name;
  vbuf_t prefix;
} wbxml_attribute_token_t;

/* The code pages of one document type, in table order. */
typedef struct wbxml_table_t {
  int publicid; /* WBXML public identifier number */
  vbuf_t name;  /* formal public identifier or content type */
  pbuf_t tags;       /* wbxml_token_t */
  pbuf_t attributes; /* wbxml_attribute_token_t */
  pbuf_t values;     /* wbxml_token_t */
} wbxml_table_t;

typedef struct attribute_t {
  vbuf_t name;
  vbuf_t value;
} attribute_t;

/* A document node: an element (name set) or a text node (name empty, the
 * text in body). In a decoded tree body holds the element's text. */
typedef struct node_t {
  vbuf_t name;
  pbuf_t *attributes; /* attribute_t; NULL until the first one */
  pbuf_t *children;   /* node_t; NULL until the first one */
  vbuf_t body;
} node_t;

/* The key of the provisioning MAC (USERPIN) when the record names none. */
#define WSP_DEFAULT_MACKEY "1234"

/* One push PDU. */
typedef struct wsp_t {
  uint8_t transactionid;
  uint8_t pdutype;            /* WSP_PDU_PUSH */
  int wellknown_contenttype;  /* a wsp_ct_t number; 0 and 1: the type is `contenttype` */
  vbuf_t contenttype;         /* content type text */
  vbuf_t contenttype_params;  /* parameters, already WSP-encoded */
  vbuf_t headers;             /* further headers, already WSP-encoded */
  vbuf_t publicid;            /* formal public identifier of the document */
  int publicid_token;         /* WBXML public id to write; 0: the table's */
  int charset;                /* character set (decoder only) */
  node_t *tree;               /* the document */
  vbuf_t mackey;              /* USERPIN key of the provisioning MAC; empty: WSP_DEFAULT_MACKEY */
} wsp_t;

/* The state of one compile or decode. */
typedef struct wsp_parseinfo_t {
  int charset;
  int tagspace;    /* current tag code page */
  int attribspace; /* current attribute code page */
  wsp_t *wsp;
  const wbxml_table_t *table;
  vbuf_t stringtable; /* decoder only */
  int depth;          /* decoder only: elements open */
} wsp_parseinfo_t;

/* Builds the four code-page tables once at start-up (again only after
 * wsp_shutdown). */
void wsp_init(void);
void wsp_shutdown(void);

wsp_t *wsp_create(void);
void wsp_free(wsp_t *wsp);
void node_free(node_t *node);

/* Reads an XML document (SI, SL, provisioning, browser settings) into a
 * new record with its tree, public identifier and content type. NULL when
 * the text is not well-formed XML, has no root element, or declares an
 * external entity. Never loads a DTD or entity and never uses the
 * network. */
wsp_t *wsp_parsexml(const vbuf_t *text);
/* Appends the tree as a WBXML document. 0, or -1 with nothing written when
 * there is no tree, no table for the document or no known root element. */
int wbxml_compile(wsp_t *wsp, vbuf_t *out);
/* Appends a complete push PDU with the compiled document as its body; a
 * provisioning document (content type 54) gets the SEC and MAC
 * parameters. 0, or -1 with nothing written (see wbxml_compile). */
int wsp_compile(wsp_t *wsp, vbuf_t *out);

/* Decodes a push PDU into a new record; NULL when it is not a well-formed
 * push of a known document type. */
wsp_t *wsp_parse(const vbuf_t *pdu);
/* Decodes a WBXML document into info->wsp; *result (when given) and the
 * return value are 0 on success, -1 on failure. info comes zeroed (or
 * with its string table initialised); the string table read stays in it
 * for the caller to free. */
int wbxml_parse(wsp_parseinfo_t *info, const unsigned char *data, int len, int *result);
/* Appends the tree as XML text. */
void wsp_dump(const wsp_t *wsp, vbuf_t *out);

/* Reads a WSP Content-type-value of at most end - p bytes: the
 * well-known number into *number (0 for a text type), the text into text,
 * the encoded parameters into params (each may be NULL). Returns the bytes
 * the field takes, -1 when it is malformed or runs past end. */
int wsp_read_contenttype(const unsigned char *p, const unsigned char *end, int *number,
                         vbuf_t *text, vbuf_t *params);

/* The content type name of a well-known number ("*" "/" "*" for others). */
const char *wsp_contenttype_name(int number);
/* The well-known number of a push content type name (any case; the
 * "vnc" misspelling of the WAP names is accepted); -1 when unknown. */
int wsp_contenttype_number(const char *name);

/* Table lookups. The three token lookups log at level 3 when they find
 * nothing. A value token is looked up by page << 16 | byte. */
const wbxml_table_t *wbxml_findtable(const char *name);
const char *wbxml_findtagname(const wbxml_table_t *table, int page, int tag);
const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_table_t *table, int page, int token);
const char *wbxml_findvalue(const wbxml_table_t *table, int token);

#ifdef __cplusplus
}
#endif

#endif
