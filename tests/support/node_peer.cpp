#include "node_peer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "subprocess.h"

namespace quztest {

namespace {

// The npm packages of tests/support, installed once by whichever test
// comes first. `npm ci` empties node_modules before it fills it, so a
// package's directory proves nothing while another test installs: the
// marker written after a complete install does, and the check is made
// again under the lock by whoever finds it missing.
void ensure_packages(const std::string &support, const std::string &package)
{
  namespace fs = std::filesystem;
  const std::string marker = "node_modules/.quz-installed";
  const std::string dir = "node_modules/" + package;
  if (fs::exists(support + "/" + marker) && fs::exists(support + "/" + dir))
    return;
  ProcResult r = run_process({"flock", support + "/.npm.lock", "sh", "-c",
                              "cd '" + support + "' && { { [ -f '" + marker + "' ] && [ -d '" + dir +
                                  "' ]; } || { npm ci --no-audit --no-fund && touch '" + marker + "'; }; }"},
                             "", 300);
  EXPECT_EQ(r.exit_code(), 0) << "npm ci failed: " << r.err;
  EXPECT_TRUE(fs::exists(support + "/" + dir)) << "the npm package " << package << " is missing";
}

} // namespace

std::string smpp_node_script(const std::string &source_dir, const std::string &name)
{
  std::string support = source_dir + "/tests/support";
  ensure_packages(support, "smpp");
  return support + "/" + name;
}

std::string node_package_script(const std::string &source_dir, const std::string &name, const std::string &package)
{
  std::string support = source_dir + "/tests/support";
  ensure_packages(support, package);
  return support + "/" + name;
}

} // namespace quztest
