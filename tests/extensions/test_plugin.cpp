/*
 * test_plugin.cpp - the plugin registry with real plugin libraries: loading
 * PLUGIN sections, numbered calls through library workers, the result
 * offset, the time-out, reloads while calls run, and stopping with calls
 * queued.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "dynconf3.h"
#include "listtype.h"
#include "log_capture.h"
#include "plugin.h"
#include "temp_config.h"
#include "threadtype.h"

namespace {

using quztest::TempConfig;

// The extra text has to be whole lines, each with its own line end, because the closing > follows
// it directly: "OFFSET=10\n" is right, while "OFFSET=10" would give "OFFSET=10>" and leave the
// section open.
std::string section(const std::string &name, const std::string &library, const std::string &extra)
{
  return "PLUGIN " + name + " <\nLIBRARY=" + library + "\n" + extra + ">\n";
}

/* One call; the result, with the response's error code and text. */
struct Answer {
  int result;
  int errorcode = 0;
  std::string errormessage;
  std::string route;
  // Set when plugin_call handed back a response record. It tells a plugin that answered 0 from a
  // call that got 0 or 17 without any answer, which the result alone can't show.
  bool responded = false;
};

// Makes the call from the calling thread and waits for its outcome. The request isn't freed here
// once plugin_call has it, since after a time-out a worker may still be using it; a response that
// does come back is the caller's to free.
Answer call(http_pluginconfig_t *config, int function)
{
  pluginrequest_t *request = pluginrequest_create();
  request->function = function;
  pluginresponse_t *response = nullptr;
  Answer a;
  a.result = plugin_call(config, request, &response);
  if (response != nullptr) {
    a.responded = true;
    a.errorcode = response->errorcode;
    a.errormessage = response->errormessage != nullptr ? response->errormessage : "";
    // The route string is taken out of the response and then belongs to this function, so it is
    // freed separately from the record. Freeing a null route does nothing.
    char *route = pluginresponse_take_route(response);
    a.route = route != nullptr ? route : "";
    free(route);
    pluginresponse_free(response);
  }
  return a;
}

// Tests poll this while workers start and end, so the size is read under the queue's own lock. The
// number may be out of date as soon as the lock is released.
int threads_of(http_pluginconfig_t *config)
{
  mutex_lock(config->queue->lock);
  int n = pbuf_size(config->queue->threads);
  mutex_unlock(config->queue->lock);
  return n;
}

/* The test library's own counters, through a use of our own. */
int plugin_count(const char *what)
{
  // A library that is already open gives the same handle, so these are the very counters the
  // workers add to. They belong to the library rather than to a plugin section, which is why tests
  // note a count first and then compare the difference.
  void *handle = dll_open(TESTPLUGIN_FULL);
  auto count = reinterpret_cast<int (*)(const char *)>(dlsym(handle, "testplugin_count"));
  // The value -100 stands for a library that doesn't export the counter function, so that a
  // missing symbol can't pass for a count of 0.
  int n = count != nullptr ? count(what) : -100;
  dll_close(handle);
  return n;
}

// Fixture that gives each test an empty registry: load may be called repeatedly, the first time to
// create the plugins and after that as a reload, and TearDown ends the workers before the things
// they run on.
class PluginRegistry : public ::testing::Test {
protected:
  void SetUp() override
  {
    list_add_registrar(LISTTYPE_LL, ll_register);
    kjothread_init();
  }

  void TearDown() override
  {
    // The order matters: the workers are stopped first, then the registry is given up, and the
    // thread layer goes last, as the workers run on it. Some tests have already stopped the
    // plugins themselves, so a second stop has to do no harm.
    plugin_stop_all();
    plugin_shutdown();
    kjothread_shutdown();
  }

  /* Loads and starts a configuration; the create and start statuses. */
  std::pair<int, int> load(const std::string &cfg)
  {
    dynconf3_t *conf = tc_.build(cfg);
    EXPECT_NE(conf, nullptr) << cfg;
    // EXPECT lets the function go on, so a null configuration needs its own way out; -9 for both
    // statuses makes the caller's comparison with (0, 0) fail as well.
    if (conf == nullptr)
      return {-9, -9};
    int created = plugin_createall(conf);
    int started = plugins_start(conf);
    // The parsed configuration goes away before the first call is made, so the plugin records
    // can't lean on it afterwards.
    dynconf3_discard(conf);
    return {created, started};
  }

  TempConfig tc_;
};

// The two directions are not inverses of each other. Any number gives a name, with "unknown" for
// gaps and numbers out of range, but several named calls can't be looked up by name: 8 is
// before_dlr, yet before_dlr gives -1.
TEST(PluginNames, NumbersAndNames)
{
  const struct {
    int no;
    const char *name;
  } names[] = {{0, "unknown"},       {1, "before_receive"}, {8, "before_dlr"},        {11, "unknown"},
               {19, "unknown"},      {25, "db_appendid"},   {31, "unknown"},          {32, "driver_set_message_status"},
               {35, "transport_write"}, {36, "transport_write"}, {37, "transport_read"}, {39, "url_handler"},
               {40, "unknown"},      {-1, "unknown"}};
  for (const auto &n : names)
    EXPECT_STREQ(plugin_function_name(n.no), n.name) << n.no;

  // A beginning of a name is enough and the first fit counts, so "before" gives 1, but text beyond
  // the name is refused: "routex" gives -1. Of the two numbers that share a transport name the
  // higher is expected, 36 for transport_write and 38 for transport_read.
  const struct {
    const char *name;
    // With -1 the whole string counts, otherwise just that many characters: "routex" with 5 is
    // read as "route" and gives 5, "after_sendx" with 10 as "after_send" and gives 3.
    int len;
    int no;
  } numbers[] = {{"transport_read", -1, 38}, {"transport_write", -1, 36}, {"before", -1, 1},
                 {"", -1, 1},                {"route", -1, 5},            {"before_dlr", -1, -1},
                 {"db_init", -1, -1},        {"url_handler", -1, -1},     {"routex", -1, -1},
                 {"routex", 5, 5},           {"after_sendx", 10, 3}};
  for (const auto &n : numbers)
    EXPECT_EQ(plugin_function_no(n.name, n.len), n.no) << n.name << "/" << n.len;
}

TEST(PluginConnectors, NamedInOrderOrAllThatAreNotGone)
{
  list_add_registrar(LISTTYPE_LL, ll_register);
  list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  connector_init();
  for (const char *name : {"a", "b", "c", "old"}) {
    connector_t *c = connector_create(name);
    connector_add(c);
    if (std::string(name) == "old")
      connector_setflags(c, 1, CONNF2_GONE);
  }
  // Joins the names of the connectors visited, so that one string shows both which were visited
  // and in what order. The inner lambda captures nothing, as it is passed as a plain function with
  // its state in the void pointer.
  auto walk = [](const char *names) {
    std::string seen;
    plugin_foreach_connector(
        names, [](void *c, void *arg) { *static_cast<std::string *>(arg) += connector_getname(static_cast<connector_t *>(c)); },
        &seen);
    return seen;
  };
  // The order is that of the list, not of the connectors. Commas and runs of blanks both separate
  // names, and a name without a connector is skipped.
  EXPECT_EQ(walk("c, a  nosuch,b"), "cab");
  // A tab separates too, and a connector marked gone is left out even when it is asked for by
  // name.
  EXPECT_EQ(walk(" b\told "), "b");
  EXPECT_EQ(walk(nullptr), "abc");
  EXPECT_EQ(walk(""), "abc");
  // The connector list is global and other tests run in the same process, so it is emptied, freed
  // and set to null rather than left pointing at freed memory.
  connectors_clear();
  pbuf_free(connectors);
  connectors = nullptr;
}

TEST(Dll, OneHandlePerLibraryCountedPerUse)
{
  void *a = dll_open(TESTPLUGIN_FULL);
  void *b = dll_open(TESTPLUGIN_FULL);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  dll_close(a);
  // RTLD_NOLOAD loads nothing: it gives a handle only if the library is still in memory, but then
  // counts as one more use. That use is given back through a on the next line, since the loader
  // returns the same handle for the same library.
  EXPECT_NE(dlopen(TESTPLUGIN_FULL, RTLD_NOW | RTLD_NOLOAD), nullptr) << "one close left it open";
  dlclose(a); // the probe's own use
  dll_close(b);
}

// A library replaced on disk (as an install does: a new file renamed over
// the old one) while its earlier version is still open is loaded anew,
// also when an even earlier version is what the loader knows by the path;
// the users of one version share its handle, and a holder keeps it.
TEST(Dll, AFileReplacedOnDiskIsLoadedAnew)
{
  TempConfig tc;
  const std::string lib = tc.dir() + "/plugin.so";
  // Copying to a second name and renaming gives the path a new file, while the old one lives on
  // for those who have it mapped. Writing over the old file in place would change code that v1 is
  // still using.
  auto install = [&](const char *from) {
    std::filesystem::copy_file(from, lib + ".new", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(lib + ".new", lib);
  };
  // The full library exports "route", the minimal one does not.
  auto full = [](void *h) { return dlsym(h, "route") != nullptr; };
  install(TESTPLUGIN_FULL);
  void *v1 = dll_open(lib.c_str());
  ASSERT_NE(v1, nullptr);
  EXPECT_TRUE(full(v1));
  install(TESTPLUGIN_MINIMAL);
  void *v2 = dll_open(lib.c_str());
  ASSERT_NE(v2, nullptr);
  EXPECT_NE(v2, v1);
  EXPECT_FALSE(full(v2));
  // The file hasn't changed since v2 was opened, so this is one more use of v2 and not a third
  // version; it is closed at once, which leaves v2 with a single use.
  void *again = dll_open(lib.c_str());
  EXPECT_EQ(again, v2);
  dll_close(again);
  install(TESTPLUGIN_FULL);
  // The contents equal those of v1, but the file is a new one, and that is what decides: v3 is a
  // handle of its own although v1 is still open.
  void *v3 = dll_open(lib.c_str());
  ASSERT_NE(v3, nullptr);
  EXPECT_NE(v3, v1);
  EXPECT_NE(v3, v2);
  EXPECT_TRUE(full(v3));

  // The hold raises the uses of v2 from one to two. The first close leaves one, so its symbols can
  // still be looked up; the second ends it, and a later hold has to answer null without relying on
  // the stale handle.
  EXPECT_EQ(dll_hold(v2), v2);
  dll_close(v2);
  EXPECT_FALSE(full(v2)) << "held";
  dll_close(v2);
  EXPECT_EQ(dll_hold(v2), nullptr) << "no longer open";
  dll_close(v1);
  dll_close(v3);
}

TEST(Dll, MissingOrBrokenLibraryIsRefusedClearly)
{
  TempConfig tc;
  tc.write("notalib.so", "plain text\n");
  const struct {
    std::string path;
    const char *says;
  } cases[] = {{tc.dir() + "/missing.so", "No such file"},
               {tc.dir() + "/notalib.so", "notalib.so"},
               {"", "no library path"}};
  for (const auto &c : cases) {
    // Starts as a non-null value, so that the null seen below must have come from dll_open.
    void *handle = reinterpret_cast<void *>(1);
    auto lines = quztest::captured([&] { handle = dll_open(c.path.c_str()); });
    EXPECT_EQ(handle, nullptr) << c.path;
    // ASSERT rather than EXPECT, because the checks after it read the first line.
    ASSERT_FALSE(lines.empty()) << c.path;
    EXPECT_NE(lines[0].find("Can't open library"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

TEST_F(PluginRegistry, ReceiveHookResultsWithOffset)
{
  // Refusals carry the plugin's offset; the error code twice the offset;
  // acceptance and negative results stay as they are.
  const struct {
    // Worked through for refuse=3, errorcode=5 and offset 100: the result is 3 + 100 = 103 and the
    // error code 5 + 2 * 100 = 205. With refuse=-1 and errorcode=-2 the same offset changes
    // neither.
    const char *config;
    int offset;
    int result;
    int errorcode;
  } cases[] = {
      {"refuse=0", 0, 0, 0},  {"refuse=3,errorcode=5", 0, 3, 5}, {"refuse=3,errorcode=5", 100, 103, 205},
      {"refuse=0", 100, 0, 0}, {"refuse=-1,errorcode=-2", 100, -1, -2},
  };
  std::string cfg;
  // The sections p0 to p4 share one library and differ in CONFIG and OFFSET, so the expected
  // results come out only if these settings are kept per plugin and not per library.
  for (size_t i = 0; i < std::size(cases); i++)
    cfg += section("p" + std::to_string(i), TESTPLUGIN_FULL,
                   std::string("CONFIG=") + cases[i].config + "\nOFFSET=" + std::to_string(cases[i].offset) + "\n");
  ASSERT_EQ(load(cfg), std::make_pair(0, 0));
  for (size_t i = 0; i < std::size(cases); i++) {
    http_pluginconfig_t *p = plugin_find(("p" + std::to_string(i)).c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lang, HTTP_PLUGIN_LANG_C);
    Answer a = call(p, PLUGIN_CALL_BEFORE_RECEIVE);
    EXPECT_EQ(a.result, cases[i].result) << cases[i].config << " offset " << cases[i].offset;
    EXPECT_EQ(a.errorcode, cases[i].errorcode) << cases[i].config;
    EXPECT_TRUE(a.responded);
    if (cases[i].result > 0) {
      EXPECT_EQ(a.errormessage, "refused by the test plugin");
    }
  }
  EXPECT_EQ(plugin_count("bad_threadlocal"), 0) << "every call saw its worker's thread-local object";
  EXPECT_EQ(plugin_find("nosuch"), nullptr);
}

TEST_F(PluginRegistry, CallsALibraryLacksAnswerZeroWithoutCalling)
{
  ASSERT_EQ(load(section("min", TESTPLUGIN_MINIMAL, "CONFIG=refuse=4\n") +
                 section("full", TESTPLUGIN_FULL, "CONFIG=route=smsc2\n")),
            std::make_pair(0, 0));
  http_pluginconfig_t *min = plugin_find("min");
  http_pluginconfig_t *full = plugin_find("full");
  ASSERT_NE(min, nullptr);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(pluginconfig_have(min, PLUGIN_CALL_BEFORE_RECEIVE), 1);
  EXPECT_EQ(pluginconfig_have(min, PLUGIN_CALL_ROUTE), 0);
  EXPECT_EQ(pluginconfig_have(full, PLUGIN_CALL_ROUTE), 1);
  EXPECT_EQ(pluginconfig_have(full, PLUGIN_CALL_BEFORE_DLR), 0);
  EXPECT_EQ(pluginconfig_have(full, 30), 0);

  // A result of 0 would also mean acceptance; the missing response is what shows that no plugin
  // answered.
  Answer a = call(min, PLUGIN_CALL_ROUTE);
  EXPECT_EQ(a.result, 0);
  EXPECT_FALSE(a.responded);
  EXPECT_EQ(call(min, PLUGIN_CALL_BEFORE_RECEIVE).result, 4);
  // The chosen route travels in the response, while the result stays 0.
  Answer r = call(full, PLUGIN_CALL_ROUTE);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.route, "smsc2");
  // Number 0 skips the presence check and reaches the library, which has
  // no entry point for it.
  Answer z = call(full, 0);
  EXPECT_EQ(z.result, 0);
  EXPECT_TRUE(z.responded);
}

TEST_F(PluginRegistry, UnloadableLibraryIsNotLoadedAndSaysWhy)
{
  // (A missing file is refused by the configuration already.)
  tc_.write("notalib.so", "not a shared object\n");
  std::pair<int, int> status;
  auto lines = quztest::captured([&] {
    // The broken section comes first, so finding "ok" afterwards shows that one bad library
    // doesn't end the load. Both statuses are still 0, which leaves the log and the missing record
    // as the signs of the failure.
    status = load(section("gone", tc_.dir() + "/notalib.so", "") + section("ok", TESTPLUGIN_FULL, ""));
  });
  EXPECT_EQ(status, std::make_pair(0, 0));
  EXPECT_EQ(plugin_find("gone"), nullptr);
  EXPECT_NE(plugin_find("ok"), nullptr);
  bool said = false;
  for (const std::string &l : lines)
    said = said || (l.find("plugin `gone' not loaded") != std::string::npos && l.find("notalib.so") != std::string::npos);
  EXPECT_TRUE(said);
}

TEST_F(PluginRegistry, SlowPluginTimesOutWith17AndTheWorkerReleasesTheLateAnswer)
{
  // PLUGIN_TIMEOUT stands before the section because it is a setting of the whole configuration.
  // The plugin sleeps longer than that, so the caller gives up first and gets 17 instead of the 3
  // the plugin would return.
  ASSERT_EQ(load("PLUGIN_TIMEOUT=1\n" + section("slow", TESTPLUGIN_FULL, "CONFIG=refuse=3,sleep=2500\n")),
            std::make_pair(0, 0));
  http_pluginconfig_t *slow = plugin_find("slow");
  ASSERT_NE(slow, nullptr);
  int before = plugin_count("receives");
  std::vector<std::string> lines;
  Answer a;
  lines = quztest::captured([&] { a = call(slow, PLUGIN_CALL_BEFORE_RECEIVE); });
  EXPECT_EQ(a.result, 17);
  EXPECT_FALSE(a.responded);
  bool said = false;
  for (const std::string &l : lines)
    said = said || l.find("Filter slow function 1 didn't return properly!") != std::string::npos;
  EXPECT_TRUE(said);
  // Stopping waits for the worker, which finishes the call and releases
  // request and answer itself (the leak checker watches).
  plugin_stop_all();
  // Read after the stop, which has waited for the worker: the call that timed out did reach the
  // plugin, and just once.
  EXPECT_EQ(plugin_count("receives"), before + 1);
}

TEST_F(PluginRegistry, ReloadWithAChangedSectionUpdatesTheRecordInPlace)
{
  ASSERT_EQ(load(section("p", TESTPLUGIN_FULL, "CONFIG=refuse=3\nINSTANCES=1\n")), std::make_pair(0, 0));
  http_pluginconfig_t *p = plugin_find("p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(call(p, PLUGIN_CALL_BEFORE_RECEIVE).result, 3);
  EXPECT_EQ(threads_of(p), 1);

  int reloads = plugin_count("reloads");
  // The same name with other settings is a change to p, while q is new. The old offset was 0 and
  // gave 3; with the new one the same refusal gives 3 + 10 = 13.
  ASSERT_EQ(load(section("p", TESTPLUGIN_FULL, "CONFIG=refuse=3\nINSTANCES=3\nOFFSET=10\n") +
                 section("q", TESTPLUGIN_FULL, "CONFIG=refuse=7\n")),
            std::make_pair(0, 0));
  // Callers keep the pointer from plugin_find across reloads, so a reload must change the record
  // and not replace it.
  EXPECT_EQ(plugin_find("p"), p) << "the record survives the reload";
  EXPECT_EQ(threads_of(p), 3);
  EXPECT_EQ(call(p, PLUGIN_CALL_BEFORE_RECEIVE).result, 13);
  ASSERT_NE(plugin_find("q"), nullptr);
  EXPECT_EQ(call(plugin_find("q"), PLUGIN_CALL_BEFORE_RECEIVE).result, 7);
  // Every worker (three of p, one of q) makes an after_reload call once it
  // took its flag; the count settles at that.
  for (int i = 0; i < 200 && plugin_count("reloads") < reloads + 4; i++)
    usleep(10000);
  EXPECT_EQ(plugin_count("reloads"), reloads + 4);

  // Down to no instances: the workers end and calls fail clearly.
  auto lines = quztest::captured([&] {
    // An ASSERT inside the lambda leaves just the lambda, so the checks below it run even if the
    // load fails.
    ASSERT_EQ(load(section("p", TESTPLUGIN_FULL, "INSTANCES=0\n") + section("q", TESTPLUGIN_FULL, "")),
              std::make_pair(0, 0));
    // The result is 17, as for a time-out, so the log line looked for below is what tells the two
    // apart.
    EXPECT_EQ(call(p, PLUGIN_CALL_BEFORE_RECEIVE).result, 17);
  });
  bool said = false;
  for (const std::string &l : lines)
    said = said || l.find("calls plugin `p which has no instances") != std::string::npos;
  EXPECT_TRUE(said);
  // The reload doesn't wait for the workers to end, so this polls for up to 500 * 10 ms, or 5
  // seconds.
  for (int i = 0; i < 500 && threads_of(p) > 0; i++)
    usleep(10000);
  EXPECT_EQ(threads_of(p), 0);
}

TEST_F(PluginRegistry, FirstLoadedWithoutInstancesProvidesNothingUntilRestart)
{
  ASSERT_EQ(load(section("idle", TESTPLUGIN_FULL, "INSTANCES=0\n")), std::make_pair(0, 0));
  http_pluginconfig_t *p = plugin_find("idle");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->lang, HTTP_PLUGIN_LANG_NONE);
  ASSERT_EQ(load(section("idle", TESTPLUGIN_FULL, "INSTANCES=2\n")), std::make_pair(0, 0));
  // The language is settled at the first load, and a reload that adds instances leaves it at none.
  // Calls then answer 0, unlike those to a plugin that was working and was reduced to no
  // instances, which give 17.
  EXPECT_EQ(p->lang, HTTP_PLUGIN_LANG_NONE);
  EXPECT_EQ(call(p, PLUGIN_CALL_BEFORE_RECEIVE).result, 0);
}

TEST_F(PluginRegistry, StopWithCallsQueuedAnswersEveryCaller)
{
  // One worker makes the other callers queue up, and the long time-out means that a 17 comes from
  // the stop and not from a caller who gave up waiting.
  ASSERT_EQ(load("PLUGIN_TIMEOUT=120\n" + section("busy", TESTPLUGIN_FULL, "CONFIG=sleep=200\nINSTANCES=1\n")),
            std::make_pair(0, 0));
  http_pluginconfig_t *p = plugin_find("busy");
  ASSERT_NE(p, nullptr);
  int before = plugin_count("receives");
  const int callers = 6;
  // Sized before the threads start, so the vector never moves and each thread writes its own
  // element without a lock. A slot still at -100 would fail the check for 0 or 17 below.
  std::vector<int> results(callers, -100);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; i++)
    threads.emplace_back([&, i] { results[i] = call(p, PLUGIN_CALL_BEFORE_RECEIVE).result; });
  // Let the first call start, so that the rest wait in the queue.
  for (int i = 0; i < 500 && plugin_count("receives") == before && list_size(p->queue->queue) < callers - 1; i++)
    usleep(10000);
  // Captured to keep the messages about the failed calls out of the test's output; the lines
  // themselves are not looked at.
  quztest::captured([] { plugin_stop_all(); });
  for (std::thread &t : threads)
    t.join();
  int answered = 0, failed = 0;
  for (int r : results) {
    EXPECT_TRUE(r == 0 || r == 17) << r;
    answered += r == 0;
    failed += r == 17;
  }
  EXPECT_EQ(answered + failed, callers);
  // Ties the callers' view to the library's: if the plugin was entered twice, two callers must
  // have 0 and the other four 17.
  EXPECT_EQ(answered, plugin_count("receives") - before) << "each served call was answered";
  EXPECT_GE(failed, 1) << "calls still queued at the stop were failed, not lost";
}

TEST_F(PluginRegistry, ReloadWhileCallsRun)
{
  auto cfg = [](int instances, int offset) {
    return section("r", TESTPLUGIN_FULL,
                   "CONFIG=refuse=0\nINSTANCES=" + std::to_string(instances) + "\nOFFSET=" + std::to_string(offset) +
                       "\n");
  };
  ASSERT_EQ(load(cfg(2, 0)), std::make_pair(0, 0));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, calls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; i++)
    callers.emplace_back([&] {
      while (!done) {
        http_pluginconfig_t *p = plugin_find("r");
        // The offset changes with each reload, but an accepted call carries none, so 0 is right in
        // any round. A plugin not found in the middle of a reload, or a call failed with 17,
        // counts as wrong.
        if (p == nullptr || call(p, PLUGIN_CALL_BEFORE_RECEIVE).result != 0)
          wrong++;
        calls++;
      }
    });
  std::atomic<int> walked{0};
  std::thread walker([&] {
    // A status reader walking the registry the way GETPLUGININFO does.
    while (!done) {
      int seen = 0;
      // Adds one for each record whose queue name begins with r. The callback takes the queue's
      // lock through threads_of, so the walk has to allow that while workers and reloads use the
      // same queue.
      plugin_foreach_ro(
          [](void *e, void *arg) {
            auto *p = static_cast<http_pluginconfig_t *>(e);
            *static_cast<int *>(arg) += p->queue->name[0] == 'r' && threads_of(p) >= 0;
          },
          &seen);
      walked += seen;
    }
  });
  // The rounds go through 1, 2, 3, 1, 2, 3 instances with offsets 0 to 50, so that workers are
  // both added and taken away under running calls.
  for (int round = 0; round < 6; round++)
    ASSERT_EQ(load(cfg(1 + round % 3, round * 10)), std::make_pair(0, 0));
  // The callers and the walker loop until this is set, so it has to come before the joins.
  done = true;
  for (std::thread &t : callers)
    t.join();
  walker.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(calls, 0);
  EXPECT_GT(walked, 0);
}

TEST_F(PluginRegistry, ChangedLibraryFileIsReopenedBeforeTheNextCall)
{
  // A copy of the library of our own, so that its time stamp can change.
  std::string copy = tc_.dir() + "/copy.so";
  ASSERT_EQ(system(("cp '" TESTPLUGIN_FULL "' '" + copy + "'").c_str()), 0);
  ASSERT_EQ(load(section("c", copy, "CONFIG=refuse=2\n")), std::make_pair(0, 0));
  http_pluginconfig_t *p = plugin_find("c");
  ASSERT_NE(p, nullptr);
  http_pluginconfig_checktimestamp(p); // first look: the time is only stored
  EXPECT_EQ(p->flags & HTTP_PLUGINCONFIG_CHANGED, 0);

  // UTIME_OMIT leaves the access time alone. The modification time is set 10 seconds ahead, so
  // that it differs from the stored one even when the copy was made within the same second.
  struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  http_pluginconfig_checktimestamp(p);
  EXPECT_NE(p->flags & HTTP_PLUGINCONFIG_CHANGED, 0);
  // The check has merely set the flag; it is this call that reopens the library and clears the
  // flag, and it is still answered with the configured refusal.
  EXPECT_EQ(call(p, PLUGIN_CALL_BEFORE_RECEIVE).result, 2) << "reopened and still served";
  EXPECT_EQ(p->flags & HTTP_PLUGINCONFIG_CHANGED, 0);
  EXPECT_NE(p->dead_dllhandle, nullptr) << "the old handle is kept until the next check";
  http_pluginconfig_checktimestamp(p);
  EXPECT_EQ(p->dead_dllhandle, nullptr);

  // A library file that went away marks the record unusable.
  ASSERT_EQ(unlink(copy.c_str()), 0);
  auto lines = quztest::captured([&] { http_pluginconfig_checktimestamp(p); });
  EXPECT_NE(p->flags & HTTP_PLUGINCONFIG_UNUSABLE, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("disappeared!"), std::string::npos) << lines[0];
}

TEST(PluginUrlHandler, MissingFunctionGivesTheLibraryBack)
{
  // The record is built by hand and opened directly, without registry or workers, so the test
  // needs no fixture.
  http_pluginconfig_t *h = http_pluginconfig_create();
  h->filename = xstrdup(TESTPLUGIN_MINIMAL);
  h->funcname = xstrdup("nosuch_handler");
  // Starts at 1, the value for success, so that the 0 below must come from the failed open.
  int opened = 1;
  auto lines = quztest::captured([&] { opened = http_pluginconfig_open(h); });
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(h->dllhandle, nullptr);
  EXPECT_EQ(h->callback, nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Can't find function nosuch_handler in library"), std::string::npos) << lines[0];
  http_pluginconfig_free(h);

  h = http_pluginconfig_create();
  h->filename = xstrdup(TESTPLUGIN_MINIMAL);
  // Any function the library exports will do as a handler here; it is looked up by name and not
  // called.
  h->funcname = xstrdup("before_receive");
  EXPECT_EQ(http_pluginconfig_open(h), 1);
  EXPECT_NE(h->callback, nullptr);
  EXPECT_EQ(h->lang, HTTP_PLUGIN_LANG_C);
  http_pluginconfig_free(h);
}

} // namespace

namespace {

TEST_F(PluginRegistry, StatusReadsQueueRatesAndWorkers)
{
  ASSERT_EQ(load(section("s", TESTPLUGIN_FULL, "CONFIG=refuse=3\nINSTANCES=2\n")), std::make_pair(0, 0));
  http_pluginconfig_t *s = plugin_find("s");
  ASSERT_NE(s, nullptr);
  // Workers enter themselves in the list as they start, so the test waits for both, for up to 5
  // seconds, before it reads their state.
  for (int i = 0; i < 500 && threads_of(s) < 2; i++)
    usleep(10000);
  EXPECT_EQ(pluginconfig_waiting(s), 0);
  // The record's own statistics are returned, not a copy.
  EXPECT_EQ(pluginconfig_qstats(s), s->qstats);
  std::vector<std::pair<int, bool>> workers;
  pluginconfig_foreach_thread(
      s,
      [](int instance, int, const char *ccname, void *arg) {
        // Keeps the instance number and whether the worker has a connector name, which is null
        // while it serves none.
        static_cast<std::vector<std::pair<int, bool>> *>(arg)->emplace_back(instance, ccname != nullptr);
      },
      &workers);
  // The order of the workers depends on which started first, so they are sorted before the
  // comparison; instances count from 0.
  std::sort(workers.begin(), workers.end());
  // Idle workers serve no connector instance.
  EXPECT_EQ(workers, (std::vector<std::pair<int, bool>>{{0, false}, {1, false}}));
  EXPECT_EQ(pluginconfig_waiting(nullptr), 0);
  EXPECT_EQ(pluginconfig_qstats(nullptr), nullptr);
}

} // namespace
