/*
 * ucp.h - the UCP/EMI driver: the text frame of one record, the operation
 * record `ucp_op_t` every record is read into and built in, the field
 * layouts per operation type, the session half (driver slots, the
 * transaction-number table, login and keep-alive, the send slot) and the
 * receiving half (answers, responses into the send window, answers
 * deferred until another connector has answered).
 *
 * Records are plain values on the stack of the function that reads or
 * builds one, their `data` buffer over a store the caller gives. The
 * decoder never reads past the record it was given; a header that does
 * not describe a whole record is corrupt (-2) and ends the session.
 */
#ifndef QUZ_UCP_H
#define QUZ_UCP_H

#include <time.h>

#include "std.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;
typedef struct deadline_t deadline_t;
typedef struct qepdu_t qepdu_t;
typedef struct oppending_t oppending_t;

/* Frees the error-code maps and report texts and closes the time-stamp
 * store at shutdown. */
void ucp_cleanup(void);
/* Fills a UCP connector's driver slots (protocols UCP and UCPS). */
void ucp_func_setup(connector_t *connector);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t ucp_driver;
/* The error maps of a UCP connector, and the global text map once. */
void ucp_load_maps(connector_t *connector, const char *merr_file);
/* Builds the global network-error map (end of a configuration pass). */
void ucp_populate_network_tree(void);
int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename);
int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename);
int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename);
/* Frees a connector's UCP maps. */
void ucp_cleanup_connector(connector_t *connector);

/* ---- frame ---- */
#define UCP_STX 0x02
#define UCP_ETX 0x03
/* The header characters after STX: "TT/LLLLL/O/OT/". */
#define UCP_HEADER_LEN 14
/* LEN counts the header, the data and the two checksum digits. */
#define UCP_MIN_LEN 16
#define UCP_MAX_LEN 65535

/* ---- field numbers (keys of the layouts and of the option list) ---- */
enum {
  UCP_ADC = 1, UCP_OADC = 2, UCP_AC = 3, UCP_NRQ = 4, UCP_NADC = 5, UCP_NT = 6, UCP_NPID = 7,
  UCP_LRQ = 8, UCP_LRAD = 9, UCP_LPID = 10, UCP_DD = 11, UCP_DDT = 12, UCP_VP = 13, UCP_RPID = 14,
  UCP_SCTS = 15, UCP_DST = 16, UCP_RSN = 17, UCP_DSCTS = 18, UCP_MT = 19, UCP_NB = 20, UCP_MSG = 21,
  UCP_MMS = 22, UCP_PR = 23, UCP_DCS = 24, UCP_MCLS = 25, UCP_RPI = 26, UCP_CPG = 27, UCP_RPLY = 28,
  UCP_OTOA = 29, UCP_HPLMN = 30, UCP_XSER = 31, UCP_MVP = 32, UCP_EC = 33, UCP_SM = 34,
  UCP_OTON = 35, UCP_ONPI = 36, UCP_STYP = 37, UCP_PWD = 38, UCP_NPWD = 39, UCP_VERS = 40,
  UCP_LADC = 41, UCP_LTON = 42, UCP_LNPI = 43, UCP_OPID = 44, UCP_RES1 = 45, UCP_RES2 = 46,
  /* only while reading responses */
  UCP_ACK = 98,       /* the acknowledgement character */
  UCP_ADC_SCTS = 99   /* ADC ":" SCTS, split into both */
};

/* ---- operation types ---- */
enum {
  UCP_CALL_INPUT = 1,
  UCP_CALL_INPUT_MULTI = 2,
  UCP_CALL_INPUT_SUPP = 3,
  UCP_SMS_MSG_TRANSFER = 30,
  UCP_MT_ALERT = 31,
  UCP_SUBMIT_SHORT_MESSAGE = 51,
  UCP_DELIVERY_SHORT_MESSAGE = 52,
  UCP_DELIVERY_NOTIFICATION = 53,
  UCP_MODIFY_SHORT_MESSAGE = 54,
  UCP_INQUIRY_MESSAGE = 55,
  UCP_DELETE_MESSAGE = 56,
  UCP_RESPONSE_INQUIRY_MESSAGE = 57,
  UCP_RESPONSE_DELETE_MESSAGE = 58,
  UCP_SESSION_MANAGEMENT = 60,
  UCP_PROVISIONING_ACTIONS = 61
};

/* Error codes of negative answers. */
enum {
  UCP_EC_SYNTAX = 2,
  UCP_EC_NOT_SUPPORTED = 3,
  UCP_EC_NOT_ALLOWED = 4,
  UCP_EC_AUTH_FAILURE = 7,
  UCP_EC_NOT_FOUND = 27
};

/* ---- records ---- */
typedef struct ucp_header {
  int trn;
  int datalen;   /* after reading: the length of the data part alone */
  char o_r;      /* 'O' or 'R' */
  int operation;
} ucp_header_t;

typedef struct ucp_op_t {
  ucp_header_t header;
  yrp_oh_t *oh;  /* fields read without a member of their own, raw text */
  char a_or_n;   /* 'A' or 'N' of a response, 0 when unset */
  int field_dd, field_dst, field_ec, field_lrq, field_mcls, field_mt, field_nb, field_nt,
      field_nrq, field_opid, field_pr, field_styp;
  vbuf_t field_ac, field_adc, field_ddt, field_dscts, field_hplmn, field_lpid, field_lrad,
      field_msg, field_mvp, field_nadc, field_npid, field_oadc, field_onpi, field_otoa,
      field_oton, field_pwd, field_rpi, field_rpid, field_rsn, field_scts, field_sm, field_vers,
      field_vp, field_xser;
  vbuf_t data;   /* the data part read, or the data part being written */
} ucp_op_t;

void ucp_op_init(ucp_op_t *op, char *databuf, int datasize);
void ucp_op_clear(ucp_op_t *op);

/* ---- reading ---- */
/* One record from the instance's connection: 0 with op filled; -1 when
 * nothing complete was read or the record is not usable (dropped, reading
 * goes on with the next STX); -2 for a corrupt header; any other negative
 * result of the I/O layer as it came. */
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline);
int ucp_read_header(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline);
/* The 14 header characters after STX: 0, or -2 when corrupt (a byte that
 * is not printable, a missing "/", a TRN that is not two digits, a LEN
 * that is not five digits or outside 16..65535). header.datalen holds LEN
 * afterwards. */
int ucp_parse_header(connectorchild_t *cc, const char *buf, ucp_op_t *op);
/* The fields of data (bodylen bytes, the data part alone) by the layout of
 * the record's type: 0, or -1 for a type without a layout or a missing
 * field. */
int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int bodylen);
int ucp_parse_fields(ucp_op_t *op, const char **ptr, const char *end, const int *fields);
/* One field into its member: 0, or -1 when the data ended before it. */
int ucp_getfield(const char **pptr, const char *end, ucp_op_t *op, int number);
/* Splits "ADC:SCTS" (len bytes); no ":" leaves both empty. */
void ucp_parse_sm(const char *ptr, int len, vbuf_t *recipient, vbuf_t *scts);

/* ---- writing ---- */
/* The whole framed record into out (appended). */
void ucp_op_encode(ucp_op_t *op, vbuf_t *out, int is_response);
void ucp_op_encode_call_input(ucp_op_t *op);
void ucp_op_encode_call_input_supp(ucp_op_t *op);
void ucp_op_encode_msg_transfer(ucp_op_t *op);
void ucp_op_encode_mt_alert(ucp_op_t *op);
void ucp_op_encode_op5x(ucp_op_t *op);
void ucp_op_encode_bind(ucp_op_t *op);
void ucp_op_encode_addresses(ucp_op_t *op, vbuf_t *out);
void ucp_op_encode_message(ucp_op_t *op, vbuf_t *out, int with_nb);
/* A positive answer's data ("A/" ...) for the record's operation. */
void ucp_append_ack(vbuf_t *vbuf, const ucp_op_t *op, const vbuf_t *destaddr, const vbuf_t *scts);
void ucp_build_header(vbuf_t *vbuf, const ucp_header_t *header);
/* STX, header (LEN from data), data, checksum, ETX; appended to out. */
void ucp_op_build_record(const ucp_header_t *header, vbuf_t *out, const vbuf_t *data);
void ucp_build_record(connectorchild_t *cc, vbuf_t *out, const ucp_header_t *header, const vbuf_t *data);

const char *ucp_opname(int op);
/* NULL for a number without a name. */
const char *ucp_fieldname(int field);

/* ---- field text forms ---- */
/* VP/DDT of now + seconds rounded up to a minute (10 digits, local time). */
void ucp_calcvp(vbuf_t *out, time_t now, int seconds);
/* Seconds from now of a 10-digit VP/DDT text, or INT_MIN (not set) for a
 * text of any other length. */
int ucp_parsevp(connectorchild_t *cc, const char *text, time_t now);
/* "1139" for TON 1, "5039" for TON 5, NULL otherwise. */
const char *ucp_ton2otoa(int ton);
/* TON (and NPI for "1139") of an OTOA text. */
void ucp_otoa2ton(const char *otoa, int *ton, int *npi);
/* An ISO-8859-1 address as the semi-octet count and packed GSM septets in
 * hexadecimal, appended to out. */
void ucp_append_alphanumeric(connectorchild_t *cc, vbuf_t *out, const char *addr);
/* The reverse of ucp_append_alphanumeric into out (emptied): 0, or -1 when
 * the text holds a non-hexadecimal digit or its count asks for more
 * characters than the digits hold. */
int ucp_decode_alphanumeric(connectorchild_t *cc, const char *text, vbuf_t *out);
/* The record text with the values of PWD, NPWD and AC replaced by "***":
 * text is a whole frame when framed is set, else the data part of a record
 * of that type. Appended to out. */
void ucp_mask_secrets(const char *text, int len, int framed, char o_r, int operation, vbuf_t *out);

/* The record to the connector's PDU log (file, table or both). */
void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming);

/* ---- session and sending ---- */
typedef struct ucp_trninfo_t {
  char busy[100];   /* non-zero: the number awaits its response */
  unsigned connection; /* counts the connections of the instance */
} ucp_trninfo_t;

int ucp_login(connectorthread_t *ct, QE *qe);
int ucp_op_session_management(connectorthread_t *ct, int subtype);
int ucp_op_mt_alert(connectorthread_t *ct);
/* 0 queued, 11 refused as empty, 13 not queued. */
int ucp_send(connectorthread_t *ct, qepdu_t *qepdu);
/* Encodes and hands one record to the connection's writer; an operation
 * gets a new transaction number. 0, the writer's result, or -1 when no
 * number could be had. The PDU is the writer's afterwards whatever the
 * result. */
int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu, int ismsgop);
int ucp_trninc(connectorthread_t *ct);
int ucp_find_free_trn(connectorchild_t *cc);
void ucp_clear_trn(connectorchild_t *cc, int trn);
void ucp_trninfo_init(connectorchild_t *cc);
void ucp_trninfo_free(connectorchild_t *cc);
/* The connection count of the instance's table (0 before the first). */
unsigned ucp_connection_mark(connectorchild_t *cc);

/* Builders of outgoing operations: 0, or 11 for an empty message that
 * the connector refuses. */
int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_call_input(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
void ucp_addaddressinfo(ucp_op_t *op, connectorchild_t *cc, qepdu_t *qepdu, int *addrton, int flags);
int ucp_addmessage(ucp_op_t *op, qepdu_t *qepdu);
void ucp_adddefdelivery(ucp_op_t *op, connectorchild_t *cc, QE *qe);
void ucp_addvp(ucp_op_t *op, connectorchild_t *cc, QE *qe);
/* The operation an entry goes out as on this instance. */
int ucp_choose_operation(connectorthread_t *ct, QE *qe, int *ismsgop);

/* ---- receiving ---- */
typedef struct connectorresp_t {
  int delayed;     /* 1: no answer now */
  QE *qe;          /* the entry made from the operation, or NULL */
  ucp_op_t *respop;
} connectorresp_t;

/* Context of a deferred answer, the entry's proxydata. */
typedef struct ucp_pd_t {
  int trn;
  int operation;
  vbuf_t destaddr;
  vbuf_t scts;
  connectorchild_t *cc;  /* the instance to answer on, when known */
  unsigned connection;   /* which of its connections received the operation */
} ucp_pd_t;

int ucp_readop(connectorthread_t *ct, void *deadline);
int ucp_process(connectorthread_t *ct, ucp_op_t *op, vbuf_t *qeid);
int ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *qeid);
int ucp_process_resp(connectorthread_t *ct, ucp_op_t *op);
int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *respop);
void ucp_set_response_error(ucp_op_t *op, int ec, const char *text);
void ucp_set_response_error_int(ucp_op_t *op, int ec, int number);
int ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn, int operation);
int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op);
int ucp_handle_login(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp);
void ucp_post_response(connectorchild_t *cc, QE *qe, int status);
void ucp_post_response2(connectorchild_t *cc, QE *qe, int status);
void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
void push_reply(connectorchild_t *cc, int trn, int operation);
ucp_pd_t *ucp_pd_create(int trn, int operation, const vbuf_t *destaddr, const vbuf_t *scts);
void ucp_pd_free(void *pd);

/* ---- error maps, extra services, message texts, notifications ---- */
int ucp_statusfromyrp(int status);
int ucp_statustoyrp(int dst);
/* Appends the XSER elements of one PDU. */
void ucp_xser_append(connectorthread_t *ct, vbuf_t *out, qepdu_t *qepdu);
/* One element: type, length and value as upper-case hexadecimal. */
void ucp_xser_addhex(vbuf_t *out, int type, const void *bytes, int length);
/* An element whose value is given as hexadecimal text. */
void ucp_xser_add(vbuf_t *out, int type, const char *hextext, int hexlength);
/* An XSER_EXTRA option's stored element, as hexadecimal. */
typedef struct yrp_option_t yrp_option_t;
void ucp_xser_add_extra(yrp_option_t *option, vbuf_t *out);
/* XSER text (length hexadecimal digits) into the entry; *xser_charcode
 * (may be NULL) is set to 1 when it carried a DCS. 0, or -1 for text that
 * is not hexadecimal, an element running past the field or an unusable
 * user data header. */
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *xser, int length, int *xser_charcode);
/* XSER and MSG of an incoming operation into the entry: 0 or -1. */
int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op);
/* Builds operation 53 from a report entry: 0. */
int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);

/* Takes the global keys UCP reads from a configuration pass's object
 * (NULL: nothing, the last ones stay). */
typedef struct dynconf3_t dynconf3_t;
void ucp_set_configuration(dynconf3_t *dc3);
/* Overwrite rsn and merr when the code has a row; leave them otherwise. */
void ucp_from_network_error(connectorchild_t *cc, int network_error, int *rsn, int *merr);
void ucp_from_message_error(int message_error, int *rsn, int *merr);
/* The text of an error code (global map, connector's map, built-in). */
void append_mers(connectorchild_t *cc, vbuf_t *out, int merr);
/* The report text of a notification, in hexadecimal, appended to out. */
void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *out, const char *sourceaddr, const char *destaddr,
                         const char *messageid, int status, int merr, time_t dscts);

/* Report templates: text pieces each followed by a value. */
typedef enum {
  ACISION_NONE = 0,
  ACISION_MOAD = 1,
  ACISION_MRAD = 2,
  ACISION_MERR = 3,
  ACISION_MERS = 4,
  ACISION_MSCTS = 5,
  ACISION_MADD4 = 6,
  ACISION_MADT2 = 7
} acision_key_t;
typedef struct acision_msgpart_t {
  char *text;          /* NULL: no text before the value */
  acision_key_t key;
} acision_msgpart_t;
typedef struct pbuf_t pbuf_t;
acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key);
acision_msgpart_t *acision_msgpart_create2(const char *text, int length, acision_key_t key);
void acision_msgpart_free(void *part);
int kwmatch(const char *text, int length, const char *keyword);
/* A configured template as parts (pbuf of acision_msgpart_t). */
pbuf_t *acision_parse_msg(const char *text);
/* Builds the templates once, from the DLRMSG_ keys or the built-in texts. */
void ucp_init_acision_messages(void);
/* The template of a status after folding, or NULL. */
pbuf_t *ucp_get_acision_msg(connectorchild_t *cc, int status);
void populate_smpp_to_ec_map(connector_t *connector);
void populate_message_tree(void);

typedef struct yrp_option_t yrp_option_t;
/* ---- modify, inquiry and delete of applications' messages ---- */
/* Each answers the operation in resp (or defers it): 0. */
int ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp);
int ucp_handle_inquiry(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp);
int ucp_handle_delete(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp);
/* A modify of a message passed on: forwarded to the connector that holds
 * it, the answer deferred until that one answers. */
int ucp_forward_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int wantdlr);
/* Copies one option of a modify's scratch entry onto the entry (a
 * qe_foreach_option step, arg the entry). */
void ucp_modify_qe(yrp_option_t *option, void *entry);
typedef struct query_master_t query_master_t;
typedef struct query_child_t query_child_t;
void ucp_forward_query(connectorchild_t *cc, const char *source, const char *dest, query_master_t *master,
                       const char *messageid, const char *remoteid);
void handle_query_response(connectorchild_t *cc, QE *qe, yrp_status_t status);
void handle_delete_response(connectorchild_t *cc, QE *qe, int status);
/* Queue a textual answer (57, 58) to the application's instance. */
void ucp_post_inquiry_response(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                               const char *messageid);
void ucp_post_delete_response(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                              const char *messageid, int status);
/* Answers the instance's forwarded inquiries and deletes whose time is up
 * with what is known (the reader calls it on every pass). */
void ucp_expire_queries(connectorchild_t *cc, time_t now);
/* Forgets the instance's open requests before it is destroyed. */
void ucp_forget_queries(connectorchild_t *cc);

/* Test seam: the function that takes a record ready for the connection
 * (ct_add_pending when NULL). */
typedef int (*ucp_writer_t)(connectorthread_t *ct, oppending_t *op);
void ucp_set_writer(ucp_writer_t writer);

/* The refusal of a connection that found every instance busy. */
int ucp_refuse_busy(int fd, const unsigned char *bytes, size_t len);

#ifdef __cplusplus
}
#endif

#endif
