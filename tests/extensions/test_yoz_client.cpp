/*
 * test_yoz_client.cpp - the client of plugin processes against the test
 * script server (tests/support/yoz_server.py, a separate Python program
 * speaking NNG through libnng and CBOR through cbor2): the exact process
 * arguments and environment, its greeting, replies, crashes,
 * EXIT, and a foreign process dialling the address.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "subprocess.h"
#include "xlog.h"
#include "xtime.h"
#include "yoz.h"
#include "yoz_support.h"

namespace {

// Must stand before the global recorder further down, whose constructor reads it: within one
// source file, globals are initialised in the order of their definition.
const std::string kServer = quztest::kYozServer;

std::string slurp(const std::string &path)
{
  return quztest::read_all(path);
}

/* When this program is started as a plugin process ("quzperl" as its
 * argument 0), it writes its raw argument and environment blocks next to
 * the script file and becomes the test server: a script interpreter never
 * sees argument 0, this program does. */
struct ArgvRecorder {
  // Runs before main(), being the constructor of a global object, so in the role of a plugin
  // process gtest is not started at all.
  ArgvRecorder()
  {
    std::string cmdline = slurp("/proc/self/cmdline");
    // The length 8 takes in the closing NUL, so argument 0 must be exactly "quzperl" and not
    // merely begin with it. In an ordinary test run the constructor returns here.
    if (cmdline.rfind(std::string("quzperl\0", 8), 0) != 0)
      return;
    std::vector<std::string> args;
    // The kernel ends each argument with a NUL, so each round finds one and continues just behind
    // it. Four pieces are expected: "quzperl", the address, the script file and the client's name.
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (args.size() != 4)
      _exit(2);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // matters because execve() replaces the program and no destructor would run afterwards.
    std::ofstream(args[2] + ".exact", std::ios::binary) << cmdline << '|' << slurp("/proc/self/environ");
    char py[] = "/usr/bin/python3";
    std::string server = kServer;
    // Argument 0 is dropped and the other three are passed on behind the server's path. environ
    // goes along unchanged, so the server sees the environment that was just recorded.
    char *argv[] = {py, server.data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    execve(py, argv, environ);
    // Reached only if execve() fails. _exit() skips the exit handlers and destructors of a test
    // program that has not begun.
    _exit(1);
  }
} recorder;

// Looks every 20 ms and returns as soon as the condition holds, so the limit costs time only on
// failure. The condition is tested at least once, and the steady clock keeps a change of the
// system time from cutting the wait short.
bool wait_for(const std::function<bool()> &cond, int seconds = 60)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class YozClient : public ::testing::Test {
public:
  void SetUp() override
  {
    // Sends the logs to the test's own directory, where log() reads them back. It is set before
    // the log server is created.
    setenv("QUZLOGDIR", dir_.path().c_str(), 1);
    logserver_alloc();
    logserver_initvalues2(1, 1);
    log_setlevels2(0, 0, 0, XL_DEBUG2, -1, -1, -1);
    log_set_yoz_hooks(yoz_client_loglevel, yoz_client_name);
  }
  void TearDown() override
  {
    // Undone in the reverse order of SetUp: the hooks into the client go before the log server
    // does.
    log_set_yoz_hooks(nullptr, nullptr);
    logserver_free();
    log_setlevels2(0, 0, 0, XL_INFO, -1, -1, -1);
    unsetenv("QUZLOGDIR");
  }
  // Each call writes the same script.json, so a later script replaces the earlier one.
  std::string script(const std::string &json) { return dir_.write("script.json", json); }
  std::string record() const { return dir_.path() + "/record"; }
  std::string log(const std::string &name) const { return slurp(dir_.path() + "/" + name); }
  int starts() const
  {
    std::string r = slurp(record());
    int n = 0;
    // Each start of the server leaves one {"start" in the record. The p++ steps past the hit,
    // without which find() would return the same place for ever.
    for (size_t p = 0; (p = r.find("{\"start\"", p)) != std::string::npos; p++)
      n++;
    return n;
  }
  // The message passes to yoz_cmd(), which is why the tests free the replies but not what they
  // send.
  static yoz_data_t *call(const char *function)
  {
    yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
    vbuf_append(&d->function_name, function);
    return d;
  }

  quztest::TempDir dir_;
};

TEST_F(YozClient, ExactArgumentsEnvironmentAndNoInheritedDescriptors)
{
  char self[4096];
  // This test program serves as the plugin program itself, so that ArgvRecorder can note its
  // arguments. readlink() does not end the string, hence the byte kept free for the NUL.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // A descriptor of the daemon that must not reach the plugin process.
  int leak = open("/dev/null", O_RDONLY);
  // The later check goes by number alone, and a low number might be one the child has opened for
  // itself.
  ASSERT_GT(leak, 3);
  std::string file = script(R"({"mask": [1], "record": ")" + record() + R"("})");
  yoz_client_t *c = yoz_client_create(self, "conn/url/x", file.c_str());
  ASSERT_NE(c, nullptr);
  // The name also becomes part of the log file's name, yoz.conn-url-x, where a slash would mean a
  // directory.
  EXPECT_STREQ(vbuf_notnull(&c->name), "conn-url-x");
  EXPECT_EQ(std::string(vbuf_notnull(&c->url)).rfind("abstract://", 0), 0u);
  ASSERT_EQ(yoz_start(c), 0);
  // The script's mask lists bit numbers: [1] gives 1 << 1 = 2. In the same way [1, 9] gives 0x202
  // and [4] gives 16 in the tests below.
  EXPECT_EQ(c->function_mask, 2u);
  // Compared as a whole, so the environment must hold QUZDIR and QUZ in this order and nothing
  // else; a variable passed on from the daemon would break the match. Each NUL is added
  // explicitly, as a C string would lose it.
  std::string want = std::string("quzperl\0", 8) + vbuf_notnull(&c->url) + '\0' + file + '\0' + "conn-url-x" + '\0' +
                     '|' + "QUZDIR=" + (quzdir != nullptr ? quzdir : "") + '\0' + "QUZ=1" + '\0';
  EXPECT_EQ(slurp(file + ".exact"), want);
  std::string rec = slurp(record());
  size_t at = rec.find("\"fds\": [");
  ASSERT_NE(at, std::string::npos) << rec;
  // Skips the eight characters of "fds": [ and takes the text up to the closing bracket.
  std::string fds = rec.substr(at + 8, rec.find(']', at) - at - 8);
  // With a separator on both sides only whole numbers match, so descriptor 5 is not found inside
  // 15.
  EXPECT_EQ((", " + fds + ",").find(", " + std::to_string(leak) + ","), std::string::npos) << fds;
  ASSERT_EQ(yoz_cmd(c, yoz_data_create(YOZ_CMD_EXIT), nullptr), 0);
  EXPECT_EQ(c->pid, 0);
  EXPECT_NE(log("yoz.conn-url-x").find("Started a server for `conn-url-x' on file " + file), std::string::npos);
  close(leak);
  yoz_client_free(c);
}

TEST_F(YozClient, Table)
{
  // check gets the fixture as an argument, because the lambdas in the table do not capture it and
  // still need its record and logs.
  struct Case {
    const char *what;
    std::string script;
    std::function<void(YozClient &, yoz_client_t *)> check;
  };
  std::string rec = record();
  std::vector<Case> cases = {
      {"CALL_RESP first: start fails, the same process serves the next call",
       R"({"mode": "not_alive", "record": ")" + rec + R"(", "replies": {"f": {"result": 4}}})",
       [](YozClient &t, yoz_client_t *c) {
         // A wrong first answer makes the start fail but does not end the process. The pid is kept
         // to prove that the next call reuses it.
         EXPECT_EQ(yoz_start(c), 1);
         pid_t first = c->pid;
         EXPECT_GT(first, 0);
         yoz_data_t *reply = nullptr;
         EXPECT_EQ(yoz_cmd(c, call("f"), &reply), 0);
         ASSERT_NE(reply, nullptr);
         EXPECT_EQ(reply->result, 4);
         yoz_data_free(reply);
         EXPECT_EQ(c->pid, first);
         EXPECT_EQ(t.starts(), 1);
       }},
      {"13 accepted as a CALL's reply; status is the result",
       R"({"mask": [1, 9], "record": ")" + rec +
           R"(", "replies": {"f": {"cmd": 13, "result": 5}, "g": {"status": 7, "result": 6}}})",
       [](YozClient &, yoz_client_t *c) {
         yoz_data_t *reply = nullptr;
         EXPECT_EQ(yoz_cmd(c, call("f"), &reply), 0);
         ASSERT_NE(reply, nullptr);
         EXPECT_EQ(reply->cmd, YOZ_CMD_CALL_DLL_FUNC_RESP);
         EXPECT_EQ(reply->result, 5);
         EXPECT_EQ(reply->function_mask, 0x202u);
         yoz_data_free(reply);
         // The return value is the reply's status, 7, and not its result, 6. A reply is handed
         // over even when the status is not 0, and the caller frees it.
         EXPECT_EQ(yoz_cmd(c, call("g"), &reply), 7);
         yoz_data_free(reply);
       }},
      {"a status the low byte or 32 bits cannot hold is a failure, never 0",
       R"({"record": ")" + rec +
           R"(", "replies": {"f": {"status": 256}, "g": {"status": 4294967296}, "h": {"status": -4294967296}}})",
       [](YozClient &, yoz_client_t *c) {
         // The low byte of 256 is 0, and so are the low 32 bits of 4294967296, so a cut at either
         // width would report success here.
         EXPECT_EQ(yoz_cmd(c, call("f"), nullptr), 256);
         EXPECT_EQ(yoz_cmd(c, call("g"), nullptr), INT32_MAX);
         EXPECT_EQ(yoz_cmd(c, call("h"), nullptr), INT32_MIN);
       }},
      {"text fields in ISO-8859-1 reach the process, which answers",
       R"({"record": ")" + rec + R"(", "replies": {"f": {"result": 4}}})",
       [](YozClient &t, yoz_client_t *c) {
         yoz_data_t *d = call("f");
         vbuf_append(&d->route, "caf\xE9");
         // The literal is split because a hex escape takes in every hex digit that follows, and
         // "e" is one: \xDFe would be read as a single escape.
         vbuf_append(&d->plugin_arg, "Gr\xFC\xDF" "e");
         yoz_data_t *reply = nullptr;
         EXPECT_EQ(yoz_cmd(c, d, &reply), 0);
         ASSERT_NE(reply, nullptr);
         EXPECT_EQ(reply->result, 4);
         yoz_data_free(reply);
         std::string r = slurp(t.record());
         EXPECT_NE(r.find("\"route\": \"caf\\u00e9\""), std::string::npos) << r;
         EXPECT_NE(r.find("\"plugin_arg\": \"Gr\\u00fc\\u00dfe\""), std::string::npos) << r;
       }},
      {"EXIT without process starts one, sends EXIT and waits for its end", R"({"record": ")" + rec + R"("})",
       [](YozClient &t, yoz_client_t *c) {
         EXPECT_EQ(c->pid, 0);
         // The answer 0 and the pid 0 alone would also fit a client that did nothing, so the
         // record is asked for one start and the EXIT message.
         EXPECT_EQ(yoz_cmd(c, yoz_data_create(YOZ_CMD_EXIT), nullptr), 0);
         EXPECT_EQ(c->pid, 0);
         EXPECT_EQ(t.starts(), 1);
         EXPECT_NE(slurp(t.record()).find("\"msg\": {\"cmd\": 2}"), std::string::npos);
       }},
      {"EXIT ignored: killed after the bounded wait", R"({"mode": "exit_ignored", "record": ")" + rec + R"("})",
       [](YozClient &t, yoz_client_t *c) {
         ASSERT_EQ(yoz_start(c), 0);
         EXPECT_EQ(yoz_cmd(c, yoz_data_create(YOZ_CMD_EXIT), nullptr), 0);
         EXPECT_EQ(c->pid, 0);
         EXPECT_NE(t.log("general").find("was killed with signal 9"), std::string::npos);
       }},
      {"a reply that is not CBOR gives 1 and leaves the process", R"({"mode": "bad_cbor", "record": ")" + rec + R"("})",
       [](YozClient &t, yoz_client_t *c) {
         ASSERT_EQ(yoz_start(c), 0);
         pid_t pid = c->pid;
         yoz_data_t *reply = nullptr;
         // The reply pointer must stay null, so the caller has nothing to free after this failure.
         // An unreadable answer is no reason to end the process, hence the unchanged pid.
         EXPECT_EQ(yoz_cmd(c, call("f"), &reply), 1);
         EXPECT_EQ(reply, nullptr);
         EXPECT_EQ(c->pid, pid);
         EXPECT_EQ(t.starts(), 1);
       }},
      {"crash mid-call: 1, the next call starts a new process",
       R"({"mode": "crash_once", "record": ")" + rec + R"(", "replies": {"f": {"result": 3}}})",
       [](YozClient &t, yoz_client_t *c) {
         ASSERT_EQ(yoz_start(c), 0);
         EXPECT_EQ(yoz_cmd(c, call("f"), nullptr), 1);
         // The client has noticed the death during the call itself, so the next command starts a
         // new process and does not wait for the dead one.
         EXPECT_EQ(c->pid, 0);
         yoz_data_t *reply = nullptr;
         EXPECT_EQ(yoz_cmd(c, call("f"), &reply), 0);
         ASSERT_NE(reply, nullptr);
         EXPECT_EQ(reply->result, 3);
         yoz_data_free(reply);
         EXPECT_EQ(t.starts(), 2);
         EXPECT_NE(t.log("yoz.t").find("was killed with signal 9"), std::string::npos);
       }},
      {"replies of a process that was killed answer nothing: neither the next ALIVE nor the next call",
       R"({"mode": "late", "mask": [1], "record": ")" + rec + R"(", "replies": {"f": {"result": 3}}})",
       [](YozClient &t, yoz_client_t *c) {
         yoz_data_t *reply = nullptr;
         ASSERT_EQ(yoz_cmd(c, call("f"), &reply), 0);
         ASSERT_NE(reply, nullptr);
         EXPECT_EQ(reply->result, 3);
         yoz_data_free(reply);
         // Twenty replies nobody asked for have left the process; it is
         // killed as a time-out would kill it, before the client read them.
         ASSERT_TRUE(wait_for([&] { return access((t.record() + ".late").c_str(), F_OK) == 0; }));
         pid_t pid = c->pid;
         ASSERT_EQ(kill(pid, SIGKILL), 0);
         // Dead (not yet collected) before the next command looks.
         ASSERT_TRUE(wait_for([pid] {
           siginfo_t info;
           // With WNOHANG, waitid() returns 0 even if the child is still running and then reports
           // no pid. Clearing info first makes si_pid a reliable sign that the child has ended.
           memset(&info, 0, sizeof info);
           // WNOWAIT leaves the dead child uncollected, so that the client can still find and
           // collect it itself.
           return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                  info.si_pid == pid;
         }));
         reply = nullptr;
         EXPECT_EQ(yoz_cmd(c, call("f"), &reply), 0);
         ASSERT_NE(reply, nullptr);
         EXPECT_EQ(reply->result, 3);
         // The answer must be the new process's own, with the scripted result, the mask of its
         // greeting and no route. The log below shows that the old replies were read and thrown
         // away.
         EXPECT_EQ(vbuf_length(&reply->route), 0);
         EXPECT_EQ(reply->function_mask, 2u);
         yoz_data_free(reply);
         EXPECT_EQ(t.starts(), 2);
         EXPECT_GE(quztest::count_of(t.log("yoz.t"), "Dropped a message of a server that has ended"), 19)
             << t.log("yoz.t");
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one record path, so its files are removed first. Otherwise starts() would
    // count earlier cases, and a leftover .late file would end a wait at once.
    unlink(rec.c_str());
    unlink((rec + ".late").c_str());
    unlink((rec + ".crashed").c_str());
    std::string file = script(c.script);
    yoz_client_t *client = yoz_client_create(kServer.c_str(), "t", file.c_str());
    ASSERT_NE(client, nullptr);
    c.check(*this, client);
    // Ends the process a case may have left running. Where none is left, EXIT starts one just to
    // end it, which does no harm.
    yoz_cmd(client, yoz_data_create(YOZ_CMD_EXIT), nullptr);
    yoz_client_free(client);
  }
}

TEST_F(YozClient, ProgramNotExecutable)
{
  std::string file = script("{}");
  std::string notexec = dir_.write("server.py", "#!/usr/bin/python3\n");
  // Without the execute permission the start fails in the child, and the client learns of it from
  // the exit status 1.
  chmod(notexec.c_str(), 0644);
  yoz_client_t *c = yoz_client_create(notexec.c_str(), "nx", file.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(yoz_cmd(c, call("f"), nullptr), 1);
  EXPECT_EQ(c->pid, 0);
  EXPECT_NE(log("general").find("exited with status 1"), std::string::npos) << log("general");
  // A null client is answered with 1 like any other failed start.
  EXPECT_EQ(yoz_start(nullptr), 1);
  yoz_client_free(c);
}

TEST_F(YozClient, ForeignDialerRefused)
{
  std::string file = script(R"({"mask": [4], "record": ")" + record() + R"("})");
  yoz_client_t *c = yoz_client_create(kServer.c_str(), "nc", file.c_str());
  ASSERT_NE(c, nullptr);
  // nngcat dials before the plugin process exists and keeps trying.
  quztest::Background nngcat;
  // The address is known as soon as the client is created, so a foreign program can dial it before
  // the real process exists. With --count 100 and no interval it keeps sending while the test goes
  // on.
  ASSERT_TRUE(nngcat.start({"nngcat", "--pair0", "--dial", vbuf_notnull(&c->url), "--data", "not from the child",
                            "--count", "100", "--interval", "0"}));
  // Starting only after a refusal is logged makes sure that the foreign connection really came
  // first.
  ASSERT_TRUE(wait_for([&] { return log("general").find("refused a connection") != std::string::npos; }));
  // On a failure the log says which pipes were refused and the record
  // whether the process started and what it did.
  ASSERT_EQ(yoz_start(c), 0) << log("general") << "record:\n" << slurp(record());
  EXPECT_EQ(c->function_mask, 16u);
  yoz_data_t *reply = nullptr;
  // nngcat is still running during this call, so the reply must come from the process itself: the
  // foreign data is not CBOR and would have given 1.
  EXPECT_EQ(yoz_cmd(c, call("f"), &reply), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->cmd, YOZ_CMD_CALL_RESP);
  yoz_data_free(reply);
  nngcat.stop();
  yoz_cmd(c, yoz_data_create(YOZ_CMD_EXIT), nullptr);
  yoz_client_free(c);
}

} // namespace
