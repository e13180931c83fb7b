/*
 * smtp.h - the SMTP server and client connectors.
 *
 * An incoming connector of protocol SMTP runs smtp_server on each accepted
 * connection: mail becomes queue entries (one per recipient) or, for a
 * delivery status notification, delivery reports. An outgoing connector
 * runs smtp_serve on each instance thread and sends every entry as one
 * mail, to its ADDRESS or to the mail exchangers of each recipient's
 * domain ("MX"). Both sides write through smtp_write, which logs each
 * line with credentials masked.
 */
#ifndef QUZ_SMTP_H
#define QUZ_SMTP_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;

/* Bits of connectorchild_t.authprotocols: what the server announced in its
 * last EHLO reply, and whether the current mail needs SMTPUTF8. */
#define SMTP_AUTH_PLAIN 0x1
#define SMTP_AUTH_LOGIN 0x2
#define SMTP_AUTH_CRAMMD5 0x4
#define SMTP_MAIL_NEEDS_UTF8 0x10000000
#define SMTP_HAS_SMTPUTF8 0x20000000
#define SMTP_HAS_DSN 0x40000000
#define SMTP_HAS_STARTTLS ((int)0x80000000u)

/* ---- shared output (server and client) ---- */

/* Writes len bytes (negative: strlen; 0: nothing) to the instance's
 * connection, logging the line (less its line end) as an outgoing PDU
 * with credentials masked. 0 when every byte was written, -1 otherwise. */
int smtp_write(connectorchild_t *cc, const char *text, int len);
/* PDU log of one exchange (file and/or table, as the connector logs). */
void smtp_pdudumpraw(connectorchild_t *cc, const char *text, int len, int incoming);

/* ---- the server ---- */

/* The serve function of an incoming SMTP connector: one dialogue. */
void smtp_server(connectorthread_t *ct);
/* The refusal of a connection that found every instance busy: a 421 greeting. */
int smtp_refuse_busy(int fd, const unsigned char *bytes, size_t len);

int smtp_ok(connectorchild_t *cc);
int smtp_handle_help(connectorchild_t *cc);
int smtp_handle_quit(connectorchild_t *cc);
int smtp_err_dupmail(connectorchild_t *cc);
int smtp_err_syntax(connectorchild_t *cc);
int smtp_err_denied(connectorchild_t *cc);
int smtp_err_mail(connectorchild_t *cc);
int smtp_err_rcpt(connectorchild_t *cc);
int smtp_data_begin(connectorchild_t *cc);
int smtp_err_size(connectorchild_t *cc);
int smtp_handle_vrfy(connectorchild_t *cc);
int smtp_err_cmd(connectorchild_t *cc);
int smtp_err_serverbusy(connectorchild_t *cc);

/* ---- the client ---- */

/* Installs the driver table of the connector's direction. */
void smtp_func_setup(connector_t *connector);
/* The driver tables (connector_driver.h): smtp_driver delivers entries as
 * mail (outgoing), smtp_in_driver serves mail clients (incoming). */
extern const struct connector_driver_t smtp_driver;
extern const struct connector_driver_t smtp_in_driver;
/* The instance thread body of an outgoing SMTP connector. */
void smtp_serve(connectorthread_t *ct);
/* Sends QUIT and reads the reply; 0. */
int smtp_logout(connectorthread_t *ct);
/* Retry classification of a failed mail by its SMTP reply code. */
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status);
/* One reply: its code in *code (-1 when none arrived), the text of its last
 * line in text (when given). deadline in tenths of a second. */
int smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, int deadline);
int smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text);
/* Greeting, EHLO, STARTTLS and AUTH; 0 on success. */
int smtp_login(connectorchild_t *cc, int *code);
int smtp_helo(connectorchild_t *cc, int *code, vbuf_t *domain);
/* The transaction commands: 0 on a 250 reply, else -1 with the code. */
int smtp_mail(connectorchild_t *cc, const char *sender, int *code);
int smtp_rcpt(connectorchild_t *cc, const char *recipient, int *code);
int smtp_rset(connectorchild_t *cc, int *code);
int smtp_quit(connectorchild_t *cc);
/* One mail; 0 on success, else -1 with the reply code in *code and a short
 * error text (at most 71 characters) in errtext. */
int smtp_send(connectorchild_t *cc, QE *qe, int *code, vbuf_t *errtext);

/* ---- mail generation ---- */

/* Encodes an address in place for the connected server: 1 on success, 0
 * when the server cannot take it. */
int smtp_encode_addr(connectorchild_t *cc, vbuf_t *address);
/* Appends a header value: unchanged when ASCII without line breaks, else as
 * RFC 2047 encoded words; lines are folded below 78 characters. */
void smtp_append_value(vbuf_t *text, const char *value, int len);
/* CR LF "X-QUZ-Option-" keyword ": " value, unless value is the default or
 * 0x80000000. */
void smtp_appendnondefault(vbuf_t *text, const char *keyword, int value, int defval);
/* The connector's DOMAIN option, else "localhost.localdomain". */
const char *smtp_getmydomain(const connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
