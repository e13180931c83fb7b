/*
 * smpp_sample.h - the SMPP sample configuration (etc/smpp) run by quzd in
 * a temporary install directory, for whole-process tests with the node
 * peers: its control key and ports moved to free ones, its files editable
 * before the start, its general log readable, and the server stopped (by
 * `quzd --stop`, then by signal) when the test ends.
 */
#ifndef QUZ_TEST_SMPP_SAMPLE_H
#define QUZ_TEST_SMPP_SAMPLE_H

#include <string>
#include <vector>

#include "subprocess.h"

namespace quztest {

/* The whole content of a file, "" when it cannot be read. */
std::string read_text(const std::string &path);
/* How many lines of text are exactly line. */
int count_lines(const std::string &text, const std::string &line);

/* The value of "key" in one JSON line printed by a node peer, or "". */
std::string json_value(const std::string &line, const std::string &key);
/* The value of "key" in the first JSON line of the given type, or "". */
std::string json_field(const std::string &out, const std::string &type, const std::string &key);

class SmppSample {
public:
  /* Copies the sample's files into a fresh directory; the server is not
   * started yet. */
  SmppSample(const std::string &source_dir, const std::string &quzd_binary);
  ~SmppSample();
  SmppSample(const SmppSample &) = delete;
  SmppSample &operator=(const SmppSample &) = delete;

  /* server.cfg with the applications' connector on appsport and the
   * message centre expected on smscport. */
  void configure(int appsport, int smscport);
  /* Replaces the first `from` in the named file (the test fails when it is
   * not there), or appends to it. */
  void edit(const std::string &name, const std::string &from, const std::string &to);
  void append(const std::string &name, const std::string &text);

  /* Words put before the server's command line, e.g. nsenter with its
   * arguments to run it in another mount namespace. */
  void set_launcher(const std::vector<std::string> &words) { launcher_ = words; }
  /* Starts quzd in the foreground and waits for "quzd started" (again
   * after the server has ended, on the same files and stores). */
  bool start();
  /* The server's process id while it runs. */
  pid_t pid() const { return server_.pid(); }
  /* Waits for the server to end by itself: its wait status, or -1. */
  int wait_exit(int secs);
  /* `quzd --stop`, then the server process is waited for. */
  void stop();
  /* quzd with these arguments on this directory, waited for. */
  ProcResult quzd(const std::vector<std::string> &args);

  std::string log() const { return read_text(dir_ + "/log/general"); }
  /* Waits until the general log holds text at or after offset from;
   * false after secs seconds. */
  bool wait_for_log(const std::string &text, int secs, size_t from = 0) const;
  const std::string &dir() const { return dir_; }

private:
  std::string source_dir_, binary_, dir_;
  std::vector<std::string> launcher_;
  int key_ = 0;
  Background server_;
  bool running_ = false;
};

} // namespace quztest

#endif
