#include "tests/e2e_update/update_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/main_form.h"
#include "pdx/error.h"
#include "pdx/format/value.h"
#include "pdx/index/secondary_check.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "tests/e2e_update/registry_file.h"
#include "ui/application.h"

namespace update_child {

namespace fs = std::filesystem;
using test_support::FaultEnv;

pid_t Start(const fs::path& database, const fs::path& work, const Options& options) {
  fs::create_directories(work);
  const fs::path registry = work / "registry.reg";
  WriteRegistryFile(registry.string(), database.string(), (work / "tools").string());
  const fs::path messages = work / "messages.txt";
  const fs::path kinds = work / "operations.txt";
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child != 0) return child;
  setenv("VELDA_REGISTRY_FILE", registry.c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "appdata").c_str(), 1);
  if (!std::freopen(messages.c_str(), "w", stderr) ||
      !std::freopen((work / "stdout.txt").c_str(), "w", stdout)) {
    _exit(126);
  }
  FaultEnv env(pdx::Env::Platform(), options.fault, options.at);
  env.PauseFiles(options.reached, options.release);
  test_support::ScopedDefaultEnv use(env);
  // The run itself, without the second the window waits before it starts.
  ui::TApplication& application = ui::Application();
  application.Initialize();
  application.SetExitCode(1);
  application.CreateForm(FormVeldaIB20xxDBUpdate);
  int status = 1;
  try {
    if (options.body) {
      status = options.body(env);
    } else {
      FormVeldaIB20xxDBUpdate->TimerUpdateDBTimer(nullptr);
      status = application.ExitCode();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::ofstream out(kinds);
  for (const auto& kind : env.kinds()) out << kind << "\n";
  out.close();
  std::fflush(stderr);
  _exit(status);
}

RunResult Wait(pid_t child, const fs::path& work) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      throw std::runtime_error("an update run did not end within two minutes");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.messages = ReadWholeFile((work / "messages.txt").string());
  std::ifstream in(work / "operations.txt");
  for (std::string line; std::getline(in, line);) result.kinds.push_back(line);
  return result;
}

RunResult Run(const fs::path& database, const fs::path& work, const Options& options) {
  return Wait(Start(database, work, options), work);
}

std::string Describe(const fs::path& database, std::vector<std::string>& problems) {
  std::vector<fs::path> tables;
  for (const auto& entry : fs::directory_iterator(database)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::toupper);
    if (ext == ".DB") tables.push_back(entry.path());
  }
  std::sort(tables.begin(), tables.end());
  std::ostringstream text;
  pdx::Env& env = pdx::Env::Platform();
  for (const auto& path : tables) {
    const std::string name = path.filename().string();
    text << "table " << name << "\n";
    try {
      // Exclusive: a switch left over is finished or discarded first.
      auto table = pdx::Table::Open(env, path.string(), pdx::OpenMode::kExclusive);
      const pdx::TableInfo& info = table->info();
      for (const auto& field : info.fields)
        text << "field " << field.name << " " << static_cast<int>(field.type) << " " << field.size
             << "\n";
      text << "key " << info.key_field_count << "\n";
      for (const auto& index : table->Indexes()) {
        text << "index " << index.name << (index.primary ? " primary" : "")
             << (index.unique ? " unique" : "") << (index.descending ? " descending" : "")
             << (index.case_insensitive ? " nocase" : "");
        for (const auto& field : index.fields) text << " " << field;
        text << "\n";
      }
      std::uint32_t records = 0;
      pdx::Row row;
      for (auto cursor = table->Scan(); cursor->Next(row); ++records) {
        for (const auto& value : row) text << pdx::ValueToText(value) << "|";
        text << "\n";
      }
      if (records != info.record_count)
        problems.push_back(name + ": " + std::to_string(records) + " records read, header says " +
                           std::to_string(info.record_count));
      table.reset();
      for (const auto& check : pdx::CheckIndexes(env, path.string())) {
        if (!check.ok)
          problems.push_back(name + ": " + check.index + " disagrees with the data" +
                             (check.notes.empty() ? "" : ": " + check.notes.front()));
      }
    } catch (const std::exception& e) {
      problems.push_back(name + ": " + e.what());
    }
  }
  return text.str();
}

void CopyDirectory(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to);
}

}  // namespace update_child
