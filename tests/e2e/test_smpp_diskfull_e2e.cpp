// A full disk under quzd, and space coming back while it runs. The stores
// live on a small tmpfs mounted in a mount namespace of their own (the
// test runs as root, as CI does); the npm package "smpp" plays the
// application and, later, the message centre. While the disk is full,
// submissions are refused (0x14); once space is freed, the server takes
// submissions again and delivers what it had acknowledged without a
// restart, each message once, also across a restart; the failures of
// the full disk are logged a few times, not once per attempt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"

namespace {

using quztest::free_port;
using quztest::json_field;
using quztest::json_value;

std::string script() { return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js"); }

/* Submits count messages with the texts prefix0001..., window at a time;
 * the run's output. */
std::string submit(int port, const std::string &prefix, int count, int window = 1)
{
  quztest::ProcResult r = quztest::run_process({"node", script(), "bulk", "--port", std::to_string(port), "--user",
                                                "app1", "--password", "secret1", "--count", std::to_string(count),
                                                "--window", std::to_string(window), "--prefix", prefix, "--timeout", "100"},
                                               "", 120);
  return r.out + r.err;
}

/* Fills the file system of path with one file; false when nothing could
 * be written. */
bool fill(const std::string &path)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return false;
  std::vector<char> block(1 << 16, 'x');
  long total = 0;
  for (;;) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n <= 0)
      break;
    total += n;
  }
  // The last partial blocks of the file system.
  for (;;) {
    if (write(fd, block.data(), 512) <= 0)
      break;
  }
  close(fd);
  return total > 0;
}

int count_of(const std::string &text, const std::string &what)
{
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

// Parameter: the centre is there from the start, holding its answers to
// the last ten messages until the disk is full (so the records of those
// messages cannot be deleted when the answers come); otherwise it comes
// once space is back (so the messages go back to their queue, and are
// stored again, while the disk is full). Second parameter: the stores'
// back end, LevelDB or Tokyo Cabinet files (each fails writes in its own
// way once the disk is full, and both must recover).
class SmppDiskFull : public ::testing::TestWithParam<std::tuple<bool, std::string>> {};

TEST_P(SmppDiskFull, StoreRecoversWhenSpaceReturns)
{
  const bool centre_first = std::get<0>(GetParam());
  const std::string &backend = std::get<1>(GetParam());
  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  const std::string spool = sample.dir() + "/spool";
  ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
  // The namespace lives as long as this holder; quzd runs in it (twice).
  // Tokyo Cabinet's files start larger (their bucket arrays).
  const std::string size = backend == "TC" ? "256m" : "64m";
  quztest::Background holder;
  ASSERT_TRUE(holder.start({"unshare", "--mount", "sh", "-c",
                            "mount -t tmpfs -o size=" + size + " tmpfs '" + spool +
                                "' && echo mounted && exec sleep 900"}));
  ASSERT_EQ(holder.read_line(30), "mounted") << "unshare or mount failed: the test needs root";
  const std::string inside = "/proc/" + std::to_string(holder.pid()) + "/root" + spool;
  sample.set_launcher({"nsenter", "--mount", "--target", std::to_string(holder.pid())});

  int appsport = free_port(), smscport = free_port();
  sample.configure(appsport, smscport);
  sample.edit("server.cfg", "LOGLEVEL=INFO\n", "LOGLEVEL=INFO\nSPOOLDIR=" + spool + "\nBACKEND=" + backend + "\n");
  sample.edit("server.cfg", "IDLETIMEOUT=300\n", "IDLETIMEOUT=300\nRETRYTIME=1\nMAXFAILEDCONNECTS=100\n");
  ASSERT_TRUE(sample.start()) << sample.log();
  quztest::Background smsc;
  auto start_centre = [&](const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {"node", script(), "smsc", "--port", std::to_string(smscport), "--timeout",
                                     "250"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return smsc.start(argv);
  };
  std::map<std::string, int> arrived;
  int held = 0;
  auto collect_until = [&](auto done) {
    while (!done()) {
      std::string line = smsc.read_line(60);
      if (line.empty())
        return false;
      if (line.find("\"type\":\"submit_sm\"") != std::string::npos)
        arrived[json_value(line, "text")]++;
      held += line.find("\"type\":\"held\"") != std::string::npos;
    }
    return true;
  };
  if (centre_first) {
    ASSERT_TRUE(start_centre({"--hold-after", "10"}));
  }

  std::string before = submit(appsport, "a", 20);
  ASSERT_EQ(json_field(before, "bulk_done", "ok"), "20") << before << sample.log();
  if (centre_first) {
    ASSERT_TRUE(collect_until([&] { return held == 10; })) << sample.log();
  }

  // The disk fills up: submissions are refused as the store cannot keep
  // them, also those that arrive together and are stored together.
  ASSERT_TRUE(fill(inside + "/filler"));
  if (centre_first) {
    ASSERT_EQ(kill(smsc.pid(), SIGUSR2), 0);
  }
  std::string full = submit(appsport, "f", 30, 10);
  ASSERT_EQ(json_field(full, "bulk_done", "answered"), "30") << full << sample.log();
  EXPECT_NE(json_field(full, "bulk_done", "ok"), "30") << full;
  EXPECT_EQ(json_field(full, "submit_sm_resp", "status"), "20") << full;
  std::string wanted_extra;
  std::map<std::string, bool> refused;
  {
    std::istringstream in(full);
    for (std::string line; std::getline(in, line);)
      if (line.find("\"type\":\"submit_sm_resp\"") != std::string::npos)
        refused[json_value(line, "text")] = true;
  }

  // Space comes back: the server takes submissions again by itself (its
  // store is opened again at a write at most a second after the last
  // attempt, so the first submissions may still be refused).
  ASSERT_EQ(unlink((inside + "/filler").c_str()), 0);
  bool taken = false;
  for (int i = 1; i <= 60 && !taken; i++) {
    char prefix[8];
    snprintf(prefix, sizeof prefix, "w%02d-", i);
    std::string one = submit(appsport, prefix, 1);
    taken = json_field(one, "bulk_done", "ok") == "1";
    if (taken)
      wanted_extra = std::string(prefix) + "0001";
  }
  ASSERT_TRUE(taken) << sample.log();
  std::string after = submit(appsport, "b", 10);
  ASSERT_EQ(json_field(after, "bulk_done", "ok"), "10") << after << sample.log();

  // Everything acknowledged is delivered, once.
  if (!centre_first) {
    ASSERT_TRUE(start_centre({}));
  }
  std::vector<std::string> wanted;
  for (int i = 1; i <= 20; i++) {
    char t[16];
    snprintf(t, sizeof t, "a%04d", i);
    wanted.push_back(t);
    snprintf(t, sizeof t, "b%04d", i);
    if (i <= 10)
      wanted.push_back(t);
  }
  for (int i = 1; i <= 30; i++) {
    char t[16];
    snprintf(t, sizeof t, "f%04d", i);
    if (!refused[t])
      wanted.push_back(t);
  }
  wanted.push_back(wanted_extra);
  auto all_there = [&] {
    for (const std::string &t : wanted)
      if (arrived[t] == 0)
        return false;
    return true;
  };
  EXPECT_TRUE(collect_until(all_there)) << sample.log();
  for (const std::string &t : wanted)
    EXPECT_EQ(arrived[t], 1) << t;
  // What was refused is not delivered.
  for (const auto &[text, was_refused] : refused) {
    if (was_refused) {
      EXPECT_EQ(arrived.count(text), 0u) << text;
    }
  }

  // After a restart nothing that was delivered comes again: the last
  // submission arrives after whatever the store still held.
  sample.stop();
  ASSERT_TRUE(sample.start()) << sample.log();
  std::string last = submit(appsport, "z", 1);
  ASSERT_EQ(json_field(last, "bulk_done", "ok"), "1") << last;
  EXPECT_TRUE(collect_until([&] { return arrived["z0001"] > 0; })) << sample.log();
  std::string twice;
  for (const auto &[text, n] : arrived)
    if (n != 1)
      twice += " " + text + "x" + std::to_string(n);
  EXPECT_EQ(twice, "") << sample.log().substr(0, 6000);
  sample.stop();

  // A few lines per failing store, not one per failed write.
  std::string log = sample.log();
  EXPECT_LT(count_of(log, " ERROR "), 40) << log.substr(0, 6000);
}

INSTANTIATE_TEST_SUITE_P(Centre, SmppDiskFull,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("LEVELDB", "TC")),
                         [](const ::testing::TestParamInfo<std::tuple<bool, std::string>> &info) {
                           return std::string(std::get<0>(info.param) ? "ThereFromTheStart" : "ComesAfterwards") +
                                  (std::get<1>(info.param) == "TC" ? "Tc" : "LevelDb");
                         });

} // namespace
