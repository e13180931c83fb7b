/*
 * Runs quzd on a private copy of the SMPP sample and judges it by text: the general log and the
 * JSON lines of the peers. The constructor copies the files and picks a key, configure() and
 * edit() rewrite them, and start() launches the daemon and watches its log. The destructor stops
 * the server before it removes the control segment and the directory.
 */
#include "smpp_sample.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace quztest {

std::string read_text(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count_lines(const std::string &text, const std::string &line)
{
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);)
    n += l == line ? 1 : 0;
  return n;
}

std::string json_value(const std::string &line, const std::string &key)
{
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos)
    return "";
  // Skips the key, its two quotes and the colon. In {"id":7,"type":"x"} the key id is found at 1,
  // so the value starts at 1 + 2 + 3 = 6.
  at += key.size() + 3;
  if (line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  // An unquoted value, such as a number or true, runs up to the next comma or closing brace.
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

std::string json_field(const std::string &out, const std::string &type, const std::string &key)
{
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"type\":\"" + type + "\"") != std::string::npos)
      return json_value(line, key);
  return "";
}

SmppSample::SmppSample(const std::string &source_dir, const std::string &quzd_binary)
    : source_dir_(source_dir), binary_(quzd_binary)
{
  char tmpl[] = "/tmp/quz_smpp_sample_XXXXXX";
  dir_ = mkdtemp(tmpl);
  fs::create_directories(dir_ + "/log");
  for (const char *name : {"routing", "users", "server.cfg"})
    fs::copy_file(source_dir_ + "/etc/smpp/" + name, dir_ + "/" + name);
  // A control segment of its own: tests run in parallel.
  static int made = 0;
  // The process id fills the middle 16 bits and the serial the low byte: pid 0x1234 gives
  // 0x53123400, then 0x53123401.
  key_ = 0x53000000 + ((getpid() & 0xffff) << 8) + (made++ & 0xff);
}

SmppSample::~SmppSample()
{
  if (running_)
    stop();
  // Without IPC_CREAT this only looks the segment up, so nothing is created when the daemon has
  // already removed it.
  int id = shmget(key_, 0, 0);
  if (id >= 0)
    shmctl(id, IPC_RMID, nullptr);
  fs::remove_all(dir_);
}

void SmppSample::configure(int appsport, int smscport)
{
  char k[16];
  snprintf(k, sizeof k, "0x%08x", key_);
  // The edits search for the values the sample is written with, so they have to run on the
  // unconfigured copy.
  edit("server.cfg", "SHMKEY=0x51a5e1d1", std::string("SHMKEY=") + k);
  edit("server.cfg", "ADDRESS=127.0.0.1:2776", "ADDRESS=127.0.0.1:" + std::to_string(appsport));
  edit("server.cfg", "ADDRESS=127.0.0.1:2775", "ADDRESS=127.0.0.1:" + std::to_string(smscport));
}

void SmppSample::edit(const std::string &name, const std::string &from, const std::string &to)
{
  std::string text = read_text(dir_ + "/" + name);
  size_t at = text.find(from);
  // A fatal assertion returns from edit() here, leaving the file unchanged.
  ASSERT_NE(at, std::string::npos) << from << " is not in " << name;
  text.replace(at, from.size(), to);
  std::ofstream(dir_ + "/" + name) << text;
}

void SmppSample::append(const std::string &name, const std::string &text)
{
  std::ofstream(dir_ + "/" + name, std::ios::app) << text;
}

bool SmppSample::start()
{
  server_.stop();
  // The log outlives a restart, so the search begins at its present end; an earlier "quzd started"
  // must not count.
  size_t from = log().size();
  std::vector<std::string> argv = launcher_;
  for (const std::string &word : {std::string("env"), "QUZDIR=" + dir_, "QUZLOGDIR=" + dir_ + "/log", binary_,
                                  std::string("--fg")})
    argv.push_back(word);
  if (!server_.start(argv))
    return false;
  running_ = true;
  return wait_for_log("quzd started", 60, from);
}

int SmppSample::wait_exit(int secs)
{
  // On a timeout running_ stays true, so the destructor still stops the server.
  int status = server_.wait_exit(secs);
  if (status != -1)
    running_ = false;
  return status;
}

void SmppSample::stop()
{
  quzd({"--stop"});
  server_.stop();
  running_ = false;
}

ProcResult SmppSample::quzd(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {"env", "QUZDIR=" + dir_, "QUZLOGDIR=" + dir_ + "/log", binary_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, "", 120);
}

bool SmppSample::wait_for_log(const std::string &text, int secs, size_t from) const
{
  for (int i = 0; i < secs * 10; i++) {
    std::string now = log();
    if (now.size() > from && now.find(text, from) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

} // namespace quztest
