// A script plugin through quzd: the sample in etc/http with a before_receive
// plugin served by the test script server (tests/support/yoz_server.py);
// curl submits to /bin/send and the script refuses it. The plugin's own log
// at the highest level shows the dialogue without any password.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ports.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ScriptPluginThroughQuzd : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_yoz_e2e_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/log");
    fs::create_directories(dir_ + "/spool");
    for (const char *name : {"routing", "users"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/http/" + name, dir_ + "/" + name);
    key_ = 0x59000000 + ((getpid() & 0xffff) << 8);
    webport_ = quztest::free_port();
  }
  void TearDown() override
  {
    quztest::run_process({"env", "QUZDIR=" + dir_, "QUZLOGDIR=" + dir_ + "/log", QUZD_BINARY, "--stop"}, "", 120);
    server_.stop();
    int id = shmget(key_, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
    fs::remove_all(dir_);
  }
  /* The sample with its key and ports moved and the plugin on "web". */
  void configure(const std::string &script)
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/http/server.cfg");
    auto replace = [&cfg](const std::string &from, const std::string &to) {
      size_t at = cfg.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      cfg.replace(at, from.size(), to);
    };
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key_);
    replace("SHMKEY=0x51a5e1d2", std::string("SHMKEY=") + k);
    replace("ADDRESS=127.0.0.1:8080", "ADDRESS=127.0.0.1:" + std::to_string(webport_) + "\nPLUGIN=gate");
    replace("ADDRESS=127.0.0.1:2775", "ADDRESS=127.0.0.1:" + std::to_string(quztest::free_port()));
    std::ofstream(dir_ + "/gate.pl") << script;
    cfg = "SPOOLDIR=" + dir_ + "/spool\nPLUGIN gate <\nLIBRARY=" + dir_ + "/gate.pl\nSERVER=" +
          QUZ_SOURCE_DIR "/tests/support/yoz_server.py\nINSTANCES=1\nLOGLEVEL=DEBUG2\n>\n" + cfg;
    std::ofstream(dir_ + "/server.cfg") << cfg;
  }
  void start()
  {
    ASSERT_TRUE(server_.start({"env", "QUZDIR=" + dir_, "QUZLOGDIR=" + dir_ + "/log", QUZD_BINARY, "--fg"}));
    ASSERT_TRUE(quztest::wait_for([&] { return read_file(dir_ + "/log/general").find("quzd started") !=
                                               std::string::npos; },
                                  std::chrono::seconds(60)))
        << read_file(dir_ + "/log/general");
  }

  std::string dir_;
  int key_ = 0;
  int webport_ = 0;
  quztest::Background server_;
};

TEST_F(ScriptPluginThroughQuzd, BeforeReceiveRefusesASubmission)
{
  std::string record = dir_ + "/record";
  configure(R"({"mask": [1], "record": ")" + record +
            R"(", "replies": {"before_receive": {"result": 8, "error_message": "not today"}}})");
  start();
  quztest::ProcResult r = quztest::run_process(
      {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}",
       "http://127.0.0.1:" + std::to_string(webport_) +
           "/bin/send?USERNAME=app1&PASSWORD=secret1&DESTADDR=4670000001&MESSAGE=hello"},
      "", 90);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  // Refused: no message id and a non-zero result for the recipient.
  EXPECT_EQ(r.out.find("\n0\n"), std::string::npos) << r.out;
  std::string rec = read_file(record);
  EXPECT_NE(rec.find(R"("function_name": "before_receive")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("MESSAGE": "hello")"), std::string::npos) << rec;
  // The log server writes in the background.
  std::string log;
  EXPECT_TRUE(quztest::wait_for([&] {
    log = read_file(dir_ + "/log/yoz.gate");
    return log.find("Got back: ") != std::string::npos;
  }, std::chrono::seconds(60))) << log;
  EXPECT_NE(log.find("Sending: { \"cmd\": 4"), std::string::npos) << log;
  EXPECT_NE(log.find("Got back: { \"cmd\": 5, \"result\": 8"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret1"), std::string::npos) << log;
}

} // namespace
