/*
 * yrpserver.h - what the own protocol's session loop shares with its
 * administration handlers and with the tests: the session record, the
 * framed read and post of one operation, PDU logging, and one handler per
 * operation.
 *
 * Every handler runs on the session's instance thread, reads its options
 * from the request list and sends exactly one reply (operation + 100).
 */
#ifndef QUZ_YRPSERVER_H
#define QUZ_YRPSERVER_H

#include "connector.h"
#include "dbprofile.h"
#include "qstats.h"
#include "yrpio.h"
#include "xlog.h"

/* A line of the session's instance, checked against its connector's level
 * and prefixed with the function's and the instance's names. */
#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the session and its operations. */
enum {
  YRP_RC_OK = 0,
  YRP_RC_MISSING = 2,
  YRP_RC_BAD_LOGIN = 3,
  YRP_RC_UNKNOWN = 5,
  YRP_RC_NOT_AVAILABLE = 6,
  YRP_RC_NO_MESSAGE = 7,
  YRP_RC_DENIED = 10,
  YRP_RC_DB_FAILURE = 14,
  YRP_RC_QUEUE_FULL = 17
};

/* One client session. */
typedef struct yrp_session_t {
  connectorthread_t *ct;
  connectorchild_t *cc;
  yrp_oh_t oh;       /* the request, emptied after every operation */
  vbuf_t requser;    /* the request's USERNAME */
  profiling_t prof;
  vbuf_t profdesc;   /* what the current operation is, for profiling */
  int ended;         /* the session ends after this operation */
} yrp_session_t;

/* Reads one frame: the first byte within one second, the rest of a
 * started frame under its own deadline. The operation number, -1 when no
 * frame started (or a started one did not complete), -2 for a broken
 * stream or a closed connection. */
int yrp_read_operation2(connectorchild_t *cc, yrp_oh_t *oh);
/* Sends one frame: with oh NULL a frame holding only RETCODE = code, else
 * oh as it is (code unused). PDU-logged first. 0 or -1. */
int yrp_post_operation(connectorchild_t *cc, int operation, const yrp_oh_t *oh, int code);
/* Writes one frame to the connector's PDU log file and table when it logs
 * PDUs; secrets are masked, written MESSAGE and UDH shown in hex. */
void yrp_pdudump(connectorchild_t *cc, int operation, const yrp_oh_t *oh, int incoming);
/* The PDU log text of a frame: "op:" number " (" name ")" then, when there
 * are options, a blank and the options as KEYWORD:value. */
void yrp_pdudump_text(int operation, const yrp_oh_t *oh, int incoming, vbuf_t *header, vbuf_t *options);

/* 1 when a user is logged on to the session (a non-empty name). */
int yrp_logged_on(const yrp_session_t *s);
/* 1 when the session is logged on and holds every wanted bit. */
int yrp_permitted(const yrp_session_t *s, int bits);
/* Appends " " + label + text to the operation's profiling description. */
void yrp_profile_note(yrp_session_t *s, const char *label, const char *text);

/* ---- session operations ---- */
void yrp_handle_login(yrp_session_t *s);
void yrp_handle_send_message(yrp_session_t *s);
void yrp_process_batch(yrp_session_t *s);
void yrp_handle_request_message(yrp_session_t *s);
void yrp_handle_get_first_message(yrp_session_t *s);
void yrp_handle_confirm_message(yrp_session_t *s);
/* Sends a queued entry to the client as SENDMESSAGE and finishes it with
 * the client's answer; takes the entry over. */
void yrpserver_sendmessage(yrp_session_t *s, QE *qe);
/* Finishes a delivered entry with the client's code (0 delivered, else
 * the retry scheme); takes the entry over. */
void yrpserver_confirmqe(connectorchild_t *cc, QE *qe, int code);
/* Appends RETCODE 0, the entry's options without MESSAGE, then MESSAGE
 * formatted for output when not empty. */
void yrpserver_qe_to_oh(connectorchild_t *cc, QE *qe, yrp_oh_t *oh);

/* ---- administration and status operations ---- */
void yrp_handle_get_connector_info(yrp_session_t *s);
void yrp_do_reload(yrp_session_t *s, int operation);
void yrp_handle_get_connector_queue(yrp_session_t *s);
void yrp_handle_get_orphans(yrp_session_t *s);
void yrp_handle_query_message(yrp_session_t *s);
void yrp_handle_delete_message(yrp_session_t *s);
void yrp_handle_connector_hold(yrp_session_t *s);
void yrp_handle_db_request(yrp_session_t *s);
void yrp_handle_get_db_info(yrp_session_t *s);
void yrp_handle_move_message(yrp_session_t *s);
void yrp_handle_force_close(yrp_session_t *s);
void yrp_handle_reschedule_message(yrp_session_t *s);
void yrp_handle_get_plugin_info(yrp_session_t *s);
void yrp_handle_get_group_info(yrp_session_t *s);
void yrp_handle_get_orvane_info(yrp_session_t *s);

/* Builders of the status replies. */
void yrp_genconnectorinfo(connectorthread_t *ct, connector_t *connector, yrp_oh_t *oh);
/* The instances' lines; the remote address and user of a session only
 * when viewer is that session's user or admin is set. */
void yrp_getinstances(connectorthread_t *ct, connector_t *connector, yrp_oh_t *oh, const char *viewer, int admin);
void yrp_add_qstats(yrp_oh_t *oh, qstats_t *qstats, time_t now);
/* 0, or 5 for a named profile that does not exist. */
int yrp_gendbinfo(const char *dbname, yrp_oh_t *oh);
void yrp_gendbinfo_one(dbprofile_t *profile, yrp_oh_t *oh);
void yrp_getdbinstances(dbprofile_t *profile, yrp_oh_t *oh);
/* Runs the request's statement and appends its result: the code. */
int do_dbrequest(connectorchild_t *cc, yrp_oh_t *request, yrp_oh_t *reply);
/* Appends the message's trace or queued options: 0, 7 or 10. */
int connector_query_message(yrp_session_t *s, const char *id, yrp_oh_t *reply);
void yrpserver_movemessage(yrp_session_t *s);
void yrp_genplugininfo(yrp_oh_t *oh);

/* The refusal of a connection that found every instance busy. */
int yrp_refuse_busy(int fd, const unsigned char *bytes, size_t len);

#ifdef __cplusplus
}
#endif

#endif
