/*
 * test_config_apply.cpp - the values a reload of the configuration takes
 * for readers on any thread: the server's name, PERL_SERVER, the default
 * text code, the queue limits, NOEXPIRE, CONNECTORLOG_NAMES, the report
 * settings, the destination-failure limit and the connector groups.
 *
 * A reload changes what the readers see; and readers that run through a
 * stream of reloads see a whole value of one configuration or the other.
 * The reload here is the daemon's own (the connector step included), run
 * without connectors, so that no paused instance shields a reader: under
 * ThreadSanitizer a value rewritten in place is reported, under
 * AddressSanitizer a text read after the reload freed it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "recode.h"
#include "refcount.h"
#include "refresh.h"
#include "registry_fixture.h"
#include "temp_config.h"
#include "wait_for.h"
#include "yrp.h"

namespace {

using quztest::wait_for;

/* A held text as a string ("<none>" when there is none). */
std::string held(const vbuf_t *(*hold_fn)(refobj_t **))
{
  refobj_t *hold = nullptr;
  const vbuf_t *text = hold_fn(&hold);
  std::string out = text != nullptr ? std::string(vbuf_notnull(text), vbuf_length(text)) : "<none>";
  refobj_release(hold);
  return out;
}

/* The code a message text without its own CHARCODE is taken in. */
int default_text_code()
{
  QE *qe = qe_create();
  int code = connector_getcharcode(nullptr, qe);
  qe_free(qe);
  return code;
}

class ConfigApply : public quztest::RegistryTest {
protected:

  void SetUp() override
  {
    // What a reload opens in the spool (the address pools' file) goes to
    // the test's directory.
    saved_spool = spooldir;
    spooldir = const_cast<char *>(dir.dir().c_str());
    connector_init();
    orphans_init();
    // Two plugin servers PERL_SERVER may name: it must be executable.
    for (const char *name : {"server-a.sh", "server-b.sh"}) {
      dir.write(name, "#!/bin/sh\n");
      chmod((dir.dir() + "/" + name).c_str(), 0700);
    }
  }

  void TearDown() override
  {
    // Nothing configured stays behind for the next test.
    reload("");
    server_refresh_cleanup();
    orphans_cleanup();
    connectors_clear();
    pbuf_free(connectors);
    connectors = nullptr;
    spooldir = saved_spool;
  }

  /* A reload of cfg as the daemon runs it; its result. */
  int reload(const std::string &cfg)
  {
    dynconf3_t *conf = dir.build(cfg);
    if (conf == nullptr) {
      ADD_FAILURE() << "configuration refused:\n" << cfg;
      return -1;
    }
    int rc = server_refresh(conf, 0, 0, nullptr);
    if (rc == 0)
      dynconf3_use(conf);
    else
      dynconf3_discard(conf);
    return rc;
  }

  quztest::TempConfig dir;
  char *saved_spool = nullptr;
};

TEST_F(ConfigApply, ReloadChangesWhatReadersSee)
{
  const struct {
    const char *cfg;
    const char *servername;
    const char *perl_server; // file under the directory, or NULL for none
    int text_code;
    int no_expire;
    long hard, soft;
    int log_names;
    int expires_status;
    int allow_new_dlr;
    bool group;
  } cases[] = {
      {"SERVERNAME=alpha\nPERL_SERVER=server-a.sh\nDEFAULT_CHARCODE_TEXT=utf-8\nNOEXPIRE=1\n"
       "MAXTOTALQUEUESIZE=1000\nMAXTOTALQUEUESIZE_SOFT=800\nCONNECTORLOG_NAMES=1\n"
       "DLR_EXPIRES_STATUS=delivered\nDLRSSIZE_REJECT=0\nCONNECTORGROUP g <\nTYPE=FAILOVER\nCONNECTOR=absent\n>\n",
       "alpha", "server-a.sh", 32, 1, 1000, 800, 1, YRP_STATUS_DELIVERED, 0, true},
      {"SERVERNAME=beta\nPERL_SERVER=server-b.sh\nDEFAULT_CHARCODE_TEXT=iso-8859-1\nMAXTOTALQUEUESIZE=2000\n"
       "DLR_EXPIRES_STATUS=failed\n",
       "beta", "server-b.sh", 3, 0, 2000, -1, 0, YRP_STATUS_FAILED, 1, false},
      // Settings taken out again go back to their defaults.
      {"", "QUZ", nullptr, 0, 0, -1, -1, 0, YRP_STATUS_UNKNOWN, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cfg);
    ASSERT_EQ(reload(c.cfg), 0);
    EXPECT_EQ(held(servername_hold), c.servername);
    EXPECT_EQ(held(perl_server_hold), c.perl_server != nullptr ? dir.dir() + "/" + c.perl_server : "<none>");
    EXPECT_EQ(default_text_code(), c.text_code);
    EXPECT_EQ(no_expire.load(), c.no_expire);
    EXPECT_EQ(maxtotalqueuesize.load(), c.hard);
    EXPECT_EQ(maxtotalqueuesize_soft.load(), c.soft);
    EXPECT_EQ(connector_log_names.load(), c.log_names);
    EXPECT_EQ((int)dlr_get_expires_status(nullptr), c.expires_status);
    EXPECT_EQ(dlr_allow_new(), c.allow_new_dlr);
    EXPECT_EQ(connectorgroup_get("g") != nullptr, c.group);
  }
}

TEST_F(ConfigApply, ReadersDuringReloadsSeeOneConfigurationOrTheOther)
{
  const std::string configs[2] = {
      "SERVERNAME=alpha\nPERL_SERVER=server-a.sh\nDEFAULT_CHARCODE_TEXT=utf-8\nNOEXPIRE=1\n"
      "MAXTOTALQUEUESIZE=1000\nDLR_EXPIRES_STATUS=delivered\nDLRSSIZE_REJECT=0\n"
      "CONNECTORGROUP g <\nTYPE=FAILOVER\nCONNECTOR=absent\n>\n",
      "SERVERNAME=beta\nPERL_SERVER=server-b.sh\nDEFAULT_CHARCODE_TEXT=iso-8859-1\n"
      "MAXTOTALQUEUESIZE=2000\nDLR_EXPIRES_STATUS=failed\nCONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=absent\n>\n",
  };
  ASSERT_EQ(reload(configs[1]), 0);
  const std::set<std::string> servers = {dir.dir() + "/server-a.sh", dir.dir() + "/server-b.sh"};

  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  // Each reader runs its round until the reloads are over; the reloads
  // start once every reader has finished a round.
  auto reader = [&](auto round) {
    readers.emplace_back([&, round] {
      round();
      started++;
      while (!done)
        round();
    });
  };
  reader([&] {
    std::string name = held(servername_hold);
    EXPECT_TRUE(name == "alpha" || name == "beta") << name;
    EXPECT_EQ(servers.count(held(perl_server_hold)), 1u);
  });
  reader([&] {
    int code = default_text_code();
    EXPECT_TRUE(code == 32 || code == 3) << code;
    long hard = maxtotalqueuesize;
    EXPECT_TRUE(hard == 1000 || hard == 2000) << hard;
    int keep = no_expire;
    EXPECT_TRUE(keep == 0 || keep == 1) << keep;
  });
  reader([&] {
    int status = dlr_get_expires_status(nullptr);
    EXPECT_TRUE(status == YRP_STATUS_DELIVERED || status == YRP_STATUS_FAILED) << status;
    int allow = dlr_allow_new();
    EXPECT_TRUE(allow == 0 || allow == 1) << allow;
  });
  connectorgroup_t *const group = connectorgroup_get("g");
  ASSERT_NE(group, nullptr);
  reader([&] {
    // Without a database the limit stays off: nothing is recorded or blocked.
    failure_update("4711", 0);
    EXPECT_EQ(failure_blocked("4711"), 0);
    // The group is in both configurations; a pass marks it stale while it
    // builds it again, so a look-up may miss it then, never find another.
    connectorgroup_t *found = connectorgroup_get("g");
    EXPECT_TRUE(found == nullptr || found == group);
  });

  ASSERT_TRUE(wait_for([&] { return started == (int)readers.size(); }));
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(reload(configs[i % 2]), 0);
  done = true;
  for (auto &t : readers)
    t.join();
}

} // namespace
