#pragma once

#include <functional>

namespace test_support {

// Runs `body` in a child process, where a FaultEnv may end it as a kill would. Returns the
// child's exit status: FaultEnv::kKilledStatus where it was killed, 0 where it ran through, 1
// where it threw; -1 where it did not exit of itself.
int RunInChild(const std::function<void()>& body);

}  // namespace test_support
