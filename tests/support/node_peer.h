/*
 * node_peer.h - what tests that talk to the node peers of the npm "smpp"
 * package share: a free port on loopback and the peer scripts, with the
 * package installed from the committed lock file when it is missing.
 */
#ifndef QUZ_TEST_NODE_PEER_H
#define QUZ_TEST_NODE_PEER_H

#include <string>

#include "ports.h"

namespace quztest {

/* The path of tests/support/<name> below source_dir, once the npm package
 * "smpp" is there; a package that cannot be installed fails the test.
 * Tests run in parallel: one installs under a lock, the others wait for
 * it and find the package there. */
std::string smpp_node_script(const std::string &source_dir, const std::string &name);
/* The same for a script that needs the npm package named package. */
std::string node_package_script(const std::string &source_dir, const std::string &name, const std::string &package);

} // namespace quztest

#endif
