/*
 * pending.cpp - temporary bodies of protocol-driver functions that the
 * daemon and the connector engine already call. Each does the least that
 * keeps its callers working (a driver set-up fills no slot) and goes away
 * when the real driver lands. The drivers' tables here name these bodies
 * so that the protocol rows have a table to point at; a driver that lands
 * brings its own table beside its set-up and its rows keep pointing at it.
 */
#include "cimd2.h"
#include "connector_driver.h"
#include "dynconf3.h"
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

void cimd2_func_setup(connector_t *connector)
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

namespace {

const connector_map_reader_t ucp_map_readers[] = {
    {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, ucp_read_esme_to_ec_map},
    {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, ucp_read_smpp_nec_to_ucp_map},
    {CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, ucp_read_merr_to_mers_map},
    {0, nullptr},
};

} // namespace

const connector_driver_t ucp_driver = {
    .name = "UCP",
    .setup = ucp_func_setup,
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
    .load_maps = ucp_load_maps,
    .map_readers = ucp_map_readers,
    .cleanup = ucp_cleanup_connector,
    .configured = ucp_populate_network_tree,
    .transport = nullptr,
};

const connector_driver_t cimd2_driver = {
    .name = "CIMD2",
    .setup = cimd2_func_setup,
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
const connector_driver_t ois_driver = {
    .name = "OIS",
    .setup = ois_func_setup,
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
const connector_driver_t gsm_driver = {
    .name = "GSM",
    .setup = gsm_func_setup,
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
