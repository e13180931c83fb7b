/*
 * http_loadgen.cpp - an HTTP load client and trivial responder for the
 * throughput benchmarks, fast enough that quzd, not the client, is what a
 * run measures.
 *
 *   http_loadgen load --port N --count C --clients K [--mode get|json]
 *       [--user U --password P] [--prefix P] [--path P]
 *     K clients, each on one kept-alive connection, submit C messages in
 *     all to /bin/send (GET with a query, or a JSON POST), one request at
 *     a time per client, and print
 *     {"type":"load_done","start":<ms>,"end":<ms>,"ok":<answers with result 0>}.
 *
 *   http_loadgen responder
 *     A server on a free loopback port (printed first as
 *     {"type":"listening","port":N}) that answers every request at once
 *     with one text result: the client's own ceiling on this machine.
 *
 * The output is that of bench/http_load.js, so the scripts take either.
 * An answer counts as accepted when its body holds a line "0" (the
 * submission's result line) or starts with "result=0 ".
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Load mode starts one thread per client, and these share the counter claimed: each thread takes
// the next message number, builds its request, sends it over its own http_conn and judges the
// body, until the numbers run out. Responder mode gives each accepted connection a detached thread
// that uses the same http_conn buffer to read requests. The global opt is filled by main before
// any thread starts and only read afterwards, so it needs no lock.
struct options {
  std::string mode;
  int port = 0;
  long count = 20000;
  int clients = 1;
  std::string kind = "get";
  std::string user = "app1", password = "secret1";
  std::string prefix = "4670";
  std::string path = "/bin/send";
};
options opt;

// Wall-clock time rather than a steady clock, so the printed start and end can be set beside times
// taken by other processes.
long long now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a closed
// peer into a false result instead of a signal.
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

// The caller owns the descriptor returned; on failure nothing stays open and the result is -1.
int connect_to(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Without this, small requests could be held back waiting for acknowledgements, and the run
  // would measure that delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Looks only behind a line break, so the request or status line is never taken for a header. Names
// match in any letter case. The value is a view into head and is good only while that buffer stays
// unchanged.
size_t header_value(std::string_view head, std::string_view name, std::string_view &value)
{
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    if (head.size() - at >= name.size() && strncasecmp(head.data() + at, name.data(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      size_t v = at + name.size() + 1;
      while (v < head.size() && head[v] == ' ')
        v++;
      size_t end = head.find("\r\n", v);
      value = head.substr(v, end - v);
      return v;
    }
  }
  return std::string_view::npos;
}

// One HTTP/1.1 exchange on a kept-alive connection: the body of the
// answer, or false when the connection failed or closed.
struct http_conn {
  int fd = -1;
  // Bytes received but not yet used. They outlast one exchange, so they belong to the present
  // connection only.
  std::string in;

  // Reads up to the blank line, then takes the body by its length or chunk by chunk, and erases
  // from the buffer just what this answer used. The next answer then starts at position 0. With
  // neither header the body is empty.
  bool exchange(const std::string &request, std::string &body)
  {
    if (!write_all(fd, request))
      return false;
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
      if (!more())
        return false;
    // Keeps the line break of the last header, so header_value finds an end for that value too.
    std::string_view head(in.data(), head_end + 2);
    std::string_view value;
    size_t length = 0;
    bool chunked = false;
    if (header_value(head, "Content-Length", value) != std::string_view::npos)
      length = strtoul(std::string(value).c_str(), nullptr, 10);
    else if (header_value(head, "Transfer-Encoding", value) != std::string_view::npos)
      chunked = value.find("chunked") != std::string_view::npos;
    size_t at = head_end + 4;
    body.clear();
    if (!chunked) {
      // more can move the buffer's memory, so from here on only offsets such as at are used, no
      // longer head or value.
      while (in.size() - at < length)
        if (!more())
          return false;
      body.assign(in, at, length);
      in.erase(0, at + length);
      return true;
    }
    for (;;) {
      size_t eol;
      while ((eol = in.find("\r\n", at)) == std::string::npos)
        if (!more())
          return false;
      // Chunk sizes are hexadecimal, and strtoul stops at the line break: "1a" gives 26.
      const size_t size = strtoul(in.c_str() + at, nullptr, 16);
      at = eol + 2;
      // The 2 is the line break behind the data, so a chunk of 26 waits for 28 bytes. The last
      // chunk, of size 0, waits for just the closing empty line.
      while (in.size() - at < size + 2)
        if (!more())
          return false;
      body.append(in, at, size);
      at += size + 2;
      if (size == 0)
        break;
    }
    in.erase(0, at);
    return true;
  }

  // One successful read, of whatever size, so callers loop until they have enough. An orderly
  // close and an error both give false.
  bool more()
  {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      in.append(buf, (size_t)n);
      return true;
    }
  }
};

// Ends above the count, as each client takes one number too many before it stops: 20000 messages
// and 8 clients leave 20008.
std::atomic<long> claimed{0};
std::atomic<long> accepted{0};

// The responder's "1\n0\nOK" passes by the first test. The rfind from position 0 checks the
// beginning of the body only.
bool accepted_answer(const std::string &body)
{
  return body.find("\n0\n") != std::string::npos || body.rfind("result=0 ", 0) == 0;
}

std::string request_for(long i)
{
  // Room for any long: the letter, 19 digits and the terminator need 21 bytes.
  char text[24];
  snprintf(text, sizeof text, "m%06ld", i);
  // Destinations repeat after 1000 messages: number 1234 with prefix 4670 gives 4670234 and the
  // text m001234.
  const std::string dest = opt.prefix + std::to_string(i % 1000);
  if (opt.kind == "json") {
    const std::string body = "{\"username\":\"" + opt.user + "\",\"password\":\"" + opt.password +
                             "\",\"destaddr\":\"" + dest + "\",\"message\":\"" + text + "\"}";
    return "POST /bin/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  return "GET " + opt.path + "?USERNAME=" + opt.user + "&PASSWORD=" + opt.password + "&DESTADDR=" + dest +
         "&MESSAGE=" + text + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void client()
{
  http_conn c;
  std::string body;
  for (;;) {
    const long i = claimed.fetch_add(1);
    if (i >= opt.count)
      break;
    // A message gets at most two tries and is then given up without being counted, so ok can be
    // lower than the count. A failed connect ends the tries at once.
    for (int attempt = 0; attempt < 2; attempt++) {
      if (c.fd < 0) {
        c.fd = connect_to(opt.port);
        // Left-over bytes of the old connection would be read as the start of the next answer.
        c.in.clear();
        if (c.fd < 0)
          break;
      }
      if (c.exchange(request_for(i), body)) {
        if (accepted_answer(body))
          accepted++;
        break;
      }
      // A closed keep-alive connection: once more on a new one.
      close(c.fd);
      // Makes the next try connect again, and keeps the close after the loop from closing this
      // descriptor twice.
      c.fd = -1;
    }
  }
  if (c.fd >= 0)
    close(c.fd);
}

int run_load()
{
  const long long start = now_ms();
  std::vector<std::thread> threads;
  for (int k = 0; k < opt.clients; k++)
    threads.emplace_back(client);
  for (auto &t : threads)
    t.join();
  printf("{\"type\":\"load_done\",\"start\":%lld,\"end\":%lld,\"ok\":%ld}\n", start, now_ms(), accepted.load());
  return 0;
}

// Owns fd and closes it on each way out. The reply counts the requests of this connection; the
// third gets "3\n0\nOK\r\n", 8 bytes, which accepted_answer takes as accepted.
void respond(int fd)
{
  http_conn c;
  c.fd = fd;
  long n = 0;
  for (;;) {
    size_t head_end;
    while ((head_end = c.in.find("\r\n\r\n")) == std::string::npos)
      if (!c.more()) {
        close(fd);
        return;
      }
    std::string_view value;
    size_t length = 0;
    if (header_value(std::string_view(c.in.data(), head_end + 2), "Content-Length", value) != std::string_view::npos)
      length = strtoul(std::string(value).c_str(), nullptr, 10);
    while (c.in.size() - head_end - 4 < length)
      if (!c.more()) {
        close(fd);
        return;
      }
    // Removes the request with its body but keeps anything behind it, which may be the start of
    // the next request.
    c.in.erase(0, head_end + 4 + length);
    const std::string body = std::to_string(++n) + "\n0\nOK\r\n";
    if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body)) {
      close(fd);
      return;
    }
  }
}

int run_responder()
{
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (lfd < 0 || bind(lfd, (sockaddr *)&a, sizeof a) != 0 || listen(lfd, 512) != 0) {
    perror("http_loadgen: listen");
    return 2;
  }
  // The address was bound with port 0, which lets the system choose a free one; only getsockname
  // tells which.
  socklen_t al = sizeof a;
  getsockname(lfd, (sockaddr *)&a, &al);
  printf("{\"type\":\"listening\",\"port\":%d}\n", ntohs(a.sin_port));
  // The accept loop never returns, so a line left in the buffer of a piped stdout would not reach
  // the reader waiting for the port.
  fflush(stdout);
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(respond, fd).detach();
  }
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: http_loadgen load|responder [options]\n");
    return 2;
  }
  opt.mode = argv[1];
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    // Moves the loop's own index on, so a value is not read as an option: "--port 8080" at index 2
    // leaves i at 3, and the loop goes on with 4.
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "http_loadgen: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      opt.port = atoi(next());
    else if (a == "--count")
      opt.count = atol(next());
    else if (a == "--clients")
      opt.clients = atoi(next());
    else if (a == "--mode")
      opt.kind = next();
    else if (a == "--user")
      opt.user = next();
    else if (a == "--password")
      opt.password = next();
    else if (a == "--prefix")
      opt.prefix = next();
    else if (a == "--path")
      opt.path = next();
    else {
      fprintf(stderr, "http_loadgen: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (opt.mode == "load")
    return run_load();
  if (opt.mode == "responder")
    return run_responder();
  fprintf(stderr, "http_loadgen: unknown mode %s (load or responder)\n", opt.mode.c_str());
  return 2;
}
