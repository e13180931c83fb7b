// What the message layer calls in the engine: nothing is there until the
// engine installs its tables when it starts (connector_init), and a test's
// stand-in goes before the installed table without being replaced by a
// later start.
#include <gtest/gtest.h>

#include "accessuser.h"
#include "conn_fixture.h"
#include "connector.h"
#include "dlr_calls.h"
#include "intake.h"
#include "intake_calls.h"
#include "kwstore_calls.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "yrp.h"

namespace {

class MessageCalls : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
  void SetUp() override { uninstall(); }
  // Later tests of this program find the engine's tables, as the server
  // and the engine's tests do.
  void TearDown() override
  {
    dlr_set_calls(nullptr);
    connector_init();
  }

  static void uninstall()
  {
    dlr_install_calls(nullptr);
    intake_install_calls(nullptr);
    kwstore_install_calls(nullptr);
  }
};

TEST_F(MessageCalls, NothingIsThereUntilTheEngineStarts)
{
  const dlr_calls_t &none = dlr_calls();
  EXPECT_EQ(none.createqe(nullptr), nullptr);
  EXPECT_EQ(none.getbyname("out"), nullptr);
  EXPECT_EQ(none.havepermission(nullptr, 0x400), 0);
  EXPECT_EQ(none.extractid_anywhere("1", "alice", 0, nullptr, nullptr, nullptr), nullptr);
  // Entries handed over are freed (ASan reports a leak otherwise).
  EXPECT_EQ(none.routeto(nullptr, qe_create(), 0, nullptr, nullptr), -1);
  EXPECT_EQ(none.handle_received(nullptr, qe_create(), nullptr), -1);
  none.terminateqe(nullptr, qe_create(), 0, 0, 0, 0);
  // The layer's own entries stay.
  EXPECT_EQ(none.now_ms, dlr_clock_ms);
  EXPECT_EQ(none.failure_update, failure_update);

  // A submitted job ends at once: no entry can be made.
  TestConn t;
  t.login();
  yrp_oh_t oh;
  yrp_oh_init(&oh, 4);
  yrp_option_add2(&oh, YRP_KEY_DESTADDR, "4917012345", 10);
  qeid_t id{};
  EXPECT_EQ(job_to_queue(&t.cc, &oh, &id, 0), 1);
  EXPECT_EQ(id.s[0], '\0');
  yrp_oh_destroy(&oh);
}

TEST_F(MessageCalls, TheEngineInstallsItsTablesAndAStandInGoesFirst)
{
  connector_init();
  EXPECT_EQ(dlr_calls().createqe, connector_createqe);
  EXPECT_EQ(dlr_calls().terminateqe, connector_terminateqe);
  EXPECT_EQ(dlr_calls().extractid_anywhere, connector_queue_extractid_anywhere);
  EXPECT_EQ(dlr_calls().user_dlr_settings, access_get_dlr_settings);

  dlr_calls_t stand_in = dlr_calls();
  stand_in.createqe = [](connectorchild_t *) -> QE * { return nullptr; };
  dlr_set_calls(&stand_in);
  connector_init();
  EXPECT_EQ(dlr_calls().createqe, stand_in.createqe);
  dlr_set_calls(nullptr);
  EXPECT_EQ(dlr_calls().createqe, connector_createqe);

  dlr_install_calls(nullptr);
  EXPECT_EQ(dlr_calls().createqe(nullptr), nullptr);
}

} // namespace
