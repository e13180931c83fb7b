/*
 * udh.h - user data headers of short messages.
 *
 * A short message may begin with a user data header: a length byte and
 * information elements (type, length, data). A udh_t keeps such a header
 * parsed: concatenation reference and part numbers, application ports and
 * the national language shift tables by name, every other element as raw
 * bytes in order of arrival. The record is the one form the drivers, the
 * splitter and the queue-entry options share; udh_generate writes it back
 * out byte for byte.
 *
 * A second, CDMA form carries only a port pair in front of the first
 * segment's data (udh_generate_cdma, udh_parse_cdma).
 *
 * Unset numbers are -1. A record has no lock: its owner (the queue entry)
 * guards it.
 */
#ifndef QUZ_UDH_H
#define QUZ_UDH_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Element identifiers handled by name. */
enum {
  UDH_IE_CONCAT8 = 0,       /* reference, count, number */
  UDH_IE_PORTS8 = 4,        /* destination, originator */
  UDH_IE_PORTS16 = 5,       /* destination, originator, big-endian */
  UDH_IE_CONCAT16 = 8,      /* reference (big-endian), count, number */
  UDH_IE_SINGLE_SHIFT = 36, /* national language single shift table */
  UDH_IE_LOCKING_SHIFT = 37 /* national language locking shift table */
};

/* Flag bit: write the concatenation element even for a single part. */
#define UDH_FLAG_CONCAT_ALWAYS 0x1

/* The largest header udh_generate writes, length byte included. */
#define UDH_MAXLEN 256

typedef struct udhfield_t {
  int type;    /* element identifier */
  vbuf_t data; /* the element's data bytes, without type and length */
} udhfield_t;

typedef struct udh_t {
  int concatref;  /* concatenation reference; -1 unset */
  int concatmax;  /* number of parts; -1 unset */
  int concatseq;  /* this part's number, from 1; -1 unset */
  int port_tag;   /* element written for the ports: 4 or 5 */
  int sourceport; /* originator port; -1 unset */
  int destport;   /* destination port; -1 unset */
  pbuf_t *fields; /* other elements (udhfield_t), NULL until the first */
  int flags;      /* UDH_FLAG_ bits */
  uint8_t locking_table; /* locking shift table id; 0 none */
  uint8_t shift_table;   /* single shift table id; 0 none */
} udh_t;

/* elements */
udhfield_t *udhfield_create(int type, const void *data, int len);
void udhfield_free(void *field);
udhfield_t *udhfield_duplicate(const udhfield_t *field);
/* 1 when elements of the type may occur several times in one header. */
int udh_repeatable(int type);
/* Match function for removing elements: 1 when the field (udhfield_t)
 * has the type *type (int). */
int udhfield_exists(const void *field, const void *type);

/* records */
udh_t *udh_create(int flags);
void udh_free(udh_t *udh);
udh_t *udh_duplicate(const udh_t *udh);

/* GSM form. udh_parse fills the given record (its field list emptied
 * first) or a new one with flags 0; on any error it releases the given
 * record and returns NULL. `consumed` (may be NULL) receives the header's
 * length including the length byte, 0 when the length byte itself was
 * unusable. */
udh_t *udh_parse(udh_t *udh, const void *bytes, int *consumed, int maxlen);
/* Replaces vbuf's content with the header (nothing for no elements), at
 * most UDH_MAXLEN bytes. Every element written is one udh_parse accepts:
 * an element with numbers it would refuse, or one that does not fit, is
 * left out whole with a WARNING. */
void udh_generate(const udh_t *udh, vbuf_t *vbuf);
int udh_generatehex(const udh_t *udh, vbuf_t *dest);
int udh_length(const udh_t *udh);

/* CDMA form. udh_generate_cdma sets an unset part count and number to 1
 * in the record. udh_parse_cdma needs a record whose part number is set. */
void udh_generate_cdma(udh_t *udh, vbuf_t *vbuf);
udh_t *udh_parse_cdma(udh_t *udh, const void *bytes, int *consumed, int maxlen);

#ifdef __cplusplus
}
#endif

#endif
