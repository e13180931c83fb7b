/*
 * zuo.h - the fork helper and the program connector (PROTOCOL "ZUO").
 *
 * The helper is a process forked before any thread exists; every instance
 * of a program connector asks it for a worker process of its own, and the
 * worker runs the connector's program once per message with the entry on
 * its standard input.
 */
#ifndef QUZ_ZUO_H
#define QUZ_ZUO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t zuo_driver;

/* Commands of the helper's and the workers' wire format. */
enum { ZUO_CMD_EXIT = 0, ZUO_CMD_FORK = 1, ZUO_CMD_PATH = 2, ZUO_CMD_RUN = 3 };

/* Forks the helper; 0 in the daemon, non-zero when it could not start. */
int zuohelper_init(void);
/* A new connection to the helper: its descriptor, or -1 with errno set
 * (ENOENT before the helper was started). */
int zuohelper_connect(void);
/* Tells the helper to exit and waits for it (killing it after about 15 s). */
void zuohelper_shutdown(void);
/* Installs the program connector's driver table. */
void zuo_func_setup(connector_t *connector);
/* The instance loop of a program connector; returns when the instance is
 * to stop. */
void zuo_serve(connectorthread_t *ct);
/* The retry decision of a program connector when no RETRYSCHEME row
 * matches. */
void zuo_update_retries(connectorchild_t *cc, int level, int command, int status);

#ifdef __cplusplus
}
#endif

#endif
