// The console build: settings in a registry file, texts on stderr.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/e2e_update/program_run.h"
#include "tests/e2e_update/registry_file.h"

ProgramRun RunUpdateProgram(const std::string& database_dir, const std::string& work_dir) {
  const std::string registry = work_dir + "/registry.reg";
  WriteRegistryFile(registry, database_dir, work_dir + "/tools");
  const std::string out_path = work_dir + "/stdout.txt";
  const std::string err_path = work_dir + "/stderr.txt";
  const std::string data_home = work_dir + "/appdata";

  // A build for another machine starts its program through the emulator that runs its tests
  // (VELDA_EMULATOR, words apart; empty for a native build).
  std::vector<std::string> words;
  std::istringstream emulator(VELDA_EMULATOR);
  for (std::string word; emulator >> word;) words.push_back(word);
  words.push_back(VELDA_PROGRAM);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    setenv("VELDA_REGISTRY_FILE", registry.c_str(), 1);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    if (!std::freopen(out_path.c_str(), "w", stdout) ||
        !std::freopen(err_path.c_str(), "w", stderr)) {
      _exit(126);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }

  // Generous: a run on a few thousand records takes seconds; a hang must still end the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      throw std::runtime_error("the program did not end within five minutes");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ProgramRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.messages = ReadWholeFile(err_path);
  return run;
}
