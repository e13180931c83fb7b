/*
 * dbconfig.cpp - configuration held in database tables.
 *
 * At each apply the tables are written out as ordinary configuration files
 * into a directory named by their last change time, under "dbconfig" in
 * the install directory, and read from there like server.cfg; a directory
 * that applied well becomes "lastok". Tables never feed the parser
 * directly, so what an operator can put in a table is exactly what a file
 * could hold — and no more: a row whose name, key or value holds CR, LF or
 * NUL could start a new line (a new key or section) and is refused, as is a
 * key that its section type does not know. The directories are private to
 * the server's user (0700, files 0600): they hold passwords of connectors.
 */
#include "dbconfig.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dbprofile.h"
#include "dynconf3.h"
#include "xlog.h"
#include "xtime.h"

namespace {

constexpr int kGen = (int)XF_GENERAL;
// load_from_db takes the newest `updated` value over these tables as the name of the directory. A
// table that feeds a file but is not listed here could change without a new directory being
// written.
const char *const kTables[] = {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins", "cfg_satpools",
                               "cfg_general"};

std::string base_dir()
{
  std::string d = quzdir != nullptr ? quzdir : "/etc/quz";
  return d + "/dbconfig";
}

// Null stands for a null cell and is kept apart from an empty text: append_param writes a bare key
// for the first and `key=` for the second. The text is read up to a NUL byte, so line_safe looks
// at the buffer and its length instead.
const char *cell(dbrow_t row, int i)
{
  return row[i] != nullptr ? vbuf_notnull(row[i]) : nullptr;
}

/* A text that cannot break a line of a configuration file: no CR, LF or
 * NUL (a NUL would end the text early and hide what follows). */
bool line_safe(dbrow_t row, int i)
{
  if (row[i] == nullptr)
    return true;
  const vbuf_t *v = row[i];
  int len = vbuf_length(v);
  for (int k = 0; k < len; k++)
    if (v->ptr[k] == '\r' || v->ptr[k] == '\n' || v->ptr[k] == '\0')
      return false;
  return true;
}

// A null cell and a text without leading digits both give 0, which the writers take as "not set"
// and leave out of the file.
long cell_long(dbrow_t row, int i)
{
  const char *s = cell(row, i);
  return s != nullptr ? strtol(s, nullptr, 10) : 0;
}

/* A note as comment lines. */
void append_note(std::string &out, const char *note)
{
  if (note == nullptr || *note == '\0')
    return;
  out += "# ";
  for (const char *p = note; *p != '\0'; p++) {
    out += *p;
    // Each line break inside the note gets its own `# `, else the next line would be read as
    // configuration. A break at the very end gets none: `a\nb` becomes the lines `# a` and `# b`,
    // while `a\n` becomes just `# a`.
    if (*p == '\n' && p[1] != '\0')
      out += "# ";
  }
  if (out.back() != '\n')
    out += '\n';
}

// Nothing is escaped here, so callers must have passed key and value through line_safe. A null
// value gives the key alone on its line, an empty one gives `key=`.
void append_param(std::string &out, const char *key, const char *value)
{
  out += key;
  if (value != nullptr) {
    out += '=';
    out += value;
  }
  out += '\n';
}

bool make_dir(const std::string &path)
{
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
    return true;
  xlog(kGen + XL_ERROR, "%s: could not create directory `%s', errno %d\n", __func__, path.c_str(), errno);
  return false;
}

/* Writes text as dir/file, creating the directories when missing. */
int write_file(const std::string &dir, const char *file, const std::string &text)
{
  if (!make_dir(base_dir()) || !make_dir(dir))
    return -1;
  std::string path = dir + "/" + file;
  xlog(kGen + XL_DEBUG, "%s: create config file from DB in `%s'\n", __func__, path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    xlog(kGen + XL_ERROR, "%s: could not create file `%s', errno %d\n", __func__, path.c_str(), errno);
    return -1;
  }
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done: with 5000 of 8000
    // bytes taken, the next call offers the last 3000. After EINTR nothing was written and the
    // same part is offered again.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      xlog(kGen + XL_ERROR, "%s: could not create file `%s', errno %d\n", __func__, path.c_str(), errno);
      close(fd);
      return -1;
    }
    done += (size_t)n;
  }
  // Some file systems report a failed write only at close, so a failing close counts as a failed
  // file and makes load_from_db remove the directory.
  return close(fd) == 0 ? 0 : -1;
}

// The function name is handed in because the writers call this from lambdas, where __func__ would
// give the name of the call operator instead of the writer.
void refuse(const char *func, const char *what, const char *table, const char *name)
{
  xlog(kGen + XL_WARNING, "%s: refusing %s of table `%s' (`%s'): a line break or NUL byte in it\n", func, what,
       table, name != nullptr ? name : "");
}

/* Runs a query on the handle; NULL when it gave no result. */
dbresult_t *fetch(DBH *dbh, const std::string &sql)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append2(&v, sql.data(), (int)sql.size());
  dbresult_t *r = dbh_fetch_sql(dbh, &v, 3);
  vbuf_freeptr(&v);
  return r;
}

std::string table(const char *name)
{
  vbuf_t v;
  vbuf_init0(&v);
  db_appendtablename(&v, name);
  std::string s = vbuf_notnull(&v);
  vbuf_freeptr(&v);
  return s;
}

// The result is a complete SQL literal with its quotes, so callers put it into a statement as it
// is. Null becomes the literal of an empty string.
std::string quoted(DBH *dbh, const char *text)
{
  vbuf_t v;
  vbuf_init0(&v);
  db_appendstring(dbh, &v, text != nullptr ? text : "");
  std::string s = vbuf_notnull(&v);
  vbuf_freeptr(&v);
  return s;
}

/* Runs a query and writes the text that row_fn makes of its rows (and
 * finish adds after them) as dir/file; no rows write no file. -1 when the
 * query gives no result or the file cannot be written. */
template <typename RowFn, typename FinishFn>
int write_rows(DBH *dbh, const std::string &dir, const char *file, const std::string &sql, RowFn row_fn,
               FinishFn finish)
{
  dbresult_t *r = fetch(dbh, sql);
  if (r == nullptr)
    return -1;
  std::string out;
  // This follows the rows read, not the text made from them: when row_fn refuses every row the
  // file is still written, though empty. Only a query without rows leaves the file out.
  bool any = false;
  while (dbrow_t row = dbresult_fetchrow(r)) {
    any = true;
    row_fn(row, out);
  }
  dbresult_free(r);
  // Runs once after the last row, so a writer that keeps a section open from row to row can close
  // it. The result is already freed by then and must not be used in finish.
  finish(out);
  return any ? write_file(dir, file, out) : 0;
}

void no_finish(std::string &) {}

int write_general(DBH *dbh, const std::string &dir)
{
  auto row_fn = [](dbrow_t row, std::string &out) {
    const char *key = cell(row, 0);
    if (key == nullptr)
      return;
    if (!line_safe(row, 0) || !line_safe(row, 1)) {
      refuse("write_general", "a row", "cfg_general", key);
      return;
    }
    if (dynconf3_find_keyword(CONF_SECTION_GENERAL, key) == CONF_NO_NAME) {
      xlog(kGen + XL_WARNING, "%s: refusing unknown general key `%s' of table `cfg_general'\n", "write_general", key);
      return;
    }
    append_param(out, key, cell(row, 1));
  };
  return write_rows(dbh, dir, "general.cfg",
                    "SELECT keyname, value FROM " + table("cfg_general") +
                        " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname",
                    row_fn, no_finish);
}

// The join gives one row per option with the connector's columns repeated, so a section is opened
// when the id changes and closed at the next change or in finish. id, open and skipping carry that
// state between rows. Rows for connector 3 with two keys and connector 5 with one key give two
// sections, the first holding both keys.
int write_connectors(DBH *dbh, const std::string &dir)
{
  std::string id;
  bool open = false, skipping = false;
  auto row_fn = [&](dbrow_t row, std::string &out) {
    const char *rid = cell(row, 0);
    const char *name = cell(row, 1);
    if (rid == nullptr || name == nullptr)
      return;
    if (id != rid) {
      id = rid;
      if (open)
        out += ">\n\n";
      // Cleared before the name is checked: if the new connector is refused, no section is open,
      // and neither the next change nor finish may write another `>`.
      open = false;
      // A connector whose name could break the section line is left out whole.
      skipping = !line_safe(row, 1) || strchr(name, '<') != nullptr || strchr(name, '>') != nullptr;
      if (skipping) {
        refuse("write_connectors", "connector", "cfg_connectors", name);
        return;
      }
      xlog(kGen + XL_DEBUG, "%s: load data for connector `%s'\n", "write_connectors", name);
      append_note(out, cell(row, 2));
      out += std::string("CONNECTOR ") + name + " <\n";
      open = true;
    }
    if (skipping)
      return;
    const char *key = cell(row, 3);
    if (!line_safe(row, 3) || !line_safe(row, 4)) {
      refuse("write_connectors", "an option", "cfg_connectoroptions", key);
      return;
    }
    if (dynconf3_find_keyword(CONF_SECTION_CONNECTOR, key) == CONF_NO_NAME) {
      xlog(kGen + XL_WARNING, "%s: refusing unknown connector key `%s' of connector `%s'\n", "write_connectors", key,
           name);
      return;
    }
    append_note(out, cell(row, 5));
    append_param(out, key, cell(row, 4));
  };
  auto finish = [&](std::string &out) {
    if (open)
      out += ">\n\n";
  };
  // The join drops a connector that has no enabled option, so it gets no section at all. Sorting
  // by the connector's columns before the option's keeps the rows of one section together, which
  // row_fn relies on.
  return write_rows(dbh, dir, "connectors.cfg",
                    "SELECT c.id, c.name, c.note, co.keyname, co.value, co.note FROM " + table("cfg_connectors") +
                        " AS c CROSS JOIN " + table("cfg_connectoroptions") +
                        " AS co ON c.id=co.connectorid WHERE c.id IS NOT NULL AND c.name IS NOT NULL AND "
                        "c.disabled=0 AND co.keyname IS NOT NULL AND co.disabled=0 ORDER BY "
                        "c.connector_order, c.name, co.keyorder, co.keyname",
                    row_fn, finish);
}

/* KEY=value when the cell is not empty. */
void append_text_param(std::string &out, const char *key, dbrow_t row, int i)
{
  if (cell(row, i) != nullptr && *cell(row, i) != '\0')
    out += std::string(key) + "=" + cell(row, i) + "\n";
}

int write_plugins(DBH *dbh, const std::string &dir)
{
  auto row_fn = [](dbrow_t row, std::string &out) {
    const char *name = cell(row, 0);
    if (name == nullptr)
      return;
    // Cell 2 is written as a number made by cell_long, and cell 5 is a note that append_note
    // splits into comment lines itself, so these two are not part of the check.
    if (!line_safe(row, 0) || !line_safe(row, 1) || !line_safe(row, 3) || !line_safe(row, 4) ||
        !line_safe(row, 6) || strchr(name, '<') != nullptr) {
      refuse("write_plugins", "plugin", "cfg_plugins", name);
      return;
    }
    append_note(out, cell(row, 5));
    out += std::string("PLUGIN ") + name + " <\n";
    append_text_param(out, "INSTANCES", row, 1);
    if (cell_long(row, 2) != 0)
      out += "OFFSET=" + std::to_string(cell_long(row, 2)) + "\n";
    append_text_param(out, "LIBRARY", row, 3);
    append_text_param(out, "CONFIG", row, 4);
    append_text_param(out, "DBPROFILE", row, 6);
    out += ">\n\n";
  };
  return write_rows(dbh, dir, "plugins.cfg",
                    "SELECT e.name, e.instances, e.offset, e.library, e.config, e.note, e.dbprofile FROM " +
                        table("cfg_plugins") + " AS e WHERE e.name IS NOT NULL AND e.disabled=0",
                    row_fn, no_finish);
}

int write_satpools(DBH *dbh, const std::string &dir)
{
  // The softfail column comes with schema version 44. With 43 or less the query returns cells 0 to
  // 7 only, so the lambda has to test softfail before it touches cell 8. globalprofile_schema is
  // set by quz_versioncheck, which must have run before.
  bool softfail = globalprofile_schema > 43;
  auto row_fn = [softfail](dbrow_t row, std::string &out) {
    const char *name = cell(row, 0);
    if (name == nullptr)
      return;
    if (!line_safe(row, 0) || !line_safe(row, 6) || strchr(name, '<') != nullptr) {
      refuse("write_satpools", "address pool", "cfg_satpools", name);
      return;
    }
    append_note(out, cell(row, 7));
    out += std::string("SATPOOL ") + name + " <\n";
    const char *const flags[] = {"THREADED", "QUOTEDREPLY", "IGNORE_DESTADDR", "RANDOM"};
    // The flag at i belongs to cell 1 + i, so the array has to keep the column order of the
    // SELECT: RANDOM at index 3 reads cell 4, which is e.random.
    for (int i = 0; i < 4; i++)
      if (cell_long(row, 1 + i) != 0)
        out += std::string(flags[i]) + "\n";
    if (cell_long(row, 5) > 0)
      out += "EXPIRE=" + std::to_string(cell_long(row, 5)) + "\n";
    append_text_param(out, "ADDRESSRANGE", row, 6);
    if (softfail && cell_long(row, 8) != 0)
      out += "SOFTFAIL\n";
    out += ">\n\n";
  };
  return write_rows(dbh, dir, "satpools.cfg",
                    std::string("SELECT e.name, e.threaded, e.quoted_reply, e.ignore_destaddr, e.random, "
                                "e.expire, e.addressrange, e.note") +
                        (softfail ? ", e.softfail " : "") + " FROM " + table("cfg_satpools") +
                        " AS e WHERE name IS NOT NULL AND e.disabled=0",
                    row_fn, no_finish);
}

// tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01. The name is in local
// time; the same change time gives the same name as long as the zone stays the same.
std::string dir_name(time_t t)
{
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return buf;
}

// Returns 0 with a name when the directory stands ready, new or old, and 0 with an empty name when
// no table has a change time. On failure the name may already be filled, so the caller must look
// at the result first.
int load_from_db(DBH *dbh, vbuf_t *name)
{
  long last = 0;
  const char *failed = nullptr;
  for (const char *t : kTables) {
    // MAX gives the newest change of one table, and COALESCE turns the NULL of an empty table into
    // 0. If the tables give 100, 250 and 0, last ends at 250.
    dbresult_t *r = fetch(dbh, "SELECT UNIX_TIMESTAMP(COALESCE(MAX(updated), 0)) FROM " + table(t));
    dbrow_t row = r != nullptr ? dbresult_fetchrow(r) : nullptr;
    if (row == nullptr) {
      dbresult_free(r);
      failed = t;
      // Sets a table that cannot be read apart from tables without entries, which leave last at 0.
      // One unreadable table ends the import, as the directory would lack its part.
      last = -1;
      break;
    }
    long v = cell_long(row, 0);
    xlog(kGen + XL_DEBUG2, "%s: table `%s' last updated at %ld\n", __func__, t, v);
    if (v > last)
      last = v;
    dbresult_free(r);
  }
  if (last < 0) {
    xlog(kGen + XL_ERROR, "%s: Can't access database table `%s'\n", __func__, failed);
    return 14;
  }
  if (last == 0) {
    xlog(kGen + XL_INFO, "%s: Found no entries with column 'updated' set\n", __func__);
    return 0;
  }
  std::string base = base_dir();
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    xlog(kGen + XL_WARNING, "%s: Directory `%s' can't be created.\n", __func__, base.c_str());
    return -1;
  }
  std::string dname = dir_name((time_t)last);
  // Handed over before the directory is made, so the caller also gets the name when the directory
  // exists already and nothing is written.
  vbuf_append(name, dname.c_str());
  std::string dir = base + "/" + dname;
  if (mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) {
      xlog(kGen + XL_DEBUG2, "%s: Directory `%s' already exists, no need to import anything.\n", __func__, dir.c_str());
      return 0;
    }
    xlog(kGen + XL_WARNING, "%s: Directory `%s' can't be created.\n", __func__, dir.c_str());
    return -1;
  }
  int rc = write_connectors(dbh, dir);
  if (rc == 0)
    rc = write_general(dbh, dir);
  if (rc == 0)
    rc = write_plugins(dbh, dir);
  if (rc == 0)
    rc = write_satpools(dbh, dir);
  if (rc != 0) {
    // A half-written directory would be taken as complete by the next
    // apply ("already exists"): it goes, so the next apply writes it anew.
    for (const char *f : {"connectors.cfg", "general.cfg", "plugins.cfg", "satpools.cfg"})
      unlink((dir + "/" + f).c_str());
    // rmdir takes only an empty directory, so the list above has to name every file that the
    // writers can make.
    rmdir(dir.c_str());
  }
  return rc;
}

/* ---- the --initdbconfig import ---- */

struct import_info_t {
  // The counts, the handle and the prefix hold for the whole import; id and i belong to the
  // connector being imported and are set anew for each one.
  int nconnectors = 0, nplugins = 0, nsatpools = 0;
  DBH *dbh = nullptr;
  int i = 0;
  int64_t id = -1;
  std::string sql;
  std::string prefix;
};

int64_t first_id(DBH *dbh, const std::string &sql)
{
  dbresult_t *r = fetch(dbh, sql);
  int64_t id = -1;
  if (r != nullptr) {
    if (dbrow_t row = dbresult_fetchrow(r); row != nullptr && cell(row, 0) != nullptr)
      id = strtoll(cell(row, 0), nullptr, 10);
    dbresult_free(r);
  }
  return id;
}

void run(DBH *dbh, const std::string &sql)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append2(&v, sql.data(), (int)sql.size());
  dbh_run_sql(dbh, &v);
  vbuf_freeptr(&v);
}

std::string strip_prefix(const import_info_t &info, const char *text)
{
  std::string s = text != nullptr ? text : "";
  // Makes paths below the install directory relative: with the prefix `/etc/quz/`,
  // `/etc/quz/lib/a.so` becomes `lib/a.so`, while `/opt/a.so` stays whole. A text shorter than the
  // prefix compares unequal and stays as well.
  if (s.compare(0, info.prefix.size(), info.prefix) == 0)
    s.erase(0, info.prefix.size());
  return s;
}

// Travels as arg through dynconf3_section_foreach_value to add_value, one per connector. groups
// collects the value lists so that all options of the connector go in with one INSERT.
struct ValueWalk {
  import_info_t *info;
  std::string groups;
};

// Appends one group of connector id, key order, key name, value and time, which must match the
// column list of the INSERT in import_connector. For id 7 the second value of the section begins
// with `(7, 2, `.
void add_value(conf_value_t *value, conf_value_info_t *vinfo)
{
  auto *walk = static_cast<ValueWalk *>(vinfo->arg);
  import_info_t *info = walk->info;
  std::string v;
  // The type of the entry decides which member of value is read: texts are quoted, paths lose the
  // install prefix first, and what is left goes in as a bare number.
  switch ((conf_type_t)vinfo->entry->type) {
  case CONF_TYPE_ADDRESS:
  case CONF_TYPE_DATABASE_PROFILE:
  case CONF_TYPE_OPTIONAL_STRING:
  case CONF_TYPE_STRING:
  case CONF_TYPE_CONNECTOR_NAME:
    v = quoted(info->dbh, value->string_value != nullptr ? vbuf_notnull(value->string_value) : "");
    break;
  case CONF_TYPE_DIRECTORY_NAME:
  case CONF_TYPE_EXECUTABLE_FILE:
  case CONF_TYPE_FILE_NAME:
    v = quoted(info->dbh,
               strip_prefix(*info, value->string_value != nullptr ? vbuf_notnull(value->string_value) : "").c_str());
    break;
  case CONF_TYPE_FLOAT: {
    char buf[64];
    snprintf(buf, sizeof buf, "%lf", value->float_value);
    v = buf;
    break;
  }
  default:
    v = std::to_string((long long)value->long_value);
    break;
  }
  if (!walk->groups.empty())
    walk->groups += ", ";
  walk->groups.append("(")
      .append(std::to_string((long long)info->id))
      .append(", ")
      .append(std::to_string(++info->i))
      .append(", ")
      .append(quoted(info->dbh, vbuf_notnull(&vinfo->entry->name)))
      .append(", ")
      .append(v)
      .append(", NOW())");
}

// Finds the connector by name or inserts it, then replaces its options as a whole, so importing
// the same configuration twice leaves one connector with one set of options.
void import_connector(const char *name, conf_section_t *section, void *arg)
{
  auto *info = static_cast<import_info_t *>(arg);
  DBH *dbh = info->dbh;
  info->id = first_id(dbh, "SELECT id FROM " + table("cfg_connectors") + " WHERE name=" + quoted(dbh, name));
  if (info->id < 0) {
    // A new connector goes behind those already stored: the highest order plus one, or 1 when the
    // table is empty.
    int64_t order = first_id(dbh, "SELECT COALESCE(MAX(connector_order), 0) + 1 FROM " + table("cfg_connectors"));
    if (order < 0)
      order = 1;
    dbresult_t *r = fetch(dbh, "INSERT INTO " + table("cfg_connectors") + " (name, connector_order, updated) VALUES (" +
                                   quoted(dbh, name) + ", " + std::to_string((long long)order) + ", NOW())");
    if (r != nullptr) {
      if (r->lastid > 0)
        info->id = r->lastid;
      dbresult_free(r);
    }
  }
  if (info->id < 0) {
    xlog(kGen + XL_WARNING, "%s: can't get id for connector `%s'\n", __func__, name);
    return;
  }
  // Has to come before the INSERT below. It clears the stored options, so one that is gone from
  // the section does not stay in the table.
  run(dbh, "DELETE FROM " + table("cfg_connectoroptions") + " WHERE connectorid=" + std::to_string((long long)info->id));
  ValueWalk walk{info, ""};
  info->i = 0;
  dynconf3_section_foreach_value(section, add_value, &walk);
  if (!walk.groups.empty())
    run(dbh, "INSERT INTO " + table("cfg_connectoroptions") + " (connectorid, keyorder, keyname, value, updated) VALUES " +
                 walk.groups);
  info->nconnectors++;
}

std::string section_text(conf_section_t *section, conf_name_t key)
{
  vbuf_t *v = nullptr;
  dynconf3_section_get_string_value(section, key, &v);
  std::string s = v != nullptr ? vbuf_notnull(v) : "";
  vbuf_destroy(v);
  return s;
}

/* The insert or update of one plugin or pool row. */
void upsert(import_info_t *info, const char *tname, const char *name,
            const std::vector<std::pair<std::string, std::string>> &columns)
{
  // The second part of each column goes into the SQL as it stands, so callers pass a number or the
  // result of quoted. On an update, a column that is not in the list keeps its stored value.
  DBH *dbh = info->dbh;
  int64_t id = first_id(dbh, "SELECT id FROM " + table(tname) + " WHERE name=" + quoted(dbh, name));
  if (id < 0) {
    std::string cols = " (name, updated", vals = quoted(dbh, name) + ", NOW()";
    for (const auto &c : columns) {
      cols += ", " + c.first;
      vals += ", " + c.second;
    }
    run(dbh, "INSERT INTO " + table(tname) + cols + ") VALUES (" + vals + ")");
  } else {
    std::string set;
    for (const auto &c : columns)
      set += ", " + c.first + "=" + c.second;
    run(dbh, "UPDATE " + table(tname) + " SET name=" + quoted(dbh, name) + ", updated=NOW()" + set +
                 " WHERE id=" + std::to_string((long long)id));
  }
}

void import_plugin(const char *name, conf_section_t *section, void *arg)
{
  auto *info = static_cast<import_info_t *>(arg);
  std::vector<std::pair<std::string, std::string>> cols = {
      {"instances", std::to_string(dynconf3_section_get_long_value_without_inheritance(section, CONF_PLUGIN_INSTANCES, 1))},
      // OFFSET is a reserved word of the server's SQL: quoted as a name.
      {"`offset`", std::to_string(dynconf3_section_get_long_value_without_inheritance(section, CONF_PLUGIN_OFFSET, 0))}};
  std::string lib = strip_prefix(*info, section_text(section, CONF_PLUGIN_LIBRARY).c_str());
  std::string config = section_text(section, CONF_PLUGIN_CONFIG);
  std::string dbp = section_text(section, CONF_PLUGIN_DBPROFILE);
  if (!lib.empty())
    cols.emplace_back("library", quoted(info->dbh, lib.c_str()));
  if (!config.empty())
    cols.emplace_back("config", quoted(info->dbh, config.c_str()));
  if (!dbp.empty())
    cols.emplace_back("dbprofile", quoted(info->dbh, dbp.c_str()));
  upsert(info, "cfg_plugins", name, cols);
  info->nplugins++;
}

void import_satpool(const char *name, conf_section_t *section, void *arg)
{
  auto *info = static_cast<import_info_t *>(arg);
  std::vector<std::pair<std::string, std::string>> cols;
  // The flags and expire are all stored as whole numbers, with 0 when the section does not set
  // them; write_satpools turns a 0 back into an absent line.
  const std::pair<const char *, conf_name_t> ints[] = {{"threaded", CONF_SAT_THREADED},
                                                       {"quoted_reply", CONF_SAT_QUOTEDREPLY},
                                                       {"ignore_destaddr", CONF_SAT_IGNORE_DESTADDR},
                                                       {"random", CONF_SAT_RANDOM},
                                                       {"expire", CONF_SAT_EXPIRE}};
  for (const auto &c : ints)
    cols.emplace_back(c.first, std::to_string(dynconf3_section_get_long_value_without_inheritance(section, c.second, 0)));
  std::string range = section_text(section, CONF_SAT_ADDRESSRANGE);
  if (!range.empty())
    cols.emplace_back("addressrange", quoted(info->dbh, range.c_str()));
  upsert(info, "cfg_satpools", name, cols);
  info->nsatpools++;
}

const char *plural(int n) { return n == 1 ? "" : "s"; }

} // namespace

extern "C" {

int dynconf_load_from_db(vbuf_t *name)
{
  // The name is emptied first and filled only when load_from_db succeeds, so after any failure it
  // is empty rather than left with an old directory name.
  if (name != nullptr) {
    name->len = 0;
    if (name->ptr != nullptr)
      name->ptr[0] = '\0';
  }
  if (globalprofile == nullptr) {
    xlog(kGen + XL_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", __func__);
    return 14;
  }
  DBH *dbh = dbh_fetch(globalprofile);
  if (dbh == nullptr) {
    xlog(kGen + XL_ERROR, "%s: Can't access database table `%s'\n", __func__, kTables[0]);
    return 14;
  }
  vbuf_t tmp;
  vbuf_init0(&tmp);
  int rc = load_from_db(dbh, &tmp);
  dbh_release(dbh);
  if (rc == 0 && name != nullptr)
    vbuf_appendbuf(name, &tmp);
  vbuf_freeptr(&tmp);
  return rc;
}

int dynconf_read_dbconfig(dynconf3_t *conf, const vbuf_t *name)
{
  std::string base = base_dir();
  std::string lastok = base + "/lastok";
  DIR *d = nullptr;
  std::string opened;
  if (name != nullptr && vbuf_length(name) > 0) {
    opened = base + "/" + vbuf_notnull(name);
    d = opendir(opened.c_str());
    xlog(kGen + XL_DEBUG, "%s: opendir `%s' returned %p\n", __func__, opened.c_str(), static_cast<void *>(d));
  }
  // Also reached with an empty name, when the tables gave no directory: the last configuration
  // that applied well is read then.
  if (d == nullptr) {
    opened = lastok;
    d = opendir(lastok.c_str());
    xlog(kGen + XL_DEBUG, "%s: opendir `%s' returned %p\n", __func__, lastok.c_str(), static_cast<void *>(d));
  }
  if (d == nullptr) {
    // Finding no directory is an error only when a name was given. Without one the tables held
    // nothing to write out, so 0 is returned and conf is left as it was.
    if (name != nullptr && vbuf_length(name) > 0) {
      xlog(kGen + XL_ERROR, "%s: Can't open neither `%s' nor sibling directory `%s'\n", __func__, lastok.c_str(),
           vbuf_notnull(name));
      return -1;
    }
    xlog(kGen + XL_INFO, "%s: Can't open `%s', but that is ok since the DB seems empty\n", __func__, lastok.c_str());
    return 0;
  }
  xlog(kGen + XL_INFO, "%s: Reading configuration files from `%s'\n", __func__, opened.c_str());
  int rc = 0;
  // readdir promises no order, so the files must not depend on which one is parsed first. The
  // length test asks for at least one character before `.cfg`. The first file that fails ends the
  // loop and its code is returned.
  while (struct dirent *e = readdir(d)) {
    size_t len = strlen(e->d_name);
    if (len <= 4 || strcmp(e->d_name + len - 4, ".cfg") != 0)
      continue;
    std::string path = opened + "/" + e->d_name;
    rc = dynconf3_parsefile(conf, path.c_str(), 1);
    if (rc != 0) {
      xlog(kGen + XL_DEBUG, "%s: dynconf_parsefile returned %d for `%s'\n", __func__, rc, path.c_str());
      break;
    }
  }
  closedir(d);
  return rc;
}

void dynconf_update_lastok(const vbuf_t *name)
{
  if (name == nullptr || vbuf_length(name) == 0)
    return;
  std::string link = base_dir() + "/lastok";
  // symlink does not replace an existing link, so the old one has to go first. The target is the
  // bare directory name, which is resolved from where the link stands and so means the directory
  // beside it.
  unlink(link.c_str());
  if (symlink(vbuf_notnull(name), link.c_str()) == 0)
    xlog(kGen + XL_DEBUG2, "%s: Created symlink from `%s' to `%s'\n", __func__, link.c_str(), vbuf_notnull(name));
  else
    xlog(kGen + XL_DEBUG2, "%s: could not create symlink from `%s' to `%s'\n", __func__, link.c_str(),
         vbuf_notnull(name));
}

void dynconf_remove_current(void)
{
  std::string cur = base_dir() + "/current";
  xlog(kGen + XL_DEBUG, "%s: Couldn't use the configuration in `%s', removing the symlink\n", __func__, cur.c_str());
  unlink(cur.c_str());
}

void dynconf3_update_dbconfig(dynconf3_t *conf, const vbuf_t *name)
{
  if (globalprofile == nullptr || name == nullptr)
    return;
  long nodeid = dynconf3_get_long_value(conf, CONF_NODEID, 0);
  // A positive node id gets a key of its own, so nodes that share a database do not overwrite each
  // other: node 3 writes `dbconfig_lastok_3`, a server without an id `dbconfig_lastok`.
  std::string key = "dbconfig_lastok";
  if (nodeid > 0)
    key += "_" + std::to_string(nodeid);
  DBH *dbh = dbh_fetch(globalprofile);
  if (dbh == nullptr)
    return;
  std::string q = quoted(dbh, vbuf_notnull(name));
  // The key is fixed text and digits and can stand between plain quotes; the name goes through
  // quoted. Replacing the old value needs a unique index on keyname, which the schema step from 34
  // to 35 creates.
  run(dbh, "INSERT INTO " + table("quzsystem") + " (keyname, value) VALUES ('" + key + "', " + q +
               ") ON DUPLICATE KEY UPDATE value=" + q);
  dbh_release(dbh);
  xlog(kGen + XL_DEBUG, "%s: Set quzsystem.%s to `%s'\n", __func__, key.c_str(), vbuf_notnull(name));
}

int dynconf_init_dbconfig(dynconf3_t *conf)
{
  DBH *dbh = globalprofile != nullptr ? dbh_fetch(globalprofile) : nullptr;
  if (dbh == nullptr) {
    xlog(kGen + XL_WARNING, "%s: this operation requires a DB section and DBPROFILE\n", __func__);
    return -1;
  }
  import_info_t info;
  info.dbh = dbh;
  // The slash at the end belongs to the prefix; without it `/etc/quz2/a` would be taken for a path
  // below `/etc/quz`.
  info.prefix = std::string(quzdir != nullptr ? quzdir : "/etc/quz") + "/";
  dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, import_connector, &info);
  dynconf3_foreach_section(conf, CONF_SECTION_PLUGIN, import_plugin, &info);
  dynconf3_foreach_section(conf, CONF_SECTION_SATPOOL, import_satpool, &info);
  dbh_release(dbh);
  // The outcome is the operator's answer to `quzd --initdbconfig`: it goes
  // to standard output as well as to the log.
  int was = logstdout;
  logstdout = 1;
  xlog(kGen + XL_INFO, "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in database.\n",
       info.nconnectors, plural(info.nconnectors), info.nplugins, plural(info.nplugins), info.nsatpools,
       plural(info.nsatpools));
  xlog(kGen + XL_INFO, "Not importing general options into the database.\n");
  logstdout = was;
  return 0;
}

} // extern "C"
