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
typedef struct vbuf_t vbuf_t;

/* Writes the configuration tables out as a directory named by their last
 * change time (name empty when they hold none); non-zero on failure. */
int dynconf_load_from_db(vbuf_t *name);
/* Reads the named directory, else the last good one, into conf; 0 or
 * non-zero. */
int dynconf_read_dbconfig(dynconf3_t *conf, const vbuf_t *name);
/* Points "lastok" at the directory; removes "current". */
void dynconf_update_lastok(const vbuf_t *name);
void dynconf_remove_current(void);
/* Stores the directory name in the system table. */
void dynconf3_update_dbconfig(dynconf3_t *conf, const vbuf_t *name);

/* --initdbconfig: copies the connector, plugin and address-pool sections
 * of conf into the configuration tables. 0 on success. */
int dynconf_init_dbconfig(dynconf3_t *conf);

#ifdef __cplusplus
}
#endif

#endif
