// Crash and resume of the whole update. A counting run of the update on a generated database
// numbers every file-changing operation of the engine (create, append, flush, close, rename,
// remove, directory flush); then, for each chosen number, a child process runs the update and
// is killed at that operation (or gets ENOSPC or EIO there), a copy of what it left is opened
// and checked, and a second run must complete the update to the same tables as a clean run:
// records, structure and indexes that check. Prints the figures; exits 1 when any point fails.
//
//   update_kill_sweep [--points N|all] [--errors N] [--taxpayers N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_form.h"
#include "app/settings.h"
#include "pdx/error.h"
#include "pdx/format/value.h"
#include "pdx/index/secondary_check.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "tests/e2e_update/registry_file.h"
#include "tests/support/fault_env.h"
#include "tools/make_sample_db/sample_writer.h"
#include "ui/application.h"

namespace {

namespace fs = std::filesystem;
using test_support::FaultEnv;

struct RunResult {
  int status = -1;  // exit status; FaultEnv::kKilledStatus when killed
  std::string messages;
  std::vector<std::string> kinds;  // of the counted operations, for a run without a fault
};

// One start of the update, in a child process of its own, with the engine's file operations
// going through a FaultEnv.
RunResult RunUpdate(const fs::path& database, const fs::path& work, FaultEnv::Fault fault,
                    long at) {
  fs::create_directories(work);
  const fs::path registry = work / "registry.reg";
  WriteRegistryFile(registry.string(), database.string(), (work / "tools").string());
  const fs::path messages = work / "messages.txt";
  const fs::path kinds = work / "operations.txt";
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    setenv("VELDA_REGISTRY_FILE", registry.c_str(), 1);
    setenv("XDG_DATA_HOME", (work / "appdata").c_str(), 1);
    if (!std::freopen(messages.c_str(), "w", stderr) ||
        !std::freopen((work / "stdout.txt").c_str(), "w", stdout)) {
      _exit(126);
    }
    FaultEnv env(pdx::Env::Platform(), fault, at);
    test_support::ScopedDefaultEnv use(env);
    // The run itself, without the second the window waits before it starts.
    ui::TApplication& application = ui::Application();
    application.Initialize();
    application.SetExitCode(1);
    application.CreateForm(FormVeldaIB20xxDBUpdate);
    int status = 1;
    try {
      FormVeldaIB20xxDBUpdate->TimerUpdateDBTimer(nullptr);
      status = application.ExitCode();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    std::ofstream out(kinds);
    for (const auto& kind : env.kinds()) out << kind << "\n";
    out.close();
    std::fflush(stderr);
    _exit(status);
  }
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
  result.messages = ReadWholeFile(messages.string());
  std::ifstream in(kinds);
  for (std::string line; std::getline(in, line);) result.kinds.push_back(line);
  return result;
}

// Each table as text: structure, indexes, every record in chain order, and what checking its
// indexes found. Empty `problems` means every table opened, read and checked.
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

// `count` numbers out of 1..total: every operation kind's first and last, the rest evenly spread.
std::vector<long> ChoosePoints(const std::vector<std::string>& kinds, long count) {
  const long total = static_cast<long>(kinds.size());
  if (count <= 0 || count >= total) {
    std::vector<long> all(static_cast<std::size_t>(total));
    for (long i = 0; i < total; ++i) all[static_cast<std::size_t>(i)] = i + 1;
    return all;
  }
  std::set<long> chosen;
  std::map<std::string, std::pair<long, long>> first_last;
  for (long i = 0; i < total; ++i) {
    auto [it, fresh] = first_last.try_emplace(kinds[static_cast<std::size_t>(i)], i + 1, i + 1);
    if (!fresh) it->second.second = i + 1;
  }
  for (const auto& [kind, span] : first_last) {
    chosen.insert(span.first);
    chosen.insert(span.second);
  }
  for (long i = 0; static_cast<long>(chosen.size()) < count && i < count; ++i)
    chosen.insert(1 + i * total / count);
  return {chosen.begin(), chosen.end()};
}

}  // namespace

int main(int argc, char** argv) {
  long points = 40;
  long errors = 6;
  int taxpayers = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--points") {
      points = value == "all" ? 0 : std::atol(value.c_str());
    } else if (arg == "--errors") {
      errors = std::atol(value.c_str());
    } else if (arg == "--taxpayers") {
      taxpayers = std::atoi(value.c_str());
    } else {
      std::cerr << "usage: update_kill_sweep [--points N|all] [--errors N] [--taxpayers N]\n";
      return 2;
    }
  }

  // A memory file system where there is one: the runs flush thousands of times.
  std::string pattern =
      std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/velda_kill_sweep_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  const fs::path pristine = root / "pristine";
  fs::create_directories(pristine);
  sample::Options options;
  options.taxpayers = taxpayers;
  sample::WriteSampleDatabase(pristine.string(), options);

  const fs::path clean = root / "clean";
  CopyDirectory(pristine, clean);
  const RunResult counted = RunUpdate(clean, root / "work", FaultEnv::Fault::kNone, 0);
  if (counted.status != 0) {
    std::cerr << "the clean run failed (" << counted.status << "): " << counted.messages;
    return 1;
  }
  std::vector<std::string> problems;
  const std::string expected = Describe(clean, problems);
  if (!problems.empty()) {
    std::cerr << "the clean run left damaged tables: " << problems.front() << "\n";
    return 1;
  }

  struct Point {
    FaultEnv::Fault fault;
    long at;
  };
  std::vector<Point> plan;
  for (long at : ChoosePoints(counted.kinds, points)) plan.push_back({FaultEnv::Fault::kKill, at});
  const std::vector<long> error_points = ChoosePoints(counted.kinds, errors);
  for (std::size_t i = 0; i < error_points.size() && errors > 0; ++i)
    plan.push_back(
        {i % 2 == 0 ? FaultEnv::Fault::kNoSpace : FaultEnv::Fault::kIoError, error_points[i]});

  std::map<std::string, int> kinds_tried;
  int damaged = 0, not_resumed = 0, different = 0, unclear_errors = 0, survived = 0;
  const fs::path database = root / "database";
  const fs::path left = root / "left";
  for (const Point& point : plan) {
    const std::string& kind = counted.kinds[static_cast<std::size_t>(point.at - 1)];
    const char* fault = point.fault == FaultEnv::Fault::kKill      ? "kill"
                        : point.fault == FaultEnv::Fault::kNoSpace ? "ENOSPC"
                                                                   : "EIO";
    const std::string where =
        std::string(fault) + " at operation " + std::to_string(point.at) + " (" + kind + ")";
    ++kinds_tried[std::string(fault) + " " + kind];
    CopyDirectory(pristine, database);
    const RunResult broken = RunUpdate(database, root / "work", point.fault, point.at);
    // What the interrupted run left, opened as the next opener would find it.
    CopyDirectory(database, left);
    std::vector<std::string> damage;
    const auto left_tables = Describe(left, damage);
    if (point.fault != FaultEnv::Fault::kKill) {
      const bool named = broken.messages.find(point.fault == FaultEnv::Fault::kNoSpace
                                                  ? "No space left"
                                                  : "Input/output error") != std::string::npos;
      // An error after a change was decided does not undo it: the run may finish, but then
      // with everything done.
      const bool finished = broken.status == 0 && damage.empty() && left_tables == expected;
      if (finished) {
        ++survived;
      } else if (broken.status != 1 || !named) {
        ++unclear_errors;
        std::cout << where << ": exit " << broken.status << ", shown: " << broken.messages << "\n";
      }
    }
    if (!damage.empty()) {
      ++damaged;
      std::cout << where << ": damaged: " << damage.front() << "\n";
    }
    const RunResult resumed = RunUpdate(database, root / "work", FaultEnv::Fault::kNone, 0);
    if (resumed.status != 0) {
      ++not_resumed;
      std::cout << where << ": the next run ended with " << resumed.status << ": "
                << resumed.messages << "\n";
      continue;
    }
    std::vector<std::string> after;
    if (Describe(database, after) != expected || !after.empty()) {
      ++different;
      std::cout << where << ": the resumed tables differ from a clean run's"
                << (after.empty() ? "" : ": " + after.front()) << "\n";
    }
  }

  std::cout << "file-changing operations in a full run: " << counted.kinds.size() << "\n";
  std::cout << "points tried: " << plan.size() << " (";
  bool first = true;
  for (const auto& [kind, n] : kinds_tried) {
    std::cout << (first ? "" : ", ") << kind << " " << n;
    first = false;
  }
  std::cout << ")\n"
            << "families damaged: " << damaged << "\n"
            << "runs not resumed: " << not_resumed << "\n"
            << "results different: " << different << "\n"
            << "injected errors not reported clearly: " << unclear_errors << "\n"
            << "injected errors after a decided change, run finished whole: " << survived << "\n";
  const bool ok = damaged == 0 && not_resumed == 0 && different == 0 && unclear_errors == 0;
  if (ok)
    fs::remove_all(root);
  else
    std::cout << "left in " << root << "\n";
  return ok ? 0 : 1;
}
