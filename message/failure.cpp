/*
 * failure.cpp - pauses for destinations whose reports keep failing.
 *
 * The table `failed_addresses` of the global database holds one row per
 * failing destination: how many permanent failures came in a row, the
 * next pause and the time before which no new message is taken. One
 * statement keeps the row up to date; it relies on the database applying
 * the update assignments from left to right, so `retry_after` and
 * `next_delay` see the increased `failure_count` and `retry_after` still
 * sees the old `next_delay`. Destinations enter statements only through
 * the driver's own quoting; the numbers spliced in are our settings.
 *
 * The three settings change only in failure_init, which every apply of
 * the configuration runs while instance threads check and update
 * destinations: each is atomic and stored once, with its final value.
 * Every other call takes a pooled connection for itself.
 */
#include <atomic>
#include <cstring>
#include <string>

#include "dbprofile.h"
#include "dynconf3.h"
#include "qstats.h"
#include "std.h"
#include "valueunit.h"
#include "xlog.h"

namespace {

constexpr const char *kTable = "failed_addresses";
constexpr int kLatin1 = 3;

std::atomic<int> fail_destaddr_max{0};
std::atomic<long long> max_failure_count{127};
std::atomic<long> max_failure_pause{86400};

void append_table(vbuf_t *sql)
{
  db_appendtablename(sql, kTable);
}

// The statement that creates the table, for the messages that ask for it.
std::string create_statement()
{
  vbuf_t name;
  vbuf_init0(&name);
  append_table(&name);
  std::string table = vbuf_notnull(&name);
  vbuf_freeptr(&name);
  return "CREATE TABLE " + table +
         " (\n"
         "  `id` INTEGER NOT NULL AUTO_INCREMENT,\n"
         "  `destaddr` VARCHAR(255) NOT NULL,\n"
         "  `failure_count` TINYINT UNSIGNED DEFAULT 1,\n"
         "  `next_delay` INTEGER UNSIGNED DEFAULT 900,\n"
         "  `retry_after` DATETIME NOT NULL,\n"
         "  PRIMARY KEY(`id`),\n"
         "  UNIQUE KEY `unique_" +
         table + "_destaddr` (`destaddr`)\n);\n";
}

// Runs one statement on a pooled connection of the global profile; the
// caller frees the result. build appends the statement.
template <typename Build> dbresult_t *run(Build build, int *failed)
{
  *failed = 1;
  if (globalprofile == nullptr)
    return nullptr;
  DBH *dbh = dbh_fetch(globalprofile);
  if (dbh == nullptr)
    return nullptr;
  vbuf_t sql;
  vbuf_init0(&sql);
  build(dbh, &sql);
  int err = 0;
  int rc = db_exec(dbh, &sql, kLatin1, &err);
  dbresult_t *result = dbh->dbresult;
  dbh->dbresult = nullptr;
  dbh_release(dbh);
  vbuf_freeptr(&sql);
  *failed = rc != 0 || err != 0;
  return result;
}

} // namespace

long long get_max_value_for_type(const char *type)
{
  static const struct {
    const char *type;
    long long max;
  } table[] = {
      {"tinyint(3) unsigned", 255},          {"tinyint unsigned", 255},
      {"smallint(6)", 32767},                {"smallint", 32767},
      {"smallint(5) unsigned", 65535},       {"smallint unsigned", 65535},
      {"mediumint(9)", 8388607},             {"mediumint", 8388607},
      {"mediumint(8) unsigned", 16777215},   {"mediumint unsigned", 16777215},
      {"int(11)", 2147483647},               {"int", 2147483647},
      {"int(10) unsigned", 4294967295LL},    {"int unsigned", 4294967295LL},
  };
  if (type != nullptr)
    for (const auto &t : table)
      if (strcmp(type, t.type) == 0)
        return t.max;
  return 127;
}

int failure_verify_db(void)
{
  int failed = 0;
  dbresult_t *result = run(
      [](DBH *, vbuf_t *sql) {
        vbuf_append(sql, "DESCRIBE ");
        append_table(sql);
      },
      &failed);
  int typecol = -1;
  if (result != nullptr && result->colnames != nullptr)
    for (int i = 0; i < pbuf_size(result->colnames); i++)
      if (strcmp(static_cast<const char *>(pbuf_getat(result->colnames, i)), "Type") == 0)
        typecol = i;
  unsigned found = 0;
  int nrows = 0;
  if (result != nullptr && typecol >= 0) {
    for (dbrow_t row = dbresult_fetchrow(result); row != nullptr; row = dbresult_fetchrow(result)) {
      nrows++;
      if (row[0] == nullptr)
        continue;
      const char *name = vbuf_tostring(row[0]);
      if (strcmp(name, "destaddr") == 0)
        found |= 1;
      else if (strcmp(name, "next_delay") == 0)
        found |= 2;
      else if (strcmp(name, "retry_after") == 0)
        found |= 4;
      else if (strcmp(name, "failure_count") == 0) {
        found |= 8;
        max_failure_count = get_max_value_for_type(row[typecol] != nullptr ? vbuf_tostring(row[typecol]) : "");
      }
    }
  }
  dbresult_free(result);
  if (found == 15)
    return 1;
  vbuf_t name;
  vbuf_init0(&name);
  append_table(&name);
  if (nrows > 0)
    xlog(XF_GENERAL + XL_ERROR,
         "The database table %s used by the FAIL_DESTADDR_MAX option exists, but does not have all the necessary "
         "columns. Please recreate it using the SQL below.\n%s",
         vbuf_notnull(&name), create_statement().c_str());
  else
    xlog(XF_GENERAL + XL_ERROR,
         "The option FAIL_DESTADDR_MAX is set, but the database table %s is missing. This table can be created "
         "using the SQL below.\n%s",
         vbuf_notnull(&name), create_statement().c_str());
  vbuf_freeptr(&name);
  return 0;
}

void failure_init_pause(dynconf3_t *conf)
{
  long pause = 86400;
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, CONF_FAIL_DESTADDR_MAX_PAUSE, &v);
  if (vbuf_length(v) > 0) {
    long vals[2] = {0, 0};
    int nvals = 0;
    char unit = '\0';
    if (dynconf_parse_rotate_values("FAIL_DESTADDR_MAX_PAUSE", vbuf_tostring(v), vals, &nvals, &unit) != 0 ||
        nvals != 1 || vals[0] < 0 || (unit != '\0' && strchr("sSmMhHdDwW", unit) == nullptr))
      xlog(XF_GENERAL + XL_ERROR,
           "%s: The FAIL_DESTADDR_MAX_PAUSE value should be either a number or a number followed by a time unit "
           "(s, m, h, d, w)\n",
           __func__);
    else
      pause = vals[0] * dynconf_time_unit(unit);
  }
  vbuf_destroy(v);
  max_failure_pause = pause;
  xlog(XF_GENERAL + XL_DEBUG, "%s: Will pause failed addresses for a maximum of %d seconds\n", __func__,
       (int)pause);
}

int failure_init(dynconf3_t *conf)
{
  const int max = conf != nullptr ? (int)dynconf3_get_long_value(conf, CONF_FAIL_DESTADDR_MAX, 0) : 0;
  if (max <= 0) {
    fail_destaddr_max = 0;
    return 0;
  }
  if (globalprofile == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "The FAIL_DESTADDR_MAX option requires DBPROFILE to be set.\n");
    fail_destaddr_max = 0;
    return -1;
  }
  if (failure_verify_db() != 1) {
    fail_destaddr_max = 0;
    return -1;
  }
  failure_init_pause(conf);
  // Last: the checks take destinations only once the table and the pause
  // are known.
  fail_destaddr_max = max;
  return 0;
}

void failure_update(const char *destaddr, int is_ok)
{
  const int most = fail_destaddr_max;
  if (most == 0 || destaddr == nullptr || *destaddr == '\0')
    return;
  const std::string max = std::to_string(most);
  int failed = 0;
  dbresult_t *result = run(
      [&](DBH *dbh, vbuf_t *sql) {
        if (is_ok) {
          vbuf_append(sql, "DELETE FROM ");
          append_table(sql);
          vbuf_append(sql, " WHERE `destaddr` = TRIM(");
          db_appendstring(dbh, sql, destaddr);
          vbuf_append(sql, ")");
          return;
        }
        vbuf_append(sql, "INSERT INTO ");
        append_table(sql);
        vbuf_append(sql, " (`destaddr`, `retry_after`) VALUES (TRIM(");
        db_appendstring(dbh, sql, destaddr);
        vbuf_append(sql, "), NOW()) ON DUPLICATE KEY UPDATE `failure_count` = LEAST(`failure_count` + 1, ");
        vbuf_append(sql, std::to_string(max_failure_count.load()).c_str());
        vbuf_append(sql, "), `retry_after` = CASE WHEN `failure_count` < ");
        vbuf_append(sql, max.c_str());
        vbuf_append(sql, "   THEN NOW()   ELSE GREATEST(`retry_after`, DATE_ADD(NOW(), INTERVAL `next_delay` SECOND)) END"
                         ", `next_delay` = CASE WHEN `failure_count` < ");
        vbuf_append(sql, max.c_str());
        vbuf_append(sql, "   THEN `next_delay`   ELSE LEAST(`next_delay` * 2, ");
        vbuf_append(sql, std::to_string(max_failure_pause.load()).c_str());
        vbuf_append(sql, ") END");
      },
      &failed);
  dbresult_free(result);
  if (failed)
    xlog(XF_GENERAL + XL_ERROR, "%s: could not record the outcome for destination `%s'\n", __func__, destaddr);
}

int failure_blocked(const char *destaddr)
{
  if (fail_destaddr_max == 0 || destaddr == nullptr)
    return 0;
  int failed = 0;
  dbresult_t *result = run(
      [&](DBH *dbh, vbuf_t *sql) {
        vbuf_append(sql, "SELECT `retry_after` > NOW() FROM ");
        append_table(sql);
        vbuf_append(sql, " WHERE `destaddr` = ");
        db_appendstring(dbh, sql, destaddr);
      },
      &failed);
  int blocked = 0;
  if (result != nullptr) {
    dbrow_t row = dbresult_fetchrow(result);
    if (row != nullptr && result->nfields > 0 && row[0] != nullptr && vbuf_atoi(row[0], 0) > 0)
      blocked = 1;
  }
  dbresult_free(result);
  return blocked;
}
