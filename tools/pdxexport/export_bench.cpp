// export_bench: pdxexport of a large keyed table against the engine's own full scan of it. The
// scan runs here; each export runs as a process of its own, as a user runs it (`pdxexport`
// beside this program), so that its peak memory is its own. Each is measured three times and the
// median counts, as one measure on a shared machine strays.
//   export_bench [RECORDS] [DIR] [--prepare-only]
// --prepare-only leaves the table in DIR and stops, for a profile of pdxexport alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdx/format/value.h"
#include "pdx/table.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Figure {
  double seconds = 0;
  double cpu = 0;  // user and system time: steadier than the clock on a busy machine
  long peak_kb = 0;
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double OwnCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

Figure Median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

Figure RunProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(argv[0] + ": cannot start it");
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Figure f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_kb = usage.ru_maxrss;
  f.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + ")");
  return f;
}

Figure Scan(const std::string& db) {
  const double cpu = OwnCpu();
  const auto start = std::chrono::steady_clock::now();
  auto table = pdx::Table::Open(pdx::Env::Default(), db, pdx::OpenMode::kShared);
  auto cursor = table->Scan();
  pdx::Row row;
  std::uint64_t n = 0;
  while (cursor->Next(row)) ++n;
  if (n != table->info().record_count) throw std::runtime_error("the scan missed records");
  Figure f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu = OwnCpu() - cpu;
  return f;
}

// A table of the shape taxpayer tables have: a key, names, amounts, dates, a flag.
void Make(const std::string& db, std::uint32_t records) {
  pdx::TableSpec spec;
  spec.fields = {{"Nr", pdx::FieldType::kLong, 4},
                 {"Naam", pdx::FieldType::kAlpha, 30},
                 {"Woonplaats", pdx::FieldType::kAlpha, 24},
                 {"Bedrag", pdx::FieldType::kMoney, 8},
                 {"Factor", pdx::FieldType::kNumber, 8},
                 {"Geboren", pdx::FieldType::kDate, 4},
                 {"Gewijzigd", pdx::FieldType::kTimestamp, 8},
                 {"Actief", pdx::FieldType::kLogical, 1},
                 {"Kinderen", pdx::FieldType::kShort, 2}};
  spec.key_field_count = 1;
  pdx::TableCreator creator(pdx::Env::Default(), db, spec, records);
  const pdx::Date born = pdx::DateFromYmd(1950, 1, 1);
  for (std::uint32_t i = 0; i < records; ++i) {
    const auto n = static_cast<std::int32_t>(i);
    // One name in a hundred needs quotes in CSV.
    creator.Add({n,
                 std::u16string(i % 100 ? u"Jansen-de Vries " : u"Jansen, \"Piet\" ") +
                     static_cast<char16_t>(u'a' + i % 26),
                 std::u16string(i % 7 ? u"Utrecht" : u"'s-Hertogenbosch"), (n % 100000) / 100.0,
                 1.0 / (i + 1), pdx::Date{born.days + n % 20000},
                 pdx::Timestamp{(born.days + n % 20000) * 86400000.0 + (n % 86400000)}, i % 3 == 0,
                 static_cast<std::int32_t>(i % 5)});
  }
  creator.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::uint32_t records =
        argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1'000'000;
    const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "export_bench";
    const std::string pdxexport = (fs::canonical("/proc/self/exe").parent_path() / "pdxexport");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string db = (dir / "Groot.DB").string();
    Make(db, records);
    if (argc > 3 && std::string(argv[3]) == "--prepare-only") return 0;
    std::printf("export_bench: %u records, Groot.DB %.1f MB\n", records,
                static_cast<double>(fs::file_size(db)) / 1e6);
    Scan(db);  // the file in the page cache for every measure alike

    std::vector<Figure> scans;
    for (int i = 0; i < 3; ++i) scans.push_back(Scan(db));
    const Figure scan = Median(scans);
    std::printf("  %-26s %6.2f s, CPU %6.2f s\n", "engine full scan", scan.seconds, scan.cpu);
    for (const char* format : {"csv", "jsonl", "sql", "sqlite"}) {
      const std::string out = (dir / (std::string("out.") + format)).string();
      std::vector<Figure> runs;
      for (int i = 0; i < 3; ++i) {
        fs::remove(out);
        runs.push_back(RunProcess({pdxexport, "--format", format, "--output", out, db}));
      }
      const Figure f = Median(runs);
      std::printf(
          "  %-26s %6.2f s = %5.2fx the scan, CPU %6.2f s = %5.2fx, peak memory %5.1f MB, "
          "output %6.1f MB\n",
          (std::string("pdxexport --format ") + format).c_str(), f.seconds,
          f.seconds / scan.seconds, f.cpu, f.cpu / scan.cpu,
          static_cast<double>(f.peak_kb) / 1024.0, static_cast<double>(fs::file_size(out)) / 1e6);
      fs::remove(out);
    }
    fs::remove_all(dir);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_bench: %s\n", e.what());
    return 1;
  }
}
