/*
 * temp_config.h - a temporary install directory for tests that need a
 * configuration object: server.cfg is written there, the process's
 * install directory points at it, and the environment read for "QUZ_"
 * overrides is empty unless the test gives entries.
 */
#ifndef QUZ_TEST_TEMP_CONFIG_H
#define QUZ_TEST_TEMP_CONFIG_H

#include <string>
#include <vector>

#include "dynconf3.h"

namespace quztest {

class TempConfig {
public:
  TempConfig();
  ~TempConfig();
  TempConfig(const TempConfig &) = delete;
  TempConfig &operator=(const TempConfig &) = delete;

  /* Writes server.cfg and builds an object from it; NULL when refused.
   * The caller discards it with dynconf3_discard (or puts it into use). */
  dynconf3_t *build(const std::string &cfg, const std::vector<std::string> &env = {});
  /* Writes a file under the directory. */
  void write(const std::string &name, const std::string &text) const;
  const std::string &dir() const { return dir_; }

private:
  std::string dir_;
  char *saved_quzdir_ = nullptr;
  std::vector<std::string> env_store_;
  std::vector<char *> env_ptrs_;
};

} // namespace quztest

#endif
