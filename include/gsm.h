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
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qepdu_t qepdu_t;
typedef struct BUFF BUFF;
typedef struct deadline_t deadline_t;

/* ---- the modem driver ----
 * A GSM instance has no reader thread and no outstanding operations: its
 * worker thread runs gsm_serve, which initialises the modem, polls its
 * message store and sends queued messages one at a time, each in a whole
 * AT dialogue. */

/* Fills a GSM modem connector's driver slots: send and poll. */
void gsm_func_setup(connector_t *connector);
/* The serve loop of an outgoing GSM instance; returns when the instance
 * must stop. */
void gsm_serve(connectorthread_t *ct);
/* Opens the line (serial device or TCP) when needed and puts the modem
 * into PDU mode; 0, or -1 with the connection error reported. */
int gsm_init(connectorthread_t *ct);
/* The poll slot: lists the modem's store, hands every received message to
 * intake and deletes what was taken, refused for good or undecodable. */
void gsm_poll(connectorthread_t *ct, void *arg);
/* The send slot: one PDU in one AT+CMGS dialogue; 0 (the PDU sent and
 * freed here) or 13 (the engine frees it). */
int gsm_send(connectorthread_t *ct, qepdu_t *qepdu);
/* Writes one command line (escapes expanded, CR appended) and logs it to
 * the PDU log; 0 or -1. */
int gsm_send_logged(connectorchild_t *cc, BUFF *fb, const char *line);
/* Reads result lines until one is not to be ignored, logging each; the
 * last read's result (0 with FD->message and FD->msgtxt set, or -1). */
int gsm_read_logged(connectorchild_t *cc, const deadline_t *deadline);
/* Reads text lines (5 s each, cut to size) until one is not to be
 * ignored; the read result, negative when no line came. */
int gsm_read_logged_line(connectorchild_t *cc, char *line, int size);
/* 1 for the modem's unsolicited lines: "CONNECTED", "RING", "+CMTI:..."
 * and any line starting with "^". */
int should_be_ignored(const char *text);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t gsm_driver;


/* ---- GSM 7-bit septets, semi-octets and SMS TPDUs ---- */

typedef struct qe_t QE;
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
 * truncated or oversized, or whose address the connector's rules refuse. */
QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int length);
/* The decoding of gsm_unpack_tpdu into an entry the caller owns: 0, or -1
 * when the PDU is refused (the entry may then hold part of it). */
int gsm_unpack_tpdu_into(connectorchild_t *cc, QE *qe, const char *hex, int length);

#ifdef __cplusplus
}
#endif

#endif
