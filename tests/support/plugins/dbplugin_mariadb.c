/*
 * dbplugin_mariadb.c - a plugin library that serves a database profile
 * (calls 20 "db_init" to 25 "db_appendid") with MariaDB Connector/C.
 *
 * Written in plain C against dbplugin.h and plugin.h only, as a user's
 * library would be; it uses the daemon's exported buffer functions. It
 * connects over TCP with the profile's host, port, user, password and
 * database, and answers -3 from "db_exec" when its server connection is
 * gone (it never reconnects by itself).
 *
 * CONFIG words, blank-separated, shape its answers for the tests:
 *   charset=N       the character code "db_init" reports (default 32);
 *                   0 makes the session speak latin1, else utf8mb4
 *   claimrows=N     "db_exec" claims N rows whatever it carries
 *   claimfields=N   ... and N fields per row
 *   keeprows=N      ... but carries at most N rows
 *   keepfields=N    ... of at most N fields each
 * dbplugin_count(name) reports how often a call was made.
 *
 * Built twice: DBPLUGIN_MINIMAL leaves out "db_appendquoted",
 * "db_appendsql" and "db_appendid".
 */
#include <mysql.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dbplugin.h"
#include "plugin.h"
#include "pluginabi.h"
#include "yrp.h"

typedef struct settings {
  int charset;
  int claimrows, claimfields, keeprows, keepfields;
} settings;

static _Atomic int counts[8];
enum { C_INIT, C_CLOSE, C_EXEC, C_QUOTED, C_SQL, C_ID, C_GONE };

/* The open sessions: what the daemon did not close (it may stop the
 * plugin before its databases) is closed with the configuration. */
#define MAX_SESSIONS 256
static MYSQL *sessions[MAX_SESSIONS];
static pthread_mutex_t sessions_lock = PTHREAD_MUTEX_INITIALIZER;

static void remember(MYSQL *mysql, int add)
{
  pthread_mutex_lock(&sessions_lock);
  for (int i = 0; i < MAX_SESSIONS; i++) {
    if (add && sessions[i] == NULL) {
      sessions[i] = mysql;
      break;
    }
    if (!add && sessions[i] == mysql) {
      sessions[i] = NULL;
      break;
    }
  }
  pthread_mutex_unlock(&sessions_lock);
}

static const char *slot(pluginrequest_t *request, int n)
{
  const char *s = (const char *)pbuf_getat(request->strings, n);
  return s != NULL && s[0] != '\0' ? s : NULL;
}

static void fail_with(pluginresponse_t *response, MYSQL *mysql)
{
  response->errorcode = (int)mysql_errno(mysql);
  response->errormessage = strdup(mysql_error(mysql));
}

void *create_config(char *name, char *configstr)
{
  (void)name;
  settings *s = calloc(1, sizeof *s);
  s->charset = 32;
  s->claimrows = s->claimfields = s->keeprows = s->keepfields = -1;
  char *copy = strdup(configstr != NULL ? configstr : "");
  for (char *save = NULL, *w = strtok_r(copy, " ,", &save); w != NULL; w = strtok_r(NULL, " ,", &save)) {
    int v = 0;
    if (sscanf(w, "charset=%d", &v) == 1)
      s->charset = v;
    else if (sscanf(w, "claimrows=%d", &v) == 1)
      s->claimrows = v;
    else if (sscanf(w, "claimfields=%d", &v) == 1)
      s->claimfields = v;
    else if (sscanf(w, "keeprows=%d", &v) == 1)
      s->keeprows = v;
    else if (sscanf(w, "keepfields=%d", &v) == 1)
      s->keepfields = v;
  }
  free(copy);
  return s;
}

void destroy_config(void *object)
{
  pthread_mutex_lock(&sessions_lock);
  for (int i = 0; i < MAX_SESSIONS; i++) {
    if (sessions[i] != NULL)
      mysql_close(sessions[i]);
    sessions[i] = NULL;
  }
  pthread_mutex_unlock(&sessions_lock);
  free(object);
}

int db_init(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  settings *s = config;
  counts[C_INIT]++;
  MYSQL *mysql = mysql_init(NULL);
  if (mysql == NULL)
    return 1;
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, s->charset == 0 ? "latin1" : "utf8mb4");
  if (mysql_real_connect(mysql, slot(request, DB_PLUGIN_HOST), slot(request, DB_PLUGIN_USERNAME),
                         slot(request, DB_PLUGIN_PASSWORD), slot(request, DB_PLUGIN_DBNAME),
                         (unsigned)request->value1, NULL, 0) == NULL) {
    fail_with(response, mysql);
    mysql_close(mysql);
    return 1;
  }
  remember(mysql, 1);
  response->handle = mysql;
  response->value1 = s->charset;
  return 0;
}

int db_close(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  (void)config;
  (void)response;
  counts[C_CLOSE]++;
  if (request->handle != NULL) {
    remember(request->handle, 0);
    mysql_close(request->handle);
  }
  return 0;
}

int db_exec(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  settings *s = config;
  MYSQL *mysql = request->handle;
  counts[C_EXEC]++;
  if (mysql == NULL)
    return 1;
  if (mysql_real_query(mysql, vbuf_tostring(&request->vbuf), (unsigned long)vbuf_length(&request->vbuf)) != 0) {
    unsigned e = mysql_errno(mysql);
    fail_with(response, mysql);
    if (e == 2006 || e == 2013 || e == 4031 || e == 1927) {
      counts[C_GONE]++;
      return DB_PLUGIN_RESULT_RECONNECT;
    }
    return (int)e;
  }
  unsigned nfields = mysql_field_count(mysql);
  if (nfields == 0) {
    response->value3 = (int)mysql_insert_id(mysql);
    return 0;
  }
  MYSQL_RES *rs = mysql_store_result(mysql);
  if (rs == NULL) {
    fail_with(response, mysql);
    return 1;
  }
  int nrows = (int)mysql_num_rows(rs);
  int carry_rows = s->keeprows >= 0 && s->keeprows < nrows ? s->keeprows : nrows;
  int carry_fields = s->keepfields >= 0 && s->keepfields < (int)nfields ? s->keepfields : (int)nfields;
  response->value1 = s->claimrows >= 0 ? s->claimrows : nrows;
  response->value2 = s->claimfields >= 0 ? s->claimfields : (int)nfields;
  MYSQL_FIELD *fields = mysql_fetch_fields(rs);
  response->data2 = pbuf_create((int)nfields, 0, NULL);
  for (unsigned f = 0; f < nfields; f++)
    pbuf_append(response->data2, strdup(fields[f].name));
  response->data = pbuf_create(carry_rows > 0 ? carry_rows : 1, 0, db_row_free);
  for (int r = 0; r < carry_rows; r++) {
    MYSQL_ROW row = mysql_fetch_row(rs);
    unsigned long *lengths = mysql_fetch_lengths(rs);
    db_row_t *out = db_row_create();
    for (int f = 0; f < carry_fields; f++)
      pbuf_append(out->fields, row[f] != NULL ? vbuf_createbuf2(row[f], (int)lengths[f]) : NULL);
    pbuf_append(response->data, out);
  }
  mysql_free_result(rs);
  return 0;
}

#ifndef DBPLUGIN_MINIMAL
int db_appendquoted(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  (void)config;
  counts[C_QUOTED]++;
  const yrp_option_t *o = request->option;
  char text[64];
  switch (request->value1) {
  case YRP_TYPE_INT:
    snprintf(text, sizeof text, "%d", o->u.value);
    vbuf_append(&response->text, text);
    return 0;
  case YRP_TYPE_INT64:
    snprintf(text, sizeof text, "%lld", (long long)o->u.value64);
    vbuf_append(&response->text, text);
    return 0;
  case YRP_TYPE_TIME: {
    time_t t = (time_t)o->u.tm;
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(text, sizeof text, "'%Y-%m-%d %H:%M:%S'", &tm);
    vbuf_append(&response->text, text);
    return 0;
  }
  case YRP_TYPE_STRING: {
    int len = vbuf_length(&o->vbuf);
    char *escaped = malloc((size_t)len * 2 + 1);
    unsigned long n = mysql_real_escape_string(request->handle, escaped, vbuf_tostring(&o->vbuf), (unsigned long)len);
    vbuf_appendbyte(&response->text, '\'');
    vbuf_append2(&response->text, escaped, (int)n);
    vbuf_appendbyte(&response->text, '\'');
    free(escaped);
    return 0;
  }
  default:
    return 1;
  }
}

int db_appendsql(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  (void)config;
  static const char *const words[] = {NULL, "DESC", "TIMESTAMP", "CHAR VARYING"};
  counts[C_SQL]++;
  if (request->value1 < 1 || request->value1 > 3)
    return 1;
  vbuf_append(&response->text, words[request->value1]);
  return 0;
}

int db_appendid(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  (void)config;
  counts[C_ID]++;
  const char *table = slot(request, DB_PLUGIN_TABLE);
  vbuf_append(&response->text, table != NULL ? table : "");
  vbuf_append(&response->text, "_id");
  return 0;
}
#endif

/* Calls made so far: "init", "close", "exec", "quoted", "sql", "id", and
 * "gone" (answers -3); -1 for another name. */
int dbplugin_count(const char *what)
{
  static const char *const names[] = {"init", "close", "exec", "quoted", "sql", "id", "gone"};
  for (int i = 0; i < 7; i++)
    if (strcmp(what, names[i]) == 0)
      return counts[i];
  return -1;
}
