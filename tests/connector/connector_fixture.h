/*
 * connector_fixture.h - what the connector tests share: a test base that
 * sets up the option registry and list types and empties the connector
 * registry after every test, and a helper that runs one configuration
 * pass over a server.cfg text.
 */
#ifndef QUZ_TEST_CONNECTOR_FIXTURE_H
#define QUZ_TEST_CONNECTOR_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector.h"
#include "dynconf3.h"
#include "listtype.h"
#include "log_capture.h"
#include "queues.h"
#include "temp_config.h"
#include "xtime.h"
#include "yrp.h"

namespace quztest {

/* The next entry queued for the first instance of connector NAME, waiting
 * at most a second for one. */
inline QE *take_queued(const char *name)
{
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  struct timeval next = now;
  next.tv_sec += 1;
  return connector_getqeorwait(connector_getchild(connector_getbyname(name), 0), 0, nullptr, &now, nullptr, &next);
}

class ConnectorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    yrp_init_options();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
  void SetUp() override { connector_init(); }
  void TearDown() override
  {
    connectors_clear();
    pbuf_free(connectors);
    connectors = nullptr;
  }

  /* One configuration pass over cfg (written as server.cfg); its result.
   * The warnings and errors it logged go to *logged when given. */
  int pass(const std::string &cfg, int update = 0, int test = 0, std::vector<std::string> *logged = nullptr)
  {
    int rc = -100;
    auto run = [&] {
      dynconf3_t *conf = config_.build(cfg);
      if (conf == nullptr) {
        ADD_FAILURE() << "configuration refused:\n" << cfg;
        return;
      }
      rc = connector_createall(conf, update, test);
      dynconf3_discard(conf);
    };
    std::vector<std::string> texts = captured(run);
    if (logged != nullptr)
      *logged = texts;
    return rc;
  }

  /* Whether any logged text contains part. */
  static bool any_contains(const std::vector<std::string> &texts, const std::string &part)
  {
    for (const std::string &t : texts)
      if (t.find(part) != std::string::npos)
        return true;
    return false;
  }

  static std::string join(const std::vector<std::string> &texts)
  {
    std::string all;
    for (const std::string &t : texts)
      all += t;
    return all;
  }

  TempConfig config_;
};

} // namespace quztest

#endif
