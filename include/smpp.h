/*
 * smpp.h - the SMPP driver: the wire codec (header, operation record,
 * parameter tables, TLVs, encoders, names) and the session half (driver
 * slots, binds in both roles, the dispatcher and its answers).
 *
 * Every PDU read is decoded into an `smpp_op_t`, and every PDU written is
 * built in one; records are plain values on the stack of the function that
 * reads or builds a PDU, their body buffer over a store the caller gives.
 * Decoding never reads past the body it was given: a field that does not
 * fit is a refusal with the SMPP status that names it (`parse_status`).
 */
#ifndef QUZ_SMPP_H
#define QUZ_SMPP_H

#include "std.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct oppending_t oppending_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;
typedef struct deadline_t deadline_t;
typedef struct qepdu_t qepdu_t;

/* Frees the compiled receipt pattern at shutdown. */
void smpp_cleanup(void);
/* Fills an SMPP connector's driver slots. */
void smpp_func_setup(connector_t *connector);
/* The refusal of a connection that found every instance busy: a bind at
 * the start of bytes is answered with ESME_RBINDFAIL on fd; anything else
 * gets no answer. */
int smpp_refuse_busy(int fd, const unsigned char *bytes, size_t len);
/* Turns an encoded answer into the same answer with "message queue full"
 * (its entry could not be stored). */
void smpp_refuse_answer(connectorchild_t *cc, oppending_t *answer);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t smpp_driver;
int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename);
/* Frees a connector's SMPP maps. */
void smpp_cleanup_connector(connector_t *connector);

/* ---- commands ---- */
#define SMPP_RESP 0x80000000u
enum {
  SMPP_BIND_RECEIVER = 0x00000001,
  SMPP_BIND_TRANSMITTER = 0x00000002,
  SMPP_QUERY_SM = 0x00000003,
  SMPP_SUBMIT_SM = 0x00000004,
  SMPP_DELIVER_SM = 0x00000005,
  SMPP_UNBIND = 0x00000006,
  SMPP_REPLACE_SM = 0x00000007,
  SMPP_CANCEL_SM = 0x00000008,
  SMPP_BIND_TRANSCEIVER = 0x00000009,
  SMPP_OUTBIND = 0x0000000B,
  SMPP_ENQUIRE_LINK = 0x00000015,
  SMPP_SUBMIT_MULTI = 0x00000021,
  SMPP_ALERT_NOTIFICATION = 0x00000102,
  SMPP_DATA_SM = 0x00000103
};
#define SMPP_GENERIC_NACK 0x80000000u

/* command_status values the driver sends. */
enum {
  SMPP_ESME_ROK = 0x00,
  SMPP_ESME_RINVMSGLEN = 0x01,
  SMPP_ESME_RINVCMDLEN = 0x02,
  SMPP_ESME_RINVCMDID = 0x03,
  SMPP_ESME_RINVBNDSTS = 0x04,
  SMPP_ESME_RALYBND = 0x05,
  SMPP_ESME_RSYSERR = 0x08,
  SMPP_ESME_RINVSRCADR = 0x0A,
  SMPP_ESME_RCANCELFAIL = 0x11,
  SMPP_ESME_RINVESMCLASS = 0x43,
  SMPP_ESME_RINVNUMMSGS = 0x45,
  SMPP_ESME_RINVDSTADR = 0x0B,
  SMPP_ESME_RINVMSGID = 0x0C,
  SMPP_ESME_RBINDFAIL = 0x0D,
  SMPP_ESME_RINVPASWD = 0x0E,
  SMPP_ESME_RINVSYSID = 0x0F,
  SMPP_ESME_RMSGQFUL = 0x14,
  SMPP_ESME_RINVSERTYP = 0x15,
  SMPP_ESME_RINVSYSTYP = 0x53,
  SMPP_ESME_RINVSCHED = 0x61,
  SMPP_ESME_RINVEXPIRY = 0x62,
  SMPP_ESME_RINVOPTPARSTREAM = 0xC0,
  SMPP_ESME_RINVPARLEN = 0xC2
};

/* The largest body read (command_length - 16). */
#define SMPP_MAX_BODY 100000
/* The longest system_id and password of a bind, in characters (the
 * fields are one byte longer with their NUL). */
#define SMPP_MAX_SYSTEM_ID 15
#define SMPP_MAX_PASSWORD 8

/* ---- field keys: mandatory parameters 0x10000 + n, TLVs by tag ---- */
enum {
  SMPP_KEY_SYSTEMID = 0x10001,
  SMPP_KEY_PASSWORD = 0x10002,
  SMPP_KEY_SYSTEMTYPE = 0x10003,
  SMPP_KEY_INTERFACEVERSION = 0x10004,
  SMPP_KEY_ADDRTON = 0x10005,
  SMPP_KEY_SOURCEADDRTON = 0x10006,
  SMPP_KEY_DESTADDRTON = 0x10007,
  SMPP_KEY_ESMEADDRTON = 0x10008,
  SMPP_KEY_ADDRNPI = 0x10009,
  SMPP_KEY_SOURCEADDRNPI = 0x1000A,
  SMPP_KEY_DESTADDRNPI = 0x1000B,
  SMPP_KEY_ESMEADDRNPI = 0x1000C,
  SMPP_KEY_ADDRESSRANGE = 0x1000D,
  SMPP_KEY_SOURCEADDR = 0x1000E,
  SMPP_KEY_DESTADDR = 0x1000F,
  SMPP_KEY_ESMEADDR = 0x10020,
  SMPP_KEY_SERVICETYPE = 0x10021,
  SMPP_KEY_ESMCLASS = 0x10022,
  SMPP_KEY_PROTOCOLID = 0x10023,
  SMPP_KEY_PRIORITYFLAG = 0x10024,
  SMPP_KEY_SCHEDULEDELIVERYTIME = 0x10025,
  SMPP_KEY_VALIDITYPERIOD = 0x10026,
  SMPP_KEY_REGISTEREDDELIVERY = 0x10027,
  SMPP_KEY_REPLACEIFPRESENT = 0x10028,
  SMPP_KEY_DATACODING = 0x10029,
  SMPP_KEY_SMDEFAULTMSGID = 0x1002A,
  SMPP_KEY_SMLENGTH = 0x1002B,
  SMPP_KEY_SHORTMESSAGE = 0x1002C,
  SMPP_KEY_MESSAGEID = 0x1002D,
  SMPP_KEY_NUMBEROFDESTS = 0x1002E,
  SMPP_KEY_DESTFLAG = 0x1002F,
  SMPP_KEY_NOUNSUCCESS = 0x10030,
  SMPP_KEY_DLNAME = 0x10031,
  SMPP_KEY_MESSAGESTATE = 0x10032,
  SMPP_KEY_FINALDATE = 0x10033,
  SMPP_KEY_ERRORCODE = 0x10034,
  SMPP_KEY_SOURCEADDR_READABLE = 0x1001000E,

  SMPP_TAG_DESTADDRSUBUNIT = 0x0005,
  SMPP_TAG_DESTNETWORKTYPE = 0x0006,
  SMPP_TAG_DESTBEARERTYPE = 0x0007,
  SMPP_TAG_DESTTELEMATICSID = 0x0008,
  SMPP_TAG_SOURCEADDRSUBUNIT = 0x000D,
  SMPP_TAG_SOURCENETWORKTYPE = 0x000E,
  SMPP_TAG_SOURCEBEARERTYPE = 0x000F,
  SMPP_TAG_SOURCETELEMATICSID = 0x0010,
  SMPP_TAG_QOSTIMETOLIVE = 0x0017,
  SMPP_TAG_PAYLOADTYPE = 0x0019,
  SMPP_TAG_ADDITIONALSTATUSINFOTEXT = 0x001D,
  SMPP_TAG_RECEIPTEDMESSAGEID = 0x001E,
  SMPP_TAG_MSMSGWAITFACILITIES = 0x0030,
  SMPP_TAG_PRIVACYINDICATOR = 0x0201,
  SMPP_TAG_SOURCESUBADDRESS = 0x0202,
  SMPP_TAG_DESTSUBADDRESS = 0x0203,
  SMPP_TAG_USERMESSAGEREFERENCE = 0x0204,
  SMPP_TAG_USERRESPONSECODE = 0x0205,
  SMPP_TAG_SOURCEPORT = 0x020A,
  SMPP_TAG_DESTINATIONPORT = 0x020B,
  SMPP_TAG_SARMSGREFNUM = 0x020C,
  SMPP_TAG_LANGUAGEINDICATOR = 0x020D,
  SMPP_TAG_SARTOTALSEGMENTS = 0x020E,
  SMPP_TAG_SARSEGMENTSEQNUM = 0x020F,
  SMPP_TAG_SCINTERFACEVERSION = 0x0210,
  SMPP_TAG_CALLBACKNUMPRESIND = 0x0302,
  SMPP_TAG_CALLBACKNUMATAG = 0x0303,
  SMPP_TAG_NUMBEROFMESSAGES = 0x0304,
  SMPP_TAG_CALLBACKNUM = 0x0381,
  SMPP_TAG_DPFRESULT = 0x0420,
  SMPP_TAG_SETDPF = 0x0421,
  SMPP_TAG_MSAVAILABILITYSTATUS = 0x0422,
  SMPP_TAG_NETWORKERRORCODE = 0x0423,
  SMPP_TAG_MESSAGEPAYLOAD = 0x0424,
  SMPP_TAG_DELIVERYFAILUREREASON = 0x0425,
  SMPP_TAG_MOREMESSAGESTOSEND = 0x0426,
  SMPP_TAG_MESSAGESTATE2 = 0x0427,
  SMPP_TAG_USSDSERVICEOP = 0x0501,
  SMPP_TAG_BILLINGIDENTIFIER = 0x060B,
  SMPP_TAG_DISPLAYTIME = 0x1201,
  SMPP_TAG_SMSSIGNAL = 0x1203,
  SMPP_TAG_MSVALIDITY = 0x1204,
  SMPP_TAG_ALERTONMESSAGEDELIVERY = 0x130C,
  SMPP_TAG_ITSREPLYTYPE = 0x1380,
  SMPP_TAG_ITSSESSIONINFO = 0x1383
};

/* Keys printed in hexadecimal, ended by -1. */
extern const int smpp_binaryfields[];

/* ---- records ---- */
typedef struct smpp_header_t {
  int datalen;        /* the body length once read; command_length - 16 */
  int command_id;
  int command_status;
  int trn;            /* sequence_number */
} smpp_header_t;

typedef struct smpp_op_t {
  smpp_header_t header;
  yrp_oh_t *oh;       /* fields without a member of their own */
  vbuf_t data;        /* the raw body read, or the body being written */
  int addr_ton, addr_npi, data_coding, dest_addr_subunit, destaddrnpi, destaddrton, destport,
      error_code, esm_class, interface_version, message_state, message_state2,
      more_messages_to_send, priority_flag, protocol_id, qos_time_to_live, registered_delivery,
      replace_if_present, sar_msg_ref_num, sar_segment_seqnum, sar_total_segments,
      sc_interface_version, sm_default_msg_id, sm_length, sourceaddrnpi, sourceaddrton,
      source_network_type, sourceport, user_message_reference;
  vbuf_t address_range, billing_id, destaddr, dest_sub_address, its_session_info, messageid,
      message_payload, network_error_code, password, receipted_message_id, schedule_delivery_time,
      service_type, shortmessage, source_sub_address, sourceaddr, sourceaddr_readable, system_id,
      system_type, validity_period;
  /* Why the last parse failed: the command_status that refuses the PDU
   * (0 while nothing failed). */
  int parse_status;
} smpp_op_t;

/* One row of a parameter table: value type 1 a C-octet string of at most
 * maxlen bytes with its NUL, 2 a one-byte integer; key 0 reads and drops;
 * key -1 ends the table, its valuetype 1 when TLVs follow. status refuses
 * a field that does not fit. */
typedef struct smpp_parse_param_t {
  int key;
  int valuetype;
  int maxlen;
  int status;
} smpp_parse_param_t;

void smpp_op_init(smpp_op_t *op, char *store, int storesize);
void smpp_op_clear(smpp_op_t *op);
void smpp_op_free(smpp_op_t *op);

void smpp_add_string(smpp_op_t *op, int key, const char *bytes, int len);
void smpp_add_int(smpp_op_t *op, int key, int value);

/* Reading from an instance's connection. smpp_read_operation: 0 a PDU
 * (body parsed), -1 nothing arrived or the body does not parse (the
 * refusal in op->parse_status), -2 the connection is unusable, 2 the
 * length is out of bounds (command_id 0, body not read). */
int smpp_read_header(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline);
int smpp_read_data(connectorchild_t *cc, vbuf_t *buffer, int length, deadline_t *deadline);
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline);

void smpp_parse_header(const unsigned char *bytes, smpp_header_t *header);
/* Parses op->data by the table of the command; cc gives the session
 * version (TLVs only above 3.3; NULL reads them). 0 or -1. */
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op);
int smpp_parse_fields(connectorchild_t *cc, const smpp_parse_param_t *table, smpp_op_t *op,
                      const unsigned char *body, int len);
/* The next TLV's position, or NULL when reading stops. */
const unsigned char *smpp_get_optional_field(connectorchild_t *cc, smpp_op_t *op,
                                             const unsigned char *at, int left);
/* 0, or -1 with op->parse_status set when a TLV runs past the end. */
int smpp_get_optional_fields(connectorchild_t *cc, smpp_op_t *op, const unsigned char *from,
                             const unsigned char *end);
const char *smpp_op_message(const smpp_op_t *op, int *len);

/* Encoders: each empties op->data and writes the body. */
void smpp_op_encode_bind(smpp_op_t *op);
void smpp_op_encode_bind_resp(smpp_op_t *op);
void smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interfaceversion);
void smpp_op_encode_data(smpp_op_t *op);
void smpp_op_encode_submit_and_data_response(smpp_op_t *op);
void smpp_op_encode_cancel(smpp_op_t *op);
void smpp_op_encode_query(smpp_op_t *op);
void smpp_op_encode_query_response(smpp_op_t *op);
void smpp_op_encode_replace(smpp_op_t *op);
void smpp_op_encode_source_address(smpp_op_t *op, vbuf_t *out);
void smpp_op_encode_addresses(smpp_op_t *op, vbuf_t *out);
void smpp_add_shortmessage(smpp_op_t *op, vbuf_t *out);
void smpp_op_encode_optionals(smpp_op_t *op, vbuf_t *out);

void smpp_add_field(vbuf_t *out, const void *value, int count, int size);
void smpp_add_field_byte(vbuf_t *out, int value);
void smpp_add_field_string(vbuf_t *out, const char *bytes, int len);
void smpp_add_field_vbuf(vbuf_t *out, const vbuf_t *value);
void smpp_encode_optional_field(vbuf_t *out, int tag, const void *value, int count, int size);
void smpp_encode_optional_byte(vbuf_t *out, int tag, int value);
void smpp_encode_optional_short(vbuf_t *out, int tag, int value);
void smpp_encode_optional_int(vbuf_t *out, int tag, int value);
void smpp_encode_optional_vbuf(vbuf_t *out, int tag, const vbuf_t *value);

void smpp_build_header(vbuf_t *out, const smpp_header_t *header, int total);
void smpp_build_record(vbuf_t *out, const smpp_header_t *header, const vbuf_t *body);
/* Encodes the body by command, then appends header and body to out. */
void smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interfaceversion);

const char *smpp_opname(int command_id);
const char *smpp_fieldname(int key);
int hex2dec(int byte);
int dec2hex(int version);

/* ---- session and dispatch ---- */
/* Answer record of a deferred response. */
typedef struct smpp_pd_t {
  int operation;
  int trn;
  connectorchild_t *cc;
} smpp_pd_t;
smpp_pd_t *smpp_pd_create(connectorchild_t *cc, int operation, int trn);

typedef int (*smpp_builder_t)(connectorthread_t *ct, smpp_op_t *op, void *arg);

int smpp_login(connectorthread_t *ct, QE *qe);
int smpp_op_bind(connectorthread_t *ct, int command_id, const char *system_id, const char *password);
int smpp_logout(connectorthread_t *ct);
int smpp_op_unbind(connectorthread_t *ct);
int smpp_op_enquire_link(connectorthread_t *ct);
void smpp_keepalive(connectorthread_t *ct, void *arg);
int smpp_readop(connectorthread_t *ct, void *deadline);
void smpp_update_id(connectorchild_t *cc, connector_t *target, QE *qe);
void smpp_update_retries(connectorchild_t *cc, int level, int command, int status);
int smpp_push_op(connectorthread_t *ct, int command_id, smpp_builder_t builder, void *arg);
/* Hands one PDU (header and body) to the connection's writer; pdu is the
 * entry's PDU it carries, or NULL. */
int smpp_push_record(connectorthread_t *ct, smpp_header_t *header, vbuf_t *body, void *pdu);
int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *id);
int smpp_can_receive(connectorthread_t *ct);
void smpp_bind(connectorchild_t *cc, int command_id);
void smpp_post_response(connectorchild_t *cc, QE *qe, int status);
void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn);
/* Answers a receipt's operation later on a session without proxy partner:
 * answer is the smpp_pd_t of the report, which stays the report's. */
void smpp_post_dlr_response(connectorchild_t *cc, void *answer, yrp_status_t status);
/* Decodes a hexadecimal message id in place (HEXID connectors). */
void smpp_hex_to_decimal(connectorchild_t *cc, vbuf_t *id);
int smpp_statusfromyrp(int status);
int smpp_statustoyrp(int state);
/* The PDU-log text of one PDU read or written (a bind's password shows
 * as "***"). */
void smpp_pdudump2(connectorchild_t *cc, int incoming, const smpp_op_t *op, int flags);

/* Handlers of received messages, receipts and requests. */
int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp, connectorchild_t *proxy,
                       vbuf_t *id, int *deferred);
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp, connectorchild_t *proxy,
                    int *deferred);
int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp);
int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp);
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp);
int smpp_send(connectorthread_t *ct, qepdu_t *pdu);
void smpp_initialize_regexps(void);
int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op);

/* ---- raw proxy mode and the UCP-to-SMPP error map ---- */
typedef struct proxyentryinfo_t proxyentryinfo_t;
/* Builds the connector's built-in map of UCP error codes to SMPP
 * command_status values, unless it has one already. */
void populate_ucp_to_smpp_map(connector_t *connector);
/* A raw entry taken from the queue: 1 when it was dealt with (the PDU is
 * the driver's then), 0 when the ordinary send goes on. map 1 records the
 * sequence number of a relayed request for its response. */
int smpp_send_raw(connectorthread_t *ct, qepdu_t *pdu, int map);
/* 1 when the entry carries a stored PDU and went the raw way, else 0. */
int smpp_login_raw(connectorthread_t *ct, QE *qe);
/* Answers the client's bind with the message centre's answer (entry taken
 * over; NULL answers a system error). */
void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
/* Answers a relayed request whose partner went away: generic_nack with
 * ESME_RSYSERR and the client's own sequence number. */
void smpp_post_error_response(connectorchild_t *cc, int trn);
/* A raw entry (MSGTYPE RAW) of one received PDU; origin (taken over) is
 * the instance a request came from, NULL for a response. Flagged never to
 * be stored. */
QE *smpp_build_raw_qe(connectorthread_t *ct, const smpp_op_t *op, proxyentryinfo_t *origin);
/* SMPP_PDU_HEADER: the 16 header bytes with command_length = bodylen + 16. */
void smpp_set_pdu_header(QE *qe, const smpp_header_t *header, int bodylen);
/* Gives the entry its own parsed copy of the operation (qe->op). */
void smpp_save_op_in_qe(QE *qe, const smpp_op_t *op);
/* The entry hook that copies qe->op (an smpp_op_t). */
void *smpp_op_dup(void *op);
/* The options of a raw entry used for routing and logging. */
void smpp_unpack_raw(connectorthread_t *ct, QE *qe, const smpp_op_t *op);
/* smpp_pdudump2 with PDU flags 0. */
void smpp_pdudump(connectorchild_t *cc, int incoming, const smpp_op_t *op);

/* ---- delivery receipts ---- */
typedef struct dlrinfo_t dlrinfo_t;
/* Receipt text parsing: 1 when the form was recognised (status set). */
int smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info);
int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info);
int smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info);
/* Fills keyword, the dates, statustext, err, mcc, mnc, infotext from
 * info->mess by the receipt pattern (all emptied first); 0. */
int smpp_match_dlr_body(dlrinfo_t *info, vbuf_t *sdate, vbuf_t *ddate);
time_t smpp_parsedate(const char *text);
const char *smpp_statustextfromyrp(int status);
/* The receipt text of a report entry by the connector's DLR_TEXT_FORMAT
 * into out (emptied); its length. */
int smpp_build_dlr_text(connectorchild_t *cc, QE *qe, vbuf_t *out);
/* network_error_code of a receipt written: 0x03 and the code, when one. */
void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, QE *qe);

/* ---- received messages and requests ---- */
/* Seconds from now of an SMPP time text (relative or absolute); -1 for
 * NULL, 0 for an unknown form. */
int smpp_parsevp(connectorchild_t *cc, const char *text, time_t now);
/* Stores a received message (and its header when udhi) in the entry: 0,
 * 0x01 (empty with REJECT_EMPTY) or 0xC0 (a header that does not parse). */
int smpp_set_message(connectorthread_t *ct, QE *qe, const char *bytes, int len, int udhi);
void smpp_add_message_id(connectorthread_t *ct, int64_t number, const char *id, smpp_op_t *resp);

/* ---- sending ---- */
typedef struct udh_t udh_t;
typedef struct yrp_option_t yrp_option_t;
/* What a builder gets; username and password only for binds. */
typedef struct smpp_build_arg_t {
  int command_id;
  const char *username;
  const char *password;
  qepdu_t *qepdu;
  smpp_op_t *op;
} smpp_build_arg_t;
/* Builders: 0, or the engine's result (6 a report that cannot be a
 * submit_sm below 3.4, 11 an empty message with REJECT_EMPTY). */
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg);
/* The command for an entry on this session, -1 for none SMPP carries. */
int smpp_choose_command(connectorthread_t *ct, QE *qe);
int smpp_is_dlr(QE *qe);
/* Header and text (mode 0x1 data_sm, 0x2 report) into short_message or
 * message_payload; their total length. */
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int mode);
void smpp_add_addresses(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int report);
void smpp_add_sourceaddress(connectorthread_t *ct, smpp_op_t *op, const vbuf_t *addr, int sourcedest, QE *qe);
void smpp_add_destaddress(connectorthread_t *ct, smpp_op_t *op, const vbuf_t *addr, int sourcedest, QE *qe);
int smpp_get_esm_class(connectorthread_t *ct, qepdu_t *pdu, int command, int report);
int smpp_dlrvalue(connectorthread_t *ct, int dlr, int command, int report);
int smpp_get_dest_addr_subunit(QE *qe);
void smpp_print_delivery_time(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_print_validity_period(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu);
void smpp_addudhviaoptional(smpp_op_t *op, const udh_t *udh);
void smpp_add_billingid(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_appendoptional(connectorthread_t *ct, smpp_op_t *op, const yrp_option_t *option);
void smpp_add_hlr_optional(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe);

/* Test seam: the function that takes a PDU ready for the connection
 * (ct_add_pending when NULL). */
typedef int (*smpp_writer_t)(connectorthread_t *ct, oppending_t *op);
void smpp_set_writer(smpp_writer_t writer);

#ifdef __cplusplus
}
#endif

#endif
