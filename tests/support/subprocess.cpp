/*
 * Starts child processes and talks to them through pipes. run_process() feeds a child its input,
 * collects both outputs and reaps it in one call, while Background leaves the child running, hands
 * out its standard output line by line and reaps it in stop() or wait_exit(). Both look the
 * program up on PATH and build its argument array before they fork. TempDir provides a scratch
 * directory that lasts as long as the object.
 */
#include "subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace quztest {

namespace {

// The pointers refer to the strings of argv, which must stay alive and unchanged until the exec.
// execv needs the closing null entry.
std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
  std::vector<char *> v;
  for (const std::string &a : argv)
    v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// The monotonic clock keeps deadlines right when the system time is changed.
long now_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

} // namespace

// A child ended by a signal, as after a timeout in run_process(), has no exit code and gives -1.
int ProcResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string find_program(const std::string &name)
{
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" start takes the values 0, 9 and 14, and 14 is past the size of 13. The
  // name is joined to each directory, so it has to be a bare program name, not an absolute path.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

ProcResult run_process(const std::vector<std::string> &argv, const std::string &input, int timeout_s)
{
  ProcResult result;
  std::string program = find_program(argv.at(0));
  if (program.empty()) {
    result.err = "program not found: " + argv[0];
    return result;
  }
  int in[2], out[2], err[2];
  // Close-on-exec keeps stray copies of the pipe ends out of executed programs; a write end left
  // open there would hold back end of file. dup2 clears the flag on the child's 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return result;
  // Everything the child needs is made before fork: the calling test may
  // run threads, and an allocation in the child could wait for ever on a
  // lock that one of them held at the fork.
  std::vector<char *> v = c_argv(argv);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(program.c_str(), v.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that has closed its input then fails with an error instead of killing the
  // test. The setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  // With nothing to send, the child sees end of file at once.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  long deadline = now_ms() + timeout_s * 1000L;
  bool out_open = true, err_open = true;
  // Ends when both outputs reach end of file, not when the child exits, so a descendant that keeps
  // one open holds the loop until the deadline.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int iout = -1, ierr = -1, iin = -1;
    if (out_open) {
      iout = n;
      fds[n++] = {out[0], POLLIN, 0};
    }
    if (err_open) {
      ierr = n;
      fds[n++] = {err[0], POLLIN, 0};
    }
    if (in[1] >= 0) {
      iin = n;
      fds[n++] = {in[1], POLLOUT, 0};
    }
    long left = deadline - now_ms();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, (nfds_t)n, (int)left) < 0 && errno != EINTR)
      break;
    char buf[8192];
    // Any event counts, a hang-up too: the read then returns 0 and marks the stream as finished.
    if (iout >= 0 && fds[iout].revents) {
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r > 0)
        result.out.append(buf, (size_t)r);
      else
        out_open = false;
    }
    if (ierr >= 0 && fds[ierr].revents) {
      ssize_t r = read(err[0], buf, sizeof buf);
      if (r > 0)
        result.err.append(buf, (size_t)r);
      else
        err_open = false;
    }
    if (iin >= 0 && fds[iin].revents) {
      ssize_t r = write(in[1], input.data() + written, input.size() - written);
      if (r > 0)
        written += (size_t)r;
      if (r <= 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0)
    close(in[1]);
  close(out[0]);
  close(err[0]);
  // Reaps the child after a timeout kill as well; the output gathered until then is kept.
  waitpid(pid, &result.status, 0);
  return result;
}

Background::~Background() { stop(); }

bool Background::start(const std::vector<std::string> &argv)
{
  std::string program = find_program(argv.at(0));
  if (program.empty())
    return false;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return false;
  std::vector<char *> v = c_argv(argv); // before fork, as in run_process
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    execv(program.c_str(), v.data());
    _exit(127);
  }
  close(out[1]);
  out_ = out[0];
  // True means the fork worked. A failed exec shows only later, as exit code 127.
  return pid_ > 0;
}

std::string Background::read_line(int timeout_s)
{
  // "" stands for a timeout, end of file and an empty line alike.
  long deadline = now_ms() + timeout_s * 1000L;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      // Bytes after the newline wait for the next call: if "a\nb" arrives at once, this call
      // returns a, and b stays until its newline comes.
      pending_.erase(0, nl + 1);
      return line;
    }
    long left = deadline - now_ms();
    if (out_ < 0 || left <= 0)
      return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0)
      continue;
    char buf[1024];
    ssize_t r = read(out_, buf, sizeof buf);
    if (r <= 0)
      return "";
    pending_.append(buf, (size_t)r);
  }
}

bool read_lines_until(Background &peer, const std::function<bool()> &done,
                      const std::function<void(const std::string &)> &on_line, int quiet_s)
{
  long quiet_until = now_ms() + quiet_s * 1000L;
  while (!done() && now_ms() < quiet_until) {
    // Short waits let done() and the quiet limit be checked again. Each line restarts that limit;
    // with quiet_s 12 and no output, the waits end after 5, 10 and 15 seconds, and the last ends
    // the loop.
    std::string line = peer.read_line(5);
    if (line.empty())
      continue;
    quiet_until = now_ms() + quiet_s * 1000L;
    on_line(line);
  }
  return done();
}

int Background::wait_exit(int timeout_s)
{
  long deadline = now_ms() + timeout_s * 1000L;
  while (pid_ > 0) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Forgetting the reaped pid keeps stop() from signalling a process that has since been given
      // the same number.
      pid_ = -1;
      return status;
    }
    if (now_ms() >= deadline)
      return -1;
    usleep(20000);
  }
  return -1;
}

void Background::stop()
{
  // Waits without a time limit for the child to end after SIGTERM. Both fields are reset, so a
  // second call does nothing.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

TempDir::TempDir()
{
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/quztest.XXXXXX";
  // mkdtemp writes the final name into its argument, hence a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr)
    path_ = buf.data();
}

TempDir::~TempDir()
{
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
  std::string file = path_ + "/" + name;
  // The temporary stream is closed at the end of the statement, so the content is written out
  // before the path is returned.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

} // namespace quztest
