/*
 * gsm.h - the GSM modem driver, and the SMS TPDU and septet codec it
 * shares with the other drivers.
 */
#ifndef QUZ_GSM_H
#define QUZ_GSM_H

#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
/* Fills a GSM modem connector's driver slots. */
void gsm_func_setup(connector_t *connector);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t gsm_driver;


/* ---- GSM 7-bit septets, semi-octets and SMS TPDUs ---- */

typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;
typedef struct qepdu_t qepdu_t;
typedef struct udh_t udh_t;


/* Octets that len septets behind fill zero bits take. */
#define GSM_PACKED_OCTETS(len, fill) ((7 * (len) + (fill) + 7) / 8)
/* The most user data an SMS TPDU carries: 140 octets, 160 septets. */
#define GSM_MAX_UD_OCTETS 140
#define GSM_MAX_UD_SEPTETS 160

/* Packs len 7-bit codes (one per byte of in; the eighth bit is ignored)
 * behind fill zero bits and writes the octets as upper-case hex into out,
 * which must hold 2 * GSM_PACKED_OCTETS(len, fill) + 1 bytes; out is
 * NUL-terminated, empty for a NULL in. Returns the semi-octets used,
 * (7 * len + fill + 3) / 4. */
int gsm_encode(const char *in, char *out, int len, int fill);
/* The same into raw octets (GSM_PACKED_OCTETS(len, fill) of them); returns
 * the number written. */
int gsm_encode2(const char *in, unsigned char *out, int len, int fill);
/* Unpacks count septets from inlen characters of hex text after skipping
 * fill bits into out, one code per byte and a NUL; returns count (0 for a
 * count of 0 or less), or -1 when the septets run past the input or out
 * (outsize bytes) cannot hold count + 1 bytes: nothing beyond either
 * buffer is read or written. */
int gsm_decode(const char *in, int inlen, char *out, int outsize, int count, int fill);
/* The same from inlen raw octets. */
int gsm_decode2(const unsigned char *in, int inlen, char *out, int outsize, int count, int fill);
/* The value of two hex digits of either case at p (a character that is no
 * decimal digit counts as an upper-case letter). */
int get_octet_val(const char *p);
/* Swaps a pair of semi-octet characters (in[0], in[1]) into out as
 * "in[1] in[0]"; with inlen 1 the missing character is F. An F in the
 * second place of the result is dropped. out is NUL-terminated and needs
 * 3 bytes; returns the number of characters written. */
int get_octet_str_swapped(const char *in, int inlen, char *out);
/* The type-of-address octet: 0x80 + TON (3 bits) + NPI (4 bits); a
 * negative value counts as 0. */
int gsm_encode_tonnpi(int ton, int npi);
/* Appends the digit count, the type of address and the swapped digits. */
void gsm_encode_address(vbuf_t *buf, const char *digits, int ton, int npi);
/* The destination with the connector's outgoing TON and NPI. */
void gsm_format_addr(vbuf_t *buf, connectorchild_t *cc, QE *qe, const char *destaddr);
/* Appends TP-UDL and TP-UD: 8-bit (2) and UCS-2 (4) as octets, any other
 * code as GSM 7-bit codes packed behind the header. Returns 0, or -1 with
 * nothing appended when the user data would exceed 140 octets. */
int gsm_encode_message(vbuf_t *buf, int charcode, const char *msg, int msglen, const unsigned char *udh,
                       int udhlen);
/* Appends an SMS-SUBMIT TPDU as hex text; returns the characters appended,
 * or -1 (nothing appended) when the text does not fit one TPDU. */
int gsm_encodepdu(vbuf_t *buf, connectorthread_t *ct, QE *qe, int charcode, const udh_t *udh,
                  const char *destaddr, const char *msg, int msglen);
/* gsm_encodepdu for one PDU cut from an entry. */
int gsm_encode_qepdu(vbuf_t *buf, connectorthread_t *ct, qepdu_t *qepdu);
/* gsm_encodepdu for a whole entry (its text cut to 255 bytes). */
int gsm_encode_qe(vbuf_t *buf, connectorchild_t *cc, QE *qe);
/* A received SMS-SUBMIT or SMS-DELIVER TPDU of length hex characters (with
 * the service-centre address first unless the connector has GSMNOSCA_IN)
 * as a new entry of the instance; NULL for a PDU that is odd, not hex,
 * truncated or oversized. */
QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int length);
/* The decoding of gsm_unpack_tpdu into an entry the caller owns: 0, or -1
 * when the PDU is refused (the entry may then hold part of it). */
int gsm_unpack_tpdu_into(connectorchild_t *cc, QE *qe, const char *hex, int length);

#ifdef __cplusplus
}
#endif

#endif
