/*
 * quzsink.cpp - the test message sink: start-up, acceptors, connections
 * and their writers.
 *
 * One process serves one protocol on one TCP port, on the address it is
 * given (loopback unless told otherwise). `nthreads` acceptors take turns
 * waiting on the listener, so at most that many sessions run at once.
 * Each session has a writer thread: the dialog never writes to the socket
 * itself but queues every response, report and SAT reply with its due
 * time, and the writer sleeps until the earliest one is due. The word
 * "exit" from a peer on this host stops the whole program; from any other
 * peer it is ignored.
 */
#include "quzsink.h"

#include "tcp.h"
#include "threadtype.h"
#include "version.h"
#include "xlog.h"
#include "xssl.h"
#include "xtime.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

sink_settings_t sinkcfg = {"10000", "127.0.0.1", 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

namespace {

std::atomic<int> exitall{0};

// The acceptors still running, with the condition the main thread waits on.
kjocond_t *acceptors_end = nullptr;
int acceptors_running = 0;

mutex_t *accept_lock = nullptr;
fdinfo_t listener = {0, nullptr};

int load_done(const sink_t *conn)
{
  return __atomic_load_n(&conn->done, __ATOMIC_ACQUIRE);
}

void data_free(void *item)
{
  auto *d = static_cast<data_t *>(item);
  if (d == nullptr)
    return;
  vbuf_freeptr(&d->data);
  kjo_free(d);
}

data_t *data_create(msgtype_t msgtype, time_t send_at, const void *bytes, int len)
{
  auto *d = static_cast<data_t *>(kjo_calloc(1, sizeof(data_t)));
  if (d == nullptr)
    return nullptr;
  static std::atomic<unsigned long> made{0};
  d->msgtype = msgtype;
  d->send_at = send_at;
  d->seq = made.fetch_add(1, std::memory_order_relaxed);
  vbuf_init0(&d->data);
  vbuf_append2(&d->data, bytes, len);
  return d;
}

long pick(int bound)
{
  return bound > 0 ? ssl_random() % bound : 0;
}

void queue(sink_t *conn, data_t *d)
{
  if (d == nullptr)
    return;
  list_insert(conn->replies, d);
  // The dirty flag closes the gap between the writer's look at the queue
  // and its wait, so that a write queued in between is not slept over.
  list_wakeup(conn->replies);
}

// Writes what is due; returns the milliseconds until the earliest entry
// that is not (at most max_wait), or max_wait when the queue is empty.
int write_due(sink_t *conn, int max_wait)
{
  for (;;) {
    auto *d = static_cast<data_t *>(list_extractfirst(conn->replies));
    if (d == nullptr)
      return max_wait;
    time_t secs = 0;
    long msecs = 0;
    xgettime(&secs, &msecs);
    if (d->send_at > secs) {
      long long wait = static_cast<long long>(d->send_at - secs) * 1000 - msecs;
      list_insert(conn->replies, d);
      if (wait < 1)
        wait = 1;
      return wait < max_wait ? static_cast<int>(wait) : max_wait;
    }
    // Write errors end nothing here: the dialog notices a dead connection.
    xbwrite(conn->fb, vbuf_notnull(&d->data), vbuf_length(&d->data));
    data_free(d);
  }
}

int writer_worker(void *ptr, kjothread_t *thread)
{
  (void)thread;
  auto *conn = static_cast<sink_t *>(ptr);
  while (!load_done(conn)) {
    int wait = write_due(conn, 1000);
    if (!load_done(conn))
      list_timedwait(conn->replies, wait);
  }
  // What was due when the dialog ended (its last answer, such as the
  // response to an unbind or a QUIT) still goes out; later entries do not.
  write_due(conn, 0);
  kjocond_lock(conn->writer_end);
  conn->writer_running = 0;
  kjocond_signal_locked(conn->writer_end);
  kjocond_unlock(conn->writer_end);
  return 0;
}

bool peer_is_loopback(const quz_ipaddr_t *peer)
{
  if (peer->addr.ss_family == AF_INET) {
    auto *in = reinterpret_cast<const sockaddr_in *>(&peer->addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer->addr.ss_family == AF_INET6) {
    auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&peer->addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

void accept_connection(sink_t *acceptor, int fd, bool exit_allowed)
{
  sink_t *conn = sink_connection_create(acceptor, fd, exit_allowed ? 1 : 0);
  if (conn == nullptr) {
    close(fd);
    return;
  }
  sink_serve(conn);
  sink_connection_finish(conn);
}

int listen_for_mail(void *ptr, kjothread_t *thread)
{
  (void)thread;
  auto *acceptor = static_cast<sink_t *>(ptr);
  int npoll = 0;
  struct pollfd *fds = fdinfo_pollfd(&listener, &npoll);
  while (!sink_exit_requested()) {
    mutex_lock(accept_lock);
    for (int i = 0; i < npoll; i++)
      fds[i].revents = 0;
    int ready = fds != nullptr ? poll(fds, static_cast<nfds_t>(npoll), 1000) : 0;
    int fd = -1;
    quz_ipaddr_t peer;
    ipaddr_init(&peer);
    for (int i = 0; ready > 0 && i < npoll && fd < 0; i++)
      if (fds[i].revents & POLLIN) {
        char ipbuf[64];
        fd = fd_accept(fds[i].fd, ipbuf, sizeof(ipbuf), &peer, nullptr, 0);
      }
    mutex_unlock(accept_lock);
    if (fd >= 0)
      accept_connection(acceptor, fd, peer_is_loopback(&peer));
    ipaddr_destroy(&peer);
  }
  kjo_free(fds);
  kjocond_lock(acceptors_end);
  acceptors_running--;
  kjocond_signal_locked(acceptors_end);
  kjocond_unlock(acceptors_end);
  kjo_free(acceptor);
  return 0;
}

void print_help()
{
  version_info2("QUZSINK", "2.1.2");
  printf("Options:\n");
  printf("--address        Address to listen on (default: 127.0.0.1; 0.0.0.0 for every address)\n");
  printf("--port           Server port (default: 10000)\n");
  printf("--threads        Number of threads to create (default: 1)\n");
  printf("--protocol       Protocol to use (cimd2, smpp, smtp or ucp)\n");
  printf("--dlr            Generate a delivery report for each message (cimd2, smpp and ucp)\n");
  printf("--dlrdelay       Delay delivery reports up to specified amount of seconds (default: 0, no "
         "delay)\n");
  printf("--responsedelay  Delay responses up to specified amount of seconds (default: 0, no delay)\n");
  printf("--satreply       Generate a reply with switched addresses for each message (cimd2, smpp and "
         "ucp)\n");
  printf("--random_drop_response  Drop every nth response (on average)\n");
  printf("--count          UCP and CIMD2: print one JSON line when this many messages have been answered\n");
  printf("A peer on this host stops quzsink by sending the word \"exit\".\n");
}

void copy_setting(char *dst, size_t size, const char *value)
{
  snprintf(dst, size, "%s", value);
}

} // namespace

int sink_exit_requested(void)
{
  return exitall.load(std::memory_order_acquire);
}

void sink_request_exit(void)
{
  exitall.store(1, std::memory_order_release);
}

void sink_clear_exit(void)
{
  exitall.store(0, std::memory_order_release);
}

int data_compare(const void *a, const void *b)
{
  auto *x = static_cast<const data_t *>(a);
  auto *y = static_cast<const data_t *>(b);
  if (x->send_at != y->send_at)
    return x->send_at < y->send_at ? -1 : 1;
  // Asked to let reports go first, a response and a report due in the same
  // second go report first: the response was put a whole report delay
  // later, and they meet only when a second began between their queuing.
  if (sinkcfg.dlr_before_reply && ((x->msgtype == MSG_DLR && y->msgtype == MSG_NORMAL) ||
                                   (x->msgtype == MSG_NORMAL && y->msgtype == MSG_DLR)))
    return x->msgtype == MSG_DLR ? -1 : 1;
  if (x->msgtype != y->msgtype)
    return x->msgtype < y->msgtype ? -1 : 1;
  // Writes due together go in the order they were queued (the replies of
  // one dialog follow its requests), not in that of their addresses; each
  // write has its own number.
  if (x->seq != y->seq)
    return x->seq < y->seq ? -1 : 1;
  return 0;
}

void writer_push(sink_t *conn, msgtype_t msgtype, const void *bytes, int len)
{
  if (conn == nullptr || bytes == nullptr || len <= 0)
    return;
  time_t now = xgetsecs2("writer_push");
  const sink_settings_t &cfg = sinkcfg;
  time_t due = now;
  switch (msgtype) {
  case MSG_NORMAL:
    if (cfg.random_drop_response > 0 && ssl_random() % cfg.random_drop_response == 0)
      return;
    due = now + pick(cfg.response_delay);
    if (cfg.dlr_before_reply)
      due += cfg.dlr_delay + 2 * cfg.response_delay;
    break;
  case MSG_DLR:
    due = now + pick(cfg.dlr_delay) + 2 * cfg.response_delay;
    break;
  case MSG_SATREPLY:
    due = now + pick(cfg.sat_delay) + cfg.response_delay;
    break;
  case MSG_NODELAY:
    due = 0;
    break;
  }
  queue(conn, data_create(msgtype, due, bytes, len));
  if (msgtype == MSG_DLR)
    for (int i = 1; i < cfg.dlr_multiply; i++)
      queue(conn, data_create(msgtype, due + static_cast<time_t>(i) * cfg.dlr_delay, bytes, len));
}

sink_t *sink_connection_create(sink_t *acceptor, int fd, int exit_allowed)
{
  if (acceptor == nullptr || fd < 0)
    return nullptr;
  auto *conn = static_cast<sink_t *>(kjo_calloc(1, sizeof(sink_t)));
  if (conn == nullptr)
    return nullptr;
  conn->func = acceptor->func;
  conn->lock = acceptor->lock;
  conn->parent = acceptor;
  conn->exit_allowed = exit_allowed;
  conn->fb = fb_create(fd);
  conn->replies = list_create2(LISTTYPE_AVL_TOVRA, data_compare, data_free, "accept_connection");
  conn->writer_end = kjocond_create();
  if (conn->fb == nullptr || conn->replies == nullptr || conn->writer_end == nullptr) {
    list_destroy(conn->replies);
    kjocond_free(conn->writer_end);
    fb_destroy(conn->fb);
    kjo_free(conn);
    return nullptr;
  }
  conn->writer_running = 1;
  if (kjothread_create(writer_worker, conn) != 0) {
    list_destroy(conn->replies);
    kjocond_free(conn->writer_end);
    fb_destroy(conn->fb);
    kjo_free(conn);
    return nullptr;
  }
  return conn;
}

void sink_serve(sink_t *conn)
{
  if (conn == nullptr || conn->func == nullptr)
    return;
  conn->func(conn);
  if (conn->nmails > 0) {
    long secs = conn->stop.tv_sec - conn->start.tv_sec;
    long rate = conn->nmails / (secs > 0 ? secs : 1);
    fprintf(stderr, "%s: Read %d messages in %ld secs, %ld messages/s\n", "accept_connection",
            conn->nmails, secs, rate);
  }
}

void sink_connection_finish(sink_t *conn)
{
  if (conn == nullptr)
    return;
  __atomic_store_n(&conn->done, 1, __ATOMIC_RELEASE);
  list_wakeup(conn->replies);
  kjocond_lock(conn->writer_end);
  while (conn->writer_running)
    kjocond_wait(conn->writer_end, 1000);
  kjocond_unlock(conn->writer_end);
  list_destroy(conn->replies);
  kjocond_free(conn->writer_end);
  xbclose(conn->fb);
  fb_destroy(conn->fb);
  kjo_free(conn);
}

int sink_getid(sink_t *acceptor)
{
  if (acceptor == nullptr)
    return 0;
  mutex_lock(acceptor->lock);
  int id = ++acceptor->nmails;
  mutex_unlock(acceptor->lock);
  sink_count_answered();
  return id;
}

void sink_count_answered(void)
{
  // Benchmarks learn when the last message of a run has its answer: one
  // JSON line with the wall-clock milliseconds, over all sessions, while
  // the sessions go on.
  static std::atomic<long> handed{0};
  if (sinkcfg.count > 0 && handed.fetch_add(1) + 1 == sinkcfg.count) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    printf("{\"type\":\"sink_done\",\"count\":%ld,\"last\":%lld}\n", sinkcfg.count,
           (long long)now.tv_sec * 1000 + now.tv_usec / 1000);
    fflush(stdout);
  }
}

int sink_get_options(int argc, char **argv, sink_t *opts)
{
  const char *prog = argc > 0 ? argv[0] : "quzsink";
  // A value that is not a whole decimal number of at least min is refused:
  // atoi would take "abc" for 0 and "5x" for 5 without a word.
  bool bad = false;
  auto number = [&](const char *opt, const char *text, long min) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > INT_MAX) {
      fprintf(stderr, "%s: Invalid value `%s' for %s: a whole number of %ld or more is needed\n", prog, text, opt,
              min);
      bad = true;
      return min;
    }
    return v;
  };
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && !bad; i++) {
    const char *opt = argv[i];
    if (strcmp(opt, "--help") == 0) {
      print_help();
      return 1;
    } else if (strcmp(opt, "--port") == 0) {
      checkarg(opt, i, argc);
      copy_setting(sinkcfg.port, sizeof(sinkcfg.port), argv[++i]);
    } else if (strcmp(opt, "--address") == 0) {
      checkarg(opt, i, argc);
      copy_setting(sinkcfg.address, sizeof(sinkcfg.address), argv[++i]);
    } else if (strcmp(opt, "--threads") == 0) {
      checkarg(opt, i, argc);
      sinkcfg.nthreads = static_cast<int>(number(opt, argv[++i], 1));
    } else if (strcmp(opt, "--protocol") == 0) {
      checkarg(opt, i, argc);
      opts->func = sink_dialog_by_name(argv[++i]);
      if (opts->func == nullptr) {
        fprintf(stderr, "%s: Unknown protocol `%s'. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n", prog,
                argv[i]);
        return -1;
      }
    } else if (strcmp(opt, "--dlr") == 0) {
      sinkcfg.dlr = 1;
    } else if (strcmp(opt, "--dlrbeforereply") == 0) {
      sinkcfg.dlr_before_reply = 1;
    } else if (strcmp(opt, "--responsedelay") == 0) {
      checkarg(opt, i, argc);
      sinkcfg.response_delay = static_cast<int>(number(opt, argv[++i], 0));
    } else if (strcmp(opt, "--dlrdelay") == 0) {
      checkarg(opt, i, argc);
      sinkcfg.dlr_delay = static_cast<int>(number(opt, argv[++i], 0));
    } else if (strcmp(opt, "--dlrmultiply") == 0) {
      checkarg(opt, i, argc);
      sinkcfg.dlr_multiply = static_cast<int>(number(opt, argv[++i], 1));
    } else if (strcmp(opt, "--dlrskip") == 0) {
      checkarg(opt, i, argc);
      sinkcfg.dlr_skip = static_cast<int>(number(opt, argv[++i], 0));
    } else if (strcmp(opt, "--count") == 0) {
      checkarg(opt, i, argc);
      sinkcfg.count = number(opt, argv[++i], 0);
    } else if (strcmp(opt, "--satreply") == 0) {
      sinkcfg.satreply = 1;
    } else if (strcmp(opt, "--satdelay") == 0) {
      checkarg(opt, i, argc);
      sinkcfg.sat_delay = static_cast<int>(number(opt, argv[++i], 0));
    } else if (strcmp(opt, "--random_drop_response") == 0) {
      checkarg(opt, i, argc);
      sinkcfg.random_drop_response = static_cast<int>(number(opt, argv[++i], 0));
      if (!bad)
        fprintf(stderr, "%s: Will throw away every %dth response\n", "get_options", sinkcfg.random_drop_response);
    } else {
      fprintf(stderr, "%s: Invalid option %s\n", prog, opt);
      return -1;
    }
  }
  return bad ? -1 : 0;
}

int quzsink_main(int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "quzsink";
  signal(SIGPIPE, SIG_IGN);
  srandom(static_cast<unsigned>(time(nullptr) ^ (getpid() << 16)));

  sink_t opts;
  memset(&opts, 0, sizeof(opts));
  int rc = sink_get_options(argc, argv, &opts);
  if (rc != 0)
    return rc > 0 ? 0 : 1;
  version_info2("QUZSINK", "2.1.2");
  fflush(stdout);

  if (opts.func == nullptr) {
    fprintf(stderr, "%s: Missing protocol. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n", prog);
    printf("\nUse --help to see options.\n\n");
    return 1;
  }
  vbuf_t port;
  vbuf_init0(&port);
  vbuf_append(&port, sinkcfg.port);
  const char *host = strcmp(sinkcfg.address, "0.0.0.0") == 0 ? nullptr : sinkcfg.address;
  if (tcp_make_listener(host, &port, &listener) != 0) {
    fprintf(stderr, "%s: Could not open listener on port %s\n", prog, sinkcfg.port);
    vbuf_freeptr(&port);
    return 1;
  }
  vbuf_freeptr(&port);

  // The thread layer keeps its table in a linked list; the sessions'
  // queues are ordered trees.
  list_add_registrar(LISTTYPE_LL, ll_register);
  list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  kjothread_init();
  opts.lock = mutex_create2("quzsink_main");
  accept_lock = mutex_create2("quzsink_main");
  acceptors_end = kjocond_create();
  mutex_lock(accept_lock);

  printf("%s: Starting %d threads on port %s\n", prog, sinkcfg.nthreads, sinkcfg.port);
  fflush(stdout);
  for (int i = 0; i < sinkcfg.nthreads; i++) {
    auto *acceptor = static_cast<sink_t *>(kjo_calloc(1, sizeof(sink_t)));
    *acceptor = opts;
    acceptor->threadno = i;
    kjocond_lock(acceptors_end);
    acceptors_running++;
    kjocond_unlock(acceptors_end);
    if (kjothread_create(listen_for_mail, acceptor) != 0) {
      fprintf(stderr, "%s: Could not create thread no %d\n", prog, i);
      kjocond_lock(acceptors_end);
      acceptors_running--;
      kjocond_unlock(acceptors_end);
      kjo_free(acceptor);
      break;
    }
  }
  mutex_unlock(accept_lock);

  while (!sink_exit_requested())
    sleep(1);
  fprintf(stderr, "Got a signal to exit everything.\n");
  sleep(1);
  // Every acceptor ends once the session it serves has ended.
  kjocond_lock(acceptors_end);
  while (acceptors_running > 0)
    kjocond_wait(acceptors_end, 1000);
  kjocond_unlock(acceptors_end);
  kjothread_shutdown();

  fdinfo_close(&listener);
  kjocond_free(acceptors_end);
  mutex_destroy(accept_lock);
  mutex_destroy(opts.lock);
  list_clear_registrars();
  return 0;
}
