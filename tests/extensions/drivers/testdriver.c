/*
 * testdriver.c - a driver library in plain C for the driver-library
 * connector's tests, written against include/dllout.h as a user would.
 *
 * LIBRARY_CONFIG is a list of "key=value" separated by ';':
 *   flags=N     the result of driver_setup (DLL_DRIVER_ bits)
 *   login=1     export a login dialogue (the library always exports one;
 *               without login=1 it answers 0 at once, nothing written)
 *   encode0=1   the message encode gives 0 at once (nothing written)
 *   urldata=T   URL data for the HTTP transport
 *   headers=T   extra header lines for the HTTP transport ("\n" for a
 *               line break)
 *   timeout=N   the read time-out handed to the transport
 *   session=1   keep each instance's login in the connector's driver object
 *               (made by driver_setup, freed by driver_shutdown), as a
 *               driver of a session protocol does, and refuse to encode a
 *               message (failed, error 0) on an instance this load of the
 *               driver has not logged in
 *
 * The peer's answers (an HTTP reply body, or with the own transport the
 * lines up to an empty one) are lines of words:
 *   OK [ref]          done; ref is the peer's reference for the entry
 *   MORE              another exchange: "NEXT" is written
 *   HOLD [ref]        done, and keep the connector on hold
 *   FAIL code text    failed with that error code and text
 *   DLR ref status src dst   a delivery report (any position)
 *   MO src dst text   a received message (any position)
 * The first line decides; DLR and MO lines are collected from all of them.
 *
 * What happened is counted in exported variables the tests read.
 */
/* Built a second time without "driver_setup", which must be refused. */
#ifdef TESTDRIVER_NO_SETUP
#define driver_setup testdriver_setup_not_exported
/* Its counters stay private: both libraries may be loaded at once. */
#define TD_GLOBAL static
#else
#define TD_GLOBAL
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "buff.h"
#include "connector.h"
#include "dllout.h"
#include "message.h"
#include "queuetype.h"

TD_GLOBAL int testdriver_setups, testdriver_shutdowns, testdriver_inits, testdriver_frees;
TD_GLOBAL int testdriver_transport_inits, testdriver_transport_frees;
TD_GLOBAL int testdriver_logins, testdriver_polls, testdriver_logouts, testdriver_messages, testdriver_decodes;
/* The entry the driver kept (flags 2): the test finishes it. */
TD_GLOBAL QE *testdriver_kept;
/* The last encoded message's text, for the tests. */
TD_GLOBAL char testdriver_last[512];

static int cfg_flags, cfg_login, cfg_encode0, cfg_timeout, cfg_session;

/* The driver object of session=1: which instances are logged in. */
struct td_sessions {
  int logged_in[64];
};

static int *td_logged_in(connectorchild_t *cc)
{
  struct td_sessions *s = (struct td_sessions *)cc->connector->dllconfig;
  return s != NULL && cc->instance >= 0 && cc->instance < 64 ? &s->logged_in[cc->instance] : NULL;
}
static char cfg_urldata[256], cfg_headers[512];

static void cfg_text(const char *config, const char *key, char *out, size_t room)
{
  out[0] = '\0';
  if (config == NULL)
    return;
  size_t klen = strlen(key);
  for (const char *p = config; p != NULL && *p != '\0';) {
    const char *end = strchr(p, ';');
    size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
    if (len > klen && strncmp(p, key, klen) == 0 && p[klen] == '=') {
      size_t vlen = len - klen - 1;
      if (vlen >= room)
        vlen = room - 1;
      memcpy(out, p + klen + 1, vlen);
      out[vlen] = '\0';
      return;
    }
    p = end != NULL ? end + 1 : NULL;
  }
}

static int cfg_int(const char *config, const char *key)
{
  char text[32];
  cfg_text(config, key, text, sizeof text);
  return atoi(text);
}

int driver_setup(const char *config, connector_t *connector)
{
  testdriver_setups++;
  cfg_flags = cfg_int(config, "flags");
  cfg_login = cfg_int(config, "login");
  cfg_encode0 = cfg_int(config, "encode0");
  cfg_timeout = cfg_int(config, "timeout");
  cfg_session = cfg_int(config, "session");
  if (cfg_session)
    connector->dllconfig = calloc(1, sizeof(struct td_sessions));
  cfg_text(config, "urldata", cfg_urldata, sizeof cfg_urldata);
  char raw[512];
  cfg_text(config, "headers", raw, sizeof raw);
  size_t o = 0;
  for (size_t i = 0; raw[i] != '\0' && o + 2 < sizeof cfg_headers; i++) {
    if (raw[i] == '\\' && raw[i + 1] == 'n') {
      cfg_headers[o++] = '\n';
      i++;
    } else
      cfg_headers[o++] = raw[i];
  }
  cfg_headers[o] = '\0';
  return cfg_flags;
}

void driver_shutdown(connector_t *connector)
{
  testdriver_shutdowns++;
  if (cfg_session) {
    free(connector->dllconfig);
    connector->dllconfig = NULL;
  }
}

void driver_init(connectorchild_t *cc)
{
  testdriver_inits++;
  cc->driverinfo = &testdriver_inits;
}

void driver_free(connectorchild_t *cc)
{
  (void)cc;
  testdriver_frees++;
}

/* ---- the own transport (flags 1): lines on the instance's connection ---- */

void transport_init(connectorchild_t *cc)
{
  (void)cc;
  testdriver_transport_inits++;
}

void transport_free(connectorchild_t *cc)
{
  (void)cc;
  testdriver_transport_frees++;
}

int transport_write(connectorchild_t *cc, vbuf_t *buffer)
{
  return fd_write_vbuf(cc->FD, buffer) == 0 ? 0 : 2;
}

int transport_read(connectorchild_t *cc, vbuf_t *buffer, int *forceclose, int *error)
{
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == NULL) {
    *error = -2;
    *forceclose = 1;
    return 2;
  }
  deadline_t deadline;
  deadline_init(100, &deadline);
  char line[512];
  int rc = 0;
  for (;;) {
    int n = nread_linet(fb, line, (int)sizeof line - 1, &deadline);
    if (n < 0) {
      *error = n;
      rc = 2;
      break;
    }
    if (n == 0)
      break;
    vbuf_append(buffer, line);
    vbuf_append(buffer, "\n");
  }
  fd_fb_release(cc->FD, fb);
  return rc;
}

/* ---- dialogues ---- */

static void prepare_http(dll_encoder_arg_t *arg)
{
  if (arg->httpdata == NULL)
    return;
  vbuf_append(&arg->httpdata->urldata, cfg_urldata);
  vbuf_append(&arg->httpdata->headers, cfg_headers);
  arg->timeout = cfg_timeout;
}

/* Collects DLR and MO lines; the first line's verdict. */
static int decode(dll_encoder_arg_t *arg)
{
  testdriver_decodes++;
  const char *text = vbuf_notnull(&arg->vbuf);
  char first[512] = "";
  int lineno = 0;
  for (const char *p = text; *p != '\0';) {
    const char *nl = strchr(p, '\n');
    size_t len = nl != NULL ? (size_t)(nl - p) : strlen(p);
    char line[512];
    if (len >= sizeof line)
      len = sizeof line - 1;
    memcpy(line, p, len);
    line[len] = '\0';
    if (len > 0 && line[len - 1] == '\r')
      line[len - 1] = '\0';
    if (lineno++ == 0)
      strcpy(first, line);
    char ref[128], src[64], dst[64], body[256];
    int status;
    if (sscanf(line, "DLR %127s %d %63s %63s", ref, &status, src, dst) == 4) {
      message_t *m = message_create();
      m->receipt = strdup(ref);
      m->status = (yrp_status_t)status;
      vbuf_append(&m->sourceaddr, src);
      vbuf_append(&m->destaddr, dst);
      pbuf_append(arg->dlrs, m);
    } else if (sscanf(line, "MO %63s %63s %255[^\n]", src, dst, body) == 3) {
      message_t *m = message_create();
      vbuf_append(&m->sourceaddr, src);
      vbuf_append(&m->destaddr, dst);
      vbuf_append(&m->message, body);
      m->len = (int)strlen(body);
      pbuf_append(arg->messages, m);
    }
    p = nl != NULL ? nl + 1 : p + len;
  }
  char word[32] = "", ref[128] = "", rest[256] = "";
  sscanf(first, "%31s %127s %255[^\n]", word, ref, rest);
  if (strcmp(word, "OK") == 0 || strcmp(word, "HOLD") == 0) {
    if (ref[0] != '\0')
      vbuf_append(&arg->receipt, ref);
    if (strcmp(word, "HOLD") == 0)
      arg->flags |= DLL_ARG_HOLD;
    else
      arg->flags &= ~DLL_ARG_HOLD;
    return DLL_STATUS_DONE;
  }
  if (strcmp(word, "MORE") == 0) {
    vbuf_init(&arg->vbuf);
    vbuf_append(&arg->vbuf, (cfg_flags & DLL_DRIVER_OWN_TRANSPORT) ? "NEXT\n" : "next=1");
    return DLL_STATUS_MORE;
  }
  if (strcmp(word, "FAIL") == 0) {
    arg->error = atoi(ref);
    vbuf_init(&arg->errortext);
    vbuf_append(&arg->errortext, rest);
    return DLL_STATUS_FAILED;
  }
  arg->error = arg->error != 0 ? arg->error : 99;
  return DLL_STATUS_FAILED;
}

static int simple(dll_encoder_arg_t *arg, const char *line, const char *query)
{
  if (arg->first) {
    vbuf_append(&arg->vbuf, (cfg_flags & DLL_DRIVER_OWN_TRANSPORT) ? line : query);
    prepare_http(arg);
    return DLL_STATUS_MORE;
  }
  return decode(arg);
}

int driver_encodelogin(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
  if (!cfg_login)
    return DLL_STATUS_DONE;
  if (arg->first)
    testdriver_logins++;
  int status = simple(arg, "LOGIN\n", "login=1");
  int *logged_in = td_logged_in(cc);
  if (!arg->first && status == DLL_STATUS_DONE && logged_in != NULL)
    *logged_in = 1;
  return status;
}

int driver_encodepoll(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
  (void)cc;
  if (arg->first)
    testdriver_polls++;
  return simple(arg, "POLL\n", "poll=1");
}

int driver_encodelogout(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
  int *logged_in = td_logged_in(cc);
  if (arg->first && logged_in != NULL)
    *logged_in = 0;
  if (arg->first)
    testdriver_logouts++;
  return simple(arg, "LOGOUT\n", "logout=1");
}

int driver_encodemessage(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
  if (!arg->first) {
    int status = decode(arg);
    if (status == DLL_STATUS_DONE && (cfg_flags & DLL_DRIVER_FINISHES) != 0)
      testdriver_kept = arg->qe;
    return status;
  }
  testdriver_messages++;
  int *logged_in = td_logged_in(cc);
  if (cfg_session && (logged_in == NULL || !*logged_in)) {
    vbuf_append(&arg->errortext, "not logged in");
    arg->error = 0;
    return DLL_STATUS_FAILED;
  }
  if (cfg_encode0) {
    if ((cfg_flags & DLL_DRIVER_FINISHES) != 0)
      testdriver_kept = arg->qe;
    return DLL_STATUS_DONE;
  }
  char text[400];
  if ((cfg_flags & DLL_DRIVER_RAW_QE) != 0 || arg->message == NULL)
    snprintf(text, sizeof text, "QE %s", qe_id_s(arg->qe));
  else
    snprintf(text, sizeof text, "MSG %s %s", vbuf_notnull(&arg->message->destaddr),
             vbuf_notnull(&arg->message->message));
  snprintf(testdriver_last, sizeof testdriver_last, "%s", text);
  if ((cfg_flags & DLL_DRIVER_OWN_TRANSPORT) != 0) {
    vbuf_append(&arg->vbuf, text);
    vbuf_append(&arg->vbuf, "\n");
  } else {
    // A form body: blanks as '+', nothing else needs encoding in the tests.
    vbuf_append(&arg->vbuf, "m=");
    for (const char *p = text; *p != '\0'; p++)
      vbuf_appendbyte(&arg->vbuf, *p == ' ' ? '+' : *p);
    prepare_http(arg);
  }
  return DLL_STATUS_MORE;
}
