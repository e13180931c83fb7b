// The log and test tools as programs: quzpdu and quzlfa on PDU logs written
// in the connector engine's line format (across rotations), quzsink driven
// by real peers (the npm "smpp" client and swaks).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_peer.h"
#include "ports.h"

namespace fs = std::filesystem;

namespace {

using quztest::free_port;

// The default status of -1 also stands for a program killed by a signal, so a check against 0 or 1
// fails for a crash as well as for a wrong exit status.
struct Result {
  std::string out;
  std::string err;
  int status = -1; // exit status, or -1 when the program did not exit normally
};

// Drains both pipes of a child until they close.
void drain(int outfd, int errfd, std::string *out, std::string *err)
{
  // Both pipes are watched together. Reading one to its end before the other could hang: a child
  // that fills the unread pipe stops in its write and never closes the first one.
  struct pollfd p[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // There is no time limit here, so the wait lasts as long as some process holds a write end of
    // either pipe.
    if (poll(p, 2, -1) < 0)
      break;
    for (int i = 0; i < 2; i++) {
      // POLLHUP has to count as readiness: once the writer is gone and the pipe is empty, poll can
      // report it without POLLIN. Skipping it would leave the end of file unread and make the loop
      // spin.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      ssize_t n = read(p[i].fd, buf, sizeof(buf));
      // A read of 0 is the end of that stream. The descriptor is closed here, and -1 in its place
      // makes poll ignore the entry from then on, while the other pipe is still read.
      if (n <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        open--;
      } else {
        (i == 0 ? out : err)->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

// A running program with its output pipes.
struct Child {
  // A pid of -1 means that there is no process to signal or wait for; Sink relies on this in its
  // destructor. The two descriptors are the parent's read ends and are closed by drain().
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the program and returns at once, with its output still in the pipes. The caller has to
// hand the Child to finish() exactly once, which closes the pipes and reaps the process. Entries
// of env are added to the inherited environment, and an empty cwd keeps the current directory.
Child spawn(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env = {}, const std::string &cwd = "")
{
  int o[2], e[2];
  if (pipe(o) != 0 || pipe(e) != 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    // After the copies to 1 and 2 the original pipe descriptors are closed, so that the child
    // keeps one write end for each stream. The parent then sees the end of file as soon as the
    // child's own output is closed.
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    close(o[1]);
    close(e[1]);
    // Standard input is empty, so a program that reads it gets the end of file at once and does
    // not wait on the terminal of the test run.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The child leaves with _exit, not exit, so that it neither runs the test program's exit
    // handlers nor flushes output buffers copied by fork. The codes 126 and 127 follow the shell's
    // use for a command that can not be run and one that is not found.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      _exit(126);
    // putenv keeps the pointer it is given, hence the strdup. A name that is already set is
    // replaced, so of two entries with the same name the later one wins.
    for (const auto &kv : env)
      putenv(strdup(kv.c_str()));
    // The pointers refer into program and args, which stay alive until exec replaces the process
    // image. The list has to end with a null pointer.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // A name without a slash is looked up in PATH, which is how "node", "swaks" and "timeout" are
    // found; the tested programs are given by their macros.
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent has to give up its copies of the write ends. While it held them, drain() would wait
  // for an end of file that could not come.
  close(o[1]);
  close(e[1]);
  return {pid, o[0], e[0]};
}

// Collects all output first and waits for the process afterwards. The other order could hang, as a
// child with more output than a pipe holds does not exit until somebody reads it.
Result finish(Child c)
{
  Result r;
  drain(c.out, c.err, &r.out, &r.err);
  int status = 0;
  waitpid(c.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Result run(const std::string &program, const std::vector<std::string> &args,
           const std::vector<std::string> &env = {}, const std::string &cwd = "")
{
  return finish(spawn(program, args, env, cwd));
}

bool contains(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> v;
  std::istringstream in(text);
  // A newline at the end of the text does not add an empty line: "a\nb\n" gives two entries, and
  // so does "a\nb".
  for (std::string l; std::getline(in, l);)
    v.push_back(l);
  return v;
}

// A temporary install directory with a log directory.
class TempInstall {
public:
  TempInstall()
  {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/quz_tools_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/log");
  }
  // The directory goes away with the object, so a program that uses it has to be finished before
  // the TempInstall leaves its scope.
  ~TempInstall() { fs::remove_all(dir_); }
  const std::string &dir() const { return dir_; }
  std::string log(const std::string &name) const { return dir_ + "/log/" + name; }
  // Writes a log file with the given age in seconds (older files are read
  // first when several logs are given).
  void write(const std::string &name, const std::string &text, int age = 0) const
  {
    // An absolute name is used as it stands; other names are placed in the log directory.
    std::string path = name[0] == '/' ? name : log(name);
    // The temporary stream is flushed and closed at the end of this statement. That has to happen
    // before the time is set below, since a later write would move the modification time back to
    // now.
    std::ofstream(path) << text;
    auto t = std::chrono::system_clock::now() - std::chrono::seconds(age);
    struct timespec ts[2];
    // Times are cut to whole seconds, so ages have to differ by at least a second to give files a
    // certain order. With an age of 300 the file looks five minutes old.
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  // TZ=UTC keeps the time zone of the machine out of the programs' results, so that expected texts
  // with an hour in them hold everywhere.
  std::vector<std::string> env() const { return {"QUZDIR=" + dir_, "TZ=UTC"}; }

private:
  std::string dir_;
};

// One PDU log line in the connector engine's frame: time stamp with
// microseconds, the level name padded to 9, "(connector,instance)", text.
std::string pdu(const std::string &when, const std::string &conn, int instance, const std::string &text)
{
  // "INFO" and its five blanks make up the 9 columns of the level. The newline is part of the
  // result, so lines can be joined with + both to build a log and to build the output expected
  // from it.
  return when + " INFO     (" + conn + "," + std::to_string(instance) + ") " + text + "\n";
}

// An SMPP operation line as the SMPP driver writes it.
std::string smpp_op(const std::string &when, int instance, const char *rw, unsigned code, const std::string &name,
                    const std::string &fields)
{
  // The operation is printed with eight hex digits, so 4 becomes 0x00000004. In SMPP a response
  // has the code of its request with the top bit set: 0x80000004 answers 4.
  char op[32];
  snprintf(op, sizeof(op), "0x%08x", code);
  return pdu(when, "smsc1", instance, std::string(rw) + " op:" + op + " (" + name + ") " + fields);
}

// "2024-03-01 12:MM:SS.uuuuuu" from a second count and microseconds.
std::string at(int day, int hour, long secs, long usecs)
{
  // Minutes and seconds come from secs within the hour: 1190 gives 19:50. Nothing is carried into
  // the hour, and usecs has to be below 1000000, so callers move whole seconds into secs
  // themselves.
  char buf[64];
  snprintf(buf, sizeof(buf), "2024-03-%02d %02d:%02ld:%02ld.%06ld", day, hour, secs / 60 % 60, secs % 60, usecs);
  return buf;
}

/* ---- quzpdu ---- */

class Quzpdu : public ::testing::Test {
protected:
  // gtest builds a new fixture for each test, so every test starts with an empty log directory of
  // its own.
  Result quzpdu(const std::vector<std::string> &args) { return run(QUZPDU_BINARY, args, inst_.env()); }
  TempInstall inst_;
};

TEST_F(Quzpdu, UsageWithoutArgumentsIsAnError)
{
  // The same text is expected on different streams: on standard error with status 1 when the
  // arguments are missing, on standard output with status 0 for --help.
  const std::string usage = "usage: quzpdu [-c/--client username] [-n/--suffix max_suffix_no] { -f/--file "
                            "pdu.file OR connector_name }\n";
  Result r = quzpdu({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage);
  // Asked for, the usage is the answer.
  Result help = quzpdu({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(help.err, "");
}

TEST_F(Quzpdu, SessionsOfOneClientAcrossRotations)
{
  // A connection line carries no client name. It still belongs to the output for acme, so it can
  // be printed only once the bind of the same instance has told whose session it is.
  const std::string conn0 = pdu("2024-03-01 11:59:59.000001", "smsc1", 0,
                                "Incoming connection from 127.0.0.1:40000 accepted, handled by thread 00112233");
  const std::string bind0 = smpp_op("2024-03-01 12:00:00.000001", 0, "Read", 9, "BIND_TRANSCEIVER",
                                    "status:0 trn:1 SYSTEMID:acme");
  // The response names another SYSTEMID than the request, yet the session stays with acme: the
  // name in the bind request decides.
  const std::string bindr0 = smpp_op("2024-03-01 12:00:00.100000", 0, "Write", 0x80000009,
                                     "BIND_TRANSCEIVER_RESP", "status:0 trn:1 SYSTEMID:quz");
  const std::string conn1 = pdu("2024-03-01 12:00:01.000000", "smsc1", 1,
                                "Incoming connection from 127.0.0.1:40001 accepted");
  // "acme2" begins with "acme", so a match on the start of the name would mix the two clients'
  // sessions.
  const std::string bind1 = smpp_op("2024-03-01 12:00:01.100000", 1, "Read", 2, "BIND_TRANSMITTER",
                                    "status:0 trn:1 SYSTEMID:acme2");
  // This line names only the instance and is written to a later file than the bind. It is found
  // for acme only if the owner of instance 0 is remembered from one file to the next.
  const std::string sub0 = smpp_op("2024-03-01 12:00:02.000000", 0, "Read", 4, "SUBMIT_SM", "status:0 trn:2");
  const std::string sub1 = smpp_op("2024-03-01 12:00:02.100000", 1, "Read", 4, "SUBMIT_SM", "status:0 trn:2");
  // An operation with nothing after its name, and the outgoing connection below, are expected in
  // none of the results.
  const std::string noflds = pdu("2024-03-01 12:00:02.200000", "smsc1", 0, "Write op:0x80000004 (SUBMIT_SM_RESP)");
  const std::string out0 = pdu("2024-03-01 12:00:02.300000", "smsc1", 0, "Connected to 10.0.0.1:2775");
  const std::string disc0 = pdu("2024-03-01 12:00:03.000000", "smsc1", 0, "Disconnected from 127.0.0.1:40000");
  const std::string disc1 = pdu("2024-03-01 12:00:03.100000", "smsc1", 1, "Disconnected from 127.0.0.1:40001");
  // The generations are 3, 1 and the base file, with no 2 between them, so a gap in the numbers
  // must not end the search. The ages fall in the same order, oldest first.
  inst_.write("pdu.smsc1.3", conn0 + bind0 + bindr0, 300);
  inst_.write("pdu.smsc1.1", conn1 + bind1 + sub0, 200);
  inst_.write("pdu.smsc1", sub1 + noflds + out0 + disc0 + disc1, 100);
  inst_.write("pdu.smsc10", sub1); // another connector's log is not read

  // Instance 0 gives five lines here: its connection, both bind lines, the submit from the second
  // file and the disconnect from the third.
  Result acme = quzpdu({"-c", "acme", "smsc1"});
  EXPECT_EQ(acme.status, 0);
  EXPECT_EQ(acme.out, conn0 + bind0 + bindr0 + sub0 + disc0);

  Result other = quzpdu({"--client", "acme2", "smsc1"});
  EXPECT_EQ(other.out, conn1 + bind1 + sub1 + disc1);

  // Without a client: every operation with fields and every disconnect,
  // never a connection line.
  Result all = quzpdu({"smsc1"});
  EXPECT_EQ(all.out, bind0 + bindr0 + bind1 + sub0 + sub1 + disc0 + disc1);

  Result nobody = quzpdu({"-c", "nobody", "smsc1"});
  EXPECT_EQ(nobody.out, "");

  // -n 1 leaves the oldest generation out.
  Result recent = quzpdu({"-n", "1", "smsc1"});
  // With the limit at 1, pdu.smsc1.3 is skipped and the output starts with bind1. The connection
  // line before it is missing because no client was asked for.
  EXPECT_EQ(recent.out, bind1 + sub0 + sub1 + disc0 + disc1);
}

TEST_F(Quzpdu, RotationNumberInForceWhenTheFileIsNamed)
{
  std::string a = inst_.dir() + "/a";
  std::string l3 = smpp_op("2024-03-01 10:00:00.000000", 0, "Read", 4, "SUBMIT_SM", "trn:3");
  std::string l2 = smpp_op("2024-03-01 10:00:01.000000", 0, "Read", 4, "SUBMIT_SM", "trn:2");
  std::string l0 = smpp_op("2024-03-01 10:00:02.000000", 0, "Read", 4, "SUBMIT_SM", "trn:0");
  inst_.write(a + ".3", l3);
  inst_.write(a + ".2", l2);
  inst_.write(a, l0);
  // Here -n comes after -f and no longer affects the file already named, so generation 3 is read
  // too. In the next call the limit of 2 is set first and l3 drops out.
  EXPECT_EQ(quzpdu({"-f", a, "-n", "2"}).out, l3 + l2 + l0);
  EXPECT_EQ(quzpdu({"-n", "2", "-f", a}).out, l2 + l0);
  EXPECT_EQ(quzpdu({"-n", "0", "-f", a}).out, l0);
}

TEST_F(Quzpdu, DamagedLineEndsItsLogOnly)
{
  std::string a = inst_.dir() + "/a", b = inst_.dir() + "/b";
  std::string l1 = smpp_op("2024-03-01 10:00:00.000000", 0, "Read", 4, "SUBMIT_SM", "trn:1");
  std::string l2 = smpp_op("2024-03-01 10:00:01.000000", 0, "Read", 4, "SUBMIT_SM", "trn:2");
  // The damaged line stands between l1 and l2, so a reader that went on after it would print l2
  // twice, once from each log. One l2 in the result shows that the rest of this log was dropped
  // and the other log was still read.
  inst_.write(a, l1 + "2024-03-01 10:00:00.5 garbage\n" + l2, 20);
  inst_.write(b, l2, 10);
  // The logs are named newest first on the command line, but l1 from the older one is expected
  // first: the ages of 20 and 10 seconds set the order.
  EXPECT_EQ(quzpdu({"-n", "0", "-f", b, "-f", a}).out, l1 + l2);
}

TEST_F(Quzpdu, LargeInstanceNumbersAreHandledOrRefused)
{
  std::string a = inst_.dir() + "/a";
  // Instance 1500 has to work like a small one: its connection line and its bind are both expected
  // in the output.
  std::string c = pdu("2024-03-01 10:00:00.000000", "smsc1", 1500, "Incoming connection from 127.0.0.1:1 x");
  std::string b = smpp_op("2024-03-01 10:00:01.000000", 1500, "Read", 9, "BIND_TRANSCEIVER", "trn:1 SYSTEMID:acme");
  std::string huge = smpp_op("2024-03-01 10:00:02.000000", 0, "Read", 4, "SUBMIT_SM", "trn:5");
  // Only the 0 between the comma and the closing bracket is replaced. The new number has 21 digits
  // and is larger than 64 bits can hold, so the line keeps its form but its instance can not be
  // stored.
  huge.replace(huge.find(",0)") + 1, 1, "123456789012345678901");
  std::string after = smpp_op("2024-03-01 10:00:03.000000", 1500, "Read", 4, "SUBMIT_SM", "trn:2");
  inst_.write(a, c + b + huge + after);
  Result r = quzpdu({"-c", "acme", "-n", "0", "-f", a});
  // The last line belongs to acme's session and would match, but it follows the refused line and
  // so is not printed.
  EXPECT_EQ(r.out, c + b);
  EXPECT_TRUE(contains(r.err, "out of range")) << r.err;
}

/* ---- quzlfa ---- */

class Quzlfa : public ::testing::Test {
protected:
  Result quzlfa(const std::vector<std::string> &args) { return run(QUZLFA_BINARY, args, inst_.env()); }
  TempInstall inst_;
};

// Three pairs are split over two files. Their latencies follow from the time stamps: 0.350000 -
// 0.100000 is 250000 us for trn 7, and 1.000005 - 1.000000 is 5 us for trn 9.
TEST_F(Quzlfa, PairsARequestWithItsResponseInALaterFile)
{
  // The written request waits in pdu.smsc1.1; the read response is in the
  // newer base file. Read and Write exchanged make an incoming pair.
  inst_.write("pdu.smsc1.1",
              smpp_op("2024-03-01 12:00:00.100000", 0, "Write", 4, "SUBMIT_SM", "status:0 trn:7") +
                  smpp_op("2024-03-01 12:00:01.000000", 0, "Read", 5, "DELIVER_SM", "status:0 trn:9") +
                  smpp_op("2024-03-01 12:00:01.500000", 0, "Read", 0x15, "ENQUIRE_LINK", "status:0 trn:10"),
              100);
  inst_.write("pdu.smsc1",
              smpp_op("2024-03-01 12:00:00.350000", 0, "Read", 0x80000004, "SUBMIT_SM_RESP", "status:0 trn:7") +
                  smpp_op("2024-03-01 12:00:01.000005", 0, "Write", 0x80000005, "DELIVER_SM_RESP",
                          "status:0 trn:9") +
                  smpp_op("2024-03-01 12:00:01.600000", 0, "Write", 0x80000015, "ENQUIRE_LINK_RESP",
                          "status:0 trn:10") +
                  pdu("2024-03-01 12:00:02.000000", "smsc1", 0, "Disconnected from 127.0.0.1:40000"),
              50);
  Result r = quzlfa({});
  EXPECT_EQ(r.status, 0);
  auto lines = lines_of(r.out);
  // Taking at most six lines keeps the range valid when the output is shorter; the comparison then
  // fails and shows the output instead of reading past the end.
  std::vector<std::string> head(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 6));
  // The medians are all still -1 after so few roundtrips. The session is closed by the
  // "Disconnected" line, and with a single incoming roundtrip left, mean and right are the same 5
  // us.
  EXPECT_EQ(head, (std::vector<std::string>{
                      "process_file: " + inst_.log("pdu.smsc1"),
                      "session_update_pdu: at 2024-03-01_12:00:00 trn 7 x_n 250000 medians -1 -1 -1 -1 -1 -1",
                      "session_update_pdu: stats before 2024-03-01",
                      "session_update_pdu: at 2024-03-01_12:00:01 trn 9 x_n 5 medians -1 -1 -1 -1 -1 -1",
                      "session_close: connector smsc1 instance 0",
                      "statistics_report_latency: For all hours, a total of 1 incoming roundtrips, slow 0.000000 "
                      "really slow 0.000000 left 5 mean 5 right 5"}))
      << r.out;
  // The 250000 us of trn 7 are counted in the class with the limit 262144, which is 2 to the power
  // of 18. As the only entry it has the ratio 1.
  EXPECT_TRUE(contains(r.out, "statistics_report_latency: For all hours, a total of 1 outgoing roundtrips, slow "
                              "0.000000 really slow 0.000000 left 250000 mean 250000 right 250000\n"
                              "   Limit    Count    Ratio\n"
                              "  262144        1  1.000000\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "quz_close_sessions: closing sessions on 1 connectors\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "quz_report_connectors: Total stats for connector `smsc1'\n"
                              "Roundtrip count for hour 12: 1\n"
                              "   Limit    Count    Ratio\n"
                              "  262144        1  1.000000\n"
                              "statistics_report_latency: Total outgoing roundtrips on connector smsc1: 1"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "       6        1  1.000000\n")) << r.out; // 5 us: the class printed as 6
  // The ENQUIRE_LINK pair is complete in the log, but it is not measured and gives no line of its
  // own.
  EXPECT_FALSE(contains(r.out, "trn 10")) << r.out;
}

// A session with 120 roundtrips of about 1 ms on day 1 at 12:00, 120 of
// about 100 ms on day 2 at 12:00 and one on day 2 at 13:00.
std::string slow_hour_log()
{
  std::string text;
  int trn = 0;
  // Adds one request and its response. The numbers run on from 1 through the whole log, so a
  // response can match only its own request.
  auto pair = [&](int day, int hour, long sec, long latency_us) {
    trn++;
    long start = 100000;
    // The response time is split into whole seconds and the rest, as at() does not carry. For
    // 110000 us the end is 210000, which stays in the same second.
    long end = start + latency_us;
    text += smpp_op(at(day, hour, sec, start), 0, "Write", 4, "SUBMIT_SM", "status:0 trn:" + std::to_string(trn));
    text += smpp_op(at(day, hour, sec + end / 1000000, end % 1000000), 0, "Read", 0x80000004, "SUBMIT_SM_RESP",
                    "status:0 trn:" + std::to_string(trn));
  };
  // The pairs are 10 seconds apart, so the last one starts at 1190 seconds, or 12:19:50, and all
  // 120 stay in hour 12. Latencies go round 900, 1000 and 1100 us, and on day 2 they are a hundred
  // times as long.
  for (int i = 0; i < 120; i++)
    pair(1, 12, i * 10, 900 + 100 * (i % 3));
  for (int i = 0; i < 120; i++)
    pair(2, 12, i * 10, 90000 + 10000 * (i % 3));
  // One more roundtrip in the next hour makes 241 in total and moves the log on from the slow hour
  // 12.
  pair(2, 13, 0, 1000);
  return text;
}

TEST_F(Quzlfa, SlowHourAndTheMedianCascade)
{
  inst_.write("pdu.smsc1", slow_hour_log());
  Result r = quzlfa({"-t", "1.5", "-c", "smsc1"});
  EXPECT_TRUE(contains(r.out, "quzlfa: will use tolerance 1.50\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "quzlfa: will examine connector `smsc1'\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "statistics_flush_bucket: Criteria 2, once per 120: hour 12 entries 120 with "
                              "outgoing traffic for split_value `'\n"))
      << r.out;
  // 0.004149 is 1/241: a single roundtrip of the whole log counts as really slow.
  EXPECT_TRUE(contains(r.out, "Total outgoing roundtrips on connector smsc1: 241, slow 0.000000 really slow "
                              "0.004149"))
      << r.out;
  // Stage 3 of the cascade gets its first value with the 126th roundtrip
  // (the first only sets the level): the medians line comes just before
  // that roundtrip's own line.
  auto lines = lines_of(r.out);
  // The value -1 means that no medians line has been seen; pairs counts the roundtrip lines
  // printed so far.
  int pairs = 0, first_medians_after = -1;
  for (const auto &l : lines) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // without scanning the line.
    if (l.rfind("session_update_pdu: at ", 0) == 0)
      pairs++;
    if (l.rfind("smooth_update: medians: ", 0) == 0 && first_medians_after < 0)
      first_medians_after = pairs;
  }
  EXPECT_EQ(pairs, 241);
  // The line comes while the 126th roundtrip is handled but before that one is printed, so 125
  // roundtrip lines stand above it.
  EXPECT_EQ(first_medians_after, 125);
}

TEST_F(Quzlfa, SplitFilterAndLatenciesOutsideTheUsualRange)
{
  std::string text;
  text += smpp_op("2024-03-01 12:00:00.000000", 1500, "Write", 4, "SUBMIT_SM", "trn:1 DATACODING:8");
  text += smpp_op("2024-03-01 12:00:00.000000", 1500, "Write", 4, "SUBMIT_SM", "trn:2 DATACODING:0");
  // This request has no DATACODING at all and still passes the filter; its pair is the one
  // reported below as not counted. Only a different value, as in trn 2, shuts a request out.
  text += smpp_op("2024-03-01 12:00:00.000000", 1500, "Write", 0x103, "DATA_SM", "trn:3");
  // The response comes 50 minutes later: 3000 s or 3000000000 us, more than the 2147483647 a
  // signed 32-bit number can hold.
  text += smpp_op("2024-03-01 12:50:00.000000", 1500, "Read", 0x80000004, "SUBMIT_SM_RESP", "trn:1");
  text += smpp_op("2024-03-01 12:00:01.000000", 1500, "Read", 0x80000004, "SUBMIT_SM_RESP", "trn:2");
  // This response is stamped one second before its request. The negative latency must not reach
  // the statistics, only the count of roundtrips left out.
  text += smpp_op("2024-03-01 11:59:59.000000", 1500, "Read", 0x80000103, "DATA_SM_RESP", "trn:3");
  inst_.write("pdu.big", text);
  // The second -k has no equals sign and is refused with a message, while the filter from the
  // first one stays in force. The unknown keys are reported on standard error and the analysis
  // still runs.
  Result r = quzlfa({"-s", "op", "-k", "DATACODING=8", "-k", "bad", "-e", "ignored", "-x", inst_.log("pdu.big")});
  EXPECT_TRUE(contains(r.out, "quzlfa: will split on key `op'\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "quzlfa: the -k parameter must be 'key=value'\n")) << r.out;
  EXPECT_TRUE(contains(r.err, "quzlfa: unknown option key `e'\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "quzlfa: unknown option key `x'\n")) << r.err;
  // 3000 s does not fit 32 bits of microseconds and is still right.
  EXPECT_TRUE(contains(r.out, "trn 1 x_n 3000000000 ")) << r.out;
  EXPECT_FALSE(contains(r.out, "trn 2 ")) << r.out; // its request had another data coding
  EXPECT_TRUE(contains(r.out, "1 outgoing roundtrips not counted: response logged before its request")) << r.out;
  // Splitting on `op' groups the statistics by operation name, so the one counted roundtrip
  // appears under SUBMIT_SM.
  EXPECT_TRUE(contains(r.out, "key value `SUBMIT_SM'")) << r.out;
  EXPECT_TRUE(contains(r.out, "session_close: connector smsc1 instance 1500")) << r.out;
  EXPECT_TRUE(contains(r.out, "3037000500        1  1.000000")) << r.out;
}

/* ---- both log readers ---- */

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as it would match at each position
  // and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A log that is not there is an error with its reason on standard error,
// never an empty result: files named, a connector without a log, a log
// directory without logs or that does not exist, a bad -n.
TEST(LogReaders, MissingLogsAreErrors)
{
  // This install has one good log, so a case fails for the name or directory it gives and not
  // because there is nothing to read at all.
  TempInstall inst;
  inst.write("pdu.smsc1", smpp_op("2024-03-01 12:00:00.100000", 0, "Write", 4, "SUBMIT_SM", "trn:7"));
  // Has a log directory without files, which has to be told apart from a directory that does not
  // exist.
  TempInstall empty;
  struct Case {
    const char *program;
    std::vector<std::string> args;
    std::string logdir; // QUZLOGDIR, "" for none
    std::string err;    // {dir}: the install directory
  };
  // In the second case a readable log is named before the missing one. The checks below still
  // expect no line from it, so all names have to be checked before the first log is printed.
  const Case cases[] = {
      {QUZPDU_BINARY, {"-f", "{dir}/nosuch"}, "", "quzpdu: can not read `{dir}/nosuch': No such file or directory\n"},
      {QUZPDU_BINARY, {"-f", "{dir}/log/pdu.smsc1", "-f", "{dir}/nosuch"}, "",
       "quzpdu: can not read `{dir}/nosuch': No such file or directory\n"},
      {QUZPDU_BINARY, {"nosuch"}, "", "quzpdu: no PDU log `pdu.nosuch' in `{dir}/log'\n"},
      {QUZPDU_BINARY, {"smsc1"}, "/nonexistent-quz-logs",
       "quzpdu: can not open directory `/nonexistent-quz-logs': No such file or directory\n"},
      {QUZPDU_BINARY, {"-n", "two", "smsc1"}, "", "quzpdu: -n/--suffix takes a number of 0 or more, not `two'\n"},
      {QUZLFA_BINARY, {"{dir}/nosuch"}, "", "quzlfa: can not read `{dir}/nosuch': No such file or directory\n"},
      {QUZLFA_BINARY, {"-c", "nosuch"}, "",
       "quzlfa: no PDU log for connector `nosuch': can not read `{dir}/log/pdu.nosuch': No such file or directory\n"},
      {QUZLFA_BINARY, {}, empty.dir() + "/log", "quzlfa: no PDU logs (pdu.*) in `" + empty.dir() + "/log'\n"},
      {QUZLFA_BINARY, {}, "/nonexistent-quz-logs",
       "quzlfa: can not open directory `/nonexistent-quz-logs': No such file or directory\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args;
    for (const auto &a : c.args)
      args.push_back(replace_all(a, "{dir}", inst.dir()));
    // The variable is added only when the case gives a directory; otherwise the programs find the
    // logs through QUZDIR.
    std::vector<std::string> env = inst.env();
    if (!c.logdir.empty())
      env.push_back("QUZLOGDIR=" + c.logdir);
    Result r = run(c.program, args, env);
    std::string what = std::string(c.program) + " " + testing::PrintToString(args);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, replace_all(c.err, "{dir}", inst.dir())) << what;
    // Nothing was read: no lines, no analysis.
    EXPECT_FALSE(contains(r.out, "SUBMIT_SM")) << what << r.out;
    EXPECT_FALSE(contains(r.out, "process_file")) << what << r.out;
  }
}

// Both read the log directory quzd writes to: QUZLOGDIR as an absolute
// path, QUZLOGDIR relative to the install directory, else "log" there.
TEST(LogReaders, ReadTheLogDirectoryQuzdWrites)
{
  TempInstall inst;
  fs::create_directories(inst.dir() + "/logs2");
  TempInstall elsewhere;
  // The logs differ only in their transaction number, so the number in the output tells which
  // directory was read.
  auto pair = [](int trn) {
    std::string t = std::to_string(trn);
    return smpp_op("2024-03-01 12:00:00.100000", 0, "Write", 4, "SUBMIT_SM", "status:0 trn:" + t) +
           smpp_op("2024-03-01 12:00:00.350000", 0, "Read", 0x80000004, "SUBMIT_SM_RESP", "status:0 trn:" + t);
  };
  inst.write("pdu.smsc1", pair(1));                          // <QUZDIR>/log
  inst.write(inst.dir() + "/logs2/pdu.smsc1", pair(2));      // QUZLOGDIR=logs2
  elsewhere.write(elsewhere.log("pdu.smsc1"), pair(3));      // an absolute QUZLOGDIR
  struct Case {
    std::string logdir;
    int trn;
  };
  // Each case pairs a QUZLOGDIR value with the transaction number stored in the directory it
  // should lead to; all three logs exist during every run, so a wrong choice shows up as a wrong
  // number.
  const Case cases[] = {{"", 1}, {"logs2", 2}, {elsewhere.dir() + "/log", 3}};
  for (const Case &c : cases) {
    std::vector<std::string> env = inst.env();
    if (!c.logdir.empty())
      env.push_back("QUZLOGDIR=" + c.logdir);
    Result pdu = run(QUZPDU_BINARY, {"smsc1"}, env);
    EXPECT_EQ(pdu.status, 0) << c.logdir << pdu.err;
    // Both lines have fields, so quzpdu without a client prints the whole log unchanged.
    EXPECT_EQ(pdu.out, pair(c.trn)) << c.logdir;
    Result lfa = run(QUZLFA_BINARY, {"-c", "smsc1"}, env);
    EXPECT_EQ(lfa.status, 0) << c.logdir << lfa.err;
    EXPECT_TRUE(contains(lfa.out, "trn " + std::to_string(c.trn) + " x_n 250000 ")) << c.logdir << lfa.out;
    // Without -c the program has to list the directory to find its logs instead of forming one
    // file name from the connector, so this second way is checked as well.
    Result all = run(QUZLFA_BINARY, {}, env);
    EXPECT_TRUE(contains(all.out, "trn " + std::to_string(c.trn) + " x_n 250000 ")) << c.logdir << all.out;
  }
}

TEST(LogReaders, QuzlfaHelpIsNotTakenForOptions)
{
  for (const char *arg : {"--help", "-h"}) {
    // The install directory does not exist, so the help has to come before any attempt to find
    // logs, and -h must not be reported as an unknown option key.
    Result r = run(QUZLFA_BINARY, {arg}, {"QUZDIR=/nonexistent-quz"});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.err, "") << arg;
    EXPECT_EQ(r.out.rfind(std::string("usage: ") + QUZLFA_BINARY + " [options] [pdu.file ...]\n", 0), 0u) << r.out;
    for (const char *option : {"-c connector", "-k key=value", "-s key", "-t number", "--summary", "--help"})
      EXPECT_TRUE(contains(r.out, option)) << option << "\n" << r.out;
  }
}

// --summary prints the connectors' totals alone: the same text that ends
// a full run, without a line per roundtrip before it.
TEST_F(Quzlfa, SummaryAlone)
{
  inst_.write("pdu.smsc1", slow_hour_log());
  Result full = quzlfa({"-c", "smsc1"});
  Result summary = quzlfa({"--summary", "-c", "smsc1"});
  EXPECT_EQ(summary.status, 0);
  size_t totals = full.out.find("quz_report_connectors: Total stats for connector `smsc1'\n");
  // This has to stop the test: with npos the substr below would throw instead of giving a readable
  // failure.
  ASSERT_NE(totals, std::string::npos) << full.out;
  // The summary is compared whole: one line naming the connector, then exactly the tail of the
  // full run from the totals on. Any roundtrip line left in would break the equality.
  EXPECT_EQ(summary.out, std::string(QUZLFA_BINARY) + ": will examine connector `smsc1'\n" + full.out.substr(totals));
  EXPECT_TRUE(contains(summary.out, "Total outgoing roundtrips on connector smsc1: 241")) << summary.out;
}

/* ---- hostprobe ---- */

// The program as a user runs it; its look-ups against a name server are
// tested with the test's own server in tests/tools.
TEST(HostprobeProgram, ExitStatusSaysWhatCameOut)
{
  Result none = run(HOSTPROBE_BINARY, {});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, std::string("usage: ") + HOSTPROBE_BINARY + " domain\n");
  Result literal = run(HOSTPROBE_BINARY, {"192.0.2.1"});
  EXPECT_EQ(literal.status, 0) << literal.err;
  EXPECT_EQ(literal.out, "PRIO  HOSTNAME   TYPE  IP\n   0  192.0.2.1  A     192.0.2.1\n");
  Result help = run(HOSTPROBE_BINARY, {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind(std::string("usage: ") + HOSTPROBE_BINARY + " domain\n", 0), 0u) << help.out;
}

/* ---- quzsink ---- */

// quzsink in the background, ready once its start line is out.
class Sink {
public:
  // Returns when the start line is complete or the sink has closed its output. A test has to check
  // ready() first, since in the second case there is nothing to connect to.
  explicit Sink(std::vector<std::string> args)
  {
    port_ = free_port();
    args.insert(args.end(), {"--port", std::to_string(port_), "--threads", "2"});
    child_ = spawn(QUZSINK_BINARY, args);
    char b;
    // The newline is awaited because the port stands after the words searched for, and ready()
    // compares it too. Reading byte by byte takes nothing beyond that line, so the rest stays in
    // the pipe for finish(). back() is reached only when the text is not empty.
    while (!(contains(started_, "Starting 2 threads") && started_.back() == '\n') &&
           read(child_.out, &b, 1) == 1)
      started_ += b;
  }
  ~Sink()
  {
    // The test for a real pid matters, as kill with -1 would signal every process the user may
    // signal. finish() then reaps the killed sink and closes its pipes.
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      finish(child_);
    }
  }
  bool ready() const { return contains(started_, "Starting 2 threads on port " + std::to_string(port_)); }
  int port() const { return port_; }
  // Sends "exit" from this host and collects how the program ended.
  Result stop_with_exit()
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
      // The whole array is sent: the four letters followed by twelve zero bytes.
      const char word[16] = "exit";
      (void)!write(fd, word, sizeof(word));
    }
    // Waits until the sink has really ended; the connection is closed only after that.
    Result r = finish(child_);
    close(fd);
    // The process is reaped and its pipes are closed, so the destructor must find nothing left to
    // do.
    child_.pid = -1;
    // The constructor has already taken the start of the output from the pipe. Putting it in front
    // gives the caller the complete text.
    r.out = started_ + r.out;
    return r;
  }

private:
  int port_ = 0;
  Child child_;
  // Standard output read so far, up to and including the start line.
  std::string started_;
};

// The npm "smpp" package, installed from the committed lock file when
// missing.
std::string smpp_client()
{
  return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_client.js");
}

struct Event {
  std::string type;
  std::string line;
};

std::vector<Event> events(const std::string &out)
{
  std::vector<Event> v;
  for (const auto &l : lines_of(out)) {
    // The searched text is 8 characters long, so the value starts at at + 8. In {"type":"data_sm"}
    // it is found at 1, the value runs from 9 to the quote at 16, and its length is 16 - 1 - 8 =
    // 7. Lines without a type are skipped.
    auto at = l.find("\"type\":\"");
    if (at == std::string::npos)
      continue;
    auto end = l.find('"', at + 8);
    v.push_back({l.substr(at + 8, end - at - 8), l});
  }
  return v;
}

std::string field(const std::string &json, const std::string &key)
{
  // Works on the text without parsing it: the first occurrence of the key counts, no blank may
  // follow the colon, and a string value ends at the next quote, escaped or not.
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos)
    return "<none>";
  // Skips the key, its two quotes and the colon. A string is returned without quotes; another
  // value, such as the 0 in "status":0, is taken up to the next comma or closing brace.
  at += key.size() + 3;
  if (json[at] == '"')
    return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

TEST(QuzsinkProgram, CommandLineErrors)
{
  Result none = run(QUZSINK_BINARY, {});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "Missing protocol. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n")) << none.err;
  EXPECT_TRUE(contains(none.out, "\nUse --help to see options.\n\n")) << none.out;
  // The protocol is valid here, so the unknown option is the only reason to refuse the command
  // line.
  Result bad = run(QUZSINK_BINARY, {"--protocol", "smpp", "--bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, ": Invalid option --bogus\n")) << bad.err;
  Result help = run(QUZSINK_BINARY, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "QUZSINK 2.1.2")) << help.out;
  EXPECT_TRUE(contains(help.out, "--port           Server port (default: 10000)\n")) << help.out;
  EXPECT_TRUE(contains(help.out, "--address")) << help.out;
}

// Values the sink cannot use are refused before it listens, each with its
// own message: a number that is none, one too small, a protocol it does
// not speak.
TEST(QuzsinkProgram, BadValuesAreRefused)
{
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string need = ": a whole number of ";
  // The last case gives --protocol a second time, after the valid smpp that each command line
  // starts with, so a later value has to be checked too.
  const Case cases[] = {
      {{"--threads", "abc"}, "Invalid value `abc' for --threads" + need + "1 or more is needed\n"},
      {{"--threads", "0"}, "Invalid value `0' for --threads" + need + "1 or more is needed\n"},
      {{"--threads", "2x"}, "Invalid value `2x' for --threads" + need + "1 or more is needed\n"},
      {{"--responsedelay", "-1"}, "Invalid value `-1' for --responsedelay" + need + "0 or more is needed\n"},
      {{"--dlrdelay", "soon"}, "Invalid value `soon' for --dlrdelay" + need + "0 or more is needed\n"},
      {{"--random_drop_response", "x"},
       "Invalid value `x' for --random_drop_response" + need + "0 or more is needed\n"},
      {{"--protocol", "http"}, "Unknown protocol `http'. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--protocol", "smpp", "--port", std::to_string(free_port())};
    // The tested option comes after a complete and valid command line, so its value alone can
    // cause the error.
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Bounded: a sink that took the value would listen until killed.
    args.insert(args.begin(), {"60", QUZSINK_BINARY});
    // timeout passes on the exit status of the program it runs and returns 124 when the time is
    // up, so status 1 comes from the sink's own refusal.
    Result r = run("timeout", args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, std::string(QUZSINK_BINARY) + ": " + c.err) << c.args[0];
    EXPECT_FALSE(contains(r.out, "Starting")) << r.out;
  }
}

TEST(QuzsinkProgram, SmppSubmitGetsIdReportAndSatReply)
{
  std::string client = smpp_client();
  Sink sink({"--protocol", "smpp", "--dlr", "--satreply"});
  ASSERT_TRUE(sink.ready());
  // Two data messages are expected for one submit: the delivery report asked for with --rd 1 and
  // the reply caused by --satreply.
  Result c = run("node", {client, "--port", std::to_string(sink.port()), "--submit", "1", "--rd", "1",
                          "--expect-resp", "1", "--expect-data", "2", "--unbind"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  auto ev = events(c.out);
  // Stops the test on another count, as the events are read by index below.
  ASSERT_EQ(ev.size(), 6u) << c.out;
  EXPECT_EQ(ev[0].type, "bind_resp");
  EXPECT_EQ(field(ev[0].line, "status"), "0");
  EXPECT_EQ(ev[1].type, "submit_sm_resp");
  std::string id = field(ev[1].line, "message_id");
  EXPECT_EQ(id.size(), 33u) << id;
  EXPECT_EQ(id[0], '1');
  EXPECT_EQ(ev[2].type, "data_sm");
  EXPECT_EQ(field(ev[2].line, "esm_class"), "28");
  EXPECT_EQ(field(ev[2].line, "source_addr"), "49170");
  EXPECT_EQ(field(ev[2].line, "destination_addr"), "4711");
  std::string report = field(ev[2].line, "payload");
  // The report has to begin with the id from the submit response, since that is what ties it to
  // the message.
  EXPECT_EQ(report.rfind("id:" + id + " sub:001 dlvrd:001 submit date:", 0), 0u) << report;
  EXPECT_TRUE(contains(report, " stat:DELIVRD err:000 text:")) << report;
  EXPECT_EQ(ev[3].type, "data_sm");
  EXPECT_EQ(field(ev[3].line, "payload"), "SAT reply");
  EXPECT_EQ(field(ev[3].line, "esm_class"), "0");
  EXPECT_EQ(ev[5].type, "unbind_resp");

  // No report is asked for: none comes.
  Result quiet = run("node", {client, "--port", std::to_string(sink.port()), "--submit", "2", "--rd", "0",
                              "--expect-resp", "2", "--expect-data", "2", "--timeout", "4"});
  auto qev = events(quiet.out);
  int reports = 0;
  for (const auto &e : qev)
    if (e.type == "data_sm" && field(e.line, "payload") != "SAT reply")
      reports++;
  EXPECT_EQ(reports, 0) << quiet.out;

  Result end = sink.stop_with_exit();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(contains(end.err, "Got a signal to exit everything.\n")) << end.err;
  // Each session's messages are counted, as the other protocols' are.
  EXPECT_TRUE(contains(end.err, "accept_connection: Read 1 messages in ")) << end.err;
  EXPECT_TRUE(contains(end.err, "accept_connection: Read 2 messages in ")) << end.err;
}

// A UCP operation 51 as a gateway writes it, with the checksum over the
// header and the data.
std::string ucp_submit(int trn, const std::string &adc, const std::string &text)
{
  // The text is passed in hex digits, two for each character: "414243" is ABC.
  std::string data = adc + "/49170/////////////////3//" + text + "/////////////////////";
  char head[32];
  // The length counts everything between the start and end bytes: 14 characters of header (two
  // digits, five digits, O and 51, each with its slash), the data, and the two checksum digits.
  snprintf(head, sizeof head, "%02d/%05zu/O/51/", trn, 14 + data.size() + 2);
  std::string body = head + data;
  unsigned sum = 0;
  // Adding unsigned chars keeps bytes above 127 from lowering the sum. Its low eight bits are sent
  // as two upper-case hex digits, so a sum of 0x1A3 gives "A3". The start and end bytes are not
  // part of it.
  for (unsigned char ch : body)
    sum += ch;
  char check[3];
  snprintf(check, sizeof check, "%02X", sum & 0xff);
  return "\x02" + body + check + "\x03";
}

TEST(QuzsinkProgram, UcpSessionCountsItsMessages)
{
  Sink sink({"--protocol", "ucp"});
  ASSERT_TRUE(sink.ready());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(sink.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  // Both operations go out in one write, so the sink can not take one read for one message but has
  // to find the frame ends itself.
  std::string frames = ucp_submit(1, "4711", "414243") + ucp_submit(2, "4712", "444546");
  ASSERT_EQ(write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  // Both acknowledgements, then the session ends.
  std::string acks;
  char buf[512];
  struct pollfd p = {fd, POLLIN, 0};
  // An answer ends with the byte 3, so two of them mean that both are complete, however the reads
  // cut the stream. The wait gives up after 60 seconds without data.
  while (std::count(acks.begin(), acks.end(), '\x03') < 2 && poll(&p, 1, 60000) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    acks.append(buf, static_cast<size_t>(n));
  }
  // The answer repeats the transaction number of its request; R marks a result and A a positive
  // one.
  EXPECT_TRUE(contains(acks, "01/") && contains(acks, "/R/51/A//")) << acks;
  // Closes the session before the sink is told to exit, and the count for this session is then
  // looked for in its log.
  close(fd);
  Result end = sink.stop_with_exit();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(contains(end.err, "accept_connection: Read 2 messages in ")) << end.err;
}

TEST(QuzsinkProgram, SmppDelayedResponseComesAfterItsReport)
{
  std::string client = smpp_client();
  Sink sink({"--protocol", "smpp", "--dlr", "--dlrbeforereply", "--dlrdelay", "1"});
  ASSERT_TRUE(sink.ready());
  // The report is delayed by a second and the response still has to come after it, so the order of
  // the events is what counts here.
  Result c = run("node", {client, "--port", std::to_string(sink.port()), "--submit", "1", "--rd", "1",
                          "--expect-resp", "1", "--expect-data", "1"});
  auto ev = events(c.out);
  ASSERT_GE(ev.size(), 3u) << c.out;
  EXPECT_EQ(ev[1].type, "data_sm") << c.out;
  EXPECT_EQ(ev[2].type, "submit_sm_resp") << c.out;
  EXPECT_EQ(sink.stop_with_exit().status, 0);
}

TEST(QuzsinkProgram, SmppDroppedResponsesStillGetReports)
{
  std::string client = smpp_client();
  Sink sink({"--protocol", "smpp", "--dlr", "--random_drop_response", "1"});
  ASSERT_TRUE(sink.ready());
  // No --expect-resp is given, since no response will come; the client is done after two reports.
  Result c = run("node", {client, "--port", std::to_string(sink.port()), "--submit", "2", "--rd", "1",
                          "--expect-data", "2"});
  auto ev = events(c.out);
  std::vector<std::string> types;
  for (const auto &e : ev)
    types.push_back(e.type);
  // The bind is answered at once, responses are all dropped, reports come.
  EXPECT_EQ(types, (std::vector<std::string>{"bind_resp", "data_sm", "data_sm", "done"})) << c.out;
  Result end = sink.stop_with_exit();
  EXPECT_TRUE(contains(end.err, "get_options: Will throw away every 1th response\n")) << end.err;
}

TEST(QuzsinkProgram, SmtpServesSwaks)
{
  // The protocol is given in capitals here and in small letters elsewhere; both have to be
  // accepted.
  Sink sink({"--protocol", "SMTP"});
  ASSERT_TRUE(sink.ready());
  Result s = run("swaks", {"--server", "127.0.0.1:" + std::to_string(sink.port()), "--from", "a@example.test",
                           "--to", "b@example.test", "--timeout", "20"});
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_TRUE(contains(s.out, "<-  220 Hi")) << s.out;
  EXPECT_TRUE(contains(s.out, "<-  354 Ok")) << s.out;
  // The lone dot ends the mail text, and the 250 right after it shows that the message itself was
  // accepted and not just the commands before it.
  EXPECT_TRUE(contains(s.out, " -> .\n<-  250 Ok")) << s.out;
  Result end = sink.stop_with_exit();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(contains(end.err, "accept_connection: Read 1 messages in ")) << end.err;
}

} // namespace
