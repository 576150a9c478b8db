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

#include "tests/e2e_update/program_run.h"

namespace {

std::string RegString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ProgramRun RunUpdateProgram(const std::string& database_dir, const std::string& work_dir) {
  const std::string registry = work_dir + "/registry.reg";
  {
    std::ofstream out(registry, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]\n"
        << "\"Database\"=" << RegString(database_dir) << "\n"
        << "\"Tools\"=" << RegString(work_dir + "/tools") << "\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]\n"
        << "\"TYPE\"=\"STANDARD\"\n"
        << "\"PATH\"=" << RegString(database_dir) << "\n";
    if (!out) throw std::runtime_error("cannot write " + registry);
  }
  const std::string out_path = work_dir + "/stdout.txt";
  const std::string err_path = work_dir + "/stderr.txt";
  const std::string data_home = work_dir + "/appdata";

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    setenv("VELDA_REGISTRY_FILE", registry.c_str(), 1);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    if (!std::freopen(out_path.c_str(), "w", stdout) ||
        !std::freopen(err_path.c_str(), "w", stderr)) {
      _exit(126);
    }
    execl(VELDA_PROGRAM, VELDA_PROGRAM, static_cast<char*>(nullptr));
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
  run.messages = ReadFile(err_path);
  return run;
}
