/*
 * storage.h - the codec of every record the gateway keeps in a key-value
 * store: queue entries, delivery reports, address-pool sessions, keyword
 * sessions, message status records, connector state and correlation-store
 * entries.
 *
 * A record is a short fixed head followed by keyed fields. The bytes are a
 * stored-file format that later runs read back, so every width and byte
 * order is fixed: field keys and 2-byte text lengths are big-endian, every
 * other number (head words, integer and time fields, 4-byte buffer
 * lengths, option values) is little-endian, the order of the x86-64 host.
 *
 * Writers append to the caller's buffer and never reset it. Readers take
 * the current position and the end of the data and return the position
 * after what they read, or NULL when it does not lie wholly before the end:
 * a damaged record never makes a reader touch a byte at or beyond `end`.
 * The record readers return 0, or -1 for a damaged record. The codec does
 * no I/O and never repairs a record.
 */
#ifndef QUZ_STORAGE_H
#define QUZ_STORAGE_H

#include "std.h"
#include "connectorstate.h"
#include "dlrtype.h"
#include "kwsession.h"
#include "kwstore.h"
#include "pbuf.h"
#include "sat.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct qeinfo_t qeinfo_t;

/* Longest text a text field can hold (its length has 16 bits). */
#define STORAGE_TEXT_MAX 65535

/* Keys of the keyed fields of a delivery-report record. */
typedef enum {
  DC_SOURCEADDR = 0,
  DC_SOURCEADDRIN = 1,
  DC_DESTADDR = 2,
  DC_DESTADDRIN = 3,
  DC_KEYWORD = 4,
  DC_KEYWORDIN = 5,
  DC_CONNECTORNAME = 6,
  DC_ROUTE = 7,
  DC_XUSERNAME = 8,
  DC_DLRADDRESS = 9,
  DC_DLRPID = 10,
  DC_SOURCEADDRTON = 11,
  DC_SOURCEADDRNPI = 12,
  DC_DESTADDRTON = 13,
  DC_DESTADDRNPI = 14,
  DC_DELAY_SECS = 15,
  DC_DELAY_USECS = 16,
  DC_PART = 17,
  DC_OPTION = 18,
  DC_REMOTEIP = 19
} dlr_column_t;

/* Size of the fixed head of a delivery-report record. */
#define STORAGE_DLR_HEADSIZE 48

/* ---- field writers ---- */
void storage_addfieldkey(vbuf_t *vbuf, int key);
void storage_packint(vbuf_t *vbuf, int key, int value);
void storage_packtime(vbuf_t *vbuf, int key, time_t value);
/* Buffer fields: nothing at all when the length is 0 (or the data NULL). */
void storage_packbuf2(vbuf_t *vbuf, int key, const void *data, int len);
void storage_packvbuf(vbuf_t *vbuf, int key, const vbuf_t *value);
void storage_packbuf(vbuf_t *vbuf, int key, const char *text);
/* Text fields: nothing for NULL or empty. A text longer than
 * STORAGE_TEXT_MAX is cut (before a UTF-8 sequence that would be split)
 * with a warning, so that its length never wraps. */
void storage_addfield2(vbuf_t *vbuf, int key, const void *data, int len);
void storage_addfield(vbuf_t *vbuf, int key, const char *text);
void storage_addfield_vbuf(vbuf_t *vbuf, int key, const vbuf_t *value);
/* Key, type byte and value; nothing for NULL. */
void storage_packoption(vbuf_t *vbuf, const yrp_option_t *option);

/* ---- field readers ---- */
const char *storage_getfieldkey(const char *p, const char *end, int *key);
const char *storage_unpack_int2(const char *p, const char *end, int *value);
const char *storage_unpack_int4(const char *p, const char *end, int *value);
const char *storage_unpack_int8(const char *p, const char *end, int64_t *value);
const char *storage_unpack_time_t(const char *p, const char *end, time_t *value);
const char *storage_unpack_suseconds_t(const char *p, const char *end, suseconds_t *value);
/* A 2-byte length and the bytes, replacing the target's content. */
const char *storage_unpack_vbuf_64k(const char *p, const char *end, vbuf_t *value);
/* The same into a heap string that replaces (and releases) *value. */
const char *storage_unpack_string_64k(const char *p, const char *end, char **value);
/* A 4-byte length and the bytes, replacing the target's content. */
const char *storage_extractvbuf(const char *p, const char *end, vbuf_t *value);
/* The same into *value, created when NULL. */
const char *storage_extractvbufp(const char *p, const char *end, vbuf_t **value);
/* A whole buffer field: its key and value. */
const char *storage_unpackbuf(const char *p, const char *end, int *key, vbuf_t *value);
/* A whole option field into a new option (the caller frees it). */
const char *storage_extractoption(const char *p, const char *end, yrp_option_t **option);
/* A whole option field as it lies in the record, read without a copy:
 * the key, the value type (YRP_TYPE_INT, _STRING, _TIME or _INT64) and
 * the value, a text pointing into the record (not terminated). The same
 * checks and refusals as storage_extractoption. */
typedef struct storage_field_t {
  int key;
  int type;
  int64_t number; /* INT, TIME and INT64 */
  const char *text; /* STRING */
  int len;
} storage_field_t;
const char *storage_extractfield(const char *p, const char *end, storage_field_t *field);

/* ---- records ---- */
/* The status word (always 0) and every option of the entry but ID and
 * MESSAGE_NOT_PERSISTED, in the order qe_foreach_option visits them. */
void storage_pack_qe(vbuf_t *vbuf, QE *qe);
/* Adds the stored options to the entry; a stored MESSAGEIDIN replaces the
 * entry's own. */
int qe_unpack_options(QE *qe, const char *data, int len);

/* NULL writes nothing; -1 for a NULL record. */
void storage_pack_qeinfo(vbuf_t *vbuf, const qeinfo_t *info);
int storage_unpack_qeinfo(qeinfo_t *info, const char *data, int len);

void storage_pack_dlr(vbuf_t *vbuf, const dlr_t *dlr);
/* As storage_pack_dlr with FLAGS in place of the record's flags, which
 * it does not read; storage_repack_dlr_flags writes other flags into a
 * record so packed (-1 when it is too short to be one). */
void storage_pack_dlr_as(vbuf_t *vbuf, const dlr_t *dlr, int flags);
int storage_repack_dlr_flags(vbuf_t *vbuf, int flags);
/* Fills a record made by dlr_create. */
int storage_unpack_dlr(dlr_t *dlr, const char *data, int len);
int dlr_unpack_options(dlr_t *dlr, const char *data, int len);

void storage_pack_sat(vbuf_t *vbuf, const satentry_t *entry, const vbuf_t *destaddr,
                      const vbuf_t *poolname);
/* A new entry, the pool's name and the destination key into the caller's
 * buffers; NULL for a short or corrupt record. */
satentry_t *storage_unpack_sat(const char *data, int len, vbuf_t *poolname, vbuf_t *destaddr);
int sat_unpack_options(const char *p, const char *end, satentry_t *entry, vbuf_t *destaddr,
                       vbuf_t *poolname);

void storage_pack_kwsession(vbuf_t *vbuf, const kwsession_t *session);
/* A new session owning a new route target; NULL for a short or cut record. */
kwsession_t *storage_unpack_kwsession(const char *data, int len);
int kwsession_unpack_options(const char *p, const char *end, kwsession_t *session);

void storage_pack_connectorstate(vbuf_t *vbuf, const connectorstate_t *state);
int storage_unpack_connectorstate(const char *data, int len, connectorstate_t *state);

void storage_pack_kwentry(vbuf_t *vbuf, const kwentry_t *entry);
/* New entries made with the record key (freed by kwentry_free through the
 * array); NULL for an empty value. */
pbuf_t *storage_unpack_kwstore_entries(const char *data, int len, const vbuf_t *key);

#ifdef __cplusplus
}
#endif

#endif
