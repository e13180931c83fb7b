/*
 * fake_modem.h - a scripted AT modem on the master side of a
 * pseudo-terminal pair, for tests of code that drives a serial modem.
 *
 * The code under test opens the slave device (slave_path()). The modem's
 * thread reads command lines ended by CR and answers each with the reply
 * of the rule with the longest prefix the command starts with ("\r\nOK\r\n"
 * when no rule matches, nothing for a rule with an empty reply). send()
 * writes unsolicited text (a RING). The slave is put into raw mode first,
 * so no echo or line translation gets in the way before the code under
 * test sets the line itself.
 */
#ifndef QUZ_TEST_FAKE_MODEM_H
#define QUZ_TEST_FAKE_MODEM_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quztest {

class FakeModem {
public:
  FakeModem();
  ~FakeModem();
  FakeModem(const FakeModem &) = delete;
  FakeModem &operator=(const FakeModem &) = delete;

  const std::string &slave_path() const { return slave_; }
  /* The slave's name below "/dev/" ("pts/N"). */
  std::string device_name() const { return slave_.substr(5); }

  /* Adds a rule: a command starting with prefix gets reply. Later rules
   * with the same prefix replace earlier ones. */
  void on(const std::string &prefix, const std::string &reply);
  void send(const std::string &raw);
  /* Every command line received so far (without the CR). */
  std::vector<std::string> commands();
  /* Waits until a command starting with prefix has come. */
  bool wait_command(const std::string &prefix, std::chrono::milliseconds limit);
  /* Waits until no one has the slave open any more (after it was opened). */
  bool wait_closed(std::chrono::milliseconds limit);

private:
  void run();

  int master_ = -1;
  std::string slave_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> rules_;
  std::vector<std::string> commands_;
  bool opened_ = false;
  bool closed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

} // namespace quztest

#endif
