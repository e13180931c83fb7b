/*
 * dllout.h - what a driver library exports and how a driver-library
 * connector (PROTOCOL "DLL") calls it.
 *
 * A driver library encodes logins, messages, polls and logouts into bytes
 * and decodes the peer's answers; the connector instance owns the loop, the
 * connection and the transport (the library's own, or the built-in HTTP
 * transport). Every call gets the instance and one argument record,
 * `dll_encoder_arg_t`, that lives as long as the instance serves. The one
 * required export is "driver_setup"; every other name is optional and
 * looked up when the library is opened:
 *
 *   int driver_setup(const char *config, connector_t *connector)
 *       LIBRARY_CONFIG (or NULL) and the connector; returns DLL_DRIVER_ bits.
 *       The connector's `dllconfig` is the driver's own object: the engine
 *       clears it when the library is given back, it never frees it.
 *   "driver_shutdown", "driver_init", "driver_free"
 *   "driver_encodelogin", "driver_encodemessage", "driver_encodepoll",
 *   "driver_encodelogout"                              dll_encoder_t
 *   "transport_init", "transport_free", "transport_write", "transport_read",
 *   "transport_write2", "transport_read2"  (only with DLL_DRIVER_OWN_TRANSPORT)
 *
 * An encoder returns 0 done, 1 another exchange (the bytes it left in
 * `vbuf` are written and the reply read back into `vbuf` for a decode call
 * with `first` 0), 2 failed (the connection is closed). A library calls the
 * system's own functions (vbuf_append, message_create, ...), which the
 * daemon exports.
 *
 * Plain C: a library may be written in C against this header.
 */
#ifndef QUZ_DLLOUT_H
#define QUZ_DLLOUT_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "message.h"
#include "pluginabi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;

/* Results of a dialogue step and of the transport calls. */
enum { DLL_STATUS_DONE = 0, DLL_STATUS_MORE = 1, DLL_STATUS_FAILED = 2 };

/* Bits of the result of "driver_setup". */
#define DLL_DRIVER_OWN_TRANSPORT 0x1 /* the library brings its own transport */
#define DLL_DRIVER_FINISHES 0x2      /* the driver finishes sent messages itself */
#define DLL_DRIVER_NOLOG 0x4         /* no event-log lines for the connector */
#define DLL_DRIVER_RAW_QE 0x8        /* the message dialogue gets the entry only, not a decoded message */

/* Bits of dll_encoder_arg_t.flags. In: */
#define DLL_ARG_ON_HOLD 0x2                  /* the connector is on hold */
#define DLL_ARG_IGNORE_TRANSPORT_STATUS 0x4  /* DLL_IGNORE_TRANSPORT_STATUS: any reply status is accepted */
/* Out: */
#define DLL_ARG_STOP_IF_TERMINATING 0x1      /* stop the exchange when the instance is terminating */
#define DLL_ARG_HOLD 0x2                     /* keep the connector on hold (clear: release it) */

/* HTTP details for the built-in HTTP transport. */
typedef struct dll_http_request_t {
  int protocol;     /* 10 HTTP/1.0, 11 HTTP/1.1, 0 the default */
  int contenttype;  /* an http_contenttype_t, -1 unset; not used by the transport */
  vbuf_t urldata;   /* appended to the path of the connector's ADDRESS */
  vbuf_t headers;   /* extra request header lines ("Name: value", one per line) */
} dll_http_request_t;

/* The argument record of every driver call. Owned by the instance; the
 * engine empties vbuf, outbuf, receipt and httpdata before each step. */
typedef struct dll_encoder_arg_t {
  int first;            /* 1 on the encode call of a step, on transport_init and call 32; else 0 */
  int smscop;           /* a YRP_SMSCOP_ value; the HTTP transport's method */
  vbuf_t vbuf;          /* bytes to write after the encode; bytes read for the decode */
  message_t *message;   /* decoded outgoing message, or a received one during call 32 */
  QE *qe;               /* the queue entry of a message dialogue */
  connectorthread_t *ct;
  int flags;            /* DLL_ARG_ bits */
  char *username;       /* credentials for the driver's use (owned by the record) */
  char *password;
  int error;            /* error of the last read or of the message; HTTP status with the HTTP transport */
  int forceclose;       /* set by transport or driver: close the connection after the dialogue */
  int timeout;          /* read time-out in seconds (HTTP transport: 25 when 0) */
  vbuf_t receipt;       /* the peer's reference for the sent entry */
  pbuf_t *dlrs;         /* delivery reports decoded into message_t (freed with message_free) */
  pbuf_t *yoz_dlrs;     /* reports decoded by script drivers (dlrinfo_t, not freed by the list) */
  pbuf_t *messages;     /* received messages, message_t (freed with message_free) */
  pbuf_t *qes;          /* entries decoded by script URL handlers (not freed by the list) */
  vbuf_t errortext;     /* error text of a failed message */
  dll_http_request_t *httpdata;
  vbuf_t outbuf;        /* second buffer for the driver's use */
} dll_encoder_arg_t;

/* An encode/decode entry point and the argument-record transport calls. */
typedef int (*dll_encoder_t)(connectorchild_t *cc, dll_encoder_arg_t *arg);
/* "driver_setup". */
typedef int (*dll_setup_t)(const char *config, connector_t *connector);

/* The driver operations of one connector; presence bytes `funcexists` are
 * indexed by the call numbers DLL_FUNCNO_ of pluginabi.h (26 to 39). */
#define PROTODRIVER_FUNCS 40
typedef struct protodriver_t {
  int flags; /* DLL_DRIVER_ bits, the result of "driver_setup" */
  unsigned char funcexists[PROTODRIVER_FUNCS];
  void (*shutdown)(connector_t *connector);
  void (*init)(connectorchild_t *cc);
  void (*func_free)(connectorchild_t *cc);
  dll_encoder_t encodelogin;        /* call 27 */
  dll_encoder_t encodemessage;      /* call 28 */
  dll_encoder_t encodepoll;         /* call 29 */
  dll_encoder_t encodelogout;       /* call 30 */
  void (*setmessagestatus)(connectorchild_t *cc, message_t *message, int status); /* call 31 */
  dll_encoder_t setmessagestatus2;  /* call 32 (script drivers) */
  void (*transport_init)(connectorchild_t *cc); /* call 33 */
  void (*transport_free)(connectorchild_t *cc); /* call 34 */
  int (*write)(connectorchild_t *cc, vbuf_t *buffer); /* call 35 */
  int (*read)(connectorchild_t *cc, vbuf_t *buffer, int *forceclose, int *error); /* call 37 */
  dll_encoder_t write2;             /* call 36 */
  dll_encoder_t read2;              /* call 38 */
} protodriver_t;

#ifdef __cplusplus
}
#endif

#endif
