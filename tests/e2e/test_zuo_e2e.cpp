// Program connectors through quzd: the SMPP sample (etc/smpp) with its
// routing sent to a ZUO connector that runs a shell script per message.
// The npm "smpp" application submits; the script gets the entry on its
// standard input and its exit status decides the receipt. A quzd killed
// with SIGKILL while a program runs leaves no fork helper, worker or
// program behind, and delivers the acknowledged message after its restart;
// a normal stop leaves no process of its own either.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

using quztest::free_port;
const auto &field = quztest::json_field;

/* The submitted text, "hello there", as the printed entry carries it. */
const std::string kHelloThere = "\t68656C6C6F207468657265\n";

bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

/* The parent and state of a process; false when it is gone. */
bool proc_stat(pid_t pid, pid_t *ppid, char *state)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception &) {
    return false; // it ended between the open and the read
  }
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream rest(text.substr(close + 2));
  long parent = 0;
  rest >> *state >> parent;
  *ppid = static_cast<pid_t>(parent);
  return true;
}

/* Every descendant of root, by a walk over /proc. */
std::set<pid_t> descendants(pid_t root)
{
  std::set<pid_t> found = {root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto &entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      pid_t pid = std::stoi(name), ppid = 0;
      char state = 0;
      if (found.count(pid) == 0 && proc_stat(pid, &ppid, &state) && found.count(ppid) != 0) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  found.erase(root);
  return found;
}

/* True once none of pids runs any more (ended, or only a zombie left for
 * the system to collect), within secs seconds. */
bool all_gone(const std::set<pid_t> &pids, int secs)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  for (;;) {
    bool any = false;
    for (pid_t pid : pids) {
      pid_t ppid;
      char state = 0;
      if (proc_stat(pid, &ppid, &state) && state != 'Z')
        any = true;
    }
    if (!any)
      return true;
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class ProgramsThroughQuzd : public ::testing::Test {
protected:
  void SetUp() override
  {
    js_ = quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
    appsport_ = free_port();
    sample_.configure(appsport_, free_port());
    sample_.edit("routing", "apps smsc", "apps prog");
  }

  /* The program connector running script (its body) as ADDRESS. */
  void program(const std::string &body, const std::string &extra = "")
  {
    std::string path = sample_.dir() + "/program.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    sample_.append("server.cfg", "CONNECTOR prog <\nPROTOCOL=ZUO\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + path +
                                     "\n" + extra + ">\n");
  }

  quztest::ProcResult submit(bool wait_receipt)
  {
    std::vector<std::string> argv = {"node", js_, "app", "--port", std::to_string(appsport_), "--user", "app1",
                                     "--password", "secret1", "--timeout", "60"};
    if (wait_receipt)
      argv.push_back("--wait-receipt");
    return quztest::run_process(argv, "", 90);
  }

  std::string file(const std::string &name) { return quztest::read_text(sample_.dir() + "/" + name); }

  std::string js_;
  int appsport_ = 0;
  quztest::SmppSample sample_{QUZ_SOURCE_DIR, QUZD_BINARY};
};

TEST(ProgramSample, IsAcceptedByVerify)
{
  quztest::TempDir logs;
  quztest::ProcResult r = quztest::run_process(
      {"env", "QUZDIR=" + std::string(QUZ_SOURCE_DIR) + "/etc/programs", "QUZLOGDIR=" + logs.path(), QUZD_BINARY,
       "--verify"},
      "", 120);
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "the configuration is valid")) << r.out;
}

TEST_F(ProgramsThroughQuzd, TheProgramGetsTheEntryAndItsExitStatusDecides)
{
  program("cat >> " + sample_.dir() + "/input.txt; exit 0");
  ASSERT_TRUE(sample_.start()) << sample_.log();
  quztest::ProcResult app = submit(true);
  EXPECT_EQ(field(app.out, "submit_sm_resp", "status"), "0") << app.out;
  EXPECT_TRUE(has(field(app.out, "deliver_sm", "text"), "stat:DELIVRD")) << app.out << sample_.log();
  // The entry as option lines: key, tab, value (the text in hex).
  std::string input = file("input.txt");
  EXPECT_TRUE(has(input, kHelloThere)) << input;
  EXPECT_TRUE(has(input, "\t4670123456\n")) << input;
  sample_.stop();
}

TEST_F(ProgramsThroughQuzd, AFinalFailureIsReported)
{
  // Exit code 1 is final: no retry, a failure receipt.
  program("echo run >> " + sample_.dir() + "/runs.txt; exit 1");
  ASSERT_TRUE(sample_.start()) << sample_.log();
  quztest::ProcResult app = submit(true);
  EXPECT_EQ(field(app.out, "submit_sm_resp", "status"), "0") << app.out;
  std::string text = field(app.out, "deliver_sm", "text");
  EXPECT_TRUE(has(text, "stat:UNDELIV") || has(text, "stat:REJECTD")) << app.out << sample_.log();
  EXPECT_EQ(file("runs.txt"), "run\n");
  sample_.stop();
}

TEST_F(ProgramsThroughQuzd, ANewAddressIsRunAfterARefresh)
{
  // Each program writes its name and its parent, the instance's worker
  // (the same one when the refresh took less than the worker's 5 s idle
  // limit; else the message found the worker gone, went back to its
  // queue and a new worker ran it).
  const std::string dir = sample_.dir();
  for (const char *name : {"a", "b"}) {
    std::string path = dir + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\necho " << name << " $PPID >> " << dir << "/runs.txt\n";
    chmod(path.c_str(), 0755);
  }
  sample_.append("server.cfg", "CONNECTOR prog <\nPROTOCOL=ZUO\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + dir +
                                   "/a.sh\n>\n");
  ASSERT_TRUE(sample_.start()) << sample_.log();
  EXPECT_TRUE(has(field(submit(true).out, "deliver_sm", "text"), "stat:DELIVRD")) << sample_.log();
  sample_.edit("server.cfg", dir + "/a.sh", dir + "/b.sh");
  quztest::ProcResult r = sample_.quzd({"--refresh"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
  EXPECT_TRUE(has(field(submit(true).out, "deliver_sm", "text"), "stat:DELIVRD")) << sample_.log();
  std::istringstream runs(file("runs.txt"));
  std::string a, b, pa, pb;
  runs >> a >> pa >> b >> pb;
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, "b");
  EXPECT_FALSE(pa.empty());
  EXPECT_FALSE(pb.empty());
  sample_.stop();
}

TEST_F(ProgramsThroughQuzd, AProgramRunningTooLongIsKilledAndTheMessageRetried)
{
  // The first run outlasts the 30 s limit: it is killed (a failure with
  // code 127, retried); the second delivers.
  const std::string dir = sample_.dir();
  program("echo $$ >> " + dir + "/pids.txt\n"
          "if [ -e " + dir + "/slept ]; then cat >> " + dir + "/delivered.txt; exit 0; fi\n"
          "touch " + dir + "/slept\nexec sleep 60",
          "RETRYTIME=1\n");
  ASSERT_TRUE(sample_.start()) << sample_.log();
  std::vector<std::string> argv = {"node", js_, "app", "--port", std::to_string(appsport_), "--user", "app1",
                                   "--password", "secret1", "--wait-receipt", "--timeout", "120"};
  quztest::ProcResult app = quztest::run_process(argv, "", 150);
  EXPECT_TRUE(has(field(app.out, "deliver_sm", "text"), "stat:DELIVRD")) << app.out << sample_.log();
  EXPECT_TRUE(has(file("delivered.txt"), kHelloThere)) << sample_.log();
  std::istringstream pids(file("pids.txt"));
  pid_t first = 0, second = 0;
  pids >> first >> second;
  ASSERT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_TRUE(all_gone({first}, 10)) << "the program that ran too long was killed";
  sample_.stop();
}

// The restarted server loads its stored report records while its
// instances already run and save theirs.
class ProgramsAfterAKill : public ProgramsThroughQuzd {};

TEST_F(ProgramsAfterAKill, AKilledServerLeavesNoProcessAndDeliversAfterItsRestart)
{
  // The first run sleeps (and is orphaned by the kill); the run after the
  // restart delivers.
  const std::string dir = sample_.dir();
  program("echo $$ > " + dir + "/program.pid\n"
          "if [ -e " + dir + "/slept ]; then cat >> " + dir + "/delivered.txt; exit 0; fi\n"
          "touch " + dir + "/slept\nexec sleep 60");
  ASSERT_TRUE(sample_.start()) << sample_.log();
  quztest::ProcResult app = submit(false);
  ASSERT_EQ(field(app.out, "submit_sm_resp", "status"), "0") << app.out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (file("program.pid").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(file("program.pid").empty()) << sample_.log();
  // The helper, the worker and the sleeping program.
  std::set<pid_t> family = descendants(sample_.pid());
  pid_t program_pid = std::stoi(file("program.pid"));
  EXPECT_EQ(family.count(program_pid), 1u);
  EXPECT_GE(family.size(), 3u);
  ASSERT_EQ(kill(sample_.pid(), SIGKILL), 0);
  sample_.wait_exit(30);
  EXPECT_TRUE(all_gone(family, 10)) << "left running after the kill";

  // The acknowledged message is delivered after the restart.
  ASSERT_TRUE(sample_.start()) << sample_.log();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!has(file("delivered.txt"), kHelloThere) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(has(file("delivered.txt"), kHelloThere)) << sample_.log();

  // A normal stop leaves none of its processes.
  family = descendants(sample_.pid());
  EXPECT_GE(family.size(), 1u) << "the fork helper runs";
  sample_.stop();
  EXPECT_TRUE(all_gone(family, 20)) << "left after the stop";
}

} // namespace
