// The control channel: a forked test server polls the status byte of its
// own segment (a key unique to the test) like the daemon's main loop, and
// applies a real configuration on refresh; the stop, refresh and reload
// clients run in child processes so that their exit codes and texts can be
// checked. Also detaching with the start-up pipe and the process title.
#include <gtest/gtest.h>

#include "answer_text.h"
#include "child_run.h"
#include "control.h"
#include "dynconf3.h"
#include "xlog.h"
#include "xtime.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using quztest::read_file;

int unique_key()
{
  static int counter = 0;
  for (;;) {
    int key = 0x51000000 | ((getpid() & 0xffff) << 8) | (++counter & 0xff);
    if (shmget((key_t)key, 0, 0) < 0 && errno == ENOENT)
      return key;
  }
}

bool segment_exists(int key)
{
  return shmget((key_t)key, 0, 0) >= 0;
}

void remove_segment(int key)
{
  int id = shmget((key_t)key, 0, 0);
  if (id >= 0)
    shmctl(id, IPC_RMID, nullptr);
}

void write_file(const std::string &path, const std::string &text)
{
  std::ofstream(path) << text;
}

int exit_code(const ChildRun &run)
{
  return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

class Control : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz-control-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_quzdir_ = quzdir;
    quzdir = xstrdup(dir_.c_str());
    write_file(dir_ + "/server.cfg", "NODEID=1\n");
    dynconf3_init();
    dynconf3_set_environment(nullptr);
    key_ = unique_key();
    shmkey = key_;
    quzd_client_maxwait = 10;
  }

  void TearDown() override
  {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    remove_segment(key_);
    dynconf3_destroy();
    kjo_free(quzdir);
    quzdir = saved_quzdir_;
    shmkey = 0;
    quzd_client_maxwait = 60;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Forks a server that polls its segment every 20 ms like the main loop.
  // A refresh or reload builds a new configuration from server.cfg and
  // records the request in "requests"; `blocked` never polls at all.
  void start_server(bool blocked = false)
  {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      close(ready[0]);
      shmptr = shm_create(shmkey, QUZD_SHM_SIZE, 1);
      if (shmptr == nullptr)
        _exit(2);
      setup_signals();
      quzd_status_set(shmptr, QUZD_STATUS_RUNNING);
      if (write(ready[1], "r", 1) != 1)
        _exit(2);
      for (;;) {
        usleep(20000);
        if (blocked)
          continue;
        int status = quzd_status_get(shmptr);
        if (status == QUZD_STATUS_STOP) {
          shm_destroy();
          _exit(0);
        }
        if (status == QUZD_STATUS_REFRESH || status == QUZD_STATUS_RELOAD) {
          dynconf3_t *conf = dynconf3_new();
          std::ofstream(dir_ + "/requests", std::ios::app) << status << (conf ? " ok\n" : " rejected\n");
          dynconf3_discard(conf);
          quzd_status_refreshed(shmptr, conf != nullptr ? 0 : -1);
        }
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "test server did not start";
    close(ready[0]);
  }

  int wait_server()
  {
    int status = 0;
    waitpid(server_, &status, 0);
    server_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static ChildRun client(int which)
  {
    return run_in_child([which] {
      int rc = which == 1 ? quzd_signal_stop() : quzd_signal_refresh(which == 2);
      fflush(stdout);
      _exit(rc == 0 ? 0 : 1);
    });
  }

  std::string dir_;
  char *saved_quzdir_ = nullptr;
  int key_ = 0;
  pid_t server_ = -1;
};

constexpr int kStop = 1, kRefresh = 2, kReload = 3;

TEST_F(Control, RefreshReloadAndStop)
{
  start_server();
  ChildRun r = client(kRefresh);
  EXPECT_EQ(exit_code(r), 0) << r.out;
  EXPECT_EQ(r.out.find("Sending refresh signal to server... ok!\nWaiting for refresh to complete..."), 0u) << r.out;
  EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;

  r = client(kReload);
  EXPECT_EQ(exit_code(r), 0) << r.out;

  // A configuration the server rejects is not reported as a refresh.
  write_file(dir_ + "/server.cfg", "NODEID=not-a-number\n");
  r = client(kRefresh);
  EXPECT_EQ(exit_code(r), 1) << r.out;
  EXPECT_EQ(r.out.find("Server refreshed."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rejected"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir_ + "/requests"), "3 ok\n4 ok\n3 rejected\n");

  // A second server is refused while this one holds the segment.
  EXPECT_EQ(shm_create(key_, QUZD_SHM_SIZE, 1), nullptr);

  r = client(kStop);
  EXPECT_EQ(exit_code(r), 0) << r.out;
  EXPECT_EQ(r.out.find("About to stop quzd server..."), 0u) << r.out;
  EXPECT_NE(r.out.find(" ok!\nServer stopped.\n"), std::string::npos) << r.out;
  EXPECT_EQ(wait_server(), 0);
  EXPECT_FALSE(segment_exists(key_));
}

TEST_F(Control, ClientsWithoutServer)
{
  // No server answered: neither client reports success.
  ChildRun r = client(kStop);
  EXPECT_EQ(exit_code(r), 1);
  EXPECT_EQ(r.out, "About to stop quzd server... failed!\nIs server really running?\n");
  r = client(kReload);
  EXPECT_EQ(exit_code(r), 1);
  EXPECT_EQ(r.out, "Sending refresh signal to server... failed!\nIs server really running?\n");
  EXPECT_FALSE(segment_exists(key_));
}

TEST_F(Control, BlockedServer)
{
  quzd_client_maxwait = 2;
  start_server(true);
  ChildRun r = client(kRefresh);
  EXPECT_EQ(exit_code(r), 1) << r.out;
  EXPECT_NE(r.out.find("..."), std::string::npos);
  EXPECT_NE(r.out.find(" failed!\nServer could not be refreshed.\n"), std::string::npos) << r.out;

  // The refresh request is still pending: a stop is not delivered.
  r = client(kStop);
  EXPECT_EQ(exit_code(r), 1) << r.out;
  EXPECT_NE(r.out.find(" failed!\nServer is being refreshed!\n"), std::string::npos) << r.out;

  char *p = shm_create(key_, QUZD_SHM_SIZE, 0);
  ASSERT_NE(p, nullptr);
  quzd_status_set(p, QUZD_STATUS_RUNNING);
  shm_detach(p);
  r = client(kStop);
  EXPECT_EQ(exit_code(r), 1) << r.out;
  EXPECT_EQ(r.out, "About to stop quzd server..... failed!\nServer could not be stopped.\n");

  // Now the stop request stands: a reload is refused.
  r = client(kReload);
  EXPECT_EQ(exit_code(r), 1) << r.out;
  EXPECT_EQ(r.out, "Sending refresh signal to server... failed!\nServer is being stopped!\n");
}

TEST_F(Control, SigtermStops)
{
  start_server();
  kill(server_, SIGTERM);
  EXPECT_EQ(wait_server(), 0);
  EXPECT_FALSE(segment_exists(key_));
}

TEST_F(Control, SegmentOfADeadServerIsTakenOver)
{
  // A dead server left its segment with a stop request in it.
  int id = shmget((key_t)key_, QUZD_SHM_SIZE, 0600 | IPC_CREAT);
  ASSERT_GE(id, 0);
  char *p = static_cast<char *>(shmat(id, nullptr, 0));
  quzd_status_set(p, QUZD_STATUS_STOP);
  shmdt(p);

  start_server();
  // The old request did not stop the new server: it answers a reload,
  // which it can do only from its polling loop, after it has seen the
  // status its start wrote over the old request.
  ChildRun r = client(kReload);
  EXPECT_EQ(exit_code(r), 0) << r.out;
  EXPECT_EQ(waitpid(server_, nullptr, WNOHANG), 0);
  r = client(kStop);
  EXPECT_EQ(exit_code(r), 0) << r.out;
  EXPECT_EQ(wait_server(), 0);
  EXPECT_FALSE(segment_exists(key_));
}

TEST_F(Control, DefaultKey)
{
  EXPECT_EQ(QUZD_SHM_DEFAULT_KEY, (int)0x98548131u);
  EXPECT_EQ(quzd_status_get(nullptr), 0);
  quzd_status_set(nullptr, 2); // ignored
}

// ---- detaching ---------------------------------------------------------------

struct DetachCase {
  const char *what;
  int action; // 0 report success, 1 pipelog failure, 2 die silently, 3 pipelog code 3, 4 report and end
  int exit_code;
  const char *err; // what the launcher says on standard error
};

// Runs fn in a child whose standard error is what the test reads and whose
// standard output goes nowhere: a failure must be told on standard error.
ChildRun run_on_stderr(const std::function<void()> &fn)
{
  return run_in_child([&fn] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    fn();
  });
}

TEST(Detach, LauncherExitsWithTheStartupResult)
{
  const DetachCase cases[] = {
      {"started", 0, 0, ""},
      {"failed with a message", 1, 1,
       "Could not create one or more connectors.\nServer not started.\n"},
      {"died before reporting", 2, 1, "The server ended during start-up without reporting a result; see its log.\n"},
      {"configuration failure code", 3, 3, "bad configuration\n"},
      // Several parts, ended with pipe_failed: the exit code leads them
      // once, and the launcher prints them all.
      {"a report in parts", 4, 1, "first line\nsecond line\nServer not started.\n"},
  };
  for (const DetachCase &c : cases) {
    ChildRun run = run_on_stderr([&c] {
      logstdout = 0;
      disconnect_tty(); // only the detached server returns
      switch (c.action) {
      case 0:
        pipe_started();
        break;
      case 1:
        pipelog(1, XL_CRITICAL, "Could not create one or more connectors.\nServer not started.\n");
        break;
      case 3:
        pipelog(3, XL_ERROR, "%s\n", "bad configuration");
        break;
      case 4: {
        pipe_report(1, "first line\n");
        pipe_report(1, "second line\n");
        pipelog(1, XL_CRITICAL, "Server not started.\n");
        pipe_failed(1);
        break;
      }
      default:
        break;
      }
      _exit(0);
    });
    EXPECT_EQ(exit_code(run), c.exit_code) << c.what;
    EXPECT_EQ(run.out, c.err) << c.what;
  }
}

TEST(Detach, PipelogInTheForeground)
{
  ChildRun run = run_on_stderr([] {
    logstdout = 0;
    pipelog(1, XL_ERROR, "Can't open the %s database.\n", "DLR");
  });
  EXPECT_EQ(run.out, "Can't open the DLR database.\n");
}

// ---- process title -------------------------------------------------------------

TEST(ProcTitle, OverwritesTheArgumentArea)
{
  // argv and environment strings laid out one after the other, as the
  // kernel hands them to a program.
  char area[] = "quzd\0--fg\0QUZDIR=/x\0HOME=/root";
  char *argv[] = {area, area + 5, nullptr};
  char *envp[] = {area + 10, area + 20, nullptr};
  init_set_proc_title(argv, envp);
  set_proc_title("quzd - %s", "fork helper");
  EXPECT_STREQ(area, "quzd - fork helper");
  EXPECT_EQ(argv[1], nullptr);
  for (size_t i = strlen("quzd - fork helper"); i < sizeof area - 1; i++)
    EXPECT_EQ(area[i], '\0') << i;

  // A title longer than the area is cut to its room.
  set_proc_title("%s", std::string(100, 'x').c_str());
  EXPECT_EQ(strlen(area), sizeof area - 1 - 2 - 1);
  set_proc_cleanup();
}

} // namespace
