#include "node_peer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "subprocess.h"

namespace quztest {

std::string smpp_node_script(const std::string &source_dir, const std::string &name)
{
  namespace fs = std::filesystem;
  std::string support = source_dir + "/tests/support";
  if (!fs::exists(support + "/node_modules/smpp")) {
    ProcResult r = run_process({"flock", support + "/.npm.lock", "sh", "-c",
                                "cd '" + support + "' && { [ -d node_modules/smpp ] || npm ci --no-audit --no-fund; }"},
                               "", 300);
    EXPECT_EQ(r.exit_code(), 0) << "npm ci failed: " << r.err;
  }
  EXPECT_TRUE(fs::exists(support + "/node_modules/smpp")) << "the npm package smpp is missing";
  return support + "/" + name;
}

std::string node_package_script(const std::string &source_dir, const std::string &name, const std::string &package)
{
  namespace fs = std::filesystem;
  std::string support = source_dir + "/tests/support";
  std::string dir = "node_modules/" + package;
  if (!fs::exists(support + "/" + dir)) {
    ProcResult r = run_process({"flock", support + "/.npm.lock", "sh", "-c",
                                "cd '" + support + "' && { [ -d '" + dir + "' ] || npm ci --no-audit --no-fund; }"},
                               "", 300);
    EXPECT_EQ(r.exit_code(), 0) << "npm ci failed: " << r.err;
  }
  EXPECT_TRUE(fs::exists(support + "/" + dir)) << "the npm package " << package << " is missing";
  return support + "/" + name;
}

} // namespace quztest
