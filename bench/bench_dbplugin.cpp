// One-row INSERT statements per second through a database profile served
// by the plugin library of tests/support/plugins (each statement a call
// through the plugin's queue to a worker thread) and through the built-in
// MySQL driver, against the same throwaway mariadbd, side by side, and the
// same for "SELECT 1", which touches no table. The server does not flush
// its log at every commit, so that the disk does not hide the client side;
// the difference per statement is the cost of the plugin's call queue.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbprofile.h"
#include "dynconf3.h"
#include "listtype.h"
#include "mariadb_server.h"
#include "plugin.h"
#include "temp_config.h"
#include "threadtype.h"

namespace {

struct Setup {
  quztest::MariaDbServer server;
  quztest::TempConfig config;
  bool ok = false;

  Setup()
  {
    // The server's launcher lives in the source tree.
    setenv("QUZ_SOURCE_DIR", QUZ_SOURCE_DIR, 0);
    if (!server.start({"--innodb-flush-log-at-trx-commit=0"})) {
      fprintf(stderr, "bench_dbplugin: %s\n", server.error().c_str());
      return;
    }
    int err = 0;
    server.query("CREATE TABLE bench (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64))", &err);
    list_add_registrar(LISTTYPE_LL, ll_register);
    kjothread_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    auto section = [&](const std::string &name, const std::string &extra) {
      return "DB " + name + " <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
             "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n" + extra + ">\n";
    };
    dynconf3_t *conf = config.build(std::string("PLUGIN dbp <\nLIBRARY=") + DBPLUGIN_FULL + "\nINSTANCES=1\n>\n" +
                                    section("plugin", "PLUGIN=dbp\n") + section("builtin", ""));
    ok = err == 0 && conf != nullptr && plugin_createall(conf) == 0 && plugins_start(conf) == 0 &&
         db_createall(conf) == 0;
    dynconf3_discard(conf);
  }

  ~Setup()
  {
    db_destroy();
    plugin_stop_all();
    plugin_shutdown();
  }
};

Setup &setup()
{
  static Setup s;
  return s;
}

void run_statement(benchmark::State &state, const char *profile_name, const char *statement)
{
  if (!setup().ok) {
    state.SkipWithError("no server or profile");
    return;
  }
  dbprofile_t *profile = db_findprofile(profile_name);
  DBH *dbh = dbh_fetch(profile);
  vbuf_t *sql = vbuf_createbuf(statement);
  for (auto _ : state) {
    dbresult_t *r = dbh_fetch_sql(dbh, sql, 3);
    if (r == nullptr) {
      state.SkipWithError("statement failed");
      break;
    }
    dbresult_free(r);
  }
  vbuf_destroy(sql);
  dbh_release(dbh);
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const char *const insert = "INSERT INTO bench (v) VALUES ('a one-row insert')";

void BM_InsertThroughMysqlDriver(benchmark::State &state) { run_statement(state, "builtin", insert); }
void BM_InsertThroughPlugin(benchmark::State &state) { run_statement(state, "plugin", insert); }
void BM_SelectOneThroughMysqlDriver(benchmark::State &state) { run_statement(state, "builtin", "SELECT 1"); }
void BM_SelectOneThroughPlugin(benchmark::State &state) { run_statement(state, "plugin", "SELECT 1"); }

BENCHMARK(BM_InsertThroughMysqlDriver)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InsertThroughPlugin)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SelectOneThroughMysqlDriver)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SelectOneThroughPlugin)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
