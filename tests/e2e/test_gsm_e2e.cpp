// Messages through quzd and a GSM modem: the sample configuration in
// etc/gsm is started with its port moved to a free one and its modem on the
// scripted modem of a pseudo-terminal; an application of the npm package
// "smpp" submits to the incoming connector, and node-pdu reads every PDU
// the modem is given. What the modem's store holds (SMS-DELIVER PDUs built
// by node-pdu) reaches the application. A +CMS ERROR makes quzd try the
// message again, and a SIGKILL loses none of the messages still queued.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_modem.h"
#include "gsm_pdu_peer.h"
#include "node_peer.h"
#include "ports.h"
#include "smpp_sample.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
const auto &read_file = quztest::read_text;
const auto &field = quztest::json_field;

void replace(std::string &text, const std::string &from, const std::string &to)
{
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The lines of out whose "type" is type.
std::vector<std::string> events(const std::string &out, const std::string &type)
{
  std::vector<std::string> found;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos)
      end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.find("\"type\":\"" + type + "\"") != std::string::npos)
      found.push_back(line);
    start = end + 1;
  }
  return found;
}

// SMS texts in this file are Latin-1 for the application and UTF-8 as
// node-pdu reads them.
std::string utf8(const std::string &latin1)
{
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += (char)c;
    } else {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class GsmThroughQuzd : public ::testing::Test {
protected:
  std::string dir;
  int key = 0;
  int appsport = 0;
  quztest::FakeModem modem;
  quztest::Background server;

  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_gsm_e2e_XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/log");
    for (const char *name : {"routing", "users", "retryscheme"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/gsm/" + name, dir + "/" + name);
    key = 0x53000000 + ((getpid() & 0xffff) << 8);
    // The modem is a pseudo-terminal slave, "/dev/pts/N": its lock file is
    // "LCK..pts/N" in the system's lock directory.
    std::error_code ec;
    fs::create_directories("/var/lock/LCK..pts", ec);
    ASSERT_TRUE(fs::is_directory("/var/lock/LCK..pts")) << "cannot make /var/lock/LCK..pts: " << ec.message();
    ASSERT_FALSE(modem.slave_path().empty());
    appsport = quztest::free_port();
  }
  void TearDown() override
  {
    if (server.pid() > 0) {
      quzd({"--stop"});
      server.stop();
    }
    remove_segment();
    fs::remove_all(dir);
  }

  void remove_segment()
  {
    int id = shmget(key, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
  }

  /* The sample with its key, port and modem moved, polling every second,
   * retrying after a second and with a service-centre address; with
   * tcp_port, the modem is reached over TCP on that port instead. */
  void configure(int tcp_port = 0)
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/gsm/server.cfg");
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    replace(cfg, "SHMKEY=0x51a5e1d5", std::string("SHMKEY=") + k);
    replace(cfg, "ADDRESS=127.0.0.1:2777", "ADDRESS=127.0.0.1:" + std::to_string(appsport));
    if (tcp_port > 0)
      replace(cfg, "MODEM=ttyUSB0", "ADDRESS=127.0.0.1:" + std::to_string(tcp_port));
    else
      replace(cfg, "MODEM=ttyUSB0", "MODEM=" + modem.device_name());
    replace(cfg, "POLLRECEIVE=10", "POLLRECEIVE=1");
    replace(cfg, "RETRYTIME=30", "RETRYTIME=1");
    replace(cfg, "# SCAADDR=46708000000\n# SCAADDRTON=1\n# SCAADDRNPI=1",
            "SCAADDR=49123456789\nSCAADDRTON=1\nSCAADDRNPI=1");
    std::ofstream(dir + "/server.cfg") << cfg;
    std::string scheme = read_file(dir + "/retryscheme");
    replace(scheme, "1 13 30 3 60 30 1", "1 13 1 3 60 1 1");
    std::ofstream(dir + "/retryscheme") << scheme;
  }

  quztest::ProcResult quzd(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv, "", 120);
  }

  void start()
  {
    ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
    ASSERT_TRUE(quztest::wait_for([&] { return read_file(dir + "/log/general").find("quzd started") !=
                                               std::string::npos; },
                                  60s))
        << read_file(dir + "/log/general");
  }

  quztest::ProcResult app(const std::string &submit, int wait, int timeout = 90)
  {
    std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "gsm_e2e.js");
    return quztest::run_process({"node", js, "--port", std::to_string(appsport), "--user", "app1", "--password",
                                 "secret1", "--submit", submit, "--wait", std::to_string(wait), "--timeout",
                                 std::to_string(timeout)},
                                "", timeout + 30);
  }

  std::string logs() { return read_file(dir + "/log/general") + read_file(dir + "/log/connector.modem"); }
};

TEST_F(GsmThroughQuzd, TheSampleConfigurationIsAccepted)
{
  std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/gsm/server.cfg");
  std::ofstream(dir + "/server.cfg") << cfg;
  quztest::ProcResult r = quzd({"--verify"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

// Both ways: the application's messages (GSM text, Latin-1 text and a
// three-part text) reach the modem as PDUs node-pdu reads back unchanged,
// behind the 11-digit service centre, with AT+CMGS counting the TPDU
// alone; the modem's messages (an alphanumeric sender, a three-part
// message) reach the application; stored outgoing messages and an
// undecodable PDU are deleted.
TEST_F(GsmThroughQuzd, MessagesBothWays)
{
  std::string longtext;
  for (int i = 0; i < 40; i++)
    longtext += "line " + std::to_string(i) + ", ";
  ASSERT_GT(longtext.size(), 2 * 153u);
  ASSERT_LE(longtext.size(), 3 * 153u);
  std::vector<std::string> named = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "Quz Info", "Your code is 1234");
  std::vector<std::string> parts = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "+4912345678", longtext);
  ASSERT_EQ(named.size(), 1u);
  ASSERT_EQ(parts.size(), 3u);
  modem.store(1, 0, named[0]);
  modem.store(2, 2, named[0]);
  modem.store(3, 3, named[0]);
  modem.store(4, 0, "00FF");
  for (int i = 0; i < 3; i++)
    modem.store(5 + i, 1, parts[(size_t)i]);
  configure();
  start();

  const std::string latin1 = "Gr\xFC\xDF" "e \xE0 tous";
  std::string submit = "[{\"to\":\"4912345678\",\"text\":\"hello world\",\"coding\":\"default\"},"
                       "{\"to\":\"4912345678\",\"text\":\"Gr\\u00fc\\u00dfe \\u00e0 tous\",\"coding\":\"latin1\"},"
                       "{\"to\":\"4912345678\",\"text\":\"" + longtext + "\",\"coding\":\"payload\"}]";
  quztest::ProcResult r = app(submit, 4);
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err << logs();
  EXPECT_EQ(events(r.out, "submit_sm_resp").size(), 3u) << r.out;
  for (const std::string &e : events(r.out, "submit_sm_resp"))
    EXPECT_NE(e.find("\"status\":0"), std::string::npos) << e;

  // What the application got from the modem.
  std::vector<std::string> got = events(r.out, "deliver_sm");
  ASSERT_EQ(got.size(), 4u) << r.out << logs();
  std::string joined;
  std::set<std::string> headers;
  bool named_seen = false;
  for (const std::string &e : got) {
    if (e.find("\"source\":\"Quz Info\"") != std::string::npos) {
      named_seen = true;
      EXPECT_NE(e.find("\"text\":\"Your code is 1234\""), std::string::npos) << e;
      continue;
    }
    EXPECT_NE(e.find("\"source\":\"4912345678\""), std::string::npos) << e;
    // Each part keeps its concatenation: part n of 3, one reference for
    // all. node-pdu draws a 16-bit reference; one that fits in an octet
    // is written back with the 8-bit element, as quzd writes every such
    // reference, so both forms are read here as reference and part.
    size_t u = e.find("\"udh\":\"");
    ASSERT_NE(u, std::string::npos) << e;
    std::string udh = e.substr(u + 7, e.find('"', u + 7) - u - 7);
    if (udh.compare(0, 4, "0003") == 0 && udh.size() == 10)
      udh = "080400" + udh.substr(4);
    ASSERT_EQ(udh.size(), 12u) << e;
    headers.insert(udh);
    size_t t = e.find("\"text\":\"");
    ASSERT_NE(t, std::string::npos);
    joined += e.substr(t + 8, e.find("\"", t + 8) - t - 8);
  }
  EXPECT_TRUE(named_seen) << r.out;
  EXPECT_EQ(joined, longtext);
  ASSERT_EQ(headers.size(), 3u) << r.out;
  std::string ref = headers.begin()->substr(4, 4);
  int seq = 1;
  for (const std::string &h : headers)
    EXPECT_EQ(h, "0804" + ref + "030" + std::to_string(seq++)) << r.out;

  // What the modem got from the application: five PDUs.
  ASSERT_TRUE(modem.wait_sent(5, 60s)) << logs();
  std::vector<std::string> pdus;
  for (const auto &s : modem.sent()) {
    EXPECT_EQ(s.pdu.compare(0, 16, "07919421436587F9"), 0) << s.pdu;
    EXPECT_EQ(s.length * 2, (int)s.pdu.size() - 16) << s.pdu;
    pdus.push_back(s.pdu);
  }
  std::vector<quztest::PduInfo> read = quztest::node_pdu_parse(QUZ_SOURCE_DIR, pdus);
  ASSERT_EQ(read.size(), 5u);
  std::multiset<std::string> texts;
  std::string parts_text;
  std::set<int> refs;
  for (const auto &p : read) {
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.kind, "submit");
    EXPECT_EQ(p.address, "4912345678");
    EXPECT_EQ(p.sca, "49123456789");
    if (p.segments == 3) {
      refs.insert(p.concat_ref);
      parts_text += p.text;
    } else {
      texts.insert(p.text);
    }
  }
  EXPECT_EQ(texts, (std::multiset<std::string>{"hello world", utf8(latin1)}));
  EXPECT_EQ(refs.size(), 1u) << "one reference for the three parts";
  EXPECT_EQ(parts_text, longtext);

  // Everything listed was settled: nothing is left in the store.
  EXPECT_TRUE(modem.wait_stored({}, 30s)) << logs();
}

// A message the modem holds in the GSM alphabet ("@" is code 0, "£" 1,
// "$" 2, "_" 17, "{" and "}" escapes) reaches the application as the text
// it is, on a serial line and behind a terminal server alike; node-pdu
// wrote the PDU.
TEST_F(GsmThroughQuzd, GsmTextReachesTheApplicationAsText)
{
  const std::string latin1 = "@ \xA3 $ _ {}";
  std::vector<std::string> pdus = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "+4912345678", utf8(latin1));
  ASSERT_EQ(pdus.size(), 1u);
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "serial");
    std::unique_ptr<quztest::FakeModem> behind_tcp;
    quztest::FakeModem *m = &modem;
    if (tcp) {
      quzd({"--stop"});
      server.stop();
      remove_segment();
      fs::remove(dir + "/log/general"); // start() waits for a new "quzd started"
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/gsm/retryscheme", dir + "/retryscheme",
                    fs::copy_options::overwrite_existing);
      behind_tcp = std::make_unique<quztest::FakeModem>(quztest::FakeModem::Tcp{});
      ASSERT_GT(behind_tcp->port(), 0);
      m = behind_tcp.get();
    }
    m->store(1, 0, pdus[0]);
    configure(tcp ? m->port() : 0);
    start();
    quztest::ProcResult r = app("[]", 1);
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err << logs();
    std::vector<std::string> got = events(r.out, "deliver_sm");
    ASSERT_EQ(got.size(), 1u) << r.out << logs();
    // The application reads the text bytes as Latin-1 (ISO-8859-1 is
    // what quzd gives a text coding on SMPP), not GSM codes.
    EXPECT_EQ(field(got[0], "deliver_sm", "text"), utf8(latin1)) << got[0];
    EXPECT_TRUE(m->wait_stored({}, 30s)) << logs();
  }
}

// The modem refuses the first PDU with +CMS ERROR: quzd sends it again.
TEST_F(GsmThroughQuzd, CmsErrorRetriesTheMessage)
{
  modem.fail_sends(1, "+CMS ERROR: 500");
  configure();
  start();
  quztest::ProcResult r =
      app("[{\"to\":\"4912345678\",\"text\":\"try again\",\"coding\":\"default\"}]", 0);
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
  ASSERT_TRUE(modem.wait_sent(2, 60s)) << logs();
  auto sent = modem.sent();
  EXPECT_EQ(sent[0].pdu, sent[1].pdu);
  std::vector<quztest::PduInfo> read = quztest::node_pdu_parse(QUZ_SOURCE_DIR, {sent[1].pdu});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].text, "try again");
  // quzd flushes its logs about once a second.
  EXPECT_TRUE(quztest::wait_for([&] { return logs().find("modem error: `+CMS ERROR: 500'") != std::string::npos; },
                                60s))
      << logs();
}

// Messages queued while the modem refuses to send survive a SIGKILL of
// quzd and go out after the restart.
TEST_F(GsmThroughQuzd, KillLosesNoQueuedMessage)
{
  modem.on("AT+CMGS", "\r\nERROR\r\n");
  configure();
  start();
  quztest::ProcResult r = app("[{\"to\":\"4912345678\",\"text\":\"k1\",\"coding\":\"default\"},"
                              "{\"to\":\"4912345678\",\"text\":\"k2\",\"coding\":\"default\"},"
                              "{\"to\":\"4912345678\",\"text\":\"k3\",\"coding\":\"default\"}]",
                              0);
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  ASSERT_EQ(events(r.out, "submit_sm_resp").size(), 3u) << r.out;
  // quzd has tried to send: the messages are queued, not lost in flight.
  ASSERT_TRUE(modem.wait_command("AT+CMGS", 30s)) << logs();
  ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
  server.wait_exit(30);
  remove_segment();

  modem.off("AT+CMGS");
  start();
  ASSERT_TRUE(quztest::wait_for([&] { return modem.sent().size() >= 3; }, 60s)) << logs();
  std::vector<std::string> pdus;
  for (const auto &s : modem.sent())
    pdus.push_back(s.pdu);
  std::set<std::string> texts;
  for (const auto &p : quztest::node_pdu_parse(QUZ_SOURCE_DIR, pdus))
    texts.insert(p.text);
  EXPECT_EQ(texts, (std::set<std::string>{"k1", "k2", "k3"}));
}

} // namespace
