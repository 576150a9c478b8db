#pragma once

// The update run in child processes of a test, its engine file operations going through a
// FaultEnv, and the tables it leaves as text to compare (POSIX).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fault_env.h"

namespace update_child {

struct RunResult {
  int status = -1;  // exit status; FaultEnv::kKilledStatus when killed
  std::string messages;
  std::vector<std::string> kinds;  // of the counted operations
};

struct Options {
  test_support::FaultEnv::Fault fault = test_support::FaultEnv::Fault::kNone;
  long at = 0;
  // For kPause: the files of FaultEnv::PauseFiles.
  std::string reached, release;
  // In place of the whole update run: what the child does with the update's settings in place
  // and the FaultEnv installed; its return value is the exit status.
  std::function<int(test_support::FaultEnv&)> body;
};

// Starts the update on `database` in a child process, with its registry file, private directory
// and messages in `work`.
pid_t Start(const std::filesystem::path& database, const std::filesystem::path& work,
            const Options& options = {});
// Waits up to two minutes for a child of Start (then kills it and throws).
RunResult Wait(pid_t child, const std::filesystem::path& work);
// Start and Wait.
RunResult Run(const std::filesystem::path& database, const std::filesystem::path& work,
              const Options& options = {});

// Each table as text: structure, indexes, every record in chain order, and what checking its
// indexes found. Empty `problems` means every table opened, read and checked.
std::string Describe(const std::filesystem::path& database, std::vector<std::string>& problems);

void CopyDirectory(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace update_child
