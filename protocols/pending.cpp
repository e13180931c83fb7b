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
#include "pb.h"

void http_cleanup(void)
{
}

void http_func_setup(connector_t *connector)
{
  (void)connector;
}

int httptransport_init(connectorchild_t *cc)
{
  (void)cc;
  return 0;
}

int httptransport_free(connectorchild_t *cc)
{
  (void)cc;
  return 0;
}

int httptransport_read(connectorthread_t *ct, vbuf_t *buffer, int *status, int *more)
{
  (void)ct;
  (void)buffer;
  (void)status;
  (void)more;
  return -1;
}

int httptransport_write(connectorthread_t *ct, vbuf_t *buffer)
{
  (void)ct;
  (void)buffer;
  return -1;
}

void smtp_func_setup(connector_t *connector)
{
  (void)connector;
}

namespace {

const connector_transport_t http_transport = {
    .init = httptransport_init,
    .free = httptransport_free,
    .read = httptransport_read,
    .write = httptransport_write,
};

} // namespace

const connector_driver_t http_driver = {
    .name = "HTTP",
    .setup = http_func_setup,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = nullptr,
    .logout = nullptr,
    .serve = nullptr,
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configured = nullptr,
    .transport = &http_transport,
};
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
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configured = nullptr,
    .transport = nullptr,
};

void hlrlookup_reply(connectorchild_t *cc, QE *qe)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  qe_free2(qe, 0);
}

/* ---- phone books (answered "not available" until they exist) ---- */

int pb_action(yrp_oh_t *request, int operation, const char *username, int mayadmin)
{
  (void)request;
  (void)operation;
  (void)username;
  (void)mayadmin;
  return 6;
}

void pb_genlist_to(yrp_oh_t *request, const char *username, int mayadmin, yrp_oh_t *reply)
{
  (void)request;
  (void)username;
  (void)mayadmin;
  (void)reply;
}
