/*
 * registry_fixture.h - a test base for suites that run the engine's own
 * set-up path (connectors, configuration passes, protocol sessions): the
 * option registry and the list types are set up once for the suite, as
 * the daemon does at start-up, and the registry is freed after it.
 */
#ifndef QUZ_TEST_REGISTRY_FIXTURE_H
#define QUZ_TEST_REGISTRY_FIXTURE_H

#include <gtest/gtest.h>

#include "listtype.h"
#include "yrp.h"

namespace quztest {

class RegistryTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    yrp_init_options();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
};

} // namespace quztest

#endif
