/*
 * pending.cpp - temporary bodies of protocol-driver functions that the
 * daemon and the connector engine already call. Each does the least that
 * keeps its callers working (a driver set-up fills no slot) and goes away
 * when the real driver lands.
 */
#include "gsm.h"
#include "ois.h"
#include "smpp.h"
#include "ucp.h"


void ucp_cleanup(void)
{
}

void ucp_func_setup(connector_t *connector)
{
  (void)connector;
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

void ois_func_setup(connector_t *connector)
{
  (void)connector;
}

void gsm_func_setup(connector_t *connector)
{
  (void)connector;
}
