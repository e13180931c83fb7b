/*
 * control.h - the control channel of a running quzd, detaching from the
 * terminal, and the process title.
 *
 * A running server is controlled through one byte of a System V shared
 * memory segment: other invocations of quzd (--stop, --refresh, --reload)
 * write a request into it and poll until the server has answered; SIGTERM
 * writes the stop request too. The server also leaves the outcome of the
 * last refresh or reload in the segment, so that a client can tell a
 * rejected configuration from an applied one.
 *
 * When the server detaches from its terminal, the launching process waits
 * on the start-up pipe for the result and exits with the server's start-up
 * exit code.
 */
#ifndef QUZ_CONTROL_H
#define QUZ_CONTROL_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key used when the configuration leaves SHMKEY unset (0). */
#define QUZD_SHM_DEFAULT_KEY ((int)0x98548131u)
#define QUZD_SHM_SIZE 1000

/* Byte 0 of the segment: the status. */
enum {
  QUZD_STATUS_NEW = 0,     /* created, server not running yet */
  QUZD_STATUS_RUNNING = 1, /* also after each refresh or reload */
  QUZD_STATUS_STOP = 2,    /* stop requested (--stop or SIGTERM) */
  QUZD_STATUS_REFRESH = 3, /* apply a new configuration, closing connectors */
  QUZD_STATUS_RELOAD = 4   /* apply a new configuration, keeping connectors */
};

/* Byte 1 of the segment: the outcome of the last refresh or reload. */
enum {
  QUZD_RESULT_NONE = 0,    /* not reported (set by a client before asking) */
  QUZD_RESULT_OK = 1,      /* the new configuration is in use */
  QUZD_RESULT_REJECTED = 2 /* the new configuration was refused */
};

/* The configured key (SHMKEY; 0 means QUZD_SHM_DEFAULT_KEY) and the
 * server's own attachment. Tests set shmkey to a key of their own. */
extern int shmkey;
extern char *shmptr;
/* 1 when a debug option was on the command line: a detached server then
 * keeps its standard output, standard error and session. */
extern int loglevelfromcmd;
/* How many seconds the stop and refresh clients wait for the server (60). */
extern int quzd_client_maxwait;

/* Attaches to the segment of key (0: the default key), creating it with
 * createflag. NULL when it does not exist, cannot be attached or, with
 * createflag, when another process has it attached (a server runs). */
char *shm_create(int key, int size, int createflag);
void shm_detach(char *address);
/* Detaches shmptr and removes the segment obtained last. */
void shm_destroy(void);

int quzd_status_get(const char *address);
void quzd_status_set(char *address, int status);
int quzd_result_get(const char *address);
void quzd_result_set(char *address, int result);
/* The server's answer to a refresh or reload request: records the outcome
 * (rc 0 applied, anything else rejected), then sets the status back to
 * running, which ends the client's wait. */
void quzd_status_refreshed(char *address, int rc);

/* The --stop client: 0 when the server is gone (or is already being
 * stopped), -1 when no server answered, when the stop request could not
 * be delivered or the server is still there after the wait. */
int quzd_signal_stop(void);
/* The --refresh (closeall 1) and --reload (closeall 0) client: 0 when the
 * server applied the new configuration, -1 otherwise. */
int quzd_signal_refresh(int closeall);

/* SIGTERM: requests a stop through the segment and does nothing else. */
void caught_signal(int sig);
/* Blocks every signal but SIGKILL, SIGSTOP and SIGTERM in the process and
 * the calling thread (threads started later inherit it), and installs
 * caught_signal for SIGTERM. */
void setup_signals(void);

/* Detaches from the terminal: the parent waits for the start-up result on
 * a pipe and exits with it; only the child returns. */
void disconnect_tty(void);
/* Reports a start-up failure: the exit code and the message go to the
 * waiting parent (or the message to standard error) and to the log. A
 * server reports also when its log lines go to standard output. */
void pipelog(int exitcode, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* Whether this run serves (the default) or is a one-shot mode, whose
 * failures pipelog leaves to the log lines it already shows on standard
 * output. Set by the run-mode parser. */
void pipelog_set_serving(int serving);
/* Adds text that is in the log already (the errors that made the start
 * fail) to the failure report, without logging it again. */
void pipe_report(int exitcode, const char *text);
/* Ends the failure report: the waiting parent prints what it got and
 * exits with the exit code (sent now when nothing was reported). */
void pipe_failed(int exitcode);
/* Reports a successful start to the waiting parent ("0"). */
void pipe_started(void);

void init_set_proc_title(char **argv, char **envp);
void set_proc_title(const char *format, ...) __attribute__((format(printf, 1, 2)));
void set_proc_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
