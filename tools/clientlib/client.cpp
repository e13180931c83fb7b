/*
 * client.cpp - the tools' client library: client.cfg, the start-up of a
 * tool up to a logged-on connection, and the logoff at the end; with the
 * few connector-engine pieces the tools replace by inert versions.
 *
 * The connection lives in a connector record of the library's own (zero
 * filled, never configured) and one instance of it, whose holder wraps
 * the TCP descriptor: the same record the server's own-protocol code
 * works with, so the codec runs unchanged. The holder keeps its owner's
 * reference until client_exit; the tool works on a second one.
 *
 * client.cfg is read exactly as operators have always written it: the
 * value is everything behind the first "=", a carriage return included,
 * and a later PORT line is appended to the earlier value.
 *
 * Every failure of the start-up is told on standard error, so that a
 * tool's standard output holds only what it was asked for; the options
 * are parsed even when client.cfg is missing, so that --help works
 * without one.
 */
#include "client.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector.h"
#include "flood.h"
#include "http.h"
#include "listtype.h"
#include "queuetype.h"
#include "tcp.h"
#include "xlog.h"
#include "xtime.h"
#include "yrpio.h"

char *client_host = nullptr;
vbuf_t client_port = {0, 0, 0, 0, 0, nullptr, {0}};
char *client_username = nullptr;
char *client_password = nullptr;

namespace {

constexpr int kMinLine = 3;
// The LOGON answer of a listener whose sessions are all taken.
constexpr int kServerBusy = 17;

connector_t *client_connector = nullptr;
connectorchild_t *client_cc = nullptr;

void replace_text(char **field, const char *value)
{
  kjo_free(*field);
  *field = value != nullptr ? xstrdup(value) : nullptr;
}

/* Wipes a secret before its memory goes back. */
void free_secret(char **field)
{
  if (*field != nullptr)
    memset(*field, 0, strlen(*field));
  kjo_free(*field);
  *field = nullptr;
}

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

/* Where client.cfg is looked for: the install directory. */
std::string config_path() { return std::string(quzdir != nullptr ? quzdir : "") + "/client.cfg"; }

/* One line of client.cfg without its line feed. */
void config_line(const char *path, int lineno, const std::string &line)
{
  if (line.empty() || line[0] == '#' || line.size() < kMinLine)
    return;
  size_t eq = line.find('=');
  if (eq == std::string::npos) {
    xlog(XF_GENERAL + XL_ERROR, "%s: missing '=' in file `%s' line %d\n", "client_config_read", path, lineno);
    return;
  }
  std::string key = line.substr(0, eq);
  std::string value = line.substr(eq + 1);
  if (key == "HOST")
    replace_text(&client_host, value.c_str());
  else if (key == "PORT")
    vbuf_append(&client_port, value.c_str());
  else if (key == "USERNAME")
    replace_text(&client_username, value.c_str());
  else if (key == "PASSWORD") {
    free_secret(&client_password);
    client_password = xstrdup(value.c_str());
  } else
    xlog(XF_GENERAL + XL_ERROR, "%s: unknown keyword `%s' in file `%s' line %d\n", "client_config_read",
         key.c_str(), path, lineno);
}

/* The host as the operator should read it: a carriage return or another
 * control character left in client.cfg shows as an escape. */
std::string shown_host(const char *host)
{
  std::string out;
  for (const char *p = host; *p != '\0'; p++) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '\r') {
      out += "\\r";
    } else if (ch < 0x20 || ch == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", ch);
      out += esc;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

/* Whether the host has an address; when not, the resolver's reason is
 * printed with the host, which says more than the connection's errno. */
bool lookup_server()
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(client_host, vbuf_notnull(&client_port), &hints, &found);
  if (found != nullptr)
    freeaddrinfo(found);
  if (rc == 0)
    return true;
  fprintf(stderr, "Could not look up server host `%s': %s.\n", shown_host(client_host).c_str(),
          rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
  return false;
}

/* The TCP connection to the settings' host and port: the descriptor, or
 * -1 with the reason printed. */
int connect_server()
{
  if (!lookup_server())
    return -1;
  vbuf_t host;
  vbuf_init0(&host);
  vbuf_append(&host, client_host);
  errno = 0;
  int fd = tcp_make_connection(&host, &client_port);
  int err = errno;
  vbuf_freeptr(&host);
  if (fd >= 0)
    return fd;
  fprintf(stderr, "Could not connect to server, errno=%d.\n", err);
  if (err == ECONNREFUSED)
    fprintf(stderr, "Is it running and does it have a connector for me?\n");
  return -1;
}

/* LOGON on the connection: 0, or -5 with the reason printed. */
int logon(BUFF *fb, int *isadmin)
{
  if (yrp_logon(fb, client_username, client_password) != 0)
    return -5;
  yrp_oh_t reply;
  yrp_oh_init(&reply, 10);
  int rc = yrp_read_operation(fb, &reply);
  if (rc < 0) {
    yrp_oh_destroy(&reply);
    fprintf(stderr, "No response from server.\n");
    return -5;
  }
  if (isadmin != nullptr)
    *isadmin = yrp_oh_getint(&reply, YRP_KEY_ISADMIN, 0) & 1;
  int code = yrp_oh_getint(&reply, YRP_KEY_RETCODE, 2);
  yrp_oh_destroy(&reply);
  switch (code) {
  case 0:
    return 0;
  case 3:
    fprintf(stderr, "Authentication failed.\n");
    break;
  case 10:
    fprintf(stderr, "No access to server.\n");
    break;
  case 16:
    fprintf(stderr, "Not enough credits.\n");
    break;
  case kServerBusy:
    fprintf(stderr, "Server busy: every session of its connector is in use; try again later.\n");
    break;
  default:
    fprintf(stderr, "Unknown error.\n");
    break;
  }
  return -5;
}

} // namespace

extern "C" {

void client_set_host(const char *host) { replace_text(&client_host, host); }

void client_set_port(const char *port)
{
  vbuf_init(&client_port);
  vbuf_append(&client_port, port);
}

void client_set_username(const char *username) { replace_text(&client_username, username); }

void client_take_password(char *arg)
{
  free_secret(&client_password);
  if (arg == nullptr)
    return;
  client_password = xstrdup(arg);
  memset(arg, 0, strlen(arg));
}

int client_config_read(void)
{
  std::string path = config_path();
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) {
    int err = errno;
    xlog(XF_GENERAL + XL_ERROR, "%s: could not open file `%s'\n", __func__, path.c_str());
    errno = err;
    return -1;
  }
  char *line = nullptr;
  size_t room = 0;
  ssize_t len;
  int lineno = 0;
  while ((len = getline(&line, &room, fp)) >= 0) {
    lineno++;
    std::string text(line, static_cast<size_t>(len));
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    config_line(path.c_str(), lineno, text);
  }
  if (line != nullptr)
    memset(line, 0, room); // it held the password
  free(line);
  fclose(fp);
  return 0;
}

int client_init(int argc, char **argv, int *isadmin)
{
  logserver_alloc();
  kjo_free(quzdir);
  quzdir = quzdir_init();
  vbuf_init(&client_port);
  yrp_init_options();

  int cfg = client_config_read();
  int cfg_errno = errno;
  // The options come second so that they replace the file's settings;
  // --help ends the program in there, with or without a file.
  int first = get_options(argc, argv);
  if (first < 0) {
    fprintf(stderr, "Wrong arguments\n");
    return -4;
  }
  if (cfg != 0) {
    fprintf(stderr, "Could not read the settings file `%s': %s\n", config_path().c_str(), strerror(cfg_errno));
    return -4;
  }
  if (empty(client_host)) {
    fprintf(stderr, "Server host missing.\n");
    return -2;
  }
  if (vbuf_length(&client_port) == 0) {
    fprintf(stderr, "Server port missing.\n");
    return -2;
  }
  if (empty(client_username) || empty(client_password)) {
    fprintf(stderr, "Username and password must be specified.\n");
    return -1;
  }
  int fd = connect_server();
  if (fd < 0)
    return -3;

  client_connector = static_cast<connector_t *>(kjo_calloc(1, sizeof(connector_t)));
  client_cc = connectorchild_create(client_connector, 0);
  fd_fb_create(client_cc->FD, fd);
  BUFF *fb = client_connection();
  int rc = logon(fb, isadmin);
  fd_fb_release(client_cc->FD, fb);
  return rc != 0 ? rc : first;
}

BUFF *client_connection(void)
{
  return client_cc != nullptr ? fd_fb_get(client_cc->FD) : nullptr;
}

int client_exit(BUFF *fb)
{
  // The goodbye's answer is the last sign that the session held to its
  // end; what it says does not matter.
  int rc = 0;
  if (fb != nullptr) {
    yrp_oh_t reply;
    yrp_oh_init(&reply, 2);
    if (!fb_isvalid(fb) || yrp_logoff(fb) != 0 || yrp_read_operation(fb, &reply) < 0)
      rc = -1;
    yrp_oh_destroy(&reply);
  }
  if (client_cc != nullptr) {
    if (fb != nullptr) {
      xbclose(fb);
      fd_fb_release(client_cc->FD, fb);
    }
    // The holder's own reference; the last one closes and frees.
    BUFF *own = fd_fb_get_for_close(client_cc->FD);
    if (own != nullptr) {
      fd_fb_release(client_cc->FD, own);
      fd_fb_release(client_cc->FD, own);
    }
    connectorchild_destroy(client_cc);
    client_cc = nullptr;
  }
  kjo_free(client_connector);
  client_connector = nullptr;
  kjo_free(quzdir);
  quzdir = nullptr;
  yrp_options_shutdown();
  list_clear_registrars();
  replace_text(&client_host, nullptr);
  replace_text(&client_username, nullptr);
  free_secret(&client_password);
  vbuf_freeptr(&client_port);
  logserver_free();
  return rc;
}

/* ---- connector-engine pieces the tools never run ---- */

flood_t *flood_from_string(const char *text)
{
  (void)text;
  return nullptr;
}

int flood_isok(connectorchild_t *cc, QE *qe, time_t now)
{
  (void)cc;
  (void)qe;
  (void)now;
  return 0;
}

void flood_free(flood_t *flood)
{
  kjo_free(flood);
}

void hlrlookup_reply(connectorchild_t *cc, QE *qe)
{
  // The entry is handed over; nobody waits for it here.
  (void)cc;
  qe_free2(qe, 0);
}

} // extern "C"
