// Tokyo Cabinet helpers: opening existing-only, moving a damaged file
// aside, re-creating, deleting empty stores; what a file opened by them
// keeps across a SIGKILL; the integer maps read from text files.
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "tcdriver.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <algorithm>
#include <vector>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using storetest::SpoolTest;

namespace {

class TcDriver : public SpoolTest {};

void write_file(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}

} // namespace

TEST_F(TcDriver, ExistingOnlyOpenOfAMissingFileIsNoError)
{
  TCHDB *h = reinterpret_cast<TCHDB *>(0x1);
  auto lines = storetest::captured(logs, [&] { EXPECT_EQ(tc_init2("absent", &h, 0, TC_EXISTING_ONLY), 0); });
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(exists("absent.hdb"));
}

TEST_F(TcDriver, AFileThatIsNoStoreIsMovedAsideAndTheNextOpenStartsEmpty)
{
  write_file(spool + "/qe.hdb", std::string(4096, 'x'));
  TCHDB *h = nullptr;
  auto lines = storetest::captured(logs, [&] { EXPECT_EQ(tc_init2("qe", &h, 0, 0), -1); });
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(storetest::contains(lines, "could not open qe database"));
  EXPECT_TRUE(storetest::contains(lines, "error code"));
  EXPECT_FALSE(exists("qe.hdb"));
  EXPECT_TRUE(exists("qe.hdb.broken"));
  EXPECT_EQ(std::filesystem::file_size(spool + "/qe.hdb.broken"), 4096u);

  ASSERT_EQ(tc_init2("qe", &h, 0, 0), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tchdbrnum(h), 0u);
  tc_close(h);
}

TEST_F(TcDriver, KeepInPlaceLeavesTheFileAlone)
{
  write_file(spool + "/qe.hdb", std::string(4096, 'x'));
  TCHDB *h = nullptr;
  storetest::captured(logs, [&] { EXPECT_EQ(tc_init2("qe", &h, 0, TC_KEEP_IN_PLACE), -1); });
  EXPECT_TRUE(exists("qe.hdb"));
  EXPECT_FALSE(exists("qe.hdb.broken"));
}

TEST_F(TcDriver, RecreateEmptiesAndRemoveIfEmptyDeletes)
{
  TCHDB *h = nullptr;
  ASSERT_EQ(tc_init("dlr", &h, 0), 0);
  ASSERT_TRUE(tchdbput2(h, "k", "v"));
  mutex_t *lock = mutex_create2("test");
  tc_close_and_remove_empty(&h, &lock, "dlr");
  EXPECT_NE(h, nullptr) << "a store with a record stays";
  EXPECT_NE(lock, nullptr);

  ASSERT_EQ(tc_recreate("dlr", &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tchdbrnum(h), 0u);
  tc_close_and_remove_empty(&h, &lock, "dlr");
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(lock, nullptr);
  EXPECT_FALSE(exists("dlr.hdb"));
}

TEST_F(TcDriver, EmptyBtreeStoreRemovesItsBdbFile)
{
  TCBDB *b = nullptr;
  ASSERT_EQ(tc_init_b("qeinfo", &b, 0, nullptr, 0), 0);
  EXPECT_TRUE(exists("qeinfo.bdb"));
  tc_close_and_remove_empty_b(&b, nullptr, "qeinfo");
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(exists("qeinfo.bdb"));
}

namespace {

// The writer of one generation, in a child process until its SIGKILL: it
// saves records of many sizes and deletes the oldest, one write at a time
// (as the report store does; the queue store does so under light load).
// Each delete is put in the journal before it is made (it may or may not
// be in the file after the kill), each save once it is written (it must
// be in the file).
[[noreturn]] void churn(const std::string &journal, long first, unsigned seed)
{
  int jfd = open(journal.c_str(), O_WRONLY | O_APPEND);
  TCHDB *h = nullptr;
  if (jfd < 0 || tc_init2("churn", &h, 0, 0) != 0)
    _exit(2);
  std::string value(1600, 'v');
  long next = first, oldest = first;
  for (;;) {
    seed = seed * 1103515245u + 12345u;
    char line[32];
    int n;
    if ((seed >> 16) % 5 < 2 && oldest < next) {
      n = snprintf(line, sizeof line, "-k%012ld\n", oldest++);
      if (write(jfd, line, n) != n)
        _exit(3);
      if (!tchdbout(h, line + 1, n - 2)) {
        fprintf(stderr, "delete of %.*s: %s\n", n - 2, line + 1, tchdberrmsg(tchdbecode(h)));
        _exit(4);
      }
    } else {
      n = snprintf(line, sizeof line, "+k%012ld\n", next++);
      if (!tchdbput(h, line + 1, n - 2, value.data(), 100 + (int)((seed >> 4) % 1500))) {
        fprintf(stderr, "save of %.*s: %s\n", n - 2, line + 1, tchdberrmsg(tchdbecode(h)));
        _exit(4);
      }
      if (write(jfd, line, n) != n)
        _exit(3);
    }
  }
}

} // namespace

// Writers killed with SIGKILL one after another on the same file: after
// each kill, the walk that loads a store at start-up returns every record
// whose save had returned, and the file takes writes again. With Tokyo
// Cabinet's automatic defragmentation on, a kill in the middle of a move
// left the walk stopping early, or broke record headers so that later
// writes failed.
TEST_F(TcDriver, EverySavedRecordIsWalkedAgainAfterASigkill)
{
  // Each generation's writer saves keys upwards from its own base and
  // deletes from the bottom: what must be in the file is the range above
  // the last delete it began, up to the last save it finished.
  struct range {
    long low, high; // (low, high]
  };
  std::vector<range> live;
  for (int gen = 0; gen < 10; gen++) {
    const std::string journal = dir + "/journal" + std::to_string(gen);
    std::ofstream(journal).close();
    const long base = gen * 100000000L;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
      churn(journal, base, 7919u * (unsigned)gen + 1u);
    // Killed once it has written a number of records that differs from
    // one generation to the next, so that the kill finds it in other steps.
    uintmax_t enough = 150000 + 100000 * (gen % 3);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool ended = false;
    while (std::filesystem::file_size(journal) < enough && std::chrono::steady_clock::now() < deadline &&
           !(ended = waitpid(pid, &status, WNOHANG) == pid))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(ended) << "generation " << gen << ": a write failed (exit status " << status
                        << ") after the kill before";
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    range r{base - 1, base - 1};
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);)
      if (line.size() == 14)
        (line[0] == '-' ? r.low : r.high) = std::stol(line.substr(2));
    live.push_back(r);

    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init2("churn", &h, 0, TC_KEEP_IN_PLACE), 0) << "generation " << gen;
    TCXSTR *key = tcxstrnew();
    TCXSTR *value = tcxstrnew();
    std::vector<long> walked;
    tchdbiterinit(h);
    while (tchdbiternext3(h, key, value))
      walked.push_back(std::stol(std::string(static_cast<const char *>(tcxstrptr(key)) + 1, tcxstrsize(key) - 1)));
    tcxstrdel(key);
    tcxstrdel(value);
    tc_close(h);
    std::sort(walked.begin(), walked.end());
    for (const range &l : live) {
      auto from = std::upper_bound(walked.begin(), walked.end(), l.low);
      auto to = std::upper_bound(walked.begin(), walked.end(), l.high);
      EXPECT_EQ(to - from, l.high - l.low) << "generation " << gen << ": of the keys " << l.low + 1 << " to "
                                           << l.high << ", " << (to - from) << " were walked";
    }
    if (HasFailure())
      return;
  }
}

TEST_F(TcDriver, PathsAndOpenOfAnExistingFile)
{
  storetest::Buf path;
  tc_getdbpath("sat", &path);
  EXPECT_EQ(path.str(), spool + "/sat.hdb");
  tc_getdbpath_b("sat", &path);
  EXPECT_EQ(path.str(), spool + "/sat.bdb");
  TCHDB *h = nullptr;
  EXPECT_EQ(tc_open("kwstore", &h), -1);
  ASSERT_EQ(tc_init("kwstore", &h, 0), 0);
  tc_close(h);
  EXPECT_EQ(tc_open("kwstore", &h), 0);
  tc_close(h);
}

TEST_F(TcDriver, MapFilesOfEveryType)
{
  struct {
    maptype_t type;
    const char *text;
  } files[] = {
      {MAP_INT, "# errors\n1 10\n2 20\n1 11\n"},
      {MAP_INT_INT, "5 7\n6 8 9\n"},
      {MAP_STRING, "3 some text here\n"},
      {MAP_INT_STRING, "4 40\n5 50 fifty\n"},
  };
  map_t *maps[4];
  for (int i = 0; i < 4; i++) {
    std::string path = dir + "/map" + std::to_string(i);
    write_file(path, files[i].text);
    maps[i] = map_create(files[i].type);
    EXPECT_EQ(map_read(maps[i], path.c_str()), 0) << i;
  }
  EXPECT_EQ(map_get(maps[0], 1, -1), 11) << "a later line replaces an earlier one";
  EXPECT_EQ(map_get(maps[0], 2, -1), 20);
  EXPECT_EQ(map_get(maps[0], 3, -1), -1);
  int a = 0, b = 0;
  EXPECT_EQ(map_get_values(maps[1], 5, &a, &b), 1);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(map_get_values(maps[1], 6, &a, nullptr), 1);
  EXPECT_EQ(a, 8);
  storetest::Buf text;
  EXPECT_EQ(map_get_string(maps[2], 3, &text), 1);
  EXPECT_EQ(text.str(), "some text here");
  storetest::Buf s;
  vbuf_append(&s, "stale");
  EXPECT_EQ(map_get_int_string(maps[3], 4, -1, &s), 40);
  EXPECT_EQ(s.str(), "");
  EXPECT_EQ(map_get_int_string(maps[3], 5, -1, &s), 50);
  EXPECT_EQ(s.str(), "fifty");
  EXPECT_EQ(map_get_int_string(maps[3], 6, -1, &s), -1);
  EXPECT_EQ(map_get(nullptr, 1, 99), 99);
  for (auto *m : maps)
    map_free(m);
}

TEST_F(TcDriver, MapLineThatDoesNotStartWithANumberIsRefused)
{
  std::string path = dir + "/bad";
  write_file(path, "1 2\nabc 3\n");
  map_t *m = map_create(MAP_INT);
  EXPECT_NE(map_read(m, path.c_str()), 0);
  EXPECT_EQ(map_get(m, 1, -1), 2);
  map_free(m);
}
