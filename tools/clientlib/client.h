/*
 * client.h - the client library of quzclient and quzstat: the connection
 * settings (client.cfg, then the command line), the connection to a
 * running quzd over the own protocol with its logon, and the logoff.
 *
 * One connection per process; the library's state is process-wide and
 * not locked (both tools are single-threaded).
 */
#ifndef QUZ_CLIENT_H
#define QUZ_CLIENT_H

#include "buff.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The connection settings: client.cfg fills them, options replace them. */
extern char *client_host;
extern vbuf_t client_port;
extern char *client_username;
extern char *client_password;

/* Reads client.cfg of the install directory: 0, or -1 when the file
 * cannot be opened. */
int client_config_read(void);

/* Supplied by each tool: parses the options (after client.cfg was read,
 * so that they replace its settings). The index of the first argument
 * that is not an option, or -1 for a bad command line. */
int get_options(int argc, char **argv);

/* The start-up of a tool: settings, connection, LOGON. The index of the
 * first non-option argument (1 or more), or -1 to -5 as the tool's exit
 * status negated (each failure printed). *isadmin gets bit 0 of the
 * LOGON reply's ISADMIN. */
int client_init(int argc, char **argv, int *isadmin);
/* The connection's buffer, with a reference the caller hands back to
 * client_exit; NULL without a connection. */
BUFF *client_connection(void);
/* Logs off when the connection is usable, closes it and frees everything
 * the library holds; fb may be NULL. 0, or -1 when a connection was given
 * and its LOGOFF could not be sent or was not answered (the server went
 * away). */
int client_exit(BUFF *fb);

/* Setters for the tools' option parsers; each replaces the setting. */
void client_set_host(const char *host);
void client_set_port(const char *port);
void client_set_username(const char *username);
/* Keeps a copy of the password and wipes the argument's text, so that
 * the process's argument vector (ps, /proc/PID/cmdline) never shows it. */
void client_take_password(char *arg);

#ifdef __cplusplus
}
#endif

#endif
