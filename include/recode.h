/*
 * recode.h - recoding and formatting of messages for connectors: character
 * codes, validity periods, address types and keywords as a connector sends
 * them.
 *
 * Only what the queue-entry utilities already call is declared here; the
 * module itself is still to come.
 */
#ifndef QUZ_RECODE_H
#define QUZ_RECODE_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;

/* The entry's CHARCODE, or the global default text code. */
int connector_getcharcode(const connector_t *c, const QE *qe);
/* Formats the entry's MESSAGE for sending into out; *dest_charcode (when
 * given) receives the code of the result. */
void connector_formatmessage_out(const connectorchild_t *cc, const QE *qe, int src_charcode,
                                 int *dest_charcode, vbuf_t *out);
/* The validity period to send, in seconds; the smallest int when none. */
int connector_get_vp(const connector_t *c, const QE *qe);
/* Type of number and numbering plan for an address: sourcedest 0 source,
 * 1 destination; inout 0 incoming, 1 outgoing; -1 when not set. */
int connector_getaddrton(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr);
int connector_getaddrnpi(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr);
/* A heap copy (kjo_free) of the entry's keyword after the connector's
 * keyword rules, its length in *keylen; NULL when none. */
char *connector_getkeyword(const connector_t *c, const QE *qe, unsigned *keylen);

/* A character mapping file (IN and OUT byte-sequence pairs); NULL on
 * errors. */
typedef struct mapping_t mapping_t;
mapping_t *mapping_load(const char *filename);
void mapping_free(mapping_t *mapping);

/* Ordered substitutions s/from/to/flags. */
typedef struct sublist_t sublist_t;
/* Compiles one substitution and appends it, creating the list when NULL. */
sublist_t *sublist_append(sublist_t *list, const char *text, int len);
void sublist_free(sublist_t *list);

#ifdef __cplusplus
}
#endif

#endif
