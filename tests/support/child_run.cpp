/*
 * Runs a callback in a forked child, which leaves through std::_Exit without running the parent's
 * exit handlers, and returns the child's exit status.
 */
#include "tests/support/child_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace test_support {

int RunInChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace test_support
