/*
 * main.cpp - quzclient: connects and logs on with the settings of
 * client.cfg and the command line, runs the interactive shell, logs off.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"
#include "listtype.h"
#include "quzclient.h"
#include "version.h"
#include "xlog.h"
#include "xtime.h"

namespace {

void print_program_help()
{
  version_info();
  printf("Syntax:\nquzclient [options]\n\n");
  printf("Options:\n");
  printf("--help|-h             Display this help information\n");
  printf("--debug               Log to standard output as well (level 5)\n");
  printf("--host <host>         Server hostname/IP\n");
  printf("--port <port>         Server port\n");
  printf("--username <username> Username for authentication\n");
  printf("--password <password> Password for authentication\n");
  printf("Options may also be given with one dash (-host). The settings are read from client.cfg\n"
         "in the install directory ($QUZDIR, default /etc/quz), which must exist; options replace them.\n");
}

} // namespace

/* Options with one dash or two; parsing stops at the first argument that
 * is not an option. */
int get_options(int argc, char **argv)
{
  int i = 1;
  for (; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] != '-')
      break;
    // One dash or two lead to the same name: "-host" and "--host" both give "host".
    const char *name = arg + (arg[1] == '-' ? 2 : 1);
    if (strcmp(name, "debug") == 0) {
      xloglevel = XL_DEBUG;
      logstdout = 1;
    } else if (strcmp(name, "host") == 0) {
      checkarg(arg, i, argc);
      // The value is consumed here by the pre-increment, so the loop's own step lands on the next
      // option and not on the value.
      client_set_host(argv[++i]);
    } else if (strcmp(name, "port") == 0) {
      checkarg(arg, i, argc);
      client_set_port(argv[++i]);
    } else if (strcmp(name, "username") == 0) {
      checkarg(arg, i, argc);
      client_set_username(argv[++i]);
    } else if (strcmp(name, "password") == 0) {
      checkarg(arg, i, argc);
      client_take_password(argv[++i]);
    } else if (strcmp(name, "help") == 0 || strcmp(arg, "-h") == 0) {
      // The short form is compared with the whole argument, so "-h" is accepted while "--h" ends
      // as an invalid option.
      print_program_help();
      exit(0);
    } else {
      fail_invalidoption("quzclient", arg);
      return -1;
    }
  }
  // Index of the first argument that is not an option, or argc when there is none.
  return i;
}

int main(int argc, char **argv)
{
  list_add_registrar(LISTTYPE_LL, ll_register);
  int isadmin = 0;
  int rc = client_init(argc, argv, &isadmin);
  if (rc < 0) {
    client_exit(nullptr);
    // client_init's negative result becomes the exit status with its sign turned: -3 exits with 3.
    return -rc;
  }
  BUFF *fb = client_connection();
  // The connection must be stored before serve, because the shell's commands reach the server
  // through that stored pointer.
  quzclient_set_connection(fb, isadmin);
  serve();
  quzclient_clear();
  client_exit(fb);
  return 0;
}
