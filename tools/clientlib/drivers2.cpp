/*
 * drivers2.cpp - the protocol drivers quzclient and quzstat never run.
 *
 * The connector engine the tools share with the server names the set-up
 * of every driver; the tools' one connector record is never configured
 * with a protocol, so these fill no driver slot and load no table, and a
 * multimedia submission is refused.
 */
#include "cimd2.h"
#include "connector.h"
#include "http.h"
#include "mms.h"
#include "ois.h"
#include "queuetype.h"
#include "smtp.h"
#include "ucp.h"
#include "zuo.h"

extern "C" {

void http_func_setup(connector_t *connector)
{
  (void)connector;
}

void smtp_func_setup(connector_t *connector)
{
  (void)connector;
}

// Nor is a mail ever taken in or sent.
void smtp_server(connectorthread_t *ct)
{
  (void)ct;
}

void smtp_serve(connectorthread_t *ct)
{
  (void)ct;
}

void zuo_func_setup(connector_t *connector)
{
  (void)connector;
}

void zuo_serve(connectorthread_t *ct)
{
  (void)ct;
}

void cimd2_func_setup(connector_t *connector)
{
  (void)connector;
}

void ucp_func_setup(connector_t *connector)
{
  (void)connector;
}

// The tools open no listener, so no HTTP client is ever served.
void http_server(connectorthread_t *ct)
{
  (void)ct;
}

// Nor do they deliver to an HTTP provider.
void http_serve(connectorthread_t *ct)
{
  (void)ct;
}

void ois_func_setup(connector_t *connector)
{
  (void)connector;
}

void ucp_cleanup_connector(connector_t *connector)
{
  (void)connector;
}

void ucp_load_maps(connector_t *connector, const char *merr_file)
{
  (void)connector;
  (void)merr_file;
}

void ucp_populate_network_tree(void) {}

void ucp_set_configuration(dynconf3_t *dc3)
{
  (void)dc3;
}

int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename)
{
  (void)connector;
  (void)filename;
  return 0;
}

int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename)
{
  (void)connector;
  (void)filename;
  return 0;
}

int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename)
{
  (void)connector;
  (void)filename;
  return 0;
}

void mms_serve(connectorthread_t *ct)
{
  (void)ct;
}

int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *sender)
{
  // The entry is handed over, and nobody submits it.
  (void)cc;
  (void)mms;
  (void)sender;
  qe_free2(qe, 0);
  return -1;
}

} // extern "C"
