/*
 * httpplugin.h - what a URL-handler library sees of a request.
 *
 * A URL handler is a function of a shared library named by a connector's
 * URLHANDLER line ("prefix:library:function"). Every request of that
 * incoming HTTP connector whose URL begins with the prefix is handed to it
 * as one http_plugindata_t, in a dialogue of at most two calls on the
 * connector instance's thread:
 *
 *   1. `operation` HTTP_OPERATION_HANDLE_DATA: `document` holds the URL
 *      after the prefix and `body` the request data (a GET's query text, a
 *      POST's body). The handler sets `username` and `password` (buffers it
 *      creates and keeps: the record never frees them), the answer
 *      (`status`, `reply`, `contenttype`, `transferencoding`) and, to
 *      submit a message, options of the own protocol in `oh`; to report on
 *      an earlier message it fills `source`, `dest`, `keyword`, `donedate`,
 *      `reason`, `message` and sets `dlrstatus` above 0.
 *   2. Only when the credentials were accepted and `oh` held options: the
 *      message has been submitted, `operation` is
 *      HTTP_OPERATION_AFTER_RECEIVE, `status` holds the submission's result
 *      (0 accepted), `messageid` its id, and `reply` is empty again.
 *
 * The record's `status`, `contenttype`, `transferencoding` and `reply` are
 * the answer in every case, also when the credentials were refused. A
 * handler runs on several instance threads at once.
 *
 * Plain C: a library compiles against this header; it may call the
 * daemon's own buffer (vbuftype.h), option-list (yrp.h) and logging
 * (xlog.h) functions, which quzd exports.
 */
#ifndef QUZ_HTTPPLUGIN_H
#define QUZ_HTTPPLUGIN_H

#include "std.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HTTP_OPERATION_HANDLE_DATA = 0,  /* first call: the request */
  HTTP_OPERATION_AFTER_RECEIVE = 1 /* second call: the submission's result */
} http_pluginoperation_t;

/* Room of `messageid`: an id of at most 39 characters and its NUL. */
#define HTTP_PLUGINDATA_MESSAGEID_SIZE 40

typedef struct http_plugindata_t {
  vbuf_t document;                  /* in: the request URL after the prefix */
  vbuf_t body;                      /* in: the request data */
  char messageid[HTTP_PLUGINDATA_MESSAGEID_SIZE]; /* in, second call: the queued message's id */
  http_pluginoperation_t operation; /* in */
  int status;                       /* out: HTTP status; in (second call): submission result */
  vbuf_t reply;                     /* out: text of the answer */
  int contenttype;                  /* out: content type of the answer (http_contenttype_t) */
  int transferencoding;             /* out: transfer encoding of the answer */
  yrp_oh_t oh;                      /* out: a message to submit; empty: none */
  vbuf_t source, dest, keyword;     /* out: addresses and reference of a report */
  time_t submitdate;                /* out: not read */
  time_t donedate;                  /* out: done time of the report */
  int dlrstatus;                    /* out: status of the report; reported only above 0 */
  vbuf_t reason;                    /* out: error text of the report */
  vbuf_t message;                   /* out: message text of the report */
  vbuf_t *username, *password;      /* out: credentials; the handler's, never freed here */
} http_plugindata_t;

/* The entry point a URLHANDLER line names. */
typedef void (*http_plugin_callback_t)(http_plugindata_t *data);

/* A zeroed record with empty buffers and option list. */
http_plugindata_t *http_plugindata_create(void);
/* Frees the option list, the eight buffers and the record (never
 * `username` or `password`); NULL allowed. */
void http_plugindata_free(http_plugindata_t *data);

#ifdef __cplusplus
}
#endif

#endif
