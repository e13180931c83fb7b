/*
 * yoz_roundtrip.cpp - CALL round trips per second through plugin-process
 * clients, beside bare NNG pair round trips of the same sizes.
 *
 * The plugin process is this program itself, started by the client with
 * "quzperl" as its argument 0: an echo server in C++ that dials the
 * client's address, announces before_receive in its ALIVE, and answers
 * each request with the request's own map (parsed and written again with
 * libcbor) under the reply's command. With "--raw URL" it is a bare echo:
 * the bytes of each message go back unchanged, nothing is parsed.
 *
 * Measured, each the median of the runs:
 *   - one client (one process), CALLs of a before_receive with a queue
 *     entry, one after the other (yoz_cmd);
 *   - a pool of 8 clients (8 processes) used by 8 threads, each call
 *     fetching a client from the pool and giving it back;
 *   - the same numbers of bare pair sockets and raw echo processes, each
 *     message of the CALL's size.
 *
 *   yoz_roundtrip [calls per thread] [runs]
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <cbor.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>

#include "pool.h"
#include "queuetype.h"
#include "xlog.h"
#include "xssl.h"
#include "yoz.h"
#include "yrp.h"

namespace {

/* ---- the echo server ---- */

int send_bytes(nng_socket s, const void *data, size_t len)
{
  nng_msg *msg = nullptr;
  if (nng_msg_alloc(&msg, 0) != 0)
    return -1;
  nng_msg_append(msg, data, len);
  int rv = nng_sendmsg(s, msg, 0);
  if (rv != 0)
    nng_msg_free(msg);
  return rv;
}

int send_item(nng_socket s, cbor_item_t *item)
{
  unsigned char *buf = nullptr;
  size_t cap = 0;
  size_t len = cbor_serialize_alloc(item, &buf, &cap);
  int rv = len > 0 ? send_bytes(s, buf, len) : -1;
  free(buf);
  return rv;
}

cbor_item_t *uint_item(uint64_t v)
{
  return cbor_build_uint64(v);
}

/* The request's map again, with "cmd" set to cmd. */
cbor_item_t *echo_map(cbor_item_t *request, uint64_t cmd)
{
  size_t n = cbor_map_size(request);
  cbor_item_t *out = cbor_new_indefinite_map();
  struct cbor_pair *pairs = cbor_map_handle(request);
  for (size_t i = 0; i < n; i++) {
    cbor_item_t *key = pairs[i].key;
    bool is_cmd = cbor_isa_string(key) && cbor_string_length(key) == 3 &&
                  memcmp(cbor_string_handle(key), "cmd", 3) == 0;
    cbor_item_t *value = is_cmd ? cbor_build_uint8(static_cast<uint8_t>(cmd)) : cbor_incref(pairs[i].value);
    struct cbor_pair p = {cbor_incref(key), value};
    cbor_map_add(out, p);
    cbor_decref(&p.key);
    cbor_decref(&p.value);
  }
  return out;
}

uint64_t cmd_of(cbor_item_t *map)
{
  struct cbor_pair *pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); i++) {
    cbor_item_t *key = pairs[i].key;
    if (cbor_isa_string(key) && cbor_string_length(key) == 3 && memcmp(cbor_string_handle(key), "cmd", 3) == 0 &&
        cbor_isa_uint(pairs[i].value))
      return cbor_get_int(pairs[i].value);
  }
  return 0;
}

int echo_server(const char *url, bool raw)
{
  nng_socket s;
  if (nng_pair0_open(&s) != 0 || nng_dial(s, url, nullptr, 0) != 0)
    return 1;
  if (!raw) {
    cbor_item_t *alive = cbor_new_indefinite_map();
    cbor_item_t *k1 = cbor_build_string("cmd"), *v1 = uint_item(YOZ_CMD_ALIVE);
    cbor_item_t *k2 = cbor_build_string("function_mask"), *v2 = uint_item(uint64_t{1} << 1);
    cbor_map_add(alive, {k1, v1});
    cbor_map_add(alive, {k2, v2});
    for (cbor_item_t *i : {k1, v1, k2, v2})
      cbor_decref(&i);
    send_item(s, alive);
    cbor_decref(&alive);
  }
  for (;;) {
    nng_msg *msg = nullptr;
    if (nng_recvmsg(s, &msg, 0) != 0)
      return 0;
    if (raw) {
      if (nng_sendmsg(s, msg, 0) != 0)
        nng_msg_free(msg);
      continue;
    }
    struct cbor_load_result res;
    cbor_item_t *item = cbor_load(static_cast<cbor_data>(nng_msg_body(msg)), nng_msg_len(msg), &res);
    nng_msg_free(msg);
    if (item == nullptr)
      continue;
    uint64_t cmd = cbor_isa_map(item) ? cmd_of(item) : 0;
    if (cmd == YOZ_CMD_EXIT)
      return 0;
    if (cmd != 0) {
      cbor_item_t *reply = echo_map(item, cmd + 1);
      send_item(s, reply);
      cbor_decref(&reply);
    }
    cbor_decref(&item);
  }
}

/* ---- the measurements ---- */

std::string self_path()
{
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return "";
  buf[n] = '\0';
  return buf;
}

QE *sample_entry()
{
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "4670000001");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670000002");
  qe_option_add(qe, YRP_KEY_MESSAGE, "A text of a typical length for a short message sent through the gateway.");
  qe_option_add(qe, YRP_KEY_USERNAME, "app1");
  qe_option_addint(qe, YRP_KEY_DLR, 1);
  return qe;
}

yoz_data_t *make_call(QE *qe)
{
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
  vbuf_append(&d->function_name, "before_receive");
  d->qe_client = qe;
  return d;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Sizes {
  size_t request = 0;
  size_t reply = 0;
};

/* Round trips per second through `threads` clients served by a pool. */
double calls(int threads, int per_thread, const std::string &server, const std::string &script, Sizes *sizes)
{
  struct Arg {
    const std::string *server;
    const std::string *script;
  } arg = {&server, &script};
  pool_t *pool = pool_create(
      nullptr, threads,
      [](const void *a) -> resource_t {
        auto *x = static_cast<const Arg *>(a);
        yoz_client_t *c = yoz_client_create(x->server->c_str(), "bench", x->script->c_str());
        if (c != nullptr && yoz_start(c) != 0) {
          yoz_client_free(c);
          c = nullptr;
        }
        return c;
      },
      &arg,
      [](resource_t r) {
        auto *c = static_cast<yoz_client_t *>(r);
        yoz_cmd(c, yoz_data_create(YOZ_CMD_EXIT), nullptr);
        yoz_client_free(c);
      });
  // Every process is started before the clock runs.
  std::vector<resource_t> warm;
  for (int i = 0; i < threads; i++)
    warm.push_back(pool_fetch(pool));
  for (resource_t r : warm) {
    if (r == nullptr) {
      fprintf(stderr, "a plugin process did not start\n");
      exit(1);
    }
    pool_release(pool, r);
  }
  QE *qe = sample_entry();
  {
    yoz_data_t *d = make_call(qe);
    unsigned char *buf = yoz_serialize(d, &sizes->request, 0);
    free(buf);
    yoz_data_free(d);
    auto *c = static_cast<yoz_client_t *>(pool_fetch(pool));
    yoz_data_t *reply = nullptr;
    yoz_cmd(c, make_call(qe), &reply);
    if (reply == nullptr) {
      fprintf(stderr, "no reply from the echo server\n");
      exit(1);
    }
    yoz_data_free(reply);
    pool_release(pool, c);
    sizes->reply = sizes->request; // the echo answers the request's map
  }
  std::atomic<int> failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; i++) {
        auto *c = static_cast<yoz_client_t *>(pool_fetch(pool));
        yoz_data_t *reply = nullptr;
        if (yoz_cmd(c, make_call(qe), &reply) != 0 || reply == nullptr)
          failed++;
        yoz_data_free(reply);
        pool_release(pool, c);
      }
    });
  for (auto &w : workers)
    w.join();
  double secs = seconds_since(start);
  pool_clear(pool);
  pool_free(pool);
  qe_free0(qe);
  if (failed > 0) {
    fprintf(stderr, "%d calls failed\n", failed.load());
    exit(1);
  }
  return threads * per_thread / secs;
}

/* Bare pair round trips per second: `threads` sockets, each with a raw
 * echo process, messages of len bytes. */
double bare(int threads, int per_thread, size_t len, const std::string &self)
{
  struct Peer {
    nng_socket s;
    pid_t pid = -1;
  };
  std::vector<Peer> peers(threads);
  for (auto &p : peers) {
    char url[64];
    snprintf(url, sizeof url, "abstract://%" PRIu64, static_cast<uint64_t>(ssl_random() & 0x7fffffffffffffffULL));
    if (nng_pair0_open(&p.s) != 0 || nng_listen(p.s, url, nullptr, 0) != 0) {
      fprintf(stderr, "pair socket failed\n");
      exit(1);
    }
    p.pid = fork();
    if (p.pid == 0) {
      execl(self.c_str(), self.c_str(), "--raw", url, static_cast<char *>(nullptr));
      _exit(1);
    }
  }
  std::vector<unsigned char> body(len, 'x');
  auto roundtrip = [&](nng_socket s) {
    send_bytes(s, body.data(), body.size());
    nng_msg *msg = nullptr;
    if (nng_recvmsg(s, &msg, 0) != 0 || nng_msg_len(msg) != len) {
      fprintf(stderr, "bare echo failed\n");
      exit(1);
    }
    nng_msg_free(msg);
  };
  for (auto &p : peers)
    roundtrip(p.s); // connected before the clock runs
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (auto &p : peers)
    workers.emplace_back([&, s = p.s] {
      for (int i = 0; i < per_thread; i++)
        roundtrip(s);
    });
  for (auto &w : workers)
    w.join();
  double secs = seconds_since(start);
  for (auto &p : peers) {
    nng_close(p.s);
    kill(p.pid, SIGTERM);
    waitpid(p.pid, nullptr, 0);
  }
  return threads * per_thread / secs;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
  if (strcmp(argv[0], "quzperl") == 0 && argc >= 2)
    return echo_server(argv[1], false);
  if (argc >= 3 && strcmp(argv[1], "--raw") == 0)
    return echo_server(argv[2], true);
  int per_thread = argc > 1 ? atoi(argv[1]) : 20000;
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  if (per_thread <= 0 || runs <= 0) {
    fprintf(stderr, "usage: %s [calls per thread] [runs]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string self = self_path();
  char tmpl[] = "/tmp/quz_yoz_bench_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0)
    return 1;
  close(fd);
  std::string script = tmpl;
  Sizes sizes;
  std::vector<double> c1, c8, b1, b8;
  for (int r = 0; r < runs; r++) {
    c1.push_back(calls(1, per_thread, self, script, &sizes));
    b1.push_back(bare(1, per_thread, sizes.request, self));
    c8.push_back(calls(8, per_thread / 4, self, script, &sizes));
    b8.push_back(bare(8, per_thread / 4, sizes.request, self));
  }
  unlink(script.c_str());
  double mc1 = median(c1), mc8 = median(c8), mb1 = median(b1), mb8 = median(b8);
  printf("CALL round trips (request and reply %zu bytes of CBOR), median of %d runs, round trips per second\n",
         sizes.request, runs);
  printf("%-34s %14s %14s\n", "", "1 process", "8 processes");
  printf("%-34s %14.0f %14.0f\n", "CALL through yoz_cmd (echo, libcbor)", mc1, mc8);
  printf("%-34s %14.0f %14.0f\n", "bare NNG pair, same size", mb1, mb8);
  printf("%-34s %14.2f %14.2f\n", "ratio CALL / bare", mc1 / mb1, mc8 / mb8);
  return 0;
}
