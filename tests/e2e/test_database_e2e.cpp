// quzd on the tables of sql/quz.sql in a throwaway MariaDB, end to end:
// a connector that a refresh removes, whether its section left server.cfg
// or its row was disabled in the configuration tables (DBCONFIG), stops
// listening, so a client is refused at once instead of waiting unserved,
// while the connector that stays goes on listening.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <string>
#include <vector>

#include "mariadb_server.h"
#include "ports.h"
#include "quzd_instance.h"
#include "subprocess.h"

namespace {

// 0 when a connection to the port of 127.0.0.1 was accepted, else errno.
int connect_errno(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

class DatabaseE2e : public ::testing::Test {
protected:
  static quztest::MariaDbServer &db() { return quztest::shared_mariadb(); }

  void SetUp() override { ASSERT_TRUE(db().running()) << db().error(); }

  // A database of this test with every table of sql/quz.sql.
  void make_database()
  {
    static int serial = 0;
    dbname = "e2e" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    int err = 0;
    db().query("CREATE DATABASE " + dbname + "; GRANT ALL ON " + dbname + ".* TO 'quz'@'127.0.0.1'", &err);
    ASSERT_EQ(err, 0);
    std::vector<std::string> argv = {"sh", "-c",
                                     "mariadb --no-defaults --socket=" + db().socket() + " -uroot " + dbname + " < " +
                                         std::string(QUZ_SOURCE_DIR) + "/sql/quz.sql"};
    quztest::ProcResult r = quztest::run_process(argv);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
  }

  void sql(const std::string &statement)
  {
    int err = 0;
    db().query("USE " + dbname + "; " + statement, &err);
    ASSERT_EQ(err, 0) << statement;
  }

  std::string profile() const
  {
    return "DBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db().port()) +
           "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=" + dbname + "\n>\n";
  }

  static std::string connector(const std::string &name, int port)
  {
    return "CONNECTOR " + name + " <\nPROTOCOL=YRP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nINSTANCES=2\n>\n";
  }

  std::string dbname;
};

// Whether the general log of the server holds text within a minute.
bool wait_for_log(const quztest::QuzdInstance &server, const std::string &text)
{
  for (int i = 0; i < 600; i++) {
    if (server.log().find(text) != std::string::npos)
      return true;
    usleep(100 * 1000);
  }
  return false;
}

TEST_F(DatabaseE2e, ConnectorRemovedAtARefreshStopsListening)
{
  struct {
    const char *how;
    bool dbconfig;
  } cases[] = {{"section removed from server.cfg", false}, {"disabled in the configuration tables", true}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.how);
    quztest::QuzdInstance server{QUZD_BINARY};
    const int kept = quztest::free_port(), gone = quztest::free_port();
    std::string cfg;
    if (tc.dbconfig) {
      ASSERT_NO_FATAL_FAILURE(make_database());
      sql("INSERT INTO cfg_connectors (id, name) VALUES (1, 'kept'), (2, 'gone')");
      for (const auto &[id, port] : {std::pair<int, int>{1, kept}, {2, gone}})
        sql("INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value) VALUES (" + std::to_string(id) +
            ", 1, 'PROTOCOL', 'YRP'), (" + std::to_string(id) + ", 2, 'TYPE', 'INCOMING'), (" + std::to_string(id) +
            ", 3, 'ADDRESS', '127.0.0.1:" + std::to_string(port) + "'), (" + std::to_string(id) +
            ", 4, 'INSTANCES', '2')");
      cfg = "DBCONFIG=1\n" + profile();
    } else {
      cfg = connector("kept", kept) + connector("gone", gone);
    }
    ASSERT_TRUE(server.start(cfg)) << server.error();
    ASSERT_EQ(connect_errno(gone), 0) << server.log();
    ASSERT_EQ(connect_errno(kept), 0);

    if (tc.dbconfig)
      sql("UPDATE cfg_connectors SET disabled = 1, updated = NOW() + INTERVAL 1 MINUTE WHERE name = 'gone'");
    else
      server.write_config(connector("kept", kept));
    quztest::ProcResult r = server.command({"--refresh"});
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    ASSERT_TRUE(wait_for_log(server, "gone connector removed from config")) << server.log();
    EXPECT_EQ(connect_errno(gone), ECONNREFUSED) << server.log();
    EXPECT_EQ(connect_errno(kept), 0);
    server.stop();
  }
}

} // namespace
