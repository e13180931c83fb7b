/*
 * main.cpp - quzstat: connects and logs on with the settings of
 * client.cfg and the command line, prints one status report, logs off.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"
#include "listtype.h"
#include "quzstat.h"
#include "version.h"
#include "xlog.h"
#include "xtime.h"

namespace {

// The option list is plain text with no link to the parser, so a new branch in get_options needs
// its line added here by hand.
void print_program_help()
{
  version_info();
  printf("Syntax:\nquzstat [options]\n\n");
  printf("Options:\n");
  printf("--help|-h             Display this help information\n");
  printf("--debug               Log to standard output as well (level 5)\n");
  printf("--host <host>         Server hostname/IP\n");
  printf("--port <port>         Server port\n");
  printf("--username <username> Username for authentication\n");
  printf("--password <password> Password for authentication\n");
  printf("--db                  Database connections\n");
  printf("--plugin              Plugin queues\n");
  printf("--groups              Connector groups\n");
  printf("--orvane              Node replication peers\n");
  printf("--detailed|-x         Instance information (detailed)\n");
  printf("--wide|-w             Wide display\n");
  printf("--entry|-e <name>     Show only the name connector or database profile\n");
  printf("--client|-c <name>    Show only connections by the given client\n");
  printf("--format|-f <1|2>     Connector table layout: 1 with INDEX, 2 with INUSE\n");
  printf("--nz                  Leave out connectors and instances without traffic\n");
  printf("Options may also be given with one dash (-host). The settings are read from client.cfg\n"
         "in the install directory ($QUZDIR, default /etc/quz), which must exist; options replace them.\n");
  printf("Exit status: 0 done, 1 to 5 the start-up failed (bad option, settings, connection, logon),\n"
         "%d the server refused the report or did not answer.\n", QUZSTAT_EXIT_FAILED);
}

// Compares whole strings against up to three spellings, so an abbreviation such as "--hos" matches
// nothing and ends up as an invalid option.
bool is(const char *arg, const char *a, const char *b = nullptr, const char *c = nullptr)
{
  return strcmp(arg, a) == 0 || (b != nullptr && strcmp(arg, b) == 0) || (c != nullptr && strcmp(arg, c) == 0);
}

// The field must hold null or memory that kjo_free can release, because quzstat_clear frees the
// same fields. When an option is repeated, the last value wins.
void replace(char **field, const char *value)
{
  kjo_free(*field);
  *field = xstrdup(value);
}

} // namespace

/* Parsing stops at the first argument that does not start with "-". */
int get_options(int argc, char **argv)
{
  int i = 1;
  for (; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] != '-')
      break;
    if (is(arg, "--debug", "-debug")) {
      xloglevel = XL_DEBUG;
      logstdout = 1;
    } else if (is(arg, "--host", "-host")) {
      // checkarg is given the index of the option itself, so it has to run before ++i moves on to
      // the value. The loop's own i++ then steps past that value.
      checkarg(arg, i, argc);
      client_set_host(argv[++i]);
    } else if (is(arg, "--port", "-port")) {
      checkarg(arg, i, argc);
      client_set_port(argv[++i]);
    } else if (is(arg, "--username", "-username")) {
      checkarg(arg, i, argc);
      client_set_username(argv[++i]);
    } else if (is(arg, "--password", "-password")) {
      checkarg(arg, i, argc);
      client_take_password(argv[++i]);
    } else if (is(arg, "--help", "-help", "-h")) {
      print_program_help();
      // Ends the program in the middle of parsing: options after --help are not looked at and no
      // report is requested.
      exit(0);
    } else if (is(arg, "--detailed", "-x")) {
      quzstat_opts.detailed = 1;
    } else if (is(arg, "--db", "-db")) {
      quzstat_opts.db = 1;
    } else if (is(arg, "--plugin", "-plugin")) {
      quzstat_opts.plugin = 1;
    } else if (is(arg, "--groups", "-groups")) {
      quzstat_opts.groups = 1;
    } else if (is(arg, "--orvane", "-orvane")) {
      quzstat_opts.orvane = 1;
    } else if (is(arg, "--wide", "-w")) {
      quzstat_opts.wide = 1;
    } else if (is(arg, "--entry", "-e")) {
      checkarg(arg, i, argc);
      replace(&quzstat_opts.selected_entry, argv[++i]);
    } else if (is(arg, "--client", "-c")) {
      checkarg(arg, i, argc);
      replace(&quzstat_opts.selected_user, argv[++i]);
      // The user filter sits in the instance lines, which are printed only in detailed mode, so
      // --client switches that mode on.
      quzstat_opts.detailed = 1;
    } else if (is(arg, "--format", "-f")) {
      checkarg(arg, i, argc);
      const char *value = argv[++i];
      // Checked as text before atoi, which would turn a bad word into 0 without an error. The
      // connector rows compare the format with 1 and with 2, and any other value would leave out
      // both optional columns.
      if (strcmp(value, "1") != 0 && strcmp(value, "2") != 0) {
        fprintf(stderr, "The --format option value must be 1 or 2.\n");
        exit(1);
      }
      quzstat_opts.format = atoi(value);
    } else if (is(arg, "--nz")) {
      quzstat_opts.skip_inactive = 1;
    } else {
      fail_invalidoption("quzstat", arg);
      return -1;
    }
  }
  // The index of the first argument not consumed, which equals argc when everything was an option.
  return i;
}

int main(int argc, char **argv)
{
  // Registered ahead of client_init so that the linked list type is available to everything that
  // runs after this point.
  list_add_registrar(LISTTYPE_LL, ll_register);
  int rc = client_init(argc, argv, &quzstat_opts.isadmin);
  if (rc < 0) {
    // There is no connection to hand over here, but option values may already have been stored, so
    // they are released too.
    client_exit(nullptr);
    quzstat_clear();
    // A failed start-up is reported as a negative number whose size is the exit status: -3 ends
    // the program with 3.
    return -rc;
  }
  int columns = 0;
  // With --wide, or when the window size can't be read, namewidth stays 0 and the connector and
  // database reports size the column from the longest name in the reply.
  if (!quzstat_opts.wide && stty_getwinsize(nullptr, &columns) == 0)
    quzstat_opts.namewidth = quzstat_fit_namewidth(columns);
  BUFF *fb = client_connection();
  int status = quzstat_run(fb);
  // The log-off comes after the report, which still needs the connection; the status is kept aside
  // so that neither clean-up step can change it.
  client_exit(fb);
  quzstat_clear();
  return status;
}
