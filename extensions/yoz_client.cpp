/*
 * yoz_client.cpp - the gateway's end of one external plugin process: an
 * NNG pair socket listening on a fresh abstract address, the start of the
 * process, its ALIVE greeting, commands with their replies, and the kill
 * and reap of a process that ended or stopped answering.
 *
 * The abstract address is visible to every local user, so the socket
 * takes a pipe only from the process it started: a pipe callback compares
 * the peer's process id with the child's and closes any other. The child
 * waits on a pipe until the parent has recorded its id, so its own dial is
 * never refused.
 *
 * The daemon has many threads when it forks: the argument and environment
 * vectors are built before the fork, and the child only reads, closes its
 * descriptors from 3 up (no listening port, connection or store file of the
 * daemon stays open in the plugin process) and executes the program.
 *
 * A reply is the next message after a request, whatever its command, so
 * anything already waiting is dropped before each request. A message that
 * a process sent before it ended (a reply that came after its time-out,
 * killed on its way) is told by its connection: only the connection of the
 * running process counts, so such a message can neither stand for the next
 * process's ALIVE nor answer a request. The pair socket takes one
 * connection at a time: a new process is connected only once everything
 * the old one sent has been read.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "xlog.h"
#include "xssl.h"
#include "xtime.h"
#include "yoz.h"

#include <nng/protocol/pair0/pair.h>

namespace {

/* How long a process may take for its ALIVE and for each reply. */
constexpr int kReplyMs = 20000;
/* How long a process may take to end after EXIT before it is killed. */
constexpr int kExitMs = 5000;

void store_msg(void *arg)
{
  auto *client = static_cast<yoz_client_t *>(arg);
  if (nng_aio_result(client->read_aio) == 0)
    client->read_msg = nng_aio_get_msg(client->read_aio);
}

pid_t child_of(const yoz_client_t *client)
{
  return __atomic_load_n(&client->pid, __ATOMIC_ACQUIRE);
}

/* Only the started process may connect. */
void check_peer(nng_pipe pipe, nng_pipe_ev, void *arg)
{
  auto *client = static_cast<yoz_client_t *>(arg);
  uint64_t peer = 0;
  int rv = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &peer);
  pid_t child = child_of(client);
  if (rv == 0 && child > 0 && peer == static_cast<uint64_t>(child)) {
    __atomic_store_n(&client->pipe_id, nng_pipe_id(pipe), __ATOMIC_RELEASE);
    return;
  }
  xlog(XL_WARNING, "%s: refused a connection to `%s' from pid %" PRIu64 " (server pid %d)\n", "yoz_client",
       vbuf_notnull(&client->url), peer, static_cast<int>(child));
  nng_pipe_close(pipe);
}

/* Drops what arrived while nobody asked: it answers no request. */
void drop_waiting(yoz_client_t *client)
{
  for (;;) {
    nng_msg *msg = nullptr;
    if (nng_recvmsg(client->socket, &msg, NNG_FLAG_NONBLOCK) != 0)
      return;
    xlog_yoz(client, XL_DEBUG, "Dropped a message that came after its time-out (%zu bytes)\n", nng_msg_len(msg));
    nng_msg_free(msg);
  }
}

void set_pid(yoz_client_t *client, pid_t pid)
{
  if (pid == 0)
    __atomic_store_n(&client->pipe_id, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&client->pid, pid, __ATOMIC_RELEASE);
}

/* Whether the message came over the running process's connection. */
bool from_current(yoz_client_t *client, nng_msg *msg)
{
  uint32_t current = __atomic_load_n(&client->pipe_id, __ATOMIC_ACQUIRE);
  return current != 0 && nng_pipe_id(nng_msg_get_pipe(msg)) == static_cast<int>(current);
}

void kill_and_reap(yoz_client_t *client)
{
  pid_t pid = child_of(client);
  if (pid <= 0)
    return;
  kill(pid, SIGKILL);
  yoz_reap_if_dead(client, 1);
}

/* Waits up to ms for the process to end; true when it has. */
bool wait_end(pid_t pid, int ms)
{
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int r;
    do
      r = poll(&pfd, 1, ms);
    while (r < 0 && errno == EINTR);
    close(fd);
    return r > 0;
  }
  // Without pidfd (old kernel, or already reaped) poll the state.
  for (int waited = 0; waited < ms; waited += 10) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
      return true;
    usleep(10000);
  }
  return false;
}

/* nng sets itself up inside the first call of any of its functions and
 * skips that on later calls after a look at a plain flag: two first calls
 * at once, on two threads, race inside the set-up. Clients are created on
 * any thread, so the first call is made once, here, before any client's. */
void nng_set_up_once()
{
  static std::once_flag once;
  std::call_once(once, [] {
    nng_socket s;
    if (nng_pair0_open(&s) == 0)
      nng_close(s);
  });
}

} // namespace

extern "C" {

int yoz_client_loglevel(const yoz_client_t *client)
{
  return client != nullptr ? client->loglevel : -1;
}

const vbuf_t *yoz_client_name(const yoz_client_t *client)
{
  return client != nullptr ? &client->name : nullptr;
}

int yoz_client_init(yoz_client_t *client, const char *server, const char *name, const char *filename)
{
  memset(client, 0, sizeof *client);
  client->loglevel = xloglevel > XL_INFO ? XL_DEBUG : XL_INFO;
  vbuf_init0(&client->server);
  vbuf_init0(&client->name);
  vbuf_init0(&client->url);
  vbuf_init0(&client->filename);
  vbuf_append(&client->server, server != nullptr ? server : "");
  vbuf_append(&client->filename, filename != nullptr ? filename : "");
  for (const char *p = name != nullptr ? name : ""; *p != '\0'; p++)
    vbuf_appendbyte(&client->name, *p == '/' ? '-' : *p);
  nng_set_up_once();
  int rv = nng_pair0_open(&client->socket);
  if (rv != 0) {
    printf("%s: nng_pair0_open returned %d\n", __func__, rv);
    return rv;
  }
  nng_pipe_notify(client->socket, NNG_PIPE_EV_ADD_PRE, check_peer, client);
  uint64_t number = static_cast<uint64_t>(ssl_random()) & 0x7fffffffffffffffULL;
  char url[64];
  snprintf(url, sizeof url, "abstract://%" PRIu64, number);
  vbuf_append(&client->url, url);
  rv = nng_listen(client->socket, url, nullptr, 0);
  if (rv != 0) {
    printf("%s: nng_listen `%s' returned %d\n", __func__, url, rv);
    return rv;
  }
  rv = nng_aio_alloc(&client->read_aio, store_msg, client);
  return rv;
}

yoz_client_t *yoz_client_create(const char *server, const char *name, const char *filename)
{
  auto *client = static_cast<yoz_client_t *>(kjo_calloc(1, sizeof(yoz_client_t)));
  if (yoz_client_init(client, server, name, filename) != 0) {
    yoz_client_free(client);
    return nullptr;
  }
  return client;
}

void yoz_client_destroy(yoz_client_t *client)
{
  if (client == nullptr)
    return;
  if (client->read_aio != nullptr) {
    nng_aio_free(client->read_aio);
    client->read_aio = nullptr;
  }
  if (client->read_msg != nullptr) {
    nng_msg_free(client->read_msg);
    client->read_msg = nullptr;
  }
  if (nng_socket_id(client->socket) > 0)
    nng_close(client->socket);
  client->socket = NNG_SOCKET_INITIALIZER;
  vbuf_freeptr(&client->server);
  vbuf_freeptr(&client->name);
  vbuf_freeptr(&client->url);
  vbuf_freeptr(&client->filename);
}

void yoz_client_free(yoz_client_t *client)
{
  if (client == nullptr)
    return;
  yoz_client_destroy(client);
  kjo_free(client);
}

void yoz_reap_if_dead(yoz_client_t *client, int wait)
{
  pid_t pid = child_of(client);
  if (pid <= 0)
    return;
  if (wait)
    xlog(XL_DEBUG2, "%s: check if server %d has exited, wait forever? %s\n", __func__, static_cast<int>(pid), "yes");
  int status = 0;
  pid_t got;
  do
    got = waitpid(pid, &status, wait ? 0 : WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got == 0)
    return; // still running
  if (got < 0)
    status = 0; // no such child: counts as an exit with status 0
  if (got > 0 && WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    xlog(XL_INFO, "%s: server with pid %d was killed with signal %d\n", __func__, static_cast<int>(pid), sig);
    xlog_yoz(client, XL_INFO, "The server for `%s' on file %s with pid %d was killed with signal %d\n",
             vbuf_notnull(&client->name), vbuf_notnull(&client->filename), static_cast<int>(pid), sig);
  } else {
    int code = got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    if (code != 0)
      xlog(XL_INFO, "%s: server with pid %d exited with status %d\n", __func__, static_cast<int>(pid), code);
    xlog_yoz(client, XL_DEBUG, "The server for `%s' on file %s with pid %d exited with status %d\n",
             vbuf_notnull(&client->name), vbuf_notnull(&client->filename), static_cast<int>(pid), code);
  }
  set_pid(client, 0);
}

yoz_data_t *yoz_client_recv(yoz_client_t *client)
{
  if (client == nullptr || client->read_aio == nullptr)
    return nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
  nng_msg *msg = nullptr;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    client->read_msg = nullptr;
    nng_aio_set_timeout(client->read_aio, left > 0 ? static_cast<nng_duration>(left) : 0);
    nng_recv_aio(client->socket, client->read_aio);
    nng_aio_wait(client->read_aio);
    msg = client->read_msg;
    client->read_msg = nullptr;
    if (nng_aio_result(client->read_aio) != 0 || msg == nullptr) {
      kill_and_reap(client);
      return nullptr;
    }
    if (from_current(client, msg))
      break;
    xlog_yoz(client, XL_DEBUG, "Dropped a message of a server that has ended (%zu bytes)\n", nng_msg_len(msg));
    nng_msg_free(msg);
  }
  yoz_data_t *data =
      yoz_deserialize(static_cast<const unsigned char *>(nng_msg_body(msg)), nng_msg_len(msg));
  nng_msg_free(msg);
  return data;
}

int yoz_start(yoz_client_t *client)
{
  if (client == nullptr)
    return 1;
  yoz_reap_if_dead(client, 0);
  if (child_of(client) > 0)
    return 0;
  if (nng_socket_id(client->socket) <= 0 || client->read_aio == nullptr)
    return 1;
  // Everything the child needs exists before the fork.
  std::string quzdir_env = std::string("QUZDIR=") + (quzdir != nullptr ? quzdir : "");
  std::string url = vbuf_notnull(&client->url);
  std::string file = vbuf_notnull(&client->filename);
  std::string name = vbuf_notnull(&client->name);
  std::string server = vbuf_notnull(&client->server);
  char arg0[] = "quzperl";
  char env1[] = "QUZ=1";
  char *argv[] = {arg0, url.data(), file.data(), name.data(), nullptr};
  char *envp[] = {quzdir_env.data(), env1, nullptr};
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) {
    xlog(XL_ERROR, "%s: pipe failed: %s\n", __func__, strerror(errno));
    return 1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    while (read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    close_range(3, ~0U, 0);
    execve(server.c_str(), argv, envp);
    _exit(1);
  }
  close(go[0]);
  if (pid < 0) {
    xlog(XL_ERROR, "%s: fork failed for `%s': %s\n", __func__, name.c_str(), strerror(errno));
    close(go[1]);
    return 1;
  }
  set_pid(client, pid);
  (void)!write(go[1], "g", 1);
  close(go[1]);
  xlog_yoz(client, XL_INFO, "Started a server for `%s' on file %s with pid %d\n", name.c_str(), file.c_str(),
           static_cast<int>(pid));
  xlog(XL_DEBUG2, "%s: waiting for response from child %d\n", __func__, static_cast<int>(pid));
  yoz_data_t *hello = yoz_client_recv(client);
  if (hello == nullptr)
    return 1;
  int result = 1;
  if (hello->cmd == YOZ_CMD_ALIVE) {
    client->function_mask = hello->function_mask;
    result = 0;
  } else {
    xlog_yoz(client, XL_INFO, "The server with pid %d answered %d instead of ALIVE\n", static_cast<int>(pid),
             static_cast<int>(hello->cmd));
  }
  yoz_data_free(hello);
  return result;
}

int yoz_cmd(yoz_client_t *client, yoz_data_t *data, yoz_data_t **reply)
{
  if (reply != nullptr)
    *reply = nullptr;
  if (client == nullptr || data == nullptr) {
    yoz_data_free(data);
    return 1;
  }
  yoz_reap_if_dead(client, 0);
  if (yoz_start(client) != 0) {
    yoz_data_free(data);
    return 1;
  }
  yoz_cmd_t cmd = data->cmd;
  bool request = cmd == YOZ_CMD_CALL || cmd == YOZ_CMD_CALL_URL_HANDLER || cmd == YOZ_CMD_CALL_CREATE_CONFIG ||
                 cmd == YOZ_CMD_CALL_DRIVER_INIT || cmd == YOZ_CMD_CALL_DLL_FUNC;
  bool sent = request || (cmd >= YOZ_CMD_EXIT && cmd <= YOZ_CMD_CALL_URL_HANDLER);
  if (sent) {
    if (request)
      drop_waiting(client);
    yoz_send(client->socket, data, client->loglevel);
    if (vbuf_length(&data->logmsg) > 0)
      xlog_yoz(client, XL_DEBUG, "Sending: %s\n", vbuf_notnull(&data->logmsg));
  }
  yoz_data_free(data);
  if (cmd == YOZ_CMD_EXIT) {
    pid_t pid = child_of(client);
    if (pid > 0 && !wait_end(pid, kExitMs)) {
      xlog_yoz(client, XL_INFO, "The server with pid %d did not end on EXIT: killed\n", static_cast<int>(pid));
      kill(pid, SIGKILL);
    }
    yoz_reap_if_dead(client, 1);
    return 0;
  }
  if (!request)
    return 0;
  yoz_data_t *answer = yoz_client_recv(client);
  if (answer == nullptr)
    return 1;
  xlog_yoz(client, XL_DEBUG, "Got back: %s\n", vbuf_notnull(&answer->logmsg));
  int result = answer->status;
  if (reply != nullptr) {
    answer->function_mask = client->function_mask;
    *reply = answer;
  } else {
    yoz_data_free(answer);
  }
  return result;
}

} // extern "C"
