/*
 * smpp_loadgen.cpp - a batched SMPP load generator and message centre for
 * the throughput benchmarks, fast enough that quzd, not the peers, is what
 * a run measures.
 *
 *   smpp_loadgen sink --count C [--port N]
 *     A message centre on loopback port N or a free one (printed first as
 *     {"type":"listening","port":N}). Every submit_sm is answered at once
 *     with a message id unique across the centre's sessions; a submit_sm
 *     that asks for a receipt also gets a deliver_sm receipt for that id.
 *     It prints {"type":"sink_first","first":<ms>} at the first message
 *     and {"type":"sink_done","count":N,"last":<ms>} each time another C
 *     have come; on SIGTERM {"type":"sink_total","count":K}. While
 *     messages come it prints {"type":"sink_at","at":<ms>,"count":N}
 *     every 20 ms, so that a script can tell how many had arrived at a
 *     given time (the backlog a load left behind).
 *
 *   smpp_loadgen load --port N --user U --password P --count C
 *       --sessions S --window W [--receipts]
 *     S sessions bind as transceivers, then submit C messages in all, at
 *     most W unanswered per session, and print
 *     {"type":"load_done","start":<ms>,"end":<ms>,"ok":K,"receipts":R,
 *     "receipts_first":<ms>,"receipts_end":<ms>}: "end" is the time of
 *     the last submit_sm_resp. Receipts that come back are answered and
 *     counted; with --receipts every message asks for one and the load
 *     waits for all C of them ("receipts_first" and "receipts_end" are
 *     the times of the first and the last, 0 when none came).
 *
 * The output is that of bench/smpp_load.js, so the scripts take either.
 * One thread per session on both sides; each works through everything a
 * read brought and answers it in one write, as a real centre under load
 * does.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBindReceiver = 0x00000001;
constexpr uint32_t kBindTransmitter = 0x00000002;
constexpr uint32_t kSubmitSm = 0x00000004;
constexpr uint32_t kDeliverSm = 0x00000005;
constexpr uint32_t kUnbind = 0x00000006;
constexpr uint32_t kBindTransceiver = 0x00000009;
constexpr uint32_t kEnquireLink = 0x00000015;
constexpr uint32_t kGenericNack = 0x80000000;
constexpr uint32_t kResp = 0x80000000;

struct options {
  std::string mode;
  int port = 0;
  std::string user, password;
  long count = 10000;
  int sessions = 1;
  int window = 100;
  bool receipts = false;
};
options opt;

std::mutex out_lock;

long long now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void emit(const std::string &line)
{
  std::lock_guard<std::mutex> g(out_lock);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

[[noreturn]] void fail(const std::string &what)
{
  emit("{\"type\":\"error\",\"message\":\"" + what + ": " + strerror(errno) + "\"}");
  _exit(2);
}

uint32_t get32(const uint8_t *p)
{
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put32(std::string &out, uint32_t v)
{
  const char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
  out.append(b, 4);
}

// Appends one PDU: header, then the body; the length is patched in.
void pdu(std::string &out, uint32_t id, uint32_t status, uint32_t seq, const std::string &body)
{
  put32(out, (uint32_t)(16 + body.size()));
  put32(out, id);
  put32(out, status);
  put32(out, seq);
  out += body;
}

std::string cstr(const std::string &s)
{
  return s + std::string(1, '\0');
}

bool write_all(int fd, const std::string &data)
{
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

// A session's input: bytes read and not yet taken as whole PDUs.
struct reader {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
  size_t have = 0;

  // Reads once (blocking); false at the end of the connection.
  bool fill(int fd)
  {
    if (have == buf.size())
      buf.resize(buf.size() * 2);
    for (;;) {
      ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      have += (size_t)n;
      return true;
    }
  }

  // Calls f(id, status, seq, body, bodylen) for each whole PDU, then
  // keeps the rest.
  template <class F> bool each(F f)
  {
    size_t at = 0;
    while (have - at >= 16) {
      const uint32_t len = get32(&buf[at]);
      if (len < 16 || len > (1u << 20))
        return false;
      if (have - at < len)
        break;
      f(get32(&buf[at + 4]), get32(&buf[at + 8]), get32(&buf[at + 12]), &buf[at + 16], (size_t)(len - 16));
      at += len;
    }
    memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    return true;
  }
};

// The registered_delivery octet of a submit_sm body; -1 when it cannot be
// found. The body starts with service_type, then source TON/NPI/address,
// destination TON/NPI/address, esm_class, protocol_id, priority, two time
// strings, and then registered_delivery.
int registered_delivery(const uint8_t *body, size_t len)
{
  size_t at = 0;
  auto skip_cstr = [&]() {
    while (at < len && body[at] != 0)
      at++;
    at++;
  };
  skip_cstr();      // service_type
  at += 2;          // source TON, NPI
  skip_cstr();      // source_addr
  at += 2;          // destination TON, NPI
  skip_cstr();      // destination_addr
  at += 3;          // esm_class, protocol_id, priority_flag
  skip_cstr();      // schedule_delivery_time
  skip_cstr();      // validity_period
  return at < len ? body[at] : -1;
}

/* ---- the centre --------------------------------------------------------- */

std::atomic<long> sink_count{0};
std::atomic<long> receipt_seq{0};

// Every 20 ms while messages come: how many have arrived by then.
void sink_ticks()
{
  long last = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long n = sink_count.load();
    if (n != last)
      emit("{\"type\":\"sink_at\",\"at\":" + std::to_string(now_ms()) + ",\"count\":" + std::to_string(n) + "}");
    last = n;
  }
}

void sink_session(int fd)
{
  reader in;
  std::string out;
  for (;;) {
    if (!in.fill(fd))
      break;
    out.clear();
    bool ok = in.each([&](uint32_t id, uint32_t, uint32_t seq, const uint8_t *body, size_t len) {
      switch (id) {
      case kBindReceiver:
      case kBindTransmitter:
      case kBindTransceiver:
        pdu(out, id | kResp, 0, seq, cstr("sink"));
        break;
      case kEnquireLink:
      case kUnbind:
        pdu(out, id | kResp, 0, seq, "");
        break;
      case kSubmitSm: {
        const long n = ++sink_count;
        std::string msgid(1, 'S'); // (not "S" + ...: GCC 12 warns falsely on it)
        msgid += std::to_string(n);
        pdu(out, kSubmitSm | kResp, 0, seq, cstr(msgid));
        if (registered_delivery(body, len) > 0) {
          const std::string text = "id:" + msgid +
                                   " sub:001 dlvrd:001 submit date:2601010000 done date:2601010000 stat:DELIVRD "
                                   "err:000 text:";
          std::string b = cstr("") + std::string(2, '\0') + cstr("4670123456") + std::string(2, '\0') +
                          cstr("12345") + std::string(1, '\x04') + std::string(2, '\0') + cstr("") + cstr("") +
                          std::string(4, '\0') + std::string(1, (char)text.size()) + text;
          pdu(out, kDeliverSm, 0, (uint32_t)(0x40000000 + (++receipt_seq % 0x3fffffff)), b);
        }
        if (n == 1)
          emit("{\"type\":\"sink_first\",\"first\":" + std::to_string(now_ms()) + "}");
        if (n % opt.count == 0)
          emit("{\"type\":\"sink_done\",\"count\":" + std::to_string(n) + ",\"last\":" + std::to_string(now_ms()) +
               "}");
        break;
      }
      default:
        if ((id & kResp) == 0)
          pdu(out, kGenericNack, 3, seq, "");
        break;
      }
    });
    if (!ok || (!out.empty() && !write_all(fd, out)))
      break;
  }
  close(fd);
}

int listen_on(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    fail("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 512) != 0)
    fail("listen");
  socklen_t al = sizeof a;
  getsockname(fd, (sockaddr *)&a, &al);
  emit("{\"type\":\"listening\",\"port\":" + std::to_string(ntohs(a.sin_port)) + "}");
  return fd;
}

void on_term(int)
{
  char line[96];
  int n = snprintf(line, sizeof line, "{\"type\":\"sink_total\",\"count\":%ld}\n", sink_count.load());
  if (write(1, line, (size_t)n) < 0) {
  }
  _exit(0);
}

[[noreturn]] void run_sink()
{
  signal(SIGTERM, on_term);
  int lfd = listen_on(opt.port);
  std::thread(sink_ticks).detach();
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      fail("accept");
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(sink_session, fd).detach();
  }
}

/* ---- the application ---------------------------------------------------- */

std::atomic<long> claimed{0};
std::atomic<long> answered{0};
std::atomic<long> accepted{0};
std::atomic<long> receipts{0};
std::atomic<int> bound{0};
std::atomic<long long> start_ms{0};
std::atomic<long long> answered_ms{0}; // the last submit_sm_resp
std::atomic<long long> receipts_first_ms{0}; // the first receipt
std::atomic<long long> receipts_ms{0};       // the last receipt

[[noreturn]] void finish();

// The load is over once every answer is in and, with --receipts, every
// receipt too; whichever comes last reports, after its time is set.
std::atomic<int> parts_done{0};
void part_done()
{
  if (++parts_done == (opt.receipts ? 2 : 1))
    finish();
}

int connect_to(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0)
    fail("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

[[noreturn]] void finish()
{
  // Every session ended without the last answer: the end is now.
  if (answered_ms.load() == 0)
    answered_ms = now_ms();
  emit("{\"type\":\"load_done\",\"start\":" + std::to_string(start_ms.load()) + ",\"end\":" +
       std::to_string(answered_ms.load()) + ",\"ok\":" + std::to_string(accepted.load()) + ",\"receipts\":" +
       std::to_string(receipts.load()) + ",\"receipts_first\":" + std::to_string(receipts_first_ms.load()) +
       ",\"receipts_end\":" + std::to_string(receipts_ms.load()) + "}");
  _exit(0);
}

void load_session(int fd)
{
  reader in;
  std::string out;
  pdu(out, kBindTransceiver, 0, 1,
      cstr(opt.user) + cstr(opt.password) + cstr("") + std::string(1, '\x34') + std::string(2, '\0') + cstr(""));
  if (!write_all(fd, out))
    fail("bind");
  bool is_bound = false;
  while (!is_bound) {
    if (!in.fill(fd))
      fail("bind: connection closed");
    in.each([&](uint32_t id, uint32_t status, uint32_t, const uint8_t *, size_t) {
      if (id == (kBindTransceiver | kResp)) {
        if (status != 0) {
          emit("{\"type\":\"bind_resp\",\"status\":" + std::to_string(status) + "}");
          _exit(1);
        }
        is_bound = true;
      }
    });
  }
  // Every session starts submitting once all are bound.
  if (++bound == opt.sessions)
    start_ms = now_ms();
  while (bound.load() < opt.sessions)
    std::this_thread::yield();

  const std::string head = cstr("") + std::string(2, '\0') + cstr("12345") + std::string(2, '\0') +
                           cstr("4670123456") + std::string(3, '\0') + cstr("") + cstr("") +
                           std::string(1, opt.receipts ? '\x01' : '\0') + std::string(3, '\0');
  uint32_t seq = 2;
  int open = 0;
  for (;;) {
    out.clear();
    while (open < opt.window) {
      const long n = claimed.fetch_add(1);
      if (n >= opt.count) {
        claimed.fetch_sub(1);
        break;
      }
      std::string text(1, 'b');
      text += std::to_string(n + 1);
      pdu(out, kSubmitSm, 0, seq++, head + std::string(1, (char)text.size()) + text);
      open++;
    }
    if (!out.empty() && !write_all(fd, out))
      fail("write");
    if (open == 0 && claimed.load() >= opt.count && !opt.receipts)
      return;
    if (!in.fill(fd))
      return;
    out.clear();
    in.each([&](uint32_t id, uint32_t status, uint32_t rseq, const uint8_t *, size_t) {
      if (id == (kSubmitSm | kResp)) {
        open--;
        if (status == 0)
          accepted++;
        if (++answered == opt.count) {
          answered_ms = now_ms();
          part_done();
        }
      } else if (id == kDeliverSm) {
        pdu(out, kDeliverSm | kResp, 0, rseq, cstr(""));
        long long none = 0;
        if (receipts_first_ms.load(std::memory_order_relaxed) == 0)
          receipts_first_ms.compare_exchange_strong(none, now_ms());
        if (++receipts == opt.count) {
          receipts_ms = now_ms();
          part_done();
        }
      } else if (id == kEnquireLink) {
        pdu(out, kEnquireLink | kResp, 0, rseq, "");
      }
    });
    if (!out.empty() && !write_all(fd, out))
      fail("write");
  }
}

[[noreturn]] void run_load()
{
  std::vector<std::thread> threads;
  for (int s = 0; s < opt.sessions; s++) {
    int fd = connect_to(opt.port);
    threads.emplace_back(load_session, fd);
  }
  for (auto &t : threads)
    t.join();
  // Every session ended without the last answer: report what came.
  finish();
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: smpp_loadgen sink|load [options]\n");
    return 2;
  }
  opt.mode = argv[1];
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "smpp_loadgen: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      opt.port = atoi(next());
    else if (a == "--user")
      opt.user = next();
    else if (a == "--password")
      opt.password = next();
    else if (a == "--count")
      opt.count = atol(next());
    else if (a == "--sessions")
      opt.sessions = atoi(next());
    else if (a == "--window")
      opt.window = atoi(next());
    else if (a == "--receipts")
      opt.receipts = true;
    else {
      fprintf(stderr, "smpp_loadgen: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.count <= 0 || opt.sessions <= 0 || opt.window <= 0) {
    fprintf(stderr, "smpp_loadgen: --count, --sessions and --window must be positive\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (opt.mode == "sink")
    run_sink();
  if (opt.mode == "load")
    run_load();
  fprintf(stderr, "smpp_loadgen: unknown mode %s (sink or load)\n", opt.mode.c_str());
  return 2;
}
