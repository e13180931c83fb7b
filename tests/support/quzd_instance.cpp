/*
 * quzd_instance.cpp - a quzd of a test's own, in a temporary install
 * directory. Its control segment is removed at the end, so a failed test
 * leaves no key that would refuse a later run.
 */
#include "quzd_instance.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quztest {

namespace {

int unique_key()
{
  static int serial = 0;
  return 0x53000000 + ((getpid() & 0xffff) << 8) + (++serial & 0xff);
}

} // namespace

QuzdInstance::QuzdInstance(std::string binary) : binary_(std::move(binary)), key_(unique_key())
{
  std::filesystem::create_directories(dir() + "/log");
}

QuzdInstance::~QuzdInstance()
{
  stop();
  int id = shmget(key_, 0, 0);
  if (id >= 0)
    shmctl(id, IPC_RMID, nullptr);
}

void QuzdInstance::write(const std::string &name, const std::string &text) const { dir_.write(name, text); }

std::string QuzdInstance::log(const std::string &file) const
{
  std::ifstream in(dir() + "/log/" + file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void QuzdInstance::write_config(const std::string &cfg) const
{
  char key[16];
  snprintf(key, sizeof key, "0x%08x", key_);
  write("server.cfg", std::string("SHMKEY=") + key + "\n" + cfg);
}

ProcResult QuzdInstance::command(const std::vector<std::string> &args) const
{
  std::vector<std::string> argv = {"env", "QUZDIR=" + dir(), "QUZLOGDIR=" + dir() + "/log", binary_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, "", 120);
}

bool QuzdInstance::start(const std::string &cfg)
{
  write_config(cfg);
  if (!server_.start({"env", "QUZDIR=" + dir(), "QUZLOGDIR=" + dir() + "/log", binary_, "--fg"})) {
    error_ = "quzd could not be started";
    return false;
  }
  // The daemon writes its log as it starts; a start that fails ends it.
  for (int i = 0; i < 1200; i++) {
    if (log().find("quzd started") != std::string::npos) {
      started_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = log();
  server_.stop();
  return false;
}

void QuzdInstance::stop()
{
  if (!started_)
    return;
  started_ = false;
  server_.stop();
}

} // namespace quztest
