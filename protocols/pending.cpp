/*
 * pending.cpp - temporary bodies of HTTP and SMTP functions that the
 * daemon and the connector engine already call. Each does the least that
 * keeps its callers working (a set-up fills no slot) and goes away when
 * the real module lands.
 */
#include "connector_driver.h"
#include "http.h"
#include "smtp.h"
#include "queuetype.h"

void smtp_func_setup(connector_t *connector)
{
  (void)connector;
}

const connector_driver_t smtp_driver = {
    .name = "SMTP",
    .setup = smtp_func_setup,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = nullptr,
    .logout = nullptr,
    .serve = nullptr,
    .refuse = nullptr,
    .run = nullptr,
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = nullptr,
};

void hlrlookup_reply(connectorchild_t *cc, QE *qe)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  qe_free2(qe, 0);
}

/* ---- paths of the HTTP server served by later modules ---- */

void http_exec_admin(http_request_t *request, const char *rest, http_contenttype_t format)
{
  (void)request;
  (void)rest;
  (void)format;
}

void http_exec_hlrlookup(http_request_t *request)
{
  (void)request;
}

void http_exec_parlay(connectorchild_t *cc, http_request_t *request)
{
  (void)cc;
  (void)request;
}
