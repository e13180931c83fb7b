/*
 * pending.cpp - temporary bodies of protocol-driver functions that the
 * daemon and the connector engine already call. Each does the least that
 * keeps its callers working (a driver set-up fills no slot) and goes away
 * when the real driver lands.
 */
#include "smpp.h"
#include "ucp.h"

void ucp_cleanup(void)
{
}

void ucp_load_maps(connector_t *connector, const char *merr_file)
{
  (void)connector;
  (void)merr_file;
}

void ucp_populate_network_tree(void)
{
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

void ucp_cleanup_connector(connector_t *connector)
{
  (void)connector;
}

int ucp_statusfromyrp(int status)
{
  (void)status;
  return 2;
}

int ucp_statustoyrp(int dst)
{
  (void)dst;
  return YRP_STATUS_UNKNOWN;
}

void ucp_xser_append(connectorthread_t *ct, vbuf_t *out, qepdu_t *qepdu)
{
  (void)ct;
  (void)out;
  (void)qepdu;
}

int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op)
{
  (void)cc;
  (void)qe;
  (void)op;
  return 0;
}

int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  (void)ct;
  (void)qepdu;
  (void)op;
  return 0;
}

int ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp)
{
  (void)ct;
  (void)op;
  (void)resp;
  return 0;
}

int ucp_handle_inquiry(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp)
{
  (void)ct;
  (void)op;
  (void)resp;
  return 0;
}

int ucp_handle_delete(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp)
{
  (void)ct;
  (void)op;
  (void)resp;
  return 0;
}

