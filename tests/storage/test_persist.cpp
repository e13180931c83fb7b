// The walks over the legacy spool directory: the start-up load (good files
// stored and removed, damaged ones kept and reported, files out of place
// and behind symbolic links left alone, a load killed half-way finished by
// the next one without loss or double entries) and the daily clean-up of
// stale files; the text-line form of spool files.
#include <gtest/gtest.h>

#include "backends.h"
#include "child_run.h"
#include "qe_db.h"
#include "queuetype.h"
#include "quzd.h"
#include "kwsession.h"
#include "sat.h"
#include "spool.h"
#include "storedb.h"
#include "store_fixture.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using storetest::Buf;
using storetest::SpoolTest;

namespace {

// Entries in the store: message text by id.
using Stored = std::map<std::string, std::string>;

// Callback for the walk over the whole store. It owns the entry it is handed, so it copies id and
// text into the map at arg and then frees it. Two entries with one id end up as one map element,
// the later text winning.
int take(QE *qe, const char *connectorname, void *arg)
{
  (void)connectorname;
  int len = 0;
  // The length comes back separately, so a text with zero bytes in it is copied whole; an entry
  // without a message counts as an empty text.
  const char *text = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  (*static_cast<Stored *>(arg))[qe_id_s(qe)] = text != nullptr ? std::string(text, (size_t)len) : "";
  qe_free0(qe);
  return 0;
}

std::string hex_of(const std::string &text)
{
  return storetest::hex(text.data(), text.size());
}

// A queue-file block: an id line when id is given, a destination and the
// message.
std::string block(const char *id, const std::string &message)
{
  // For id "9001" and message "first" this gives three lines: "1 9001", "8 4915100" and "16
  // 6669727374". With a null id the first line is left out. Callers put an empty line between two
  // blocks to get a file with two entries.
  std::string b;
  if (id != nullptr)
    b += std::string("1 ") + id + "\n";
  return b + "8 4915100\n16 " + hex_of(message) + "\n";
}

// SetUp leaves the store closed; each test that needs it calls open_store itself. That lets a test
// lay out files first, or let a child process use the store, since a LevelDB database can be open
// in one process at a time.
class Spool : public SpoolTest {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
  void SetUp() override
  {
    SpoolTest::SetUp();
    // Target of the symbolic links that the tests plant in the spool tree; whatever lies here must
    // come through a load or a clean-up untouched.
    outside = dir + "/outside";
    fs::create_directories(outside);
    // persistfiles is a global that some tests switch on and off; TearDown puts this value back so
    // that the next test starts from the same setting.
    saved_persistfiles = persistfiles;
  }
  void TearDown() override
  {
    persistfiles = saved_persistfiles;
    close_store();
    SpoolTest::TearDown();
  }
  void open_store()
  {
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    dirinfo_init();
    open = true;
  }
  // Does nothing unless open_store got to its end, so TearDown can call it for tests that never
  // opened the store. The back end is switched back only after the shut-down, which has to act on
  // LevelDB.
  void close_store()
  {
    if (!open)
      return;
    dirinfo_clear();
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    open = false;
  }
  // Reads every entry and leaves the store as it was, so a test can call it before and after a
  // load and compare.
  Stored stored()
  {
    Stored s;
    qe_leveldb_loadall_with(take, &s);
    return s;
  }
  // Creates the directories on the way and writes in binary mode, so the bytes reach the file
  // unchanged.
  void put(const std::string &rel, const std::string &text)
  {
    fs::path p = fs::path(spool) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Sets the modification time of a spool path to secs ago.
  void age(const std::string &rel, long secs)
  {
    // Access and modification time are set alike. With AT_SYMLINK_NOFOLLOW a link gets the old
    // time itself, and its target keeps its own.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - secs;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, (spool + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // Every file left below a spool subdirectory, relative to the spool.
  std::vector<std::string> files_below(const std::string &rel)
  {
    std::vector<std::string> out;
    // A missing directory counts as an empty one; the recursive iterator would throw on it.
    if (!fs::exists(spool + "/" + rel))
      return out;
    // symlink_status looks at the link and not at its target, so a link to a directory is listed
    // like a file.
    for (auto &e : fs::recursive_directory_iterator(spool + "/" + rel))
      if (!fs::is_directory(e.symlink_status()))
        out.push_back(e.path().string().substr(spool.size() + 1));
    return out;
  }

  std::string outside;
  bool open = false;
  int saved_persistfiles = 1;
};

constexpr long kDay = 86400;

TEST_F(Spool, LoadStoresGoodFilesKeepsDamagedOnesAndLeavesTheRest)
{
  open_store();
  // Two entries in one file, the second without an id: the load has to give it one.
  put("qe/000/000/000/qe-00000001.dat", block("9001", "first") + "\n" + block(nullptr, "no id yet"));
  // The literal has 21 characters; the length 22 takes in its closing NUL as well, so the damaged
  // file also holds a zero byte.
  put("qe/000/000/001/qe-00000002.dat", std::string("\x01\x02 not a queue file\xff\n", 22));
  // Only empty lines: no entry to store, but no damage either, so the load removes the file and
  // does not set it aside as .bad.
  put("qe/000/000/001/qe-00000003.dat", "\n\n");
  // From here to the leveldb line, apart from the qe- file under dlr_in, each file has a readable
  // block. Its place or name alone keeps it from being loaded, so an id from 9002 to 9010 other
  // than 9003 in the store would show which rule failed.
  put("qe/qe-direct.dat", block("9002", "in the kind's directory"));
  put("qe/000/000/000/body-9001.dat", block("9007", "a body"));
  put("qe/000/000/000/qe-00000004.dat.new", block("9006", "half a rewrite"));
  put("qe/000/000/000/qe-old.dat.bad", block("9008", "kept earlier"));
  put("dlr_in/000/000/000/qe-legacy.dat", block("9003", "outside a typed subtree"));
  put("dlr_in/000/000/000/other.dat", block("9009", "no prefix"));
  put("qe-top.dat", block("9004", "in the spool directory itself"));
  put("x/leveldb/qe-ldb.dat", block("9010", "under leveldb"));
  // Links out of the spool tree: neither a directory nor a file behind one
  // is read.
  std::ofstream(outside + "/qe-evil.dat") << block("9005", "outside");
  fs::create_directory_symlink(outside, spool + "/qe/000/000/002");
  fs::create_symlink(outside + "/qe-evil.dat", spool + "/qe/000/000/000/qe-link.dat");
  fs::create_directory_symlink(outside, spool + "/dlr_in/linked");

  int loaded = -1;
  auto errors = storetest::captured(logs, [&] { loaded = persist_load(); });
  // Only a failure is ruled out here; what was loaded is checked in the store itself.
  EXPECT_GE(loaded, 0);

  Stored s = stored();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s["9001"], "first");
  EXPECT_EQ(s["9003"], "outside a typed subtree");
  // The id given to this entry is not known to the test, so the entry is looked up by its text.
  int without = 0;
  for (auto &e : s)
    without += e.second == "no id yet";
  EXPECT_EQ(without, 1);

  EXPECT_FALSE(exists("qe/000/000/000/qe-00000001.dat"));
  EXPECT_FALSE(exists("qe/000/000/000/qe-00000001.dat.loading"));
  EXPECT_FALSE(exists("qe/000/000/001/qe-00000003.dat"));
  EXPECT_FALSE(exists("dlr_in/000/000/000/qe-legacy.dat"));

  // The damaged file is renamed: gone under its old name, kept with .bad added.
  EXPECT_FALSE(exists("qe/000/000/001/qe-00000002.dat"));
  EXPECT_TRUE(exists("qe/000/000/001/qe-00000002.dat.bad"));
  EXPECT_TRUE(storetest::contains(errors, "qe/000/000/001/qe-00000002.dat cannot be read as a spool file"))
      << ::testing::PrintToString(errors);

  for (const char *kept : {"qe/qe-direct.dat", "qe/000/000/000/body-9001.dat", "qe/000/000/000/qe-00000004.dat.new",
                           "qe/000/000/000/qe-old.dat.bad", "dlr_in/000/000/000/other.dat", "qe-top.dat",
                           "x/leveldb/qe-ldb.dat"})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(outside + "/qe-evil.dat"));
  EXPECT_TRUE(fs::is_symlink(spool + "/qe/000/000/000/qe-link.dat"));
}

// A session file whose pool is not configured cannot be assigned, so the load warns with the
// pool's name and leaves the file for a later start.
TEST_F(Spool, SessionFilesOfAnUnknownPoolAreKept)
{
  open_store();
  put("sat/nosuchpool/000/sat-1.dat", "sourceaddr: 49170\n");
  auto warnings = storetest::captured(logs, [&] { persist_load(); });
  EXPECT_TRUE(exists("sat/nosuchpool/000/sat-1.dat"));
  EXPECT_TRUE(storetest::contains(warnings, "no pool `nosuchpool'")) << ::testing::PrintToString(warnings);
}

// The order in which a walk enters directories, and which files it hands.
struct Seen {
  std::vector<std::string> dirs, files;
};
// Where the two recording callbacks write. It must point to a live Seen during the walk, as they
// use it without a check.
Seen *seen = nullptr;

void *record_dir(persistinfo_t *info, const char *path)
{
  seen->dirs.push_back(fs::path(path).filename().string());
  // Handing back the same info lets the walk go on below this directory with the same callbacks.
  return info;
}

int record_file(const char *path, const char *name, persistinfo_t *info)
{
  (void)path;
  (void)info;
  seen->files.push_back(name);
  return 0;
}

TEST_F(Spool, WalkEntersKeywordSessionsFirstAndSkipsLevelDb)
{
  put("a/f1", "x");
  put("kwsession/f2", "x");
  put("leveldb/f3", "x");
  put("z/f4", "x");
  put("top", "x");
  Seen s;
  seen = &s;
  persistinfo_t info;
  persist_info_init(&info);
  info.prefunc = record_dir;
  info.filefunc = record_file;
  persist_recurse(spool.c_str(), &info);
  seen = nullptr;
  // The four are the start directory, kwsession, a and z; leveldb is not even entered. dirs[0] is
  // the start directory, so kwsession at index 1 is the first one below it. The order of the
  // others depends on the file system and is not checked, and the file names are sorted for the
  // same reason.
  ASSERT_EQ(s.dirs.size(), 4u);
  EXPECT_EQ(s.dirs[1], "kwsession");
  std::sort(s.files.begin(), s.files.end());
  EXPECT_EQ(s.files, (std::vector<std::string>{"f1", "f2", "f4"})) << "no file of the start, none under leveldb";
}

// ---- a load killed half-way ------------------------------------------------------

int files_handled = 0;

// Loads each file in the normal way and kills the process once the third is done, so the cut falls
// between two files. SIGKILL cannot be caught: no handler, destructor or store shut-down runs.
int load_then_die(const char *path, const char *name, persistinfo_t *info)
{
  persist_load_file(path, name, info);
  if (++files_handled == 3)
    raise(SIGKILL);
  return 0;
}

TEST_F(Spool, LoadKilledBetweenFilesIsFinishedByTheNextWithoutLossOrDoubles)
{
  std::vector<std::string> messages;
  // Six files of two entries make 12 messages. File 0 has ids 7000 and 70000; file 1 has 7001 and
  // an entry without id. An entry with an id that is loaded twice overwrites itself, while one
  // without would get a second id and show up as a double.
  for (int f = 0; f < 6; f++) {
    std::string a = "file " + std::to_string(f) + " first", b = "file " + std::to_string(f) + " second";
    std::string id = std::to_string(7000 + f);
    // Every other file has an entry without id.
    put("qe/000/000/00" + std::to_string(f) + "/qe-" + id + ".dat",
        block(id.c_str(), a) + "\n" + block(f % 2 ? nullptr : (id + "0").c_str(), b));
    messages.push_back(a);
    messages.push_back(b);
  }
  // The child opens the store on its own, before this process does; its death releases LevelDB's
  // lock, so open_store below can succeed.
  ChildRun child = run_in_child([&] {
    qe_db_setbackend(BACKEND_LEVELDB);
    if (qe_db_init() != 0)
      _exit(2);
    dirinfo_init();
    persistinfo_t info;
    persist_info_init(&info);
    // The load's own callbacks run before and after each directory; only the file callback is
    // exchanged for the one that dies.
    info.prefunc = persist_load_pre;
    info.filefunc = load_then_die;
    info.postfunc = persist_load_post;
    persist_recurse(info.name, &info);
    _exit(3); // not reached: the walk dies at the third file
  });
  ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) << child.status;

  open_store();
  size_t before = stored().size();
  // Three files handled make six entries; the bounds are looser and ask only that the walk stored
  // something and was not complete.
  EXPECT_GE(before, 4u) << "the killed walk stored what it loaded";
  EXPECT_LT(before, 12u);
  persist_load();
  Stored s = stored();
  // Counted by text, because a double of an entry without id would carry a different id and look
  // like a separate entry.
  std::map<std::string, int> count;
  for (auto &e : s)
    count[e.second]++;
  EXPECT_EQ(s.size(), 12u);
  for (const std::string &m : messages)
    EXPECT_EQ(count[m], 1) << m;
  // This covers every name, so no file may be left over as .loading or .bad either.
  EXPECT_TRUE(files_below("qe").empty()) << ::testing::PrintToString(files_below("qe"));
}

// ---- clean-up -------------------------------------------------------------------

TEST_F(Spool, CleanupRemovesStaleFilesOncePerDay)
{
  dirinfo_init();
  // Only the directory tree is set up, not the store, so TearDown's close_store has nothing to do
  // and the test clears the tree itself at its end.
  open = false;
  int saved_maxexpire = satpool_maxexpire;
  // One day as the longest pool expiry puts the limit for sat files at 1 + 3 = 4 days: the file of
  // 5 days goes, the one of 3 days stays.
  satpool_maxexpire = (int)kDay;
  struct File {
    const char *rel;
    long age;
    bool kept;
  } const files[] = {
      {"qe/000/000/000/qe-1.dat", 11 * kDay, false},
      {"qe/000/000/000/qe-2.dat", 9 * kDay, true},
      {"qe/qe-direct.dat", 40 * kDay, true},            // not below the kind's directory
      {"qe/000/000/000/qe-3.dat.bad", 40 * kDay, true},  // a damaged file kept for a look
      {"qe/000/000/000/qe-4.dat.loading", 40 * kDay, true}, // a load that could not store it
      {"qe/000/000/000/qe-5.dat.new", 40 * kDay, false},  // half of a rewrite
      {"dlr/000/000/000/dlr-1.dat", 11 * kDay, false},
      {"dlr_in/000/000/000/dlr-1.dat", 11 * kDay, true}, // incoming reports wait 31 days
      {"dlr_in/000/000/000/dlr-2.dat", 32 * kDay, false},
      {"trans/000/000/000/trans-1.dat", 11 * kDay, false},
      {"sat/pool/000/sat-1.dat", 5 * kDay, false},       // longest pool expiry + 3 days
      {"sat/pool/000/sat-2.dat", 3 * kDay, true},
      {"kwsession/000/000/000/kwsession-1.dat", 400 * kDay, true},
  };
  for (const File &f : files)
    put(f.rel, "x");
  std::ofstream(outside + "/old.dat") << "x";
  fs::create_symlink(outside + "/old.dat", spool + "/qe/000/000/000/qe-link.dat");
  fs::create_directories(spool + "/qe/000/000/009");
  fs::create_directories(spool + "/qe/000/000/010");
  for (const File &f : files)
    age(f.rel, f.age);
  // The link is made old as well, so its age is not what saves it.
  age("qe/000/000/000/qe-link.dat", 40 * kDay);
  struct timespec old[2] = {{time(nullptr) - 40 * kDay, 0}, {time(nullptr) - 40 * kDay, 0}};
  // Flags 0 and the target's own path: the file outside is as stale as the rest and survives only
  // because the clean-up does not go through the link.
  utimensat(AT_FDCWD, (outside + "/old.dat").c_str(), old, 0);
  // Directory times are set last, since creating anything inside a directory would renew its time.
  age("qe/000/000/009", 7200); // an empty directory left for two hours
  age("qe/000/000/010", 600);  // and one only just emptied

  persistfiles = 1;
  // Zero puts the last run in 1970, so a run is due at once.
  persist_last = 0;
  persist_cleanup();
  for (const File &f : files)
    EXPECT_EQ(exists(f.rel), f.kept) << f.rel;
  EXPECT_TRUE(fs::exists(outside + "/old.dat"));
  EXPECT_TRUE(fs::is_symlink(spool + "/qe/000/000/000/qe-link.dat"));
  EXPECT_FALSE(exists("qe/000/000/009"));
  EXPECT_TRUE(exists("qe/000/000/010"));

  // Within a day nothing more happens; a day later it runs again.
  put("trans/000/000/000/trans-2.dat", "x");
  // Old enough to be removed, so only the once-a-day rule can keep it in the next call.
  age("trans/000/000/000/trans-2.dat", 11 * kDay);
  persist_cleanup();
  EXPECT_TRUE(exists("trans/000/000/000/trans-2.dat"));
  // Moves the last run back by 86401 seconds, one more than a day, in place of waiting.
  persist_last -= kDay + 1;
  persist_cleanup();
  EXPECT_FALSE(exists("trans/000/000/000/trans-2.dat"));

  // Without PERSISTFILES nothing is cleaned.
  put("trans/000/000/000/trans-3.dat", "x");
  age("trans/000/000/000/trans-3.dat", 11 * kDay);
  // A run is due again, which leaves persistfiles = 0 as the only reason for the file to stay.
  persist_last = 0;
  persistfiles = 0;
  persist_cleanup();
  EXPECT_TRUE(exists("trans/000/000/000/trans-3.dat"));

  satpool_maxexpire = saved_maxexpire;
  persist_last = 0;
  dirinfo_clear();
}

// If the name of the spool directory itself counted as a kind, everything below it would be taken
// for queue files and 8002 would be loaded too. 8001 is loaded for the qe- prefix of its file
// name, although it lies under dlr_in.
TEST_F(Spool, ASpoolDirectoryNamedLikeAKindStartsNoSubtree)
{
  std::string named = dir + "/qe";
  fs::create_directories(named);
  spooldir = const_cast<char *>(named.c_str());
  open_store();
  // The fixture's put writes below spool, which still names the usual directory, so this test
  // needs a writer for its own.
  auto write = [&](const std::string &rel, const std::string &text) {
    fs::create_directories(fs::path(named + "/" + rel).parent_path());
    std::ofstream(named + "/" + rel) << text;
  };
  write("dlr_in/000/000/000/qe-1.dat", block("8001", "by its name"));
  write("other/000/000/000/x.dat", block("8002", "no spool file"));
  persist_load();
  Stored s = stored();
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s["8001"], "by its name");
  EXPECT_TRUE(fs::exists(named + "/other/000/000/000/x.dat"));
}

TEST_F(Spool, SessionFilesAreRemovedThroughTheirNode)
{
  dirinfo_init();
  // The node for sat/000/000/000, reached one level at a time from the root of the session tree.
  dirinfo_t *leaf = dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(satinfo, "000"), "000"), "000");
  put("sat/000/000/000/sat-1.dat", "x");
  put("kwsession/000/000/000/kwsession-1.dat", "x");
  // Counts sat-1.dat in its directory's node; the removal below has to bring the count back to 0.
  dirinfo_addchild(leaf);

  satentry_t *e = satentry_create();
  e->filename = xstrdup((spool + "/sat/000/000/000/sat-1.dat").c_str());
  e->dirinfo = leaf;
  e->flags = SATENTRY_FLAG_SPOOLFILE;
  // With PERSISTFILES off the removal reports success but leaves the file, and the same entry can
  // still be removed once the setting is on.
  persistfiles = 0;
  EXPECT_EQ(sat_file_remove(e), 0);
  EXPECT_TRUE(exists("sat/000/000/000/sat-1.dat")) << "PERSISTFILES off";
  persistfiles = 1;
  EXPECT_EQ(sat_file_remove(e), 0);
  EXPECT_FALSE(exists("sat/000/000/000/sat-1.dat"));
  EXPECT_EQ(leaf->count, 0);
  // The flag says that the entry has a file on disk, so it must go together with the file.
  EXPECT_EQ(e->flags & SATENTRY_FLAG_SPOOLFILE, 0);
  satentry_free(e);

  // A keyword session's stored copies go through the store front.
  kwsession_t *k = kwsession_create("1", "2");
  k->filename = xstrdup((spool + "/kwsession/000/000/000/kwsession-1.dat").c_str());
  k->flags = KWSESSION_FLAG_SPOOLFILE;
  EXPECT_EQ(kwsession_db_remove(k), 0);
  EXPECT_FALSE(exists("kwsession/000/000/000/kwsession-1.dat"));
  EXPECT_EQ(k->flags & KWSESSION_FLAG_SPOOLFILE, 0);
  kwsession_free2(k, 0);
  dirinfo_clear();
}

// ---- text lines ------------------------------------------------------------------

TEST(PersistText, LinesAreWrittenAsKeyColonBlankValue)
{
  // A length of -1 means up to the closing NUL, and 2 cuts "hello" to "he". A length of 0, a null
  // pointer and an empty buffer write no line at all, whereas the number 0 is written, as "f: 0".
  Buf b;
  persist_appendstring(&b, "a", "hello", -1);
  persist_appendstring(&b, "b", "hello", 2);
  persist_appendstring(&b, "c", "x", 0);
  persist_appendstring(&b, "d", nullptr, -1);
  vbuf_t empty;
  vbuf_init0(&empty);
  persist_appendvbuf(&b, "e", &empty);
  persist_appendint(&b, "f", 0);
  persist_appendint(&b, "g", -12);
  persist_appendtime(&b, "h", 4102444800);
  EXPECT_EQ(b.str(), "a: hello\nb: he\nf: 0\ng: -12\nh: 4102444800\n");
}

TEST(PersistText, LinesAreParsedBackByKey)
{
  struct Case {
    const char *line;
    const char *key;
    int ok;
    long long value;
  } const numbers[] = {
      {"tries: 12", "tries", 1, 12},
      {"tries: 0x1F", "tries", 1, 31},
      {"tries: 017", "tries", 1, 15},
      {"tries: -3\n", "tries", 1, -3},
      {"tries:5", "tries", 1, 5},            // the blank after the colon may be missing
      {"tries:\t 7", "tries", 1, 7},
      {"tries:x5", "tries", 0, 0},
      {"tries: x5", "tries", 0, 0},
      {"tries: ", "tries", 0, 0},
      {"tries:", "tries", 0, 0},             // nothing after the colon: not read past the end
      {"tries", "tries", 0, 0},
      {"tries 5", "tries", 0, 0},
      {"triesx: 5", "tries", 0, 0},
      {"tri: 5", "tries", 0, 0},
      {"tries: 99999999999", "tries", 0, 0}, // not an int
  };
  for (const Case &c : numbers) {
    // 77 is a marker: a line that is refused must leave the caller's variable as it was.
    int value = 77;
    EXPECT_EQ(persist_parseint(c.line, c.key, &value), c.ok) << c.line;
    EXPECT_EQ(value, c.ok ? c.value : 77) << c.line;
  }
  int64_t big = 0;
  // 99999999999 is above the int limit of 2147483647 and was refused in the table, but fits 64
  // bits; the value of twenty nines below does not fit and is refused here too.
  EXPECT_EQ(persist_parseint64("id: 99999999999", "id", &big), 1);
  EXPECT_EQ(big, 99999999999LL);
  EXPECT_EQ(persist_parseint64("id: 99999999999999999999", "id", &big), 0);
  time_t t = 0;
  EXPECT_EQ(persist_parsetime("expire: 4102444800", "expire", &t), 1);
  EXPECT_EQ(t, 4102444800);
  EXPECT_EQ(persist_parsetime("expire:4102444800", "expire", &t), 1);
  EXPECT_EQ(t, 4102444800);

  Buf out;
  // The line end, CR and LF, is cut off while blanks inside the value stay.
  EXPECT_EQ(persist_parsestring("sourceaddr: +49 170 1\r\n", "sourceaddr", &out), 1);
  EXPECT_EQ(out.str(), "+49 170 1");
  // An empty value is a successful parse and replaces the earlier content of out. Unlike with
  // numbers, the blank after the colon is required: "sourceaddr:x" is refused.
  EXPECT_EQ(persist_parsestring("sourceaddr: ", "sourceaddr", &out), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(persist_parsestring("sourceaddr:x", "sourceaddr", &out), 0);
  EXPECT_EQ(persist_parsestring("source", "sourceaddr", &out), 0);
  EXPECT_EQ(persist_parsestring(nullptr, "sourceaddr", &out), 0);
}

} // namespace
