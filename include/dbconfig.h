/*
 * dbconfig.h - configuration held in database tables.
 *
 * Only what the daemon calls so far is declared here; the module itself
 * is still to come.
 */
#ifndef QUZ_DBCONFIG_H
#define QUZ_DBCONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

/* --initdbconfig: copies the connector, plugin and address-pool sections
 * of conf into the configuration tables. 0 on success. */
int dynconf_init_dbconfig(dynconf3_t *conf);

#ifdef __cplusplus
}
#endif

#endif
