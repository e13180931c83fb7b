/*
 * db2.cpp - SQL database profiles as quzclient and quzstat see them: the
 * tools have no database, so there is no profile and no connection, no
 * statement runs and no statement text is built.
 */
#include "dbprofile.h"

// Answers the database interface with fixed results, so code linked against it takes its
// no-database paths. Lookups, opens and fetches give null, the two exec calls give a negative
// result, and the release and append functions do nothing. No function here keeps state or touches
// the two globals.
dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;

extern "C" {

dbprofile_t *db_findprofile(const char *name)
{
  (void)name;
  return nullptr;
}

// The callback is never called, so whatever arg points to stays as the caller set it.
void db_foreachprofile(db_profile_func_t func, void *arg)
{
  (void)func;
  (void)arg;
}

void dbprofile_foreach_instance(dbprofile_t *profile, db_instance_func_t func, void *arg)
{
  (void)profile;
  (void)func;
  (void)arg;
}

int db_error_is_connection(int err)
{
  (void)err;
  return 0;
}

// Both outputs are cleared before the failure is returned, so a caller reads zero statements done
// and error 0 beside the -2.
int db_exec_batch(DBH *dbh, const vbuf_t *sql, int *done, int *err)
{
  (void)dbh;
  (void)sql;
  *done = 0;
  *err = 0;
  return -2;
}

DBH *dbh_create_offline(dbprofile_t *profile)
{
  (void)profile;
  return nullptr;
}

DBH *dbh_open_own(dbprofile_t *profile, int flags)
{
  (void)profile;
  (void)flags;
  return nullptr;
}

void dbh_free(void *dbh)
{
  (void)dbh;
}

DBH *dbh_fetch(dbprofile_t *profile)
{
  (void)profile;
  return nullptr;
}

void dbh_release(DBH *dbh)
{
  (void)dbh;
}

dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset)
{
  (void)dbh;
  (void)sql;
  (void)charset;
  return nullptr;
}

void dbh_run_sql(DBH *dbh, const vbuf_t *sql)
{
  (void)dbh;
  (void)sql;
}

dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset)
{
  (void)profile;
  (void)sql;
  (void)charset;
  return nullptr;
}

// Fails with -1, not the -2 of db_exec_batch, and leaves *err untouched: only the return value
// tells of the failure.
int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
  (void)dbh;
  (void)sql;
  (void)charset;
  (void)err;
  return -1;
}

void dbresult_free(dbresult_t *result)
{
  (void)result;
}

// Null means no row, so a loop that fetches until null ends before its first pass.
dbrow_t dbresult_fetchrow(dbresult_t *result)
{
  (void)result;
  return nullptr;
}

// Like the other append functions below, it adds nothing: vbuf keeps the content and length it
// had.
void db_appendquoted(DBH *dbh, vbuf_t *vbuf, const yrp_option_t *option, int valuetype)
{
  (void)dbh;
  (void)vbuf;
  (void)option;
  (void)valuetype;
}

void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *text, int len)
{
  (void)dbh;
  (void)vbuf;
  (void)text;
  (void)len;
}

void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *text)
{
  (void)dbh;
  (void)vbuf;
  (void)text;
}

void db_appendid(DBH *dbh, vbuf_t *vbuf, const char *table)
{
  (void)dbh;
  (void)vbuf;
  (void)table;
}

void db_appendtablename(vbuf_t *vbuf, const char *name)
{
  (void)vbuf;
  (void)name;
}

} // extern "C"
