/*
 * dbschema.cpp - the schema version check at start and the upgrade ladder.
 *
 * The ladder is one row per schema version: the statements that bring a
 * schema of that version to the next, each row ending with the update of
 * the stored version. An upgrade appends every row from the version found
 * on, and runs (or prints) the list in order. A check of a table a row
 * needs ("DESCRIBE") and every version update are critical: the first
 * critical failure stops the run, so the stored version always names the
 * last completed step and a second run continues from there. Other
 * failures are ignored, so a column or index that already exists passes.
 */
#include "dbschema.h"

#include <string>

#include "control.h"
#include "quzd.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

const char *const SYSTEM_TABLE = "quzsystem";
// The row with this keyname holds the schema version: quz_set_version updates it and
// quz_loadversions reads it.
const char *const SCHEMA_KEY = "quzschema";

/* Appends the statements of the ladder to a list. */
class Ladder {
public:
  // Both pointers are borrowed: quz_upgradeschema2 owns the list and the handle and keeps them
  // until the run is over. The methods only queue commands for quz_runsql, so a row cannot depend
  // on what an earlier statement returned.
  Ladder(pbuf_t *list, DBH *dbh) : list_(list), dbh_(dbh) {}

  // Stands ahead of a row's changes, so a table that the SQL script should have created but did
  // not stops the run before the stored version moves on.
  void check(std::initializer_list<const char *> tables)
  {
    for (const char *t : tables)
      quz_append_describe(list_, dbh_, t);
  }
  void alter(const char *table, const char *args, int critical = 0)
  {
    std::string expanded = expand(args);
    quz_append_cmd(list_, dbh_, critical, "ALTER TABLE", table, expanded.c_str());
  }
  void cmd(const char *word, const char *table, const char *args, int critical = 0)
  {
    quz_append_cmd(list_, dbh_, critical, word, table, args);
  }
  void version(int v) { quz_set_version(list_, dbh_, SCHEMA_KEY, v); }

  /* The statements that bring a schema of version `from` to the next. */
  void row(int from);

private:
  /* VARCHAR and DATETIME are the driver's words for those types. */
  std::string expand(const char *args) const
  {
    std::string out = args != nullptr ? args : "";
    // The search minds case but not word edges, so a column name holding VARCHAR in capitals would
    // be changed too. The rows keep their column names in lower case.
    replace_word(out, "VARCHAR", DB_SQL_VARCHAR);
    replace_word(out, "DATETIME", DB_SQL_DATETIME);
    return out;
  }
  void replace_word(std::string &text, const char *word, int code) const
  {
    vbuf_t w;
    vbuf_init0(&w);
    db_appendsql(dbh_, &w, code);
    std::string replacement(vbuf_notnull(&w), vbuf_length(&w));
    vbuf_freeptr(&w);
    if (replacement == word)
      return;
    size_t len = strlen(word);
    // The search goes on behind the inserted text, so a replacement that contains the word is not
    // matched again: with `VARCHAR2` for `VARCHAR`, `a VARCHAR(8)` becomes `a VARCHAR2(8)` and the
    // search resumes at the bracket.
    for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + replacement.size())) {
      text.replace(pos, len, replacement);
    }
  }

  pbuf_t *list_;
  DBH *dbh_;
};

// Adds a single step; the loop in quz_upgradeschema2 calls this for one version after the other.
// Each row builds on the rows before it, queued in this run or applied in an earlier one. A change
// to an existing row does not reach databases that are already past it, so a new change belongs in
// a new case.
void Ladder::row(int from)
{
  switch (from) {
  // -1 means that quz_loadversions found no version. The row has to be inserted first because
  // quz_set_version only updates, and the INSERT is critical since without its row the later
  // updates would change nothing.
  case -1: {
    check({SYSTEM_TABLE});
    vbuf_t args;
    vbuf_init0(&args);
    vbuf_append(&args, "(keyname,value) VALUES (");
    db_appendstring(dbh_, &args, SCHEMA_KEY);
    vbuf_append(&args, ",");
    db_appendstring(dbh_, &args, "0");
    vbuf_append(&args, ")");
    cmd("INSERT INTO", SYSTEM_TABLE, vbuf_notnull(&args), 1);
    vbuf_freeptr(&args);
    version(0);
    break;
  }
  case 0:
    check({"quzuser"});
    alter("quzuser", "ADD route VARCHAR(80), ADD routedlr VARCHAR(80), ADD routing VARCHAR(255), ADD clientconfig "
                     "VARCHAR(255)");
    version(1);
    break;
  case 1:
    check({"quzuseraccess", "connectorlog"});
    // CHANGE takes the old and the new column name, so giving the same name twice changes only the
    // definition of the column.
    alter("quzuseraccess", "CHANGE connector connector VARCHAR(255) NOT NULL");
    alter("connectorlog", "CHANGE reason reason VARCHAR(255) NOT NULL");
    version(2);
    break;
  case 2:
    check({"quzuser"});
    alter("quzuser", "ADD satpoolcreate VARCHAR(80)");
    version(3);
    break;
  case 3:
    check({"connectorlog"});
    alter("connectorlog",
          "ADD INDEX idx_connectorlog_sourceaddr (sourceaddr), ADD INDEX idx_connectorlog_destaddr (destaddr)");
    version(4);
    break;
  case 4:
    check({"connectorlog"});
    alter("connectorlog", "ADD messagelen INTEGER default 0");
    version(5);
    break;
  case 5:
    check({"quzuser"});
    alter("quzuser", "CHANGE password password VARCHAR(20), ADD md5password CHAR(32)");
    version(6);
    break;
  case 6:
    check({"messageoption", "connectorlog"});
    alter("messageoption", "ADD INDEX idx_messageoption_key (optionkey)");
    alter("connectorlog", "ADD INDEX idx_connectorlog_smscop (smscop)");
    version(7);
    break;
  case 7:
    check({"connectorlog"});
    alter("connectorlog",
          "ADD msgtype INTEGER, ADD qpriority INTEGER, ADD senderts INTEGER, ADD vlr VARCHAR(32), ADD imsi VARCHAR(64)");
    version(8);
    break;
  case 8:
    check({"quzuser"});
    alter("quzuser", "ADD routesat VARCHAR(80)");
    version(9);
    break;
  case 9:
    check({"connectorlog"});
    alter("connectorlog", "ADD aclentrywhoid INTEGER, ADD aclentrywhereid INTEGER, ADD deltime INTEGER, ADD origid "
                          "INTEGER, ADD serviceid INTEGER");
    version(10);
    break;
  case 10: {
    check({"quzuser"});
    std::string args =
        "ADD created DATETIME, ADD company VARCHAR(64), ADD phone VARCHAR(80), ADD forcesourceaddr VARCHAR(64)";
    // Adds extra1 to extra9 to the same statement as the four columns above, so the table is
    // altered once and not once more for each column.
    for (int i = 1; i <= 9; i++)
      args += ", ADD extra" + std::to_string(i) + " VARCHAR(255)";
    alter("quzuser", args.c_str());
    version(11);
    break;
  }
  case 11:
    check({"routelog"});
    alter("routelog", "CHANGE username username VARCHAR(20)");
    version(12);
    break;
  case 12:
    check({"connectorlog"});
    alter("connectorlog", "ADD sourceaddrton INTEGER(1), ADD sourceaddrnpi INTEGER(1), ADD destaddrton INTEGER(1), "
                          "ADD destaddrnpi INTEGER(1), ADD smscid CHAR (80)");
    version(13);
    break;
  case 13:
    check({"routelog"});
    alter("routelog", "ADD reasontext VARCHAR(255)");
    version(14);
    break;
  case 14:
    check({"quzuser", "routelog"});
    alter("quzuser", "CHANGE created created DATETIME");
    alter("routelog", "ADD lastdlrsecs INTEGER, ADD lastdlrmsecs INTEGER");
    version(15);
    break;
  case 15:
    check({"quzuser"});
    alter("quzuser", " ADD creditssenddec INTEGER DEFAULT 0");
    version(16);
    break;
  case 16:
    check({"routelog", "pbentry"});
    alter("routelog", "ADD npdus INTEGER");
    alter("routelog", "DROP COLUMN retcode");
    alter("routelog", "ADD starttime DATETIME");
    cmd("UPDATE", "routelog", "SET starttime = FROM_UNIXTIME(startsecs) WHERE starttime = 0");
    alter("routelog", "ADD endtime DATETIME");
    cmd("UPDATE", "routelog", "SET endtime = FROM_UNIXTIME(endsecs) WHERE endtime = 0");
    alter("routelog", "ADD INDEX idx_routelog_starttime (starttime)");
    alter("routelog", "ADD INDEX idx_routelog_username (username)");
    alter("pbentry", "CHANGE destaddr destaddr CHAR (64)");
    version(16);
    check({"routelog"});
    alter("routelog", "ADD bufferedstatus INTEGER");
    version(17);
    break;
  case 17:
    check({"routelog"});
    alter("routelog", "ADD msgtype INTEGER");
    version(18);
    break;
  case 18:
    // The default counts for rows inserted from now on. Case 16 added npdus without a default, so
    // older rows can hold NULL, and the UPDATE that follows sets those to 1.
    alter("routelog", "CHANGE npdus npdus INTEGER DEFAULT 1");
    cmd("UPDATE", "routelog", "SET npdus = 1 WHERE npdus IS NULL");
    version(19);
    break;
  case 19:
    alter("routelog", "ADD origid INTEGER DEFAULT NULL");
    version(20);
    break;
  case 20:
    // Nothing is altered here: the step only confirms that the new table is there before the
    // version moves on. Cases 30, 31 and 35 work the same way.
    check({"monthlysummary"});
    version(21);
    break;
  case 21:
    check({"quzuser"});
    // Case 15 adds the same column. On a schema that went through it this ALTER fails, and as it
    // is not critical the run goes on.
    alter("quzuser", " ADD creditssenddec INTEGER DEFAULT 0");
    version(22);
    break;
  case 22:
    check({"quzuser"});
    alter("quzuser", "ADD charges VARCHAR(255)");
    version(23);
    break;
  case 23:
    check({"connectorlog", "messagebody", "messageoption", "routelog", "quzuser", "monthlysummary"});
    for (const char *t : {"connectorlog", "messagebody", "messageoption"})
      alter(t, "CHANGE id id BIGINT NOT NULL");
    // This ALTER and the next are the only critical ones in the ladder: version 24 is not stored
    // when adding the charge columns fails.
    alter("routelog",
          "CHANGE msgid msgid BIGINT NOT NULL, ADD charge NUMERIC(8,4), ADD charge_cost NUMERIC(8,4), ADD "
          "charge_price_id INTEGER NULL, ADD charge_cost_price_id INTEGER NULL",
          1);
    alter("quzuser", " ADD charge_balance NUMERIC(13,4)", 1);
    alter("monthlysummary", " ADD charge NUMERIC(13,4), ADD charge_cost NUMERIC(13,4)");
    for (const char *t : {"billing", "contentprovider", "tariffs", "storage_dlr", "storage_kwsession", "storage_qe",
                          "storage_satentry"})
      cmd("DROP TABLE IF EXISTS", t, nullptr);
    version(24);
    break;
  case 24:
    check({"messagebody", "messageoption"});
    alter("messagebody", "ADD PRIMARY KEY (id)");
    alter("messagebody", "DROP INDEX idx_mbody");
    alter("messageoption", "ADD rowid BIGINT AUTO_INCREMENT PRIMARY KEY");
    version(25);
    break;
  case 25:
    check({"quzuser", "quzuseraccess"});
    alter("quzuser", " ADD lastipstr VARCHAR(80)");
    alter("quzuseraccess", " ADD ipstr VARCHAR(80)");
    version(26);
    break;
  case 26:
    check({"quzuser"});
    alter("quzuser", " ADD mode VARCHAR(64)");
    version(27);
    break;
  case 27:
    check({"routelog"});
    alter("routelog", "ADD INDEX idx_routelog_origid (origid)");
    version(28);
    break;
  case 28:
    check({"quzuser"});
    alter("quzuser", " ADD cert_fingerprint VARCHAR(40)");
    version(29);
    break;
  case 29:
    check({"routelog"});
    alter("routelog", " ADD dlrvalue INTEGER (1), ADD sourceaddrton INTEGER (1), ADD sourceaddrnpi INTEGER (1), ADD "
                      "destaddrton INTEGER (1), ADD destaddrnpi INTEGER (1)");
    version(30);
    break;
  case 30:
    check({"pdulog"});
    version(31);
    break;
  case 31:
    check({"cfg_connectors", "cfg_connectoroptions", "cfg_general"});
    version(32);
    break;
  case 32:
    check({"routelog", "quzuser"});
    alter("routelog", " ADD charge_reseller NUMERIC(8,4) AFTER charge_cost, ADD charge_reseller_price_id INTEGER "
                      "NULL AFTER charge_cost_price_id");
    alter("quzuser", " ADD parent_id INTEGER(11) AFTER userid");
    version(33);
    break;
  case 33:
    check({"routelog", "cfg_connectors", "cfg_connectoroptions", "cfg_general"});
    alter("routelog", " ADD charcode INTEGER AFTER npdus");
    // load_from_db in dbconfig.cpp names its directory by the newest `updated` of the
    // configuration tables and cannot work without this column.
    for (const char *t : {"cfg_connectors", "cfg_connectoroptions", "cfg_general"})
      alter(t, " ADD updated DATETIME NOT NULL");
    version(34);
    break;
  case 34:
    check({SYSTEM_TABLE});
    // The new index takes over the name, so the old one has to be dropped first. With unique key
    // names, the `ON DUPLICATE KEY UPDATE` in dynconf3_update_dbconfig replaces a row where it
    // would otherwise add another.
    alter(SYSTEM_TABLE, "DROP INDEX idx_quzsystem_keyname");
    alter(SYSTEM_TABLE, "ADD UNIQUE INDEX idx_quzsystem_keyname (keyname)");
    version(35);
    break;
  case 35:
    check({"cfg_plugins", "cfg_satpools"});
    version(36);
    break;
  case 36:
    for (const char *t : {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins", "cfg_satpools"}) {
      // Checked inside the loop, right before the table's own changes. If the third table is
      // missing, the first two are altered already; the next run repeats their ALTERs, whose
      // failures are passed over.
      check({t});
      // The default of 0 keeps the existing entries in use, since the writers in dbconfig.cpp
      // select only rows with disabled=0.
      alter(t, "ADD disabled TINYINT default 0 NOT NULL AFTER updated");
      alter(t, "ADD note VARCHAR(20000)");
    }
    version(37);
    break;
  case 37:
    check({"quzuser"});
    alter("quzuser", " ADD min_vp INTEGER");
    alter("quzuser", " ADD max_vp INTEGER");
    alter("quzuser", " ADD dlr_delay DECIMAL (4,3)");
    alter("quzuser", " ADD charge_balance_postpaid_limit DECIMAL (13,4)");
    version(38);
    break;
  case 38:
    check({"cfg_plugins"});
    alter("cfg_plugins", "ADD dbprofile VARCHAR(64) AFTER disabled");
    version(39);
    break;
  case 39:
    check({"routelog"});
    alter("routelog", "ADD mcc SMALLINT, ADD mnc SMALLINT, ADD dlr_mcc SMALLINT, ADD dlr_mnc SMALLINT");
    version(40);
    break;
  case 40:
    check({"quzuser"});
    alter("quzuser", "ADD expires_at DATETIME");
    version(41);
    break;
  case 41:
    check({"quzuser"});
    alter("quzuser", "ADD crypt_password VARCHAR(255)");
    version(42);
    break;
  case 42:
    check({"messageoption"});
    alter("messageoption", "DROP COLUMN rowid");
    version(43);
    break;
  case 43:
    check({"cfg_satpools"});
    // write_satpools selects this column once the schema version is above 43.
    alter("cfg_satpools", "ADD softfail TINYINT default 0");
    version(44);
    break;
  case 44:
    check({"quzuser"});
    alter("quzuser", "ADD creditslookup INTEGER default 0");
    version(45);
    break;
  case 45:
    check({"quzuser"});
    alter("quzuser", "ADD valid_sources VARCHAR(255)");
    version(46);
    break;
  // A version without a case queues nothing, not even a version update, so raising
  // QUZ_SCHEMA_VERSION needs a new case in this switch.
  default:
    break;
  }
}

db_cmd_t *new_cmd(DBH *dbh, int critical)
{
  // The command passes to the list it is appended to, which releases it through db_cmd_free. The
  // handle in it is only borrowed.
  auto *cmd = static_cast<db_cmd_t *>(kjo_calloc(1, sizeof(db_cmd_t)));
  cmd->critical = critical;
  cmd->dbh = dbh;
  vbuf_init0(&cmd->sql);
  return cmd;
}

const char *profile_name()
{
  return globalprofile != nullptr && globalprofile->name != nullptr ? globalprofile->name : "(unknown)";
}

/* The text saying that the global profile's database does not answer, with
 * the address and the reason; "" when it answers. A statement sent to a
 * server that is away waits for it and ends the process when it stays
 * away: the checks that run before a server or a maintenance run starts
 * ask first and refuse at once. */
std::string unreachable()
{
  vbuf_t why;
  vbuf_init0(&why);
  std::string text;
  if (dbprofile_check(globalprofile, &why) != 0)
    text = std::string("quzd: can't open database profile ") + profile_name() + ": " + vbuf_notnull(&why) + "\n";
  vbuf_freeptr(&why);
  return text;
}

/* Reads one answer line of at most 79 characters; true for exactly "yes"
 * once blanks around it are removed. */
bool confirmed(FILE *in)
{
  char line[80];
  if (in == nullptr || fgets(line, sizeof line, in) == nullptr)
    return false;
  std::string answer = line;
  // `  yes` gives start 2 and end 4, and so a length of 3. `y`, `YES`, a blank line and the end of
  // the input all count as no.
  size_t start = answer.find_first_not_of(" \t\r\n");
  size_t end = answer.find_last_not_of(" \t\r\n");
  if (start == std::string::npos)
    return false;
  return answer.substr(start, end - start + 1) == "yes";
}

} // namespace

// Takes a void pointer because pbuf_create is given it as the list's free function. The handle is
// not released here, as all commands of a list share it.
void db_cmd_free(void *arg)
{
  auto *cmd = static_cast<db_cmd_t *>(arg);
  if (cmd == nullptr)
    return;
  vbuf_freeptr(&cmd->sql);
  kjo_free(cmd);
}

void quz_append_describe(pbuf_t *list, DBH *dbh, const char *table)
{
  db_cmd_t *cmd = new_cmd(dbh, 1);
  db_appendsql(dbh, &cmd->sql, DB_SQL_DESCRIBE);
  vbuf_appendbyte(&cmd->sql, ' ');
  db_appendtablename(&cmd->sql, table);
  pbuf_append(list, cmd);
}

void quz_append_cmd(pbuf_t *list, DBH *dbh, int critical, const char *word, const char *table, const char *args)
{
  // word and args go in as plain SQL, so they must be fixed text or escaped beforehand; only the
  // table goes through db_appendtablename. With null args the statement ends after the table name,
  // as the DROP TABLE commands need it.
  db_cmd_t *cmd = new_cmd(dbh, critical);
  vbuf_append(&cmd->sql, word);
  vbuf_appendbyte(&cmd->sql, ' ');
  db_appendtablename(&cmd->sql, table);
  if (args != nullptr) {
    vbuf_appendbyte(&cmd->sql, ' ');
    vbuf_append(&cmd->sql, args);
  }
  pbuf_append(list, cmd);
}

void quz_set_version(pbuf_t *list, DBH *dbh, const char *keyname, int version)
{
  // An UPDATE that matches no row is not an error in SQL, so the version row must exist by the
  // time this runs; case -1 of Ladder::row sees to that.
  db_cmd_t *cmd = new_cmd(dbh, 1);
  vbuf_append(&cmd->sql, "UPDATE ");
  db_appendtablename(&cmd->sql, SYSTEM_TABLE);
  vbuf_append(&cmd->sql, " SET value=");
  vbuf_appendint(&cmd->sql, version);
  vbuf_append(&cmd->sql, " WHERE keyname=");
  db_appendstring(dbh, &cmd->sql, keyname);
  pbuf_append(list, cmd);
}

void quz_runsql(db_cmd_t *cmd, quz_runsql_t *state)
{
  // Once status is set, every later call does nothing, so the caller can walk the whole list
  // without testing the state in between.
  if (cmd == nullptr || state == nullptr || state->status != 0)
    return;
  FILE *out = state->out != nullptr ? state->out : stderr;
  const char *sql = vbuf_notnull(&cmd->sql);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s command: %s\n", __func__, state->forreal ? "updating with" : "run", sql);
  // Printing leaves status at 0, and the semicolon after each statement lets the output be run as
  // an SQL script.
  if (!state->forreal) {
    fprintf(out, "%s;\n", sql);
    return;
  }
  fprintf(out, "Applying: %s\n", sql);
  fflush(out);
  time_t start = get_timing_secs();
  dbresult_t *result = dbh_fetch_sql(cmd->dbh, &cmd->sql, 3);
  // A missing result carries no error code and is given 14, the value dbconfig.cpp also returns
  // when a table cannot be read. For a command that is not critical the error is not looked at and
  // the result is just freed.
  if (cmd->critical && (result == nullptr || result->err != 0)) {
    state->status = result != nullptr ? result->err : 14;
    kjo_free(state->badcmd);
    state->badcmd = xstrdup(sql);
  }
  dbresult_free(result);
  time_t secs = get_timing_secs() - start;
  fprintf(out, " completed in %d secs.\n", secs < 1 ? 1 : static_cast<int>(secs));
  fflush(out);
}

// -1 stands for a query that failed as well as for a table without a version row. The two cannot
// be told apart here, so the callers ask unreachable first.
int quz_loadversions(int *version)
{
  int found = -1;
  if (version != nullptr)
    *version = -1;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT keyname,value FROM ");
  db_appendtablename(&sql, SYSTEM_TABLE);
  vbuf_append(&sql, " WHERE keyname=");
  DBH *dbh = dbh_fetch(globalprofile);
  db_appendstring(dbh, &sql, SCHEMA_KEY);
  dbresult_t *result = dbh_fetch_sql(dbh, &sql, 3);
  dbh_release(dbh);
  vbuf_freeptr(&sql);
  while (dbrow_t row = dbresult_fetchrow(result)) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: dbrow[0]=`%s', dbrow[1]=`%s'\n", __func__, vbuf_notnull(row[0]),
         vbuf_notnull(row[1]));
    if (row[1] == nullptr)
      continue;
    if (vbuf_strcmp(row[0], SCHEMA_KEY) != 0)
      break;
    found = vbuf_atoi(row[1], 0);
    xlog(XF_GENERAL + XL_DEBUG, "%s: got quz schema version %d from the database\n", __func__, found);
  }
  dbresult_free(result);
  if (version != nullptr)
    *version = found;
  return found >= 0 ? 0 : -1;
}

int quz_versioncheck(void)
{
  // Without a profile there is no schema to compare, and the check passes.
  if (globalprofile == nullptr)
    return 0;
  std::string away = unreachable();
  if (!away.empty()) {
    pipelog(1, XL_CRITICAL, "%s", away.c_str());
    return -1;
  }
  int version = -1;
  quz_loadversions(&version);
  if (version < 0) {
    pipelog(1, XL_CRITICAL, "quzd: can't open database profile %s\n", profile_name());
    return -1;
  }
  // Stored before the comparison because a server may go on with an older schema that is still
  // accepted; write_satpools looks at it to leave out a column the tables do not have.
  globalprofile_schema = version;
  if (version == QUZ_SCHEMA_VERSION)
    return 0;
  // From QUZ_SCHEMA_OLDEST_ACCEPTED on, an older schema only gets a warning. A newer schema and
  // one below that limit both end in -1, the first with no upgrade to offer and the second with
  // the request to run one.
  if (version >= QUZ_SCHEMA_OLDEST_ACCEPTED && version < QUZ_SCHEMA_VERSION) {
    xlog(XF_GENERAL + XL_WARNING,
         "quzd: database profile %s has old schema version %d, and should be upgraded to version %d.\n"
         "The current version is ok, but some functionality may be missing.\n"
         "Please run the SQL script to create new tables, and then run quzd --upgradedb.\n",
         profile_name(), version, QUZ_SCHEMA_VERSION);
    return 0;
  }
  if (version > QUZ_SCHEMA_VERSION) {
    pipelog(1, XL_CRITICAL,
            "quzd: database profile %s has schema version %d, which is newer than the current version %d.\n"
            "Running would possibly lead to corrupted data! Aborting!\n",
            profile_name(), version, QUZ_SCHEMA_VERSION);
    return -1;
  }
  pipelog(1, XL_CRITICAL,
          "quzd: database profile %s has old schema version %d, and must be upgraded to version %d.\n"
          "Please run the SQL script to create new tables, and then run quzd --upgradedb.\n",
          profile_name(), version, QUZ_SCHEMA_VERSION);
  return -1;
}

int quz_upgradeschema2(int forreal, int *any, FILE *in, FILE *out)
{
  int dummy = 0;
  if (any == nullptr)
    any = &dummy;
  if (out == nullptr)
    out = stderr;
  if (globalprofile == nullptr) {
    fprintf(out, "The DBPROFILE option is not set to a valid DB profile.\n");
    return -1;
  }
  std::string away = unreachable();
  if (!away.empty()) {
    xlog(XF_GENERAL + XL_CRITICAL, "%s", away.c_str());
    fputs(away.c_str(), out);
    return -1;
  }
  int version = -1;
  quz_loadversions(&version);
  // The value behind any is written only when the versions differ, so a caller who wants to read
  // it has to set it to 0 before the call.
  if (version == QUZ_SCHEMA_VERSION)
    return 0;
  *any = 1;
  if (forreal) {
    fprintf(out, "\n*** QUZ is about to modify your database tables! ***\n\n");
    fprintf(out, "You can display the sql statements which will be applied by running \"quzd --upgradesql\".\n\n");
    fprintf(out, "If you have large tables (for example routelog) this can take a long time (hours).\n\n");
    // Only a real run asks. yes_entered takes the place of the answer; without an input stream
    // confirmed returns false, and the function ends before anything is queued.
    if (!yes_entered) {
      fprintf(out, "Have you made a complete backup and want to continue (yes/no)? ");
      fflush(out);
      if (!confirmed(in))
        return -1;
    }
  }

  DBH *dbh = dbh_fetch(globalprofile);
  pbuf_t *list = pbuf_create(64, 0, db_cmd_free);
  Ladder ladder(list, dbh);
  // Starts with the case of the version found and ends with the one before QUZ_SCHEMA_VERSION: a
  // stored 43 queues case 43, then 44, and so on. When no version was found the loop starts at -1.
  for (int v = version < -1 ? -1 : version; v < QUZ_SCHEMA_VERSION; v++)
    ladder.row(v);

  quz_runsql_t state{0, forreal, nullptr, out};
  for (int i = 0; i < pbuf_size(list); i++)
    quz_runsql(static_cast<db_cmd_t *>(pbuf_getat(list, i)), &state);
  if (state.status != 0)
    pipelog(1, XL_ERROR, "%s: failed SQL command: %s\n", "quz_upgradeschema", xgetnotnull(state.badcmd));
  // The list frees its commands through db_cmd_free. The handle they point to is released after
  // them, and the failed statement is freed only once it has been logged.
  pbuf_free(list);
  kjo_free(state.badcmd);
  dbh_release(dbh);
  return state.status;
}

int quz_upgradeschema(int forreal, int *any)
{
  return quz_upgradeschema2(forreal, any, stdin, stderr);
}
