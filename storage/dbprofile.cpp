/*
 * dbprofile.cpp - SQL database profiles, their connection pools, result
 * sets and the helpers that build statement text.
 *
 * One profile per DB section lives from db_createall (start-up) to
 * db_destroy (shutdown); a refresh changes its reloadable fields in place
 * and flags every connection, so that the driver reopens it with the new
 * settings on its next use. Connections are made by the pool on demand and
 * stay in the pool also when their first open failed: such a connection
 * tries to reopen before each statement.
 *
 * Every statement and a summary of its result go to the profile's own log
 * file ("db." and the profile's name). The rows of a result are written
 * only when the global level is DEBUG or higher, and the values of columns
 * whose name says they hold a password are masked.
 *
 * A refresh that meets a new DB section adds its profile while other
 * threads look profiles up, so the list of profiles is read and changed
 * only under `dbs_lock`; a profile itself stays until db_destroy.
 *
 * Lock order: the pool registry's lock, a pool's lock (connections are
 * opened under it), then the profile's lock. `dbs_lock` is taken alone.
 */
#include "dbprofile.h"

#include <strings.h>

#include <string>
#include <vector>

#include "dynconf3.h"
#include "pool.h"
#include "scoped.h"
#include "service.h"
#include "url.h"
#include "xlog.h"
#include "xstring.h"

namespace {
mutex_t dbs_lock = MUTEX_INITIALIZER;
pbuf_t *dbs = nullptr; /* the profiles */
} // namespace
pbuf_t *registrars = nullptr;
vbuf_t tableprefix = {0, 0, 0, 0, 0, nullptr, {0}};
dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;

namespace {

char *text_or_null(const vbuf_t *v)
{
  return vbuf_length(v) > 0 ? xstrdup(vbuf_tostring(v)) : nullptr;
}

/* The section's text for key, as a heap copy, or NULL when empty. */
char *section_text(conf_section_t *section, conf_name_t key)
{
  vbuf_t *v = nullptr;
  dynconf3_section_get_string_value(section, key, &v);
  char *out = text_or_null(v);
  vbuf_destroy(v);
  return out;
}

void replace_field(char **field, char *value)
{
  kjo_free(*field);
  *field = value;
}

void url_free_element(void *url)
{
  url_free(static_cast<url_t *>(url));
}

db_registrar_entry_t *find_registrar(const char *dbtype)
{
  if (dbtype == nullptr || *dbtype == '\0')
    return nullptr;
  for (int i = 0; i < pbuf_size(registrars); i++) {
    auto *entry = static_cast<db_registrar_entry_t *>(pbuf_getat(registrars, i));
    if (entry != nullptr && entry->dbtype != nullptr && strcmp(entry->dbtype, dbtype) == 0)
      return entry;
  }
  return nullptr;
}

/* The name of a profile's connection pool. Pools are registered by name
 * process-wide, so the prefix keeps a profile from replacing the pool of a
 * service or plugin that happens to share its name. */
std::string pool_name(const dbprofile_t *profile)
{
  return std::string("db.") + (profile->name != nullptr ? profile->name : "");
}

/* Sets the fields a refresh may change; called with the profile lock held. */
void dbprofile_set_reloadable_fields(dbprofile_t *profile, conf_section_t *section)
{
  pbuf_free(profile->addresses);
  profile->addresses = pbuf_create(4, 0, url_free_element);
  replace_field(&profile->host, section_text(section, CONF_DB_HOST));
  replace_field(&profile->dbname, section_text(section, CONF_DB_DBNAME));
  replace_field(&profile->username, section_text(section, CONF_DB_USERNAME));
  replace_field(&profile->password, section_text(section, CONF_DB_PASSWORD));
  replace_field(&profile->socket, section_text(section, CONF_DB_SOCKET));
  replace_field(&profile->credit_service_name, section_text(section, CONF_DB_CREDIT_SERVICE));
  replace_field(&profile->ssl_cafile, section_text(section, CONF_DB_SSL_CAFILE));
  profile->ssl = dynconf3_section_get_long_value(section, CONF_DB_SSL, 0) != 0 ? 1 : 0;
  int found = 0;
  long verify = dynconf3_section_get_long_value_or_empty(section, CONF_DB_SSL_VERIFY, 1, &found);
  profile->ssl_verify = found ? (verify != 0 ? 1 : 0) : -1;
  vbuf_init(&profile->port);
  vbuf_appendint(&profile->port, dynconf3_section_get_long_value(section, CONF_DB_PORT, 3306));

  if (profile->host != nullptr) {
    std::string text;
    /* A bare IPv6 address needs its brackets to be told from the port. */
    if (strchr(profile->host, ':') != nullptr && profile->host[0] != '[')
      text = std::string("[") + profile->host + "]";
    else
      text = profile->host;
    text += ":";
    text += vbuf_tostring(&profile->port);
    url_t *url = url_create(text.c_str());
    if (url != nullptr)
      pbuf_append(profile->addresses, url);
  }
  pbuf_t *texts = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  dynconf3_section_append_pbuf(section, CONF_DB_ADDRESS, CONF_TYPE_STRING, texts);
  for (int i = 0; i < pbuf_size(texts); i++) {
    auto *v = static_cast<vbuf_t *>(pbuf_getat(texts, i));
    url_t *url = v != nullptr ? url_create(vbuf_tostring(v)) : nullptr;
    if (url != nullptr)
      pbuf_append(profile->addresses, url);
  }
  pbuf_free(texts);

  url_t *first = static_cast<url_t *>(pbuf_getat(profile->addresses, 0));
  if (profile->host == nullptr && first != nullptr) {
    url_t *src = first;
    if (pbuf_size(first->alternatives) > 0 && pbuf_getat(first->alternatives, 0) != nullptr)
      src = static_cast<url_t *>(pbuf_getat(first->alternatives, 0));
    replace_field(&profile->host, text_or_null(&src->host));
    vbuf_init(&profile->port);
    vbuf_appendbuf(&profile->port, &src->port);
    if (vbuf_length(&src->username) > 0)
      replace_field(&profile->username, text_or_null(&src->username));
    if (vbuf_length(&src->password) > 0)
      replace_field(&profile->password, text_or_null(&src->password));
    const char *path = vbuf_notnull(&src->path);
    if (*path == '/')
      path++;
    if (*path != '\0')
      replace_field(&profile->dbname, xstrdup(path));
  }
}

struct createall_state {
  int status;
  int count;
};

void db_registerprofile(dbprofile_t *profile, const db_registrar_entry_t *entry)
{
  profile->type = static_cast<db_type_t>(entry->type);
  if (profile->pluginname != nullptr)
    db_plugin_register(profile);
  else if (entry->registrar != nullptr)
    entry->registrar(profile);
  mutex_guard guard(&dbs_lock);
  pbuf_append(dbs, profile);
}

/* Makes the profile of one DB section; 0, or -1 for an unusable type. */
int db_createone(const char *name, conf_section_t *section)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: profile `%s'\n", __func__, name);
  int instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1));
  if (instances <= 0) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: No instances for %s, skipping...\n", __func__, name);
    return 0;
  }
  char *plugin = section_text(section, CONF_DB_PLUGIN);
  char *type = section_text(section, CONF_DB_TYPE);
  if (plugin == nullptr && type == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Missing database type for profile %s\n", __func__, name);
    return -1;
  }
  db_registrar_entry_t *entry = find_registrar(type);
  if (entry == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Unrecognized database type `%s' for profile `%s'\n", __func__,
         xgetnotnull(type), name);
    kjo_free(plugin);
    kjo_free(type);
    return -1;
  }

  auto *profile = static_cast<dbprofile_t *>(kjo_calloc(1, sizeof(dbprofile_t)));
  profile->instances = instances;
  profile->dbtype = type;
  profile->name = xstrdup(name);
  profile->lock = mutex_create2(__func__);
  profile->ssl_verify = -1;
  vbuf_init0(&profile->port);
  mutex_lock(profile->lock);
  dbprofile_set_reloadable_fields(profile, section);
  profile->pluginname = plugin;
  mutex_unlock(profile->lock);
  // The pool is made after the profile's lock is let go: the pool
  // registry's lock comes before a pool's lock, and a pool opens its
  // connections, which take the profile's lock, under its own. Nobody else
  // sees the profile before it is registered below.
  profile->dbhs = pool_create(pool_name(profile).c_str(), instances, dbh_create, profile, dbh_free);
  db_registerprofile(profile, entry);
  return 0;
}

void createall_cb(const char *name, conf_section_t *section, void *arg)
{
  auto *state = static_cast<createall_state *>(arg);
  if (db_createone(name, section) != 0)
    state->status = -1;
  else
    state->count++;
}

void db_reload_one(const char *name, conf_section_t *section, void *arg)
{
  (void)arg;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter for profile `%s'\n", __func__, name);
  dbprofile_t *profile = db_findprofile(name);
  xlog(XF_GENERAL + XL_DEBUG, "%s: current profile `%s' at %p\n", __func__, name, static_cast<void *>(profile));
  if (profile == nullptr) {
    if (dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1) > 0)
      db_createone(name, section);
    return;
  }
  profile->instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1));
  xlog(XF_GENERAL + XL_DEBUG, "%s: profile %s now has %d instances\n", __func__, name, profile->instances);
  mutex_lock(profile->lock);
  dbprofile_set_reloadable_fields(profile, section);
  mutex_unlock(profile->lock);
  dbprofile_foreach_instance(profile, dbh_flag_reload, nullptr);
}

/* Whether a result column holds a password, whose value the log masks. */
bool is_secret_column(const char *name)
{
  if (name == nullptr)
    return false;
  std::string lower;
  for (const char *p = name; *p != '\0'; p++)
    lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*p))));
  return lower.find("password") != std::string::npos || lower.find("passwd") != std::string::npos;
}

void append_entry(std::string &out, const char *key, const std::string &value)
{
  out += " \"";
  out += key;
  out += "\": \"";
  out += value;
  out += "\"";
}

/* The summary line of a result for the profile's log. */
std::string result_summary(const dbresult_t *r)
{
  const bool multiline = r->nrows > 0 || r->lastid > 0;
  const char *sep = multiline ? "\n" : " ";
  std::string out = "result: {";
  out += sep;
  append_entry(out, "returncode", std::to_string(r->err));
  if (r->lastid > 0) {
    out += sep;
    append_entry(out, "insertid", std::to_string(r->lastid));
  }
  if (r->nrows > 0) {
    out += ",\n";
    append_entry(out, "nrows", std::to_string(r->nrows));
    /* Row values may be personal or secret: only debug logs carry them. */
    if (xloglevel >= XL_DEBUG) {
      out += ",\n \"rows\": [";
      for (int i = 0; i < r->nrows; i++) {
        if (i > 0)
          out += ",";
        out += "\n  {";
        dbrow_t row = r->rows != nullptr ? r->rows[i] : nullptr;
        bool firstcol = true;
        for (int c = 0; c < r->nfields; c++) {
          const char *colname = static_cast<const char *>(pbuf_getat(r->colnames, c));
          if (colname == nullptr)
            continue;
          if (!firstcol)
            out += ",";
          firstcol = false;
          out += "\n   \"";
          out += colname;
          out += "\": \"";
          const vbuf_t *v = row != nullptr ? row[c] : nullptr;
          if (v != nullptr && is_secret_column(colname)) {
            out += "***";
          } else if (v != nullptr) {
            const char *p = vbuf_tostring(v);
            for (int k = 0; k < vbuf_length(v); k++) {
              if (p[k] == '\\' || p[k] == '"')
                out += '\\';
              out += p[k];
            }
          }
          out += "\"";
        }
        out += "\n  }";
      }
      out += "\n ]";
    }
  }
  out += sep;
  out += "}";
  return out;
}

void db_log(const DBH *dbh, const char *text)
{
  const dbprofile_t *profile = dbh->profile;
  xlog_cb3(nullptr, nullptr, profile->name, nullptr, XF_DB + XL_INFO, "(%s,%d) %s\n", profile->name,
           dbh->instance, text);
}

} // namespace

/* --- life cycle ------------------------------------------------------------ */

void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar)
{
  if (registrars == nullptr)
    registrars = pbuf_create(4, 0, nullptr);
  auto *entry = static_cast<db_registrar_entry_t *>(kjo_calloc(1, sizeof(db_registrar_entry_t)));
  entry->type = type;
  entry->dbtype = dbtype;
  entry->registrar = registrar;
  pbuf_append(registrars, entry);
}

void db_clear_registrars(void)
{
  for (int i = 0; i < pbuf_size(registrars); i++) {
    auto *entry = static_cast<db_registrar_entry_t *>(pbuf_getat(registrars, i));
    if (entry != nullptr && entry->registrar != nullptr)
      entry->registrar(nullptr);
  }
  pbuf_free(registrars);
  registrars = nullptr;
}

int db_createall(dynconf3_t *conf)
{
  vbuf_t *prefix = nullptr;
  dynconf3_get_string_value(conf, CONF_TABLE_PREFIX, &prefix);
  vbuf_init(&tableprefix);
  vbuf_appendbuf(&tableprefix, prefix);
  vbuf_destroy(prefix);
  pbuf_t *old = nullptr;
  {
    mutex_guard guard(&dbs_lock);
    old = dbs;
    dbs = pbuf_create(8, 0, dbprofile_free);
  }
  pbuf_free(old);
  createall_state state{0, 0};
  dynconf3_foreach_section(conf, CONF_SECTION_DB, createall_cb, &state);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: registered %d database profiles\n", __func__, state.count);
  return state.status;
}

void db_reloadall(dynconf3_t *conf)
{
  {
    mutex_guard guard(&dbs_lock);
    if (dbs == nullptr)
      dbs = pbuf_create(8, 0, dbprofile_free);
  }
  dynconf3_foreach_section(conf, CONF_SECTION_DB, db_reload_one, nullptr);
}

void dbprofile_free(void *arg)
{
  auto *profile = static_cast<dbprofile_t *>(arg);
  if (profile == nullptr)
    return;
  /* The pool closes the connections it holds through dbh_free, which
   * still needs the profile. */
  if (profile->dbhs != nullptr)
    pools_remove(pool_name(profile).c_str());
  profile->dbhs = nullptr;
  if (globalprofile == profile)
    globalprofile = nullptr;
  kjo_free(profile->dbtype);
  kjo_free(profile->name);
  kjo_free(profile->host);
  kjo_free(profile->dbname);
  kjo_free(profile->username);
  kjo_free(profile->password);
  kjo_free(profile->socket);
  kjo_free(profile->pluginname);
  kjo_free(profile->replicaname);
  kjo_free(profile->credit_service_name);
  kjo_free(profile->ssl_cafile);
  pbuf_free(profile->addresses);
  vbuf_freeptr(&profile->port);
  mutex_destroy(profile->lock);
  kjo_free(profile);
}

void db_destroy(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  pbuf_t *old = nullptr;
  {
    mutex_guard guard(&dbs_lock);
    old = dbs;
    dbs = nullptr;
  }
  pbuf_free(old);
  globalprofile = nullptr;
  vbuf_freeptr(&tableprefix);
  vbuf_init0(&tableprefix);
  xlog(XF_GENERAL + XL_DEBUG, "%s: exit\n", __func__);
}

dbprofile_t *db_findprofile(const char *name)
{
  if (name == nullptr)
    return nullptr;
  mutex_guard guard(&dbs_lock);
  for (int i = 0; i < pbuf_size(dbs); i++) {
    auto *profile = static_cast<dbprofile_t *>(pbuf_getat(dbs, i));
    if (profile != nullptr && profile->name != nullptr && strcmp(profile->name, name) == 0)
      return profile;
  }
  return nullptr;
}

void db_foreachprofile(db_profile_func_t func, void *arg)
{
  if (func == nullptr)
    return;
  // The callback runs without the lock: it may look profiles up itself.
  std::vector<dbprofile_t *> profiles;
  {
    mutex_guard guard(&dbs_lock);
    for (int i = 0; i < pbuf_size(dbs); i++)
      if (auto *profile = static_cast<dbprofile_t *>(pbuf_getat(dbs, i)); profile != nullptr)
        profiles.push_back(profile);
  }
  for (dbprofile_t *profile : profiles)
    func(profile, arg);
}

void dbprofile_foreach_instance(dbprofile_t *profile, db_instance_func_t func, void *arg)
{
  if (profile == nullptr || func == nullptr)
    return;
  pool_signal(profile->dbhs, func, arg);
}

void dbprofile_lock(dbprofile_t *profile)
{
  if (profile != nullptr)
    mutex_lock(profile->lock);
}

void dbprofile_unlock(dbprofile_t *profile)
{
  if (profile != nullptr)
    mutex_unlock(profile->lock);
}

service_t *db_get_credit_service(dbprofile_t *profile)
{
  if (profile == nullptr || profile->credit_service_name == nullptr)
    return nullptr;
  return service_find(profile->credit_service_name);
}

/* --- connections ------------------------------------------------------------- */

DBH *dbh_fetch(dbprofile_t *profile)
{
  if (profile == nullptr)
    return nullptr;
  return static_cast<DBH *>(pool_fetch(profile->dbhs));
}

void dbh_release(DBH *dbh)
{
  if (dbh == nullptr)
    return;
  dbh->dbresult = nullptr;
  pool_release(dbh->profile->dbhs, dbh);
}

int dbprofile_check(dbprofile_t *profile, vbuf_t *why)
{
  if (profile == nullptr)
    return -1;
  DBH *dbh = dbh_fetch(profile);
  if (dbh == nullptr) {
    if (why != nullptr)
      vbuf_append(why, "no connection could be made");
    return -1;
  }
  int rc = 0;
  {
    mutex_guard hold(dbh->lock);
    // The pool made the connection and tried to open it once; a failed one
    // is tried once more here, as a statement would, but without waiting.
    if (dbh->dbh == nullptr) {
      if (profile->func_init != nullptr && profile->func_init(dbh) == 0) {
        dbh->state = DB_STATE_BOUND;
      } else {
        rc = -1;
        if (why != nullptr)
          vbuf_append(why, dbh->error[0] != '\0' ? dbh->error : "the connection could not be opened (see the log)");
      }
    }
  }
  dbh_release(dbh);
  return rc;
}

/* Opens a new connection; a failure leaves it in the error state, from
 * which each statement first tries to reopen it. */
static void dbh_init(DBH *dbh)
{
  dbprofile_t *profile = dbh->profile;
  int rc = profile->func_init != nullptr ? profile->func_init(dbh) : 0;
  if (rc != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Init failed, profile=%s, dbtype=%s\n", __func__, profile->name,
         xgetnotnull(profile->dbtype));
    dbh->state = DB_STATE_ERROR;
    return;
  }
  dbh->state = DB_STATE_BOUND;
  if (profile->charset != 0 && profile->charset != 3 && profile->charset != 32)
    xlog(XF_GENERAL + XL_DEBUG, "%s: Database profile %s has strange charset %d\n", __func__, profile->name,
         profile->charset);
}

void *dbh_create(const void *arg)
{
  auto *profile = static_cast<dbprofile_t *>(const_cast<void *>(arg));
  auto *dbh = static_cast<DBH *>(kjo_calloc(1, sizeof(DBH)));
  dbh->profile = profile;
  dbh->instance = pool_size_locked(profile->dbhs);
  dbh->state = DB_STATE_CLOSED;
  dbh->lock = mutex_create2(__func__);
  dbh_init(dbh);
  return dbh;
}

namespace {
// A closed handle of the profile with its own lock, in no pool.
DBH *dbh_alloc_closed(dbprofile_t *profile, int flags, const char *owner)
{
  auto *dbh = static_cast<DBH *>(kjo_calloc(1, sizeof(DBH)));
  dbh->profile = profile;
  dbh->flags = flags;
  dbh->state = DB_STATE_CLOSED;
  dbh->lock = mutex_create2(owner);
  return dbh;
}
} // namespace

DBH *dbh_open_own(dbprofile_t *profile, int flags)
{
  if (profile == nullptr)
    return nullptr;
  DBH *dbh = dbh_alloc_closed(profile, flags, __func__);
  dbh_init(dbh);
  return dbh;
}

DBH *dbh_create_offline(dbprofile_t *profile)
{
  if (profile == nullptr || profile->func_appendquoted != db_mysql_appendquoted)
    return nullptr;
  return dbh_alloc_closed(profile, DBH_FLAG_NOWAIT, __func__);
}

int db_exec_batch(DBH *dbh, const vbuf_t *sql, int *done, int *err)
{
  *done = 0;
  *err = 0;
  if (dbh == nullptr || dbh->profile == nullptr || dbh->profile->func_exec != db_mysql_exec)
    return -2;
  if (dbh->state == DB_STATE_ERROR && dbh->profile->func_init != nullptr) {
    if (dbh->profile->func_init(dbh) == -1) {
      *err = DB_ERR_NO_CONNECTION;
      return -1;
    }
    dbh->state = DB_STATE_BOUND;
  }
  return db_mysql_exec_batch(dbh, sql, done, err);
}

static void db_close(DBH *dbh)
{
  if (dbh->profile != nullptr && dbh->profile->func_close != nullptr)
    dbh->profile->func_close(dbh);
  mutex_destroy(dbh->lock);
  dbh->lock = nullptr;
}

void dbh_free(void *arg)
{
  auto *dbh = static_cast<DBH *>(arg);
  if (dbh == nullptr)
    return;
  db_close(dbh);
  kjo_free(dbh);
}

void dbh_flag_reload(void *arg, void *unused)
{
  (void)unused;
  auto *dbh = static_cast<DBH *>(arg);
  if (dbh == nullptr)
    return;
  mutex_lock(dbh->lock);
  dbh->flags |= DBH_FLAG_RELOAD;
  mutex_unlock(dbh->lock);
}

/* --- running statements ------------------------------------------------------ */

int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
  int dummy = 0;
  if (err == nullptr)
    err = &dummy;
  *err = 0;
  if (dbh != nullptr)
    dbh->dbresult = nullptr;
  if (dbh == nullptr || sql == nullptr || dbh->profile == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "db_exec: Invalid argument\n");
    return -1;
  }
  dbprofile_t *profile = dbh->profile;
  if (profile->func_exec == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "db_exec: No implementation available\n");
    return -1;
  }
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);

  if (dbh->state == DB_STATE_ERROR && profile->func_init != nullptr) {
    if (profile->func_init(dbh) == -1) {
      xlog(XF_GENERAL + XL_ERROR, "db_exec: Could not reopen database.\n");
      *err = DB_ERR_NO_CONNECTION;
      profiling_release(&prof);
      return -1;
    }
    dbh->state = DB_STATE_BOUND;
  }

  xlog(XF_GENERAL + XL_DEBUG2, "%s: Running via backend: %s\n", __func__, vbuf_notnull(sql));
  db_log(dbh, vbuf_notnull(sql));
  int result = profile->func_exec(dbh, sql, charset, err);
  if (dbh->dbresult != nullptr) {
    dbh->dbresult->err = *err;
    db_log(dbh, result_summary(dbh->dbresult).c_str());
  }
  profiling_complete(&prof, sql);
  profiling_release(&prof);
  return result;
}

dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset)
{
  if (dbh == nullptr || vbuf_length(sql) == 0)
    return nullptr;
  dbprofile_lock(dbh->profile);
  int serverset = dbh->profile->charset;
  dbprofile_unlock(dbh->profile);
  vbuf_t *converted = nullptr;
  /* A text of ISO-8859-1 statement passes as it is (its literals were
   * converted when quoted); while the server's set is unknown nothing
   * can be converted, so the text passes unchanged as well. */
  if (charset != 3 && serverset != 0 && serverset != charset)
    converted = xstrcharset(vbuf_tostring(sql), vbuf_length(sql), charset, serverset);
  int err = 0;
  db_exec(dbh, converted != nullptr ? converted : sql, charset, &err);
  vbuf_destroy(converted);
  dbresult_t *result = dbh->dbresult;
  if (result != nullptr)
    result->err = err;
  return result;
}

void dbh_run_sql(DBH *dbh, const vbuf_t *sql)
{
  dbresult_free(dbh_fetch_sql(dbh, sql, 3));
}

int db_error_is_connection(int err)
{
  switch (err) {
  case 2002: /* CR_CONNECTION_ERROR: cannot connect (also DB_ERR_NO_CONNECTION) */
  case 2003: /* CR_CONN_HOST_ERROR */
  case 2006: /* CR_SERVER_GONE_ERROR */
  case 2013: /* CR_SERVER_LOST */
  case 2055: /* CR_SERVER_LOST_EXTENDED */
  case 4031: /* ER_CLIENT_INTERACTION_TIMEOUT */
    return 1;
  default:
    return 0;
  }
}

dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset)
{
  if (profile == nullptr || vbuf_length(sql) == 0)
    return nullptr;
  DBH *dbh = dbh_fetch(profile);
  if (dbh == nullptr)
    return nullptr;
  dbresult_t *result = dbh_fetch_sql(dbh, sql, charset);
  dbh_release(dbh);
  return result;
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql)
{
  return db_fetch_sql2(profile, sql, 3);
}

int db_run_sql(dbprofile_t *profile, const vbuf_t *sql)
{
  dbresult_t *result = db_fetch_sql(profile, sql);
  if (result == nullptr)
    return -1;
  dbresult_free(result);
  return 0;
}

dbresult_t *dbresult_create(void)
{
  return static_cast<dbresult_t *>(kjo_calloc(1, sizeof(dbresult_t)));
}

void dbresult_free(dbresult_t *result)
{
  if (result == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for %d rows\n", __func__, result->nrows);
  if (result->rows != nullptr) {
    for (int r = 0; r < result->nrows; r++) {
      dbrow_t row = result->rows[r];
      if (row == nullptr)
        continue;
      for (int c = 0; c < result->nfields; c++)
        vbuf_destroy(row[c]);
      kjo_free(row);
    }
    kjo_free(result->rows);
  }
  pbuf_free(result->colnames);
  kjo_free(result);
}

dbrow_t dbresult_fetchrow(dbresult_t *result)
{
  if (result == nullptr || result->rows == nullptr || result->currow < 0 || result->currow >= result->nrows)
    return nullptr;
  return result->rows[result->currow++];
}

/* --- building statements ----------------------------------------------------- */

void db_append_quoted_option(vbuf_t *vbuf, const yrp_option_t *option, int valuetype)
{
  if (vbuf == nullptr || option == nullptr)
    return;
  switch (valuetype) {
  case YRP_TYPE_INT:
    vbuf_appendint(vbuf, yrp_option_getint(option, 0));
    break;
  case YRP_TYPE_INT64:
    vbuf_appendint64(vbuf, yrp_option_getint64(option, 0));
    break;
  case YRP_TYPE_TIME: {
    time_t secs = static_cast<time_t>(yrp_option_gettime(option, 0));
    struct tm tm;
    localtime_r(&secs, &tm);
    vbuf_appendbyte(vbuf, '\'');
    vbuf_appendtm(vbuf, &tm, ' ');
    vbuf_appendbyte(vbuf, '\'');
    break;
  }
  case YRP_TYPE_STRING: {
    int len = 0;
    const char *text = yrp_option_get2(option, &len);
    vbuf_appendbyte(vbuf, '\'');
    for (int i = 0; text != nullptr && i < len; i++) {
      if (text[i] == '\'' || text[i] == '\\')
        vbuf_appendbyte(vbuf, '\\');
      vbuf_appendbyte(vbuf, text[i]);
    }
    vbuf_appendbyte(vbuf, '\'');
    break;
  }
  default:
    break;
  }
}

void db_appendquoted(DBH *dbh, vbuf_t *vbuf, const yrp_option_t *option, int valuetype)
{
  if (vbuf == nullptr)
    return;
  if (option == nullptr || yrp_option_isdeleted(option)) {
    vbuf_append(vbuf, valuetype == YRP_TYPE_STRING ? "NULL" : "0");
    return;
  }
  if (dbh != nullptr && dbh->profile != nullptr && dbh->profile->func_appendquoted != nullptr)
    dbh->profile->func_appendquoted(dbh, vbuf, option, valuetype);
  else
    db_append_quoted_option(vbuf, option, valuetype);
}

void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *text, int len)
{
  if (vbuf == nullptr || text == nullptr)
    return;
  yrp_option_t option;
  yrp_option_init_string(&option, 0, text, len);
  db_appendquoted(dbh, vbuf, &option, YRP_TYPE_STRING);
  vbuf_freeptr(&option.vbuf);
}

void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *text)
{
  if (text == nullptr)
    return;
  db_appendstring2(dbh, vbuf, text, static_cast<int>(strlen(text)));
}

void db_appendsql(DBH *dbh, vbuf_t *vbuf, int word)
{
  if (vbuf == nullptr)
    return;
  if (dbh != nullptr && dbh->profile != nullptr && dbh->profile->func_appendsql != nullptr &&
      dbh->profile->func_appendsql(dbh, vbuf, word) == 1)
    return;
  switch (word) {
  case DB_SQL_DESCRIBE:
    vbuf_append(vbuf, "DESCRIBE");
    break;
  case DB_SQL_DATETIME:
    vbuf_append(vbuf, "DATETIME");
    break;
  case DB_SQL_VARCHAR:
    vbuf_append(vbuf, "VARCHAR");
    break;
  default:
    break;
  }
}

void db_appendid(DBH *dbh, vbuf_t *vbuf, const char *table)
{
  if (dbh != nullptr && dbh->profile != nullptr && dbh->profile->func_appendid != nullptr)
    dbh->profile->func_appendid(dbh, vbuf, table);
}

void db_appendtablename(vbuf_t *vbuf, const char *name)
{
  if (vbuf == nullptr)
    return;
  vbuf_appendbuf(vbuf, &tableprefix);
  if (name != nullptr)
    vbuf_append(vbuf, name);
}
