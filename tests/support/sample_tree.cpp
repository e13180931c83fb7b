/*
 * Lays out a temporary tree and runs commands in network and IPC namespaces kept alive by one
 * sleeping process, the holder. The constructor fills the directory first and starts the holder
 * last; inside(), connect() and the destructor then reach the namespaces through its pid. shell(),
 * run() and start_database() build on inside(), so they need a holder that has started. The
 * destructor recognises leftover processes by comparing namespace links under /proc, and ends the
 * holder after them.
 */
#include "sample_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace quztest {

namespace {

std::string quote(const std::string &s)
{
  // Within single quotes the shell takes every character literally, so a quote in s has to close
  // the string, add an escaped quote and open it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string net_ns_of(pid_t pid)
{
  // Equal link texts mean the same namespace. readlink adds no terminating null, so the returned
  // length bounds the string; a process that has gone gives "".
  char buf[128];
  std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The processes whose network namespace is ns: all of them were started
// through the tree.
std::vector<pid_t> processes_in(const std::string &ns)
{
  std::vector<pid_t> pids;
  DIR *d = opendir("/proc");
  if (d == nullptr)
    return pids;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    // Only names that are a number to the last character are processes. The test's own pid is left
    // out so that the destructor cannot signal it.
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == getpid())
      continue;
    if (net_ns_of(static_cast<pid_t>(pid)) == ns)
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

} // namespace

SampleTree::SampleTree(const std::string &source_dir, const std::string &build_dir)
{
  char tmpl[] = "/tmp/quz_samples_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  // Set before the copying starts, so that a layout failing half way is still removed by the
  // destructor.
  dir_ = tmpl;
  std::error_code ec;
  fs::copy(source_dir + "/etc", dir_ + "/etc", fs::copy_options::recursive, ec);
  if (!ec)
    fs::copy(source_dir + "/sql", dir_ + "/sql", fs::copy_options::recursive, ec);
  if (!ec)
    fs::create_directory_symlink(source_dir + "/tests", dir_ + "/tests", ec);
  if (!ec)
    fs::create_directories(dir_ + "/build", ec);
  for (const char *name : {"quzd", "quzclient", "quzstat", "quzpdu", "quzlfa", "quzsink", "hostprobe", "lib"}) {
    if (ec)
      break;
    // A program the build tree lacks is skipped without an error.
    if (fs::exists(build_dir + "/" + name))
      fs::create_symlink(build_dir + "/" + name, dir_ + "/build/" + name, ec);
  }
  if (ec) {
    error_ = "cannot lay out " + dir_ + ": " + ec.message();
    return;
  }
  // A private loopback and private System V IPC: the samples' own ports
  // and control keys are free in there.
  if (!holder_.start({"unshare", "--net", "--ipc", "sh", "-c",
                      "ip link set lo up && echo ready && exec sleep 1000000"}) ||
      holder_.read_line(60) != "ready")
    error_ = "unshare --net --ipc (root) failed";
}

SampleTree::~SampleTree()
{
  // Read while the holder lives, since its /proc entry goes with it.
  std::string ns = holder_.pid() > 0 ? net_ns_of(holder_.pid()) : std::string();
  database_.stop();
  if (!ns.empty()) {
    // Servers that detached are ended like the rest: a stop first, so
    // that they remove their control segments, then by force.
    for (pid_t pid : processes_in(ns))
      if (pid != holder_.pid())
        kill(pid, SIGTERM);
    // At most 300 rounds of 100 ms, about 30 seconds. One process left means just the holder,
    // which holder_.stop() ends and reaps below.
    for (int i = 0; i < 300; i++) {
      std::vector<pid_t> left = processes_in(ns);
      if (left.size() <= 1)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i == 299)
        for (pid_t pid : left)
          if (pid != holder_.pid())
            kill(pid, SIGKILL);
    }
  }
  holder_.stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // remove_all deletes the links to tests/ and the programs without following them.
    fs::remove_all(dir_, ec);
  }
}

std::vector<std::string> SampleTree::inside(const std::vector<std::string> &argv) const
{
  // With an empty argv the result is the nsenter prefix alone, which start_database() uses as
  // launcher.
  std::vector<std::string> out = {"nsenter", "-t", std::to_string(holder_.pid()), "-n", "-i"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> SampleTree::shell(const std::string &line) const
{
  return inside({"sh", "-c", "cd " + quote(dir_) + " && " + line});
}

ProcResult SampleTree::run(const std::string &line, int timeout_s) const
{
  return run_process(shell(line), "", timeout_s);
}

int SampleTree::connect(int port) const
{
  // A thread of its own enters the network namespace, so that the rest of
  // the test stays outside; the socket it makes keeps the namespace.
  int fd = -1;
  std::thread t([&] {
    int ns = open(("/proc/" + std::to_string(holder_.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
      return;
    if (setns(ns, CLONE_NEWNET) == 0) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        fd = s;
      else if (s >= 0)
        close(s);
    }
    close(ns);
  });
  t.join();
  return fd;
}

bool SampleTree::start_database()
{
  database_.set_launcher(inside({}));
  return database_.start({"--port=3306"});
}

} // namespace quztest
