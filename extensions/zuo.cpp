/*
 * zuo.cpp - the fork helper and the program connector (PROTOCOL "ZUO").
 *
 * A program connector delivers each message by running an external
 * program with the entry on its standard input; the program's exit status
 * decides the message's fate. The daemon's own threads never fork: at
 * start-up, before any thread exists, the daemon forks one helper that
 * listens on an abstract Unix-domain socket with a random name. Each
 * instance of a program connector connects to it and asks (FORK) for a
 * worker process of its own; the worker runs the program once per message
 * (PATH, RUN) and answers its process id, wait status and output.
 *
 * Wire format: a command is one byte; an integer four bytes in host order;
 * a buffer an integer length and that many bytes.
 *
 * The helper serves only the daemon that forked it: a connection whose
 * peer (SO_PEERCRED) is not the daemon's process and user is closed, since
 * an abstract name is visible to every local user. Programs run by execve
 * with their path as the only argument, never through a shell.
 *
 * A worker feeds the program's input and drains its output together, so a
 * program that writes more than a pipe holds still ends normally; it
 * ignores SIGPIPE so that a program that never reads its input still has
 * its status reported; and it watches its connection while the program
 * runs, killing the program when the daemon went away.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "connector.h"
#include "control.h"
#include "queues.h"
#include "queuetype.h"
#include "throttle.h"
#include "xlog.h"
#include "xssl.h"
#include "xtime.h"
#include "zuo.h"

extern char **environ;

namespace {

/* Helper globals, shared by daemon and helper through the fork. */
struct sockaddr_un helper_addr;
bool helper_addr_made = false;
pid_t helper_pid = -1;
pid_t daemon_pid = -1;
uid_t daemon_uid = 0;

constexpr socklen_t kAddrLen = sizeof(sa_family_t) + sizeof(helper_addr.sun_path);
constexpr int kMaxPath = 4095;
constexpr int kCommandMs = 5000;   /* a command byte or an integer */
constexpr int kBufferMs = 10000;   /* the bytes of a buffer */
constexpr int kStatusMs = 30000;   /* the program's status */
constexpr int kKilledStatusMs = 15000;
constexpr int kOutputMs = 20000;

/* ---- I/O with deadlines ---- */

int64_t now_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Reads exactly n bytes within ms: 0, or -1 (closed, time-out, error). */
int read_full(int fd, void *buf, size_t n, int ms)
{
  auto *p = static_cast<char *>(buf);
  int64_t end = now_ms() + ms;
  while (n > 0) {
    int64_t left = end - now_ms();
    if (left <= 0)
      return -1;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return -1;
    ssize_t got = read(fd, p, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got <= 0)
      return -1;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

int write_full(int fd, const void *buf, size_t n)
{
  const auto *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return -1;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

int write_int(int fd, int32_t v)
{
  return write_full(fd, &v, sizeof v);
}

int read_int(int fd, int32_t *v, int ms)
{
  return read_full(fd, v, sizeof *v, ms);
}

int write_buffer(int fd, const char *bytes, int32_t len)
{
  if (write_int(fd, len) != 0)
    return -1;
  return len > 0 ? write_full(fd, bytes, static_cast<size_t>(len)) : 0;
}

/* ---- the worker ---- */

/* Runs the program with input; fills *status and out. The program's pid
 * has been sent as reply 1 by then. false when the connection closed
 * while it ran (the program was killed). */
bool run_program(int conn, pid_t pid, int in, int out, const std::string &input, int *status, std::string *output)
{
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) {
    close(in);
    in = -1;
  }
  bool watch_conn = true;
  bool ended = false;
  int wstatus = 0;
  char piece[65536];
  for (;;) {
    struct pollfd pfd[3];
    int n = 0;
    int ix_in = -1, ix_out = -1, ix_conn = -1;
    if (in >= 0) {
      pfd[n] = {in, POLLOUT, 0};
      ix_in = n++;
    }
    if (out >= 0) {
      pfd[n] = {out, POLLIN, 0};
      ix_out = n++;
    }
    if (watch_conn) {
      pfd[n] = {conn, POLLIN, 0};
      ix_conn = n++;
    }
    if (out < 0 && !ended) {
      // Output closed: wait for the program's end, still watching the
      // connection.
      pid_t r = waitpid(pid, &wstatus, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        ended = true;
        if (r < 0)
          wstatus = 126;
      }
    }
    if (out < 0 && ended)
      break;
    int r = poll(pfd, static_cast<nfds_t>(n), out < 0 ? 100 : 1000);
    if (r < 0 && errno != EINTR)
      break;
    if (r <= 0)
      continue;
    if (ix_conn >= 0 && pfd[ix_conn].revents != 0) {
      char c;
      ssize_t peek = recv(conn, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peek == 0 || (peek < 0 && errno != EAGAIN && errno != EINTR)) {
        // The daemon's instance is gone: nobody wants the result.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (in >= 0)
          close(in);
        if (out >= 0)
          close(out);
        return false;
      }
      if (peek > 0)
        watch_conn = false; // unexpected bytes: left for the next command
    }
    if (ix_in >= 0 && (pfd[ix_in].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t put = write(in, input.data() + written, input.size() - written);
      if (put > 0)
        written += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        // Done, or the program closed its input (EPIPE): no more to give.
        close(in);
        in = -1;
      }
    }
    if (ix_out >= 0 && (pfd[ix_out].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = read(out, piece, sizeof piece);
      if (got > 0)
        output->append(piece, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(out);
        out = -1;
      }
    }
  }
  if (in >= 0)
    close(in);
  if (out >= 0)
    close(out);
  *status = wstatus;
  return true;
}

void exec_program(const std::string &path, int in, int out)
{
  dup2(in, 0);
  dup2(out, 1);
  for (int fd = 3; fd < 65536; fd++)
    if (close(fd) != 0 && fd > 1024)
      break;
  // The worker ignores SIGPIPE and the daemon blocks signals: the program
  // starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  char *argv[2] = {const_cast<char *>(path.c_str()), nullptr};
  execve(path.c_str(), argv, environ);
  _exit(127);
}

/* Serves one instance's connection; returns when the worker is to end. */
void worker_serve(int conn)
{
  if (write_int(conn, static_cast<int32_t>(getpid())) != 0)
    return;
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  pid_t parent = getppid();
  std::string path;
  for (;;) {
    if (getppid() != parent)
      return;
    unsigned char cmd;
    if (read_full(conn, &cmd, 1, kCommandMs) != 0)
      return;
    if (cmd == ZUO_CMD_EXIT)
      return;
    if (cmd != ZUO_CMD_PATH && cmd != ZUO_CMD_RUN)
      continue;
    int32_t len;
    if (read_int(conn, &len, kCommandMs) != 0 || len < 1)
      return;
    std::string data(static_cast<size_t>(len), '\0');
    if (read_full(conn, data.data(), data.size(), kBufferMs) != 0)
      return;
    if (cmd == ZUO_CMD_PATH) {
      path = data;
      if (write_int(conn, static_cast<int32_t>(getpid())) != 0)
        return;
      continue;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      if (write_int(conn, -1) != 0)
        return;
      continue;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      if (write_int(conn, -1) != 0)
        return;
      continue;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(in[1]);
      close(out[0]);
      exec_program(path, in[0], out[1]);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      close(in[1]);
      close(out[0]);
      if (write_int(conn, -1) != 0)
        return;
      continue;
    }
    if (write_int(conn, static_cast<int32_t>(pid)) != 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(in[1]);
      close(out[0]);
      return;
    }
    int status = 0;
    std::string output;
    if (!run_program(conn, pid, in[1], out[0], data, &status, &output))
      return;
    if (write_int(conn, status) != 0)
      return;
    if (write_buffer(conn, output.data(), static_cast<int32_t>(output.size())) != 0)
      return;
  }
}

/* ---- the helper ---- */

bool peer_is_daemon(int fd)
{
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return false;
  if (cred.pid == daemon_pid && cred.uid == daemon_uid)
    return true;
  xlog(XF_GENERAL + XL_ERROR, "%s: refusing a connection from pid %d uid %d\n", "zuohelper", (int)cred.pid,
       (int)cred.uid);
  return false;
}

void helper_loop(int listener)
{
  int workers = 0;
  for (;;) {
    while (workers > 0 && waitpid(-1, nullptr, WNOHANG) > 0)
      workers--;
    if (getppid() != daemon_pid)
      break;
    struct pollfd pfd = {listener, POLLIN, 0};
    int r = poll(&pfd, 1, 5000);
    if (r <= 0)
      continue;
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      break;
    }
    if (!peer_is_daemon(conn)) {
      close(conn);
      continue;
    }
    unsigned char cmd;
    if (read_full(conn, &cmd, 1, kCommandMs) != 0) {
      close(conn);
      continue;
    }
    if (cmd == ZUO_CMD_EXIT) {
      close(conn);
      while (workers > 0 && waitpid(-1, nullptr, 0) > 0)
        workers--;
      break;
    }
    if (cmd == ZUO_CMD_FORK) {
      pid_t pid = fork();
      if (pid == 0) {
        close(listener);
        set_proc_title("quzd - fork worker");
        worker_serve(conn);
        close(conn);
        _exit(0);
      }
      if (pid > 0)
        workers++;
    }
    close(conn);
  }
}

/* ---- the instance side ---- */

struct zuo_instance_t {
  int fd = -1;
  pid_t workerpid = -1;
  std::string path;
  vbuf_t output;
};

const rotate_params_t *rotate_of(const connectorchild_t *cc)
{
  return cc != nullptr && cc->connector != nullptr ? &cc->connector->rotate_params : nullptr;
}

const char *nameno_of(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

void close_worker(zuo_instance_t *zi)
{
  if (zi->fd >= 0)
    close(zi->fd);
  zi->fd = -1;
}

void kill_worker(zuo_instance_t *zi)
{
  if (zi->workerpid > 0)
    kill(zi->workerpid, SIGKILL);
  zi->workerpid = -1;
  close_worker(zi);
}

/* Connects to the helper and asks for a worker: 0, or an errno value. */
int fork_worker(connectorchild_t *cc, zuo_instance_t *zi)
{
  int fd = zuohelper_connect();
  if (fd < 0) {
    int err = errno != 0 ? errno : ENOENT;
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_WARNING,
            "%s: can't connect to ZUO helper: %s\n", "zuo_serve", strerror(err));
    return err;
  }
  unsigned char cmd = ZUO_CMD_FORK;
  int32_t pid = -1;
  errno = 0;
  if (write_full(fd, &cmd, 1) != 0 || read_int(fd, &pid, kCommandMs) != 0 || pid < 0) {
    int err = errno != 0 ? errno : EPIPE;
    close(fd);
    return err;
  }
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s wrote cmd FORK, got pid %d\n",
          "zuo_serve", nameno_of(cc), (int)pid);
  zi->fd = fd;
  zi->workerpid = pid;
  zi->path.clear();
  return 0;
}

/* The printed entry as PDU log fields: " KEYWORD:value" per line. */
void pdu_fields(const vbuf_t *input, vbuf_t *fields)
{
  const char *p = vbuf_notnull(input);
  const char *end = p + vbuf_length(input);
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *line_end = nl != nullptr ? nl : end;
    const char *tab = static_cast<const char *>(memchr(p, '\t', static_cast<size_t>(line_end - p)));
    if (tab != nullptr) {
      int key = atoi(std::string(p, tab).c_str());
      const char *keyword = yrp_getkeyword(key);
      vbuf_appendbyte(fields, ' ');
      if (keyword != nullptr)
        vbuf_append(fields, keyword);
      else
        vbuf_appendint(fields, key);
      vbuf_appendbyte(fields, ':');
      vbuf_append2(fields, tab + 1, static_cast<int>(line_end - tab - 1));
    }
    p = nl != nullptr ? nl + 1 : end;
  }
}

void log_pdu(connectorchild_t *cc, const vbuf_t *input)
{
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  connector_t *c = cc->connector;
  vbuf_t fields, op;
  vbuf_init0(&fields);
  vbuf_init0(&op);
  pdu_fields(input, &fields);
  vbuf_append(&op, "path:");
  vbuf_append(&op, c->address != nullptr ? c->address : "");
  if (where & 1)
    xlog_cb3(connectorchild_logcheck, cc, connector_getname(c), &c->rotate_params, XF_PDU + XL_INFO,
             "%s Write op:%s%s\n", nameno_of(cc), vbuf_notnull(&op), vbuf_notnull(&fields));
  if (where & 2) {
    vbuf_appendbuf(&op, &fields);
    connector_logpdu_db(cc, 0, -1, -1, vbuf_notnull(&op), nullptr);
  }
  vbuf_freeptr(&fields);
  vbuf_freeptr(&op);
}

/* The instance's worker connection is ready for RUN (forked, holding the
 * wanted path): true; false when the entry went to the connect-error
 * handling. */
bool ready_worker(connectorchild_t *cc, zuo_instance_t *zi, QE *qe)
{
  connector_t *c = cc->connector;
  if (zi->fd < 0) {
    int err = fork_worker(cc, zi);
    if (err != 0) {
      connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
      return false;
    }
  }
  std::string wanted = c->address != nullptr ? c->address : "";
  if (wanted.size() > kMaxPath)
    wanted.resize(kMaxPath);
  if (wanted == zi->path)
    return true;
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s switch cmd to %s\n", "zuo_serve",
          nameno_of(cc), wanted.c_str());
  zi->path = wanted;
  unsigned char cmd = ZUO_CMD_PATH;
  int32_t pid = -1;
  int rc = write_full(zi->fd, &cmd, 1);
  if (rc == 0)
    rc = write_buffer(zi->fd, wanted.data(), static_cast<int32_t>(wanted.size()));
  if (rc == 0)
    rc = read_int(zi->fd, &pid, kCommandMs);
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s path %s handled by pid %d\n",
          "zuo_serve", nameno_of(cc), wanted.c_str(), (int)pid);
  if (rc != 0 || pid < 0) {
    int err = errno != 0 ? errno : EPIPE;
    kill_worker(zi);
    connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
    return false;
  }
  return true;
}

/* Runs the entry's program; the entry is handed on in every case. */
void run_entry(connectorthread_t *ct, zuo_instance_t *zi, QE *qe, const vbuf_t *input)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  unsigned char cmd = ZUO_CMD_RUN;
  errno = 0;
  if (write_full(zi->fd, &cmd, 1) != 0) {
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_INFO,
            "%s: %s wrote RUN to fd=%d, got rc=%d errno=%d\n", "zuo_serve", nameno_of(cc), zi->fd, -1, errno);
    kill_worker(zi);
    // The worker ended (idle): the entry waits for the next one.
    retryornotbusy(qe, cc);
    return;
  }
  int rc = write_buffer(zi->fd, vbuf_notnull(input), vbuf_length(input));
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s wrote cmd RUN, rc=%d\n",
          "zuo_serve", nameno_of(cc), rc);
  if (rc != 0) {
    int err = errno != 0 ? errno : EPIPE;
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_INFO,
            "%s: %s wrote RUN data to fd=%d, got rc=%d errno=%d\n", "zuo_serve", nameno_of(cc), zi->fd, rc, err);
    kill_worker(zi);
    connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
    return;
  }
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s waiting for childpid on fd=%d\n",
          "zuo_serve", nameno_of(cc), zi->fd);
  int32_t pid = -1;
  rc = read_int(zi->fd, &pid, kCommandMs);
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s wait for process %d\n",
          "zuo_serve", nameno_of(cc), (int)pid);
  if (rc != 0 || pid < 0) {
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG,
            "%s: %s kill helper process %d, got rc=%d errno=%d\n", "zuo_serve", nameno_of(cc), (int)zi->workerpid, rc,
            errno);
    kill_worker(zi);
    connector_retry_or_terminate(cc, qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 1, nullptr);
    return;
  }
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  int32_t status = 0;
  if (read_int(zi->fd, &status, kStatusMs) != 0) {
    kill(pid, SIGKILL);
    if (read_int(zi->fd, &status, kKilledStatusMs) != 0) {
      profiling_release(&prof);
      kill_worker(zi);
      connector_retry_or_terminate(cc, qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 2, nullptr);
      return;
    }
  }
  int32_t len = 0;
  rc = read_int(zi->fd, &len, kOutputMs);
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s response buf has %d bytes\n",
          "zuo_serve", nameno_of(cc), rc == 0 ? (int)len : -1);
  vbuf_init(&zi->output);
  if (rc == 0 && len > 0) {
    char *room = vbuf_ensuredptr(&zi->output, len + 1);
    if (room != nullptr && read_full(zi->fd, room, static_cast<size_t>(len), kOutputMs) == 0) {
      zi->output.len = len;
      room[len] = '\0';
      xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s returned buf `%.*s'\n",
              "zuo_serve", nameno_of(cc), len, room);
    } else {
      vbuf_init(&zi->output);
      // The stream lost its framing: this worker is not used again.
      kill_worker(zi);
    }
  } else if (rc != 0) {
    kill_worker(zi);
  }
  const bool exited = (status & 0x7f) == 0;
  const int code = (status >> 8) & 0xff;
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG,
          "%s: %s child %ld, status=%d, ifexited=%d, exitstatus=%d\n", "zuo_serve", nameno_of(cc), (long)pid,
          (int)status, exited ? 1 : 0, code);
  connector_profile_send(&prof, cc, qe);
  profiling_release(&prof);
  const bool use_response = (connector_getflags(c, 1) & CONNF2_USE_RESPONSE) != 0;
  const char *text = use_response && vbuf_length(&zi->output) > 0 ? vbuf_tostring(&zi->output) : nullptr;
  if (!exited) {
    qe->npdusnaked = 1;
    connector_after_send(ct, qe, YRP_SMSCOP_SEND, 127, nullptr, 0);
  } else if (code != 0) {
    qe->npdusnaked = 1;
    connector_after_send(ct, qe, YRP_SMSCOP_SEND, code, text, 0);
  } else {
    qe->npdusacked = 1;
    connector_after_send(ct, qe, YRP_SMSCOP_SEND, 0, text, QE_AFTER_SEND_FROM_UNLOCK);
  }
}

} // namespace

extern "C" {

int zuohelper_init(void)
{
  memset(&helper_addr, 0, sizeof helper_addr);
  helper_addr.sun_family = AF_UNIX;
  helper_addr.sun_path[0] = '\0';
  if (ssl_random_bytes(helper_addr.sun_path + 1, static_cast<int>(sizeof helper_addr.sun_path) - 1) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: no random bytes for the helper's address\n", __func__);
    return -1;
  }
  helper_addr_made = true;
  daemon_pid = getpid();
  daemon_uid = getuid();
  // The listener exists before the fork, so the daemon's first connect
  // never races the helper's start.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: can't create socket: %s\n", __func__, strerror(errno));
    return -1;
  }
  if (bind(listener, reinterpret_cast<struct sockaddr *>(&helper_addr), kAddrLen) != 0 || listen(listener, 5) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: can't listen: %s\n", __func__, strerror(errno));
    close(listener);
    return -1;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: fork failed: %s\n", __func__, strerror(errno));
    close(listener);
    return -1;
  }
  if (pid > 0) {
    close(listener);
    helper_pid = pid;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: forked helper %d\n", __func__, (int)pid);
    return 0;
  }
  // The daemon's control segment stays attached in a child: while the
  // helper outlives a killed daemon, a restart would find the segment in
  // use and refuse to start.
  shm_detach(shmptr);
  shmptr = nullptr;
  set_proc_title("quzd - fork helper");
  // Only errors (refused connections) from here on.
  log_setlevels2(0, 0, 0, XL_ERROR, XL_ERROR, XL_ERROR, XL_ERROR);
  helper_loop(listener);
  close(listener);
  // Nothing of the daemon's state is written back from here: the helper
  // and its workers end without running the daemon's exit handlers.
  _exit(0);
}

int zuohelper_connect(void)
{
  if (!helper_addr_made) {
    errno = ENOENT;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: can't create socket: %s\n", __func__, strerror(errno));
    return -1;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&helper_addr), kAddrLen) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void zuohelper_shutdown(void)
{
  if (!helper_addr_made)
    return;
  int s = zuohelper_connect();
  if (s >= 0) {
    unsigned char cmd = ZUO_CMD_EXIT;
    write_full(s, &cmd, 1);
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: shutting down the fork manager, s=%d\n", __func__, s);
  if (s >= 0)
    close(s);
  helper_addr_made = false;
  if (helper_pid <= 0)
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: pid %d wait for the zuohelper (pid %d) to exit\n", __func__, (int)getpid(),
       (int)helper_pid);
  xpause(100);
  int status = 0;
  pid_t rc = 0;
  int err = 0;
  for (int i = 0; i < 15; i++) {
    rc = waitpid(helper_pid, &status, WNOHANG);
    err = errno;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: wait for %d returned %d errno %d\n", __func__, (int)helper_pid, (int)rc, err);
    if (rc == helper_pid || (rc < 0 && err == ECHILD))
      break;
    xpause(1000);
  }
  if (rc != helper_pid) {
    kill(helper_pid, SIGKILL);
    rc = waitpid(helper_pid, &status, 0);
    err = errno;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: zuohelper %d should now be dead, rc %d errno %d status %d\n", __func__,
       (int)helper_pid, (int)rc, err, status);
  helper_pid = -1;
}

const connector_driver_t zuo_driver = {
    .name = "ZUO",
    .setup = zuo_func_setup,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = nullptr,
    .logout = nullptr,
    .serve = nullptr,
    .refuse = nullptr,
    .run = zuo_serve,
    .update_id = nullptr,
    .update_retries = zuo_update_retries,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = nullptr,
    .refuse_answer = nullptr,
};

void zuo_func_setup(connector_t *connector)
{
  if (connector != nullptr)
    connector->driver = &zuo_driver;
}

void zuo_update_retries(connectorchild_t *cc, int level, int command, int status)
{
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s level %d command %d status %d\n",
          __func__, nameno_of(cc), level, command, status);
  if (level != RETRY_LEVEL_CONNECTION) {
    int flags = __atomic_load_n(&cc->retryflags, __ATOMIC_SEQ_CST);
    if (status == 1 || status == 8 || status == 9)
      flags &= ~RETRYFLAG_RETRY;
    else
      flags |= RETRYFLAG_RETRY;
    if (status == 127)
      flags |= RETRYFLAG_CONNFAIL;
    __atomic_store_n(&cc->retryflags, flags, __ATOMIC_SEQ_CST);
  } else if (command == 0) {
    cc->holddelay = {5, 0};
  }
}

void zuo_serve(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  auto *zi = new zuo_instance_t;
  vbuf_init3(&zi->output, 1024, 256);
  cc->driverinfo = zi;
  vbuf_t source, dest, input;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  vbuf_init0(&input);
  for (;;) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    if (dobreak)
      break;
    cc_unregister_instance(cc);
    if (cc_getstate(cc) == KJOTHREADSTATE_BOUND)
      cc_setstate(cc, KJOTHREADSTATE_IDLE);
    // A stopping server takes nothing new.
    if (docontinue || (ct->cc_flags & CCF_DRAIN) != 0) {
      xpause(100);
      continue;
    }
    QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
    if (qe == nullptr)
      continue;
    cc_register_instance(cc);
    // The instance holds the entry until one of the steps below hands it on.
    if (!ready_worker(cc, zi, qe))
      continue;
    cc_setstate(cc, KJOTHREADSTATE_BOUND);
    throttle_control_cc(cc);
    if (connector_plugin_before_send2(cc, qe) != 0)
      continue;
    vbuf_init(&source);
    vbuf_init(&dest);
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    if (rc != 0) {
      connector_retry_or_terminate(cc, qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
      continue;
    }
    qe_option_replaceint(qe, YRP_KEY_PDUSEQMAX, 1);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    qe_print(ct, qe, &input, &source, &dest);
    log_pdu(cc, &input);
    run_entry(ct, zi, qe, &input);
    if (c->msgdelay > 0)
      xpause(c->msgdelay);
  }
  cc_unregister_instance(cc);
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  vbuf_freeptr(&input);
  if (zi->fd >= 0) {
    unsigned char cmd = ZUO_CMD_EXIT;
    int rc = write_full(zi->fd, &cmd, 1);
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: wrote exit command to fd %d, rc %d\n",
            __func__, zi->fd, rc);
    close_worker(zi);
  }
  vbuf_freeptr(&zi->output);
  cc->driverinfo = nullptr;
  delete zi;
}

} // extern "C"
