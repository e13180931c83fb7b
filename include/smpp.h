/*
 * smpp.h - the SMPP driver.
 *
 * Only what the daemon calls so far is declared here; the driver itself
 * is still to come.
 */
#ifndef QUZ_SMPP_H
#define QUZ_SMPP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Frees the compiled receipt pattern at shutdown. */
void smpp_cleanup(void);

typedef struct _connector connector_t;
/* Fills an SMPP connector's driver slots. */
void smpp_func_setup(connector_t *connector);
int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename);
/* Frees a connector's SMPP maps. */
void smpp_cleanup_connector(connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
