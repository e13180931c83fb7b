/*
 * ucp.h - the UCP/EMI driver.
 *
 * Only what the daemon calls so far is declared here; the driver itself
 * is still to come.
 */
#ifndef QUZ_UCP_H
#define QUZ_UCP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Frees the error-code maps and report texts and closes the time-stamp
 * store at shutdown. */
void ucp_cleanup(void);

typedef struct _connector connector_t;
/* Fills a UCP connector's driver slots. */
void ucp_func_setup(connector_t *connector);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t ucp_driver;
/* The error maps of a UCP connector, and the global text map once. */
void ucp_load_maps(connector_t *connector, const char *merr_file);
/* Builds the global network-error map (end of a configuration pass). */
void ucp_populate_network_tree(void);
int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename);
int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename);
int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename);
/* Frees a connector's UCP maps. */
void ucp_cleanup_connector(connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
