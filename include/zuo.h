/*
 * zuo.h - the fork helper: a process forked before any thread exists that
 * starts external programs on the daemon's behalf.
 *
 * Only what the daemon calls so far is declared here; the helper itself
 * is still to come.
 */
#ifndef QUZ_ZUO_H
#define QUZ_ZUO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forks the helper; 0 in the daemon, non-zero when it could not start. */
typedef struct _connector connector_t;
/* Fills the driver slots of a program-running connector. */
void zuo_func_setup(connector_t *connector);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t zuo_driver;

int zuohelper_init(void);
/* Tells the helper to exit and waits for it. */
void zuohelper_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
