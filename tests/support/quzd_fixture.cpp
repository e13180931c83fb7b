/*
 * quzd_fixture.cpp - see quzd_fixture.h.
 */
#include "quzd_fixture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "answer_text.h"
#include "log_capture.h"
#include "node_peer.h"

namespace fs = std::filesystem;

namespace quztest {

// Puts the low 16 bits of the process id above an 8-bit serial, so parallel test processes get
// different keys: process 0x1234 gets 0x53123401 on its first call. The serial wraps, so keys
// repeat after 256 calls in one process.
int unique_shm_key()
{
  static int serial = 0;
  return 0x53000000 + ((getpid() & 0xffff) << 8) + (++serial & 0xff);
}

// Has curl print a trailer after the body and splits the output there. The search runs from the
// end, so a body that contains the marker itself stays whole. Without a trailer the whole output
// becomes the body.
CurlReply curl(const std::vector<std::string> &args, int max_time)
{
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(max_time), "-w",
                                   "\n@@%{http_code} %{content_type}"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The process gets 30 seconds more than curl's own limit, so that curl can time out by itself
  // and report it.
  ProcResult r = run_process(argv, "", max_time + 30);
  CurlReply reply;
  reply.exit = r.exit_code();
  reply.err = r.err;
  size_t at = r.out.rfind("\n@@");
  if (at == std::string::npos) {
    reply.body = r.out;
    return reply;
  }
  reply.body = r.out.substr(0, at);
  // Skips the three marker characters; "200 text/plain" then gives status 200 and type
  // "text/plain".
  std::string tail = r.out.substr(at + 3);
  reply.status = atoi(tail.c_str());
  size_t blank = tail.find(' ');
  reply.type = blank == std::string::npos ? "" : tail.substr(blank + 1);
  return reply;
}

std::string start_peer(Background &peer, const std::vector<std::string> &argv, const std::string &want)
{
  EXPECT_TRUE(peer.start(argv)) << argv[0];
  std::string first = peer.read_line(120);
  EXPECT_NE(first.find(want), std::string::npos) << first;
  return first;
}

void start_smpp_centre(Background &centre, const std::string &source_dir, int port)
{
  std::string js = smpp_node_script(source_dir, "smpp_e2e.js");
  start_peer(centre, {"node", js, "smsc", "--port", std::to_string(port), "--timeout", "1200"}, "\"listening\"");
}

// Returns the port the provider reports in its first line, not the one asked for, so callers
// should connect to the returned one.
int start_http_provider(Background &provider, const std::string &source_dir, const std::string &script, int port)
{
  std::string first =
      start_peer(provider, {"python3", source_dir + "/tests/support/http_provider.py", script, std::to_string(port)},
                 "\"port\"");
  int listening = atoi(json_get(first, "str(d['port'])").c_str());
  EXPECT_GT(listening, 0) << first;
  return listening;
}

// Lines read while waiting for another path stay in seen, so requests may be asked for in a
// different order than they arrived. Each match is removed and so handed out once. The closing
// quote in the pattern keeps "/a" from matching "/ab".
std::string next_provider_request(Background &provider, std::vector<std::string> &seen, const std::string &path,
                                  int timeout_s)
{
  const std::string want = "\"path\": \"" + path + "\"";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    for (size_t i = 0; i < seen.size(); i++) {
      if (seen[i].find(want) != std::string::npos) {
        std::string line = seen[i];
        seen.erase(seen.begin() + (long)i);
        return line;
      }
    }
    if (std::chrono::steady_clock::now() >= end)
      return "";
    std::string line = provider.read_line(1);
    if (!line.empty())
      seen.push_back(line);
  }
}

QuzdTest::QuzdTest(std::string binary_, const std::string &tag) : binary(std::move(binary_)), key(unique_shm_key())
{
  std::string tmpl = "/tmp/quz_" + tag + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp " << tmpl;
  dir = buf.data();
  fs::create_directories(dir + "/log");
  fs::create_directories(dir + "/spool");
}

// The daemon is stopped first, as its stop command still needs the directory. On a failed test
// either environment variable keeps the directory for inspection.
void QuzdTest::TearDown()
{
  stop_quzd();
  remove_segment();
  if (HasFailure() && (getenv("QUZ_KEEP") != nullptr || getenv("QUZ_KEEP_FAILED") != nullptr))
    fprintf(stderr, "kept %s\n", dir.c_str());
  else
    fs::remove_all(dir);
}

void QuzdTest::remove_segment()
{
  // Size 0 without a create flag only looks up an existing segment, so nothing is made when the
  // daemon left none.
  int id = shmget(key, 0, 0);
  if (id >= 0)
    shmctl(id, IPC_RMID, nullptr);
}

std::string QuzdTest::key_text() const
{
  char k[16];
  snprintf(k, sizeof k, "0x%08x", key);
  return k;
}

ProcResult QuzdTest::quzd(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, "", 120);
}

// The argument is the total number of start lines expected in the log, which outlives a restart: a
// second start in the same directory must pass 2, or the first run's line would satisfy it. Waits
// about 60 seconds, 600 looks 100 ms apart, then fails with the log.
void QuzdTest::start_quzd(int starts)
{
  // The shell prints the daemon's pid (exec keeps it), so that a test can
  // kill it hard.
  std::vector<std::string> argv = wrap;
  argv.insert(argv.end(), {"sh", "-c",
                           "echo $$; exec env QUZDIR='" + dir + "' QUZLOGDIR='" + dir + "/log' '" + binary + "' --fg"});
  ASSERT_TRUE(server.start(argv));
  quzd_pid = atoi(server.read_line(120).c_str());
  ASSERT_GT(quzd_pid, 0);
  for (int i = 0; i < 600; i++) {
    if (count_of(read_file(dir + "/log/general"), "quzd started") >= (size_t)starts)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FAIL() << read_file(dir + "/log/general");
}

// Signals the daemon's own pid, because a wrapper command may stand in front of it. Clearing the
// pid makes a second kill without a new start fail the assertion.
void QuzdTest::kill_quzd()
{
  ASSERT_GT(quzd_pid, 0);
  kill(quzd_pid, SIGKILL);
  server.stop();
  quzd_pid = -1;
}

void QuzdTest::stop_quzd()
{
  quzd({"--stop"});
  server.stop();
}

std::string QuzdTest::all_logs() const
{
  return logs_in(dir + "/log");
}

// Looks ten times a second through all logs from their beginning, so text logged before the call
// counts too. With secs 0 it returns false without looking.
bool QuzdTest::wait_for_log(const std::string &text, int secs) const
{
  for (int i = 0; i < secs * 10; i++) {
    if (all_logs().find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

} // namespace quztest
