/*
 * quzd_instance.h - a quzd of a test's own: a temporary install directory
 * with its server.cfg (a control-segment key of its own is put in front),
 * the daemon in the foreground until stop() or destruction, and its
 * general log.
 */
#ifndef QUZ_TEST_QUZD_INSTANCE_H
#define QUZ_TEST_QUZD_INSTANCE_H

#include <string>
#include <vector>

#include "subprocess.h"

namespace quztest {

class QuzdInstance {
public:
  /* binary: the quzd program of the build. */
  explicit QuzdInstance(std::string binary);
  ~QuzdInstance();
  QuzdInstance(const QuzdInstance &) = delete;
  QuzdInstance &operator=(const QuzdInstance &) = delete;

  /* Writes a file of the install directory. */
  void write(const std::string &name, const std::string &text) const;
  /* Writes server.cfg and starts the daemon; true once its log says it
   * has started (false and the log's text in error() otherwise). */
  bool start(const std::string &cfg);
  /* Writes server.cfg anew (with the instance's key), for a refresh. */
  void write_config(const std::string &cfg) const;
  /* Runs quzd with ARGS (--refresh ...) on the instance's directories. */
  ProcResult command(const std::vector<std::string> &args) const;
  /* Ends the daemon through its normal shutdown. */
  void stop();
  bool running() const { return started_; }

  const std::string &dir() const { return dir_.path(); }
  std::string log(const std::string &file = "general") const;
  const std::string &error() const { return error_; }

private:
  std::string binary_;
  TempDir dir_;
  int key_ = 0;
  bool started_ = false;
  Background server_;
  std::string error_;
};

} // namespace quztest

#endif
