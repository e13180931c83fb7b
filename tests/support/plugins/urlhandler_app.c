/*
 * urlhandler_app.c - a URL-handler library as an application would write
 * it, in plain C against httpplugin.h, calling the daemon's own buffer,
 * option-list and logging functions. Built twice, with HANDLER_VERSION 1
 * and 2, so that a test can replace the file and see the new code answer.
 *
 * handle_request serves, by the document (the URL after the prefix):
 *   send    form data user, pass, to, text (or the names /bin/send uses:
 *           USERNAME, PASSWORD, DESTADDR, MESSAGE): submits one message;
 *           the first call answers 202 "checking", the second 200
 *           "result=R id=I op=1" (or 500 with the result when refused)
 *   report  form body user, pass, ref, from, to, status, reason: injects a
 *           report and answers 200 "reported"
 *   quiet   as send, but never sets a status: the text is "quiet" (with
 *           no "to": nothing is submitted, one call), then "queued id=I"
 *   other   answers 200 "version=V doc=D body=B op=O" without credentials
 * handle_second answers 200 "second version=V". Every request is logged with
 * xlog.
 */
#include <stdlib.h>
#include <string.h>

#include "httpplugin.h"
#include "xlog.h"

#ifndef HANDLER_VERSION
#define HANDLER_VERSION 1
#endif

/* The credentials stay the handler's: one pair per thread, on storage of
 * the thread's own, so nothing is allocated for short names. */
static __thread char user_room[64], pass_room[64];
static __thread vbuf_t user, pass;

/* The value of name in a form body a=1&b=2 (no decoding), in out. */
static void form_value1(const vbuf_t *body, const char *name, vbuf_t *out)
{
  const char *p = body->ptr != NULL ? body->ptr : "";
  size_t n = strlen(name);
  while (*p != '\0') {
    const char *end = strchr(p, '&');
    size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
    if (len > n && strncmp(p, name, n) == 0 && p[n] == '=') {
      vbuf_append2(out, p + n + 1, (int)(len - n - 1));
      return;
    }
    p += len;
    if (*p == '&')
      p++;
  }
}

/* The value under either name. */
static void form_value2(const vbuf_t *body, const char *name, const char *other, vbuf_t *out)
{
  form_value1(body, name, out);
  if (vbuf_length(out) == 0)
    form_value1(body, other, out);
}

static void credentials(http_plugindata_t *d)
{
  vbuf_initbuf(&user, user_room, sizeof user_room);
  vbuf_initbuf(&pass, pass_room, sizeof pass_room);
  form_value2(&d->body, "user", "USERNAME", &user);
  form_value2(&d->body, "pass", "PASSWORD", &pass);
  d->username = &user;
  d->password = &pass;
}

/* Whether the document, its query left aside, is doc. */
static int is(const http_plugindata_t *d, const char *doc)
{
  size_t n = strlen(doc);
  return d->document.ptr != NULL && strncmp(d->document.ptr, doc, n) == 0 &&
         (d->document.ptr[n] == '\0' || d->document.ptr[n] == '?');
}

static void submit(http_plugindata_t *d)
{
  if (d->operation == HTTP_OPERATION_AFTER_RECEIVE) {
    d->status = d->status == 0 ? 200 : 500;
    vbuf_append(&d->reply, "result=");
    vbuf_appendint(&d->reply, d->status == 200 ? 0 : d->status);
    vbuf_append(&d->reply, " id=");
    vbuf_append(&d->reply, d->messageid);
    vbuf_append(&d->reply, " op=1");
    return;
  }
  credentials(d);
  vbuf_t v;
  vbuf_init0(&v);
  form_value2(&d->body, "to", "DESTADDR", &v);
  yrp_option_add(&d->oh, YRP_KEY_DESTADDR, vbuf_notnull(&v));
  vbuf_init(&v);
  form_value2(&d->body, "text", "MESSAGE", &v);
  yrp_option_add(&d->oh, YRP_KEY_MESSAGE, vbuf_notnull(&v));
  vbuf_freeptr(&v);
  d->status = 202;
  d->contenttype = 1; /* text/plain */
  vbuf_append(&d->reply, "checking");
}

/* Submits when the body names a destination, and leaves the status as it
 * finds it. */
static void quiet(http_plugindata_t *d)
{
  if (d->operation == HTTP_OPERATION_AFTER_RECEIVE) {
    vbuf_append(&d->reply, "queued id=");
    vbuf_append(&d->reply, d->messageid);
    return;
  }
  credentials(d);
  vbuf_t v;
  vbuf_init0(&v);
  form_value1(&d->body, "to", &v);
  if (vbuf_length(&v) > 0) {
    yrp_option_add(&d->oh, YRP_KEY_DESTADDR, vbuf_notnull(&v));
    yrp_option_add(&d->oh, YRP_KEY_MESSAGE, "quiet");
  }
  vbuf_freeptr(&v);
  d->contenttype = 1;
  vbuf_append(&d->reply, "quiet");
}

static void report(http_plugindata_t *d)
{
  credentials(d);
  form_value1(&d->body, "ref", &d->keyword);
  form_value1(&d->body, "from", &d->source);
  form_value1(&d->body, "to", &d->dest);
  form_value1(&d->body, "reason", &d->reason);
  vbuf_append(&d->message, "report text");
  vbuf_t v;
  vbuf_init0(&v);
  form_value1(&d->body, "status", &v);
  d->dlrstatus = atoi(vbuf_notnull(&v));
  vbuf_freeptr(&v);
  d->donedate = 1700000000;
  d->status = 200;
  d->contenttype = 1;
  vbuf_append(&d->reply, "reported");
}

void handle_request(http_plugindata_t *d)
{
  xlog(XF_GENERAL + XL_INFO, "handle_request: version %d document `%s' operation %d\n", HANDLER_VERSION,
       vbuf_notnull(&d->document), (int)d->operation);
  if (is(d, "send")) {
    submit(d);
    return;
  }
  if (is(d, "report")) {
    report(d);
    return;
  }
  if (is(d, "quiet")) {
    quiet(d);
    return;
  }
  d->status = 200;
  d->contenttype = 1;
  vbuf_append(&d->reply, "version=");
  vbuf_appendint(&d->reply, HANDLER_VERSION);
  vbuf_append(&d->reply, " doc=");
  vbuf_appendbuf(&d->reply, &d->document);
  vbuf_append(&d->reply, " body=");
  vbuf_appendbuf(&d->reply, &d->body);
  vbuf_append(&d->reply, " op=");
  vbuf_appendint(&d->reply, (long)d->operation);
}

void handle_second(http_plugindata_t *d)
{
  d->status = 200;
  d->contenttype = 1;
  vbuf_append(&d->reply, "second version=");
  vbuf_appendint(&d->reply, HANDLER_VERSION);
}
