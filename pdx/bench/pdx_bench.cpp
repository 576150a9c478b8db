// pdx_bench: times the engine's big operations on generated tables, with the peak memory of
// each, beside the time it takes to copy the same files. Not a test: it prints figures.
//   pdx_bench [DIR]   (tables are written under DIR, default the system's temporary directory)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "pdx/format/header.h"
#include "pdx/format/record_codec.h"
#include "pdx/format/value.h"
#include "pdx/index/primary_index.h"
#include "pdx/storage/db_writer.h"
#include "pdx/table.h"

namespace fs = std::filesystem;

namespace {

// Peak resident memory since the last reset, in KB (Linux; 0 elsewhere).
long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void Measure(const std::string& what, const std::function<void()>& run) {
  ResetPeak();
  auto start = std::chrono::steady_clock::now();
  run();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  %-34s %9.3f s   peak memory %7.1f MB\n", what.c_str(), s, PeakKb() / 1024.0);
  std::fflush(stdout);
}

// A keyed level-7 table of `n` records (Long key, Alpha, Date, Money), written block by block.
std::string MakeTable(const fs::path& dir, int n, int block_size = 4096, int name_width = 30) {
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
    out->Close();
  }
  auto px = pdx::Env::Default().Create((dir / ("T" + std::to_string(n) + ".PX")).string());
  pdx::WriteIndexFile(*px, pdx::NewPrimaryIndexHeader(h, "T.PX"), entries);
  px->Close();
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "pdx_bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  try {
    fs::create_directories(dir / "big");
    for (int n : {100000, 1000000}) {
      std::printf("table of %d records\n", n);
      std::string path = MakeTable(dir, n);
      std::string px = fs::path(path).replace_extension(".PX").string();
      std::printf("  (.DB %.1f MB, .PX %.1f KB)\n", fs::file_size(path) / 1048576.0,
                  fs::file_size(px) / 1024.0);
      Measure("copy .DB and .PX (for comparison)", [&] {
        fs::copy_file(path, path + ".copy", fs::copy_options::overwrite_existing);
        fs::copy_file(px, px + ".copy", fs::copy_options::overwrite_existing);
      });
      fs::remove(path + ".copy");
      fs::remove(px + ".copy");
      Measure("full scan", [&] {
        auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kShared);
        auto c = t->Scan();
        pdx::Row r;
        long k = 0;
        while (c->Next(r)) ++k;
        if (k != n) std::printf("  scan saw %ld records\n", k);
      });
      Measure("keyed find (one key, via .PX)", [&] {
        auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kShared);
        auto c = t->Find(0, pdx::Value(std::int32_t{n}));
        pdx::Row r;
        if (!c->Next(r)) std::printf("  key not found\n");
      });
      Measure("keyed insert (one record)", [&] {
        auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kExclusive);
        t->Insert({{0, std::int32_t{n + 1}}, {1, std::u16string(u"nieuw")}});
      });
      Measure("add field (Alpha 40)", [&] {
        auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kExclusive);
        t->AddField({"Opmerking", pdx::FieldType::kAlpha, 40});
      });
      Measure("delete where (1 record)", [&] {
        auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kExclusive);
        t->DeleteWhere(0, pdx::Value(std::int32_t{n + 1}));
      });
    }
    // As another writer leaves a big table: 3 KB blocks, nearly all 65 535 of them in use. The
    // added field needs bigger blocks.
    {
      const int n = 1000000;
      std::printf("table of %d records of 188 bytes in 3 KB blocks\n", n);
      std::string path = MakeTable(dir / "big", n, 3072, 172);
      auto blocks = [&path] {
        auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kShared);
        return std::to_string(t->info().block_size / 1024) + " KB blocks, " +
               std::to_string(fs::file_size(path) / 1048576) + " MB";
      };
      std::printf("  (.DB: %s)\n", blocks().c_str());
      Measure("add field (Alpha 40)", [&] {
        auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kExclusive);
        t->AddField({"Opmerking", pdx::FieldType::kAlpha, 40});
      });
      std::printf("  (.DB after: %s)\n", blocks().c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pdx_bench: %s\n", e.what());
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
