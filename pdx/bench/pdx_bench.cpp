// pdx_bench: figures for the engine at scale. Not a test: it prints, for generated tables of each
// size, every operation's time as a ratio to reading (cat) or copying and syncing (cp + fsync)
// the same files, the bytes it read and wrote, and its peak memory.
//   pdx_bench [--sizes N,N,...] [--no-big-table] [DIR]   (--help prints the options)
// Default sizes 10000,100000,1000000; DIR defaults to the system's temporary directory. Last, a
// million-record table in 3 KB blocks takes an added field that needs bigger blocks.
// Bytes and peak memory come from /proc (Linux); elsewhere they print as 0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pdx/bench/process_figures.h"
#include "pdx/format/header.h"
#include "pdx/format/record_codec.h"
#include "pdx/format/value.h"
#include "pdx/index/primary_index.h"
#include "pdx/storage/db_writer.h"
#include "pdx/table.h"

namespace fs = std::filesystem;

namespace {

using pdx::bench::Io;
using pdx::bench::PeakKb;
using pdx::bench::ProcessIo;
using pdx::bench::ResetPeak;

struct Figure {
  double seconds = 0;
  Io io;
  long peak_kb = 0;
};

// Runs `run` `times` times and keeps the fastest (reads are noisy on a shared machine). Each run
// starts from the same state.
Figure Measure(const std::function<void()>& run, int times = 1) {
  Figure best;
  for (int k = 0; k < times; ++k) {
    ResetPeak();
    Io before = ProcessIo();
    auto start = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Io after = ProcessIo();
    if (k == 0 || s < best.seconds) {
      best.seconds = s;
      best.io = {after.read - before.read, after.written - before.written};
      best.peak_kb = PeakKb();
    }
  }
  return best;
}

double Mb(long long bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

// One line of the table: what, time, ratio to the baseline, bytes read and written (also as a
// share of the family), peak memory.
void Print(const std::string& what, const Figure& f, const Figure& base, const char* base_name,
           long long family_bytes) {
  std::printf(
      "  %-36s %9.4f s %7.2fx %-5s read %8.2f MB  wrote %8.2f MB (%6.2f%% of family)  "
      "peak %7.1f MB\n",
      what.c_str(), f.seconds, base.seconds > 0 ? f.seconds / base.seconds : 0.0, base_name,
      Mb(f.io.read), Mb(f.io.written),
      family_bytes > 0
          ? 100.0 * static_cast<double>(f.io.written) / static_cast<double>(family_bytes)
          : 0.0,
      f.peak_kb / 1024.0);
  std::fflush(stdout);
}

// The files of a table family: every file in the directory with the table's stem.
std::vector<fs::path> Family(const fs::path& db) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(db.parent_path()))
    if (e.path().stem() == db.stem() && e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

long long FamilyBytes(const fs::path& db) {
  long long n = 0;
  for (const auto& p : Family(db)) n += static_cast<long long>(fs::file_size(p));
  return n;
}

// `cat FILE > /dev/null`, the command, as a user would time it.
void CatCommand(const fs::path& file) {
  std::string command = "cat '" + file.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) std::printf("  (%s failed)\n", command.c_str());
}

// The same read inside this process, without starting a program.
void Cat(const fs::path& file) {
  auto in = pdx::Env::Default().OpenForRead(file.string());
  std::vector<std::uint8_t> buf(1 << 17);
  std::uint64_t at = 0;
  while (std::size_t got = in->Read(at, buf.size(), buf.data())) at += got;
}

// `cp` of every file of the family, each synced, as a change that rewrites the family costs.
void CopyFamily(const fs::path& db, const fs::path& to_dir) {
  std::vector<std::uint8_t> buf(1 << 17);
  for (const auto& p : Family(db)) {
    auto in = pdx::Env::Default().OpenForRead(p.string());
    auto out = pdx::Env::Default().Create((to_dir / p.filename()).string());
    std::uint64_t at = 0;
    while (std::size_t got = in->Read(at, buf.size(), buf.data())) {
      out->Append(buf.data(), got);
      at += got;
    }
    out->Sync();
    out->Close();
  }
}

// A keyed level-7 table of `n` records (Long key, Alpha, Date, Money), written block by block.
// Keys are 0, 2, 4, ...: an odd key inserts between two records.
fs::path MakeTable(const fs::path& dir, int n, int block_size = 4096, int name_width = 30) {
  std::string seed = (dir / "SEED.DB").string();
  pdx::TableSpec spec;
  spec.fields = {{"Nr", pdx::FieldType::kLong, 4},
                 {"Naam", pdx::FieldType::kAlpha, name_width},
                 {"Datum", pdx::FieldType::kDate, 4},
                 {"Bedrag", pdx::FieldType::kMoney, 8}};
  spec.key_field_count = 1;
  spec.block_size = block_size;
  pdx::CreateTable(pdx::Env::Default(), seed, spec);
  auto f = pdx::Env::Default().OpenForRead(seed);
  pdx::TableHeader h = pdx::TableHeader::Read(*f, seed);
  f.reset();
  fs::remove(seed);
  fs::remove(dir / "SEED.PX");
  std::string path = (dir / ("T" + std::to_string(n) + ".DB")).string();
  pdx::RecordCodec codec(h, path);
  std::vector<pdx::IndexEntry> entries;
  {
    auto out = pdx::Env::Default().Create(path);
    pdx::FilledDbWriter writer(*out, h, static_cast<std::uint32_t>(n), codec.key_width());
    for (int i = 0; i < n; ++i) {
      pdx::Row row = {std::int32_t{i * 2},
                      std::u16string(u"Naam nummer ") + pdx::Utf8ToUtf16(std::to_string(i)),
                      pdx::DateFromYmd(2013, 1 + i % 12, 1 + i % 28), i * 0.25};
      auto rec = codec.Encode(row, nullptr);
      writer.Add(rec.data());
    }
    entries = writer.Finish();
    // On disk before anything is timed: writing it back must not overlap the baselines.
    out->Sync();
    out->Close();
  }
  auto px = pdx::Env::Default().Create((dir / ("T" + std::to_string(n) + ".PX")).string());
  pdx::WriteIndexFile(*px, pdx::NewPrimaryIndexHeader(h, "T.PX"), entries);
  px->Sync();
  px->Close();
  return path;
}

void RunSize(const fs::path& dir, int n) {
  std::printf("table of %d records\n", n);
  const fs::path db = MakeTable(dir, n);
  const std::string path = db.string();
  const fs::path copies = dir / "copies";
  fs::create_directories(copies);
  auto open = [&](pdx::OpenMode mode) { return pdx::Table::Open(pdx::Env::Default(), path, mode); };
  auto text = [](const std::string& s) { return pdx::Value(pdx::Utf8ToUtf16(s)); };
  const std::int32_t middle = (n / 2) | 1;  // an odd key: between two records, mid-table

  long long family = FamilyBytes(db);
  std::printf("  (.DB %.1f MB, family %.1f MB)\n", Mb(static_cast<long long>(fs::file_size(db))),
              Mb(family));
  Figure cat = Measure([&] { CatCommand(db); }, 3);
  Figure read = Measure([&] { Cat(db); }, 3);
  Figure cp = Measure([&] { CopyFamily(db, copies); }, 3);
  Print("`cat .DB > /dev/null` (baseline)", cat, cat, "cat", family);
  Print("read .DB in-process, 128 KB reads", read, cat, "cat", family);
  Print("cp + fsync of the family (baseline)", cp, cp, "cp", family);

  Print("full scan (typed rows)",
        Measure(
            [&] {
              auto t = open(pdx::OpenMode::kShared);  // a cursor needs its table open
              auto c = t->Scan();
              pdx::Row r;
              long k = 0;
              while (c->Next(r)) ++k;
              if (k != n) std::printf("  scan saw %ld records\n", k);
            },
            3),
        cat, "cat", family);
  Print("keyed find (one key, via .PX)", Measure([&] {
          auto t = open(pdx::OpenMode::kShared);
          auto c = t->Find(0, pdx::Value(std::int32_t{n}));
          pdx::Row r;
          if (!c->Next(r)) std::printf("  key not found\n");
        }),
        cat, "cat", family);
  Print("INSERT one keyed record", Measure([&] {
          open(pdx::OpenMode::kExclusive)->Insert({{0, middle}, {1, text("Naam nieuw")}});
        }),
        cp, "cp", family);
  Print("DELETE WHERE key = v (1 record)",
        Measure([&] { open(pdx::OpenMode::kExclusive)->DeleteWhere(0, pdx::Value(middle)); }), cp,
        "cp", family);
  Print("DELETE WHERE non-key = v (1 record)",
        Measure([&] { open(pdx::OpenMode::kExclusive)->DeleteWhere(1, text("Naam nummer 7")); }),
        cp, "cp", family);
  const Figure alter = Measure([&] {
    open(pdx::OpenMode::kExclusive)->AddField({"Opmerking", pdx::FieldType::kAlpha, 40});
  });
  Print("ALTER ADD (Alpha 40)", alter, cp, "cp", family);
  // The new table is larger than the old: beside a copy of what it writes, for scale.
  family = FamilyBytes(db);
  Print("  to cp + fsync of the family after it", alter,
        Measure([&] { CopyFamily(db, copies); }, 3), "cp'", family);
  const Figure create = Measure([&] {
    open(pdx::OpenMode::kExclusive)
        ->CreateSecondaryIndex(pdx::SecondaryIndexSpec{"", {"Naam"}, false, false, false});
  });
  Print("CREATE INDEX (secondary on Naam)", create, cp, "cp", family);

  // With a secondary index every change also keeps it up to date.
  family = FamilyBytes(db);
  cp = Measure([&] { CopyFamily(db, copies); }, 3);
  Print("  to cp + fsync of the family after it", create, cp, "cp'", family);
  std::printf("  with the secondary index (family %.1f MB):\n", Mb(family));
  Print("cp + fsync of the family (baseline)", cp, cp, "cp", family);
  Print("INSERT one keyed record", Measure([&] {
          open(pdx::OpenMode::kExclusive)->Insert({{0, middle}, {1, text("Naam nieuw")}});
        }),
        cp, "cp", family);
  Print("DELETE WHERE key = v (1 record)",
        Measure([&] { open(pdx::OpenMode::kExclusive)->DeleteWhere(0, pdx::Value(middle)); }), cp,
        "cp", family);
  const Figure alter_indexed = Measure([&] {
    open(pdx::OpenMode::kExclusive)->AddField({"Code", pdx::FieldType::kAlpha, 10});
  });
  Print("ALTER ADD (Alpha 10)", alter_indexed, cp, "cp", family);
  family = FamilyBytes(db);
  Print("  to cp + fsync of the family after it", alter_indexed,
        Measure([&] { CopyFamily(db, copies); }, 3), "cp'", family);

  for (const auto& p : Family(db)) fs::remove(p);
  fs::remove_all(copies);
}

const char kUsage[] =
    "usage: pdx_bench [--sizes N,N,...] [--no-big-table] [DIR]\n"
    "  Prints, for generated tables of each size, every operation's time as a ratio to reading\n"
    "  or copying and syncing the same files, the bytes it read and wrote, and its peak memory.\n"
    "  --sizes N,N,...  record counts to run (default 10000,100000,1000000)\n"
    "  --no-big-table   leave out the million-record table in 3 KB blocks\n"
    "  DIR              work folder, emptied first and removed after (default: a folder\n"
    "                   pdx_bench in the system's temporary directory)\n"
    "  --help           this text\n";

int UsageError(const std::string& what) {
  std::fprintf(stderr, "pdx_bench: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// A record count, or 0 when `text` is not one.
int ParseSize(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoi(text);
}

}  // namespace

// As another writer leaves a big table: 3 KB blocks, nearly all 65 535 of them in use. The added
// field needs bigger blocks.
void RunBigTable(const fs::path& dir) {
  const int n = 1000000;
  std::printf("table of %d records of 188 bytes in 3 KB blocks\n", n);
  fs::create_directories(dir / "big");
  const std::string path = MakeTable(dir / "big", n, 3072, 172).string();
  auto blocks = [&path] {
    auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kShared);
    return std::to_string(t->info().block_size / 1024) + " KB blocks, " +
           std::to_string(fs::file_size(path) / 1048576) + " MB";
  };
  std::printf("  (.DB: %s)\n", blocks().c_str());
  const Figure add = Measure([&] {
    pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kExclusive)
        ->AddField({"Opmerking", pdx::FieldType::kAlpha, 40});
  });
  std::printf("  ALTER ADD (Alpha 40): %.2f s, peak %.1f MB; .DB after: %s\n", add.seconds,
              add.peak_kb / 1024.0, blocks().c_str());
}

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000, 1000000};
  fs::path dir = fs::temp_directory_path() / "pdx_bench";
  bool big_table = true;
  bool dir_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", kUsage);
      return 0;
    }
    if (arg == "--sizes") {
      if (i + 1 == argc) return UsageError("--sizes needs a list of sizes");
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        const int n = ParseSize(item);
        if (n <= 0) return UsageError("--sizes: '" + item + "' is not a positive number");
        sizes.push_back(n);
      }
      if (sizes.empty()) return UsageError("--sizes needs a list of sizes");
    } else if (arg == "--no-big-table") {
      big_table = false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else if (dir_given) {
      return UsageError("one work folder only, not also '" + arg + "'");
    } else {
      dir = arg;
      dir_given = true;
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  try {
    for (int n : sizes) RunSize(dir, n);
    if (big_table) RunBigTable(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pdx_bench: %s\n", e.what());
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
