/*
 * http_out.h - the outgoing HTTP connector: its serve loop and slots, the
 * judgement of a provider's reply, and the keyword batches that send
 * several messages in one request.
 *
 * The pieces that decide something (the judgement of a reply, the retry
 * rule, the batch document, the keyword queues) take plain records, so
 * that they can be checked without a connection; the serve loop and the
 * slots bind them to an instance.
 *
 * Keyword queues belong to one connector each: a batch goes to its own
 * connector's ADDRESS with its own credentials. Every access to the queue
 * list and to a queue's messages and busy bit happens under kqlock; a
 * queue handed to a thread for sending (busy bit) is given back by that
 * thread on every path (kq_release).
 */
#ifndef QUZ_HTTP_OUT_H
#define QUZ_HTTP_OUT_H

#include <time.h>

#include "http.h"
#include "httputil.h"
#include "connector.h"
#include "xlog.h"
#include "message.h"
#include "mutex.h"
#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Failure flag of an entry that carries its own URL: its failure is not a
 * failed connection of the instance. */
#define HTTP_FAIL_OWN_URL 0x2000000
/* A batch's oldest message waits at most this many seconds. */
#define HTTP_BATCH_MAX_AGE 3
/* Reply lines are judged through a buffer of this size. */
#define HTTP_REPLY_LINE 256

/* Per-thread state of slot mode, hung on the thread view. */
typedef struct http_out_ct_t {
  int smscop;            /* SMSC operation of the entry in flight */
  profiling_t profdata;  /* timing of the exchange in flight */
  QE *qe;                /* the entry whose reply is awaited; NULL when none */
  cookiejar_t *jar;      /* cookies of the session, owned */
  connectorthread_t *ct; /* the thread view it hangs on */
  int trn;               /* number of the instance's record that times the reply */
  time_t expires;        /* when the reply is late */
} http_out_ct_t;

http_out_ct_t *http_out_ct_create(void);
void http_out_ct_init(http_out_ct_t *state, QE *qe);
/* The release function of the thread view's protoinfo. */
void http_out_ct_free(void *state);

/* One keyword queue of one connector. */
typedef struct keywordqueue_t {
  int flags;             /* KQ_BUSY: handed to one thread for sending */
  time_t first;          /* when the oldest waiting message was added */
  char *keyword;         /* owned; "" for messages without KEYWORD */
  connector_t *connector; /* the connector the messages were routed to */
  pbuf_t *messages;      /* message_t, oldest first; not released by the queue */
} keywordqueue_t;
#define KQ_BUSY 0x1

/* The argument of kq_copyfirst: how many still to take and where. */
typedef struct kqinfo_t {
  int remaining;
  pbuf_t *list;
} kqinfo_t;

/* Module state, made by the first http_func_setup, freed by http_cleanup. */
extern mutex_t *kqlock;
extern pbuf_t *qequeue;
/* Pending HLR look-ups of the HTTP server, keyed by message id, and their
 * lock (a Tokyo Cabinet in-memory map). */
extern void *hlrmap;
extern mutex_t *hlrlock;

/* ---- keyword queues ---- */

keywordqueue_t *kq_create(connector_t *connector, const char *keyword, time_t now);
void kq_free(void *queue);
int kq_cmpname(const keywordqueue_t *queue, const connector_t *connector, const char *keyword);
/* The queue of (connector, keyword), created when missing; under kqlock. */
keywordqueue_t *kq_findorcreate(connector_t *connector, const char *keyword, time_t now);
/* Adds the message (its qe set) to the queue of its entry's KEYWORD on
 * the connector; the queue, marked busy, when it now holds batchsize
 * messages and was not busy; else NULL. */
keywordqueue_t *kq_add(message_t *message, connector_t *connector, int batchsize, time_t now);
/* A queue of the connector whose oldest message waits more than
 * HTTP_BATCH_MAX_AGE seconds and that is not busy, marked busy; else NULL. */
keywordqueue_t *kq_extractold(connector_t *connector, time_t now);
/* Moves the n oldest messages (all when fewer) to list, under kqlock. */
void kq_extractfirst(keywordqueue_t *queue, pbuf_t *list, int n);
void kq_copyfirst(keywordqueue_t *queue, kqinfo_t *info);
/* After the exchange: an empty queue leaves the list and is freed, any
 * other loses its busy bit. NULL is ignored. */
void kq_release(keywordqueue_t *queue);
/* The messages of the connector waiting in queues no thread is sending
 * (taken out of them); the caller gives their entries back. */
void kq_takeall(connector_t *connector, pbuf_t *list);
/* Number of messages waiting for the connector (all its queues). */
int kq_waiting(connector_t *connector);

/* ---- batch requests ---- */

/* The XML document of a batch (message_t in order) at the given local
 * time: values escaped per character, text as UTF-8. */
void http_batch_xml(vbuf_t *out, const pbuf_t *messages, const struct tm *when);
/* Appends one message element (arg: a struct tm *); the pbuf walker. */
void arcor_appendmsg(message_t *message, void *arg, vbuf_t *out);
/* key=value& with the value URL-encoded, nothing when value is NULL. */
void http_append(vbuf_t *out, const char *key, const char *value);
/* The request id: "-secs-millis-instance-counter"; counter is taken from
 * the process-wide atomic request counter. */
void http_batch_requestid(vbuf_t *out, long instance);
/* Builds and writes the batch request: 0, or 13 when the write failed. */
int http_send_arcor(connectorthread_t *ct, pbuf_t *batch, cookiejar_t *jar, const char *requestid);
/* Reports every message of the batch (the entries are handed over). */
void kq_after_send(connectorthread_t *ct, pbuf_t *batch, int smscop, int status, http_response_t *reply,
                   int flags);

/* ---- replies ---- */

/* Judges a reply read completely by subprotocol: 0, or -1 when the reply
 * fails the exchange (its status then says how). */
int http_judge_response(connectorchild_t *cc, int subprotocol, int messages_per_request, http_response_t *res);
/* Reads the reply (interim 100 replies skipped) and judges it. *out
 * receives the reply in every case; *forceclose is set when it closes. */
int http_read_response(connectorchild_t *cc, const deadline_t *deadline, int *forceclose, http_response_t **out,
                       cookiejar_t *jar);
void http_update_retries(connectorchild_t *cc, int level, int command, int status);
/* The retry rule on its own: the retry flags for a message-level failure
 * with status, starting from flags. */
int http_retry_flags(int flags, int status, int messages_per_request);
void http_save_response_fields(QE *qe, const http_response_t *res);
void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *res);
/* The report of an HLR reply: status and error by the reply's hlrstatus. */
void http_hlr_report_status(const char *hlrstatus, int *status, const char **error);
void http_profiling_complete(profiling_t *p, connectorchild_t *cc, QE *qe);

/* ---- entries' own URLs ---- */

/* The URL of an entry's DLRADDRESS when it may be used: http or https, and
 * a host allowed by HTTP_DLRADDRESS_HOSTS (any when unset); else NULL. */
url_t *http_entry_url(connectorchild_t *cc, const char *text);
/* 1 when a host is allowed by the list (blank or comma separated host
 * names, any case; an empty list allows every host). */
int http_host_allowed(const char *list, const char *host);

/* ---- the two ways of running ---- */

int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu);
/* The instance's outstanding record of the awaited reply ended: late (the
 * message fails as after a time-out) or the session ended (it is retried).
 * The engine calls it after releasing the instance's operations lock,
 * which ending the message takes. */
void http_clear_trn(connectorchild_t *cc, int trn);
int http_read_data(connectorthread_t *ct, void *deadline);

#ifdef __cplusplus
}
#endif

#endif
