/*
 * db_mysql.cpp - the MySQL/MariaDB driver of database profiles, over
 * MariaDB Connector/C.
 *
 * A pooled connection (DBH) keeps its client handle in `dbh->dbh`. Every
 * operation that needs the server first ensures the handle: it takes the
 * connection's lock (held until the operation ends) and reopens a missing
 * or flagged handle, trying the profile's addresses in order, once a
 * second; a server that stays unreachable for more than 15 seconds ends
 * the process, because the gateway cannot keep its promises without its
 * database.
 *
 * A failed statement is retried by error class: "unknown command" (1047,
 * a cluster node not ready) up to 60 times a second apart with a fresh
 * connection, a deadlock (1213) once at once, a lost connection (2006,
 * 2013, 4031) once after reopening. Everything else fails at once, a
 * server that refuses connections (2002, 2003: the library's own
 * reconnect found it away) included. A connection flagged DBH_FLAG_NOWAIT
 * (the route log's writer) gets none of this: its holder keeps what failed
 * and tries again itself, so it is told at once and never waits in the
 * reopen loop.
 *
 * The session speaks UTF-8 (utf8mb4, so that four-byte characters survive)
 * and the profile records the character set the connected session
 * actually uses. String values are escaped by the client library on the
 * live connection, never by hand.
 */
#include "dbprofile.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "url.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

/* Seconds a lost server may stay unreachable before the process ends. */
constexpr time_t REOPEN_PANIC_SECS = 15;
/* Retries of a statement refused with 1047. */
constexpr int RETRIES_UNKNOWN_COMMAND = 60;

/* Server and client error codes the retry rules act on. */
constexpr unsigned ERR_UNKNOWN_COMMAND = 1047;    /* ER_UNKNOWN_COM_ERROR */
constexpr unsigned ERR_DEADLOCK = 1213;           /* ER_LOCK_DEADLOCK */
constexpr unsigned ERR_SERVER_GONE = 2006;        /* CR_SERVER_GONE_ERROR */
constexpr unsigned ERR_SERVER_LOST = 2013;        /* CR_SERVER_LOST */
constexpr unsigned ERR_CLIENT_DISCONNECTED = 4031; /* ER_CLIENT_INTERACTION_TIMEOUT */

MYSQL *handle_of(DBH *dbh)
{
  return static_cast<MYSQL *>(dbh->dbh);
}

const char *profile_name(const dbprofile_t *profile)
{
  return profile != nullptr && profile->name != nullptr ? profile->name : "(unknown)";
}

void close_handle(DBH *dbh)
{
  if (dbh->dbh != nullptr) {
    mysql_close(handle_of(dbh));
    dbh->dbh = nullptr;
  }
}

void replace_text(char **field, const char *value)
{
  if (value == nullptr || *value == '\0') {
    kjo_free(*field);
    *field = nullptr;
    return;
  }
  if (*field != nullptr && strcmp(*field, value) == 0)
    return;
  kjo_free(*field);
  *field = xstrdup(value);
}

/* The character code of a client character-set name: 32 for the UTF-8
 * sets, 3 for latin1, 0 for anything else. */
int charset_code(const char *name)
{
  if (name == nullptr)
    return 0;
  if (strncmp(name, "utf8", 4) == 0)
    return 32;
  if (strcmp(name, "latin1") == 0)
    return 3;
  return 0;
}

} // namespace

/*
 * Switches the connected session to UTF-8 and returns 0, or the error
 * number of the statement that failed. utf8mb4 is asked first; a server
 * that does not know it gets utf8.
 */
static int db_mysql4_useutf8(MYSQL *mysql)
{
  static const char *const statements[] = {"SET NAMES utf8mb4", "SET NAMES utf8"};
  int rc = 0;
  for (const char *sql : statements) {
    rc = mysql_real_query(mysql, sql, strlen(sql)) == 0 ? 0 : static_cast<int>(mysql_errno(mysql));
    xlog(XF_GENERAL + XL_DEBUG, "%s: Exec `%s' -> return code %d\n", __func__, sql, rc);
    if (rc == 0)
      break;
  }
  return rc;
}

/*
 * Connects one address. Called with the profile lock held; on success the
 * profile's host, port, user, password and database show what was used.
 * A failure is written into dbh->error as the address and the client
 * library's reason.
 */
static MYSQL *db_mysql_initprofile(dbprofile_t *profile, url_t *url, int port, DBH *dbh)
{
  MYSQL *mysql = mysql_init(nullptr);
  if (mysql == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: can't initialize mysql\n", __func__);
    snprintf(dbh->error, sizeof dbh->error, "the client library could not be initialised");
    return nullptr;
  }
  my_bool reconnect = 1;
  mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect);
  /* The connect option makes the session UTF-8 from the handshake on, and
   * the library applies it again when it reconnects by itself. */
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (profile->ssl) {
    my_bool enforce = 1;
    my_bool verify = profile->ssl_verify != 0 ? 1 : 0;
    mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (profile->ssl_cafile != nullptr)
      mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, profile->ssl_cafile);
  } else if (profile->ssl_verify == 0) {
    my_bool verify = 0;
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }

  const char *host = vbuf_tostring(&url->host);
  const char *user = vbuf_length(&url->username) > 0 ? vbuf_tostring(&url->username) : profile->username;
  const char *password = vbuf_length(&url->password) > 0 ? vbuf_tostring(&url->password) : profile->password;
  const char *dbname = profile->dbname;
  std::string pathdb;
  if (vbuf_length(&url->path) > 1) {
    const char *path = vbuf_tostring(&url->path);
    pathdb = path[0] == '/' ? path + 1 : path;
    dbname = pathdb.c_str();
  }
  if (host != nullptr && *host == '\0')
    host = nullptr;

  /* The password is never logged, only whether there is one. */
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Connecting to %s@%s:%d, %s/%s, socket `%s'\n", __func__,
       xgetnotnull(user), xgetnotnull(host), port, xgetnotnull(dbname),
       password != nullptr && *password != '\0' ? "***" : "", xgetnotnull(profile->socket));

  if (mysql_real_connect(mysql, host, user, password, dbname, static_cast<unsigned>(port),
                         profile->socket, 0) == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: profile %s could not be opened, errno=%d, error=%s\n", __func__,
         profile_name(profile), static_cast<int>(mysql_errno(mysql)), mysql_error(mysql));
    if (profile->socket != nullptr)
      snprintf(dbh->error, sizeof dbh->error, "socket %s: %s", profile->socket, mysql_error(mysql));
    else
      snprintf(dbh->error, sizeof dbh->error, "%s:%d: %s", host != nullptr ? host : "localhost", port,
               mysql_error(mysql));
    mysql_close(mysql);
    return nullptr;
  }

  /* Record the character set the session really speaks, so that values
   * are converted correctly in both directions. */
  db_mysql4_useutf8(mysql);
  int code = charset_code(mysql_character_set_name(mysql));
  if (code != 0)
    profile->charset = code;

  /* Copy what was used before the texts it points to are replaced. */
  std::string used_host = host != nullptr ? host : "";
  std::string used_user = user != nullptr ? user : "";
  std::string used_password = password != nullptr ? password : "";
  std::string used_dbname = dbname != nullptr ? dbname : "";
  replace_text(&profile->host, used_host.c_str());
  vbuf_init(&profile->port);
  vbuf_appendint(&profile->port, port);
  replace_text(&profile->username, used_user.c_str());
  replace_text(&profile->password, used_password.c_str());
  replace_text(&profile->dbname, used_dbname.c_str());
  return mysql;
}

/*
 * Connects one address with the profile's port; when that is not a
 * number above 0, with every port the service look-up gives (3306 when
 * "mysql" itself is unknown).
 */
static MYSQL *db_mysql_init_with_url(dbprofile_t *profile, url_t *url, DBH *dbh)
{
  int port = vbuf_atoi(&profile->port, 0);
  if (port > 0)
    return db_mysql_initprofile(profile, url, port, dbh);

  std::string service = vbuf_length(&profile->port) > 0 ? vbuf_tostring(&profile->port) : "mysql";
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(nullptr, service.c_str(), &hints, &res);
  if (rc != 0) {
    if (service != "mysql") {
      xlog(XF_GENERAL + XL_ERROR, "%s: Service lookup failure: %s\n", __func__, gai_strerror(rc));
      snprintf(dbh->error, sizeof dbh->error, "port `%s': %s", service.c_str(), gai_strerror(rc));
      return nullptr;
    }
    return db_mysql_initprofile(profile, url, 3306, dbh);
  }
  MYSQL *mysql = nullptr;
  for (struct addrinfo *ai = res; ai != nullptr && mysql == nullptr; ai = ai->ai_next) {
    const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
    mysql = db_mysql_initprofile(profile, url, ntohs(sin->sin_port), dbh);
  }
  freeaddrinfo(res);
  return mysql;
}

namespace {
struct InitContext {
  DBH *dbh;
  int attempts; /* addresses actually tried */
};
} // namespace

/* The step handed to the address failover: 0 when the handle was opened. */
static int db_mysql_init_url(url_t *url, void *arg)
{
  auto *ctx = static_cast<InitContext *>(arg);
  ctx->attempts++;
  ctx->dbh->dbh = db_mysql_init_with_url(ctx->dbh->profile, url, ctx->dbh);
  return ctx->dbh->dbh != nullptr ? 0 : -1;
}

void db_mysql_register(dbprofile_t *profile)
{
  if (profile == nullptr)
    return;
  /* The library's first initialisation is not thread-safe: do it here, on
   * the thread that builds the profiles, before any connection exists. */
  mysql_library_init(0, nullptr, nullptr);
  profile->func_init = db_mysql_init;
  profile->func_close = db_mysql_close;
  profile->func_exec = db_mysql_exec;
  profile->func_appendquoted = db_mysql_appendquoted;
}

int db_mysql_init(DBH *dbh)
{
  if (dbh == nullptr || dbh->profile == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: No database handle\n", __func__);
    return -1;
  }
  dbprofile_t *profile = dbh->profile;
  close_handle(dbh);
  dbh->error[0] = '\0';
  dbprofile_lock(profile);
  int naddresses = pbuf_size(profile->addresses);
  if (naddresses > 0) {
    if (profile->socket != nullptr) {
      url_t *url = static_cast<url_t *>(pbuf_getat(profile->addresses, 0));
      if (url != nullptr)
        dbh->dbh = db_mysql_initprofile(profile, url, 0, dbh);
    } else {
      InitContext ctx{dbh, 0};
      for (int i = 0; i < naddresses && dbh->dbh == nullptr; i++) {
        url_t *url = static_cast<url_t *>(pbuf_getat(profile->addresses, i));
        if (url != nullptr)
          url_perform(url, db_mysql_init_url, &ctx);
      }
      /* Every address paused by its breaker (which pauses for longer than
       * the reopen loop waits): try the first one anyway, so that a server
       * that is back is found before the loop gives up. */
      url_t *first = static_cast<url_t *>(pbuf_getat(profile->addresses, 0));
      if (dbh->dbh == nullptr && ctx.attempts == 0 && first != nullptr)
        db_mysql_init_url(first, &ctx);
    }
  }
  dbprofile_unlock(profile);
  if (dbh->dbh == nullptr) {
    if (dbh->error[0] == '\0')
      snprintf(dbh->error, sizeof dbh->error, "no address to connect to");
    return -1;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s profile %s ok\n", __func__, profile_name(profile));
  return 0;
}

void db_mysql_close(DBH *dbh)
{
  if (dbh == nullptr || dbh->dbh == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "db_mysql_close: profile %s\n", profile_name(dbh->profile));
  close_handle(dbh);
}

/*
 * Returns the connection's client handle with the connection's lock held
 * (the caller releases it). A handle flagged for reload is closed first; a
 * missing one is reopened once a second, and when that keeps failing for
 * more than 15 seconds the process ends.
 */
static MYSQL *db_mysql_ensured_connection(DBH *dbh)
{
  time_t start = get_timing_secs();
  mutex_lock(dbh->lock);
  int level = XL_WARNING;
  if (dbh->flags & DBH_FLAG_RELOAD) {
    dbh->flags &= ~DBH_FLAG_RELOAD;
    close_handle(dbh);
    level = XL_DEBUG;
  }
  if (dbh->dbh != nullptr)
    return handle_of(dbh);
  if ((dbh->flags & DBH_FLAG_NOWAIT) != 0) {
    // One attempt; the caller sees NULL (with the lock held) on failure.
    if (db_mysql_init(dbh) != 0)
      return nullptr;
    dbh->opened_at = get_timing_secs();
    return handle_of(dbh);
  }

  xlog(XF_GENERAL + level, "%s: NULL database handle, trying to reopen\n", __func__);
  while (db_mysql_init(dbh) != 0) {
    if (get_timing_secs() - start > REOPEN_PANIC_SECS) {
      xlog(XF_GENERAL + XL_CRITICAL, "%s: DB profile %s can't be reopened. Panic exit.\n", __func__,
           profile_name(dbh->profile));
      logserver_flush();
      fflush(nullptr);
      _exit(1);
    }
    xpause(1000);
  }
  dbh->opened_at = get_timing_secs();
  return handle_of(dbh);
}

int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
  int dummy = 0;
  if (err == nullptr)
    err = &dummy;
  *err = 0;
  xlog(XF_GENERAL + XL_DEBUG2, "db_mysql_exec: enter\n");
  if (dbh == nullptr || sql == nullptr)
    return -1;
  dbh->dbresult = nullptr;
  const char *text = vbuf_notnull(sql);
  unsigned long textlen = static_cast<unsigned long>(vbuf_length(sql));

  MYSQL *mysql = db_mysql_ensured_connection(dbh);
  const bool nowait = (dbh->flags & DBH_FLAG_NOWAIT) != 0;
  if (mysql == nullptr) {
    *err = DB_ERR_NO_CONNECTION;
    xlog(XF_GENERAL + XL_DEBUG, "%s: no connection to profile %s\n", __func__, profile_name(dbh->profile));
    mutex_unlock(dbh->lock);
    return -1;
  }
  int retries_unknown = RETRIES_UNKNOWN_COMMAND;
  bool deadlock_retried = false;
  bool reopen_retried = false;
  unsigned errnum = 0;
  int rc;
  for (;;) {
    rc = mysql_real_query(mysql, text, textlen);
    if (rc == 0)
      break;
    errnum = mysql_errno(mysql);
    xlog(XF_GENERAL + XL_INFO, "%s: got error %d for query `%s'\n", __func__, static_cast<int>(errnum), text);
    if (nowait) {
      if (db_error_is_connection(static_cast<int>(errnum)) != 0) {
        // Closed here, so that the next statement opens a new connection.
        *err = static_cast<int>(errnum);
        xlog(XF_GENERAL + XL_WARNING, "%s: connection lost, errno=%d: `%s'\n", __func__, static_cast<int>(errnum),
             mysql_error(mysql));
        close_handle(dbh);
        mutex_unlock(dbh->lock);
        return -1;
      }
      break;
    }
    if (errnum == ERR_UNKNOWN_COMMAND && retries_unknown > 0) {
      retries_unknown--;
      xlog(XF_GENERAL + XL_WARNING, "%s: got error 1047, will attempt %d more times, sql `%s'\n", __func__,
           retries_unknown, text);
      close_handle(dbh);
      mutex_unlock(dbh->lock);
      xpause(1000);
      mysql = db_mysql_ensured_connection(dbh);
      continue;
    }
    if (errnum == ERR_DEADLOCK && !deadlock_retried) {
      deadlock_retried = true;
      xlog(XF_GENERAL + XL_DEBUG, "%s: Got a deadlock, retrying operation.\n", __func__);
      continue;
    }
    if ((errnum == ERR_SERVER_GONE || errnum == ERR_SERVER_LOST || errnum == ERR_CLIENT_DISCONNECTED) &&
        !reopen_retried) {
      reopen_retried = true;
      close_handle(dbh);
      mutex_unlock(dbh->lock);
      mysql = db_mysql_ensured_connection(dbh);
      xlog(XF_GENERAL + XL_INFO, "db_mysql_exec: Database reopened.\n");
      continue;
    }
    break;
  }
  if (rc != 0) {
    *err = static_cast<int>(errnum);
    xlog(XF_GENERAL + XL_ERROR, "%s: err=%d errno=%d: `%s', sql=`%s'\n", __func__, rc, static_cast<int>(errnum),
         mysql_error(mysql), text);
    mutex_unlock(dbh->lock);
    return -1;
  }

  dbresult_t *result = dbresult_create();
  result->nfields = static_cast<int>(mysql_field_count(mysql));
  if (result->nfields == 0) {
    result->lastid = static_cast<int64_t>(mysql_insert_id(mysql));
    result->nrows = 0;
  } else {
    MYSQL_RES *res = mysql_store_result(mysql);
    if (res == nullptr) {
      *err = static_cast<int>(mysql_errno(mysql));
      xlog(XF_GENERAL + XL_ERROR, "%s: Resultset error\n", __func__);
      dbresult_free(result);
      dbh->dbresult = nullptr;
      mutex_unlock(dbh->lock);
      return -1;
    }
    dbprofile_lock(dbh->profile);
    int fromset = dbh->profile->charset;
    dbprofile_unlock(dbh->profile);

    result->nrows = static_cast<int>(mysql_num_rows(res));
    MYSQL_FIELD *fields = mysql_fetch_fields(res);
    result->colnames = pbuf_create(result->nfields > 0 ? result->nfields : 1, 0, nullptr);
    for (int i = 0; i < result->nfields; i++)
      pbuf_append(result->colnames, xstrdup(fields[i].name != nullptr ? fields[i].name : ""));
    result->rows = static_cast<dbrow_t *>(kjo_calloc(result->nrows > 0 ? result->nrows : 1, sizeof(dbrow_t)));
    for (int r = 0; r < result->nrows; r++) {
      MYSQL_ROW row = mysql_fetch_row(res);
      unsigned long *lengths = mysql_fetch_lengths(res);
      dbrow_t out = static_cast<dbrow_t>(kjo_calloc(result->nfields, sizeof(vbuf_t *)));
      result->rows[r] = out;
      if (row == nullptr || lengths == nullptr)
        continue;
      for (int c = 0; c < result->nfields; c++) {
        if (row[c] != nullptr && lengths[c] > 0)
          out[c] = xstrcharset(row[c], static_cast<int>(lengths[c]), fromset, charset);
      }
    }
    xlog(XF_GENERAL + XL_DEBUG, "%s: fetched %d rows\n", __func__, result->nrows);
    mysql_free_result(res);
  }
  dbh->dbresult = result;
  mutex_unlock(dbh->lock);
  return 0;
}

int db_mysql_exec_batch(DBH *dbh, const vbuf_t *sql, int *done, int *err)
{
  *done = 0;
  *err = 0;
  MYSQL *mysql = db_mysql_ensured_connection(dbh);
  if (mysql == nullptr) {
    *err = DB_ERR_NO_CONNECTION;
    mutex_unlock(dbh->lock);
    return -1;
  }
  /* Statements separated by semicolons, in one round trip; the server
   * stops at the first that fails. */
  int rc = mysql_set_server_option(mysql, MYSQL_OPTION_MULTI_STATEMENTS_ON) == 0
               ? mysql_real_query(mysql, vbuf_notnull(sql), static_cast<unsigned long>(vbuf_length(sql)))
               : -1;
  while (rc == 0) {
    MYSQL_RES *res = mysql_store_result(mysql);
    if (res != nullptr)
      mysql_free_result(res);
    (*done)++;
    rc = mysql_next_result(mysql);
    if (rc < 0) {
      mutex_unlock(dbh->lock);
      return 0;
    }
  }
  *err = static_cast<int>(mysql_errno(mysql));
  xlog(XF_GENERAL + XL_ERROR, "%s: statement %d of a batch failed: errno=%d: `%s'\n", __func__, *done + 1, *err,
       mysql_error(mysql));
  if (db_error_is_connection(*err) != 0)
    close_handle(dbh);
  else
    while (mysql_more_results(mysql) && mysql_next_result(mysql) == 0) {
      /* nothing ran after the failure; the results are drained */
    }
  mutex_unlock(dbh->lock);
  return -1;
}

void db_mysql_appendquoted(DBH *dbh, vbuf_t *vbuf, const yrp_option_t *option, int valuetype)
{
  if (vbuf == nullptr || option == nullptr)
    return;
  switch (valuetype) {
  case YRP_TYPE_INT:
  case YRP_TYPE_INT64:
  case YRP_TYPE_TIME:
    db_append_quoted_option(vbuf, option, valuetype);
    return;
  case YRP_TYPE_STRING:
    break;
  default:
    return;
  }
  if (dbh == nullptr) {
    db_append_quoted_option(vbuf, option, valuetype);
    return;
  }
  int len = 0;
  const char *text = yrp_option_get2(option, &len);
  if (text == nullptr)
    len = 0;
  /* Escape on the live connection: the library knows the session's
   * character set, which decides what must be escaped. */
  std::string escaped(static_cast<size_t>(len) * 2 + 1, '\0');
  /* A DBH_FLAG_NOWAIT holder (the route log, which keeps its statements
   * through an outage) does not wait for a server to quote: without an
   * open connection the library escapes without one, which for the
   * ISO-8859-1 text given here escapes the same bytes. */
  mutex_lock(dbh->lock);
  bool offline = dbh->dbh == nullptr && (dbh->flags & DBH_FLAG_NOWAIT) != 0;
  mutex_unlock(dbh->lock);
  unsigned long n;
  if (offline) {
    n = mysql_escape_string(escaped.data(), text != nullptr ? text : "", static_cast<unsigned long>(len));
  } else {
    MYSQL *mysql = db_mysql_ensured_connection(dbh);
    n = mysql != nullptr ? mysql_real_escape_string(mysql, escaped.data(), text != nullptr ? text : "",
                                                    static_cast<unsigned long>(len))
                         : mysql_escape_string(escaped.data(), text != nullptr ? text : "",
                                               static_cast<unsigned long>(len));
    mutex_unlock(dbh->lock);
  }

  dbprofile_lock(dbh->profile);
  int serverset = dbh->profile->charset;
  dbprofile_unlock(dbh->profile);

  vbuf_appendbyte(vbuf, '\'');
  if (serverset == 32) {
    /* The caller's text is ISO-8859-1; the session speaks UTF-8. */
    vbuf_t *converted = xstrcharset(escaped.data(), static_cast<int>(n), 3, 32);
    vbuf_appendbuf(vbuf, converted);
    vbuf_destroy(converted);
  } else {
    vbuf_append2(vbuf, escaped.data(), static_cast<int>(n));
  }
  vbuf_appendbyte(vbuf, '\'');
}
