/*
 * cimd2.h - the CIMD2 driver and its text variant SMSCI: the wire codec
 * (frames, the operation record, parameter tables, the reader and the
 * writers) and the session half (driver slots, the dispatcher of received
 * operations with the answers it gives, the builders of outgoing ones).
 *
 * One record, `cimd2_op_t`, holds every operation read or written; it
 * lives on the stack of the thread that reads or builds it, with its
 * buffer over an inline store the caller gives. Integer members hold -1
 * for "absent" where the encoder table writes them only above -1.
 */
#ifndef QUZ_CIMD2_H
#define QUZ_CIMD2_H

#include <stdint.h>

#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct deadline_t deadline_t;
typedef struct qepdu_t qepdu_t;
typedef struct oppending_t oppending_t;
typedef struct qe_t QE;

/* Fills a CIMD2 and SMSCI connector's driver slots. */
void cimd2_func_setup(connector_t *connector);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t cimd2_driver;

/* ---- operation codes (a response is its request's code plus 50) ---- */
typedef enum {
  CIMD2_OP_LOGIN = 1,
  CIMD2_OP_LOGOUT = 2,
  CIMD2_OP_SUBMIT_MESSAGE = 3,
  CIMD2_OP_ENQUIRE_MESSAGE_STATUS = 4,
  CIMD2_OP_DELIVERY_REQUEST = 5,
  CIMD2_OP_CANCEL_MESSAGE = 6,
  CIMD2_OP_SET = 8,
  CIMD2_OP_GET = 9,
  CIMD2_OP_DELIVER_MESSAGE = 20,
  CIMD2_OP_DELIVER_STATUS_REPORT = 23,
  CIMD2_OP_ALIVE = 40,
  CIMD2_OP_LOGIN_RESP = 51,
  CIMD2_OP_LOGOUT_RESP = 52,
  CIMD2_OP_SUBMIT_MESSAGE_RESP = 53,
  CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP = 54,
  CIMD2_OP_DELIVERY_REQUEST_RESP = 55,
  CIMD2_OP_CANCEL_MESSAGE_RESP = 56,
  CIMD2_OP_SET_RESP = 58,
  CIMD2_OP_GET_RESP = 59,
  CIMD2_OP_DELIVER_MESSAGE_RESP = 70,
  CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE = 73,
  CIMD2_OP_ALIVE_RESPONSE = 90,
  CIMD2_OP_GENERAL_ERROR_RESPONSE = 98,
  CIMD2_OP_NACK = 99,
  /* An SMSCI code is any decimal number: the type holds every int. */
  CIMD2_OP_ANY = 0x7fffffff
} cimd2_op_no_t;

/* ---- parameter numbers ---- */
typedef enum {
  CIMD2_FIELD_USERIDENTITY = 10,
  CIMD2_FIELD_PASSWORD = 11,
  CIMD2_FIELD_DESTADDR = 21,
  CIMD2_FIELD_ORIGADDR = 23,
  CIMD2_FIELD_ORIGADDRALPHANUM = 27,
  CIMD2_FIELD_ORIGVISITEDMSCADDR = 28,
  CIMD2_FIELD_DCS = 30,
  CIMD2_FIELD_UDH = 32,
  CIMD2_FIELD_USERDATA = 33,
  CIMD2_FIELD_USERDATABINARY = 34,
  CIMD2_FIELD_TRANSPORTTYPE = 41,
  CIMD2_FIELD_MSGTYPE = 42,
  CIMD2_FIELD_MMS = 44,
  CIMD2_FIELD_OPERATIONTIMER = 45,
  CIMD2_FIELD_VPREL = 50,
  CIMD2_FIELD_VPABS = 51,
  CIMD2_FIELD_PROTOCOLID = 52,
  CIMD2_FIELD_DELTIMEREL = 53,
  CIMD2_FIELD_DELTIMEABS = 54,
  CIMD2_FIELD_REPLYPATH = 55,
  CIMD2_FIELD_STATUSREPORTREQ = 56,
  CIMD2_FIELD_CANCELENABLED = 58,
  CIMD2_FIELD_CANCELMODE = 59,
  CIMD2_FIELD_SCTS = 60,
  CIMD2_FIELD_STATUSCODE = 61,
  CIMD2_FIELD_STATUSERRORCODE = 62,
  CIMD2_FIELD_DISCHARGETIME = 63,
  CIMD2_FIELD_TARIFFCLASS = 64,
  CIMD2_FIELD_SERVICEDESCRIPTION = 65,
  CIMD2_FIELD_MESSAGECOUNT = 66,
  CIMD2_FIELD_PRIORITY = 67,
  CIMD2_FIELD_DLRMODE = 68,
  CIMD2_FIELD_GETPARAMETER = 500,
  CIMD2_FIELD_MCTIME = 501,
  CIMD2_FIELD_ERRORCODE = 900,
  CIMD2_FIELD_ERRORTEXT = 901
} cimd2_field_no_t;

/* Option-list keys shown in hexadecimal in the PDU log, ended by -1. */
extern const int cimd2_binaryfields[];

/* The largest SMSCI header and frame data a reader takes; a longer one is
 * dropped and reading resumes at the next start byte. */
#define CIMD2_MAX_HEADER 16
#define CIMD2_MAX_DATA 65536

typedef struct cimd2_header_t {
  int trn;
  cimd2_op_no_t operation;
} cimd2_header_t;

typedef struct cimd2_op_t {
  cimd2_header_t header;
  yrp_oh_t *oh; /* parameters without a member of their own */
  int field_cancelmode, field_dcs, field_deltimerel, field_dlrmode, field_errorcode, field_messagecount,
      field_priority, field_protocolid, field_replypath, field_service_description, field_statuscode,
      field_statuserrorcode, field_status_report_req, field_tariff_class, field_vprel;
  vbuf_t field_deltimeabs, field_destaddr, field_dischargetime, field_errortext, field_origaddr,
      field_origaddr_alphanum, field_password, field_scts, field_udh, field_userdata, field_userdata_binary,
      field_useridentity, field_vpabs;
  vbuf_t data; /* raw parameter text of a frame being read */
} cimd2_op_t;

/* An operation to build, and the PDU it is built from (NULL for
 * operations without a message). */
typedef struct cimd2_build_arg_t {
  cimd2_op_t op;
  qepdu_t *qepdu;
} cimd2_build_arg_t;

typedef enum { STATE_READ_KEY = 0, STATE_READ_VALUE = 1, STATE_READ_CHECKSUM = 2 } cimd2_parse_state_t;

/* A builder of an outgoing request: 0, or a refusal code (11: an empty
 * message the connector refuses to send). */
typedef int (*cimd2_builder_t)(connectorthread_t *ct, cimd2_build_arg_t *arg);

/* ---- the record ---- */
void cimd2_op_init(cimd2_op_t *op, char *databuf, int datasize);
void cimd2_op_clear(cimd2_op_t *op);
/* Sets ERRORCODE and appends text to ERRORTEXT. */
void cimd2_add_error(cimd2_op_t *op, int code, const char *text);

/* ---- names ---- */
const char *cimd2_opname(int code);   /* "UNKNOWN" for other codes */
const char *cimd2_fieldname(int no);  /* NULL for other numbers */

/* ---- reading ---- */
/* Reads one frame into op (initialised by the caller): 0, a negative I/O
 * result (-1 nothing within the deadline, -2 connection gone), or -1 for a
 * frame that does not parse or is too long (dropped). */
int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline);
int cimd2_read_header(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline);
int cimd2_read_data(connectorchild_t *cc, vbuf_t *buf, const deadline_t *deadline);
/* smsci: the text framing. cc may be NULL for both parsers. */
int cimd2_parse_header(connectorchild_t *cc, cimd2_op_t *op, const char *buf, int n, int smsci);
int cimd2_parse_data(connectorchild_t *cc, cimd2_op_t *op, const char *data, int len, int smsci);
void cimd2_set_field(cimd2_op_t *op, int key, const vbuf_t *value);

/* ---- writing ---- */
/* Appends the whole frame of op to buf; subprotocol SUBPROTOCOL_SMSCI
 * gives the text framing. */
void cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *buf, int subprotocol);
void cimd2_add_field2(vbuf_t *buf, int no, const void *data, int len);
void cimd2_add_field_vbuf(vbuf_t *buf, int no, const vbuf_t *text);
void cimd2_add_fieldint(vbuf_t *buf, int no, int value);
void cimd2_add_fieldint_above(vbuf_t *buf, int no, int value, int floor);

/* ---- the CIMD2 character form of GSM default-alphabet text ---- */
/* Appends the CIMD2 form of GSM codes (one per byte, 0x1B escapes);
 * smsci writes CR as a blank, since CR ends an SMSCI frame. */
void cimd2_gsm_to_text(const char *gsm, int len, vbuf_t *out, int smsci);
/* Appends the GSM codes of a text in the CIMD2 form. */
void cimd2_text_to_gsm(const char *text, int len, vbuf_t *out);

/* ---- handing frames to the engine ---- */
int cimd2_push_op(connectorthread_t *ct, cimd2_builder_t build, cimd2_build_arg_t *arg);
int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *resp);
int cimd2_push_buf(connectorthread_t *ct, cimd2_build_arg_t *arg, oppending_t *pending);

/* ---- the session ---- */
int cimd2_op_login(connectorthread_t *ct, QE *qe);
int cimd2_op_logout(connectorthread_t *ct);
int cimd2_send(connectorthread_t *ct, qepdu_t *qepdu);
int cimd2_readop(connectorthread_t *ct, void *deadline);
void cimd2_op_pollreceive(connectorthread_t *ct, void *arg);
int cimd2_op_keepalive(connectorthread_t *ct);
int cimd2_process(connectorthread_t *ct, cimd2_op_t *op, vbuf_t *proftext);
int cimd2_statusfromyrp(int status);
int cimd2_statustoyrp(int code);
/* One PDU-log entry of op (incoming 1 read, 0 written). */
void cimd2_pdudump(connectorchild_t *cc, int incoming, const cimd2_op_t *op);

/* Tests replace the hand-over to the connection's writer (NULL restores
 * ct_add_pending); the writer takes the record over. */
typedef int (*cimd2_writer_t)(connectorthread_t *ct, oppending_t *pending);
void cimd2_set_writer(cimd2_writer_t writer);

/* The refusal of a connection that found every instance busy. */
int cimd2_refuse_busy(int fd, const unsigned char *bytes, size_t len);

#ifdef __cplusplus
}
#endif

#endif
