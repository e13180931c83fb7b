/*
 * quzd_fixture.h - the base of whole-process test fixtures that run the
 * built quzd in a temporary install directory of their own: the directory
 * (with log/ and spool/), a control-segment key of the test's own, quzd in
 * the foreground, its commands (--stop, --refresh ...), its logs, and the
 * clean-up (the daemon stopped, the segment and the directory removed;
 * with QUZ_KEEP or QUZ_KEEP_FAILED set, a failed test's directory is kept).
 */
#ifndef QUZ_TEST_QUZD_FIXTURE_H
#define QUZ_TEST_QUZD_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

#include "subprocess.h"

namespace quztest {

/* A control-segment key no other test of this process uses. */
int unique_shm_key();

/* What curl got: the status code (0 when none came), the Content-Type
 * ("" when none) and the body; err is curl's own standard error. */
struct CurlReply {
  int exit = -1;
  int status = 0;
  std::string type, body, err;
};
/* curl -sS --max-time MAX_TIME with ARGS (the URL among them). */
CurlReply curl(const std::vector<std::string> &args, int max_time = 60);

/* Starts ARGV in PEER and returns its first line (what it prints once it
 * listens); a first line without WANT fails the test. */
std::string start_peer(Background &peer, const std::vector<std::string> &argv, const std::string &want);
/* The message centre of the npm "smpp" package (tests/support/smpp_e2e.js
 * smsc) on PORT, reporting what it gets as JSON lines. */
void start_smpp_centre(Background &centre, const std::string &source_dir, int port);
/* tests/support/http_provider.py answering as the JSON file SCRIPT says,
 * on PORT (a free one when 0): the port it listens on. */
int start_http_provider(Background &provider, const std::string &source_dir, const std::string &script, int port = 0);

/* The next request PROVIDER (a running http_provider.py) reports for PATH:
 * its JSON line, "" after TIMEOUT_S seconds. Lines of requests to other
 * paths are kept in SEEN for later calls. */
std::string next_provider_request(Background &provider, std::vector<std::string> &seen, const std::string &path,
                                  int timeout_s = 60);

class QuzdTest : public ::testing::Test {
protected:
  /* binary: the quzd program of the build; tag names the directory. */
  QuzdTest(std::string binary, const std::string &tag);
  void TearDown() override;

  /* The key as server.cfg writes it ("0x5300a100"). */
  std::string key_text() const;
  /* A quzd command with the test's directories (--stop, --refresh ...). */
  ProcResult quzd(const std::vector<std::string> &args);
  /* Starts quzd --fg on the server.cfg written and waits until its
   * general log says "quzd started" STARTS times (restarts count). */
  void start_quzd(int starts = 1);
  /* SIGKILL of the daemon, as a crash. */
  void kill_quzd();
  /* Stops the daemon through its normal shutdown. */
  void stop_quzd();
  /* Removes the control segment (after a kill, so that a restart starts
   * afresh). */
  void remove_segment();
  /* Every log file of the test's quzd, one after the other. */
  std::string all_logs() const;
  /* Whether TEXT stands in the logs within SECS seconds. */
  bool wait_for_log(const std::string &text, int secs = 60) const;

  std::string binary;
  std::string dir;
  int key = 0;
  Background server; // quzd --fg
  pid_t quzd_pid = -1;
  /* What start_quzd runs the daemon through, e.g. nsenter into the test's
   * own namespaces; it must exec the daemon in its own process, whose
   * pid start_quzd reads. */
  std::vector<std::string> wrap;
};

} // namespace quztest

#endif
