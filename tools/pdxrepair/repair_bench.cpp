// pdxrepair_bench: the repair of a large keyed table (a block zeroed, a link cut) against copying
// its family with cp and fsync: time, bytes read and written, and peak memory of each. Each runs
// as a process of its own, as a user runs them: `pdxrepair` (beside this program) on the table,
// and this program's copy with fsync. Each is measured five times, in turn, the damaged family
// put back before each repair; the median counts, as one measure on a shared machine strays by a
// fifth either way, and its speed drifts over minutes.
//   pdxrepair_bench [RECORDS] [DIR] [--no-secondary] [--prepare-only]
//   pdxrepair_bench --copy FROM TO NAME...    (the copy measured: the files, then the folder)
// --prepare-only leaves the damaged table in DIR and stops, for a profile of pdxrepair alone.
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
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdx/bench/process_figures.h"
#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/header.h"
#include "pdx/table.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using pdx::bench::Io;

struct Figure {
  double seconds = 0;
  Io io;
  long peak_kb = 0;
};

// Runs `argv` as a process of its own, its output to `out`: its time from start to end, its
// bytes read and written and its peak memory. Throws unless it exits with one of `ok`.
Figure Measure(const std::vector<std::string>& argv, const std::string& out,
               std::initializer_list<int> ok = {0}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(argv[0] + ": cannot start it");
  // Its figures in /proc before it is reaped.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  Figure f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.io = pdx::bench::ProcessIo("/proc/" + std::to_string(pid) + "/io");
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  f.peak_kb = usage.ru_maxrss;
  if (!WIFEXITED(status) || std::find(ok.begin(), ok.end(), WEXITSTATUS(status)) == ok.end())
    throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + "), see " +
                             out);
  return f;
}

void Print(const char* what, const Figure& f) {
  std::printf("%-24s %8.2f s  read %8.1f MB  written %8.1f MB  peak %7.1f MB\n", what, f.seconds,
              static_cast<double>(f.io.read) / 1e6, static_cast<double>(f.io.written) / 1e6,
              static_cast<double>(f.peak_kb) / 1024.0);
}

void CopyWithSync(pdx::Env& env, const std::string& from, const std::string& to) {
  auto in = env.OpenForRead(from);
  auto out = env.Create(to);
  std::vector<std::uint8_t> buf(1 << 16);
  for (std::uint64_t at = 0, size = in->Size(); at < size;) {
    const std::size_t n = in->Read(at, buf.size(), buf.data());
    if (n == 0) break;
    out->Append(buf.data(), n);
    at += n;
  }
  out->Sync();
  out->Close();
}

void Patch(pdx::Env& env, const std::string& path, std::uint64_t at,
           const std::vector<std::uint8_t>& bytes) {
  auto f = env.OpenForUpdate(path);
  f->Write(at, bytes.data(), bytes.size());
  f->Sync();
}

// The table measured: keyed, a secondary index unless not wanted, a block zeroed and, further
// on, a block's link to the next cut.
void Prepare(pdx::Env& env, const std::string& db, long records, bool secondary) {
  fs::remove_all(fs::path(db).parent_path());
  fs::create_directories(fs::path(db).parent_path());
  {
    pdx::TableSpec spec;
    spec.fields = {{"Nr", pdx::FieldType::kLong, 4},
                   {"Naam", pdx::FieldType::kAlpha, 30},
                   {"Bedrag", pdx::FieldType::kNumber, 8}};
    spec.key_field_count = 1;
    spec.block_size = 4096;
    pdx::TableCreator creator(env, db, spec, static_cast<std::uint32_t>(records));
    for (long i = 0; i < records; ++i) {
      std::u16string name = u"naam ";
      for (long k = (i * 7919) % 100000; k > 0; k /= 10)
        name += static_cast<char16_t>(u'0' + k % 10);
      creator.Add({static_cast<std::int32_t>(i), name, static_cast<double>(i) / 4});
    }
    creator.Finish();
    if (secondary)
      pdx::Table::Open(env, db, pdx::OpenMode::kExclusive)
          ->CreateSecondaryIndex({"", {"Naam"}, false, false, false});
  }
  pdx::TableHeader h;
  {
    auto f = env.OpenForRead(db);
    h = pdx::TableHeader::Read(*f, db);
  }
  const int blocks = h.file_blocks;
  Patch(env, db, h.BlockOffset(blocks / 3), std::vector<std::uint8_t>(h.BlockSize(), 0));
  Patch(env, db, h.BlockOffset(2 * blocks / 3), {0, 0});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--copy") {
    pdx::Env& env = pdx::Env::Default();
    try {
      for (int i = 4; i < argc; ++i)
        CopyWithSync(env, std::string(argv[2]) + "/" + argv[i],
                     std::string(argv[3]) + "/" + argv[i]);
      env.SyncDirectory(argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pdxrepair_bench: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir =
      argc > 2 ? argv[2] : (fs::temp_directory_path() / "pdxrepair_bench").string();
  bool secondary = true;
  bool prepare_only = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-secondary") secondary = false;
    if (a == "--prepare-only") prepare_only = true;
  }
  pdx::Env& env = pdx::Env::Default();
  const std::string self = fs::absolute(argv[0]).string();
  const std::string db = dir + "/BIG.DB";
  try {
    if (prepare_only) {
      Prepare(env, db, records, secondary);
      return 0;
    }
    // The table is made by a process of its own, so that this one stays small: a process
    // started from it counts this one's memory as its own first (Measure).
    std::vector<std::string> prepare = {self, std::to_string(records), dir, "--prepare-only"};
    if (!secondary) prepare.push_back("--no-secondary");
    Measure(prepare, "/dev/null");
    pdx::TableHeader h;
    {
      auto f = env.OpenForRead(db);
      h = pdx::TableHeader::Read(*f, db);
    }
    const int blocks = h.file_blocks;
    fs::create_directories(dir + "/copy");
    std::uint64_t family = 0;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) {
        files.push_back(e.path().filename().string());
        family += e.file_size();
      }
    std::printf("table: %ld records, %d blocks of %d bytes, family %.1f MB in %zu files\n", records,
                blocks, h.BlockSize(), static_cast<double>(family) / 1e6, files.size());
    const std::string damaged = dir + "/damaged";
    fs::create_directories(damaged);
    for (const auto& name : files) CopyWithSync(env, dir + "/" + name, damaged + "/" + name);

    const std::string pdxrepair = (fs::path(self).parent_path() / "pdxrepair").string();
    std::vector<std::string> copy_args = {self, "--copy", dir, dir + "/copy"};
    copy_args.insert(copy_args.end(), files.begin(), files.end());
    // What the measured programs print, apart from the family.
    fs::create_directories(dir + "/said");
    const std::string said = dir + "/said/pdxrepair.txt";
    std::vector<Figure> copies;
    std::vector<Figure> repairs;
    for (int round = 0; round < 5; ++round) {
      fs::remove_all(dir + "/copy");
      fs::create_directories(dir + "/copy");
      copies.push_back(Measure(copy_args, dir + "/said/copy.txt"));
      // The damaged family back in place of the repaired one and the folder that kept it.
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory() && name.rfind("BIG-damaged-", 0) == 0) fs::remove_all(e.path());
        if (e.is_regular_file()) fs::remove(e.path());
      }
      for (const auto& name : files) CopyWithSync(env, damaged + "/" + name, dir + "/" + name);
      env.SyncDirectory(dir);
      // Exit status 2: repaired, the zeroed block's records lost.
      repairs.push_back(Measure({pdxrepair, db}, said, {0, 2}));
    }
    std::ifstream report(said);
    for (std::string line; std::getline(report, line);)
      if (line.find("recovered") != std::string::npos ||
          line.find("records lost") != std::string::npos ||
          line.find("indexes rebuilt") != std::string::npos)
        std::printf("  %s\n", line.c_str());
    auto median = [](std::vector<Figure> f) {
      std::sort(f.begin(), f.end(),
                [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
      return f[f.size() / 2];
    };
    auto times = [](const std::vector<Figure>& f) {
      std::string s;
      for (const auto& x : f) {
        char t[32];
        std::snprintf(t, sizeof t, " %.3f", x.seconds);
        s += t;
      }
      return s;
    };
    const Figure copy = median(copies);
    const Figure repair = median(repairs);
    Print("cp + fsync of the family", copy);
    Print("pdxrepair", repair);
    std::printf("  (each measure, in turn: cp + fsync%s; pdxrepair%s)\n", times(copies).c_str(),
                times(repairs).c_str());
    std::printf("repair / copy: %.1fx time (medians), peak %.1f MB (goals: 4x, 32 MB)\n",
                repair.seconds / copy.seconds, static_cast<double>(repair.peak_kb) / 1024.0);
    fs::remove_all(dir);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pdxrepair_bench: %s\n", e.what());
    return 1;
  }
}
