// pdxrepair_bench: the repair of a large keyed table (a block zeroed, a link cut) against copying
// its family with cp and fsync: time, bytes read and written, and peak memory of each. Each is
// measured five times, in turn, the damaged family put back before each repair; the median
// counts, as one measure on a shared machine strays by a fifth either way, and its speed drifts
// over minutes.
//   pdxrepair_bench [RECORDS] [DIR] [--no-secondary] [--prepare-only]
// --prepare-only leaves the damaged table in DIR and stops, for a profile of pdxrepair alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pdx/bench/process_figures.h"
#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/header.h"
#include "pdx/table.h"
#include "tools/pdxrepair/repair.h"

namespace {

namespace fs = std::filesystem;

using pdx::bench::Io;
using pdx::bench::PeakKb;
using pdx::bench::ProcessIo;
using pdx::bench::ResetPeak;

struct Figure {
  double seconds = 0;
  Io io;
  long peak_kb = 0;
};

template <typename F>
Figure Measure(F&& run) {
  pdx::Env::Default().FreeKeptStorage();  // as a new process starts
  ResetPeak();
  const Io before = ProcessIo();
  const auto start = std::chrono::steady_clock::now();
  run();
  Figure f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Io after = ProcessIo();
  f.io.read = after.read - before.read;
  f.io.written = after.written - before.written;
  f.peak_kb = PeakKb();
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

}  // namespace

int main(int argc, char** argv) {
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
  try {
    fs::remove_all(dir);
    fs::create_directories(dir + "/copy");
    const std::string db = dir + "/BIG.DB";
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
    // A block zeroed and, further on, a block's link to the next cut.
    pdx::TableHeader h;
    {
      auto f = env.OpenForRead(db);
      h = pdx::TableHeader::Read(*f, db);
    }
    const int blocks = h.file_blocks;
    Patch(env, db, h.BlockOffset(blocks / 3), std::vector<std::uint8_t>(h.BlockSize(), 0));
    Patch(env, db, h.BlockOffset(2 * blocks / 3), {0, 0});

    if (prepare_only) return 0;
    std::uint64_t family = 0;
    std::vector<std::string> files;
    // Each measure starts as a new process would, without files kept from the set-up.
    env.FreeKeptStorage();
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

    std::vector<Figure> copies;
    std::vector<Figure> repairs;
    pdx::RepairReport report;
    for (int round = 0; round < 5; ++round) {
      fs::remove_all(dir + "/copy");
      fs::create_directories(dir + "/copy");
      copies.push_back(Measure([&] {
        for (const auto& name : files) CopyWithSync(env, dir + "/" + name, dir + "/copy/" + name);
        env.SyncDirectory(dir + "/copy");
      }));
      // The damaged family back in place of the repaired one and the folder that kept it.
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory() && name.rfind("BIG-damaged-", 0) == 0) fs::remove_all(e.path());
        if (e.is_regular_file()) fs::remove(e.path());
      }
      for (const auto& name : files) CopyWithSync(env, damaged + "/" + name, dir + "/" + name);
      env.SyncDirectory(dir);
      repairs.push_back(Measure([&] { report = pdx::Repair(env, db, {}); }));
    }
    for (const auto& line : report.lines)
      if (line.rfind("recovered", 0) == 0 || line.rfind("records lost", 0) == 0 ||
          line.rfind("indexes rebuilt", 0) == 0)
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
    // Memory as the first measure of each found it: later ones start with what the allocator
    // kept of the rounds before.
    Figure copy = median(copies);
    Figure repair = median(repairs);
    copy.peak_kb = copies.front().peak_kb;
    repair.peak_kb = repairs.front().peak_kb;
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
