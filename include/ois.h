/*
 * ois.h - the OIS driver: a binary message-centre protocol over TCP in both
 * roles. Every operation is a 10-byte little-endian header (transaction
 * number, result flag, operation code, two reserved bytes, body length)
 * and a body laid out by a table of elements per operation.
 *
 * One record, `ois_op_t`, holds every operation read or built; it lives on
 * the stack of the thread that reads or builds it, with its body buffer
 * over an inline store the caller gives. Integer members hold -1 (all bits
 * set for the unsigned 8-bit ones) for "absent".
 */
#ifndef QUZ_OIS_H
#define QUZ_OIS_H

#include <stdint.h>
#include <time.h>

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

/* Fills an OIS connector's driver slots (login, send, read). */
void ois_func_setup(connector_t *connector);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t ois_driver;

/* ---- operation codes (a result is its request's code plus 100) ---- */
enum {
  OIS_OP_SUBMITSM = 0,
  OIS_OP_DELETESM = 1,
  OIS_OP_REPLACESM = 2,
  OIS_OP_DELETEALLSM = 3,
  OIS_OP_STATUSREPORT = 4,
  OIS_OP_ENQUIRESM = 5,
  OIS_OP_CANCELSTATUSREPORT = 6,
  OIS_OP_ALERTREQUEST = 7,
  OIS_OP_ALERTSME = 8,
  OIS_OP_DELIVERSM = 9,
  OIS_OP_GETSUBINFO = 10,
  OIS_OP_RETRIEVEREQUEST = 11,
  OIS_OP_LOGIN = 13,
  OIS_OP_UPDATESM = 14,
  OIS_OP_EXTSUBMITSM = 15,
  OIS_OP_EXTSTATUSREPORT = 16,
  OIS_OP_RESULT = 100, /* added to a code for its result */
  OIS_OP_SUBMITSM_RESP = 100,
  OIS_OP_DELIVERSM_RESP = 109,
  OIS_OP_LOGIN_RESP = 113,
  OIS_OP_EXTSUBMITSM_RESP = 115
};

/* ---- element keys ---- */
enum {
  OIS_KEY_ACCEPTTIME = 1,
  OIS_KEY_ADDITIONALINFO = 2,
  OIS_KEY_DCS = 6,
  OIS_KEY_DUPMSGBEHAVIOR = 11,
  OIS_KEY_INVOKETIME = 15,
  OIS_KEY_MSISDN = 19,
  OIS_KEY_OPTIONALFIELDIND = 24,
  OIS_KEY_ORIGADDR = 25,
  OIS_KEY_PRIORITY = 27,
  OIS_KEY_PROTOCOLID = 28,
  OIS_KEY_RESULT = 30,
  OIS_KEY_SMTEXT = 40,
  OIS_KEY_SMTEXTSIZEC = 42,
  OIS_KEY_SMEREFNO = 43,
  OIS_KEY_SMSCREFNO = 45,
  OIS_KEY_STATUSREPORTREQ = 50,
  OIS_KEY_SUBLOGICALSMENUMBER = 51,
  OIS_KEY_SUBMISSIONOPTIONS = 52,
  OIS_KEY_VPABS = 54,
  OIS_KEY_VPREL = 55,
  OIS_KEY_VPTYPE = 56,
  OIS_KEY_USERNAME = 57,
  OIS_KEY_PASSWORD = 58,
  OIS_KEY_ORIGADDRTON = 65,
  OIS_KEY_ORIGADDRNPI = 66,
  OIS_KEY_DESTADDRTON = 67,
  OIS_KEY_DESTADDRNPI = 68
};

/* Element value types of a body table. */
enum {
  OIS_TYPE_TEXT = 1,     /* size > 0 exactly; -1 as long as the element before says; 0 skipped */
  OIS_TYPE_INT = 2,      /* unsigned, size 1, 2 or 4 bytes */
  OIS_TYPE_ADDRESS = 3,  /* length byte, TON byte, NPI byte, characters */
  OIS_TYPE_VALIDITY = 4, /* VPTYPE, then VPABS (1) or VPREL (2) */
  OIS_TYPE_RESULT = 5    /* RESULT, then SMSCREFNO and ACCEPTTIME when 0 */
};

#define OIS_HEADER_SIZE 10
/* RESULT values answered to a client. */
#define OIS_RESULT_OK 0
#define OIS_RESULT_REFUSED 1
#define OIS_RESULT_PLUGIN 2
#define OIS_RESULT_INVALID 3

typedef struct ois_header_t {
  int result;    /* 0 request, 1 result */
  int operation; /* the code on the wire */
  int quz_op;    /* operation + 100 * result */
  int datalen;
  int trn;
} ois_header_t;

/* One body element; a table ends with key -1. */
typedef struct ois_param_t {
  int key;
  int valuetype;
  int size;
} ois_param_t;

typedef struct ois_op_t {
  ois_header_t header;
  int16_t additional_info;
  uint8_t dcs;
  yrp_addrton_t dest_addr_ton;
  int16_t dest_addr_npi;
  uint8_t dup_msg_behavior;
  yrp_addrton_t orig_addr_ton;
  int16_t orig_addr_npi;
  int32_t optional_field_ind;
  int8_t priority;
  int16_t protocol_id;
  int8_t result;
  int16_t sm_text_size_c;
  uint32_t smsc_ref_no;
  uint32_t sme_ref_no;
  int16_t status_report_request;
  int32_t sub_logical_sme_number;
  int16_t submission_options;
  uint8_t vp_relative;
  time_t vp_ts;
  uint8_t vp_type;
  yrp_oh_t *oh; /* read elements without a member */
  vbuf_t accept_time, invoke_time, msisdn, orig_addr, username, password, sm_text;
  vbuf_t data; /* the body */
  /* Set by the parser: an element of the body was malformed (an address
   * shorter than its TON and NPI bytes, or past the body). */
  int malformed;
} ois_op_t;

/* Body tables, in wire order. */
extern const ois_param_t login_params[];
extern const ois_param_t login_resp_params[];
extern const ois_param_t submit_params[];
extern const ois_param_t deliver_params[];
extern const ois_param_t submit_resp_params[];
extern const ois_param_t deliver_resp_params[];
/* Keys shown in hexadecimal in the PDU log, ended by -1. */
extern const int ois_binaryfields[];

/* ---- the record ---- */
/* databuf of datasize bytes is the body's first store (4096 when reading,
 * 256 when building). */
void ois_op_init(ois_op_t *op, char *databuf, int datasize);
void ois_op_clear(ois_op_t *op);

/* ---- names ---- */
const char *ois_opname(int quz_op);  /* "UNKNOWN" for other codes */
const char *ois_fieldname(int key);  /* NULL for other keys */

/* ---- the text of a DELIVERSM ---- */
/* Appends the escaped form of len bytes: every byte becomes one or two
 * printable 7-bit characters. Returns the characters appended. */
int ois_encode_message(const unsigned char *in, int len, vbuf_t *out);
/* Appends the bytes of an escaped text (a dangling escape is dropped). */
int ois_decode_message(const char *in, int len, vbuf_t *out);

/* ---- reading ---- */
/* Takes the header fields from 10 bytes. */
void ois_parse_header(const unsigned char *bytes, ois_header_t *header);
/* Parses the body in op->data by the operation's table: 0, or -1 when an
 * element does not fit the body (logged; what was read before stays). */
int ois_parse_data(connectorchild_t *cc, ois_op_t *op);
int ois_parse_params(connectorchild_t *cc, ois_op_t *op, const ois_param_t *table);
/* Reads one whole operation into op. The bytes of an operation that has
 * not arrived in full by the deadline are kept with the reading thread's
 * view for the next call: 0 one operation read, -1 nothing complete yet,
 * -2 connection gone or a header that cannot start an operation. */
int ois_read_operation(connectorthread_t *ct, ois_op_t *op, deadline_t *deadline);
void ois_set_int(ois_op_t *op, int key, uint32_t value);
void ois_set_string(ois_op_t *op, int key, const char *bytes, int len);

/* ---- writing ---- */
/* The body by quz_op into op->data, then header and body appended to buf. */
void ois_encode_pdu(ois_op_t *op, vbuf_t *buf);
/* Encodes op and hands it over: a request gets the next transaction
 * number. qepdu (may be NULL) goes along and is owned from here on.
 * ismsgop: the frame carries a message; incoming: the PDU log direction. */
int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu, int ismsgop, int incoming);
/* One PDU-log entry of op (incoming 1 read, 0 written). */
void ois_pdudump(connectorchild_t *cc, int incoming, const ois_op_t *op);

/* ---- the session ---- */
int ois_login(connectorthread_t *ct, QE *qe);
int ois_send(connectorthread_t *ct, qepdu_t *qepdu);
int ois_readop(connectorthread_t *ct, void *deadline);
int ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *proftext);
/* A received SUBMITSM or DELIVERSM: the RESULT to answer (0 with the
 * entry in *out). */
int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, QE **out);
/* Builders of outgoing operations from one PDU: 0, or 11 for a message
 * that cannot be sent (empty, or a DELIVERSM text too long for its
 * one-byte counts). */
int ois_op_submit_sm(connectorthread_t *ct, qepdu_t *qepdu, ois_op_t *op);
int ois_op_extsubmit_sm(connectorthread_t *ct, qepdu_t *qepdu, ois_op_t *op);
int ois_op_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, ois_op_t *op);

/* Tests replace the hand-over to the connection's writer (NULL restores
 * ct_add_pending); the writer takes the record over. */
typedef int (*ois_writer_t)(connectorthread_t *ct, oppending_t *pending);
void ois_set_writer(ois_writer_t writer);

/* The refusal of a connection that found every instance busy. */
int ois_refuse_busy(int fd, const unsigned char *bytes, size_t len);

#ifdef __cplusplus
}
#endif

#endif
