/*
 * quzclient.h - the operator's interactive shell for a running quzd: a
 * command line turned into one operation of the own protocol, in the top
 * context or in the context of one connector.
 */
#ifndef QUZ_QUZCLIENT_H
#define QUZ_QUZCLIENT_H

#include "buff.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest command line and the most arguments a command takes. */
#define QUZCLIENT_MAXLINE 255
#define QUZCLIENT_MAXARGS 10
/* The exit status of a session whose server went away or stopped
 * answering (1 to 5 are the start-up's). */
#define QUZCLIENT_EXIT_LOST 6

/* One parsed command line: the command word and up to ten arguments (the
 * unused slots NULL); all owned. */
typedef struct cmd_t {
  char *cmd;
  char *args[QUZCLIENT_MAXARGS];
} cmd_t;

/* Parses a line (without its line feed): NULL after printing "Syntax
 * error" for a bad quote, a line longer than QUZCLIENT_MAXLINE or more
 * than QUZCLIENT_MAXARGS arguments. An empty line gives an empty word. */
cmd_t *parsecmd(const char *line);
void xcmd_free(cmd_t *cmd);

/* The session's connection and rights; set before serve. */
void quzclient_set_connection(BUFF *fb, int isadmin);
/* Runs one command: -1 ends the session (quit, or a forceclose whose
 * answer never came), 1 for a command not available here, else 0. */
int processcmd(cmd_t *cmd);
/* The interactive loop on the terminal, until quit, end of input or a
 * refused line; prints "Bye..." at its end. */
void serve(void);
/* 1 once a request could not be sent or its reply never came (the
 * server went away or stopped answering), else 0. */
int quzclient_lost(void);
/* Frees the chosen connector's name. */
void quzclient_clear(void);

#ifdef __cplusplus
}
#endif

#endif
