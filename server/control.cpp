/*
 * control.cpp - the control segment, the stop/refresh/reload clients, the
 * SIGTERM handler, detaching with the start-up pipe, and the process title.
 *
 * The segment holds one status byte that the server, the SIGTERM handler
 * and client processes write without a lock: every writer stores one whole
 * byte and the clients only wait for the byte to change. A second byte
 * carries the outcome of the last refresh or reload; the server writes it
 * before it resets the status byte, so a client that sees the status change
 * also sees the outcome.
 */
#include "control.h"

#include "xlog.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int shmkey = 0;
char *shmptr = nullptr;
int loglevelfromcmd = 0;
int quzd_client_maxwait = 60;

namespace {
// A server's start, not a one-shot mode (pipelog_set_serving).
bool pipelog_serving = true;
} // namespace

void pipelog_set_serving(int serving)
{
  pipelog_serving = serving != 0;
}

namespace {

constexpr int kStatusByte = 0;
constexpr int kResultByte = 1;

int shmid = -1;
int pipefd[2] = {-1, -1};
bool report_begun = false; // the exit code of a failure went to the parent
char **Argv = nullptr;
char *LastArgv = nullptr;

int byte_get(const char *address, int ix)
{
  if (address == nullptr)
    return 0;
  return (signed char)__atomic_load_n(address + ix, __ATOMIC_ACQUIRE);
}

void byte_set(char *address, int ix, int value)
{
  if (address != nullptr)
    __atomic_store_n(address + ix, (char)value, __ATOMIC_RELEASE);
}

void say(const char *text)
{
  fputs(text, stdout);
  fflush(stdout);
}

// The running server's segment, or NULL when no server answers: none
// exists, or one is left by a server that ended without removing it (a
// kill or a crash) and nobody is attached to it. A request written there
// would wait for a minute and never be read.
char *attach_client()
{
  int id = shmget((key_t)(shmkey != 0 ? shmkey : QUZD_SHM_DEFAULT_KEY), 0, 0);
  struct shmid_ds ds;
  if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0)
    return nullptr;
  return shm_create(shmkey, QUZD_SHM_SIZE, 0);
}

void write_all(int fd, const char *p, size_t len)
{
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    p += n;
    len -= (size_t)n;
  }
}

ssize_t read_retry(int fd, char *buf, size_t len)
{
  ssize_t n;
  do
    n = read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

} // namespace

/* ---- the segment ---------------------------------------------------------- */

char *shm_create(int key, int size, int createflag)
{
  if (key == 0)
    key = QUZD_SHM_DEFAULT_KEY;
  int id = shmget((key_t)key, (size_t)size, 0600 | (createflag ? IPC_CREAT : 0));
  if (id < 0) {
    if (errno != ENOENT)
      xlog(XF_GENERAL + XL_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
    else if (createflag)
      xlog(XF_GENERAL + XL_ERROR, "shm_create: no segment\n");
    return nullptr;
  }
  shmid = id;

  struct shmid_ds ds;
  bool have_stat = true;
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
    memset(&ds, 0, sizeof ds);
    have_stat = false;
  }
  // A server refuses to start while another process holds the segment; a
  // segment left behind by a server that died is taken over.
  if (createflag && ds.shm_nattch > 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: shm already in use\n", __func__);
    return nullptr;
  }
  void *address = shmat(id, nullptr, 0);
  if (address == (void *)-1) {
    xlog(XF_GENERAL + XL_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", (unsigned)key, errno);
    return nullptr;
  }
  // Setting fields read as zeros would clear the permissions: only a
  // segment whose state was read is handed to the calling user.
  if (have_stat) {
    ds.shm_perm.uid = getuid();
    ds.shm_perm.gid = getgid();
    if (shmctl(id, IPC_SET, &ds) != 0)
      xlog(XF_GENERAL + XL_ERROR, "shm_create: shmctl (IPC_SET) failed, errno=%d\n", errno);
  }
  return static_cast<char *>(address);
}

void shm_detach(char *address)
{
  if (address == nullptr)
    return;
  if (shmdt(address) != 0)
    xlog(XF_GENERAL + XL_DEBUG, "%s: failed\n", __func__);
}

void shm_destroy(void)
{
  if (shmid == -1)
    return;
  if (shmptr != nullptr) {
    shmdt(shmptr);
    shmptr = nullptr;
  }
  shmctl(shmid, IPC_RMID, nullptr);
  shmid = -1;
}

int quzd_status_get(const char *address)
{
  return byte_get(address, kStatusByte);
}

void quzd_status_set(char *address, int status)
{
  byte_set(address, kStatusByte, status);
}

int quzd_result_get(const char *address)
{
  return byte_get(address, kResultByte);
}

void quzd_result_set(char *address, int result)
{
  byte_set(address, kResultByte, result);
}

void quzd_status_refreshed(char *address, int rc)
{
  quzd_result_set(address, rc == 0 ? QUZD_RESULT_OK : QUZD_RESULT_REJECTED);
  quzd_status_set(address, QUZD_STATUS_RUNNING);
}

/* ---- the clients ---------------------------------------------------------- */

int quzd_signal_stop(void)
{
  say("About to stop quzd server...");
  char *p = attach_client();
  if (p == nullptr) {
    // Nobody answered: a caller (a script, `make stop`) must not take this
    // for a server that was stopped.
    say(" failed!\nIs server really running?\n");
    return -1;
  }
  int status = quzd_status_get(p);
  if (status == QUZD_STATUS_STOP) {
    say(" failed!\nServer is already being stopped!\n");
    shm_detach(p);
    return 0;
  }
  if (status == QUZD_STATUS_REFRESH || status == QUZD_STATUS_RELOAD) {
    // The stop request was not delivered: the server keeps running.
    say(" failed!\nServer is being refreshed!\n");
    shm_detach(p);
    return -1;
  }
  quzd_status_set(p, QUZD_STATUS_STOP);
  shm_detach(p);

  bool alive = true;
  for (int i = 0; i < quzd_client_maxwait; i++) {
    char *q = attach_client();
    if (q == nullptr) {
      alive = false;
      break;
    }
    shm_detach(q);
    sleep(1);
    say(".");
  }
  if (alive) {
    say(" failed!\nServer could not be stopped.\n");
    return -1;
  }
  say(" ok!\nServer stopped.\n");
  return 0;
}

int quzd_signal_refresh(int closeall)
{
  say("Sending refresh signal to server...");
  char *p = attach_client();
  if (p == nullptr) {
    say(" failed!\nIs server really running?\n");
    return -1;
  }
  if (quzd_status_get(p) == QUZD_STATUS_STOP) {
    say(" failed!\nServer is being stopped!\n");
    shm_detach(p);
    return -1;
  }
  int request = closeall ? QUZD_STATUS_REFRESH : QUZD_STATUS_RELOAD;
  quzd_result_set(p, QUZD_RESULT_NONE);
  quzd_status_set(p, request);
  say(" ok!\nWaiting for refresh to complete...");

  bool answered = false;
  for (int i = 0; i < quzd_client_maxwait; i++) {
    if (quzd_status_get(p) != request) {
      answered = true;
      break;
    }
    say(".");
    sleep(1);
  }
  int result = quzd_result_get(p);
  shm_detach(p);
  if (!answered) {
    say(" failed!\nServer could not be refreshed.\n");
    return -1;
  }
  if (result == QUZD_RESULT_REJECTED) {
    say(" failed!\nThe new configuration was rejected, the server keeps the one in use.\n"
        "See the server's log for the reason.\n");
    return -1;
  }
  say(" ok!\nServer refreshed.\n");
  return 0;
}

/* ---- signals -------------------------------------------------------------- */

void caught_signal(int sig)
{
  (void)sig;
  quzd_status_set(shmptr, QUZD_STATUS_STOP);
}

void setup_signals(void)
{
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGKILL);
  sigdelset(&mask, SIGSTOP);
  sigdelset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = caught_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

/* ---- detaching and the start-up pipe -------------------------------------- */

void disconnect_tty(void)
{
  fflush(stdout);
  if (pipe(pipefd) != 0) {
    // Without a pipe the server stays in the foreground.
    pipefd[0] = pipefd[1] = -1;
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    say("Could not disconnect from tty, terminating.");
    exit(1);
  }
  if (pid > 0) {
    close(pipefd[1]);
    char code;
    if (read_retry(pipefd[0], &code, 1) != 1) {
      // The server ended (or closed the pipe) before it reported: that is
      // a failed start, whatever happened.
      fputs("The server ended during start-up without reporting a result; see its log.\n", stderr);
      _exit(1);
    }
    if (code == '0')
      _exit(0);
    // The report ends with a NUL byte: the fork helper holds a copy of the
    // pipe, so its end would come only when the helper stops.
    std::string text;
    char buf[4096];
    while (text.size() < 65536) {
      ssize_t n = read_retry(pipefd[0], buf, sizeof buf);
      if (n <= 0)
        break;
      const char *nul = static_cast<const char *>(memchr(buf, '\0', (size_t)n));
      text.append(buf, nul != nullptr ? (size_t)(nul - buf) : (size_t)n);
      if (nul != nullptr)
        break;
    }
    fputs(text.c_str(), stderr);
    fflush(stderr);
    // The failed server shuts down before the launcher returns (within
    // bounds), so that a start tried again at once does not find its
    // control segment still there.
    for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
      usleep(100 * 1000);
    _exit(code >= '1' && code <= '9' ? code - '0' : 1);
  }

  close(pipefd[0]);
  pipefd[0] = -1;
  int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0)
    exit(1);
  if (in != STDIN_FILENO)
    close(in);
  if (loglevelfromcmd)
    return;
  int out = open("/dev/null", O_WRONLY, 0666);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (out > STDERR_FILENO)
      close(out);
  }
  setsid();
}

void pipe_report(int exitcode, const char *text)
{
  if (pipefd[1] < 0) {
    fputs(text, stderr);
    fflush(stderr);
    return;
  }
  // The exit code leads the report, once.
  if (!report_begun) {
    char code[16];
    int n = snprintf(code, sizeof code, "%d", exitcode);
    write_all(pipefd[1], code, (size_t)n);
    report_begun = true;
  }
  write_all(pipefd[1], text, strlen(text));
}

void pipelog(int exitcode, int level, const char *format, ...)
{
  char text[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  xlog(level, "%s", text);
  // A one-shot mode that logs to standard output has shown the line; a
  // server's start is reported on standard error (or to the waiting
  // parent) in any case, so a failed start never goes unsaid.
  if (logstdout && !pipelog_serving)
    return;
  pipe_report(exitcode, text);
}

void pipe_failed(int exitcode)
{
  if (pipefd[1] < 0)
    return;
  pipe_report(exitcode, "");
  write_all(pipefd[1], "", 1);
}

void pipe_started(void)
{
  if (pipefd[1] >= 0)
    write_all(pipefd[1], "0", 1);
}

/* ---- process title -------------------------------------------------------- */

void init_set_proc_title(char **argv, char **envp)
{
  if (argv == nullptr || argv[0] == nullptr)
    return;
  Argv = argv;
  LastArgv = nullptr;
  for (int i = 0; argv[i] != nullptr; i++)
    if (LastArgv == nullptr || LastArgv + 1 == argv[i])
      LastArgv = argv[i] + strlen(argv[i]);
  for (int i = 0; envp != nullptr && envp[i] != nullptr; i++)
    if (LastArgv + 1 == envp[i])
      LastArgv = envp[i] + strlen(envp[i]);

  // A title may overwrite the environment strings; the process keeps
  // reading its environment, so it moves to copies of its own first.
  if (envp != nullptr && envp == environ) {
    int n = 0;
    while (envp[n] != nullptr)
      n++;
    auto **copy = static_cast<char **>(kjo_calloc((size_t)n + 1, sizeof(char *)));
    for (int i = 0; i < n; i++)
      copy[i] = xstrdup(envp[i]);
    environ = copy;
  }
}

void set_proc_title(const char *format, ...)
{
  if (Argv == nullptr || LastArgv == nullptr)
    return;
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  long room = (long)(LastArgv - Argv[0]) - 2;
  if (room <= 0)
    return;
  snprintf(Argv[0], (size_t)room, "%s", buf);
  for (char *p = Argv[0] + strlen(Argv[0]); p < LastArgv; p++)
    *p = '\0';
  Argv[1] = nullptr;
}

void set_proc_cleanup(void)
{
}
