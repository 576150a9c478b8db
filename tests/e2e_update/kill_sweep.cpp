// Crash and resume of the whole update. A counting run of the update on a generated database
// numbers every file-changing operation of the engine (create, append, flush, close, rename,
// remove, directory flush); then, for each chosen number, a child process runs the update and
// is killed at that operation (or gets ENOSPC or EIO there), a copy of what it left is opened
// and checked, and a second run must complete the update to the same tables as a clean run:
// records, structure and indexes that check. Prints the figures; exits 1 when any point fails.
//
//   update_kill_sweep [--points N|all] [--errors N] [--taxpayers N]
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e_update/update_child.h"
#include "tests/support/fault_env.h"
#include "tools/make_sample_db/sample_writer.h"

namespace {

namespace fs = std::filesystem;
using test_support::FaultEnv;

using update_child::CopyDirectory;
using update_child::Describe;
using update_child::RunResult;

RunResult RunUpdate(const fs::path& database, const fs::path& work, FaultEnv::Fault fault,
                    long at) {
  update_child::Options options;
  options.fault = fault;
  options.at = at;
  return update_child::Run(database, work, options);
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
