// Runs outside programs (the real peers of protocol tests: curl, python3)
// and keeps a long-running one in the background for the length of a test.
#ifndef QUZ_TEST_SUBPROCESS_H
#define QUZ_TEST_SUBPROCESS_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quztest {

struct ProcResult {
  int status = -1;  // wait status (WIFEXITED / WEXITSTATUS)
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code() const;
};

// The full path of a program found in PATH, or "" when there is none.
std::string find_program(const std::string &name);

// Runs argv[0] (looked up in PATH) with input on its standard input and
// waits for it; a program that does not end within timeout_s seconds is
// killed.
ProcResult run_process(const std::vector<std::string> &argv, const std::string &input = "",
                       int timeout_s = 60);

// A program running in the background until stop() or destruction. Its
// standard output is read line by line with read_line (for a port number
// it prints when ready).
class Background {
public:
  Background() = default;
  ~Background();
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;
  // false when the program could not be started.
  bool start(const std::vector<std::string> &argv);
  // One line of its output without the line feed; "" after timeout_s
  // seconds or at end of output.
  std::string read_line(int timeout_s = 30);
  void stop();
  // The program's process id (argv[0] itself: `env` and `sh -c exec` keep
  // it), -1 once it has been waited for.
  pid_t pid() const { return pid_; }
  // Waits for the program to end by itself: its wait status, or -1 when
  // it is still running after timeout_s seconds.
  int wait_exit(int timeout_s);

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Hands peer's output lines to on_line, one after the other, until done()
// holds; gives up once no line came for quiet_s seconds (a busy machine is
// slow, a stuck peer silent). Whether done() holds.
bool read_lines_until(Background &peer, const std::function<bool()> &done,
                      const std::function<void(const std::string &)> &on_line, int quiet_s = 120);

// A fresh directory under TMPDIR (or /tmp), removed with its files by
// the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // Writes a file under the directory and returns its path.
  std::string write(const std::string &name, const std::string &content) const;

private:
  std::string path_;
};

} // namespace quztest

#endif
