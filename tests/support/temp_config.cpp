/*
 * temp_config.cpp - the temporary install directory of temp_config.h.
 */
#include "temp_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "xtime.h"

namespace quztest {

TempConfig::TempConfig()
{
  char tmpl[] = "/tmp/quz-config-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
  }
  saved_quzdir_ = quzdir;
  quzdir = xstrdup(dir_.c_str());
  dynconf3_init();
}

TempConfig::~TempConfig()
{
  dynconf3_destroy();
  // The environment build() gave the module dies with this object: a
  // later test of the process must not read it.
  if (!env_ptrs_.empty())
    dynconf3_set_environment(nullptr);
  kjo_free(quzdir);
  quzdir = saved_quzdir_;
  if (!dir_.empty()) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
      /* left for the system's clean-up of /tmp */
    }
  }
}

void TempConfig::write(const std::string &name, const std::string &text) const
{
  FILE *fp = fopen((dir_ + "/" + name).c_str(), "w");
  if (fp == nullptr)
    return;
  fputs(text.c_str(), fp);
  fclose(fp);
}

dynconf3_t *TempConfig::build(const std::string &cfg, const std::vector<std::string> &env)
{
  write("server.cfg", cfg);
  env_store_ = env;
  env_ptrs_.clear();
  for (std::string &e : env_store_)
    env_ptrs_.push_back(e.data());
  env_ptrs_.push_back(nullptr);
  dynconf3_set_environment(env_ptrs_.data());
  return dynconf3_new();
}

} // namespace quztest
