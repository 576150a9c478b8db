// A damaged table of a generated 2012 database, repaired, then updated: the repair recovers
// exactly the records outside the damaged bytes, leaves a family every reader takes for whole,
// keeps the damaged files, and the update then runs to the end (and a second run changes nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pdx/database_lock.h"
#include "pdx/error.h"
#include "pdx/format/blob_file.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/header.h"
#include "pdx/format/record_codec.h"
#include "pdx/format/value.h"
#include "pdx/index/secondary_check.h"
#include "pdx/storage/block_reader.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "pdx/warning.h"
#include "tests/e2e_update/program_run.h"
#include "tests/support/pxlib_table.h"
#include "tools/make_sample_db/sample_writer.h"
#include "tools/pdxrepair/repair.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::map<std::string, std::string>;

std::string Text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string RowText(const pdx::Row& row) {
  std::string s;
  for (const auto& v : row) s += pdx::ValueToText(v) + "|";
  return s;
}

// A record as the table stored it before the damage: where it lay and what it held.
struct Stored {
  int block = 0;
  std::uint64_t end = 0;  // the byte after it in the .DB
  pdx::Row row;
  pdx::Row without_mb;  // as read without the .MB: values held in the record's leader only
};

// The damaged table, as the cases see it before they damage it.
struct Target {
  fs::path dir;
  std::string db;
  pdx::TableHeader h;
  std::vector<int> chain;  // data blocks along the links
  std::vector<Stored> records;

  std::string Companion(const std::string& ext) const {
    return Text(dir / (fs::path(db).stem().string() + "." + ext));
  }
  void Patch(std::uint64_t at, const std::vector<std::uint8_t>& bytes) const {
    auto f = pdx::Env::Default().OpenForUpdate(db);
    f->Write(at, bytes.data(), bytes.size());
  }
  void Link(int block, int next) const {
    Patch(h.BlockOffset(block),
          {static_cast<std::uint8_t>(next), static_cast<std::uint8_t>(next >> 8)});
  }
};

Target Read(const fs::path& dir, const std::string& file_name) {
  Target t;
  t.dir = dir;
  t.db = Text(dir / file_name);
  pdx::Env& env = pdx::Env::Default();
  auto file = env.OpenForRead(t.db);
  t.h = pdx::TableHeader::Read(*file, t.db);
  const std::string mb = t.Companion("MB");
  pdx::BlobReader blobs(fs::exists(mb) ? env.OpenForRead(mb) : nullptr, mb);
  pdx::BlobReader no_blobs(nullptr, mb, /*lenient=*/true);
  const pdx::RecordCodec codec(t.h, t.db);
  for (int n = t.h.first_block; n != 0;) {
    const pdx::Block b = pdx::ReadBlock(*file, t.h, n, t.db);
    t.chain.push_back(n);
    for (int i = 0; i < b.count; ++i) {
      Stored s;
      s.block = n;
      s.end = t.h.BlockOffset(n) + 6 + static_cast<std::uint64_t>(i + 1) * t.h.record_size;
      codec.Decode(b.Record(i, t.h.record_size), s.row, &blobs);
      {
        // The lenient reader's warning about the .MB it was not given is no news here.
        const pdx::WarningHandler was = pdx::SetWarningHandler([](const std::string&) {});
        codec.Decode(b.Record(i, t.h.record_size), s.without_mb, &no_blobs);
        pdx::SetWarningHandler(was);
      }
      t.records.push_back(std::move(s));
    }
    n = b.next;
  }
  return t;
}

void Garbage(const std::string& path) {
  const auto size = fs::file_size(path);
  std::string junk(size, '\0');
  for (std::size_t i = 0; i < size; ++i) junk[i] = static_cast<char>(i * 37 + 11);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << junk;
}

// The regular files of `dir`, byte for byte (folders beside the tables, and the run lock's file,
// which names the last run, left out).
Bytes Files(const fs::path& dir) {
  Bytes out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == pdx::kDatabaseLockName) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[Text(e.path().filename())] = bytes.str();
  }
  return out;
}

struct DamageCase {
  const char* name;
  const char* table;
  std::function<void(const Target&)> damage;
  std::function<bool(const Target&, const Stored&)> lost = [](auto&, auto&) { return false; };
  int exit_status = 0;
  bool memos_lost = false;
};

const char kTaxpayers[] = "Belplichtige.DB";  // keyed, a memo, a secondary index
const char kCountries[] = "Landcodes.DB";     // unkeyed, a named secondary index
const char kChildren[] = "Kinderen.DB";       // keyed on two fields

const std::vector<DamageCase>& Cases() {
  static const std::vector<DamageCase> cases = {
      {"the header's record count", kTaxpayers,
       [](const Target& t) {
         t.Patch(0x06, {0x07, 0x01, 0, 0});
       }},
      {"the header's first and last block", kTaxpayers,
       [](const Target& t) {
         t.Patch(0x0E, {static_cast<std::uint8_t>(t.chain.at(2)), 0});
         t.Patch(0x10, {static_cast<std::uint8_t>(t.chain.at(1)), 0});
       }},
      {"a cut link", kTaxpayers, [](const Target& t) { t.Link(t.chain.at(1), 0); }},
      {"a link loop", kTaxpayers, [](const Target& t) { t.Link(t.chain.at(3), t.chain.at(1)); }},
      {"a zeroed block", kTaxpayers,
       [](const Target& t) {
         t.Patch(t.h.BlockOffset(t.chain.at(2)),
                 std::vector<std::uint8_t>(static_cast<std::size_t>(t.h.BlockSize()), 0));
       },
       [](const Target& t, const Stored& s) { return s.block == t.chain.at(2); }, 2},
      {"a zeroed block of an unkeyed table", kCountries,
       [](const Target& t) {
         t.Patch(t.h.BlockOffset(t.chain.at(1)),
                 std::vector<std::uint8_t>(static_cast<std::size_t>(t.h.BlockSize()), 0));
       },
       [](const Target& t, const Stored& s) { return s.block == t.chain.at(1); }, 2},
      {"a truncated last block", kTaxpayers,
       [](const Target& t) {
         fs::resize_file(t.db, t.h.BlockOffset(t.chain.back()) + 6 + 2 * t.h.record_size + 5);
       },
       [](const Target& t, const Stored& s) {
         return s.end > t.h.BlockOffset(t.chain.back()) + 6 + 2 * t.h.record_size + 5;
       },
       2},
      {"a garbage .PX", kTaxpayers, [](const Target& t) { Garbage(t.Companion("PX")); }},
      {"a missing .PX", kChildren, [](const Target& t) { fs::remove(t.Companion("PX")); }},
      {"a garbage .XG0", kCountries, [](const Target& t) { Garbage(t.Companion("XG0")); },
       [](auto&, auto&) { return false; }, 2},
      {"a missing .XG0", kCountries, [](const Target& t) { fs::remove(t.Companion("XG0")); },
       [](auto&, auto&) { return false; }, 2},
      {"a garbage .YG0", kCountries, [](const Target& t) { Garbage(t.Companion("YG0")); }},
      {"a missing .YG0", kCountries, [](const Target& t) { fs::remove(t.Companion("YG0")); }},
      {"a missing .MB", kTaxpayers, [](const Target& t) { fs::remove(t.Companion("MB")); },
       [](auto&, auto&) { return false; }, 2, true},
  };
  return cases;
}

// What the table must hold after the repair: the records outside the damaged bytes.
std::vector<std::string> Expected(const Target& t, const DamageCase& c) {
  std::vector<std::string> out;
  for (const Stored& s : t.records) {
    if (c.lost(t, s)) continue;
    out.push_back(RowText(c.memos_lost ? s.without_mb : s.row));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Held(const std::string& db) {
  std::vector<std::string> out;
  auto table = pdx::Table::Open(pdx::Env::Default(), db, pdx::OpenMode::kShared);
  auto cursor = table->Scan();
  for (pdx::Row row; cursor->Next(row);) out.push_back(RowText(row));
  std::sort(out.begin(), out.end());
  return out;
}

// One test per case, so that ctest runs them side by side and each has its own time limit.
class RepairThenUpdate : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("velda-repair-update-" + std::to_string(std::random_device{}()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    sample::Options options;
    options.taxpayers = 150;
    for (const auto& t : sample::WriteSampleDatabase(Text(root_ / "database"), options))
      ASSERT_TRUE(t.missing_indexes.empty()) << t.file_name;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_P(RepairThenUpdate, RecoversWhatTheDamageLeftAndTheUpdateCompletes) {
  const DamageCase& c = Cases()[GetParam()];
  SCOPED_TRACE(std::string(c.name) + " in " + c.table);
  fs::create_directories(root_ / "work");
  const Target t = Read(root_ / "database", c.table);
  ASSERT_GE(t.chain.size(), 2u) << "the table is too small for the damage";
  const std::vector<std::string> expected = Expected(t, c);
  c.damage(t);
  const Bytes damaged = Files(t.dir);

  pdx::RepairReport r;
  try {
    r = pdx::Repair(pdx::Env::Default(), t.db, {});
  } catch (const pdx::Error& e) {
    FAIL() << e.what();
  }
  std::string said;
  for (const auto& line : r.lines) said += line + "\n";
  SCOPED_TRACE(said);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.ExitStatus(), c.exit_status);
  EXPECT_EQ(r.records_found, expected.size());
  EXPECT_EQ(r.records_lost, t.records.size() - expected.size());
  EXPECT_EQ(r.records_found + r.records_lost, r.records_expected);

  // Exactly the records outside the damage, none invented; whole as every reader sees it.
  EXPECT_EQ(Held(t.db), expected);
  {
    auto table = pdx::Table::Open(pdx::Env::Default(), t.db, pdx::OpenMode::kShared);
    EXPECT_EQ(table->FindDamage(), std::vector<std::string>{});
  }
  for (const auto& check : pdx::CheckIndexes(pdx::Env::Default(), t.db))
    EXPECT_TRUE(check.ok) << check.index;
  if (auto px = ReadWithPxlib(t.db)) {
    EXPECT_EQ(px->rows.size(), expected.size());
  }

  // The damaged files, byte for byte, beside the other tables' files which did not change.
  ASSERT_FALSE(r.kept_dir.empty());
  const Bytes kept = Files(fs::path(r.kept_dir));
  const std::string stem = fs::path(t.db).stem().string() + ".";
  for (const auto& [name, bytes] : damaged) {
    if (name.rfind(stem, 0) == 0) {
      EXPECT_TRUE(kept.contains(name) && kept.at(name) == bytes) << name << " not kept";
    }
  }
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(std::count_if(
                             damaged.begin(), damaged.end(),
                             [&](const auto& f) { return f.first.rfind(stem, 0) == 0; })));

  // The update runs to the end on the repaired database, and a second run changes nothing.
  const ProgramRun first = RunUpdateProgram(Text(t.dir), Text(root_ / "work"));
  EXPECT_EQ(first.exit_code, 0) << first.messages;
  const Bytes updated = Files(t.dir);
  const ProgramRun second = RunUpdateProgram(Text(t.dir), Text(root_ / "work"));
  EXPECT_EQ(second.exit_code, 0) << second.messages;
  EXPECT_TRUE(Files(t.dir) == updated) << "the second run changed the database";
}

std::vector<std::size_t> CaseNumbers() {
  std::vector<std::size_t> out(Cases().size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

// "a cut link" as aCutLink.
std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  bool word = false;
  for (const char* c = Cases()[info.param].name; *c; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (!std::isalnum(u)) {
      word = *c == ' ';
      continue;
    }
    name += word ? static_cast<char>(std::toupper(u)) : *c;
    word = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Damages, RepairThenUpdate, ::testing::ValuesIn(CaseNumbers()), CaseName);

}  // namespace
