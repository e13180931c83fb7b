// Message ids: node part and sequence, the id file written ahead by the
// window, restarts after a crash, take-over of the older id stores, UUID
// text ids, and refusal of ids whose reservation did not reach the disk.
#include <gtest/gtest.h>

#include "dynconf3.h"
#include "log_capture.h"
#include "pbuf.h"
#include "quzd.h"
#include "seqno.h"
#include "xlog.h"
#include "xtime.h"
#include "text_match.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <leveldb/c.h>
#include <set>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tchdb.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using quztest::captured;

constexpr int64_t B = SEQNO_NODEBASE;

class Seqno : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_seqno_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    spool = dir + "/spool";
    install = dir + "/etc";
    fs::create_directories(spool);
    fs::create_directories(install);
  }
  void TearDown() override
  {
    qe_seqno_shutdown();
    fs::remove_all(dir);
  }

  seqno_setup_t setup(int node = 0, int window = 1) const
  {
    seqno_setup_t s{};
    s.spooldir = spool.c_str();
    s.quzdir = install.c_str();
    s.window = window;
    s.uuid = 0;
    s.node = node;
    s.backend = 3;
    s.restart = -1;
    s.schema = -1;
    return s;
  }

  int64_t next()
  {
    int64_t id = -1;
    char text[SEQNO_TEXTLEN];
    EXPECT_EQ(xgetseqno(&id, text), 0);
    EXPECT_EQ(std::to_string(id), text);
    return id;
  }

  std::string idfile() const
  {
    std::ifstream in(spool + "/seqno2");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void write(const std::string &path, const std::string &text) const
  {
    std::ofstream out(path);
    out << text;
  }

  std::string dir, spool, install;
};


bool contains(const std::vector<std::string> &lines, const std::string &text)
{
  for (const auto &l : lines)
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

TEST_F(Seqno, NodePartAndWindowOfOne)
{
  seqno_setup_t s = setup(2, 1);
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 2 * B + 1);
  EXPECT_EQ(next(), 2 * B + 2);
  EXPECT_EQ(idfile(), std::to_string(2 * B + 3) + "\n");
  EXPECT_EQ(fs::status(spool + "/seqno2").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Seqno, WindowIsWrittenOnlyWhenReached)
{
  seqno_setup_t s = setup(0, 100);
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 1);
  EXPECT_EQ(idfile(), "101\n");
  for (int i = 2; i <= 100; i++)
    next();
  EXPECT_EQ(idfile(), "101\n");
  EXPECT_EQ(next(), 101);
  EXPECT_EQ(idfile(), "201\n");
}

// A thread that announces the rest of its burst has the ids of the whole
// burst reserved with one write, even with a window of 1; the announcement
// holds for one request only.
TEST_F(Seqno, AnnouncedBurstIsReservedWithOneWrite)
{
  seqno_setup_t s = setup(0, 1);
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  xgetseqno_expect(9);
  EXPECT_EQ(next(), 1);
  EXPECT_EQ(idfile(), "11\n");
  for (int i = 2; i <= 10; i++) {
    xgetseqno_expect(10 - i); // what a reader still has buffered
    EXPECT_EQ(next(), i);
    EXPECT_EQ(idfile(), "11\n") << i;
  }
  EXPECT_EQ(next(), 11);
  EXPECT_EQ(idfile(), "12\n");
  // Announced, then not asked for by this thread's next request's
  // reservation: the one after it is back to the window.
  xgetseqno_expect(5);
  EXPECT_EQ(next(), 12);
  EXPECT_EQ(idfile(), "18\n");
  for (int i = 13; i <= 17; i++)
    next();
  EXPECT_EQ(idfile(), "18\n");
  EXPECT_EQ(next(), 18);
  EXPECT_EQ(idfile(), "19\n");
}

TEST_F(Seqno, WindowZeroWritesEveryIdItself)
{
  seqno_setup_t s = setup(0, 0);
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 1);
  EXPECT_EQ(idfile(), "1\n");
  EXPECT_EQ(next(), 2);
  EXPECT_EQ(idfile(), "2\n");
  qe_seqno_shutdown();
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 3);
}

TEST_F(Seqno, RestartValueAndNodeChange)
{
  seqno_setup_t s = setup(0, 1);
  s.restart = 500;
  write(spool + "/seqno2", "77\n");
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 500);
  qe_seqno_shutdown();

  // Moving from node 1 to node 3 keeps the sequence.
  write(spool + "/seqno2", std::to_string(B + 41) + "\n");
  s = setup(3, 1);
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 3 * B + 42);
  EXPECT_EQ(seqno_nodeno(3 * B + 42), 3);
  EXPECT_EQ(seqno_nodemask(3), 3 * B);
}

TEST_F(Seqno, StartsFromTheConfiguration)
{
  char *saved_quzdir = quzdir, *saved_spooldir = spooldir;
  quzdir = const_cast<char *>(install.c_str());
  spooldir = const_cast<char *>(spool.c_str());
  dynconf3_init();
  char *noenv[] = {nullptr};
  dynconf3_set_environment(noenv);
  write(install + "/server.cfg", "NODEID=9000\nIDWINDOW=100\nUUID=1\n");
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);

  auto errors = captured(dir + "/log", [&] {
    EXPECT_EQ(qe_seqno_get_nodeid(conf), 0);
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_TC), 0);
  });
  EXPECT_TRUE(contains(errors, "NODEID can not be higher than 8999 => value 9000 ignored"));
  int64_t id = 0;
  char text[SEQNO_TEXTLEN];
  ASSERT_EQ(xgetseqno(&id, text), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(strlen(text), 36u); // UUID text: no database schema stands against it
  EXPECT_EQ(idfile(), "101\n");
  qe_seqno_shutdown();
  dynconf3_discard(conf);

  write(install + "/server.cfg", "NODEID=7\n");
  conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(get_nodeid(conf), 7);
  dynconf3_discard(conf);
  dynconf3_destroy();
  quzdir = saved_quzdir;
  spooldir = saved_spooldir;
}

TEST_F(Seqno, NodeNumberAbove8999IsRefused)
{
  EXPECT_EQ(seqno_check_nodeid(9000), 0);
  EXPECT_EQ(seqno_check_nodeid(8999), 8999);
  EXPECT_EQ(seqno_check_nodeid(0), 0);
  EXPECT_EQ(seqno_nodeno(8999 * B + 999999999999999LL), 8999);
}

// A child process issues ids and dies without shutting down; the next
// start must continue above everything the child handed out.
TEST_F(Seqno, IdsContinueWithoutRepetitionAfterACrash)
{
  for (int window : {1, 7}) {
    SCOPED_TRACE(window);
    std::set<int64_t> seen;
    for (int run = 0; run < 3; run++) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        seqno_setup_t s = setup(5, window);
        if (qe_seqno_init2(&s) != 0)
          _exit(2);
        for (int i = 0; i < 10; i++) {
          int64_t id;
          char text[SEQNO_TEXTLEN];
          if (xgetseqno(&id, text) != 0)
            _exit(3);
          if (::write(fds[1], &id, sizeof id) != sizeof id)
            _exit(4);
        }
        kill(getpid(), SIGKILL); // no shutdown, no flushing
        _exit(5);
      }
      close(fds[1]);
      int64_t id;
      int count = 0;
      while (read(fds[0], &id, sizeof id) == sizeof id) {
        EXPECT_EQ(seqno_nodeno(id), 5);
        EXPECT_TRUE(seen.insert(id).second) << "id issued twice: " << id;
        count++;
      }
      close(fds[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      EXPECT_EQ(count, 10);
    }
    // And this process, started after the last crash, goes on above them.
    seqno_setup_t s = setup(5, window);
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    int64_t id = next();
    EXPECT_GT(id, *seen.rbegin());
    EXPECT_LE(id, *seen.rbegin() + window + 1);
    qe_seqno_shutdown();
    fs::remove(spool + "/seqno2");
  }
}

// Threads asking at once, with windows that make them wait for each
// other's reservations (0 and 1: every id needs a synced write) and one
// that rarely does: ids are unique and without gaps, and each id is
// covered by the file by the time its caller has it.
TEST_F(Seqno, ConcurrentRequestsNeverShareAnIdAndNeverPassTheFile)
{
  for (int window : {0, 1, 10}) {
    SCOPED_TRACE("IDWINDOW " + std::to_string(window));
    seqno_setup_t s = setup(1, window);
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::vector<int64_t>> got(kThreads);
    std::vector<int> beyond(kThreads, 0);
    std::vector<std::thread> threads;
    const std::string path = spool + "/seqno2";
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&got, &beyond, &path, t] {
        int fd = open(path.c_str(), O_RDONLY);
        for (int i = 0; i < kEach; i++) {
          int64_t id;
          char text[SEQNO_TEXTLEN];
          if (xgetseqno(&id, text) != 0)
            continue;
          got[t].push_back(id);
          char buf[32] = {0};
          if (pread(fd, buf, sizeof buf - 1, 0) <= 0 || std::stoll(buf) < id)
            beyond[t]++;
        }
        close(fd);
      });
    for (auto &th : threads)
      th.join();
    std::set<int64_t> all;
    for (int t = 0; t < kThreads; t++) {
      all.insert(got[t].begin(), got[t].end());
      EXPECT_EQ(beyond[t], 0) << "thread " << t;
    }
    EXPECT_EQ(all.size(), (size_t)kThreads * kEach);
    EXPECT_EQ(*all.begin(), B + 1);
    EXPECT_EQ(*all.rbegin(), B + kThreads * kEach);
    EXPECT_GE(std::stoll(idfile()), *all.rbegin());
    qe_seqno_shutdown();
    fs::remove(path);
  }
}

TEST_F(Seqno, UuidModeGivesWellFormedUniqueTexts)
{
  seqno_setup_t s = setup(0, 1);
  s.uuid = 1;
  s.schema = 46;
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  const std::string form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> texts;
  int64_t last = 0;
  for (int i = 0; i < 1000; i++) {
    int64_t id;
    char text[SEQNO_TEXTLEN];
    ASSERT_EQ(xgetseqno(&id, text), 0);
    EXPECT_TRUE(quztest::regex_match(text, form)) << text;
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_EQ(id, last + 1); // the number still increases
    last = id;
  }
  qe_seqno_shutdown();

  // A database schema below 46 turns UUID text ids off.
  s.schema = 45;
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 1002); // the file held the reservation 1001
}

/* ---- take-over of older id stores ------------------------------------- */

TEST_F(Seqno, LegacyTextFilesAreTakenOverAndRemoved)
{
  write(install + "/seqno", "4242\n");
  seqno_setup_t s = setup();
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 4243);
  EXPECT_FALSE(fs::exists(install + "/seqno"));
  qe_seqno_shutdown();

  // The spool directory's file wins over the install directory's; the id
  // file, once it holds a number, wins over both.
  fs::remove(spool + "/seqno2");
  write(spool + "/seqno", "900\n");
  write(install + "/seqno", "100\n");
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 901);
  EXPECT_FALSE(fs::exists(spool + "/seqno"));
  EXPECT_FALSE(fs::exists(install + "/seqno"));
  qe_seqno_shutdown();

  write(spool + "/seqno", "5000\n");
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 903);
}

void make_tc(const std::string &path, const void *value, int size)
{
  TCHDB *hdb = tchdbnew();
  ASSERT_TRUE(tchdbopen(hdb, path.c_str(), HDBOWRITER | HDBOCREAT | HDBOTRUNC));
  if (value != nullptr) {
    ASSERT_TRUE(tchdbput(hdb, "seqno", 5, value, size));
  }
  tchdbclose(hdb);
  tchdbdel(hdb);
}

int64_t read_tc(const std::string &path, int *records)
{
  TCHDB *hdb = tchdbnew();
  EXPECT_TRUE(tchdbopen(hdb, path.c_str(), HDBOREADER));
  int size = 0;
  int64_t id = -1;
  if (void *v = tchdbget(hdb, "seqno", 5, &size)) {
    if (size == 8)
      memcpy(&id, v, 8);
    tcfree(v);
  }
  *records = (int)tchdbrnum(hdb);
  tchdbclose(hdb);
  tchdbdel(hdb);
  return id;
}

void make_ldb(const std::string &path, const std::string &value)
{
  leveldb_options_t *o = leveldb_options_create();
  leveldb_options_set_create_if_missing(o, 1);
  char *err = nullptr;
  leveldb_t *db = leveldb_open(o, path.c_str(), &err);
  ASSERT_EQ(err, nullptr);
  leveldb_writeoptions_t *w = leveldb_writeoptions_create();
  leveldb_put(db, w, "seqno", 5, value.data(), value.size(), &err);
  ASSERT_EQ(err, nullptr);
  leveldb_writeoptions_destroy(w);
  leveldb_close(db);
  leveldb_options_destroy(o);
}

std::string read_ldb(const std::string &path)
{
  leveldb_options_t *o = leveldb_options_create();
  char *err = nullptr;
  leveldb_t *db = leveldb_open(o, path.c_str(), &err);
  EXPECT_EQ(err, nullptr);
  leveldb_readoptions_t *r = leveldb_readoptions_create();
  size_t len = 0;
  char *v = leveldb_get(db, r, "seqno", 5, &len, &err);
  std::string out = v ? std::string(v, len) : "";
  leveldb_free(v);
  leveldb_readoptions_destroy(r);
  leveldb_close(db);
  leveldb_options_destroy(o);
  return out;
}

TEST_F(Seqno, TokyoCabinetRecordIsTakenOverAndKeepsReceivingReservations)
{
  const std::string tc = spool + "/seqno.hdb";
  int64_t v = 777;
  make_tc(tc, &v, 8);
  seqno_setup_t s = setup(0, 10);
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 778);
  qe_seqno_shutdown();
  int records = 0;
  EXPECT_EQ(read_tc(tc, &records), 778); // the last issued id at shutdown
  EXPECT_EQ(idfile(), "788\n");

  // A 4-byte value is a 32-bit number.
  fs::remove(spool + "/seqno2");
  int32_t small = 31;
  make_tc(tc, &small, 4);
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 32);
}

TEST_F(Seqno, TokyoCabinetFileIsDroppedForARestartValue)
{
  const std::string tc = spool + "/seqno.hdb";
  int64_t v = 777;
  make_tc(tc, &v, 8);
  seqno_setup_t s = setup();
  s.restart = 5;
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 5);
  EXPECT_FALSE(fs::exists(tc));
}

TEST_F(Seqno, UnopenableTokyoCabinetFileStopsStartUp)
{
  const std::string tc = spool + "/seqno.hdb";
  write(tc, std::string(600, 'x'));
  seqno_setup_t s = setup();
  EXPECT_EQ(qe_seqno_init2(&s), -1);
  EXPECT_TRUE(fs::exists(tc));
}

TEST_F(Seqno, LevelDbRecordIsTakenOverAndClosedWhenTheIdFileIsOpen)
{
  fs::create_directories(spool + "/leveldb");
  const std::string ldb = spool + "/leveldb/seqno";
  make_ldb(ldb, "12345");
  seqno_setup_t s = setup(0, 1);
  s.backend = 3; // LevelDB is consulted only with the LevelDB back end
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 1);
  qe_seqno_shutdown();
  fs::remove(spool + "/seqno2");

  s.backend = 4;
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 12346);
  qe_seqno_shutdown();
  EXPECT_EQ(read_ldb(ldb), "12345"); // closed after take-over, not written
  EXPECT_EQ(idfile(), "12347\n");
}

TEST_F(Seqno, WithoutIdFileLevelDbTakesReservationsAndReplacesTokyoCabinet)
{
  // A directory in the id file's place: the file cannot be opened.
  fs::create_directories(spool + "/seqno2");
  fs::create_directories(spool + "/leveldb");
  const std::string ldb = spool + "/leveldb/seqno";
  const std::string tc = spool + "/seqno.hdb";
  make_ldb(ldb, "0");
  int64_t v = 600;
  make_tc(tc, &v, 8);
  seqno_setup_t s = setup(0, 5);
  s.backend = 4;
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 601);
  EXPECT_FALSE(fs::exists(tc)); // its only record moved to LevelDB
  qe_seqno_shutdown();
  EXPECT_EQ(read_ldb(ldb), "601");
}

/* ---- durability of reservations -------------------------------------- */

// The id file is on a file system that refuses the write (a file size
// limit of 0 makes every write fail with EFBIG). No id may be issued
// beyond what the file holds; once writing works again ids continue
// without a gap and without repeating.
TEST_F(Seqno, FailedReservationWriteIssuesNoId)
{
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    seqno_setup_t s = setup(0, 3);
    if (qe_seqno_init2(&s) != 0)
      _exit(10);
    int64_t id = 0;
    char text[SEQNO_TEXTLEN];
    if (xgetseqno(&id, text) != 0 || id != 1)
      _exit(11);
    struct rlimit saved, none;
    getrlimit(RLIMIT_FSIZE, &saved);
    none = saved;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
    if (xgetseqno(&id, text) != 0 || id != 2) // inside the window: no write
      _exit(12);
    if (xgetseqno(&id, text) != 0 || id != 3)
      _exit(13);
    std::vector<std::string> errors = captured(dir + "/log", [&] {
      id = -7;
      if (xgetseqno(&id, text) != -1 || id != -7) // needs a reservation
        _exit(14);
      if (xgetseqno(&id, text) != -1)
        _exit(15);
    });
    if (!contains(errors, "xgetseqno: could not write 7 to `" + spool + "/seqno2'") ||
        !contains(errors, "xgetseqno: id 4 not issued"))
      _exit(17);
    setrlimit(RLIMIT_FSIZE, &saved);
    if (xgetseqno(&id, text) != 0 || id != 4)
      _exit(16);
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child failed at step " << WEXITSTATUS(status);
  EXPECT_EQ(idfile(), "7\n");
  seqno_setup_t s = setup(0, 3);
  ASSERT_EQ(qe_seqno_init2(&s), 0);
  EXPECT_EQ(next(), 8);
}

} // namespace
