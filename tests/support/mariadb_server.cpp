/*
 * mariadb_server.cpp - starts and stops the throwaway MariaDB server of
 * mariadb_server.h through the launcher script beside this file.
 */
#include "mariadb_server.h"

#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quztest {

namespace {

// The environment variable wins over the path compiled in; an empty one counts as unset.
std::string launcher()
{
  const char *src = getenv("QUZ_SOURCE_DIR");
  if (src != nullptr && *src != '\0')
    return std::string(src) + "/tests/support/mariadb.sh";
  return QUZ_TESTSUPPORT_DIR "/mariadb.sh";
}

// Makes one shell word of any text. A single quote closes the quoting, is added escaped and opens
// it again: it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

} // namespace

MariaDbServer::~MariaDbServer()
{
  stop();
}

// Runs the launcher script and reads the socket and port from its output. dir_ is set last, after
// everything has succeeded, and running() tests just that, so a failed start leaves the object
// stopped and ready for another try. On a running server the extra options are ignored.
bool MariaDbServer::start(const std::vector<std::string> &extra)
{
  if (running())
    return true;
  char tmpl[] = "/tmp/quzmdb.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  std::string base = tmpl;
  std::string cmd;
  // Each word is quoted by itself, so the launcher's arguments stay separate words ahead of bash.
  for (const std::string &word : launcher_)
    cmd += quote(word) + " ";
  cmd += "bash " + quote(launcher()) + " start " + quote(base) + " " +
                    std::to_string(getpid());
  for (const std::string &arg : extra)
    cmd.append(" ").append(quote(arg));
  // Error output joins the pipe so that it can end up in error_; the empty input keeps the script
  // from reading the test program's own.
  cmd += " 2>&1 </dev/null";
  FILE *fp = popen(cmd.c_str(), "r");
  if (fp == nullptr) {
    error_ = "popen failed";
    // The script has not run yet, so the directory is still empty and rmdir is enough.
    rmdir(base.c_str());
    return false;
  }
  std::string out;
  char line[1024];
  while (fgets(line, sizeof line, fp) != nullptr) {
    out += line;
    // Lines other than these two are kept in out for the error text. "PORT=3307" gives 3307, read
    // from behind the 5 characters of the key.
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
      l.pop_back();
    if (l.rfind("SOCKET=", 0) == 0)
      socket_ = l.substr(7);
    else if (l.rfind("PORT=", 0) == 0)
      port_ = atoi(l.c_str() + 5);
  }
  int rc = pclose(fp);
  // An exit status of 0 is not enough: both values must have been reported too.
  if (rc != 0 || socket_.empty() || port_ == 0) {
    error_ = "mariadb.sh start failed: " + out;
    std::string rm = "rm -rf " + quote(base);
    if (system(rm.c_str()) != 0) {
      /* nothing more to do */
    }
    // The script may have printed one of them before it failed.
    socket_.clear();
    port_ = 0;
    return false;
  }
  dir_ = base;
  return true;
}

// The members are cleared whatever the script returns, so start() can be called again and makes a
// new directory.
void MariaDbServer::stop()
{
  if (!running())
    return;
  std::string cmd = "bash " + quote(launcher()) + " stop " + quote(dir_) + " >/dev/null 2>&1 </dev/null";
  if (system(cmd.c_str()) != 0) {
    /* the watcher removes what is left */
  }
  dir_.clear();
  socket_.clear();
  port_ = 0;
}

// dir_, socket_ and port_ stay as they are, so running() remains true during the outage. It is
// tested before the command is run, so nothing is executed for a server that was not started.
bool MariaDbServer::halt()
{
  std::string cmd = "bash " + quote(launcher()) + " halt " + quote(dir_) + " >/dev/null 2>&1 </dev/null";
  return running() && system(cmd.c_str()) == 0;
}

bool MariaDbServer::resume()
{
  std::string cmd = "bash " + quote(launcher()) + " resume " + quote(dir_) + " >/dev/null 2>&1 </dev/null";
  return running() && system(cmd.c_str()) == 0;
}

// Opens and closes a connection of its own on each call, so session state such as user variables
// or temporary tables does not carry over to the next one.
std::vector<std::vector<std::string>> MariaDbServer::query(const std::string &sql, int *err) const
{
  std::vector<std::vector<std::string>> rows;
  if (err != nullptr)
    *err = 0;
  MYSQL *m = mysql_init(nullptr);
  if (m == nullptr)
    return rows;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The flag lets one string hold several statements separated by semicolons.
  if (mysql_real_connect(m, "localhost", "root", nullptr, "quz", 0, socket_.c_str(), CLIENT_MULTI_STATEMENTS) ==
      nullptr) {
    if (err != nullptr)
      *err = static_cast<int>(mysql_errno(m));
    mysql_close(m);
    return rows;
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    if (err != nullptr)
      *err = static_cast<int>(mysql_errno(m));
    mysql_close(m);
    return rows;
  }
  // Each result has to be fetched before the next can be asked for. Rows are cleared per result
  // set, so "SELECT 1; SELECT 2" returns just the row with 2, while a statement without a result
  // set leaves the earlier rows in place.
  do {
    MYSQL_RES *res = mysql_store_result(m);
    if (res != nullptr) {
      rows.clear();
      unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // With the lengths, a column holding zero bytes is copied whole.
        unsigned long *len = mysql_fetch_lengths(res);
        std::vector<std::string> r;
        for (unsigned i = 0; i < n; i++)
          r.push_back(row[i] != nullptr ? std::string(row[i], len[i]) : std::string("NULL"));
        rows.push_back(std::move(r));
      }
      mysql_free_result(res);
    } else if (mysql_errno(m) != 0 && err != nullptr) {
      *err = static_cast<int>(mysql_errno(m));
    }
  } while (mysql_next_result(m) == 0);
  // mysql_next_result() ends the loop both when no results are left and when a later statement
  // failed; the error number tells them apart.
  if (mysql_errno(m) != 0 && err != nullptr)
    *err = static_cast<int>(mysql_errno(m));
  mysql_close(m);
  return rows;
}

// A failed query and one without rows both give "", but SQL NULL gives the text "NULL".
std::string MariaDbServer::value(const std::string &sql) const
{
  auto rows = query(sql);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// The start is tried once per program, so after a failure later callers do not wait for it again;
// they get a server whose running() is false and whose error() tells why.
MariaDbServer &shared_mariadb()
{
  static MariaDbServer server;
  static bool tried = false;
  if (!tried) {
    tried = true;
    server.start();
  }
  return server;
}

// The prefix is put directly before the name: "t_" creates t_quzuser.
std::string quzuser_table_sql(const std::string &prefix)
{
  return "CREATE TABLE " + prefix +
         "quzuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(80), password VARCHAR(20),"
         " creditssend INT DEFAULT 0, creditssenddec INT DEFAULT 0, creditslookup INT DEFAULT 0,"
         " usergroup VARCHAR(20), routing VARCHAR(255), clientconfig VARCHAR(255), md5password CHAR(32),"
         " charges VARCHAR(255), charge_balance NUMERIC(13,4), charge_balance_postpaid_limit DECIMAL(13,4),"
         " allowpostpaid INT DEFAULT 0, mode VARCHAR(64), cert_fingerprint VARCHAR(40), min_vp INT, max_vp INT,"
         " dlr_delay DECIMAL(4,3), expires_at DATETIME, crypt_password VARCHAR(255), satpoolcreate VARCHAR(80),"
         " route VARCHAR(80), routedlr VARCHAR(80), routesat VARCHAR(80), forcesourceaddr VARCHAR(80),"
         " throughput INT, maxsessions INT, idletimeout INT, lockeduntil DATETIME, failedlogins INT DEFAULT 0,"
         " valid_sources VARCHAR(255), lastlogin DATETIME, lastfailedlogin DATETIME, lastipstr VARCHAR(80))";
}

// The old tables are dropped first because a plain CREATE TABLE fails on an existing one. query()
// resets err at the start of each call, so one variable serves all three steps.
bool create_log_tables(const MariaDbServer &server)
{
  int err = 0;
  server.query("DROP TABLE IF EXISTS connectorlog, pdulog", &err);
  if (err != 0)
    return false;
  server.query("CREATE TABLE connectorlog (logid BIGINT AUTO_INCREMENT PRIMARY KEY, aclentrywhoid INTEGER, "
               "aclentrywhereid INTEGER, connector VARCHAR(80), deltime INTEGER, destaddr VARCHAR(64), "
               "destaddrton INTEGER, destaddrnpi INTEGER, endmsecs INTEGER, endsecs INTEGER, id BIGINT, "
               "imsi VARCHAR(64), instance INTEGER, messagelen INTEGER, messageidin VARCHAR(80), "
               "msgtype INTEGER, origid BIGINT, pduseq INTEGER, pduseqmax INTEGER, qpriority INTEGER, "
               "reason VARCHAR(255), remoteip VARCHAR(64), retcode INTEGER, scts DATETIME, senderts INTEGER, "
               "smscid CHAR(80), smscop INTEGER, sourceaddr VARCHAR(64), sourceaddrton INTEGER, "
               "sourceaddrnpi INTEGER, startmsecs INTEGER, startsecs INTEGER, username VARCHAR(64), "
               "vlr VARCHAR(32)) CHARACTER SET utf8mb4",
               &err);
  if (err != 0)
    return false;
  server.query("CREATE TABLE pdulog (id BIGINT AUTO_INCREMENT PRIMARY KEY, created DATETIME, msecs INTEGER, "
               "rw CHAR(1), connector VARCHAR(80), instance INTEGER, operation TEXT, trn INTEGER, "
               "status INTEGER, pdu TEXT) CHARACTER SET utf8mb4",
               &err);
  return err == 0;
}

} // namespace quztest
