// Runs a function in a forked child and collects what it writes to
// standard output and how it ended: for code that exits or aborts.
#ifndef QUZ_TEST_CHILD_RUN_H
#define QUZ_TEST_CHILD_RUN_H

#include <functional>
#include <string>

struct ChildRun {
  std::string out; // everything the child wrote to standard output
  int status = 0;  // wait status: test with WIFEXITED, WTERMSIG, ...
};

// The child returns normally with exit status 0 when fn returns.
ChildRun run_in_child(const std::function<void()> &fn);

#endif
