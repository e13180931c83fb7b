/*
 * Runs a callback in a forked child whose standard output goes into a pipe; the parent drains the
 * pipe to its end and only then reaps the child, so long output cannot block it.
 */
#include "child_run.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

ChildRun run_in_child(const std::function<void()> &fn)
{
  ChildRun result;
  int fds[2];
  if (pipe(fds) != 0)
    return result;
  // Text still buffered here would be copied into the child and show up in its output.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    fn();
    fflush(stdout);
    _exit(0);
  }
  // While the parent holds a write end, read() below would never report the end of the output.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    result.out.append(buf, (size_t)n);
  close(fds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}
