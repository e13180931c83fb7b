/*
 * quzd.cpp - the daemon: command line and run modes, the start-up
 * sequence, the one-second main loop and the shutdown sequence.
 *
 * The order of start-up matters and is fixed: the fork helper is forked
 * before any thread exists; every store gets its back end before it is
 * opened; the start gate `startlock` is taken before the connectors are
 * created, so that their threads (started by the first apply) wait until
 * the stored queues, reports and spool files are all loaded; only then is
 * the gate released and traffic flows. Shutdown closes the connectors
 * first and the stores after them, so nothing is written to a closed
 * store.
 *
 * Stored delivery reports are imported after the spool scan has queued
 * the legacy report files: the import reads that queue, so a file queued
 * after it would never be read and its report would be lost.
 */
#include <curl/curl.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <mysql.h>
#include <nng/nng.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quzd.h"
#include "acl.h"
#include "connector.h"
#include "control.h"
#include "credits.h"
#include "dbconfig.h"
#include "dbprofile.h"
#include "dbschema.h"
#include "dlrtype.h"
#include "domain.h"
#include "dynconf3.h"
#include "filterlist.h"
#include "http.h"
#include "kwsession.h"
#include "kwstore.h"
#include "listtype.h"
#include "plugin.h"
#include "pool.h"
#include "qe_db.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "refresh.h"
#include "routelog.h"
#include "routing.h"
#include "sat.h"
#include "seqno.h"
#include "service.h"
#include "smpp.h"
#include "spool.h"
#include "storedb.h"
#include "threadtype.h"
#include "ucp.h"
#include "vbuftype.h"
#include "version.h"
#include "wsp.h"
#include "xlog.h"
#include "xtime.h"
#include "yrp.h"
#include "zuo.h"

int quzdrunmode = QUZD_MODE_SERVER;
int keeptty = 0;
int yes_entered = 0;
int for_testing = 0;
int threadmax = 0;

namespace {

constexpr const char *kProgname = "quzd";

// The process's arguments and environment, kept for the whole run.
int saved_argc = 0;
char **saved_argv = nullptr;
char **saved_envp = nullptr;

// Ticks since the last expiry pass.
int expire_ticks = 0;

// Refusals of the command line, like every refusal of a start, go to
// standard error.
void invalid_option(const char *arg)
{
  fprintf(stderr, "Invalid option %s\n", arg);
  fprintf(stderr, "Run \"%s --help\" for more information on options.\n", kProgname);
}

// The text of a general value of conf ("" when unset).
std::string string_value(dynconf3_t *conf, conf_name_t name)
{
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, name, &v);
  std::string s(vbuf_notnull(v), (size_t)vbuf_length(v));
  vbuf_destroy(v);
  return s;
}

void set_debug_levels(void)
{
  xloglevel = XL_DEBUG2;
  cc_loglevel = XL_DEBUG2;
  dlr_loglevel = XL_DEBUG2;
  loglevelfromcmd = 1;
  logstdout = 1;
}

// A one-shot mode's end: the gate is released and the configuration,
// which never went into use, discarded.
int finish(dynconf3_t *conf, int rc)
{
  if (startlock != nullptr)
    mutex_unlock(startlock);
  dynconf3_discard(conf);
  return rc;
}

void count_plugin_threads(void *element, void *arg)
{
  auto *plugin = static_cast<http_pluginconfig_t *>(element);
  if (plugin != nullptr && plugin->queue != nullptr && plugin->queue->instances > 0)
    *static_cast<int *>(arg) += plugin->queue->instances;
}

struct thread_count_t {
  int connector = 0;
  int readers = 0;
};

void count_connector_threads(connectorchild_t *cc, void *arg)
{
  auto *count = static_cast<thread_count_t *>(arg);
  if (cc == nullptr || cc->connector == nullptr)
    return;
  int protocol = cc->connector->protocol;
  if (protocol == PROTOCOL_NONE || protocol == 12)
    return;
  count->connector++;
  switch (protocol) {
  case PROTOCOL_UCP:
  case PROTOCOL_CIMD:
  case PROTOCOL_CIMD2:
  case PROTOCOL_SMPP:
  case PROTOCOL_OIS:
    // An instance run by the session state machine has no reader thread.
    if ((connector_getflags(cc->connector, 2) & CONNF3_CSM) == 0)
      count->readers++;
    break;
  default:
    break;
  }
}

const char *plural(int n)
{
  return n == 1 ? "" : "s";
}

// The thread-count probe: each thread waits for its own mutex, which the
// creator holds until every possible thread exists. The probe measures
// what the system allows, so it creates bare threads on purpose.
struct probe_thread_t {
  pthread_t thread;
  pthread_mutex_t mutex;
};

void *probe_thread(void *arg)
{
  auto *t = static_cast<probe_thread_t *>(arg);
  pthread_mutex_lock(&t->mutex);
  pthread_mutex_unlock(&t->mutex);
  return nullptr;
}

// The expiry pass: queues and orphans unless NOEXPIRE, then every store.
void expiry_pass(void)
{
  if (!no_expire) {
    connector_checkexpire();
    orphans_expire();
  }
  cmr_expire();
  dlr_checkexpire();
  kwsessions_expire();
  satpools_expire();
  kwstore_db_expire();
  persist_cleanup();
  qe_db_cleanup();
  dlr_db_cleanup();
  kwsession_db_cleanup();
}

// Ends a capture of error lines; when the start fails they lead its
// report (they are in the log already). Whether they said already that
// the server does not start.
bool report_captured(bool failed)
{
  bool said = false;
  pbuf_t *lines = log_get_captured();
  for (int i = 0; failed && i < pbuf_size(lines); i++) {
    auto *line = static_cast<const char *>(pbuf_getat(lines, i));
    pipe_report(1, line);
    said = said || strstr(line, "Server not started.") != nullptr;
  }
  pbuf_free(lines);
  return said;
}

// In the foreground an interrupt from the terminal asks for a stop as
// SIGTERM does, so that Ctrl-C ends the server through its shutdown.
void allow_interrupt(void)
{
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = caught_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void reap_children(void)
{
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, 0);
    if (pid > 0)
      continue;
    if (pid < 0 && errno == EINTR)
      continue;
    break;
  }
}

} // namespace

/* ---- command line --------------------------------------------------------- */

void print_program_help(void)
{
  version_info();
  printf("Syntax:\nquzd [options]\n\n");
  printf("Options:\n");
  printf("--help         Display this help information\n");
  printf("--refresh      Refresh running server\n");
  printf("--reload       Refresh running server, keeping all connectors open\n");
  printf("--stop         Stop running server\n");
  printf("--version      Display the version number\n");
  printf("--debug        Set debug level to DEBUG\n");
  printf("--fg           Run in foreground\n");
  printf("--verify       Check the configuration, say whether it is valid, and exit\n");
  printf("--upgradedb    Upgrade the database schema\n");
  printf("--upgradesql   Print the SQL commands to upgrade the database schema\n");
  printf("--nostdout     Don't send log output to stdout\n");
  printf("--threadcount  Count the number of threads that can be created\n");
  printf("--exportxml    Export the databases to the file 'quz.xml'\n");
  printf("--importxml    Import the messages from the file 'quz.xml'.\n");
  printf("--initdbconfig Copy settings from server.cfg to the database.\n");
}

int get_options(int argc, char **argv, int *stop)
{
  *stop = 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg == nullptr || arg[0] != '-') {
      // Option reading ends here, and the server does not start.
      invalid_option(arg != nullptr ? arg : "");
      fprintf(stderr, "Server not started.\n");
      *stop = 1;
      return 1;
    }
    int dashes = arg[1] == '-' ? 2 : 1;
    std::string_view name(arg + dashes);
    if (name == "debug" || name == "debug2") {
      set_debug_levels();
    } else if (name == "nostdout") {
      logstdout = 0;
    } else if (name == "fg") {
      keeptty = 1;
    } else if ((name == "version" && dashes == 2) || (name == "v" && dashes == 1)) {
      quzdrunmode = QUZD_MODE_VERSION;
    } else if (name == "help" || (name == "h" && dashes == 1)) {
      print_program_help();
      *stop = 1;
      return 0;
    } else if (name == "refresh") {
      quzdrunmode = QUZD_MODE_REFRESH;
    } else if (name == "reload") {
      quzdrunmode = QUZD_MODE_RELOAD;
    } else if (name == "stop") {
      quzdrunmode = QUZD_MODE_STOP;
    } else if (name == "upgradedb") {
      quzdrunmode = QUZD_MODE_UPGRADEDB;
      keeptty = 1;
    } else if (name == "upgradesql") {
      quzdrunmode = QUZD_MODE_UPGRADESQL;
      keeptty = 1;
    } else if (name == "threadcount") {
      quz_countthreads();
      *stop = 1;
      return 0;
    } else if (name == "verify") {
      quzdrunmode = QUZD_MODE_VERIFY;
      logstdout = 1;
    } else if (name == "importxml") {
      quzdrunmode = QUZD_MODE_IMPORTXML;
      logstdout = 1;
    } else if (name == "exportxml") {
      quzdrunmode = QUZD_MODE_EXPORTXML;
      logstdout = 1;
    } else if (name == "initdbconfig") {
      quzdrunmode = QUZD_MODE_INITDBCONFIG;
    } else if (name == "testing") {
      for_testing = 1;
    } else if (name == "yes" && dashes == 2) {
      yes_entered = 1;
    } else if (name == "seqno") {
      if (i + 1 >= argc) {
        fprintf(stderr, "Missing value for --seqno\n");
        *stop = 1;
        return 1;
      }
      seqno_start = strtoll(argv[++i], nullptr, 10);
      printf("Seqno will restart at %ld\n", (long)seqno_start);
    } else {
      invalid_option(arg);
      *stop = 1;
      return 1;
    }
  }
  return 0;
}

/* ---- back ends ------------------------------------------------------------ */

backend_t backend_from_key(dynconf3_t *conf, conf_name_t name, backend_t defval,
                           dbprofile_t **profile, service_t **service)
{
  std::string text = string_value(conf, name);
  if (text.empty())
    text = string_value(conf, CONF_BACKEND);
  if (text.empty())
    return defval;
  if (text == "FILE" || text == "TC")
    return BACKEND_TC;
  if (text == "LEVELDB")
    return BACKEND_LEVELDB;
  if (profile != nullptr) {
    dbprofile_t *p = db_findprofile(text.c_str());
    if (p != nullptr) {
      *profile = p;
      if (p->type == DB_TYPE_MONGODB)
        pipelog(1, XL_ERROR, "Backend MONGODB is not supported on this platform.\n");
      else
        pipelog(1, XL_CRITICAL, "quzd: DB type %s as storage backend is not supported\n",
                p->dbtype != nullptr ? p->dbtype : "");
      return BACKEND_NONE;
    }
  }
  if (service != nullptr) {
    service_t *s = service_find(text.c_str());
    if (s != nullptr) {
      *service = s;
      return BACKEND_SERVICE;
    }
  }
  pipelog(1, XL_CRITICAL, "quzd: Can't find storage profile `%s'\n", text.c_str());
  return BACKEND_NONE;
}

int quz_backend_set(dynconf3_t *conf, conf_name_t name, backend_t defval,
                    quzd_use_service_t use_service, quzd_set_backend_t set_backend)
{
  dbprofile_t *profile = nullptr;
  service_t *service = nullptr;
  backend_t backend = backend_from_key(conf, name, defval, &profile, &service);
  if (backend == BACKEND_NONE)
    return -1;
  if (backend == BACKEND_SERVICE) {
    if (use_service == nullptr) {
      pipelog(1, XL_CRITICAL, "quzd: BACKEND %d does not support services\n", (int)name);
      return -1;
    }
    use_service(service);
    return 0;
  }
  if (set_backend != nullptr)
    set_backend(backend);
  return 0;
}

/* ---- start-up helpers ----------------------------------------------------- */

void count_threads(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: found 1 main QUZ thread\n", __func__);
  int plugins = 0;
  plugin_foreach(count_plugin_threads, &plugins);
  xlog(XF_GENERAL + XL_DEBUG, "%s: found %d plugin thread%s\n", __func__, plugins, plural(plugins));
  thread_count_t c;
  connector_foreach(count_connector_threads, &c);
  xlog(XF_GENERAL + XL_DEBUG, "%s: found %d connector thread%s\n", __func__, c.connector,
       plural(c.connector));
  xlog(XF_GENERAL + XL_DEBUG, "%s: found 1 ZUO watcher thread\n", __func__);
  int total = 1 + plugins + c.connector + 1;
  if (c.readers == 0)
    xlog(XF_GENERAL + XL_INFO, "%s: quzd will need %d thread%s\n", __func__, total, plural(total));
  else
    xlog(XF_GENERAL + XL_INFO, "%s: quzd will need between %d and %d thread%s\n", __func__, total,
         total + c.readers, plural(total + c.readers));
}

int quz_countthreads(void)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stacksize = 0;
  if (pthread_attr_getstacksize(&attr, &stacksize) == 0)
    pthread_attr_setstacksize(&attr, 512 * 1024);

  std::vector<probe_thread_t *> threads;
  for (;;) {
    auto *t = static_cast<probe_thread_t *>(kjo_calloc(1, sizeof(probe_thread_t)));
    pthread_mutex_init(&t->mutex, nullptr);
    pthread_mutex_lock(&t->mutex);
    if (pthread_create(&t->thread, &attr, probe_thread, t) != 0) {
      pthread_mutex_unlock(&t->mutex);
      pthread_mutex_destroy(&t->mutex);
      kjo_free(t);
      break;
    }
    threads.push_back(t);
  }
  pthread_attr_destroy(&attr);
  int count = (int)threads.size();
  fprintf(stderr, "%s: Successfully created %d threads.\n", __func__, count);
  threadmax = count;
  for (probe_thread_t *t : threads)
    pthread_mutex_unlock(&t->mutex);
  for (probe_thread_t *t : threads) {
    pthread_join(t->thread, nullptr);
    pthread_mutex_destroy(&t->mutex);
    kjo_free(t);
  }
  return count;
}

void export_spool(void)
{
  if (access(QUZD_XMLFILE, F_OK) == 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: file `%s' already exists\n", __func__, QUZD_XMLFILE);
    return;
  }
  // Created exclusively and readable by the owner only: the export holds
  // message texts and addresses.
  int fd = open(QUZD_XMLFILE, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    return;
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    close(fd);
    return;
  }
  fputs("<quz>\n", fp);
  qe_export(fp);
  dlr_export(fp);
  sat_export(fp);
  kwsession_export(fp);
  fputs("</quz>\n", fp);
  fclose(fp);
}

int load_sat_and_kwsession(void)
{
  int r = sat_db_loadall();
  if (r != 0) {
    pipelog(1, XL_CRITICAL, "Can't open the sat database.\n");
    return r;
  }
  return kwsessions_load();
}

/* ---- run ------------------------------------------------------------------ */

int run(dynconf3_t *conf)
{
  const int mode = quzdrunmode;
  bool gate_held = false;
  bool in_use = false;

  // A start-up failure: the message (if any) is reported, the gate
  // released, the configuration discarded unless it is in use.
  auto fail = [&](const char *format, ...) __attribute__((format(printf, 2, 3)))->int {
    if (format != nullptr) {
      char text[4096];
      va_list ap;
      va_start(ap, format);
      vsnprintf(text, sizeof text, format, ap);
      va_end(ap);
      pipelog(1, XL_CRITICAL, "%s", text);
    }
    // What refused the configuration is repeated on standard error: the
    // log's echo on standard output is not where a refusal is looked for.
    if (mode == QUZD_MODE_VERIFY)
      report_captured(true);
    pipe_failed(1);
    if (gate_held)
      mutex_unlock(startlock);
    if (!in_use)
      dynconf3_discard(conf);
    return 1;
  };

  // A check keeps the lines that say what it refuses, from the start.
  if (mode == QUZD_MODE_VERIFY)
    log_capture_level(XL_WARNING);

  // 1. Repeated-line table.
  periodic_init();
  periodic_log(nullptr, nullptr);

  // 2. The fork helper, before any thread exists.
  if (mode == QUZD_MODE_SERVER && zuohelper_init() != 0)
    return fail("Can't start the ZUO helper\n");

  // 3. Plugins.
  if (plugin_createall(conf) == -1)
    return fail("quzd: Not able to load plugin libraries, exiting.\n");

  // 4. The message-id store's back end.
  backend_t seqno_backend = backend_from_key(conf, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr, nullptr);
  if (seqno_backend == BACKEND_NONE)
    return fail(nullptr);

  // 5. Database profiles.
  if (db_createall(conf) == -1)
    return fail("quzd: Not able to create database threads, exiting.\n");

  // 6. Message ids and plugin threads.
  if (mode != QUZD_MODE_UPGRADESQL && mode != QUZD_MODE_VERIFY) {
    if (qe_seqno_init(conf, seqno_backend) != 0)
      return fail("Can't open the seqno database.\n");
  }
  // The check and upgrade modes read the database too, through the
  // plugin's workers when the profile is served by one.
  if (plugins_start(conf) != 0)
    return fail("quzd: Not able to start plugin libraries, exiting.\n");

  // 7. The global database profile.
  {
    std::string name = string_value(conf, CONF_DBPROFILE);
    globalprofile = name.empty() ? nullptr : db_findprofile(name.c_str());
  }

  // 8. Schema upgrade modes.
  // Each ends with 0 when it did what it was asked (nothing, on a
  // current schema), 1 when it failed or was refused.
  if (mode == QUZD_MODE_UPGRADEDB || mode == QUZD_MODE_UPGRADESQL) {
    int any = 0;
    int rc = quz_upgradeschema(mode == QUZD_MODE_UPGRADEDB, &any);
    return finish(conf, rc == 0 ? 0 : 1);
  }

  // 9. Schema version check.
  if (quz_versioncheck() == -1)
    return fail(nullptr);

  // 10. Database configuration import.
  if (mode == QUZD_MODE_INITDBCONFIG)
    return finish(conf, dynconf_init_dbconfig(conf) == 0 ? 0 : 1);

  // 11. Credits kept per node need a node id.
  use_quzuser_credits = (int)dynconf3_get_long_value(conf, CONF_USE_QUZUSER_CREDIT, 0);
  if (use_quzuser_credits && get_nodeid(conf) == 0) {
    use_quzuser_credits = 0;
    return fail("quzd: USE_QUZUSER_CREDIT requires NODEID to be non-zero.\n");
  }

  // 12. Keyword sessions and the routing-list registry.
  if (mode != QUZD_MODE_VERIFY &&
      quz_backend_set(conf, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, nullptr, kwsession_db_setbackend) != 0)
    return fail(nullptr);
  // Routing finds connectors, groups and plugins through the server's table.
  routing_set_calls(&quzd_routing_calls);
  if (routelist_init(mode != QUZD_MODE_VERIFY) != 0)
    return fail("Can't open the kwsession database.\n");

  // 13. Address pools.
  if (mode != QUZD_MODE_VERIFY) {
    if (quz_backend_set(conf, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr, sat_db_setbackend) != 0)
      return fail(nullptr);
    if (satpool_createall(conf, 1) == -1)
      return fail("quzd: Not able to create satpools, exiting.\n");
  }

  // 14. Delivery reports.
  if (quz_backend_set(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, dlr_db_setbackend) != 0)
    return fail(nullptr);
  if (mode != QUZD_MODE_VERIFY && dlr_init() != 0)
    return fail("Can't open the DLR database.\n");

  // 15. Service-centre time stamps.
  if (quz_backend_set(conf, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, scts_db_setbackend) != 0)
    return fail(nullptr);
  if (mode != QUZD_MODE_VERIFY && scts_db_init() != 0)
    return fail(nullptr);

  // 16. Failing-destination pauses.
  if (failure_init(conf) != 0)
    return fail(nullptr);

  // 17. The start gate, held until start-up is done; the orphan queue.
  startlock = mutex_create2(__func__);
  mutex_lock(startlock);
  gate_held = true;
  orphans_init();

  // 18. The export reads the stored reports here; the server imports
  // them after the spool scan (step 29).
  if (mode == QUZD_MODE_EXPORTXML && dlr_import(0) != 0)
    return fail("Could not load DLR records\n");

  // 19. Connector state.
  if (mode != QUZD_MODE_VERIFY) {
    backend_t cs = backend_from_key(conf, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, nullptr, nullptr);
    if (cs == BACKEND_NONE)
      return fail(nullptr);
    if (connectorstate_init(cs) != 0)
      return fail("Selected backend not supported for ConnectorState\n");
  }

  // 20. Connectors and what they depend on. A server applies the checks
  // of `--verify`: a setting the check refuses (a password the centre
  // cannot take, a window UCP cannot hold) must not be taken quietly by a
  // start. What refused it is logged; the start repeats it on the
  // terminal.
  const bool checked = mode == QUZD_MODE_VERIFY || mode == QUZD_MODE_SERVER;
  if (mode == QUZD_MODE_SERVER)
    log_capture_level(XL_WARNING);
  int created = update_connectors(conf, 0, checked, mode != QUZD_MODE_VERIFY);
  bool said = mode == QUZD_MODE_SERVER && report_captured(created != 0);
  if (created != 0) {
    if (mode == QUZD_MODE_SERVER && !said)
      return fail("Could not create one or more connectors.\nServer not started.\n"
                  "Check your configuration for errors, \"quzd -verify\".\n"
                  "Could it be that quzd is already running?\n");
    return fail(nullptr);
  }

  // 21. Routing files (the server reads them in its first apply).
  if (mode == QUZD_MODE_VERIFY || mode == QUZD_MODE_IMPORTXML) {
    int routed = routelist_refresh(conf);
    if (routed == 0 && mode == QUZD_MODE_VERIFY)
      return fail(nullptr);
  }

  // 22. Services and the message store.
  if (mode == QUZD_MODE_SERVER || mode == QUZD_MODE_EXPORTXML) {
    if (services_create_all(conf) != 0)
      return fail(nullptr);
    if (quz_backend_set(conf, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service, qe_db_setbackend) != 0)
      return fail(nullptr);
    int r = qe_db_init();
    if (r != 0)
      return fail("Could not initialize message store, qe_db_init returned %d\n", r);
  }

  // 23. The route log's local store.
  if (quz_backend_set(conf, CONF_BACKEND_QEINFO, BACKEND_LEVELDB, nullptr, qeinfo_db_setbackend) != 0)
    return fail(nullptr);
  if (mode != QUZD_MODE_VERIFY && routelog_init(conf) != 0)
    return fail("Can't open the qeinfo database.\n");

  // 24. The message-id correlation store.
  if (quz_backend_set(conf, CONF_BACKEND_KWSTORE, BACKEND_TC, nullptr, kwstore_db_setbackend) != 0)
    return fail(nullptr);
  if (mode != QUZD_MODE_VERIFY)
    kwstore_init();

  // 25. The one-shot modes end here.
  if (mode == QUZD_MODE_IMPORTXML) {
    int r = persist_importxml();
    return finish(conf, r == 0 ? 0 : 1);
  }
  if (mode == QUZD_MODE_EXPORTXML) {
    if (load_sat_and_kwsession() == 0)
      export_spool();
    return finish(conf, 0);
  }
  if (mode == QUZD_MODE_VERIFY) {
    connector_verifyall();
    report_captured(false);
    return finish(conf, 0);
  }

  // 26. The server.
  user_ops_init(conf);
  quzd_status_set(shmptr, QUZD_STATUS_RUNNING);
  {
    char version[64];
    xlog(XF_GENERAL + XL_CRITICAL + XL_TERMINAL, "quzd will start (version %s, %s)\n",
         version_get(version, QUZ_RELEASE), version_getos());
  }
  setup_signals();
  if (keeptty)
    allow_interrupt();
  xmlInitParser();
  wsp_init();

  // 27. The first apply opens every listener and starts the connector
  // threads, which wait at the gate. A listener that does not open, or a
  // routing line naming a connector that does not exist, fails the start:
  // a server that said it started must take the connections it was
  // configured for.
  log_capture_level(XL_ERROR);
  int applied = server_refresh(conf, 1, 0, nullptr);
  report_captured(applied != 0);
  dynconf3_use(conf);
  // From here the object is the module's. Start-up still reads it below;
  // that is safe without a hold of its own because only this thread puts
  // a new configuration into use.
  in_use = true;
  if (applied != 0)
    return fail("The configuration could not be applied (see above).\nServer not started.\n");

  // 28. Stored data.
  routelog_load();
  dirinfo_init();
  queues_load();
  {
    int r = qe_db_loadall();
    if (r != 0) {
      xlog(XF_GENERAL + XL_WARNING, "%s: qe_db_loadall returned %d\n", "run", r);
      return fail(nullptr);
    }
  }
  if (load_sat_and_kwsession() != 0)
    return fail(nullptr);

  // 29. Legacy spool files, then the stored reports together with the
  // report files the spool scan has just queued.
  xlog(XF_GENERAL + XL_DEBUG, "%s: loading legacy spool files\n", __func__);
  persist_load();
  xlog(XF_GENERAL + XL_DEBUG, "%s: importing stored delivery reports\n", __func__);
  if (dlr_import(1) != 0)
    return fail("Could not load DLR records\n");
  dns_init(conf);
  connector_totalqueuesize_init();
  count_threads();

  // 30. Started.
  pipe_started();
  log_enable_flushlogs();
  merge_in_init();

  // 31. Traffic flows.
  mutex_unlock(startlock);
  gate_held = false;
  xlog(XF_GENERAL + XL_CRITICAL + XL_TERMINAL, "quzd started\n");
  connector_reroute_if_needed();

  // 32. Main loop.
  while (do_things() == 0) {
    periodic_flush();
    user_ops_flush(1);
    qe_release_after_drain();
  }

  // 33.
  xlog(XF_GENERAL + XL_CRITICAL + XL_TERMINAL, "quzd will shut down\n");
  return 0;
}

/* ---- main loop ------------------------------------------------------------ */

int do_things(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "do_things: Enter\n");
  xpause(1000);

  switch (quzd_status_get(shmptr)) {
  case QUZD_STATUS_REFRESH:
    // The result goes into the segment, so that a rejected configuration
    // is not reported to the client as a success.
    quzd_status_refreshed(shmptr, quzd_refresh(1, nullptr));
    break;
  case QUZD_STATUS_RELOAD:
    quzd_status_refreshed(shmptr, quzd_refresh(0, nullptr));
    break;
  case QUZD_STATUS_STOP:
    return -1;
  default:
    break;
  }

  long interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
  if (++expire_ticks >= interval) {
    expire_ticks = 0;
    expiry_pass();
  }

  scts_db_trim();
  // Reports waiting for their record are retried, or given up, each second.
  dlr_retry_held();
  // Report records saved without anyone waiting for them reach the store.
  dlr_db_flush();
  // Status records held back by the local route log reach its store.
  routelog_flush();
  logserver_flush();
  return 0;
}

/* ---- shutdown ------------------------------------------------------------- */

void cleanup(void)
{
  int flush = quzdrunmode == QUZD_MODE_IMPORTXML ||
              (persistfiles == 0 && dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0) == 0);

  connector_gentlecloseall(1, nullptr);

  kwstore_shutdown();
  merge_in_shutdown();
  connector_shutdown();
  connectorstate_shutdown();
  dlr_shutdown();
  plugin_stop_all();

  queues_flush(flush);

  satpools_shutdown();
  kwsessions_shutdown();
  services_stop_all();
  qe_db_shutdown();
  orphans_cleanup();
  routelog_destroy();
  connectors_clear();
  plugin_shutdown();
  dns_destroy();
  pools_shutdown();
  // The last batched charges go out while the databases are still open.
  user_ops_flush(0);
  db_destroy();

  pbuf_free(connectors);
  connectors = nullptr;
  user_ops_shutdown();
  kjothread_shutdown();
  zuohelper_shutdown();
  server_refresh_cleanup();
  qe_seqno_shutdown();
  cmr_destroy();

  acl_set_lists(nullptr, nullptr);
  routelist_shutdown();
  http_cleanup();
  filterlists_cleanup();
  dirinfo_clear();
  shm_destroy();
  smpp_cleanup();
  ucp_cleanup();
  connectorgroups_cleanup();
  merge_in_cleanup();
  ipaccess_cleanup();

  cleanup2();

  libevent_global_shutdown();
}

void cleanup2(void)
{
  dynconf3_destroy();
  yrp_options_shutdown();
  db_clear_registrars();
  list_clear_registrars();
  satpools_free();
  periodic_clear();
  kjo_free(quzdir);
  quzdir = nullptr;
  logserver_free();
  kjo_free(spooldir);
  spooldir = nullptr;
  xmlCleanupParser();
  wsp_shutdown();
  set_proc_cleanup();
}

/* ---- main ----------------------------------------------------------------- */

namespace {

/* The last line of a --verify run, after everything it logged: the
 * verdict a reader (or a script) looks for first. */
void verify_verdict(int rc)
{
  if (quzdrunmode != QUZD_MODE_VERIFY)
    return;
  if (rc == 0) {
    printf("quzd --verify: the configuration is valid.\n");
    fflush(stdout);
  } else {
    fflush(stdout);
    fputs("quzd --verify: the configuration has errors, see above; quzd would not start with it.\n", stderr);
  }
}

/* The allocator's give-back while messages flow. By default an arena
 * returns its free top to the kernel once 128 kB are free there, and
 * blocks from 128 kB up are mapped and unmapped one by one; with tens of
 * thousands of entries and report records made and freed every second,
 * the same memory goes back and is faulted in again, 4 kB at a time (on
 * a virtual machine each first touch is dear). Memory left after a
 * drained backlog is still given back (qe_release_after_drain). An
 * operator's own malloc tunables are left as they are. */
void keep_working_memory()
{
  const char *tunables = getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && strstr(tunables, "glibc.malloc.") != nullptr)
    return;
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

} // namespace

void quzd_main(int argc, char **argv, char **envp)
{
  keep_working_memory();

  // 1. Buffer cache, arguments, title area.
  vbuf_init_cache();
  saved_argc = argc;
  saved_argv = argv;
  saved_envp = envp;
  init_set_proc_title(argv, envp);

  // 2. The seams between the layers: what the foundation calls back into
  // (log rotation walk, plugin clients, instance log checks) and what the
  // queue-entry store hands loaded entries to. Before the log service
  // starts, so that no line misses them.
  quzd_register_foundation_hooks();
  queues_register_store();

  // With logging silenced: list types, random seed, log service, install
  // directory.
  {
    int level = xloglevel;
    int tostdout = logstdout;
    xloglevel = -1;
    logstdout = 0;
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    srandom((unsigned)time(nullptr));
    logserver_alloc();
    quzdir = quzdir_init();
    xloglevel = level;
    logstdout = tostdout;
  }
  {
    char version[64];
    log_set_version(version_get(version, QUZ_RELEASE), version_getos());
  }
  // The title may overwrite the original environment strings; the
  // configuration reads the process's own copies.
  dynconf3_set_environment(environ);

  // 3. Command line.
  int stop = 0;
  int rc = get_options(saved_argc, saved_argv, &stop);
  if (stop)
    exit(rc);
  pipelog_set_serving(quzdrunmode == QUZD_MODE_SERVER);

  // A server with nowhere to write its log would run blind and, detached,
  // say nothing of it: the directory is checked before anything else.
  if (quzdrunmode == QUZD_MODE_SERVER) {
    char why[4400];
    if (logserver_check_dir(why, sizeof why) != 0) {
      fprintf(stderr, "quzd: %s\nServer not started.\n", why);
      exit(1);
    }
  }

  // 4. The keyword registry of the own protocol.
  yrp_init_options();

  // 5. Version.
  if (quzdrunmode == QUZD_MODE_VERSION) {
    version_info();
    printf("SSL support enabled, using OpenSSL version %s.\n", OpenSSL_version(OPENSSL_VERSION));
    exit(0);
  }

  // 6. The SQL driver.
  db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);

  // 7. The configuration.
  dynconf3_init();
  dynconf3_t *conf = dynconf3_new();
  if (conf == nullptr) {
    fprintf(stderr, "Could not read the configuration %s/server.cfg; see the log for the reason.\n",
            quzdir != nullptr ? quzdir : "");
    dynconf3_destroy();
    verify_verdict(3);
    exit(3);
  }

  // 8. Start-up settings.
  persistfiles = (int)dynconf3_get_long_value(conf, CONF_PERSISTFILES, 1);
  persistdlrs = (int)dynconf3_get_long_value(conf, CONF_PERSISTDLRS, persistfiles);
  if (!loglevelfromcmd)
    log_setlevels(conf, loglevelfromcmd, 1);
  set_time_offset((int)dynconf3_get_long_value(conf, CONF_TIME_OFFSET, 0) * 60);
  mysql_library_init(0, nullptr, nullptr);

  // 9. Spool directory.
  spooldir = spooldir_init(conf);
  if (spooldir == nullptr) {
    fprintf(stderr, "Invalid spool directory: (missing, bad permissions, etc)\n");
    verify_verdict(1);
    exit(1);
  }

  // 10. The control segment: clients, or the server's own.
  shmkey = (int)dynconf3_get_long_value(conf, CONF_SHMKEY, 0);
  switch (quzdrunmode) {
  case QUZD_MODE_STOP:
    exit(quzd_signal_stop() == 0 ? 0 : 1);
  case QUZD_MODE_REFRESH:
    exit(quzd_signal_refresh(1) == 0 ? 0 : 1);
  case QUZD_MODE_RELOAD:
    exit(quzd_signal_refresh(0) == 0 ? 0 : 1);
  case QUZD_MODE_SERVER:
    shmptr = shm_create(shmkey, QUZD_SHM_SIZE, 1);
    if (shmptr == nullptr) {
      fprintf(stderr, "Server could not be started. Is it already running?\n");
      fprintf(stderr, "Permission denied to shared memory segment with key=0x%08x.\n",
              (unsigned)(shmkey != 0 ? shmkey : QUZD_SHM_DEFAULT_KEY));
      fprintf(stderr, "Display existing segments with \"ipcs -m\".\n");
      exit(1);
    }
    // An operator who runs the server in the foreground sees its start
    // (listeners, stores loading, "quzd started") on the terminal.
    if (keeptty)
      logterminal = 1;
    break;
  default:
    keeptty = 1;
    break;
  }

  // 11. Connector globals, threads, detaching, HTTP client, services.
  connector_init();
  kjothread_init();
  if (!keeptty)
    disconnect_tty();
  curl_global_init(CURL_GLOBAL_ALL);
  services_init();

  // 12. Run, shut down, release what main set up.
  rc = run(conf);
  cleanup();
  mutex_destroy(startlock);
  startlock = nullptr;
  connector_totalqueuesize_clear();
  services_cleanup();
  curl_global_cleanup();
  fflush(stdout);
  reap_children();
  vbuf_cleanup();
  mysql_library_end();
  nng_fini();

  // 13.
  verify_verdict(rc);
  exit(rc);
}
