/*
 * mariadb_server.h - a throwaway MariaDB server for the SQL tests.
 *
 * MariaDbServer runs tests/support/mariadb.sh: a mariadbd of its own in a
 * temporary data directory, on a Unix socket and a free port of 127.0.0.1,
 * with the account quz/quzpass owning the database "quz". The server is
 * stopped and its directory removed by stop() or the destructor, and by
 * the launcher's watcher when the test program dies first.
 *
 * shared_mariadb() is the one server of a test program, started on first
 * use and stopped when the program ends.
 */
#ifndef QUZ_TEST_MARIADB_SERVER_H
#define QUZ_TEST_MARIADB_SERVER_H

#include <string>
#include <vector>

namespace quztest {

class MariaDbServer {
public:
  MariaDbServer() = default;
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer &) = delete;
  MariaDbServer &operator=(const MariaDbServer &) = delete;

  /* Starts the server with extra mariadbd options; false (and error())
   * when it does not come up. */
  bool start(const std::vector<std::string> &extra = {});
  /* Words put before the launcher's command line, e.g. nsenter with its
   * arguments to start the server in other namespaces. */
  void set_launcher(const std::vector<std::string> &words) { launcher_ = words; }
  void stop();
  /* An outage: the server ends, its data, port and socket stay for
   * resume(), which starts it again and returns once it answers. */
  bool halt();
  bool resume();
  bool running() const { return !dir_.empty(); }
  const std::string &error() const { return error_; }

  const std::string &socket() const { return socket_; }
  int port() const { return port_; }
  /* A scratch directory that lives as long as the server. */
  const std::string &dir() const { return dir_; }

  /* Runs statements as root over the socket (database quz); the rows of
   * the last statement, each column as text ("NULL" for SQL NULL). Throws
   * nothing: a failure gives no rows and sets *err to the error number. */
  std::vector<std::vector<std::string>> query(const std::string &sql, int *err = nullptr) const;
  /* The single value of a one-row, one-column query, or "" */
  std::string value(const std::string &sql) const;

private:
  std::string dir_;
  std::string socket_;
  int port_ = 0;
  std::string error_;
  std::vector<std::string> launcher_;
};

/* The server shared by the tests of one program. */
MariaDbServer &shared_mariadb();

/* CREATE TABLE of the user table, prefix + "quzuser", with every column
 * quzd reads of a user. */
std::string quzuser_table_sql(const std::string &prefix = "");

/* Creates the connectorlog and pdulog tables afresh in the database quz;
 * false when the server refused. */
bool create_log_tables(const MariaDbServer &server);

} // namespace quztest

#endif
