/*
 * mime.h - the MIME parser and encoder.
 *
 * The parser turns a mail or HTTP body into a mimemail_t: the top-level
 * sender, recipient, subject and priority, the message text gathered from
 * the text parts and converted to the character code the caller asks for,
 * the tree of parts, every top-level header field, and the message options
 * that "X-QUZ-Option-" fields set. The encoder writes a tree of mimepart_t
 * as MIME headers and a multipart body, with the per-protocol rules of
 * MM7, PAP and CMG-PAP connectors.
 *
 * Everything here is re-entrant: all state lives in the records the caller
 * passes.
 */
#ifndef QUZ_MIME_H
#define QUZ_MIME_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "yrp.h"
#include "rfc822.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connectorchild connectorchild_t;

/* Parser flags (mimemail_t.mimeflags). The target character code of the
 * text is the flags masked with MIME_TARGET_MASK. */
enum {
  MIME_FLAG_USESUBJECT = 1,  /* use the subject (recorded for the caller) */
  MIME_FLAG_HEADERONLY = 4,  /* parse the top-level header only; the rest is the body */
  MIME_FLAG_USESENDER = 8,   /* use the sender (recorded for the caller) */
  MIME_FLAG_GSM = 16,        /* text to GSM 7-bit */
  MIME_FLAG_LATIN1 = 32,     /* text to ISO-8859-1 */
  MIME_FLAG_UCS2 = 64,       /* text to UCS-2 */
  MIME_FLAG_KEEP = 128       /* no target code: text kept as it is where possible */
};
#define MIME_TARGET_MASK 0xF0

/* Indexes of the header labels the parser knows. */
typedef enum {
  HEADER_MIMEVERSION = 0,
  HEADER_CONTENTTYPE = 1,
  HEADER_CONTENTTRANSFERENCODING = 2,
  HEADER_XPRIORITY = 3,
  HEADER_FROM = 4,
  HEADER_TO = 5,
  HEADER_SUBJECT = 6,
  HEADER_DISPOSITION = 7,
  HEADER_CONTENTID = 8,
  HEADER_MESSAGEID = 9,
  HEADER_REFERENCES = 10
} mime_header_t;
#define MIME_NHEADERS 11

/* One row of the label table: lower-case label and its index. */
typedef struct mimelabel_t {
  const char *label;
  int index;
} mimelabel_t;
extern const mimelabel_t mimelabels[MIME_NHEADERS];

typedef enum {
  ENCODING_NONE = 0,
  ENCODING_QP = 1,
  ENCODING_BASE64 = 2,
  ENCODING_BINARY = 3,
  ENCODING_7BIT = 4
} mime_encoding_t;

/* One node of the part tree. Every pointer is owned. */
typedef struct mimepart_t {
  int charset;         /* character code of the part's text as stored in the mail's text */
  char *content_type;  /* media type without parameters */
  char *id;            /* Content-ID */
  char *name;          /* "name" of Content-Type, else "filename" of Content-Disposition */
  char *related_type;  /* "type" of a multipart */
  char *related_start; /* "start" of a multipart */
  vbuf_t *body;        /* decoded content of a leaf; NULL for a multipart */
  pbuf_t *parts;       /* sub-parts of a multipart (mimemail_freepart); NULL for a leaf */
  pbuf_t *headers;     /* the part's own header fields as received */
} mimepart_t;

/* One parsed mail. */
typedef struct mimemail_t {
  int charset;          /* code of the text in body: the last non-zero code of a leaf */
  char *from;           /* main value of the top-level From */
  char *to;             /* main value of the top-level To */
  vbuf_t subject;       /* top-level Subject, encoded words decoded */
  int mimeflags;
  int maxsize;          /* limit of body in bytes; 0 or less: none */
  int priority;         /* 1 when X-Priority says high */
  yrp_oh_t oh;          /* X-QUZ-Option- options, MESSAGEID, REFERENCES */
  const char *boundary; /* the caller's separator text; not used by the parser */
  vbuf_t *body;         /* the message text */
  pbuf_t *parts;        /* the top-level part (one element) */
  pbuf_t *headers;      /* every top-level header field, in order */
  pbuf_t headerstack;   /* parser state: header records of the open parts (not owned) */
  pbuf_t boundarystack; /* parser state: delimiters in force, innermost last (not owned) */
  int unclosed;         /* multiparts whose data ended before their closing delimiter: a
                           body cut short; such parts are kept as far as they came */
  vbuf_t why;           /* parser state: why the parse failed */
} mimemail_t;

/* The parser's record of one part's header block. */
typedef struct mimeheader_t {
  int last;                              /* 1: the part ended at a closing delimiter */
  pbuf_t *headerfields[MIME_NHEADERS];   /* per label: (name, value) pairs, main value first */
  pbuf_t *headers;                       /* every field of the block as received */
} mimeheader_t;

/* The encoder's state, handed down the tree. */
typedef struct mimeinfo_t {
  int level;               /* depth of the multipart being written, 0 at the top */
  vbuf_t *headers;         /* receives header text */
  vbuf_t *vbuf;            /* receives the body */
  const vbuf_t *boundary;  /* the caller's base boundary text */
  connectorchild_t *cc;    /* the instance the output is for, or NULL */
} mimeinfo_t;

/* ---- parsing ---- */

/* Parses len bytes of data (a NUL after them is not needed). The message
 * type YRP_MSGTYPE_EMAIL gives header-only mode; otherwise usesubject and
 * usesender are recorded in the flags. The text is converted to charcode.
 * A new mail, or NULL when a text part or the subject has a charset that
 * cannot be decoded. */
mimemail_t *mime_parse2(const void *data, int len, int maxsize, int msgtype, int usesubject,
                        int usesender, const char *separator, int charcode);
/* The same; on failure, when why is given, the reason is appended to it
 * for the sender of the mail (which charset, and what is wrong with it). */
mimemail_t *mime_parse2_why(const void *data, int len, int maxsize, int msgtype, int usesubject,
                            int usesender, const char *separator, int charcode, vbuf_t *why);
/* The same with the flags given directly. */
mimemail_t *mime_parse(const void *data, int len, int maxsize, int mimeflags,
                       const char *separator);
/* The target flag of a character code: 0 gives 128, 3 gives 32, 4 gives
 * 64, every other code 16. */
int mime_charcode2flag(int charcode);
/* Appends text in the named charset converted to the mail's target code;
 * *code (when given) receives the code written. 0, or -1 with errno EINVAL
 * for a charset it does not know and EILSEQ for text that is not in the
 * charset. Charsets other than ISO-8859-1, US-ASCII, UTF-8, UCS-2, 8bit
 * and GSM-7 are decoded by name (iconv); such text is written as Latin-1
 * when every character fits, else as UCS-2, unless the target says
 * otherwise. Without a charset the text is appended without CRs. */
int mime_append_converted(vbuf_t *target, const mimemail_t *mail, const void *data, int len,
                          const char *charset, int *code);
/* Decodes RFC 2047 encoded words of a header value into UTF-8 in out
 * (emptied first): UTF-8 and US-ASCII words as they are, every other
 * charset by its name. Returns the length of out, or -1 with errno EINVAL
 * or EILSEQ (as mime_append_converted) for a word it cannot decode. */
int mime_decodeheader(const char *text, vbuf_t *out);
/* The same; on failure the word's charset is appended to failed (when
 * given). */
int mime_decodeheader2(const char *text, vbuf_t *out, vbuf_t *failed);

/* ---- the part tree ---- */

/* The part whose Content-ID (bare or in angle brackets) or name matches
 * name, depth first; NULL when none. */
mimepart_t *mime_findpart(const pbuf_t *parts, const char *name);
/* The SMIL part of a tree, or NULL. */
mimepart_t *mime_findsmil(const pbuf_t *parts);
/* The number of leaves; a non-empty multipart/alternative counts as one. */
int mime_countnamedleafs(const pbuf_t *parts);

/* A new part with copies of the texts (each may be NULL). A leaf gets a
 * body holding a copy of the bytes; call mimepart_addpart to make it a
 * multipart instead. */
mimepart_t *mimepart_create(const char *content_type, const char *id, const char *name,
                            const void *body, int bodylen);
/* Appends child to parent's sub-parts (created when absent); the parent
 * takes the child. A body the parent had is released. */
void mimepart_addpart(mimepart_t *parent, mimepart_t *child);

/* ---- encoding ---- */

/* Writes a part and its tree (a pbuf_foreach callback: part is a
 * mimepart_t, info a mimeinfo_t). The caller then writes the header
 * buffer, "\r\n" and the body buffer. */
void mime_encodepart(void *part, void *info);
/* Writes a main part and its tree as mime_encodepart does, with the
 * caller's base boundary when no content holds a delimiter made of it,
 * else with that base extended by random characters until none does
 * (logged). 0, or -1 (logged, nothing written) when no such base was
 * found. */
int mime_encodetree(mimepart_t *main, mimeinfo_t *info);

/* ---- records ---- */

mimemail_t *mimemail_create(void);
/* Frees everything the mail owns and the record; the boundary text is the
 * caller's. NULL is ignored. */
void mimemail_free(mimemail_t *mail);
/* Frees a part with its whole subtree; NULL is ignored. */
void mimemail_freepart(void *part);

#ifdef __cplusplus
}
#endif

#endif
