// URL handlers of an incoming HTTP connector across configuration passes:
// kept records keep their library (loaded once), new prefixes apply,
// removed and unusable handlers go with their libraries, a connector
// without instances keeps its list, and readers may walk the list while
// a pass merges.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.h"
#include "smpp_sample.h"
#include "plugin.h"
#include "refcount.h"
#include "xlog.h"

namespace {

using quztest::count_lines;
using quztest::read_text;

/* What the connector's current handler set holds: "prefix file" per record. */
struct Seen {
  std::vector<std::string> handlers;
  // Addresses for comparing identity between passes. They are not to be dereferenced later, since
  // a following pass may drop the record behind one.
  std::vector<http_pluginconfig_t *> records;
};

// Takes a snapshot of the handler set. The hold keeps the list and its records alive during the
// walk, and the strings are copied out, so the handlers part of the result stays valid after the
// release.
Seen seen(connector_t *c)
{
  Seen s;
  refobj_t *hold = nullptr;
  pbuf_t *list = connector_urlhandlers_hold(c, &hold);
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(list, i));
    // The prefix of a kept record can change in a later pass, so it is read under the record's own
    // lock.
    mutex_lock(h->lock);
    s.handlers.push_back(std::string(h->prefix) + " " + h->filename);
    mutex_unlock(h->lock);
    s.records.push_back(h);
  }
  refobj_release(hold);
  return s;
}

// Gives each test a private directory for the load log and the pass logs. The handler libraries
// report their loads and unloads through the file named in QUZ_URLHANDLER_LOG, so the variable has
// to be set before the first pass loads one.
class UrlHandlers : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    char tmpl[] = "/tmp/quz-urlh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    loadlog_ = dir_ + "/loads";
    setenv("QUZ_URLHANDLER_LOG", loadlog_.c_str(), 1);
  }

  void TearDown() override
  {
    // The base class goes first, so that whatever it takes down still finds the log variable and
    // the directory in place.
    ConnectorTest::TearDown();
    unsetenv("QUZ_URLHANDLER_LOG");
    std::filesystem::remove_all(dir_);
  }

  // Builds the configuration text for one connector. The closing bracket follows the given lines
  // directly, so each of them must end in its own newline.
  static std::string connector(const std::string &lines, int instances = 1)
  {
    return "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://localhost:8080/\nINSTANCES=" +
           std::to_string(instances) + "\n" + lines + ">\n";
  }

  /* One pass at DEBUG2; its result, and the lines it logged in *logged. */
  int pass_logged(const std::string &cfg, int update, std::string *logged)
  {
    // A fresh directory for each pass keeps the lines of earlier passes out of the result, so a
    // text found there was logged by this pass.
    std::string logdir = dir_ + "/log" + std::to_string(passes_++);
    std::filesystem::create_directory(logdir);
    // The two odd values tell failures apart: -100 means the pass never got as far as a result,
    // -99 that the configuration text did not build.
    int rc = -100;
    quztest::captured(logdir, [&] {
      // The log level is global to the process, so it is raised just around the pass and then put
      // back.
      int level = xloglevel;
      xloglevel = XL_DEBUG2;
      dynconf3_t *conf = config_.build(cfg);
      rc = conf != nullptr ? connector_createall(conf, update, 0) : -99;
      dynconf3_discard(conf);
      xloglevel = level;
    });
    logged->clear();
    // Directory order is unspecified, so the text may be searched for a line but says nothing
    // about order across files.
    for (const auto &e : std::filesystem::directory_iterator(logdir))
      *logged += read_text(e.path());
    return rc;
  }

  static bool mapped(const char *library)
  {
    // Linux lists each file mapped into the process here, which shows whether the library is
    // really loaded, independently of what the load log claims.
    return read_text("/proc/self/maps").find(library) != std::string::npos;
  }

  std::string dir_;
  std::string loadlog_;
  int passes_ = 0;
};

// Runs the steps in order on one connector, each starting from the list the previous one left. In
// the fifth step, for example, the list goes from /a2/ and /b/ to /b/ alone, so the first record
// now must be the previous one at index 1. In the last step library A is loaded once more, taking
// its count from 1 to 2, but it is unloaded again and the old list stays.
TEST_F(UrlHandlers, RefreshesKeepReplaceAndDrop)
{
  const std::string a = std::string("URLHANDLER=/a/:") + URLHANDLER_A + ":handle_request\n";
  // Same file and function as the line above with another prefix: the record must be kept and just
  // its prefix replaced.
  const std::string a2 = std::string("URLHANDLER=/a2/:") + URLHANDLER_A + ":handle_request\n";
  const std::string b = std::string("URLHANDLER=/b/:") + URLHANDLER_B + ":handle_request\n";
  const std::string missing = "URLHANDLER=/m/:/nonexistent/handler.so:handle_request\n";
  struct Step {
    const char *what;
    std::string cfg;
    std::vector<std::string> handlers; // what the connector then holds
    int kept_from;                     // index of the previous record that must be the first one now, or -1
    int loads_a, loads_b;              // loads so far
    bool a_mapped, b_mapped;
    std::string logged;                // a line the pass must log
  } const steps[] = {
      {"first pass", connector(a), {std::string("/a/ ") + URLHANDLER_A}, -1, 1, 0, true, false,
       "has flags 0x00"},
      {"the same line keeps the record", connector(a), {std::string("/a/ ") + URLHANDLER_A}, 0, 1, 0, true, false,
       std::string("web used file `") + URLHANDLER_A + "' func `handle_request' before"},
      {"a new prefix is applied", connector(a2), {std::string("/a2/ ") + URLHANDLER_A}, 0, 1, 0, true, false,
       "used file"},
      {"a new handler is added", connector(a2 + b),
       {std::string("/a2/ ") + URLHANDLER_A, std::string("/b/ ") + URLHANDLER_B}, 0, 1, 1, true, true, ""},
      {"a removed line drops the record and its library", connector(b), {std::string("/b/ ") + URLHANDLER_B}, 1, 1, 1,
       false, true, ""},
      {"a missing library is dropped", connector(b + missing), {std::string("/b/ ") + URLHANDLER_B}, 0, 1, 1, false,
       true, "url handler in `/nonexistent/handler.so' with func `handle_request' has flags 0x01"},
      {"no instances leaves the list alone", connector(a + missing, 0), {std::string("/b/ ") + URLHANDLER_B}, 0, 2, 1,
       false, true, ""},
  };
  std::vector<http_pluginconfig_t *> before;
  int update = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    std::string logged;
    ASSERT_EQ(pass_logged(s.cfg, update, &logged), 0) << logged;
    // The first pass creates the connector; the later ones run as updates of it.
    update = 1;
    connector_t *c = connector_getbyname("web");
    ASSERT_NE(c, nullptr);
    Seen now = seen(c);
    EXPECT_EQ(now.handlers, s.handlers);
    if (s.kept_from >= 0) {
      ASSERT_LT(static_cast<size_t>(s.kept_from), before.size());
      ASSERT_FALSE(now.records.empty());
      EXPECT_EQ(now.records[0], before[s.kept_from]) << "the record is kept, not made again";
    }
    std::string loads = read_text(loadlog_);
    // Loads minus unloads gives the libraries still open: after the last step that is 2 - 2 = 0
    // for A.
    EXPECT_EQ(count_lines(loads, "load a") - count_lines(loads, "unload a"), s.a_mapped ? 1 : 0) << loads;
    EXPECT_EQ(count_lines(loads, "load a"), s.loads_a) << loads;
    EXPECT_EQ(count_lines(loads, "load b"), s.loads_b) << loads;
    EXPECT_EQ(mapped(URLHANDLER_A), s.a_mapped);
    EXPECT_EQ(mapped(URLHANDLER_B), s.b_mapped);
    if (!s.logged.empty()) {
      EXPECT_NE(logged.find(s.logged), std::string::npos) << logged;
    }
    before = now.records;
  }
}

/* A record with a call queue of that many instances. */
http_pluginconfig_t *queued_record(const char *file, int instances)
{
  // The strings are heap copies because the merge takes over the record and frees it. The queue is
  // zeroed, so the fields not set here are null or 0.
  http_pluginconfig_t *r = http_pluginconfig_create();
  r->filename = xstrdup(file);
  r->funcname = xstrdup("handle_request");
  r->prefix = xstrdup("/q/");
  r->queue = static_cast<pluginq_t *>(kjo_calloc(1, sizeof(pluginq_t)));
  r->queue->name = xstrdup("queued");
  r->queue->instances = instances;
  r->queue->lock = mutex_create2("queued_record");
  return r;
}

// The list does not free its records; they belong to the merge it is handed to.
pbuf_t *records(std::initializer_list<http_pluginconfig_t *> list)
{
  pbuf_t *p = pbuf_create(4, 0, PBUF_NOFREE);
  for (http_pluginconfig_t *r : list)
    pbuf_append(p, r);
  return p;
}

// A handler in use whose call queue has no instances fails the pass; the
// records handed in are freed either way.
TEST(UrlHandlerMerge, QueueWithoutInstancesFails)
{
  refcounter_t *holder = nullptr;
  ASSERT_EQ(connector_set_pluginconfigs(nullptr, &holder, records({queued_record("/x/one.so", 0)})), 0);
  std::vector<std::string> logged = quztest::captured([&] {
    // This record's own queue has 1 instance. The pass fails over the record held since the first
    // call, whose queue has 0.
    EXPECT_EQ(connector_set_pluginconfigs(nullptr, &holder, records({queued_record("/x/two.so", 1)})), -1);
  });
  bool said = false;
  for (const std::string &l : logged)
    said = said || l.find("plugin `queued' is used, despite having no instances.") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(connector_set_pluginconfigs(nullptr, &holder, nullptr), -1);
  refcounter_free(holder);
}

// Both file and function must match. Two null names count as equal, while a null and a set name
// differ.
TEST(UrlHandlerMerge, EqualityByFileAndFunction)
{
  struct {
    const char *file1, *func1, *file2, *func2;
    int equal;
  } const cases[] = {
      {"/l.so", "f", "/l.so", "f", 1}, {"/l.so", "f", "/l.so", "g", 0},  {"/l.so", "f", "/m.so", "f", 0},
      {nullptr, "f", nullptr, "f", 1}, {nullptr, nullptr, nullptr, nullptr, 1}, {"/l.so", nullptr, "/l.so", "f", 0},
  };
  for (const auto &c : cases) {
    // These records live on the stack and point at string literals, so they must never reach code
    // that frees a record.
    http_pluginconfig_t a{}, b{};
    a.filename = const_cast<char *>(c.file1);
    a.funcname = const_cast<char *>(c.func1);
    b.filename = const_cast<char *>(c.file2);
    b.funcname = const_cast<char *>(c.func2);
    EXPECT_EQ(http_pluginconfig_equal(&a, &b), c.equal) << (c.file1 ? c.file1 : "-") << (c.func2 ? c.func2 : "-");
  }
}

// Readers walk the handler set while passes merge and swap it: none sees
// a half-merged list or a freed record.
class UrlHandlerReaders : public UrlHandlers {};

// The passes alternate between a list of two handlers and a list of one, starting from two.
// Library B is in both, under /b/ and then /c/, so its prefix changes while the reader may be
// looking at it; A comes and goes.
TEST_F(UrlHandlerReaders, WalkWhileMerging)
{
  std::string lines[2] = {std::string("URLHANDLER=/a/:") + URLHANDLER_A + ":handle_request\nURLHANDLER=/b/:" +
                              URLHANDLER_B + ":handle_request\n",
                          std::string("URLHANDLER=/c/:") + URLHANDLER_B + ":handle_request\n"};
  ASSERT_EQ(pass(connector(lines[0])), 0);
  connector_t *c = connector_getbyname("web");
  ASSERT_NE(c, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // The hold is taken anew for each walk, so the reader moves on to the current set and does
      // not pin a replaced one.
      refobj_t *hold = nullptr;
      pbuf_t *list = connector_urlhandlers_hold(c, &hold);
      int n = pbuf_size(list);
      // One list has two handlers and the other one, so another size would be a list caught in the
      // middle of a merge.
      if (n != 1 && n != 2)
        bad++;
      for (int i = 0; i < n; i++) {
        auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(list, i));
        mutex_lock(h->lock);
        if (h->prefix == nullptr || h->prefix[0] != '/' || h->filename == nullptr)
          bad++;
        mutex_unlock(h->lock);
      }
      refobj_release(hold);
      walks++;
    }
  });
  for (int i = 1; i <= 40; i++) {
    // Counted before the pass starts, so a walk that finishes during the pass is enough to go on.
    int before = walks.load();
    ASSERT_EQ(pass(connector(lines[i % 2]), 1), 0);
    // Each pass waits for the reader to walk at least once meanwhile.
    while (walks.load() == before)
      std::this_thread::yield();
  }
  // The join comes before the check, so the count of bad walks is final when it is read.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(walks.load(), 40);
}

} // namespace
