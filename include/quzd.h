/*
 * quzd.h - the daemon: command line, run modes, start-up, main loop and
 * shutdown, and the process-wide state other modules read.
 *
 * Start-up runs on the main thread in one fixed order and holds the start
 * gate `startlock` from the opening of the stores until everything is
 * loaded: every long-lived worker locks and unlocks it before it works, so
 * no traffic flows while the server is still being assembled. The main
 * loop then wakes once a second, answers the control segment and runs the
 * periodic expiry of the stores and queues.
 */
#ifndef QUZ_QUZD_H
#define QUZ_QUZD_H

#include "std.h"
#include "backend.h"
#include "dynconf3.h"
#include "mutex.h"
#include "control.h"
#include "../server/config/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dbprofile_t dbprofile_t;
typedef struct service_t service_t;

/* Run modes, chosen on the command line. */
enum {
  QUZD_MODE_SERVER = 0,
  QUZD_MODE_STOP = 1,
  QUZD_MODE_REFRESH = 2,
  QUZD_MODE_RELOAD = 3,
  QUZD_MODE_UPGRADEDB = 4,
  QUZD_MODE_UPGRADESQL = 5,
  QUZD_MODE_VERIFY = 6,
  QUZD_MODE_VERSION = 7,
  QUZD_MODE_IMPORTXML = 8,
  QUZD_MODE_EXPORTXML = 10,
  QUZD_MODE_INITDBCONFIG = 12
};

/* The file of the XML export and import, in the working directory. */
#define QUZD_XMLFILE "quz.xml"

extern int quzdrunmode;  /* QUZD_MODE_... */
extern int keeptty;      /* 1: stay attached to the terminal */
extern int yes_entered;  /* --yes: the schema upgrade asks nothing */
extern int for_testing;  /* --testing */
extern int threadmax;    /* result of the thread-count probe */

/* Hands the foundation what it calls back into the daemon's objects for:
 * the rotation walk over connectors, plugins, database profiles and
 * groups, the plugin clients' names and levels, the instances' log check.
 * quzd_main calls it first; tests that log through these call it too. */
void quzd_register_foundation_hooks(void);

/* The whole program: reads the command line, runs the chosen mode and
 * exits with its code. Never returns. */
void quzd_main(int argc, char **argv, char **envp) __attribute__((noreturn));

/* Reads the options from argv[1] on into the state above. Returns 0, or
 * the exit code of an option that ends the program at once (--help 0,
 * an invalid option or a missing --seqno value 1, --threadcount 0) after
 * printing what it prints; *stop is set then. An argument without a
 * leading dash ends the reading and yields 1 with *stop set. */
int get_options(int argc, char **argv, int *stop);
void print_program_help(void);

/* Start-up and main loop of the modes that reach it; the exit code. */
int run(dynconf3_t *conf);
/* The shutdown sequence; cleanup2 is its tail, also run by the fork
 * helper's child before it exits. */
void cleanup(void);
void cleanup2(void);
/* One main-loop tick (sleeps one second first); -1 when a stop was
 * requested, else 0. */
int do_things(void);

/* The back end a store's key selects (falling back to BACKEND, then to
 * defval). With profile and service given, a name is looked up as a
 * database profile (refused) and as a SERVICE section (returned through
 * *service with BACKEND_SERVICE). BACKEND_NONE after a reported failure. */
backend_t backend_from_key(dynconf3_t *conf, conf_name_t name, backend_t defval,
                           dbprofile_t **profile, service_t **service);
typedef void (*quzd_use_service_t)(service_t *service);
typedef void (*quzd_set_backend_t)(backend_t backend);
/* Chooses and installs a store's back end; 0, or -1 (reported). */
int quz_backend_set(dynconf3_t *conf, conf_name_t name, backend_t defval,
                    quzd_use_service_t use_service, quzd_set_backend_t set_backend);

/* Logs how many threads the configuration will need. */
void count_threads(void);
/* Creates threads until that fails; the count (also in threadmax). */
int quz_countthreads(void);
/* Writes quz.xml in the working directory (refused when it exists). */
void export_spool(void);
/* Loads the stored address-pool sessions and keyword sessions; 0 or the
 * failing loader's result. */
int load_sat_and_kwsession(void);

/* What routing asks of the connector engine and the plugins; installed
 * with routing_set_calls at start-up. */
typedef struct routing_calls_t routing_calls_t;
extern const routing_calls_t quzd_routing_calls;

#ifdef __cplusplus
}
#endif

#endif
