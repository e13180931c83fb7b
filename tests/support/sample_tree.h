/*
 * sample_tree.h - the sample configurations of etc/ run the way a user
 * runs them from the top of a source tree, inside network and IPC
 * namespaces of their own: every sample keeps the control key and the
 * ports it is written with, and still nothing collides with the other
 * tests of the machine or with a server someone runs by hand.
 *
 * The tree is a temporary directory holding a copy of etc/ and sql/, a
 * link to tests/ (the node peers) and build/ with links to the programs
 * and sample libraries of this build, so that a README line such as
 * "QUZDIR=$PWD/etc/operator build/quzstat" runs in it unchanged. Whatever
 * runs inside the namespaces is ended when the tree goes (every process
 * of its network namespace was started by the test through the tree).
 * Needs root, as the tests run in CI.
 */
#ifndef QUZ_TEST_SAMPLE_TREE_H
#define QUZ_TEST_SAMPLE_TREE_H

#include <string>
#include <vector>

#include "mariadb_server.h"
#include "subprocess.h"

namespace quztest {

class SampleTree {
public:
  /* source_dir: the source tree; build_dir: the build tree whose programs
   * and lib/ the tree links to. */
  SampleTree(const std::string &source_dir, const std::string &build_dir);
  ~SampleTree();
  SampleTree(const SampleTree &) = delete;
  SampleTree &operator=(const SampleTree &) = delete;

  /* false (and error()) when the tree or the namespaces could not be made. */
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  /* The top directory of the tree ($PWD of the commands). */
  const std::string &dir() const { return dir_; }

  /* argv to run argv inside the namespaces. */
  std::vector<std::string> inside(const std::vector<std::string> &argv) const;
  /* argv to run a shell line inside the namespaces, in dir(). */
  std::vector<std::string> shell(const std::string &line) const;
  /* Runs a shell line inside, in dir(), and waits for it. */
  ProcResult run(const std::string &line, int timeout_s = 120) const;
  /* A TCP connection to 127.0.0.1:port inside the namespaces (the
   * descriptor belongs to the caller), -1 when none can be made. */
  int connect(int port) const;

  /* A MariaDB server inside on 127.0.0.1:3306, the address the samples
   * name; its root account is reached over database().socket(). */
  bool start_database();
  MariaDbServer &database() { return database_; }

private:
  std::string dir_;
  std::string error_;
  Background holder_;
  MariaDbServer database_;
};

} // namespace quztest

#endif
