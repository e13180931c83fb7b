// The sample configurations of etc/ as a user runs them from the top of a
// source tree: each passes `quzd --verify`, all of them run side by side
// with the control keys and ports they are written with (in namespaces of
// the test's own, so nothing else on the machine is in the way), and
// `quzd --stop` with one sample's settings stops that sample only.
//
// The database sample runs on the tables of sql/quz.sql in a throwaway
// MariaDB at the address the samples name: its users log in from the
// table quzuser, its messages reach routelog and connectorlog, phone
// books land in pb and pbentry, and `--upgradedb`, `--upgradesql` and
// `--initdbconfig` work on that schema.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deadline.h"
#include "node_peer.h"
#include "sample_tree.h"
#include "smpp_sample.h"
#include "subprocess.h"
#include "yrpio.h"

namespace {

namespace fs = std::filesystem;

struct SampleDir {
  const char *dir;        // under etc/, "." for etc/ itself
  std::vector<int> ports; // where it listens
};

// Every sample, with the ports its head names.
const SampleDir kSamples[] = {
    {".", {}},         {"smpp", {2776}},        {"http", {8080}},     {"ucp", {9961}},
    {"cimd2", {9971}}, {"ois", {9981}},         {"gsm", {2777}},      {"mms", {8090, 8091}},
    {"smtp", {2525}},  {"programs", {2778}},    {"dbplugin", {8083}}, {"operator", {7701}},
    {"database", {7702}},
};

std::string run_name(const std::string &dir) { return dir == "." ? "default" : dir; }

/* The environment a sample's commands run with, as README.md sets it. */
std::string env_of(const std::string &dir)
{
  std::string n = run_name(dir);
  return "QUZDIR=$PWD/etc/" + dir + " QUZLOGDIR=$PWD/build/run-" + n + "/log QUZ_SPOOLDIR=$PWD/build/run-" + n +
         "/spool";
}

// The database of README.md, "Using a database", made as it says: the
// account and database by root, the tables by the script.
const char *const kDatabaseSetup = "CREATE DATABASE quz;\n"
                                   "CREATE USER 'quz'@'127.0.0.1' IDENTIFIED BY 'changeme';\n"
                                   "GRANT ALL ON quz.* TO 'quz'@'127.0.0.1';\n";

void make_database(quztest::SampleTree &tree)
{
  ASSERT_TRUE(tree.start_database()) << tree.database().error();
  int err = 0;
  // The launcher's own account and database make way for the README's,
  // in one session: the helper's sessions open the database quz.
  tree.database().query(std::string("DROP DATABASE quz; DROP USER 'quz'@'localhost', 'quz'@'127.0.0.1';\n") +
                            kDatabaseSetup,
                        &err);
  ASSERT_EQ(err, 0);
  quztest::ProcResult r = tree.run("mariadb -h 127.0.0.1 -u quz --password=changeme quz < sql/quz.sql");
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Samples, EachVerifiesAndAllRunSideBySide)
{
  // A new sample directory joins the table, with its ports.
  std::set<std::string> listed;
  for (const SampleDir &s : kSamples)
    listed.insert(s.dir);
  for (const auto &e : fs::directory_iterator(std::string(QUZ_SOURCE_DIR) + "/etc")) {
    if (e.is_directory()) {
      EXPECT_TRUE(listed.count(e.path().filename().string())) << e.path() << " is not in kSamples";
    }
  }

  quztest::SampleTree tree(QUZ_SOURCE_DIR, QUZ_BUILD_DIR);
  ASSERT_TRUE(tree.ok()) << tree.error();
  ASSERT_NO_FATAL_FAILURE(make_database(tree));
  // The mail sample's certificate, made as its head says.
  quztest::ProcResult cert = tree.run(
      "cd etc/smtp && openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=localhost -keyout key.pem "
      "-out cert.pem && cat cert.pem key.pem > mail.pem");
  ASSERT_EQ(cert.exit_code(), 0) << cert.err;

  for (const SampleDir &s : kSamples) {
    std::string n = run_name(s.dir);
    quztest::ProcResult r = tree.run("mkdir -p build/verify-" + n + " && QUZDIR=$PWD/etc/" + s.dir +
                                     " QUZLOGDIR=$PWD/build/verify-" + n + " build/quzd --verify");
    EXPECT_EQ(r.exit_code(), 0) << s.dir << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "quzd --verify: the configuration is valid.")) << s.dir << "\n" << r.out;
  }

  // All at once, each in the foreground as `make run` starts one.
  std::map<std::string, std::unique_ptr<quztest::Background>> servers;
  for (const SampleDir &s : kSamples) {
    std::string n = run_name(s.dir);
    auto b = std::make_unique<quztest::Background>();
    ASSERT_TRUE(b->start(tree.shell("mkdir -p build/run-" + n + "/log build/run-" + n + "/spool && " +
                                    env_of(s.dir) + " exec build/quzd --fg")))
        << s.dir;
    servers[s.dir] = std::move(b);
  }
  auto log_of = [&](const std::string &dir) {
    return quztest::read_text(tree.dir() + "/build/run-" + run_name(dir) + "/log/general");
  };
  for (const SampleDir &s : kSamples) {
    bool started = false;
    for (int i = 0; i < 1200 && !started; i++) {
      started = contains(log_of(s.dir), "quzd started");
      if (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(started) << s.dir << " did not start:\n" << log_of(s.dir);
  }
  for (const SampleDir &s : kSamples)
    for (int port : s.ports) {
      int fd = tree.connect(port);
      EXPECT_GE(fd, 0) << s.dir << " does not listen on " << port;
      if (fd >= 0)
        close(fd);
    }

  // The stop of one sample reaches that sample only.
  quztest::ProcResult stop = tree.run(env_of("smpp") + " build/quzd --stop");
  EXPECT_EQ(stop.exit_code(), 0) << stop.out << stop.err;
  EXPECT_EQ(servers["smpp"]->wait_exit(120), 0) << log_of("smpp");
  for (const SampleDir &s : kSamples) {
    if (std::string(s.dir) != "smpp") {
      EXPECT_EQ(servers[s.dir]->wait_exit(0), -1) << s.dir << " ended with the SMPP sample:\n" << log_of(s.dir);
    }
  }
  for (const SampleDir &s : kSamples) {
    if (std::string(s.dir) == "smpp")
      continue;
    quztest::ProcResult r = tree.run(env_of(s.dir) + " build/quzd --stop");
    EXPECT_EQ(r.exit_code(), 0) << s.dir << "\n" << r.out << r.err;
    EXPECT_EQ(servers[s.dir]->wait_exit(120), 0) << s.dir << "\n" << log_of(s.dir);
  }
}

using Options = std::vector<std::pair<int, std::string>>;

/* One yrp request and its reply: the reply's options, and its first
 * RETCODE as the result (-1 when none came). */
int call(BUFF *fb, int op, const Options &request, Options *reply = nullptr)
{
  yrp_oh_t oh;
  yrp_oh_init(&oh, 8);
  for (const auto &o : request)
    yrp_option_add2(&oh, o.first, o.second.data(), static_cast<int>(o.second.size()));
  int sent = yrp_send_operation(fb, op, &oh);
  yrp_oh_destroy(&oh);
  if (sent != 0)
    return -1;
  yrp_oh_init(&oh, 16);
  deadline_t d;
  deadline_init(300, &d);
  int got = yrp_read_operation_with_deadline(fb, &oh, &d);
  Options options;
  for (int i = 0; i < oh.noptions; i++)
    options.emplace_back(oh.options[i]->key,
                         std::string(vbuf_notnull(&oh.options[i]->vbuf), vbuf_length(&oh.options[i]->vbuf)));
  yrp_oh_destroy(&oh);
  if (reply != nullptr)
    *reply = options;
  if (got != op + 100)
    return -1;
  for (const auto &o : options)
    if (o.first == YRP_KEY_RETCODE)
      return atoi(o.second.c_str());
  return -1;
}

std::string first(const Options &options, int key)
{
  for (const auto &o : options)
    if (o.first == key)
      return o.second;
  return "";
}

class DatabaseSample : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }

  std::string value(const std::string &sql) { return tree.database().value(sql); }
  /* Waits until the query gives the wanted value. */
  bool wait_value(const std::string &sql, const std::string &wanted)
  {
    for (int i = 0; i < 1200; i++) {
      if (value(sql) == wanted)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  quztest::ProcResult quzd(const std::string &args)
  {
    return tree.run("mkdir -p build/run-database/log build/run-database/spool && " + env_of("database") +
                    " build/quzd " + args);
  }

  quztest::SampleTree tree{QUZ_SOURCE_DIR, QUZ_BUILD_DIR};
};

TEST_F(DatabaseSample, RunsOnTheTablesOfTheScript)
{
  ASSERT_TRUE(tree.ok()) << tree.error();
  ASSERT_NO_FATAL_FAILURE(make_database(tree));
  EXPECT_EQ(value("SELECT value FROM quzsystem WHERE keyname='quzschema'"), "46");

  // The schema is current: nothing to print, nothing to change.
  quztest::ProcResult sql = quzd("--upgradesql");
  EXPECT_EQ(sql.exit_code(), 1);
  EXPECT_FALSE(contains(sql.err, "ALTER")) << sql.err;
  quztest::ProcResult up = quzd("--upgradedb");
  EXPECT_EQ(up.exit_code(), 1);
  EXPECT_FALSE(contains(up.out + up.err, "failed SQL command")) << up.out << up.err;
  EXPECT_EQ(value("SELECT value FROM quzsystem WHERE keyname='quzschema'"), "46");

  // The user of README.md, "Using a database".
  quztest::ProcResult user = tree.run(
      "HASH=$(openssl passwd -6 secret1) && mariadb -h 127.0.0.1 -u quz --password=changeme quz -e \"INSERT INTO "
      "quzuser (username, crypt_password, usergroup, creditssend) VALUES ('app1', '$HASH', 'USER', 1000); INSERT "
      "INTO quzuseraccess (userid, connector, ipstr, ipwidth) SELECT userid, 'apps', '127.0.0.1', 32 FROM quzuser "
      "WHERE username = 'app1'\"");
  ASSERT_EQ(user.exit_code(), 0) << user.err;

  quztest::ProcResult verify = quzd("--verify");
  ASSERT_EQ(verify.exit_code(), 0) << verify.out << verify.err;

  quztest::Background centre, server;
  quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
  ASSERT_TRUE(centre.start(tree.shell("exec node tests/support/smpp_e2e.js smsc --port 2775 --timeout 600")));
  ASSERT_TRUE(contains(centre.read_line(60), "listening")) << "the node message centre did not start";
  ASSERT_TRUE(server.start(tree.shell("mkdir -p build/run-database/log build/run-database/spool && " +
                                      env_of("database") + " exec build/quzd --fg")));
  std::string log_path = tree.dir() + "/build/run-database/log/general";
  bool started = false;
  for (int i = 0; i < 1200 && !started; i++) {
    started = contains(quztest::read_text(log_path), "quzd started");
    if (!started)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(started) << quztest::read_text(log_path);

  int fd = tree.connect(7702);
  ASSERT_GE(fd, 0);
  BUFF *fb = fb_create(fd);
  // A wrong password is refused from the table.
  int refused = call(fb, YRP_OP_LOGON, {{YRP_KEY_USERNAME, "app1"}, {YRP_KEY_PASSWORD, "wrong"}});
  EXPECT_TRUE(refused == 3 || refused == 10) << refused;
  yrp_close(fb);
  fd = tree.connect(7702);
  ASSERT_GE(fd, 0);
  fb = fb_create(fd);
  ASSERT_EQ(call(fb, YRP_OP_LOGON, {{YRP_KEY_USERNAME, "app1"}, {YRP_KEY_PASSWORD, "secret1"}}), 0);
  Options reply;
  ASSERT_EQ(call(fb, YRP_OP_SENDMESSAGE, {{YRP_KEY_DESTADDR, "4670000001"}, {YRP_KEY_MESSAGE, "hello"}}, &reply), 0);
  std::string id = first(reply, YRP_KEY_ID);
  ASSERT_FALSE(id.empty());

  // The route log row, delivered once the centre's receipt came back.
  EXPECT_TRUE(wait_value("SELECT status FROM routelog WHERE msgid=" + id, "1"))
      << value("SELECT status FROM routelog WHERE msgid=" + id) << quztest::read_text(log_path);
  EXPECT_EQ(value("SELECT CONCAT_WS(' ', username, destaddr, inconnector, outconnector) FROM routelog WHERE "
                  "msgid=" + id),
            "app1 4670000001 apps smsc");
  EXPECT_EQ(value("SELECT data FROM messagebody WHERE id=" + id), "68656C6C6F");
  // The user was read and written there: its credit and its last login.
  EXPECT_EQ(value("SELECT creditssend FROM quzuser WHERE username='app1'"), "999");
  EXPECT_EQ(value("SELECT lastipstr FROM quzuser WHERE username='app1'"), "127.0.0.1");
  EXPECT_NE(value("SELECT COUNT(*) FROM connectorlog WHERE connector='apps' AND username='app1'"), "0");
  EXPECT_TRUE(wait_value("SELECT COUNT(*) > 0 FROM connectorlog WHERE connector='smsc' AND destaddr='4670000001'",
                         "1"));

  // A phone book with one entry.
  ASSERT_EQ(call(fb, 20, {{YRP_KEY_PBTYPE, "0"}, {YRP_KEY_PBNAME, "friends"}}), 0);
  std::string book = value("SELECT pbid FROM pb WHERE pbname='friends' AND username='app1'");
  ASSERT_FALSE(book.empty());
  ASSERT_EQ(call(fb, 22,
                 {{YRP_KEY_PBID, book}, {YRP_KEY_COMPANY, "Example"}, {YRP_KEY_NAME, "Ann"},
                  {YRP_KEY_DESTADDR, "4670000002"}}),
            0);
  ASSERT_EQ(call(fb, 25, {{YRP_KEY_PBID, book}}, &reply), 0);
  EXPECT_EQ(first(reply, YRP_KEY_DESTADDR), "4670000002");
  EXPECT_EQ(value("SELECT CONCAT_WS(' ', company, name, destaddr) FROM pbentry WHERE pbid=" + book),
            "Example Ann 4670000002");
  EXPECT_EQ(call(fb, YRP_OP_LOGOFF, {}), 0);
  yrp_close(fb);

  quztest::ProcResult stop = quzd("--stop");
  EXPECT_EQ(stop.exit_code(), 0) << stop.out << stop.err;
  EXPECT_EQ(server.wait_exit(120), 0) << quztest::read_text(log_path);

  // The connectors of server.cfg copied into the configuration tables.
  quztest::ProcResult init = quzd("--initdbconfig");
  EXPECT_EQ(init.exit_code(), 1);
  EXPECT_TRUE(contains(init.out, "Added 2 connectors, 0 plugins, 0 sat pools to configuration in database."))
      << init.out << init.err;
  EXPECT_EQ(value("SELECT GROUP_CONCAT(name ORDER BY name) FROM cfg_connectors"), "apps,smsc");
  EXPECT_EQ(value("SELECT value FROM cfg_connectoroptions o, cfg_connectors c WHERE o.connectorid=c.id AND "
                  "c.name='apps' AND o.keyname='ADDRESS'"),
            "127.0.0.1:7702");

  // An older version is brought up again: every table the steps from 40
  // on look for is there, and the columns they add already are.
  tree.database().query("UPDATE quzsystem SET value='40' WHERE keyname='quzschema'");
  quztest::ProcResult old = quzd("--upgradesql");
  EXPECT_TRUE(contains(old.err, "ALTER TABLE quzuser ADD expires_at DATETIME;")) << old.err;
  quztest::ProcResult upgrade = quzd("--upgradedb --yes");
  EXPECT_FALSE(contains(upgrade.out + upgrade.err, "failed SQL command")) << upgrade.out << upgrade.err;
  EXPECT_EQ(value("SELECT value FROM quzsystem WHERE keyname='quzschema'"), "46");
  EXPECT_EQ(quzd("--verify").exit_code(), 0);
}

} // namespace
