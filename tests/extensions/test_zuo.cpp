/*
 * test_zuo.cpp - the fork helper and its workers, spoken to over their
 * wire format as a program connector's instance speaks to them: a table
 * of shell scripts as programs, the peer check of the helper, a worker
 * whose connection closes while its program runs, and the retry decision
 * of program connectors.
 */
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../connector/connector_fixture.h"
#include "connector.h"
#include "subprocess.h"
#include "zuo.h"

namespace {

/* ---- the wire format, as the tests speak it ---- */

bool read_full(int fd, void *buf, size_t n, int ms)
{
  auto *p = static_cast<char *>(buf);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (n > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0)
      return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, left) <= 0)
      return false;
    ssize_t got = read(fd, p, n);
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool send_all(int fd, const void *buf, size_t n)
{
  return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

bool send_cmd(int fd, unsigned char cmd, const std::string *data = nullptr)
{
  if (!send_all(fd, &cmd, 1))
    return false;
  if (data == nullptr)
    return true;
  int32_t len = static_cast<int32_t>(data->size());
  return send_all(fd, &len, sizeof len) && send_all(fd, data->data(), data->size());
}

int32_t read_int(int fd, int ms = 10000)
{
  int32_t v = INT32_MIN;
  if (!read_full(fd, &v, sizeof v, ms))
    return INT32_MIN;
  return v;
}

/* One worker of the helper for the test. */
class Worker {
public:
  Worker()
  {
    fd_ = zuohelper_connect();
    EXPECT_GE(fd_, 0) << strerror(errno);
    EXPECT_TRUE(send_cmd(fd_, ZUO_CMD_FORK));
    pid_ = read_int(fd_);
    EXPECT_GT(pid_, 0);
  }
  ~Worker()
  {
    if (fd_ >= 0) {
      send_cmd(fd_, ZUO_CMD_EXIT);
      close(fd_);
    }
  }
  int fd() const { return fd_; }
  int32_t pid() const { return pid_; }
  void close_now()
  {
    close(fd_);
    fd_ = -1;
  }

  /* PATH: the worker's id. */
  int32_t path(const std::string &program)
  {
    EXPECT_TRUE(send_cmd(fd_, ZUO_CMD_PATH, &program));
    return read_int(fd_);
  }

  struct Run {
    int32_t pid = INT32_MIN;
    int32_t status = INT32_MIN;
    std::string output;
  };
  /* RUN with input: the three replies. */
  Run run(const std::string &input, int ms = 30000)
  {
    Run r;
    EXPECT_TRUE(send_cmd(fd_, ZUO_CMD_RUN, &input));
    r.pid = read_int(fd_);
    r.status = read_int(fd_, ms);
    int32_t len = read_int(fd_);
    EXPECT_GE(len, 0);
    if (len > 0) {
      r.output.resize(static_cast<size_t>(len));
      EXPECT_TRUE(read_full(fd_, r.output.data(), r.output.size(), 30000));
    }
    return r;
  }

private:
  int fd_ = -1;
  int32_t pid_ = -1;
};

class ForkHelper : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(zuohelper_init(), 0); }
  static void TearDownTestSuite() { zuohelper_shutdown(); }

  std::string script(const std::string &name, const std::string &body)
  {
    std::string path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  quztest::TempDir dir_;
};

TEST_F(ForkHelper, ProgramsAndTheirResults)
{
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string name, body, input;
    bool exited;
    int code; // exit code, or the signal
    std::string output;
  } cases[] = {
      {"cat", "cat; exit 0", "1\thello\n", true, 0, "1\thello\n"},
      {"one", "exit 1", "x", true, 1, ""},
      {"eight", "exit 8", "x", true, 8, ""},
      {"nine", "exit 9", "x", true, 9, ""},
      {"three", "cat >/dev/null; echo busy; exit 3", "x", true, 3, "busy\n"},
      {"killed", "kill -9 $$", "x", false, 9, ""},
      // More output than a pipe holds, while the input is still written.
      {"large", "head -c 1048576 /dev/zero | tr '\\0' x", big, true, 0, big},
      // A program that never reads a large input: its status is still
      // reported.
      {"noread", "exit 0", big, true, 0, ""},
  };
  Worker w;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(w.path(script(k.name, k.body)), w.pid());
    Worker::Run r = w.run(k.input);
    EXPECT_GT(r.pid, 0);
    ASSERT_NE(r.status, INT32_MIN);
    if (k.exited) {
      EXPECT_TRUE(WIFEXITED(r.status)) << r.status;
      EXPECT_EQ(WEXITSTATUS(r.status), k.code);
    } else {
      EXPECT_TRUE(WIFSIGNALED(r.status)) << r.status;
      EXPECT_EQ(WTERMSIG(r.status), k.code);
    }
    EXPECT_EQ(r.output.size(), k.output.size());
    EXPECT_TRUE(r.output == k.output);
  }
  // No such program: the program child ends with 127.
  EXPECT_EQ(w.path(dir_.path() + "/missing"), w.pid());
  Worker::Run r = w.run("x");
  EXPECT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 127);
}

TEST_F(ForkHelper, TheProgramGetsItsPathAsOnlyArgumentAndDefaultSignals)
{
  Worker w;
  // "$#", "$0" and the ignored-signal state of SIGPIPE as the program sees it.
  w.path(script("args", "echo \"$# $0\"; grep SigIgn /proc/$$/status"));
  Worker::Run r = w.run("x");
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "0 " + dir_.path() + "/args");
  // SIGPIPE (bit 13) is not ignored in the program.
  std::string mask = r.output.substr(r.output.find(':') + 1);
  unsigned long long ign = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(ign & (1ull << 12), 0ull) << mask;
}

TEST_F(ForkHelper, AClosedConnectionEndsTheRunningProgramAndItsWorker)
{
  Worker w;
  w.path(script("sleeper", "exec sleep 60"));
  std::string input = "x";
  ASSERT_TRUE(send_cmd(w.fd(), ZUO_CMD_RUN, &input));
  int32_t program = read_int(w.fd());
  ASSERT_GT(program, 0);
  int32_t worker = w.pid();
  w.close_now();
  // Both are gone once the worker noticed (it watches the connection).
  auto gone = [](pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!gone(program) || !gone(worker)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone(program));
  EXPECT_TRUE(gone(worker));
}

TEST_F(ForkHelper, AWorkerWithoutCommandsEnds)
{
  // No command within 5 s: the worker closes its end, which a program
  // connector's instance finds at its next RUN (and forks a new one).
  Worker w;
  int32_t worker = w.pid();
  char c;
  EXPECT_FALSE(read_full(w.fd(), &c, 1, 20000)) << "the worker sent something";
  struct pollfd pfd = {w.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 0), 1);
  EXPECT_EQ(read(w.fd(), &c, 1), 0) << "the connection is closed";
  unsigned char run = ZUO_CMD_RUN;
  EXPECT_EQ(send(w.fd(), &run, 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(worker, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(kill(worker, 0), 0);
}

TEST_F(ForkHelper, ConnectionsOfOtherProcessesAreRefused)
{
  // Another process of the same user, and one of user nobody: the helper
  // closes both without forking a worker.
  for (uid_t uid : {getuid(), static_cast<uid_t>(65534)}) {
    SCOPED_TRACE(uid);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (uid != getuid() && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                              setresuid(uid, uid, uid) != 0))
        _exit(3);
      int fd = zuohelper_connect();
      if (fd < 0)
        _exit(4);
      unsigned char cmd = ZUO_CMD_FORK;
      if (send(fd, &cmd, 1, MSG_NOSIGNAL) != 1) // refused before it was read
        _exit(0);
      int32_t hello;
      // No hello: the connection ends instead.
      _exit(read_full(fd, &hello, sizeof hello, 10000) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // The daemon itself is still served.
  Worker w;
  EXPECT_GT(w.pid(), 0);
}

/* ---- the retry decision of program connectors ---- */

class ProgramRetries : public quztest::ConnectorTest {};

TEST_F(ProgramRetries, FinalAndRetriedExitCodes)
{
  ASSERT_EQ(pass("CONNECTOR z <\nPROTOCOL=ZUO\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=/bin/true\n>\n"), 0);
  connector_t *c = connector_getbyname("z");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(connector_driver(c)->update_retries, zuo_update_retries);
  connectorchild_t *cc = connector_createchild(c);
  ASSERT_NE(cc, nullptr);
  struct Case {
    int status;
    int flags;
  } cases[] = {
      {1, 0}, {8, 0}, {9, 0}, {3, RETRYFLAG_RETRY}, {2, RETRYFLAG_RETRY},
      {127, RETRYFLAG_RETRY | RETRYFLAG_CONNFAIL},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.status);
    cc->retryflags = RETRYFLAG_RETRY;
    zuo_update_retries(cc, RETRY_LEVEL_MESSAGE, YRP_SMSCOP_SEND, k.status);
    EXPECT_EQ(cc->retryflags, k.flags);
  }
  // A failed connect holds the instance for 5 seconds.
  cc->holddelay = {0, 0};
  zuo_update_retries(cc, RETRY_LEVEL_CONNECTION, 0, 111);
  EXPECT_EQ(cc->holddelay.tv_sec, 5);
}

} // namespace
