// Text queue files (entries read, damaged files kept, a load that fails to
// store or is killed half-way finished later without loss or doubles) and
// the shutdown flush of the connector queues.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "child_run.h"
#include "connector.h"
#include "hex.h"
#include "listtype.h"
#include "log_capture.h"
#include "qe_db.h"
#include "queuefile.h"
#include "queues.h"
#include "queuetype.h"
#include "xtime.h"

namespace fs = std::filesystem;

namespace {

// Builds the string from the length the option reports, so bytes after an embedded NUL would still
// be compared. A missing option yields "<null>", which shows up as a readable mismatch instead of
// constructing a string from a null pointer.
std::string text_of(const QE *qe, int key)
{
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t != nullptr ? std::string(t, (size_t)len) : std::string("<null>");
}

// Callback given to queues_loadfile2, whose arg must be a vector of QE pointers. The entries it
// gathers now belong to the test; passing the fixture's loaded vector makes TearDown free them.
int collect(QE *qe, void *arg)
{
  static_cast<std::vector<QE *> *>(arg)->push_back(qe);
  return 1;
}

class QueueFile : public ::testing::Test {
protected:
  // Runs once per suite, so the option tables are set up again for QueueFileStore, which inherits
  // both functions.
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_queuefile_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
    // dir can be copied from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override
  {
    for (QE *qe : loaded)
      qe_free0(qe);
    fs::remove_all(dir);
  }
  void write(const std::string &name, const std::string &text)
  {
    // Binary mode writes CR and NUL bytes unchanged. The stream is closed when the method returns,
    // so the whole file is on disk before a test loads it.
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << text;
  }
  std::string dir;
  std::vector<QE *> loaded;
};

TEST_F(QueueFile, EntriesAreReadQueuedAndTheFileDeleted)
{
  // Three entries in "key value" lines, separated by blank lines. The sample mixes in a CR LF
  // ending, two lines that are no options, a non-hexadecimal value, a double blank line that must
  // not count as an entry, and a last line without a newline that must still be read.
  write("queues.dat", "2 007\r\n"
                      "25 3\n"
                      "16 4142\n"
                      "\n"
                      "1 77\n"
                      "2 +4912345\n"
                      "8 0049\n"
                      "140 1234567890123456\n"
                      "5 7370\n"
                      "14 050003070201\n"
                      "61 5\n"
                      "118 1\n"
                      "91 2\n"
                      "this line is no option\n"
                      "justoneword\n"
                      "111 plain-text\n"
                      "116 zz\n"
                      "\n"
                      "\n"
                      "25 2");
  int n = queues_loadfile2(dir.c_str(), "queues.dat", nullptr, collect, &loaded);
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(fs::exists(dir + "/queues.dat"));
  ASSERT_EQ(loaded.size(), 3u);

  QE *a = loaded[0];
  EXPECT_EQ(text_of(a, YRP_KEY_SOURCEADDR), "007");
  EXPECT_EQ(qe_option_getint(a, YRP_KEY_MSGTYPE, 0), 3);
  // The message is written in hexadecimal: 4142 is the bytes 0x41 0x42, "AB".
  EXPECT_EQ(text_of(a, YRP_KEY_MESSAGE), "AB");

  QE *b = loaded[1];
  EXPECT_STREQ(qe_id_s(b), "77");
  EXPECT_EQ(text_of(b, YRP_KEY_SOURCEADDR), "+4912345");
  EXPECT_EQ(text_of(b, YRP_KEY_DESTADDR), "0049");
  EXPECT_EQ(text_of(b, YRP_KEY_ORIGID), "1234567890123456");
  EXPECT_EQ(qe_option_gettype(b, YRP_KEY_ORIGID), YRP_TYPE_STRING);
  EXPECT_EQ(text_of(b, YRP_KEY_SOURCESUBADDRESS), "sp");
  // Both values come from the header 050003070201: after the length 05, element 00 with 03 bytes
  // of data carries reference 07, total 02 and part 01.
  EXPECT_EQ(qe_option_getint(b, YRP_KEY_CONCATSMSREF, 0), 7);
  EXPECT_EQ(qe_option_getint(b, YRP_KEY_CONCATSMSMAX, 0), 2);
  EXPECT_EQ(qe_option_getint(b, YRP_KEY_STATUS, 0), 5);
  EXPECT_EQ(qe_option_getint(b, YRP_KEY_QPRIORITY, 0), 1);
  // The fallback is -1 here, so an option that was not read cannot be mistaken for a valid
  // instance number.
  EXPECT_EQ(qe_option_getint(b, YRP_KEY_INSTANCE, -1), 2);
  EXPECT_EQ(text_of(b, YRP_KEY_SUBJECT), "plain-text");
  EXPECT_EQ(qe_option_get(b, YRP_KEY_KEYWORD), nullptr); // not hexadecimal: skipped

  QE *c = loaded[2];
  EXPECT_EQ(qe_option_getint(c, YRP_KEY_MSGTYPE, 0), 2);
}

TEST_F(QueueFile, LongHexValuesAreKeptWhole)
{
  // 700 bytes become 1400 hexadecimal digits, so with "115 " in front the line is 1404 characters
  // long; a reader with a short line buffer would cut or split it.
  std::string bytes(700, 'q'), hex;
  for (char ch : bytes) {
    // Room for two digits and the terminator. The cast to unsigned char below keeps a negative
    // char from being printed as more than two digits.
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", (unsigned char)ch);
    hex += pair;
  }
  write("qe-1", "111 x\n115 " + hex + "\n");
  EXPECT_EQ(queues_loadfile2(dir.c_str(), "qe-1", nullptr, collect, &loaded), 1);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(text_of(loaded[0], YRP_KEY_HEADER), bytes);
}

// A NUL byte never joins two lines: the line holding it is refused with an
// error naming the file and the line, the entries around it load.
TEST_F(QueueFile, ALineWithANulByteIsRefusedAndNeverSwallowsTheNext)
{
  const char text[] = "2 111\n8 999\0\n\n8 222\n";
  // The explicit size keeps the NUL inside the text and drops just the terminator that the
  // compiler adds to the literal.
  write("queues.dat", std::string(text, sizeof text - 1));
  std::vector<std::string> logged = quztest::captured([&] {
    EXPECT_EQ(queues_loadfile2(dir.c_str(), "queues.dat", nullptr, collect, &loaded), 2);
  });
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(text_of(loaded[0], YRP_KEY_SOURCEADDR), "111");
  // Neither 999 from the refused line nor 222 from the entry after it may end up here. The blank
  // third line still separates the two entries.
  EXPECT_EQ(qe_option_get(loaded[0], YRP_KEY_DESTADDR), nullptr);
  EXPECT_EQ(text_of(loaded[1], YRP_KEY_DESTADDR), "222");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("line 2 of " + dir + "/queues.dat"), std::string::npos) << logged[0];
}

TEST_F(QueueFile, MissingFileLoadsNothing)
{
  EXPECT_EQ(queues_loadfile2(dir.c_str(), "nothing-here", nullptr, collect, &loaded), 0);
  EXPECT_TRUE(loaded.empty());
}

// ---- shutdown flush ----------------------------------------------------------------

list_t *queue_list()
{
  return list_create2(LISTTYPE_AVL_TOVRA, queuecompare, nullptr, __func__);
}

// Makes n new entries with consecutive ids: filled(200, 3) holds 200, 201 and 202. The list type
// must have been registered with list_add_registrar before this is called.
list_t *filled(int first_id, int n)
{
  list_t *l = queue_list();
  for (int i = 0; i < n; i++) {
    QE *qe = qe_create();
    qe_setid(qe, first_id + i, nullptr);
    list_insert(l, qe);
  }
  return l;
}

// A connector with just the fields the flush and the duplicate check need: two unrouted entries
// (100, 101) and four queued ones in two lists. The record points at the name and dummy members of
// this same object, so it must not be copied or moved.
struct TestConnector {
  connector_t c{};
  connectorchild_t dummy{};
  char name[8];
  TestConnector(const char *n, bool gone)
  {
    snprintf(name, sizeof name, "%s", n);
    c.name = name;
    c.flaglock = mutex_create2(__func__);
    c.queuelock = mutex_create2(__func__);
    c.flags2 = gone ? CONNF2_GONE : 0;
    c.unrouted = filled(100, 2);
    // The tree does not free its lists, which is why the destructor takes them out and clears them
    // itself.
    c.queues = tree_create(PBUF_NOFREE);
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, " ");
    tree_setvalue(c.queues, &key, filled(200, 3));
    // The buffer is reset before reuse; otherwise the second key would be appended to the blank of
    // the first.
    vbuf_init(&key);
    vbuf_append(&key, "bob");
    tree_setvalue(c.queues, &key, filled(300, 1));
    vbuf_freeptr(&key);
    dummy.connector = &c;
    dummy.instance = -1;
    c.dummychild = &dummy;
  }
  ~TestConnector()
  {
    queue_clear_arg_t arg{&dummy, 0};
    // The predicate accepts every list, so the tree is empty before it is freed. After a flush
    // there is nothing left to extract and the loop does nothing. The mutexes go last, after all
    // clearing that might use the connector.
    pbuf_t *rest = tree_extractbyfunc(c.queues, [](void *, void *) { return 1; }, nullptr);
    for (int i = 0; i < pbuf_size(rest); i++)
      queue_clear_list(static_cast<list_t *>(pbuf_getat(rest, i)), &arg);
    pbuf_free(rest);
    tree_free(c.queues);
    queue_clear(&dummy, c.unrouted, 0);
    list_destroy(c.unrouted);
    mutex_destroy(c.flaglock);
    mutex_destroy(c.queuelock);
  }
};

// Adds up the sizes of the lists in the tree, without the unrouted entries: 3 under the blank key
// and 1 under "bob" give 4.
int queued(const connector_t *c)
{
  int n = 0;
  tree_foreach(c->queues, [](void *l, void *arg) { *static_cast<int *>(arg) += list_size(static_cast<list_t *>(l)); },
               &n);
  return n;
}

TEST(QueuesFlush, EmptiesConfiguredConnectorsOnly)
{
  list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  TestConnector live("live", false), gone("gone", true);
  ASSERT_EQ(queued(&live.c), 4);
  // The global connector table is swapped for a private one and put back at the end, so other
  // tests see their own. The null slot between the two connectors checks that the flush steps over
  // gaps.
  pbuf_t *saved = connectors;
  connectors = pbuf_create(4, 0, PBUF_NOFREE);
  pbuf_append(connectors, &live.c);
  pbuf_append(connectors, nullptr);
  pbuf_append(connectors, &gone.c);
  queues_flush(0);
  EXPECT_EQ(list_size(live.c.unrouted), 0);
  EXPECT_EQ(tree_count(live.c.queues), 0); // the destroyed lists left the tree
  EXPECT_EQ(list_size(gone.c.unrouted), 2);
  EXPECT_EQ(queued(&gone.c), 4);
  pbuf_free(connectors);
  connectors = saved;
}

TEST(QueuesFlush, ClearFreesEveryEntry)
{
  list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  list_t *l = filled(1, 5);
  queue_clear(nullptr, l, 0);
  EXPECT_EQ(list_size(l), 0);
  // A null list has to be accepted and ignored, as does the null instance in both calls.
  queue_clear(nullptr, nullptr, 1);
  list_destroy(l);
}

// ---- loads that must survive failures ----------------------------------------------

std::string block(const char *id, const std::string &message)
{
  // Without an id the "1" line is left out and the loader has to assign one. block("200", "one")
  // gives the lines "1 200", "8 4915100" and "16 6F6E65".
  std::string b = id != nullptr ? std::string("1 ") + id + "\n" : "";
  return b + "8 4915100\n16 " + quztest::hex(message, quztest::HexCase::upper) + "\n";
}

// The stored entries as exported: message text by id.
std::map<std::string, std::string> exported()
{
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  qe_export(fp);
  // The buffer and size of open_memstream are valid only after a flush or close, so the stream is
  // closed before they are read. The buffer is then copied and released with free.
  fclose(fp);
  std::string xml(text, size);
  free(text);
  std::map<std::string, std::string> out;
  size_t at = 0;
  while ((at = xml.find("<qe>", at)) != std::string::npos) {
    size_t end = xml.find("</qe>", at);
    std::string one = xml.substr(at, end - at);
    // Returns the text between the two marks within one exported entry, or an empty string when
    // the opening mark is absent.
    auto field = [&](const std::string &open, const std::string &close) {
      size_t a = one.find(open);
      return a == std::string::npos ? std::string() : one.substr(a + open.size(), one.find(close, a) - a - open.size());
    };
    // The map is keyed by id, so two exported entries with the same id would show up as one.
    out[field("<id>", "</id>")] = quztest::unhex_string(field("<message encoding='hex'>", "</message>"));
    at = end;
  }
  return out;
}

class QueueFileStore : public QueueFile {
protected:
  void SetUp() override
  {
    // The base class must run first, because it creates the directory that spooldir is pointed at.
    QueueFile::SetUp();
    saved = spooldir;
    // The global borrows the characters of dir, so dir must not change until TearDown restores the
    // old pointer. The store is not opened here; a test calls qe_db_init when it wants one.
    spooldir = const_cast<char *>(dir.c_str());
    qe_db_setbackend(BACKEND_TC);
  }
  void TearDown() override
  {
    // The store is closed while its directory still exists and spooldir still names it;
    // QueueFile::TearDown removes the directory last.
    qe_db_shutdown();
    // A test may have switched the store's back end: later tests get the
    // default one again.
    qe_db_setbackend(BACKEND_TC);
    spooldir = saved;
    QueueFile::TearDown();
  }
  char *saved = nullptr;
};

int kill_at_second(QE *qe, void *arg)
{
  (void)arg;
  // Frees the entry itself, since no vector collects it in the child process.
  qe_free2(qe, 0);
  static int n = 0;
  // SIGKILL cannot be caught, so no handler, destructor or exit code gets a chance to tidy up the
  // file or the store.
  if (++n == 2)
    raise(SIGKILL);
  return 1;
}

TEST_F(QueueFileStore, LoadKilledHalfWayIsFinishedWithoutLossOrDoubles)
{
  list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  write("queues.dat", block("200", "one") + "\n" + block(nullptr, "two") + "\n" + block("900", "three") + "\n" +
                          block(nullptr, "four"));
  // Killed after the second entry was stored and handed over: the file is
  // claimed and holds the ids given to the entries that had none.
  ChildRun child = run_in_child([&] {
    // The store is opened in the child and not before, so the parent holds none open until the
    // child is dead. Exit code 2 means the store did not open and 3 that the load ran to its end
    // unkilled; either fails the assertion below, which prints the status.
    if (qe_db_init() != 0)
      _exit(2);
    queues_loadfile2(dir.c_str(), "queues.dat", nullptr, kill_at_second, nullptr);
    _exit(3);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) << child.status;
  EXPECT_FALSE(fs::exists(dir + "/queues.dat"));
  ASSERT_TRUE(fs::exists(dir + "/queues.dat.loading"));

  ASSERT_EQ(qe_db_init(), 0);
  auto before = exported();
  // "one" under its own id 200, and "two" under an id the loader assigned.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before["200"], "one");

  // Entry 200 is queued again by now (read back from the store); the next
  // load skips it and stores the others under the ids in the file.
  TestConnector live("live", false);
  pbuf_t *saved_connectors = connectors;
  connectors = pbuf_create(4, 0, PBUF_NOFREE);
  // The blank-key list of live holds ids 200 to 202, which is what makes entry 200 count as
  // already queued. "two" is in the store but in no queue, so it must be handed over again.
  pbuf_append(connectors, &live.c);
  int n = queues_loadfile2(dir.c_str(), "queues.dat.loading", nullptr, collect, &loaded);
  pbuf_free(connectors);
  connectors = saved_connectors;

  EXPECT_EQ(n, 3);
  std::vector<std::string> handed;
  for (QE *qe : loaded)
    handed.push_back(text_of(qe, YRP_KEY_MESSAGE));
  EXPECT_EQ(handed, (std::vector<std::string>{"two", "three", "four"}));
  // Looks up the id "two" had in the store before the second load. The same id now proves that it
  // was read back from the claimed file and not assigned afresh.
  EXPECT_EQ(std::string(qe_id_s(loaded[0])), [&] {
    for (auto &e : before)
      if (e.second == "two")
        return e.first;
    return std::string("?");
  }()) << "the id given before the kill";
  EXPECT_FALSE(fs::exists(dir + "/queues.dat.loading"));

  auto after = exported();
  // Counting by message text reveals doubles that differ in id: had "two" received a new id, the
  // store would hold five entries and count it twice.
  std::map<std::string, int> count;
  for (auto &e : after)
    count[e.second]++;
  EXPECT_EQ(after.size(), 4u);
  for (const char *m : {"one", "two", "three", "four"})
    EXPECT_EQ(count[m], 1) << m;
}

TEST_F(QueueFileStore, FileStaysUntilItsEntriesAreStored)
{
  // A store that cannot write: nothing is handed over and the file stays.
  qe_db_setbackend(BACKEND_LEVELDB);
  write("qe-1", block("501", "kept") + "\n" + block("502", "also kept"));
  std::vector<std::string> errors =
      quztest::captured([&] { EXPECT_EQ(queues_loadfile2(dir.c_str(), "qe-1", nullptr, collect, &loaded), 0); });
  EXPECT_TRUE(loaded.empty());
  // The file has already been claimed under its new name, so a later load has to ask for
  // "qe-1.loading".
  ASSERT_TRUE(fs::exists(dir + "/qe-1.loading"));
  bool reported = false;
  for (const std::string &e : errors)
    reported |= e.find("could not store message 501") != std::string::npos;
  EXPECT_TRUE(reported) << ::testing::PrintToString(errors);

  ASSERT_EQ(qe_db_init(), 0);
  // With the store open, the same claimed file yields both entries and is then deleted.
  EXPECT_EQ(queues_loadfile2(dir.c_str(), "qe-1.loading", nullptr, collect, &loaded), 2);
  EXPECT_FALSE(fs::exists(dir + "/qe-1.loading"));
}

TEST_F(QueueFile, DamagedFileIsKeptAsideAndAnEmptyOneDeleted)
{
  // The length is given because the text starts with a NUL, which would end a plain C string at
  // once: 2 + 7 + 1 + 2 + 1 = 13 bytes.
  write("qe-bad", std::string("\x00\x01garbage\n\xff\xfe\n", 13));
  // Occupies the first name for a damaged file, so the new one has to move on to ".bad.1".
  write("qe-bad.bad", "an earlier damaged file");
  // Blank lines alone are neither an entry nor damage: the file goes away without a message, which
  // is why both errors counted below concern qe-bad.
  write("qe-empty", "\n \n");
  std::vector<std::string> errors = quztest::captured([&] {
    EXPECT_EQ(queues_loadfile2(dir.c_str(), "qe-bad", nullptr, collect, &loaded), 0);
    EXPECT_EQ(queues_loadfile2(dir.c_str(), "qe-empty", nullptr, collect, &loaded), 0);
  });
  EXPECT_TRUE(loaded.empty());
  EXPECT_FALSE(fs::exists(dir + "/qe-bad"));
  EXPECT_TRUE(fs::exists(dir + "/qe-bad.bad.1")) << "the earlier one is not replaced";
  std::ifstream earlier(dir + "/qe-bad.bad");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier damaged file");
  EXPECT_FALSE(fs::exists(dir + "/qe-empty"));
  // The NUL line is named first, then the file is kept aside.
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("line 1 of " + dir + "/qe-bad holds a NUL byte"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find(dir + "/qe-bad cannot be read as a spool file, kept as " + dir + "/qe-bad.bad.1"),
            std::string::npos)
      << errors[1];
}

} // namespace
