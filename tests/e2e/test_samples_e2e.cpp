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
//
// The commands README.md gives to move a first message through a sample
// run as they stand there, line by line, with the peers of tests/support,
// swaks, curl and mariadb: every block is looked up in README.md word for
// word first, and what the README says the peers print once the message
// went through is what they print.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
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

// Every connector that sends to a message centre refuses a text of more
// parts than the centre takes (LONGMODE=REJECT: the message fails with a
// failure receipt), where the default would send the first parts and
// drop the rest without a word.
TEST(Samples, ConnectorsToAMessageCentreRejectTextsTooLongToSendWhole)
{
  const std::set<std::string> centre_protocols = {"SMPP", "UCP", "CIMD2", "OIS", "GSM"};
  int checked = 0;
  for (const SampleDir &s : kSamples) {
    std::istringstream in(quztest::read_text(std::string(QUZ_SOURCE_DIR) + "/etc/" + s.dir + "/server.cfg"));
    std::string section;
    std::map<std::string, std::string> keys;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#')
        continue;
      if (line.rfind("CONNECTOR ", 0) == 0 && line.back() == '<') {
        section = line.substr(10, line.size() - 12);
        keys.clear();
      } else if (line == ">") {
        if (keys["TYPE"] == "OUTGOING" && centre_protocols.count(keys["PROTOCOL"]) > 0) {
          checked++;
          EXPECT_EQ(keys["LONGMODE"], "REJECT") << "etc/" << s.dir << ", connector " << section;
        }
        section.clear();
      } else if (!section.empty() && line.find('=') != std::string::npos) {
        keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      }
    }
  }
  EXPECT_GE(checked, 9) << "fewer connectors to a centre than the samples have";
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

  // The schema is current: nothing to print, nothing to change, and
  // that is a success.
  for (const char *mode : {"--upgradesql", "--upgradedb", "--upgradedb --yes"}) {
    quztest::ProcResult r = quzd(mode);
    EXPECT_EQ(r.exit_code(), 0) << mode << "\n" << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "") << mode;
  }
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
  // A text of more parts than the centre takes fails whole, never cut.
  ASSERT_EQ(call(fb, YRP_OP_SENDMESSAGE, {{YRP_KEY_DESTADDR, "4670000009"}, {YRP_KEY_MESSAGE, std::string(2000, 'x')}},
                 &reply),
            0);
  std::string long_id = first(reply, YRP_KEY_ID);
  ASSERT_FALSE(long_id.empty());

  // The route log row, delivered once the centre's receipt came back.
  EXPECT_TRUE(wait_value("SELECT status FROM routelog WHERE msgid=" + id, "1"))
      << value("SELECT status FROM routelog WHERE msgid=" + id) << quztest::read_text(log_path);
  EXPECT_EQ(value("SELECT CONCAT_WS(' ', username, destaddr, inconnector, outconnector) FROM routelog WHERE "
                  "msgid=" + id),
            "app1 4670000001 apps smsc");
  EXPECT_EQ(value("SELECT data FROM messagebody WHERE id=" + id), "68656C6C6F");
  EXPECT_TRUE(wait_value("SELECT status FROM routelog WHERE msgid=" + long_id, std::to_string(YRP_STATUS_FAILED)))
      << value("SELECT status FROM routelog WHERE msgid=" + long_id);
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
  EXPECT_EQ(init.exit_code(), 0) << init.out << init.err;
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
  EXPECT_EQ(old.exit_code(), 0);
  EXPECT_TRUE(contains(old.err, "ALTER TABLE quzuser ADD expires_at DATETIME;")) << old.err;
  quztest::ProcResult upgrade = quzd("--upgradedb --yes");
  EXPECT_EQ(upgrade.exit_code(), 0) << upgrade.out << upgrade.err;
  EXPECT_FALSE(contains(upgrade.out + upgrade.err, "failed SQL command")) << upgrade.out << upgrade.err;
  EXPECT_EQ(value("SELECT value FROM quzsystem WHERE keyname='quzschema'"), "46");
  EXPECT_EQ(quzd("--verify").exit_code(), 0);
}

// ---- the README's walk through each sample ----------------------------------

// What shows that the message went through: a text in the output of the
// block's first line that starts with line.
struct Check {
  const char *line;
  const char *text;
};

struct Walkthrough {
  const char *name;
  const char *dir;                  // the sample under etc/
  std::vector<const char *> blocks; // README.md's commands, as they stand there
  std::vector<Check> checks;
  bool database = false; // needs the database of "Using a database"
};

const Walkthrough kWalkthroughs[] = {
    {"Ucp",
     "ucp",
     {"node tests/support/ucp_peer.js smsc --port 9960 --user quz --password changeme --report --timeout 3600 &\n"
      "mkdir -p build/run-ucp/log build/run-ucp/spool\n"
      "QUZDIR=$PWD/etc/ucp QUZLOGDIR=$PWD/build/run-ucp/log QUZ_SPOOLDIR=$PWD/build/run-ucp/spool build/quzd --fg\n"
      "node tests/support/ucp_peer.js app --port 9961 --user app1 --password secret1 --to 4670000001 "
      "--wait-report"},
     {{"node tests/support/ucp_peer.js app", "\"type\":\"submit_resp\",\"ok\":true"},
      {"node tests/support/ucp_peer.js app", "\"type\":\"notification\",\"oadc\":\"4670000001\""},
      {"node tests/support/ucp_peer.js app", "\"dst\":\"0\""},
      {"node tests/support/ucp_peer.js smsc", "\"text\":\"hello there\""}}},
    {"UcpWithQuzsink",
     "ucp",
     {"build/quzsink --port 9960 --protocol ucp --dlr &",
      "mkdir -p build/run-ucp/log build/run-ucp/spool\n"
      "QUZDIR=$PWD/etc/ucp QUZLOGDIR=$PWD/build/run-ucp/log QUZ_SPOOLDIR=$PWD/build/run-ucp/spool build/quzd --fg\n"
      "node tests/support/ucp_peer.js app --port 9961 --user app1 --password secret1 --to 4670000001 "
      "--wait-report"},
     {{"node tests/support/ucp_peer.js app", "\"dst\":\"0\""}}},
    {"Cimd2",
     "cimd2",
     {"node tests/support/cimd2_peer.js smsc --port 9970 --user quz --password changeme --report 4 --timeout 3600 "
      "&\n"
      "mkdir -p build/run-cimd2/log build/run-cimd2/spool\n"
      "QUZDIR=$PWD/etc/cimd2 QUZLOGDIR=$PWD/build/run-cimd2/log QUZ_SPOOLDIR=$PWD/build/run-cimd2/spool build/quzd "
      "--fg\n"
      "node tests/support/cimd2_peer.js app --port 9971 --user app1 --password secret1 --to 4670000001 "
      "--wait-report"},
     {{"node tests/support/cimd2_peer.js app", "\"type\":\"submit_resp\",\"error\":null"},
      {"node tests/support/cimd2_peer.js app", "\"type\":\"status_report\",\"dest\":\"4670000001\""},
      {"node tests/support/cimd2_peer.js app", "\"status\":4"},
      {"node tests/support/cimd2_peer.js smsc", "\"text\":\"hello there\""}}},
    {"Ois",
     "ois",
     {"node tests/support/ois_peer.js sink --port 9980 --user quz --password change --count 1 --timeout 3600 &\n"
      "mkdir -p build/run-ois/log build/run-ois/spool\n"
      "QUZDIR=$PWD/etc/ois QUZLOGDIR=$PWD/build/run-ois/log QUZ_SPOOLDIR=$PWD/build/run-ois/spool build/quzd --fg\n"
      "node tests/support/ois_peer.js session --port 9981 --user app1 --password secr1t &"},
     {{"node tests/support/ois_peer.js session", "{\"type\":\"submit_resp\",\"result\":0}"},
      {"node tests/support/ois_peer.js sink", "{\"type\":\"sink_done\",\"count\":1,"}}},
    {"Mms",
     "mms",
     {"python3 tests/support/mms_centre.py --port 8092 &\n"
      "mkdir -p build/run-mms/log build/run-mms/spool\n"
      "QUZDIR=$PWD/etc/mms QUZLOGDIR=$PWD/build/run-mms/log QUZ_SPOOLDIR=$PWD/build/run-mms/spool build/quzd --fg\n"
      "python3 tests/support/mms_client.py send 8090 +4670000001 \"hello there\"\n"
      "grep 'SEND OK' build/run-mms/log/connector.mmsc"},
     {{"python3 tests/support/mms_client.py", "\"status\": 200, \"response_status\": \"0x80\""},
      {"python3 tests/support/mms_centre.py", "\"path\": \"/mm7\""},
      {"grep", "064:mm7-1"}}},
    {"Mail",
     "smtp",
     {"(cd etc/smtp && openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=localhost -keyout key.pem -out "
      "cert.pem && cat cert.pem key.pem > mail.pem)\n"
      "node tests/support/smpp_e2e.js smsc --port 2775 --timeout 3600 &\n"
      "node tests/support/smtp_sink.js --port 2526 --key etc/smtp/mail.pem --cert etc/smtp/mail.pem --auth PLAIN &\n"
      "mkdir -p build/run-smtp/log build/run-smtp/spool\n"
      "QUZDIR=$PWD/etc/smtp QUZLOGDIR=$PWD/build/run-smtp/log QUZ_SPOOLDIR=$PWD/build/run-smtp/spool build/quzd --fg\n"
      "swaks --server 127.0.0.1:2525 -tls --auth PLAIN --auth-user app1 --auth-password secret1 --to "
      "4670000001@sms.example.com --body hello\n"
      "swaks --server 127.0.0.1:2525 -tls --auth PLAIN --auth-user app1 --auth-password secret1 --to "
      "alice@example.org --body hello"},
     {{"swaks --server 127.0.0.1:2525 -tls --auth PLAIN --auth-user app1 --auth-password secret1 --to 467",
       "250 Message accepted"},
      {"swaks --server 127.0.0.1:2525 -tls --auth PLAIN --auth-user app1 --auth-password secret1 --to alice",
       "250 Message accepted"},
      {"node tests/support/smpp_e2e.js smsc", "\"dest\":\"4670000001\""},
      {"node tests/support/smtp_sink.js", "\"method\":\"PLAIN\",\"username\":\"quz\",\"ok\":true"},
      {"node tests/support/smtp_sink.js", "\"to\":[\"alice@example.org\"]"}}},
    {"Gsm",
     "gsm",
     {"mkdir -p build/run-gsm/log build/run-gsm/spool\n"
      "QUZ_CONNECTOR_modem__MODEM=$(python3 tests/support/gsm_modem.py --log build/run-gsm/modem.log) "
      "QUZDIR=$PWD/etc/gsm QUZLOGDIR=$PWD/build/run-gsm/log QUZ_SPOOLDIR=$PWD/build/run-gsm/spool build/quzd --fg\n"
      "node tests/support/smpp_e2e.js app --port 2777 --user app1 --password secret1\n"
      "grep '\"sent\"' build/run-gsm/modem.log"},
     {{"node tests/support/smpp_e2e.js app", "\"type\":\"submit_sm_resp\",\"status\":0"},
      {"grep", "\"to\": \"4670123456\", \"text\": \"hello there\""}}},
    {"Programs",
     "programs",
     {"mkdir -p build/run-programs/log build/run-programs/spool\n"
      "QUZ_CONNECTOR_prog__ADDRESS=$PWD/etc/programs/deliver QUZDIR=$PWD/etc/programs "
      "QUZLOGDIR=$PWD/build/run-programs/log QUZ_SPOOLDIR=$PWD/build/run-programs/spool build/quzd --fg\n"
      "node tests/support/smpp_e2e.js app --port 2778 --user app1 --password secret1 --wait-receipt\n"
      "grep 'delivered to' build/run-programs/log/connector.prog"},
     {{"node tests/support/smpp_e2e.js app", "stat:DELIVRD"},
      {"grep", "delivered to 4670123456: hello there"}}},
    {"DatabasePlugin",
     "dbplugin",
     {"mkdir -p build/run-dbplugin/log build/run-dbplugin/spool\n"
      "QUZDIR=$PWD/etc/dbplugin QUZLOGDIR=$PWD/build/run-dbplugin/log QUZ_SPOOLDIR=$PWD/build/run-dbplugin/spool "
      "build/quzd --fg\n"
      "curl http://127.0.0.1:8083/hello/there\n"
      "curl -d 'to=4670000001&text=hello' http://127.0.0.1:8083/hello/send\n"
      "mariadb -h 127.0.0.1 -u quz -p quz -e \"SELECT connector, destaddr, reason FROM connectorlog\""},
     {{"curl http://127.0.0.1:8083/hello/there", "version=1 doc=there body= op=0"},
      {"curl -d", "result=0 id=1 op=1"},
      {"mariadb", "web\t4670000001\t"},
      {"mariadb", "RECEIVE OK (orphaned)"}},
     true},
};

void PrintTo(const Walkthrough &w, std::ostream *os) { *os << w.name; }

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

bool starts_with(const std::string &text, const std::string &part) { return text.rfind(part, 0) == 0; }

/* Waits until something listens on port inside the tree. */
bool listens(const quztest::SampleTree &tree, int port)
{
  for (int i = 0; i < 1200; i++) {
    int fd = tree.connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class ReadmeSample : public ::testing::TestWithParam<Walkthrough> {};

TEST_P(ReadmeSample, MovesAMessageAsWritten)
{
  const Walkthrough &w = GetParam();
  const std::string readme = quztest::read_text(std::string(QUZ_SOURCE_DIR) + "/README.md");
  std::vector<std::string> lines;
  for (const char *block : w.blocks) {
    std::string shown;
    for (const std::string &l : lines_of(block)) {
      shown += "    " + l + "\n";
      lines.push_back(l);
    }
    EXPECT_NE(readme.find(shown), std::string::npos) << "README.md does not show:\n" << shown;
  }
  std::vector<int> ports;
  for (const SampleDir &s : kSamples)
    if (w.dir == std::string(s.dir))
      ports = s.ports;
  ASSERT_FALSE(ports.empty()) << w.dir;

  // The npm packages, installed as the SMPP sample's `npm ci` does.
  quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
  quztest::node_package_script(QUZ_SOURCE_DIR, "smtp_sink.js", "smtp-server");
  quztest::SampleTree tree(QUZ_SOURCE_DIR, QUZ_BUILD_DIR);
  ASSERT_TRUE(tree.ok()) << tree.error();
  if (w.database) {
    ASSERT_NO_FATAL_FAILURE(make_database(tree));
  }

  // By content: a peer's line is kept as a copy, so its address never
  // matches one in lines.
  auto checks_of = [&](const std::string &line) {
    std::vector<std::string> texts;
    for (const Check &c : w.checks) {
      const std::string *first = nullptr;
      for (const std::string &l : lines)
        if (first == nullptr && starts_with(l, c.line))
          first = &l;
      if (first != nullptr && *first == line)
        texts.push_back(c.text);
    }
    return texts;
  };
  // On a failure every log of the run is shown (the tail of each): the
  // general log alone does not say what a session did.
  auto log_of = [&] {
    std::string all;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(tree.dir() + "/build/run-" + std::string(w.dir) + "/log", ec)) {
      std::string text = quztest::read_text(entry.path().string());
      if (text.size() > 16384)
        text = "...\n" + text.substr(text.size() - 16384);
      all += "--- " + entry.path().filename().string() + "\n" + text;
    }
    return all;
  };

  // Peers in the background ("... &"), the server in the foreground of
  // its own terminal, the rest one after the other.
  std::vector<std::pair<std::string, std::unique_ptr<quztest::Background>>> peers;
  std::unique_ptr<quztest::Background> server;
  const std::regex port_option("--port ([0-9]+)");
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (line.size() > 2 && line.compare(line.size() - 2, 2, " &") == 0) {
      auto peer = std::make_unique<quztest::Background>();
      ASSERT_TRUE(peer->start(tree.shell("exec " + line.substr(0, line.size() - 2))));
      ASSERT_TRUE(std::regex_search(line, m, port_option));
      ASSERT_TRUE(listens(tree, std::stoi(m[1]))) << "the peer does not listen";
      peers.emplace_back(line, std::move(peer));
    } else if (contains(line, "build/quzd --fg")) {
      server = std::make_unique<quztest::Background>();
      ASSERT_TRUE(server->start(tree.shell(line)));
      for (int port : ports)
        ASSERT_TRUE(listens(tree, port)) << "the server does not listen on " << port << "\n" << log_of();
    } else {
      std::vector<std::string> wanted = checks_of(line);
      // A look into a file waits for what the server writes there.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(starts_with(line, "grep ") ? 120 : 0);
      quztest::ProcResult r;
      bool seen = false;
      for (int i = 0; i == 0 || (!seen && std::chrono::steady_clock::now() < until); i++) {
        if (i > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // mariadb -p asks for the password on its terminal, here none:
        // then it reads it from its standard input.
        if (contains(line, " -p "))
          r = quztest::run_process(tree.inside({"setsid", "-w", "sh", "-c", "cd " + tree.dir() + " && " + line}),
                                   "changeme\n", 120);
        else
          r = tree.run(line, 180);
        seen = r.exit_code() == 0;
        for (const std::string &text : wanted)
          seen = seen && contains(r.out, text);
      }
      EXPECT_EQ(r.exit_code(), 0) << r.out << r.err << log_of();
      for (const std::string &text : wanted)
        EXPECT_TRUE(contains(r.out, text)) << text << " is not in:\n" << r.out << r.err << log_of();
    }
  }
  ASSERT_TRUE(server) << "no line starts the server";

  // What the peers printed on the way.
  for (auto &peer : peers) {
    for (const std::string &text : checks_of(peer.first)) {
      std::string seen;
      for (std::string l = "x"; !l.empty() && !contains(seen, text);) {
        l = peer.second->read_line(120);
        seen += l + "\n";
      }
      EXPECT_TRUE(contains(seen, text)) << peer.first << "\n" << text << " is not in:\n" << seen << log_of();
    }
  }

  quztest::ProcResult stop = tree.run(env_of(w.dir) + " build/quzd --stop");
  EXPECT_EQ(stop.exit_code(), 0) << stop.out << stop.err;
  EXPECT_EQ(server->wait_exit(120), 0) << log_of();
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeSample, ::testing::ValuesIn(kWalkthroughs),
                         [](const ::testing::TestParamInfo<Walkthrough> &info) { return info.param.name; });

} // namespace
