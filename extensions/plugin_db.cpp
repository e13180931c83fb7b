/*
 * plugin_db.cpp - database profiles served by a plugin.
 *
 * A DB section with PLUGIN gets these six driver entry points instead of
 * its type's driver: each turns one operation into a numbered plugin call
 * (20 "db_init" to 25 "db_appendid") made through the plugin's call queue,
 * and reads the answer back. A pooled connection keeps the plugin's
 * connection handle in its db_plugin_t.
 *
 * What an answer says is checked against what it carries: a statement's
 * rows and fields are read only as far as the answer holds them, and a
 * value the plugin cannot quote is quoted by the profile itself, so a
 * statement never goes out with a value left out.
 *
 * The plugin record is looked up by name before every call instead of
 * trusting the pointer kept at "db_init": at shutdown the plugins are
 * freed before the last statements of the databases run, and a lookup
 * then finds nothing where the pointer would reach freed memory.
 *
 * Calls wait on the calling thread; a pooled connection is used by one
 * thread at a time, so the db_plugin_t needs no lock of its own.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dbplugin.h"
#include "dbprofile.h"
#include "plugin.h"
#include "xlog.h"
#include "xstring.h"

namespace {

/* MariaDB's limit of columns per table: more claimed fields are a fault. */
constexpr int max_fields = 4096;

const char *profile_name(const DBH *dbh)
{
  return dbh != nullptr && dbh->profile != nullptr && dbh->profile->name != nullptr ? dbh->profile->name : "";
}

db_plugin_t *session_of(DBH *dbh)
{
  return dbh != nullptr ? static_cast<db_plugin_t *>(dbh->dbh) : nullptr;
}

/* The plugin record of the profile while it is still registered. */
http_pluginconfig_t *live_plugin(DBH *dbh)
{
  if (dbh == nullptr || dbh->profile == nullptr || dbh->profile->pluginname == nullptr)
    return nullptr;
  return plugin_find(dbh->profile->pluginname);
}

char *copy_or_null(const char *text)
{
  return text != nullptr && text[0] != '\0' ? xstrdup(text) : nullptr;
}

int port_number(const vbuf_t *port)
{
  const char *text = vbuf_notnull(port);
  errno = 0;
  char *end = nullptr;
  long n = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < 0 || n > INT_MAX)
    return 0;
  return static_cast<int>(n);
}

const char *answer_text(const pluginresponse_t *response)
{
  return response != nullptr && response->errormessage != nullptr ? response->errormessage : "";
}

/* Converts the carried rows of an answer into a result set of nrows rows
 * of nfields values each; what the answer does not carry stays NULL. */
void copy_rows(DBH *dbh, dbresult_t *result, const pbuf_t *data, int charset)
{
  int from = 0;
  dbprofile_lock(dbh->profile);
  from = dbh->profile->charset;
  dbprofile_unlock(dbh->profile);
  result->rows = static_cast<dbrow_t *>(kjo_calloc(result->nrows, sizeof(dbrow_t)));
  bool short_rows = false;
  for (int r = 0; r < result->nrows; r++) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: copy row %d\n", __func__, r);
    dbrow_t row = static_cast<dbrow_t>(kjo_calloc(result->nfields > 0 ? result->nfields : 1, sizeof(vbuf_t *)));
    result->rows[r] = row;
    const auto *src = static_cast<const db_row_t *>(pbuf_getat(data, r));
    const pbuf_t *fields = src != nullptr ? src->fields : nullptr;
    if (pbuf_size(fields) < result->nfields)
      short_rows = true;
    for (int f = 0; f < result->nfields && f < pbuf_size(fields); f++) {
      const auto *v = static_cast<const vbuf_t *>(pbuf_getat(fields, f));
      if (v == nullptr || vbuf_length(v) <= 0)
        continue;
      xlog(XF_GENERAL + XL_DEBUG2, "%s: row %d field %d has length %d: %.*s\n", __func__, r, f, vbuf_length(v),
           vbuf_length(v), vbuf_tostring(v));
      row[f] = xstrcharset(vbuf_tostring(v), vbuf_length(v), from, charset);
    }
  }
  if (short_rows)
    xlog(XF_GENERAL + XL_WARNING, "%s: %s answer carries fewer than %d fields in a row, the rest read as NULL\n",
         __func__, profile_name(dbh), result->nfields);
}

/* The result set of a successful "db_exec" answer; the column names are
 * taken over from it. */
dbresult_t *result_of(DBH *dbh, pluginresponse_t *response, int charset)
{
  dbresult_t *result = dbresult_create();
  int carried = pbuf_size(response->data);
  int nrows = response->value1 < 0 ? 0 : response->value1;
  int nfields = response->value2 < 0 ? 0 : response->value2;
  if (nrows > carried) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s answer claims %d rows but carries %d\n", __func__, profile_name(dbh), nrows,
         carried);
    nrows = carried;
  }
  if (nfields > max_fields) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s answer claims %d fields, more than %d\n", __func__, profile_name(dbh),
         nfields, max_fields);
    nfields = max_fields;
  }
  result->nrows = nrows;
  result->nfields = nfields;
  result->lastid = response->value3;
  result->colnames = response->data2;
  response->data2 = nullptr;
  if (nrows > 0)
    copy_rows(dbh, result, response->data, charset);
  return result;
}

/* One call with the connection's handle; the call result, the answer in
 * *response (NULL when none came). */
int call(DBH *dbh, http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response)
{
  if (db_plugin_t *session = session_of(dbh))
    request->handle = session->handle;
  return plugin_call(config, request, response);
}

} // namespace

extern "C" {

db_row_t *db_row_create(void)
{
  auto *row = static_cast<db_row_t *>(kjo_calloc(1, sizeof(db_row_t)));
  row->fields = pbuf_create(8, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  return row;
}

void db_row_free(void *ptr)
{
  auto *row = static_cast<db_row_t *>(ptr);
  if (row == nullptr)
    return;
  pbuf_free(row->fields);
  kjo_free(row);
}

pluginrequest_t *db_plugin_initrequest(DBH *dbh, int function)
{
  pluginrequest_t *request = pluginrequest_create();
  request->function = function;
  request->strings = pbuf_create(5, 0, nullptr);
  if (dbh == nullptr || dbh->profile == nullptr)
    return request;
  dbprofile_t *profile = dbh->profile;
  dbprofile_lock(profile);
  pbuf_append(request->strings, copy_or_null(profile->host));
  pbuf_append(request->strings, copy_or_null(profile->dbname));
  pbuf_append(request->strings, copy_or_null(profile->username));
  pbuf_append(request->strings, copy_or_null(profile->password));
  request->value1 = port_number(&profile->port);
  dbprofile_unlock(profile);
  return request;
}

int db_plugin_init(DBH *dbh)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  if (dbh == nullptr || dbh->profile == nullptr)
    return -1;
  dbprofile_t *profile = dbh->profile;
  if (profile->pluginname == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: DB %s missing plugin name\n", __func__, profile_name(dbh));
    return -1;
  }
  // A connection opened again keeps no session of its previous life.
  if (session_of(dbh) != nullptr)
    db_plugin_close(dbh);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s connecting to plugin %s\n", __func__, profile_name(dbh), profile->pluginname);
  http_pluginconfig_t *config = live_plugin(dbh);
  if (config == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: DB %s can't find plugin %s\n", __func__, profile_name(dbh), profile->pluginname);
    return -1;
  }
  pluginrequest_t *request = db_plugin_initrequest(dbh, PLUGIN_CALL_DB_INIT);
  // The password is never logged, only whether there is one.
  dbprofile_lock(profile);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Connecting to %s@%s:%s, %s/%s\n", __func__, xgetnotnull(profile->dbname),
       xgetnotnull(profile->host), vbuf_notnull(&profile->port), xgetnotnull(profile->username),
       profile->password != nullptr && profile->password[0] != '\0' ? "***" : "");
  dbprofile_unlock(profile);
  pluginresponse_t *response = nullptr;
  int rc = plugin_call(config, request, &response);
  if (response == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not call init function for DB profile %s, result=%d\n", __func__,
         profile_name(dbh), rc);
    return -1;
  }
  if (response->result != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: DB profile %s could not be opened, rc=%d, errno=%d, error=%s\n", __func__,
         profile_name(dbh), rc, response->errorcode, answer_text(response));
    pluginresponse_free(response);
    return -1;
  }
  auto *session = static_cast<db_plugin_t *>(kjo_calloc(1, sizeof(db_plugin_t)));
  session->plugin = config->queue;
  session->handle = response->handle;
  session->pluginconfig = config;
  dbh->dbh = session;
  dbprofile_lock(profile);
  profile->charset = response->value1 != 0 ? response->value1 : 3;
  dbprofile_unlock(profile);
  pluginresponse_free(response);
  return 0;
}

void db_plugin_close(DBH *dbh)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  db_plugin_t *session = session_of(dbh);
  if (session == nullptr)
    return;
  if (http_pluginconfig_t *config = live_plugin(dbh)) {
    pluginresponse_t *response = nullptr;
    int rc = call(dbh, config, db_plugin_initrequest(dbh, PLUGIN_CALL_DB_CLOSE), &response);
    xlog(XF_GENERAL + XL_DEBUG, "%s: close DB %s returned %d, status %d\n", __func__, profile_name(dbh), rc,
         response != nullptr ? response->result : -1);
    pluginresponse_free(response);
  }
  kjo_free(session);
  dbh->dbh = nullptr;
}

int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  int dummy = 0;
  if (err == nullptr)
    err = &dummy;
  if (dbh == nullptr || sql == nullptr)
    return -1;
  dbh->dbresult = nullptr;
  if (session_of(dbh) == nullptr)
    return -1;
  if (session_of(dbh)->handle == nullptr) {
    db_plugin_close(dbh);
    int rc = db_plugin_init(dbh);
    if (rc != 0)
      return rc;
  }
  pluginresponse_t *response = nullptr;
  int rc = 0;
  for (int attempt = 0;; attempt++) {
    http_pluginconfig_t *config = live_plugin(dbh);
    if (config == nullptr) {
      xlog(XF_GENERAL + XL_ERROR, "%s: DB %s can't find plugin %s\n", __func__, profile_name(dbh),
           dbh->profile->pluginname);
      return -1;
    }
    pluginrequest_t *request = db_plugin_initrequest(dbh, PLUGIN_CALL_DB_EXEC);
    vbuf_appendbuf(&request->vbuf, sql);
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s run %s\n", __func__, profile_name(dbh), vbuf_notnull(sql));
    rc = call(dbh, config, request, &response);
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s exec `%s' returned %d, status %d, err %d: %s\n", __func__, profile_name(dbh),
         vbuf_notnull(sql), rc, response != nullptr ? response->result : -1,
         response != nullptr ? response->errorcode : 0, answer_text(response));
    if (rc != DB_PLUGIN_RESULT_RECONNECT || attempt > 0)
      break;
    // The plugin lost its server connection: one new session, one repeat.
    pluginresponse_free(response);
    response = nullptr;
    db_plugin_close(dbh);
    int init = db_plugin_init(dbh);
    if (init != 0)
      return init;
  }
  if (response == nullptr) {
    // A plugin without "db_exec" answers nothing: that is no success.
    xlog(XF_GENERAL + XL_ERROR, "%s: %s no answer to `%s', result %d\n", __func__, profile_name(dbh),
         vbuf_notnull(sql), rc);
    *err = rc;
    return rc != 0 ? rc : -1;
  }
  *err = response->result;
  if (rc == 0) {
    if (response->handle != nullptr)
      session_of(dbh)->handle = response->handle;
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s returned %d, status %d, %d rows with %d cols\n", __func__, profile_name(dbh),
         rc, response->result, response->value1, response->value2);
    dbh->dbresult = result_of(dbh, response, charset);
  }
  pluginresponse_free(response);
  return rc;
}

void db_plugin_appendquoted(DBH *dbh, vbuf_t *vbuf, const yrp_option_t *option, int valuetype)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  if (vbuf == nullptr)
    return;
  http_pluginconfig_t *config = session_of(dbh) != nullptr ? live_plugin(dbh) : nullptr;
  pluginresponse_t *response = nullptr;
  int rc = -1;
  if (config != nullptr && pluginconfig_have(config, PLUGIN_CALL_DB_APPENDQUOTED)) {
    pluginrequest_t *request = db_plugin_initrequest(dbh, PLUGIN_CALL_DB_APPENDQUOTED);
    request->option = const_cast<yrp_option_t *>(option);
    request->value1 = valuetype;
    rc = call(dbh, config, request, &response);
  }
  // Without the plugin's quoting the profile quotes: the value is never
  // left out of the statement.
  if (rc == 0 && response != nullptr)
    vbuf_appendbuf(vbuf, &response->text);
  else
    db_append_quoted_option(vbuf, option, valuetype);
  pluginresponse_free(response);
}

int db_plugin_appendsql(DBH *dbh, vbuf_t *vbuf, int word)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  http_pluginconfig_t *config = session_of(dbh) != nullptr ? live_plugin(dbh) : nullptr;
  if (vbuf == nullptr || config == nullptr || !pluginconfig_have(config, PLUGIN_CALL_DB_APPENDSQL))
    return 0;
  pluginrequest_t *request = db_plugin_initrequest(dbh, PLUGIN_CALL_DB_APPENDSQL);
  request->value1 = word;
  pluginresponse_t *response = nullptr;
  int rc = call(dbh, config, request, &response);
  int handled = rc == 0 && response != nullptr ? 1 : 0;
  if (handled)
    vbuf_appendbuf(vbuf, &response->text);
  pluginresponse_free(response);
  return handled;
}

void db_plugin_appendid(DBH *dbh, vbuf_t *vbuf, const char *table)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  http_pluginconfig_t *config = session_of(dbh) != nullptr ? live_plugin(dbh) : nullptr;
  if (vbuf == nullptr || config == nullptr || !pluginconfig_have(config, PLUGIN_CALL_DB_APPENDID))
    return;
  db_appendtablename(vbuf, nullptr);
  pluginrequest_t *request = db_plugin_initrequest(dbh, PLUGIN_CALL_DB_APPENDID);
  pbuf_append(request->strings, copy_or_null(table));
  pluginresponse_t *response = nullptr;
  int rc = call(dbh, config, request, &response);
  if (rc == 0 && response != nullptr)
    vbuf_appendbuf(vbuf, &response->text);
  pluginresponse_free(response);
}

void db_plugin_register(dbprofile_t *profile)
{
  if (profile == nullptr)
    return;
  profile->func_init = db_plugin_init;
  profile->func_close = db_plugin_close;
  profile->func_exec = db_plugin_exec;
  profile->func_appendquoted = db_plugin_appendquoted;
  profile->func_appendsql = db_plugin_appendsql;
  profile->func_appendid = db_plugin_appendid;
}

} // extern "C"
