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
 *
 * It also plays a GSM modem in PDU mode without rules of its own: a
 * message store (store(), listed by AT+CMGL with index, status and length,
 * removed by AT+CMGD, +CMS ERROR for an index not there), and AT+CMGS,
 * which answers with the "> " prompt (no line end), takes the PDU text up
 * to Ctrl-Z and answers +CMGS with a message reference and OK, or with the
 * +CMS ERROR set by fail_sends(). A rule for one of these commands wins
 * over the built-in answer.
 *
 * Made with FakeModem::Tcp, it plays the same modem behind a terminal
 * server instead: it listens on a free port of 127.0.0.1 (port()) and
 * serves one connection at a time.
 */
#ifndef QUZ_TEST_FAKE_MODEM_H
#define QUZ_TEST_FAKE_MODEM_H

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quztest {

class FakeModem {
public:
  struct Tcp {};
  FakeModem();
  explicit FakeModem(Tcp);
  ~FakeModem();
  FakeModem(const FakeModem &) = delete;
  FakeModem &operator=(const FakeModem &) = delete;

  const std::string &slave_path() const { return slave_; }
  /* The slave's name below "/dev/" ("pts/N"). */
  std::string device_name() const { return slave_.substr(5); }
  /* The listening port of a TCP modem, 0 when it could not listen. */
  int port() const { return port_; }

  /* Adds a rule: a command starting with prefix gets reply. Later rules
   * with the same prefix replace earlier ones. */
  void on(const std::string &prefix, const std::string &reply);
  /* Drops the rule of that prefix (the built-in answer comes back). */
  void off(const std::string &prefix);
  void send(const std::string &raw);
  /* Every command line received so far (without the CR). */
  std::vector<std::string> commands();
  /* Waits until a command starting with prefix has come. */
  bool wait_command(const std::string &prefix, std::chrono::milliseconds limit);
  /* Waits until no one has the slave open any more (after it was opened). */
  bool wait_closed(std::chrono::milliseconds limit);

  /* One PDU taken by AT+CMGS: the length the command gave and the text up
   * to Ctrl-Z. */
  struct Sent {
    int length;
    std::string pdu;
  };
  /* Puts a message (hex PDU with its service-centre address) into the
   * store at index with status stat (0 received unread, 1 read, 2 stored
   * unsent, 3 stored sent). */
  void store(int index, int stat, const std::string &pdu);
  /* The indexes still in the store. */
  std::vector<int> stored();
  /* The next count PDUs are answered with reply (a "+CMS ERROR: 500"). */
  void fail_sends(int count, const std::string &reply);
  std::vector<Sent> sent();
  /* Waits until count PDUs have been taken. */
  bool wait_sent(size_t count, std::chrono::milliseconds limit);
  /* Waits until the store holds exactly the given indexes. */
  bool wait_stored(const std::vector<int> &indexes, std::chrono::milliseconds limit);

private:
  void run();
  // The reply to one command line; the caller holds lock_.
  std::string answer(const std::string &line);
  // Takes bytes of a PDU being sent; the reply once Ctrl-Z or ESC came.
  std::string take_pdu(char c);

  // Reads one chunk of the line into buf: its length, 0 when nothing came,
  // -1 when the line is down (no slave holder, no TCP connection).
  int read_line(char *buf, size_t size);

  int master_ = -1;
  std::string slave_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1}; // the TCP connection being served
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> rules_;
  std::vector<std::string> commands_;
  std::map<int, std::pair<int, std::string>> store_; // index -> status, PDU
  std::vector<Sent> sent_;
  int failing_ = 0;
  std::string fail_reply_;
  bool in_pdu_ = false;   // between the prompt and Ctrl-Z
  int pdu_length_ = 0;
  std::string pdu_;
  int reference_ = 0;
  bool opened_ = false;
  bool closed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

} // namespace quztest

#endif
