/*
 * connector_fixture.h - what the connector tests share: a test base that
 * sets up the option registry and list types (RegistryTest) and empties
 * the connector registry after every test, with helpers that run one
 * configuration pass over a server.cfg text, configure one connector and
 * read what the log service wrote while a piece of code ran.
 */
#ifndef QUZ_TEST_CONNECTOR_FIXTURE_H
#define QUZ_TEST_CONNECTOR_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "connector.h"
#include "dynconf3.h"
#include "log_capture.h"
#include "queues.h"
#include "registry_fixture.h"
#include "temp_config.h"
#include "xlog.h"
#include "xtime.h"

namespace quztest {

/* The server.cfg section of connector NAME holding BODY. */
inline std::string section(const std::string &name, const std::string &body)
{
  return "CONNECTOR " + name + " <\n" + body + ">\n";
}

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

class ConnectorTest : public RegistryTest {
protected:
  void SetUp() override { connector_init(); }
  void TearDown() override
  {
    connectors_clear();
    pbuf_free(connectors);
    connectors = nullptr;
    if (!logdir_.empty())
      std::filesystem::remove_all(logdir_);
    logdir_.clear();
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

  /* Connector NAME configured by one pass over BODY; its instance 0 (made
   * when the pass made none), nullptr when the pass made no connector. */
  connectorchild_t *instance(const std::string &body, const std::string &name = "smsc")
  {
    EXPECT_EQ(pass(section(name, body)), 0);
    connector_t *c = connector_getbyname(name.c_str());
    EXPECT_NE(c, nullptr);
    if (c == nullptr)
      return nullptr;
    connectorchild_t *cc = connector_getchild(c, 0);
    return cc != nullptr ? cc : connector_createchild(c);
  }

  /* Runs fn with the log service writing into this test's log directory,
   * emptied first; the text of one of its files afterwards. */
  std::string logged(const std::string &file, const std::function<void()> &fn)
  {
    if (logdir_.empty()) {
      char tmpl[] = "/tmp/quz_connlog_XXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      logdir_ = tmpl;
    }
    std::filesystem::remove_all(logdir_);
    std::filesystem::create_directories(logdir_);
    setenv("QUZLOGDIR", logdir_.c_str(), 1);
    logserver_alloc();
    logserver_initvalues2(1, 1);
    fn();
    logserver_free();
    unsetenv("QUZLOGDIR");
    std::ifstream in(logdir_ + "/" + file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempConfig config_;
  std::string logdir_;
};

} // namespace quztest

#endif
