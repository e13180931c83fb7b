/*
 * yrpio.h - the own protocol on the wire: frames, the client calls built
 * on them, and the server session of incoming YRP connectors.
 *
 * A frame is 0x02, the operation as three decimal digits, 0x0A, one
 * "key:value" line per option (key in decimal, at least three digits,
 * each line ended by 0x0A) and 0x03. Nothing is escaped: a value never
 * holds 0x0A or 0x00, and the binary keys UDH, MESSAGE and ORIGINAL_UDH
 * are written hex-coded (the reader keeps the hex text; whoever consumes
 * the option decodes it). The codec keeps no state between calls, and one
 * thread uses a connection at a time.
 */
#ifndef QUZ_YRPIO_H
#define QUZ_YRPIO_H

#include "buff.h"
#include "deadline.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operation numbers; a reply carries the request's number plus 100. */
enum {
  YRP_OP_LOGON = 1,
  YRP_OP_SENDMESSAGE = 2,
  YRP_OP_LOGOFF = 3,
  YRP_OP_BEGINBATCH = 4,
  YRP_OP_ENDBATCH = 5,
  YRP_OP_GETCONNECTORINFO = 6,
  YRP_OP_REFRESH = 7,
  YRP_OP_GETCONNECTORQUEUE = 8,
  YRP_OP_GETORPHANS = 9,
  YRP_OP_QUERYMESSAGE = 10,
  YRP_OP_DELETEMESSAGE = 11,
  YRP_OP_MODIFYMESSAGE = 12,
  YRP_OP_KEEPALIVE = 13,
  YRP_OP_GETROUTELOG = 14,
  YRP_OP_PBCREATE = 20,
  YRP_OP_PBDELETE = 21,
  YRP_OP_PBADD = 22,
  YRP_OP_PBUPDATE = 23,
  YRP_OP_PBREMOVE = 24,
  YRP_OP_PBLIST = 25,
  YRP_OP_REQUESTMESSAGE = 26,
  YRP_OP_CONNECTORHOLD = 27,
  YRP_OP_DBREQUEST = 28,
  YRP_OP_GETFIRSTMESSAGE = 29,
  YRP_OP_CONFIRMMESSAGE = 30,
  YRP_OP_GETDBINFO = 31,
  YRP_OP_RELOAD = 32,
  YRP_OP_MOVEMESSAGE = 33,
  YRP_OP_FORCECLOSE = 34,
  YRP_OP_RESCHEDULEMESSAGE = 35,
  YRP_OP_GETPLUGININFO = 36,
  YRP_OP_GETGROUPINFO = 37,
  YRP_OP_GETORVANEINFO = 38,
  YRP_OP_RESPONSE = 100
};

/* Frame bytes. */
#define YRP_STX 0x02
#define YRP_ETX 0x03

/* Deadline of a whole frame once it has started, in tenths of a second. */
#define YRP_FRAME_TIMEOUT 300
/* The largest frame the server reads from a client, in bytes. */
#define YRP_MAX_FRAME (4 * 1024 * 1024)

/* ---- writing ---- */

/* Appends one complete frame for the operation and its options (NULL: none)
 * to buf; options with a key of 0 or less and deleted ones are left out. */
void yrp_encode(int operation, const yrp_oh_t *oh, vbuf_t *buf);
/* Encodes the frame and writes it with one write: 0 when every byte went
 * out, -1 otherwise. */
int yrp_send_operation(BUFF *fb, int operation, const yrp_oh_t *oh);

/* ---- reading ---- */

/* Reads the start byte and the operation field: 0 with *operation set; -1
 * when nothing (or not the whole field) arrived before the deadline; -2
 * when the first byte is not 0x02 or the connection is gone. */
int yrp_read_header(BUFF *fb, int *operation, const deadline_t *deadline);
/* Reads option lines up to and including 0x03 into oh: 0 at the end byte,
 * -1 when a read failed or timed out before it, -2 for a line that is not
 * an option line. */
int yrp_read_data(BUFF *fb, yrp_oh_t *oh, const deadline_t *deadline);
/* Parses one option line (without its 0x0A) and appends a string option:
 * 0, or -1 when the line does not start with a non-negative number. A line
 * without a colon, and key 0, add nothing. */
int yrp_parse_line(const char *line, yrp_oh_t *oh);
/* Header and data under one deadline: the operation number (0 or more) or
 * the first negative result. */
int yrp_read_operation_with_deadline(BUFF *fb, yrp_oh_t *oh, const deadline_t *deadline);
/* The same with a fresh deadline of YRP_FRAME_TIMEOUT. */
int yrp_read_operation(BUFF *fb, yrp_oh_t *oh);
/* Waits for the first byte of a frame until first_byte passes (-1 when
 * none came), then reads the rest of the frame under a deadline of its own
 * of frame_tenths, so that a frame that started is never cut by a short
 * poll. The operation number or a negative result as above. */
int yrp_read_operation_polled(BUFF *fb, yrp_oh_t *oh, const deadline_t *first_byte, int frame_tenths);
/* The same, with the frame's option lines held to max_bytes (0: any): -3,
 * with the frame's options read so far left in oh, when it grows past. */
int yrp_read_operation_bounded(BUFF *fb, yrp_oh_t *oh, const deadline_t *first_byte, int frame_tenths,
                               long max_bytes);
/* Parses a frame already collected into memory, starting behind its 0x02
 * (three digits, one byte, then the lines). Stops at the first 0x03 or the
 * first line that does not parse; carriage returns are kept. The number of
 * options appended. */
int yrp_process_chunk(const char *frame, int len, yrp_oh_t *oh);

/* ---- client calls ---- */

/* A TCP connection wrapped in a new BUFF; NULL when it could not be made. */
BUFF *yrp_connect(const char *host, int port);
/* Closes the descriptor and frees the BUFF; NULL is ignored. */
void yrp_close(BUFF *fb);
/* Sends LOGON with USERNAME and PASSWORD; the send result. */
int yrp_logon(BUFF *fb, const char *username, const char *password);
/* Sends LOGOFF; the send result. */
int yrp_logoff(BUFF *fb);
/* Reads one reply and returns its first RETCODE, -1 when the read failed or
 * the reply has none. */
int yrp_read_response(BUFF *fb);

/* ---- the server session ---- */
typedef struct _connectorthread connectorthread_t;
/* Serves one client session of an incoming YRP instance; returns when the
 * session ends (the caller then disconnects the instance). */
void yrp_server(connectorthread_t *ct);
/* The yrp protocol's driver table (connector_driver.h): its server. */
extern const struct connector_driver_t yrp_driver;

#ifdef __cplusplus
}
#endif

#endif
