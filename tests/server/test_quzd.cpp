// The daemon's own functions: option reading, the back-end choice of each
// store, and the main-loop tick's answers to the control segment.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child_run.h"
#include "control.h"
#include "dbprofile.h"
#include "quzd.h"
#include "temp_config.h"
#include "xlog.h"

using quztest::TempConfig;

namespace {

// Runs get_options on args in a child (it changes process-wide state and
// may print); the child reports the state as one line.
ChildRun options(std::vector<std::string> args)
{
  return run_in_child([&] {
    std::vector<char *> argv{const_cast<char *>("quzd")};
    // argv points into the strings of args, which is this function's own copy, so the pointers are
    // writable and stay valid as long as args is not resized or reassigned.
    for (std::string &a : args)
      argv.push_back(a.data());
    int stop = 0;
    int rc = get_options((int)argv.size(), argv.data(), &stop);
    // EachOptionSetsItsState compares this line word for word, so a field added, dropped or moved
    // here has to change in its table too. It is printed last because last_line discards whatever
    // get_options printed before it.
    printf("rc=%d stop=%d mode=%d keeptty=%d stdout=%d fromcmd=%d level=%d testing=%d yes=%d seqno=%ld\n", rc,
           stop, quzdrunmode, keeptty, logstdout.load(), loglevelfromcmd, xloglevel.load(), for_testing, yes_entered,
           (long)seqno_start);
  });
}

// Cuts the last line out of the output without its newline. For "a\nb\n" end drops from 4 to 3,
// the search backwards from index 2 finds the newline at 1, and one character from index 2 is
// returned: "b". Empty output gives an empty string, and output without a newline is returned
// whole.
std::string last_line(const std::string &out)
{
  size_t end = out.size();
  if (end > 0 && out[end - 1] == '\n')
    end--;
  size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Each row runs in a child of its own, so the options of one row cannot leak into the state
// expected of the next.
TEST(QuzdOptions, EachOptionSetsItsState)
{
  struct Case {
    std::vector<std::string> args;
    std::string state;
  };
  // The tail shared by rows that leave log level, testing, yes and seqno at their start values.
  // Rows that change one of these spell out the whole line.
  const std::string base = " fromcmd=0 level=4 testing=0 yes=0 seqno=-1";
  const Case cases[] = {
      {{}, "rc=0 stop=0 mode=0 keeptty=0 stdout=0" + base},
      {{"--stop"}, "rc=0 stop=0 mode=1 keeptty=0 stdout=0" + base},
      {{"-refresh"}, "rc=0 stop=0 mode=2 keeptty=0 stdout=0" + base},
      {{"--reload"}, "rc=0 stop=0 mode=3 keeptty=0 stdout=0" + base},
      {{"--upgradedb"}, "rc=0 stop=0 mode=4 keeptty=1 stdout=0" + base},
      {{"-upgradesql"}, "rc=0 stop=0 mode=5 keeptty=1 stdout=0" + base},
      {{"--verify"}, "rc=0 stop=0 mode=6 keeptty=0 stdout=1" + base},
      {{"--importxml"}, "rc=0 stop=0 mode=8 keeptty=0 stdout=1" + base},
      {{"--exportxml"}, "rc=0 stop=0 mode=10 keeptty=0 stdout=1" + base},
      {{"--initdbconfig"}, "rc=0 stop=0 mode=12 keeptty=0 stdout=0" + base},
      {{"--fg"}, "rc=0 stop=0 mode=0 keeptty=1 stdout=0" + base},
      // The last run mode wins; later options override earlier ones.
      {{"--stop", "--reload"}, "rc=0 stop=0 mode=3 keeptty=0 stdout=0" + base},
      {{"--verify", "--nostdout"}, "rc=0 stop=0 mode=6 keeptty=0 stdout=0" + base},
      {{"--debug"}, "rc=0 stop=0 mode=0 keeptty=0 stdout=1 fromcmd=1 level=6 testing=0 yes=0 seqno=-1"},
      {{"--testing", "--yes"}, "rc=0 stop=0 mode=0 keeptty=0 stdout=0 fromcmd=0 level=4 testing=1 yes=1 seqno=-1"},
      {{"--seqno", "12345"}, "rc=0 stop=0 mode=0 keeptty=0 stdout=0 fromcmd=0 level=4 testing=0 yes=0 seqno=12345"},
      {{"-yes"}, "rc=1 stop=1 mode=0 keeptty=0 stdout=0" + base}, // --yes has two dashes only
  };
  for (const Case &c : cases) {
    ChildRun r = options(c.args);
    // A child killed by a signal is reported as such, with its output, before its last line is
    // compared.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(last_line(r.out), c.state) << (c.args.empty() ? "(none)" : c.args[0]);
  }
  // This message comes before the state line, where last_line would drop it, so the whole output
  // is searched.
  EXPECT_NE(options({"--seqno", "7"}).out.find("Seqno will restart at 7\n"), std::string::npos);
}

// Registers MYSQL for every test, since the refusal test needs db_createall to build a profile of
// that type. TearDown also runs after tests that created no profile.
class Backends : public ::testing::Test {
protected:
  void SetUp() override { db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register); }
  void TearDown() override
  {
    db_destroy();
    db_clear_registrars();
  }
  TempConfig config_;
};

// Holds what the setter passed to quz_backend_set last received. It keeps its value between calls,
// so a test has to preset it before looking at it.
backend_t chosen = BACKEND_NONE;
void remember(backend_t b)
{
  chosen = b;
}

TEST_F(Backends, StoreKeyThenBackendThenDefault)
{
  struct Case {
    std::string cfg;
    backend_t dlr;  // BACKEND_DLR, default LevelDB
    backend_t scts; // BACKEND_SCTS, default Tokyo Cabinet
  };
  // In the fourth row BACKEND_DLR beats BACKEND, giving LevelDB, while the SCTS store has no key
  // of its own and falls back to BACKEND, giving Tokyo Cabinet. The second row shows that FILE
  // selects Tokyo Cabinet as well, even where the default is LevelDB.
  const Case cases[] = {
      {"", BACKEND_LEVELDB, BACKEND_TC},
      {"BACKEND=FILE\n", BACKEND_TC, BACKEND_TC},
      {"BACKEND=LEVELDB\n", BACKEND_LEVELDB, BACKEND_LEVELDB},
      {"BACKEND=TC\nBACKEND_DLR=LEVELDB\n", BACKEND_LEVELDB, BACKEND_TC},
      {"BACKEND_SCTS=LEVELDB\n", BACKEND_LEVELDB, BACKEND_LEVELDB},
  };
  for (const Case &c : cases) {
    dynconf3_t *conf = config_.build(c.cfg);
    ASSERT_NE(conf, nullptr) << c.cfg;
    EXPECT_EQ(backend_from_key(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, nullptr), c.dlr) << c.cfg;
    EXPECT_EQ(backend_from_key(conf, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, nullptr), c.scts) << c.cfg;
    // Rows three to five all expect LevelDB for this store, so without the reset a setter that was
    // never called would pass on the value left by the row before.
    chosen = BACKEND_NONE;
    EXPECT_EQ(quz_backend_set(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, remember), 0);
    EXPECT_EQ(chosen, c.dlr);
    dynconf3_discard(conf);
  }
}

TEST_F(Backends, NamesThatAreNoBackEndAreRefused)
{
  // A database profile cannot hold a store; an unknown name is reported.
  dynconf3_t *conf = config_.build("BACKEND_DLR=main\nBACKEND_SAT=nosuch\n"
                                   "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\n>\n");
  ASSERT_NE(conf, nullptr);
  // The profile has to exist before the lookups below, or `main' could not be resolved to its
  // type.
  ASSERT_EQ(db_createall(conf), 0);
  ChildRun r = run_in_child([&] {
    // The refusals are start-up failures, reported on standard error.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Standard error joins the captured output. With stdout unbuffered the messages and the printf
    // lines keep their real order, which the expected strings below span.
    dup2(STDOUT_FILENO, STDERR_FILENO);
    dbprofile_t *profile = nullptr;
    service_t *service = nullptr;
    // The lookup runs before printf writes, so its refusal comes ahead of "dlr=0". The profile is
    // handed back even though its type is refused, hence "profile=main" in the same expected
    // string.
    printf("dlr=%d\n", (int)backend_from_key(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, &profile, &service));
    printf("profile=%s\n", profile != nullptr ? profile->name : "-");
    printf("sat=%d\n", (int)backend_from_key(conf, CONF_BACKEND_SAT, BACKEND_LEVELDB, &profile, &service));
    chosen = BACKEND_LEVELDB;
    printf("set=%d chosen=%d\n", quz_backend_set(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, remember),
           (int)chosen);
  });
  EXPECT_NE(r.out.find("quzd: DB type MYSQL as storage backend is not supported\ndlr=0\nprofile=main\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("quzd: Can't find storage profile `nosuch'\nsat=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("set=-1 chosen=4\n"), std::string::npos) << r.out; // nothing installed
  dynconf3_discard(conf);
}

// Plays the client's part by writing requests straight into a private segment and calling
// do_things once for each, with the global shmptr pointed at that segment for the length of the
// test.
TEST(QuzdTick, AnswersRefreshRequestsAndStops)
{
  int key = 0;
  for (int i = 1; i < 256; i++) {
    // Builds the key from a fixed top byte, the low 16 bits of the process id and a counter:
    // process id 0x1234 with i = 1 gives 0x52123401. Test runs going on at the same time thus
    // start from different keys.
    key = 0x52000000 | ((getpid() & 0xffff) << 8) | i;
    // Size 0 without IPC_CREAT only looks the key up. ENOENT alone means it is free; another
    // error, such as EACCES, means a segment is there, so the next key is tried.
    if (shmget((key_t)key, 0, 0) < 0 && errno == ENOENT)
      break;
  }
  char *saved = shmptr;
  shmptr = shm_create(key, QUZD_SHM_SIZE, 1);
  ASSERT_NE(shmptr, nullptr);

  // A refresh or reload request is answered: the status goes back to
  // running, which ends the client's wait.
  for (int request : {QUZD_STATUS_REFRESH, QUZD_STATUS_RELOAD}) {
    quzd_status_set(shmptr, request);
    EXPECT_EQ(do_things(), 0);
    EXPECT_EQ(quzd_status_get(shmptr), QUZD_STATUS_RUNNING);
    // Any result but NONE passes: the tick must leave an outcome for the client, whether or not
    // the refresh itself succeeded.
    EXPECT_NE(quzd_result_get(shmptr), QUZD_RESULT_NONE);
  }
  // A stop differs from the requests above: do_things returns -1 instead of 0 and leaves the
  // status at STOP rather than setting it back to running.
  quzd_status_set(shmptr, QUZD_STATUS_STOP);
  EXPECT_EQ(do_things(), -1);
  EXPECT_EQ(quzd_status_get(shmptr), QUZD_STATUS_STOP);

  // A System V segment outlives its process, so it has to be removed explicitly.
  shm_destroy();
  shmptr = saved;
}

} // namespace
