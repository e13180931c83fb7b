// The forced-closed mark of a connector across a restart: saved in one
// process, applied by the configuration pass of the next; opening again
// deletes the record; an old Tokyo Cabinet file is read and then retired.
#include "connector_fixture.h"

#include "child_run.h"
#include "tcdriver.h"
#include "xtime.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {

const char kCfg[] =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n>\n"
    "CONNECTOR other <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2776\nINSTANCES=1\n>\n";

class ConnectorState : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    char tmpl[] = "/tmp/quz_cstate_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = spooldir;
    spooldir = const_cast<char *>(dir_.c_str());
  }
  void TearDown() override
  {
    connectorstate_shutdown();
    spooldir = saved_;
    std::filesystem::remove_all(dir_);
    ConnectorTest::TearDown();
  }

  bool forced_closed(const char *name)
  {
    connector_t *c = connector_getbyname(name);
    EXPECT_NE(c, nullptr) << name;
    return c != nullptr && (connector_getflags(c, 1) & CONNF2_FORCED_CLOSED) != 0;
  }

  // One "server run" in a child process: open the store, create the
  // connectors from the configuration, run fn, close the store.
  void run(backend_t backend, const std::function<void()> &fn)
  {
    ChildRun child = run_in_child([&] {
      if (connectorstate_init(backend) != 0)
        _exit(3);
      if (pass(kCfg) != 0)
        _exit(4);
      fn();
      connectorstate_shutdown();
      if (::testing::Test::HasFailure())
        _exit(5);
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
        << "child ended with " << child.status << "\n" << child.out;
  }

  void force(const char *name, bool closed)
  {
    connector_t *c = connector_getbyname(name);
    ASSERT_NE(c, nullptr);
    if (closed)
      connector_setflags(c, 1, CONNF2_FORCED_CLOSED);
    else
      connector_clearflags(c, 1, CONNF2_FORCED_CLOSED);
    EXPECT_EQ(connectorstate_save(c), 0);
  }

  std::string dir_;
  char *saved_ = nullptr;
};

class ConnectorStateBoth : public ConnectorState,
                           public ::testing::WithParamInterface<backend_t> {};

} // namespace

// Forced closed in one run: closed in the next; the other connector, never
// forced, stays open. Opened again: open after the following restart.
TEST_P(ConnectorStateBoth, ForcedClosedSurvivesARestart)
{
  run(GetParam(), [&] { force("out", true); });
  run(GetParam(), [&] {
    EXPECT_TRUE(forced_closed("out"));
    EXPECT_FALSE(forced_closed("other"));
    force("out", false);
  });
  run(GetParam(), [&] { EXPECT_FALSE(forced_closed("out")); });
}

INSTANTIATE_TEST_SUITE_P(Backends, ConnectorStateBoth,
                         ::testing::Values(BACKEND_TC, BACKEND_LEVELDB));

// With LevelDB an old connectorstate.hdb is the fallback: its forced-closed
// connector is created closed; opening it again deletes the key from both
// stores, and the then empty old file is deleted.
TEST_F(ConnectorState, LevelDbReadsAndRetiresAnOldFile)
{
  run(BACKEND_TC, [&] { force("out", true); });
  std::string old = dir_ + "/connectorstate.hdb";
  ASSERT_TRUE(std::filesystem::exists(old));

  run(BACKEND_LEVELDB, [&] {
    EXPECT_TRUE(forced_closed("out"));
    force("out", false);
    EXPECT_FALSE(std::filesystem::exists(old));
  });
  run(BACKEND_LEVELDB, [&] { EXPECT_FALSE(forced_closed("out")); });
}

// A connector that was never forced closed has no record and loading
// changes nothing; a clear stored bit never opens a connector the
// configuration left closed.
TEST_F(ConnectorState, LoadOnlyEverClosesAConnector)
{
  ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
  ASSERT_EQ(pass(kCfg), 0);
  connector_t *c = connector_getbyname("out");
  connectorstate_load(c);
  EXPECT_FALSE(forced_closed("out"));
  connector_setflags(c, 1, CONNF2_FORCED_CLOSED);
  connectorstate_load(c);
  EXPECT_TRUE(forced_closed("out"));
}
