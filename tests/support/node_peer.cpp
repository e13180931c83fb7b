#include "node_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "subprocess.h"

namespace quztest {

int free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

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

} // namespace quztest
