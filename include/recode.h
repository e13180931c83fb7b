/*
 * recode.h - recoding and formatting of messages for connectors: the
 * output character code chosen among the encodings a connector can send,
 * received and outgoing bodies formatted by the connector's rules, the
 * validity period, the type of number and numbering plan of addresses, the
 * keyword as a peer gets it, and the credit check of a received message.
 *
 * Character codes are those of xstring.h (0 unknown, 1 GSM 7-bit, 2 8-bit
 * data, 3 ISO-8859-1, 4 UCS-2, 16 numeric, 32 UTF-8); the allowed output
 * encodings are a set of YRP_ENCODING_ bits (yrp.h).
 */
#ifndef QUZ_RECODE_H
#define QUZ_RECODE_H

#include "std.h"
#include "textrules.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;

/* ---- recoding ---------------------------------------------------------- */

/* Appends msg (len bytes in src_charcode) in the best code the allowed set
 * offers: GSM 7-bit, then ISO-8859-1 when every character fits, then UTF-8
 * or UTF-16 (whichever is shorter when both are allowed), then JSON-escaped
 * UTF-8, then GSM or ISO-8859-1 with a space for each run of characters
 * they lack. Returns the code chosen, 0 (nothing appended) when none of
 * the allowed encodings can be produced. */
int recode(const unsigned char *msg, int len, int src_charcode, vbuf_t *out, uint32_t allowed);
/* 1 when a body in src_charcode goes out unchanged under the allowed set
 * and the direction, 0 when it is to be recoded. */
int recode_keep_it(int src_charcode, uint32_t allowed, mappingtype_t dir);

/* ---- formatting -------------------------------------------------------- */

/* Formats msg for the connector into out (cleared first): the forced text
 * of the connector, or the body kept or recoded, then for outgoing text a
 * quoted reply, then the connector's mapping for dir and its message
 * substitutions. Returns the character code of out. */
int connector_formatmessage2(const connector_t *c, const QE *qe, int src_charcode,
                             int dest_charcode, uint32_t allowed, mappingtype_t dir,
                             const char *msg, int len, vbuf_t *out);
/* Formats a received body into the entry's MESSAGE and CHARCODE; returns
 * the length of the stored body. */
int connector_formatmessage_in(const connectorchild_t *cc, QE *qe, const char *msg, int msglen);
/* Formats the entry's MESSAGE for sending into out; *dest_charcode (when
 * given) receives the code of the result. */
void connector_formatmessage_out(const connectorchild_t *cc, const QE *qe, int src_charcode,
                                 int *dest_charcode, vbuf_t *out);
/* The entry's CHARCODE, or the global default text code. */
int connector_getcharcode(const connector_t *c, const QE *qe);

/* ---- validity period --------------------------------------------------- */

/* Sets the entry's VP at reception from the connector's forced or default
 * period, the period the message carried (foundvp; the smallest int when
 * none) and the logged-in user's bounds. */
void connector_checkvp(connectorchild_t *cc, QE *qe, int foundvp);
/* The validity period to send, in seconds; the smallest int when none. */
int connector_get_vp(const connector_t *c, const QE *qe);

/* ---- type of number and numbering plan --------------------------------- */

/* sourcedest 0 source, 1 destination; inout 0 incoming, 1 outgoing. The
 * getters return the forced value, else the entry's, else the connector's
 * default or (AUTOMATICTONNPI, source only) the value for the kind of
 * address; -1 when not set. addr NULL: the entry's SOURCEADDR. */
int connector_getaddrton(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr);
int connector_getaddrnpi(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr);
/* Stores the forced value, else value, else (value -1) the connector's
 * default; a result of -1 stores nothing. */
void connector_setaddrton(const connector_t *c, QE *qe, int sourcedest, int inout, int value);
void connector_setaddrnpi(const connector_t *c, QE *qe, int sourcedest, int inout, int value);
/* 5 for an alphanumeric address (any character other than a digit or
 * "+"), 6 for a short code (digits and "+", fewer than 6), else 0. */
int connector_automatictype(const char *addr, int len);

/* ---- keyword and credits ----------------------------------------------- */

/* A heap copy (kjo_free) of the entry's keyword after the connector's
 * keyword rules, its length in *keylen; NULL when none. */
char *connector_getkeyword(const connector_t *c, const QE *qe, unsigned *keylen);
/* 0 when the instance's user has credit for one message, else the refusal
 * code (logged as a RECEIVE event of the connector). */
int cc_check_credits(connectorchild_t *cc);

/* Mappings and substitutions are declared in textrules.h. */

#ifdef __cplusplus
}
#endif

#endif
