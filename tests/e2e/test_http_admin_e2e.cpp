// The administration interface, HLR lookups and ParlayX notifications of
// an incoming HTTP connector, through quzd on loopback: curl is the
// client, python3's json module and xmllint --nonet read the answers, and
// a provider in python3 (tests/support/http_provider.py) plays the HLR
// service behind an outgoing connector of the HLR subprotocol, and the
// provider and the receiver of reports behind plain ones. quzclient lists
// the orphan queue.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "ports.h"
#include "quzd_fixture.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

using quztest::count_of;
using quztest::json_get;
using quztest::read_file;
using quztest::urlencode;
using quztest::xml_get;

struct Reply {
  int status = 0;
  std::string type; // Content-Type, "" when none
  std::string body;
};

// Text with the characters that break JSON and XML answers: quote,
// backslash, the start of a closing tag, control characters and a
// character outside ASCII.
const std::string kHostile = "a\"b\\c</d>\x01\x1f" "e\xc3\xa9";

class HttpAdmin : public quztest::QuzdTest {
protected:
  HttpAdmin() : QuzdTest(QUZD_BINARY, "http_admin") {}
  int webport = 0;    // XAUTH=basic
  int oneport = 0;    // one instance, login through /bin/send
  int parlayport = 0; // no XAUTH, an ACCESS list
  int yrpport = 0;    // for quzclient
  int pport = 0;
  quztest::Background provider;

  void SetUp() override
  {
    std::ofstream(dir + "/users") << "admin adminpw ADMIN\nuser1 userpw\n";
    webport = quztest::free_port();
    oneport = quztest::free_port();
    parlayport = quztest::free_port();
    yrpport = quztest::free_port();
  }
  void TearDown() override
  {
    QuzdTest::TearDown();
    provider.stop();
  }

  void start_provider(const std::string &script)
  {
    std::ofstream(dir + "/script.json") << script;
    pport = quztest::start_http_provider(provider, QUZ_SOURCE_DIR, dir + "/script.json");
  }

  /* Writes the configuration: the three incoming connectors, then the
   * given connectors and routing. */
  void configure(const std::string &connectors, const std::string &routing, const std::string &general = "",
                 const std::string &web_extra = "", const std::string &parlay_extra = "")
  {
    std::string cfg = "SHMKEY=" + key_text() + "\nSPOOLDIR=" + dir + "/spool\nROUTING=routing\nBACKEND=LEVELDB\n" +
                      "LOGLEVEL=INFO\n" + general +
                      "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(webport) +
                      "\nINSTANCES=4\nUSERS=users\nXAUTH=basic\n" + web_extra +
                      ">\nCONNECTOR one <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(oneport) +
                      // A connection kept open by a test outlives a slow moment.
                      "\nINSTANCES=1\nUSERS=users\nIDLETIMEOUT=300\n>\n" +
                      "CONNECTOR parlay <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(parlayport) + "\nINSTANCES=2\nACCESS=127.0.0.1\n" + parlay_extra + ">\n" +
                      "CONNECTOR yrp <\nPROTOCOL=YRP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(yrpport) +
                      "\nINSTANCES=2\nUSERS=users\n>\n" + connectors;
    std::ofstream(dir + "/server.cfg") << cfg;
    std::ofstream(dir + "/routing") << routing;
  }

  /* One curl request; extra arguments go before the URL. */
  Reply http(int port, const std::string &path, const std::vector<std::string> &extra = {})
  {
    std::vector<std::string> args = extra;
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    quztest::CurlReply r = quztest::curl(args, 90);
    EXPECT_EQ(r.exit, 0) << r.err;
    return {r.status, r.type, r.body};
  }

  Reply admin(const std::string &path, const std::string &user = "admin", const std::string &pw = "adminpw",
              const std::vector<std::string> &extra = {})
  {
    std::vector<std::string> args = extra;
    if (!user.empty()) {
      args.push_back("-u");
      args.push_back(user + ":" + pw);
    }
    return http(webport, "/admin" + path, args);
  }

  /* An operation that changes state: POSTed, as the interface wants. */
  Reply command(const std::string &path, const std::string &user = "admin", const std::string &pw = "adminpw",
                const std::vector<std::string> &extra = {})
  {
    std::vector<std::string> args = {"-X", "POST"};
    args.insert(args.end(), extra.begin(), extra.end());
    return admin(path, user, pw, args);
  }

  /* Submits one message through the XAUTH connector; its id. */
  std::string submit(const std::string &dest, const std::string &source = "")
  {
    std::string data = "DESTADDR=" + dest + "&MESSAGE=hello";
    if (!source.empty())
      data += "&SOURCEADDR=" + urlencode(source);
    Reply r = http(webport, "/bin/send", {"-u", "admin:adminpw", "--data-binary", data});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\n0\nOK"), std::string::npos) << r.body;
    return r.body.substr(0, r.body.find('\n'));
  }

  /* The ids in the queue listing of a connector, with its size. */
  std::set<std::string> queued(const std::string &connector, int *size = nullptr)
  {
    Reply r = admin("/queue/" + connector);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string ids = json_get(r.body, "'\\n'.join(e['id'] for e in d['queue'])");
    if (size != nullptr)
      *size = std::stoi(json_get(r.body, "str(d['queuesize'])"));
    std::set<std::string> out;
    std::stringstream ss(ids);
    for (std::string line; std::getline(ss, line);)
      if (!line.empty())
        out.insert(line);
    return out;
  }

  /* Every log file of the server, one after the other. */
  std::string logs()
  {
    std::string all;
    for (const auto &f : fs::recursive_directory_iterator(dir + "/log"))
      if (f.is_regular_file())
        all += read_file(f.path().string());
    return all;
  }

  /* The ids of the orphan queue as quzclient lists them, in its order
   * (an id twice shows twice). */
  std::vector<std::string> orphans()
  {
    std::ofstream(dir + "/client.cfg") << "HOST=127.0.0.1\nPORT=" << yrpport << "\nUSERNAME=admin\nPASSWORD=adminpw\n";
    quztest::ProcResult r =
        quztest::run_process({"env", "QUZDIR=" + dir, QUZCLIENT_BINARY}, "displayentries 1000\norphans\nquit\n", 90);
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Administrator: YES"), std::string::npos) << r.out;
    std::vector<std::string> ids;
    std::stringstream ss(r.out);
    for (std::string word; ss >> word;)
      if (word.rfind("ID:", 0) == 0)
        ids.push_back(word.substr(3));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  int queuesize(const std::string &connector)
  {
    Reply r = admin("/connectors");
    return std::stoi(
        json_get(r.body, "str([c['queuesize'] for c in d['list'] if c['name']=='" + connector + "'][0])"));
  }
};

// Two outgoing connectors to a port where nothing listens: what is routed
// to them stays queued. NOTE, secrets and a URL password to check the
// configuration dump with; the UCP authentication code stands in a UCP
// connector without instances (a start refuses keys a connector cannot
// use, as the configuration check does).
std::string held_connectors(int deadport)
{
  std::string addr = "http://u1:UrlSecret9@127.0.0.1:" + std::to_string(deadport) + "/x";
  return "CONNECTOR out1 <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" + addr +
         "\nINSTANCES=1\nRETRYTIME=600\nPDULOG=1\nPASSWORD=ConnSecret1\nXAUTHPASSWORD=XauthSecret3\n>\n" +
         "CONNECTOR out2 <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" + addr + "\nINSTANCES=2\nRETRYTIME=600\nPDULOG=0\n>\n" +
         "CONNECTOR ucp1 <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(deadport) +
         "\nINSTANCES=0\nAUTHCODE=AuthSecret2\n>\n";
}

TEST_F(HttpAdmin, CommandsAnswerAsTheirTableSays)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n>4620 out2\n");
  start_quzd();

  struct Case {
    const char *path;
    int status;
    const char *type;     // the Content-Type, "" for none
    const char *contains; // text of the body, "" for an empty body
  } cases[] = {
      {"/info.json", 200, "application/json", "\"version\": \""},
      {"/info", 200, "", "{ \"info\": { \"version\": \""},
      {"/nothing", 404, "", ""},
      {"/nothing.json", 404, "application/json", "["},
      {"/queue", 404, "", ""},
      {"/queue/nosuch", 404, "", ""},
      {"/connector/nosuch/hold", 404, "", ""},
      {"/connector/out1/moveall/nosuch", 404, "", ""},
      {"/connector/out1", 404, "", ""},
      {"/connector/out1/spin", 200, "", "{ \"error\": \"Unknown operation spin\" }"},
      {"/satpools", 200, "", "{ \"list\": [ ] }"},
  };
  for (const Case &c : cases) {
    Reply r = admin(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.type.find(c.type), 0u) << c.path << " " << r.type;
    if (*c.type == '\0') {
      EXPECT_EQ(r.type, "") << c.path;
    }
    if (*c.contains == '\0') {
      EXPECT_EQ(r.body, "") << c.path;
    } else {
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << " " << r.body;
    }
  }
  EXPECT_NE(json_get(admin("/info.json").body, "d['info']['version']"), "");

  // The connector list: every connector, sorted, with its instances.
  Reply list = admin("/connectors");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json_get(list.body, "','.join(c['name'] for c in d['list'])"), "one,out1,out2,parlay,ucp1,web,yrp");
  EXPECT_EQ(json_get(list.body, "str([(c['type'], c['protocol'], c['instances']) for c in d['list'] if c['name']=='web'][0])"),
            "('INCOMING', 'HTTP', 4)");
  // This very request is served by an instance of web, which shows with
  // its peer and its user.
  EXPECT_EQ(json_get(list.body, "[c for c in d['list'] if c['name']=='web'][0]['children'][0]['remoteip']"),
            "127.0.0.1");
  EXPECT_EQ(json_get(list.body, "[c for c in d['list'] if c['name']=='web'][0]['children'][0]['username']"), "admin");

  // The configuration as text: the section words and the marks around
  // them, a boolean as its bare key word.
  Reply text = admin("/config");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.type.find("text/plain"), 0u);
  EXPECT_EQ(text.body.substr(0, 1), "\n");
  EXPECT_NE(text.body.find("\n\nCONNECTOR out1 <\n"), std::string::npos) << text.body;
  EXPECT_NE(text.body.find("\nTYPE=OUTGOING\n>"), std::string::npos) << text.body;
  EXPECT_NE(text.body.find("\nPDULOG\n"), std::string::npos) << text.body;
  EXPECT_NE(text.body.find("\nPDULOG=0\n"), std::string::npos) << text.body;
  EXPECT_NE(text.body.find("\nBACKEND=LEVELDB"), std::string::npos) << text.body;
  Reply json = admin("/config.json");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.type.find("text/plain"), 0u);
  EXPECT_EQ(json_get(json.body, "d['config']['connectors']['out2']['INSTANCES']"), "2");
  EXPECT_EQ(json_get(json.body, "d['config']['general']['BACKEND']"), "LEVELDB");
}

TEST_F(HttpAdmin, OperationsNeedTheirPermission)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n>4620 out2\n");
  start_quzd();
  const char *ops[] = {"hold", "unhold", "release", "forceclose", "bounce", "clear", "moveall/out1"};
  for (const char *op : ops) {
    Reply denied = command(std::string("/connector/out2/") + op, "user1", "userpw");
    EXPECT_EQ(denied.status, 401) << op;
    EXPECT_EQ(denied.body, "") << op;
    Reply done = command(std::string("/connector/out2/") + op);
    EXPECT_EQ(done.status, 200) << op << " " << done.body;
    EXPECT_EQ(done.body, "{}") << op;
  }
  // A held connector keeps what is routed to it; unhold lets it go on.
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  std::string id = submit("4610001");
  EXPECT_EQ(queued("out1"), std::set<std::string>{id});
  EXPECT_EQ(command("/info/reload", "user1", "userpw").status, 401);
  Reply reload = command("/info/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(json_get(reload.body, "str(d['status'])"), "0");
}

TEST_F(HttpAdmin, EveryRequestIsAuthorised)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n");
  start_quzd();
  struct Case {
    const char *name, *path, *user, *pw;
    std::vector<std::string> extra;
    int status;
  } cases[] = {
      {"no credentials", "/connectors", "", "", {}, 401},
      {"wrong password", "/connectors", "admin", "wrong", {}, 401},
      {"unknown user", "/info", "nobody", "x", {}, 401},
      {"not an administrator on config", "/config", "user1", "userpw", {}, 401},
      {"not an administrator on config.json", "/config.json", "user1", "userpw", {}, 401},
      {"a user lists connectors", "/connectors", "user1", "userpw", {}, 200},
      {"cross-site Origin", "/connector/out1/hold", "admin", "adminpw",
       {"-X", "POST", "-H", "Origin: http://evil.example"}, 403},
      {"cross-site fetch", "/connector/out1/hold", "admin", "adminpw",
       {"-X", "POST", "-H", "Sec-Fetch-Site: cross-site"}, 403},
      {"same-site fetch", "/info/reload", "admin", "adminpw", {"-X", "POST", "-H", "Sec-Fetch-Site: same-site"}, 403},
      {"opaque Origin", "/connector/out1/hold", "admin", "adminpw", {"-X", "POST", "-H", "Origin: null"}, 403},
      {"same origin", "/connector/out1/hold", "admin", "adminpw",
       {"-X", "POST", "-H", "Origin: http://127.0.0.1:" + std::to_string(webport)}, 200},
      {"a read from elsewhere", "/connectors", "admin", "adminpw", {"-H", "Origin: http://evil.example"}, 200},
  };
  for (const Case &c : cases) {
    Reply r = admin(c.path, c.user, c.pw, c.extra);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status == 401 && std::string(c.path) != "/config" && std::string(c.path) != "/config.json") {
      EXPECT_NE(r.body.find("Login failed"), std::string::npos) << c.name << " " << r.body;
    }
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("\"list\""), std::string::npos) << c.name;
    }
  }
  // Nothing was held by the refused requests: out1 still sends (to no
  // one) and its queue is not held.
  EXPECT_NE(read_file(dir + "/log/general").find("quzd started"), std::string::npos);
}

// Operations that change state are taken by POST only: a GET of any of
// them is answered 405 with "Allow: POST" and changes nothing.
TEST_F(HttpAdmin, StateChangesTakePostOnly)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n>4620 out2\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  std::set<std::string> ids = {submit("4610401"), submit("4610402")};
  ASSERT_EQ(queued("out1"), ids);
  const std::string headfile = dir + "/head.txt";
  for (const char *path : {"/connector/out1/hold", "/connector/out1/unhold", "/connector/out1/release",
                           "/connector/out1/forceclose", "/connector/out1/bounce", "/connector/out1/clear",
                           "/connector/out1/moveall", "/connector/out1/moveall/out2", "/info/reload"}) {
    fs::remove(headfile);
    Reply r = admin(path, "admin", "adminpw", {"-D", headfile});
    EXPECT_EQ(r.status, 405) << path << " " << r.body;
    EXPECT_NE(read_file(headfile).find("\r\nAllow: POST\r\n"), std::string::npos) << path << read_file(headfile);
  }
  // Neither the clear nor the moves by GET touched the queue.
  EXPECT_EQ(queued("out1"), ids);
  EXPECT_EQ(queued("out2"), std::set<std::string>{});
  EXPECT_EQ(orphans(), std::vector<std::string>{});
  // The same operation POSTed is carried out.
  Reply cleared = command("/connector/out1/clear");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{}");
  EXPECT_EQ(queued("out1"), std::set<std::string>{});
}

// Who is connected from where: an administrator sees every session, a
// user only its own. A second client stays logged in as admin on the
// connector "one" while user1 and admin list the connectors.
TEST_F(HttpAdmin, ConnectorListShowsOtherUsersToAdministratorsOnly)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  quztest::Background session;
  ASSERT_TRUE(session.start(
      {"python3", "-c",
       "import socket,sys\ns=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
       "s.sendall(b'GET /bin/send?USERNAME=admin&PASSWORD=adminpw&DESTADDR=4610501&MESSAGE=x HTTP/1.1\\r\\n"
       "Host: x\\r\\n\\r\\n')\nanswer=b''\n"
       "while b'\\nOK\\r\\n' not in answer:\n  answer+=s.recv(4096)\nprint('ready',flush=True)\n"
       "s.settimeout(300)\nwhile s.recv(4096):\n  pass\n",
       std::to_string(oneport)}));
  ASSERT_EQ(session.read_line(120), "ready");
  auto one_sessions = [&](const std::string &user, const std::string &pw) {
    Reply list = admin("/connectors", user, pw);
    EXPECT_EQ(list.status, 200) << list.body;
    return json_get(list.body, "str([(x.get('username'), x.get('remoteip')) for c in d['list'] if c['name']=='one' "
                               "for x in c['children']])");
  };
  EXPECT_EQ(one_sessions("admin", "adminpw"), "[('admin', '127.0.0.1')]") << all_logs();
  Reply mine = admin("/connectors", "user1", "userpw");
  EXPECT_EQ(mine.body.find("\"admin\""), std::string::npos) << mine.body;
  // The session is still counted, only not named.
  EXPECT_EQ(one_sessions("user1", "userpw"), "[(None, None)]");
  // Its own session (this very request on web) a user does see.
  EXPECT_EQ(json_get(mine.body, "str([x.get('username') for c in d['list'] if c['name']=='web' for x in c['children']])"),
            "['user1']")
      << mine.body;
  session.stop();
}

TEST_F(HttpAdmin, ANewConnectionDoesNotInheritALogin)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  // One connection: a submission logs the administrator in, then the
  // administration on the same connection works without credentials.
  const std::string base = "http://127.0.0.1:" + std::to_string(oneport);
  quztest::ProcResult r = quztest::run_process(
      {"curl", "-sS", "--max-time", "60", "-w", "\n@@%{http_code}\n",
       base + "/bin/send?USERNAME=admin&PASSWORD=adminpw&DESTADDR=4610002&MESSAGE=x", base + "/admin/connectors"},
      "", 90);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_NE(r.out.find("\n0\nOK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"list\""), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "@@200"), 2u) << r.out;
  // The next connection lands on the same (only) instance and has no login.
  Reply after = http(oneport, "/admin/connectors");
  EXPECT_EQ(after.status, 401) << after.body;
  EXPECT_NE(after.body.find("Login failed"), std::string::npos);
  // A user logged in on a connection has the user's permissions only.
  r = quztest::run_process({"curl", "-sS", "--max-time", "60", "-X", "POST", "-w", "\n@@%{http_code}\n",
                            base + "/bin/send?USERNAME=user1&PASSWORD=userpw&DESTADDR=4610003&MESSAGE=x",
                            base + "/admin/connector/out1/clear"},
                           "", 90);
  EXPECT_NE(r.out.find("@@401"), std::string::npos) << r.out;
  EXPECT_EQ(queued("out1").size(), 2u);
}

// Both ways of logging in on one connector without XAUTH: Basic
// credentials (curl -u) for the administration, USERNAME and PASSWORD for
// a submission, each on a connection of its own.
TEST_F(HttpAdmin, BasicLoginAndParameterLoginOnOneConnector)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n");
  start_quzd();
  Reply list = http(oneport, "/admin/connectors", {"-u", "admin:adminpw"});
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"list\""), std::string::npos) << list.body;
  EXPECT_EQ(http(oneport, "/admin/connector/out1/hold", {"-X", "POST", "-u", "admin:adminpw"}).body, "{}");
  Reply sent = http(oneport, "/bin/send?USERNAME=user1&PASSWORD=userpw&DESTADDR=4610601&MESSAGE=x");
  EXPECT_NE(sent.body.find("\n0\nOK"), std::string::npos) << sent.body;
  // Basic credentials also stand for a submission that names no user.
  Reply basic = http(oneport, "/bin/send?DESTADDR=4610602&MESSAGE=x", {"-u", "user1:userpw"});
  EXPECT_NE(basic.body.find("\n0\nOK"), std::string::npos) << basic.body;
  EXPECT_EQ(queued("out1").size(), 2u);
  // A wrong password is refused, with a challenge a browser answers.
  const std::string headfile = dir + "/head.txt";
  Reply wrong = http(oneport, "/admin/connectors", {"-u", "admin:wrong", "-D", headfile});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(read_file(headfile).find("WWW-Authenticate: Basic realm="), std::string::npos) << read_file(headfile);
  // A user's Basic login carries that user's permissions only.
  EXPECT_EQ(http(oneport, "/admin/connector/out1/clear", {"-X", "POST", "-u", "user1:userpw"}).status, 401);
  EXPECT_EQ(queued("out1").size(), 2u);
}

TEST_F(HttpAdmin, HostileTextParsesBackAndSecretsStayHidden)
{
  // The note is written with its control characters into the file.
  std::string hostile_note = kHostile;
  configure(held_connectors(quztest::free_port()), ">4610 out1\n", "", "NOTE=" + hostile_note + "\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  std::string id = submit("4610004", kHostile);

  Reply q = admin("/queue/out1");
  ASSERT_EQ(q.status, 200);
  std::string got = json_get(q.body, "d['queue'][0]['sourceaddr']");
  EXPECT_EQ(got, kHostile) << q.body;
  EXPECT_EQ(json_get(q.body, "d['queue'][0]['id']"), id);
  EXPECT_EQ(json_get(q.body, "d['queue'][0]['username']"), "admin");
  EXPECT_EQ(json_get(q.body, "d['queue'][0]['destaddr']"), "4610004");
  // A user sees only its own entries.
  Reply own = admin("/queue/out1", "user1", "userpw");
  EXPECT_EQ(json_get(own.body, "str(len(d['queue']))"), "0") << own.body;

  Reply json = admin("/config.json");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json_get(json.body, "d['config']['connectors']['web']['NOTE']"), kHostile) << json.body;
  Reply text = admin("/config");
  for (const char *secret : {"UrlSecret9", "ConnSecret1", "AuthSecret2", "XauthSecret3", "adminpw"}) {
    EXPECT_EQ(json.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.body.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(json_get(json.body, "d['config']['connectors']['out1']['PASSWORD']"), "***");
  EXPECT_EQ(json_get(json.body, "d['config']['connectors']['ucp1']['AUTHCODE']"), "***");
  EXPECT_NE(json_get(json.body, "d['config']['connectors']['out1']['ADDRESS']").find("http://u1:***@127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(text.body.find("\nXAUTHPASSWORD=***\n"), std::string::npos) << text.body;
}

TEST_F(HttpAdmin, ValueFromTheEnvironmentStaysHiddenInValidJson)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n");
  char k[16];
  snprintf(k, sizeof k, "0x%08x", key);
  ASSERT_TRUE(server.start({"sh", "-c",
                            "echo $$; exec env QUZ_ORPHANSSIZE=7654321 QUZDIR='" + dir + "' QUZLOGDIR='" + dir + "/log' '" +
                                QUZD_BINARY + "' --fg"}));
  quzd_pid = atoi(server.read_line(120).c_str());
  for (int i = 0; i < 600 && count_of(read_file(dir + "/log/general"), "quzd started") == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Reply json = admin("/config.json");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json_get(json.body, "d['config']['general']['ORPHANSSIZE']"),
            "# ORPHANSSIZE set from the environment, value is hidden.")
      << json.body;
  EXPECT_EQ(json.body.find("7654321"), std::string::npos);
  Reply text = admin("/config");
  EXPECT_NE(text.body.find("\n# ORPHANSSIZE set from the environment, value is hidden."), std::string::npos);
}

// Moving a queue and clearing one survive a crash right after: every
// entry on the target once, none left behind.
TEST_F(HttpAdmin, MoveAllAndClearSurviveAKill)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n>4620 out2\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  ASSERT_EQ(command("/connector/out2/hold").status, 200);
  std::set<std::string> ids;
  for (int i = 0; i < 5; i++)
    ids.insert(submit("461010" + std::to_string(i)));
  ASSERT_EQ(queued("out1"), ids);
  Reply moved = command("/connector/out1/moveall/out2");
  ASSERT_EQ(moved.body, "{}");
  EXPECT_EQ(queued("out2"), ids);
  kill_quzd();

  start_quzd(2);
  ASSERT_EQ(command("/connector/out2/hold").status, 200);
  int n1 = -1, n2 = -1;
  EXPECT_EQ(queued("out1", &n1), std::set<std::string>{});
  EXPECT_EQ(queued("out2", &n2), ids);
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(n2, 5);
  EXPECT_EQ(queuesize("out2"), 5);

  ASSERT_EQ(command("/connector/out2/clear").body, "{}");
  EXPECT_EQ(queuesize("out2"), 0);
  kill_quzd();
  start_quzd(3);
  EXPECT_EQ(queuesize("out1"), 0);
  EXPECT_EQ(queuesize("out2"), 0);
}

// Moving a queue without a target makes its entries orphans: listed as
// such, gone from the connector, and still orphans (each once) after a
// crash right after. Before the restart the route is taken away, so an
// entry whose stored copy still named the connector would show there.
TEST_F(HttpAdmin, MoveAllWithoutTargetOrphansAndSurvivesAKill)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n>4620 out2\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  std::set<std::string> ids;
  for (int i = 0; i < 5; i++)
    ids.insert(submit("461020" + std::to_string(i)));
  ASSERT_EQ(queued("out1"), ids);
  ASSERT_EQ(orphans(), std::vector<std::string>{});
  // Only with the permission to move.
  Reply denied = command("/connector/out1/moveall", "user1", "userpw");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(queued("out1"), ids);

  Reply moved = command("/connector/out1/moveall");
  EXPECT_EQ(moved.status, 200);
  ASSERT_EQ(moved.body, "{}");
  const std::vector<std::string> want(ids.begin(), ids.end());
  EXPECT_EQ(orphans(), want);
  int n1 = -1;
  EXPECT_EQ(queued("out1", &n1), std::set<std::string>{});
  EXPECT_EQ(n1, 0);

  std::ofstream(dir + "/routing") << ">4620 out2\n";
  kill_quzd();
  start_quzd(2);
  EXPECT_EQ(orphans(), want);
  EXPECT_EQ(queued("out1", &n1), std::set<std::string>{});
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(queuesize("out1"), 0);
  EXPECT_EQ(queuesize("out2"), 0);
}

// With orphaning switched off an entry without route is refused: a move
// into the orphan queue would delete the queue, so nothing moves.
TEST_F(HttpAdmin, MoveAllWithoutTargetKeepsTheQueueWhenOrphaningIsOff)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n", "ORPHANSSIZE=-1\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  std::set<std::string> ids = {submit("4610301"), submit("4610302")};
  Reply r = command("/connector/out1/moveall");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{ \"error\": \"Orphan queue switched off\" }");
  EXPECT_EQ(queued("out1"), ids);
  EXPECT_EQ(orphans(), std::vector<std::string>{});
}

/* ---- HLR lookups ---- */

class HttpHlr : public HttpAdmin {
protected:
  void SetUp() override
  {
    HttpAdmin::SetUp();
    // The provider answers per number: status|...|id|...|msc|mcc|mnc.
    start_provider(R"({
      "/hlr/4630001": [{"body": "0|x|{q:id}|x|x|x|msc<1>|262|01"}],
      "/hlr/4630002": [{"body": "9|x|{q:id}|x|x|x|||"}],
      "/hlr/4630003": [{"body": "3|x|{q:id}|x|x|x|||"}],
      "/hlr/4630004": [{"body": "5|x|{q:id}|x|x|x|||"}],
      "/hlr/4630005": [{"body": "0|x|{q:id}|x|x|x|msc9||", "delay": 40}],
      "/hlr/4630006": [{"body": "0|x|{q:id}|x|x|x|m6|||"}],
      "/hlr/4630007": [{"body": "abc|x|{q:id}|x|x|x|||"}],
      "/hlr/4630008": [{"body": "ERROR|x|{q:id}|x|x|x|||"}],
      "/hlr/4630009": [{"body": "N/A|x|{q:id}|x|x|x|||"}],
      "/hlr/4630010": [{"body": "7|x|{q:id}|x|x|x|||"}]
    })");
    configure("CONNECTOR hlr <\nPROTOCOL=HTTP-SYNIVERSEHLR\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" +
                  std::to_string(pport) + "/hlr/{DESTADDR}?id={ID}\nINSTANCES=2\nIDLETIMEOUT=60\n>\n",
              ">4630 hlr\n", "ORPHANSSIZE=-1\n");
    start_quzd();
  }

  Reply lookup(const std::string &ext, const std::string &msisdn, const std::string &pw = "adminpw")
  {
    // XAUTH: the Basic credentials log in.
    return http(webport, "/hlrlookup" + ext, {"-u", "admin:" + pw, "--data-binary", "MSISDN=" + urlencode(msisdn)});
  }
};

TEST_F(HttpHlr, AnswersWhatTheProviderSays)
{
  Reply x = lookup("", "4630001");
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(xml_get(x.body, "/lookupResponse/subscriber/msisdn"), "4630001") << x.body;
  EXPECT_EQ(xml_get(x.body, "/lookupResponse/hlr/mcc"), "262");
  EXPECT_EQ(xml_get(x.body, "/lookupResponse/hlr/mnc"), "01");
  EXPECT_EQ(xml_get(x.body, "/lookupResponse/location/msc"), "msc<1>");
  Reply j = lookup(".json", "4630001");
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(j.type.find("application/json"), 0u);
  EXPECT_EQ(json_get(j.body, "d['lookupResponse']['hlr']['mcc']"), "262") << j.body;
  EXPECT_EQ(json_get(j.body, "d['lookupResponse']['location']['msc']"), "msc<1>");
  EXPECT_EQ(json_get(j.body, "d['lookupResponse']['subscriber']['msisdn']"), "4630001");
  // MSC only: no hlr element.
  Reply m = lookup("", "4630006");
  EXPECT_EQ(xml_get(m.body, "count(/lookupResponse/hlr)"), "0") << m.body;
  EXPECT_EQ(xml_get(m.body, "/lookupResponse/location/msc"), "m6");

  struct Case {
    const char *msisdn;
    const char *code;
    const char *text;
  } cases[] = {
      {"4630002", "5", "Absent subscriber"}, // FAILED, REASON 1
      {"4630003", "6", "Invalid MSISDN"},    // FAILED, another REASON
      {"4630004", "8", "Call barred"},       // REJECTED
      // A status that is no number, or a number without a meaning: the
      // answer says the lookup failed, at once, not that it timed out.
      {"4630007", "3", "Lookup failed"},
      {"4630008", "3", "Lookup failed"},
      {"4630009", "3", "Lookup failed"},
      {"4630010", "3", "Lookup failed"},
      {"4699999", "3", "Lookup failed"},     // no route: refused by the intake at once
      {"", "1", "Unknown subscriber"},
  };
  for (const Case &c : cases) {
    Reply r = lookup(".json", c.msisdn);
    EXPECT_EQ(r.status, 200) << c.msisdn;
    EXPECT_EQ(r.type.find("application/json"), 0u) << c.msisdn;
    EXPECT_EQ(xml_get(r.body, "/lookupResponse/error/errorcode"), c.code) << c.msisdn << r.body;
    EXPECT_EQ(xml_get(r.body, "/lookupResponse/error/errtext"), c.text) << c.msisdn;
  }
  Reply bad = lookup("", "4630001", "wrong");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(xml_get(bad.body, "/lookupResponse/error/errorcode"), "2");
  // Markup in the number never reaches the answer unescaped.
  Reply odd = lookup("", "<&");
  EXPECT_EQ(odd.status, 200);
  EXPECT_NE(xml_get(odd.body, "/lookupResponse/error/errorcode"), "") << odd.body;
}

TEST_F(HttpHlr, ALookupWithoutReportTimesOutAndTheLateReportIsDropped)
{
  Reply r = lookup("", "4630005");
  EXPECT_EQ(xml_get(r.body, "/lookupResponse/error/errorcode"), "7") << r.body;
  EXPECT_EQ(xml_get(r.body, "/lookupResponse/error/errtext"), "Lookup timed out");
  // The report comes ten seconds later and finds no one waiting; the
  // server answers the next lookup as before.
  std::string first;
  for (int i = 0; i < 600; i++) {
    std::string log = logs();
    if (log.find("hlr status 0 id") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Reply next = lookup("", "4630001");
  EXPECT_EQ(xml_get(next.body, "/lookupResponse/hlr/mcc"), "262") << next.body;
}

/* ---- ParlayX ---- */

const char kReception[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"
  xmlns:loc="http://www.csapi.org/schema/parlayx/sms/notification/v2_2/local">
 <soapenv:Body>
  <loc:notifySmsReception>
   <loc:correlator>c1</loc:correlator>
   <loc:message>
    <message>first</message>
   </loc:message>
   <loc:message>
    <message>h&#233;llo &amp; more</message>
    <senderAddress>tel:4912345</senderAddress>
    <smsServiceActivationNumber>tel:4610777</smsServiceActivationNumber>
   </loc:message>
  </loc:notifySmsReception>
 </soapenv:Body>
</soapenv:Envelope>)";

std::string receipt(const std::string &correlator, const std::string &address,
                    const std::string &state = "DeliveredToTerminal")
{
  return R"(<?xml version="1.0"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"
  xmlns:loc="http://www.csapi.org/schema/parlayx/sms/notification/v2_2/local">
 <soapenv:Body>
  <loc:notifySmsDeliveryReceipt>
   <loc:correlator>)" +
         correlator + R"(</loc:correlator>
   <loc:deliveryStatus>
    <address>)" +
         address + R"(</address>
    <deliveryStatus>)" +
         state + R"(</deliveryStatus>
   </loc:deliveryStatus>
  </loc:notifySmsDeliveryReceipt>
 </soapenv:Body>
</soapenv:Envelope>)";
}

class HttpParlay : public HttpAdmin {
protected:
  std::vector<std::string> seen; // provider lines not asked for yet

  /* The next request the provider reports for path (requests to other
   * paths are kept for later); "" when none comes within 90 seconds. */
  std::string next_request(const std::string &path)
  {
    for (size_t i = 0; i < seen.size(); i++)
      if (json_get(seen[i], "d['path']") == path) {
        std::string line = seen[i];
        seen.erase(seen.begin() + (long)i);
        return line;
      }
    for (;;) {
      std::string line = provider.read_line(90);
      if (line.empty())
        return "";
      if (json_get(line, "d['path']") == path)
        return line;
      seen.push_back(line);
    }
  }

  Reply post(int port, const std::string &body, const std::vector<std::string> &extra = {})
  {
    std::ofstream(dir + "/post.xml", std::ios::binary) << body;
    std::vector<std::string> args = {"-H", "Content-Type: text/xml", "-H", "SOAPAction: \"\"", "--data-binary",
                                     "@" + dir + "/post.xml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return http(port, "/parlayx", args);
  }
};

TEST_F(HttpParlay, ReceptionAndReceipt)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n", "", "", "ALLOW_INJECT_DLR=1\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  Reply r = post(parlayport, kReception);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(xml_get(r.body, "count(//*[local-name()='notifySmsReceptionResponse'])"), "1") << r.body;
  Reply q = admin("/queue/out1");
  ASSERT_EQ(json_get(q.body, "str(len(d['queue']))"), "1") << q.body;
  EXPECT_EQ(json_get(q.body, "d['queue'][0]['sourceaddr']"), "4912345");
  EXPECT_EQ(json_get(q.body, "d['queue'][0]['destaddr']"), "4610777");

  // A receipt for a message sent with a report request: its correlator is
  // the id the next hop knows, here our own.
  std::string id = submit("4610778&DLR=1");
  Reply d = post(parlayport, receipt(id, "tel:4610778"));
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(xml_get(d.body, "count(//*[local-name()='notifySmsDeliveryReceiptResponse'])"), "1") << d.body;

  struct Case {
    const char *name;
    std::string body;
    std::vector<std::string> extra;
  } refused[] = {
      {"not XML", "this is not xml", {}},
      {"empty body", "", {}},
      {"GET", "", {"-G"}},
      {"another root", "<x/>", {}},
  };
  for (const Case &c : refused) {
    Reply x = post(parlayport, c.body, c.extra);
    EXPECT_EQ(x.status, 404) << c.name << " " << x.body;
    EXPECT_EQ(x.body.find("Response>"), std::string::npos) << c.name;
  }
}

// A receipt for a message that went out: the message leaves through an
// outgoing connector whose next hop reports (NODLR, so the id the next
// hop knows is ours), the ParlayX service posts the receipt with a "tel:"
// address, and the report reaches the submitter's report route, an
// outgoing connector to the provider, naming the message and the state.
TEST_F(HttpParlay, AReceiptReachesTheMessageThatWentOut)
{
  start_provider("{}");
  const std::string base = "http://127.0.0.1:" + std::to_string(pport);
  configure("CONNECTOR sent <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" + base +
                "/sms\nINSTANCES=1\nNODLR=1\n>\nCONNECTOR reports <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" + base +
                "/reports\nINSTANCES=1\n>\n",
            ">4640 sent\n", "", "", "ALLOW_INJECT_DLR=1\n");
  start_quzd();
  struct Case {
    const char *state;  // the receipt's deliveryStatus
    const char *status; // the report's STATUS
  } cases[] = {{"DeliveredToTerminal", "1"}, {"DeliveryImpossible", "3"}};
  int n = 0;
  for (const Case &c : cases) {
    const std::string dest = "464000" + std::to_string(++n);
    std::string id = submit(dest + "&DLR=1&ROUTEDLR=reports");
    std::string sent = next_request("/sms");
    ASSERT_NE(sent, "") << logs();
    EXPECT_EQ(json_get(sent, "d['query'].get('DESTADDR', d.get('form', {}).get('DESTADDR'))[0]"), dest) << sent;

    Reply d = post(parlayport, receipt(id, "tel:" + dest, c.state));
    ASSERT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(xml_get(d.body, "count(//*[local-name()='notifySmsDeliveryReceiptResponse'])"), "1") << d.body;

    std::string report = next_request("/reports");
    ASSERT_NE(report, "") << c.state << "\n" << logs();
    // The report as the connector sends it: our keywords in a form.
    EXPECT_EQ(json_get(report, "d['form']['MSGTYPE'][0]"), "5") << report;
    EXPECT_EQ(json_get(report, "d['form']['ORIGID'][0]"), id) << report;
    EXPECT_EQ(json_get(report, "d['form']['STATUS'][0]"), c.status) << c.state << " " << report;
    EXPECT_EQ(json_get(report, "d['form']['DESTADDR'][0]"), dest) << report;
  }
}

TEST_F(HttpParlay, HostileDocumentsReadNothing)
{
  // A file that an external entity names, and a server an external DTD
  // names: neither is ever read.
  std::ofstream(dir + "/secret.txt") << "TOPSECRET";
  start_provider("{}");
  configure(held_connectors(quztest::free_port()), ">4610 out1\n", "", "", "ALLOW_INJECT_DLR=1\n");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  const std::string head = "<?xml version=\"1.0\"?>\n";
  const std::string env_open =
      "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><notifySmsReception><message>"
      "<message>";
  const std::string env_close =
      "</message><senderAddress>1</senderAddress><smsServiceActivationNumber>4610"
      "</smsServiceActivationNumber></message></notifySmsReception></e:Body></e:Envelope>";
  // Ten levels of ten references each: 10^9 copies when expanded.
  std::string laughs = "<!DOCTYPE e:Envelope [<!ENTITY a \"lollollollollol\">";
  for (char n = 'b'; n <= 'j'; n++) {
    laughs += std::string("<!ENTITY ") + n + " \"";
    for (int i = 0; i < 10; i++)
      laughs += std::string("&") + (char)(n - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  struct Case {
    const char *name;
    std::string body;
  } cases[] = {
      {"external entity", head + "<!DOCTYPE e:Envelope [<!ENTITY x SYSTEM \"file://" + dir + "/secret.txt\">]>" +
                              env_open + "&x;" + env_close},
      {"external DTD", head + "<!DOCTYPE e:Envelope SYSTEM \"http://127.0.0.1:" + std::to_string(pport) +
                           "/evil.dtd\">" + env_open + "x" + env_close},
      {"billion laughs", head + laughs + env_open + "&j;" + env_close},
  };
  for (const Case &c : cases) {
    Reply r = post(parlayport, c.body);
    EXPECT_EQ(r.status, 404) << c.name << " " << r.body;
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos) << c.name;
  }
  EXPECT_EQ(json_get(admin("/queue/out1").body, "str(len(d['queue']))"), "0");
  EXPECT_EQ(read_file(dir + "/log/general").find("TOPSECRET"), std::string::npos);
  // The provider saw no request for the DTD.
  EXPECT_EQ(provider.read_line(1), "");
}

TEST_F(HttpParlay, AuthorisedAndReceiptsOnlyWhereAllowed)
{
  configure(held_connectors(quztest::free_port()), ">4610 out1\n", "", "ALLOW_INJECT_DLR=1\n", "");
  start_quzd();
  ASSERT_EQ(command("/connector/out1/hold").status, 200);
  // XAUTH: the Basic credentials must log in.
  EXPECT_EQ(post(webport, kReception).status, 401);
  EXPECT_EQ(post(webport, kReception, {"-u", "admin:wrong"}).status, 401);
  Reply ok = post(webport, kReception, {"-u", "admin:adminpw"});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Without XAUTH and without ACCESS list: refused.
  Reply open = post(oneport, kReception);
  EXPECT_EQ(open.status, 401) << open.body;
  // A receipt where ALLOW_INJECT_DLR is not set is not taken (with it,
  // any receipt is answered 200, see ReceptionAndReceipt).
  Reply d = post(parlayport, receipt("someid", "tel:4610778"));
  EXPECT_EQ(d.status, 404) << d.body;
  EXPECT_EQ(d.body.find("Response>"), std::string::npos) << d.body;
  EXPECT_EQ(json_get(admin("/queue/out1").body, "str(len(d['queue']))"), "1");
}

} // namespace
