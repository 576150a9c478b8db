// A repair recovers exactly the records outside the damaged bytes, rebuilds every index, keeps the
// damaged files, and leaves the damaged or the repaired family when killed at any point.
#include "tools/pdxrepair/repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/index/external_sort.h"
#include "pdx/index/secondary_check.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "tests/support/child_run.h"
#include "tests/support/fault_env.h"
#include "tests/support/power_loss_env.h"
#include "tests/support/pxlib_table.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Files = std::map<std::string, std::vector<std::uint8_t>>;

constexpr int kRows = 400;
constexpr int kPerBlock = 18;  // (1024 - 6) / 55
constexpr int kRecordSize = 55;

Row RowOf(int i) {
  return {std::int32_t{i * 10}, std::u16string(u"naam ") + static_cast<char16_t>(u'a' + i % 26),
          i % 50 == 0 ? Value(std::u16string(200, u'm')) : Value{}};
}

// Keyed, a memo with values in the .MB, a single-field and a named secondary index: 23 blocks,
// row i in block i / 18 + 1.
std::string MakeTable(const std::string& dir) {
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4},
                 {"Naam", FieldType::kAlpha, 40},
                 {"Notitie", FieldType::kMemo, 11}};
  spec.key_field_count = 1;
  spec.block_size = 1024;
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(RowOf(i));
  const std::string path = dir + "/T.DB";
  CreateTable(Env::Default(), path, spec, rows);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"", {"Naam"}, false, false, false});
  t->CreateSecondaryIndex({"ByName", {"Naam", "Nr"}, false, true, true});
  return path;
}

// The table's own files (folders beside it left out).
Files FamilySnapshot(const std::string& dir) {
  Files out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file())
      out[e.path().filename().string()] = testing::ReadBytes(e.path().string());
  return out;
}

std::vector<std::string> Folders(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) out.push_back(e.path().string());
  return out;
}

void Patch(const std::string& path, std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
  auto f = Env::Default().OpenForUpdate(path);
  f->Write(at, bytes.data(), bytes.size());
}
std::vector<std::uint8_t> Le16(int v) {
  return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>((v >> 8) & 0xFF)};
}
std::uint64_t BlockAt(const std::string& db, int n) {
  const auto bytes = testing::ReadBytes(db);
  return GetLe16(bytes.data() + 2) + static_cast<std::uint64_t>(n - 1) * 1024;
}
void Garbage(const std::string& path) {
  const auto size = fs::file_size(path);
  std::vector<std::uint8_t> junk(size);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 37 + 11);
  Patch(path, 0, junk);
}

std::map<std::int32_t, Row> ReadRows(const std::string& path) {
  std::map<std::int32_t, Row> out;
  auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
  auto c = t->Scan();
  Row row;
  while (c->Next(row)) out[std::get<std::int32_t>(row[0])] = row;
  return out;
}

// The family is whole as every check sees it: engine, index checks, pxlib.
void ExpectWhole(const std::string& path, std::size_t secondary_indexes) {
  auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
  EXPECT_EQ(t->FindDamage(), std::vector<std::string>{});
  std::size_t secondary = 0;
  for (const auto& ix : t->Indexes()) secondary += ix.primary ? 0 : 1;
  EXPECT_EQ(secondary, secondary_indexes);
  t.reset();
  for (const auto& c : CheckIndexes(Env::Default(), path)) EXPECT_TRUE(c.ok) << c.index;
  if (auto px = ReadWithPxlib(path)) {
    EXPECT_EQ(px->rows.size(), ReadRows(path).size());
  }
}

struct Damage {
  const char* name;
  std::function<void(const std::string& dir, const std::string& db)> apply;
  std::function<bool(int)> lost;  // rows in the damaged bytes
  int exit_status;
  std::size_t secondary_indexes;
  bool memos_lost = false;
  std::size_t duplicates = 0;
};

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> damages = {
      {"wrong header record count",
       [](auto&, auto& db) {
         Patch(db, 0x06, {0xC2, 0x01, 0, 0});
       },
       [](int) { return false; }, 0, 2},
      {"wrong first and last block",
       [](auto&, auto& db) {
         Patch(db, 0x0E, Le16(5));
         Patch(db, 0x10, Le16(2));
       },
       [](int) { return false; }, 0, 2},
      {"a cut link", [](auto&, auto& db) { Patch(db, BlockAt(db, 5), Le16(0)); },
       [](int) { return false; }, 0, 2},
      {"a link loop", [](auto&, auto& db) { Patch(db, BlockAt(db, 7), Le16(3)); },
       [](int) { return false; }, 0, 2},
      {"a zeroed block",
       [](auto&, auto& db) { Patch(db, BlockAt(db, 6), std::vector<std::uint8_t>(1024, 0)); },
       [](int i) { return i / kPerBlock == 5; }, 2, 2},
      {"zeroed records inside a block",
       [](auto&, auto& db) {
         Patch(db, BlockAt(db, 8) + 6 + 9 * kRecordSize,
               std::vector<std::uint8_t>(9 * kRecordSize, 0));
       },
       [](int i) { return i / kPerBlock == 7 && i % kPerBlock >= 9; }, 2, 2},
      {"a truncated last block",
       [](auto&, auto& db) { fs::resize_file(db, BlockAt(db, 23) + 6 + 2 * kRecordSize + 20); },
       [](int i) { return i >= 22 * kPerBlock + 2; }, 2, 2},
      {"a block overwritten with a copy of another",
       [](auto&, auto& db) {
         const auto bytes = testing::ReadBytes(db);
         const auto from = bytes.begin() + static_cast<long>(BlockAt(db, 2));
         Patch(db, BlockAt(db, 20), std::vector<std::uint8_t>(from, from + 1024));
       },
       [](int i) { return i / kPerBlock == 19; }, 2, 2, false, kPerBlock},
      // Still in key order: a key twice, one after the other.
      {"a record overwritten with the one before",
       [](auto&, auto& db) {
         const auto bytes = testing::ReadBytes(db);
         const auto from = bytes.begin() + static_cast<long>(BlockAt(db, 11)) + 6;
         Patch(db, BlockAt(db, 11) + 6 + kRecordSize,
               std::vector<std::uint8_t>(from, from + kRecordSize));
       },
       [](int i) { return i == 10 * kPerBlock + 1; }, 2, 2, false, 1},
      {"a missing .PX", [](auto& dir, auto&) { fs::remove(dir + "/T.PX"); },
       [](int) { return false; }, 0, 2},
      {"a garbage .PX", [](auto& dir, auto&) { Garbage(dir + "/T.PX"); }, [](int) { return false; },
       0, 2},
      {"a garbage .X02", [](auto& dir, auto&) { Garbage(dir + "/T.X02"); },
       [](int) { return false; }, 2, 1},
      {"a garbage .Y02", [](auto& dir, auto&) { Garbage(dir + "/T.Y02"); },
       [](int) { return false; }, 0, 2},
      {"a missing .Y02", [](auto& dir, auto&) { fs::remove(dir + "/T.Y02"); },
       [](int) { return false; }, 0, 2},
      {"a missing .XG0", [](auto& dir, auto&) { fs::remove(dir + "/T.XG0"); },
       [](int) { return false; }, 2, 1},
      {"a missing .MB", [](auto& dir, auto&) { fs::remove(dir + "/T.MB"); },
       [](int) { return false; }, 2, 2, true},
  };
  return damages;
}

void ExpectRecovered(const std::string& db, const Damage& d) {
  const auto rows = ReadRows(db);
  std::size_t expected = 0;
  for (int i = 0; i < kRows; ++i) {
    if (d.lost(i)) {
      EXPECT_EQ(rows.count(i * 10), 0u) << "row " << i << " was in the damaged bytes";
      continue;
    }
    ++expected;
    Row want = RowOf(i);
    if (d.memos_lost) want[2] = Value{};
    auto it = rows.find(i * 10);
    if (it == rows.end()) {
      ADD_FAILURE() << "row " << i << " not recovered";
      continue;
    }
    EXPECT_EQ(it->second, want) << "row " << i;
  }
  EXPECT_EQ(rows.size(), expected) << "records invented";
}

// Sorted runs of a few blocks' records, so that records out of key order go through run files.
struct SmallRuns {
  explicit SmallRuns(std::size_t bytes = 4096) { SetSortRunBytes(bytes); }
  ~SmallRuns() { SetSortRunBytes(0); }
};

// What the repair said, a line each.
std::string Said(const RepairReport& r) {
  std::string said;
  for (const auto& l : r.lines) said += l + "\n";
  return said;
}

TEST(Repair, RecoversEveryRecordOutsideTheDamageAndRebuildsTheFamily) {
  const SmallRuns small_runs;
  for (const auto& d : Damages()) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const std::string db = MakeTable(dir.path());
    d.apply(dir.path(), db);
    const Files damaged = FamilySnapshot(dir.path());

    RepairReport r;
    try {
      r = Repair(Env::Default(), db, {});
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    const std::string said = Said(r);
    SCOPED_TRACE(said);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.ExitStatus(), d.exit_status);
    EXPECT_EQ(r.duplicates_dropped.size(), d.duplicates);
    EXPECT_EQ(r.blobs_lost.size(), d.memos_lost ? 8u : 0u);
    ExpectWhole(db, d.secondary_indexes);
    ExpectRecovered(db, d);
    std::size_t lost = 0;
    for (int i = 0; i < kRows; ++i) lost += d.lost(i) ? 1 : 0;
    EXPECT_EQ(r.records_found, static_cast<std::uint64_t>(kRows) - lost);
    EXPECT_EQ(r.records_lost, lost);
    // The damaged files, byte for byte, in the folder the report names; nothing else there.
    ASSERT_FALSE(r.kept_dir.empty());
    EXPECT_EQ(FamilySnapshot(r.kept_dir), damaged);
    EXPECT_NE(said.find(r.kept_dir), std::string::npos);
    EXPECT_EQ(Folders(dir.path()), std::vector<std::string>{r.kept_dir}) << "scratch left";
    // A second run finds nothing to do.
    const RepairReport again = Repair(Env::Default(), db, {});
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.ExitStatus(), 0);
  }
}

// The indexes come out as creating them anew over the repaired table writes them, byte for
// byte: sorted (by records in and out of key order), unique, descending, case-insensitive.
TEST(Repair, IndexesAreThoseCreatingThemAnewWrites) {
  const SmallRuns small_runs(12000);  // the sorts spill to run files
  const std::vector<SecondaryIndexSpec> specs = {{"", {"Naam"}, false, false, false},
                                                 {"ByName", {"Naam", "Nr"}, false, true, true},
                                                 {"Unique", {"Naam", "Nr"}, true, false, false}};
  for (const Damage* damage : {&Damages()[4], &Damages()[7]}) {
    SCOPED_TRACE(damage->name);
    TempDir dir;
    const std::string db = MakeTable(dir.path());
    Table::Open(Env::Default(), db, OpenMode::kExclusive)->CreateSecondaryIndex(specs[2]);
    damage->apply(dir.path(), db);
    const RepairReport r = Repair(Env::Default(), db, {});
    ASSERT_EQ(r.indexes_rebuilt.size(), 3u);
    const Files repaired = FamilySnapshot(dir.path());
    TempDir anew;
    for (const char* name : {"T.DB", "T.PX", "T.MB"}) {
      auto f = Env::Default().Create(anew.File(name));
      f->Append(repaired.at(name).data(), repaired.at(name).size());
      f->Close();
    }
    auto t = Table::Open(Env::Default(), anew.File("T.DB"), OpenMode::kExclusive);
    for (const auto& spec : specs) t->CreateSecondaryIndex(spec);
    t.reset();
    const Files created = FamilySnapshot(anew.path());
    EXPECT_EQ(created.size(), repaired.size());
    for (const auto& [name, bytes] : created) {
      ASSERT_TRUE(repaired.count(name)) << name;
      EXPECT_TRUE(repaired.at(name) == bytes) << name << " differs";
    }
  }
}

// Keyed on a number, with a name beside it, in small blocks.
TableSpec NumberAndName() {
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4}, {"Naam", FieldType::kAlpha, 20}};
  spec.key_field_count = 1;
  spec.block_size = 1024;
  return spec;
}

// A damaged record may give a unique index a value twice: that index is lost, with nothing of
// it left beside the table, and the rest of the family is rebuilt.
TEST(Repair, AnIndexTheRecordsRefuseIsLostAlone) {
  TempDir dir;
  const TableSpec spec = NumberAndName();
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i)
    rows.push_back({std::int32_t{i}, std::u16string(u"n") + static_cast<char16_t>(u'0' + i / 100) +
                                         static_cast<char16_t>(u'0' + i / 10 % 10) +
                                         static_cast<char16_t>(u'0' + i % 10)});
  const std::string db = dir.File("S.DB");
  CreateTable(Env::Default(), db, spec, rows);
  {
    auto t = Table::Open(Env::Default(), db, OpenMode::kExclusive);
    t->CreateSecondaryIndex({"", {"Naam"}, false, false, false});
    t->CreateSecondaryIndex({"Unique", {"Naam"}, true, false, false});
  }
  Patch(db, BlockAt(db, 1) + 6 + 24 + 4, {'n', '0', '0', '0'});  // record 1 now says "n000"
  Patch(db, BlockAt(db, 4), std::vector<std::uint8_t>(1024, 0));
  const RepairReport r = Repair(Env::Default(), db, {});
  EXPECT_EQ(r.indexes_rebuilt, std::vector<std::string>{"Naam"});
  ASSERT_EQ(r.indexes_lost.size(), 1u);
  EXPECT_NE(r.indexes_lost[0].find("Unique: cannot be rebuilt"), std::string::npos)
      << r.indexes_lost[0];
  EXPECT_EQ(r.ExitStatus(), 2);
  ExpectWhole(db, 1);
  std::set<std::string> names;
  for (const auto& [name, bytes] : FamilySnapshot(dir.path())) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"S.DB", "S.PX", "S.X02", "S.Y02"}));
}

// The damaged files keep their bytes, in place: no copy where the file system gives a file a
// second name, and nothing that changes the repaired table afterwards reaches them. A file the
// repair leaves in the family is copied.
TEST(Repair, TheKeptFilesStayAsTheyWere) {
  TempDir dir;
  const std::string db = MakeTable(dir.path());
  const std::vector<std::uint8_t> settings = {'v', 'a', 'l', 1, 2, 3};
  {
    auto f = Env::Default().Create(dir.File("T.VAL"));
    f->Append(settings.data(), settings.size());
    f->Close();
  }
  Damages()[4].apply(dir.path(), db);
  const Files damaged = FamilySnapshot(dir.path());
  struct stat before {};
  ASSERT_EQ(::stat(db.c_str(), &before), 0);
  const RepairReport r = Repair(Env::Default(), db, {});
  ASSERT_TRUE(r.changed);
  struct stat kept {};
  ASSERT_EQ(::stat((r.kept_dir + "/T.DB").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino) << "the damaged .DB was copied";
  EXPECT_EQ(kept.st_nlink, 1u);
  EXPECT_EQ(testing::ReadBytes(dir.File("T.VAL")), settings);

  Table::Open(Env::Default(), db, OpenMode::kExclusive)
      ->Insert({{0, Value(std::int32_t{99999})}, {1, Value(std::u16string(u"nieuw"))}});
  Patch(dir.File("T.VAL"), 0, {'V'});
  EXPECT_EQ(FamilySnapshot(r.kept_dir), damaged);
}

// Unkeyed, the records keep their order wherever the links that remain tell it; the next Autoinc
// number stays.
TEST(Repair, AnUnkeyedTableKeepsItsOrder) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> apply;
    int lost_block;  // 0: none
  };
  const std::vector<Case> cases = {
      {"a cut link", [](const std::string& db) { Patch(db, BlockAt(db, 2), Le16(0)); }, 0},
      {"a link loop", [](const std::string& db) { Patch(db, BlockAt(db, 4), Le16(2)); }, 0},
      {"a wrong first block", [](const std::string& db) { Patch(db, 0x0E, Le16(3)); }, 0},
      {"a zeroed block",
       [](const std::string& db) { Patch(db, BlockAt(db, 3), std::vector<std::uint8_t>(1024, 0)); },
       3},
  };
  constexpr int kPer = 1018 / 44;  // Autoinc + Alpha 40
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.File("U.DB");
    TableSpec spec;
    spec.fields = {{"Id", FieldType::kAutoinc, 4}, {"Naam", FieldType::kAlpha, 40}};
    spec.block_size = 1024;
    std::vector<Row> rows;
    for (int i = 0; i < 120; ++i)
      rows.push_back({std::int32_t{i + 1},
                      std::u16string(u"rij ") + static_cast<char16_t>(u'A' + (i * 7) % 26)});
    CreateTable(Env::Default(), db, spec, rows);
    Table::Open(Env::Default(), db, OpenMode::kExclusive)->DeleteWhere(0, Value(std::int32_t{120}));
    c.apply(db);
    const RepairReport r = Repair(Env::Default(), db, {});
    EXPECT_EQ(r.ExitStatus(), c.lost_block ? 2 : 0);
    auto t = Table::Open(Env::Default(), db, OpenMode::kShared);
    EXPECT_EQ(t->FindDamage(), std::vector<std::string>{});
    EXPECT_EQ(t->info().autoinc, 120u);
    std::vector<Row> want;
    for (int i = 0; i < 119; ++i)
      if (!c.lost_block || i / kPer != c.lost_block - 1)
        want.push_back(rows[static_cast<std::size_t>(i)]);
    std::vector<Row> got;
    auto cursor = t->Scan();
    for (Row row; cursor->Next(row);) got.push_back(row);
    EXPECT_EQ(got, want);
  }
}

TEST(Repair, SaysWhatWasLostAndWhere) {
  TempDir dir;
  const std::string db = MakeTable(dir.path());
  Patch(db, BlockAt(db, 6), std::vector<std::uint8_t>(1024, 0));
  fs::remove(dir.path() + "/T.MB");
  const RepairReport r = Repair(Env::Default(), db, {});
  const std::string said = Said(r);
  for (const char* want :
       {"header's record count: 400", "records found: 382", "recovered 382 of 400 records",
        "block 6: all zeros, its 18 records", "blob values lost: 7",
        "indexes rebuilt: primary, Naam, ByName", "the damaged files are kept in "})
    EXPECT_NE(said.find(want), std::string::npos) << want << "\n" << said;
}

TEST(Repair, AWholeTableIsLeftAlone) {
  TempDir dir;
  const std::string db = MakeTable(dir.path());
  const Files before = FamilySnapshot(dir.path());
  for (const bool dry : {false, true}) {
    const RepairReport r = Repair(Env::Default(), db, {dry});
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.ExitStatus(), 0);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_NE(r.lines[0].find("no damage found"), std::string::npos);
  }
  EXPECT_EQ(FamilySnapshot(dir.path()), before);
  EXPECT_TRUE(Folders(dir.path()).empty());
}

TEST(Repair, ADryRunReportsAndChangesNothing) {
  TempDir dir;
  const std::string db = MakeTable(dir.path());
  Patch(db, BlockAt(db, 6), std::vector<std::uint8_t>(1024, 0));
  const Files before = FamilySnapshot(dir.path());
  const RepairReport r = Repair(Env::Default(), db, {true});
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.records_found, static_cast<std::uint64_t>(kRows - kPerBlock));
  EXPECT_EQ(r.ExitStatus(), 2);
  EXPECT_EQ(FamilySnapshot(dir.path()), before);
  EXPECT_TRUE(Folders(dir.path()).empty());
}

// Records are copied as bytes only where the engine would write them so: a stray byte after a
// text's end is written as the row reads, as zeros.
TEST(Repair, StrayBytesAfterATextAreNotCopied) {
  TempDir dir;
  const TableSpec spec = NumberAndName();
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({std::int32_t{i}, std::u16string(u"naam")});
  const std::string db = dir.File("S.DB");
  CreateTable(Env::Default(), db, spec, rows);
  const std::uint64_t stray = BlockAt(db, 1) + 6 + 4 + 15;  // first record, after "naam"
  Patch(db, stray, {0x55});
  Patch(db, BlockAt(db, 3), std::vector<std::uint8_t>(1024, 0));
  const RepairReport r = Repair(Env::Default(), db, {});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.records_found, 200u - (1018 / 24));
  const auto bytes = testing::ReadBytes(db);
  ASSERT_GT(bytes.size(), stray);
  EXPECT_EQ(bytes[stray], 0);
  EXPECT_EQ(std::string(bytes.begin() + static_cast<long>(stray) - 15,
                        bytes.begin() + static_cast<long>(stray) - 11),
            "naam");
}

// Numbers are copied as bytes too, but for -0, which the engine writes as 0: a record holding
// one is written as its row reads, and so is every record after it.
TEST(Repair, ANegativeZeroIsWrittenAsZero) {
  TempDir dir;
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4}, {"Bedrag", FieldType::kNumber, 8}};
  spec.key_field_count = 1;
  spec.block_size = 1024;
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) rows.push_back({std::int32_t{i}, static_cast<double>(i) / 4});
  const std::string db = dir.File("N.DB");
  CreateTable(Env::Default(), db, spec, rows);
  const std::uint64_t number = BlockAt(db, 1) + 6 + 12 + 4;  // the second record's Bedrag
  Patch(db, number, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  Patch(db, BlockAt(db, 4), std::vector<std::uint8_t>(1024, 0));
  const RepairReport r = Repair(Env::Default(), db, {});
  EXPECT_TRUE(r.changed);
  const auto bytes = testing::ReadBytes(db);
  ASSERT_GT(bytes.size(), number + 8);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(number),
                                      bytes.begin() + static_cast<long>(number) + 8),
            std::vector<std::uint8_t>({0x80, 0, 0, 0, 0, 0, 0, 0}));
  const auto read = ReadRows(db);
  ASSERT_EQ(read.size(), r.records_found);
  ASSERT_LT(read.size(), 300u);
  EXPECT_FALSE(std::signbit(std::get<double>(read.at(1)[1])));
  EXPECT_EQ(std::get<double>(read.at(2)[1]), 0.5);
}

// A folder nothing may be written in, also for root (who is not stopped by its mode bits).
class ReadOnlyFolderEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::unique_ptr<WritableFile> Create(const std::string& path) override { Refuse(path); }
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override { Refuse(path); }
  void Rename(const std::string& from, const std::string&) override { Refuse(from); }
  void Remove(const std::string& path) override { Refuse(path); }
  bool ReadOnly(const std::string&) override { return true; }

 private:
  [[noreturn]] static void Refuse(const std::string& path) {
    throw Error(Error::Kind::kIo, path + ": read-only file system");
  }
};

// Records out of key order, with a block's keys met twice: a dry run on a read-only folder sorts
// them in memory where they fit, and says what it cannot tell where they do not.
TEST(Repair, ADryRunOnAReadOnlyFolderWritesNothing) {
  const Damage& copied = Damages()[7];
  ASSERT_EQ(std::string(copied.name), "a block overwritten with a copy of another");
  TempDir dir;
  const std::string db = MakeTable(dir.path());
  copied.apply(dir.path(), db);
  const Files before = FamilySnapshot(dir.path());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  ReadOnlyFolderEnv env(Env::Default());
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "sorted in memory" : "too many to sort in memory");
    const SmallRuns small_runs(fits ? 0 : 4096);
    RepairReport r;
    try {
      r = Repair(env, db, {true});
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    const std::string said = Said(r);
    SCOPED_TRACE(said);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.duplicates_unknown, !fits);
    EXPECT_EQ(r.duplicates_dropped.size(), fits ? copied.duplicates : 0u);
    EXPECT_EQ(r.records_found, fits ? static_cast<std::uint64_t>(kRows - kPerBlock)
                                    : static_cast<std::uint64_t>(kRows));
    EXPECT_NE(
        said.find(fits ? "duplicate keys dropped: 18" : "duplicate keys dropped: not counted"),
        std::string::npos);
    EXPECT_NE(said.find("dry run: nothing was changed"), std::string::npos);
  }
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(FamilySnapshot(dir.path()), before);
  EXPECT_TRUE(Folders(dir.path()).empty());
}

TEST(Repair, RefusesWhatItMayNotChange) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Table>(const std::string& db)> prepare;
    Error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"in use",
       [](const std::string& db) { return Table::Open(Env::Default(), db, OpenMode::kShared); },
       Error::Kind::kInUse},
      {"read-only .DB",
       [](const std::string& db) {
         fs::permissions(db, fs::perms::owner_read);
         return nullptr;
       },
       Error::Kind::kReadOnly},
      {"a header that gives no layout",
       [](const std::string& db) {
         Patch(db, 0x21, {0, 0});  // no fields
         return nullptr;
       },
       Error::Kind::kCorrupt},
      {"encrypted",
       [](const std::string& db) {
         Patch(db, 0x25, {0xFF, 0x00, 0xFF, 0x00});
         Patch(db, 0x5C, {0x01, 0x02, 0x03, 0x04});
         return nullptr;
       },
       Error::Kind::kEncrypted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = MakeTable(dir.path());
    Patch(db, BlockAt(db, 6), std::vector<std::uint8_t>(1024, 0));
    auto holder = c.prepare(db);
    const Files before = FamilySnapshot(dir.path());
    try {
      Repair(Env::Default(), db, {});
      ADD_FAILURE() << "repaired";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_EQ(FamilySnapshot(dir.path()), before);
    EXPECT_TRUE(Folders(dir.path()).empty());
  }
}

// Large enough that the scan of a table without blob fields goes in pieces to two threads: 289
// blocks of 42 records, row i in block i / 42 + 1.
constexpr int kLargeRows = 12100;
constexpr int kLargePerBlock = 1018 / 24;

std::u16string LargeName(int i) {
  const std::string s = "rij " + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

std::string MakeLargeTable(const std::string& dir, int code_page = 1252) {
  TableSpec spec = NumberAndName();
  spec.code_page = code_page;
  std::vector<Row> rows;
  for (int i = 0; i < kLargeRows; ++i) rows.push_back({std::int32_t{i}, LargeName(i)});
  const std::string db = dir + "/T.DB";
  CreateTable(Env::Default(), db, spec, rows);
  return db;
}

// Damage all over the table, in the pieces of both threads: the account is the one a scan on a
// single thread gives, block by block in the order taken, then the blocks that do not read.
TEST(Repair, DamageAllOverALargeTableIsAccountedInOrder) {
  TempDir dir;
  const std::string db = MakeLargeTable(dir.path());
  const std::vector<std::uint8_t> zeros(1024, 0);
  Patch(db, BlockAt(db, 10), zeros);
  Patch(db, BlockAt(db, 60) + 6 + 5 * 24, {zeros.begin(), zeros.begin() + 5 * 24});
  Patch(db, BlockAt(db, 150), {0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00});
  Patch(db, BlockAt(db, 200) + 6, {zeros.begin(), zeros.begin() + 24});
  // A stray byte after the name of row 249 * 42 + 3: no record is copied as it is.
  const int stray_row = 249 * kLargePerBlock + 3;
  Patch(db, BlockAt(db, 250) + 6 + 3 * 24 + 4 + 19, {0x55});
  fs::resize_file(db, BlockAt(db, 289) + 6 + 2 * 24 + 10);
  auto lost = [](int i) {
    const int block = i / kLargePerBlock + 1, at = i % kLargePerBlock;
    return block == 10 || block == 150 || (block == 60 && at >= 5 && at < 10) ||
           (block == 200 && at == 0) || (block == 289 && at >= 2);
  };
  const std::vector<std::string> want = {
      "block 60: 5 of its 42 records do not decode (or are zeros) and are lost",
      "block 200: 1 of its 42 records do not decode (or are zeros) and are lost",
      "block 289: cut short by the end of the file, 2 of its 4 records lost",
      "block 10: all zeros, its 42 records (as the old primary index counts them) lost",
      "block 150: its header is not that of a data block, its 42 records (as the old primary "
      "index counts them) lost"};
  const RepairReport dry = Repair(Env::Default(), db, {true});
  EXPECT_EQ(dry.lost, want);
  const RepairReport r = Repair(Env::Default(), db, {});
  EXPECT_EQ(r.lost, want);
  EXPECT_EQ(r.records_found, static_cast<std::uint64_t>(kLargeRows - 92));
  EXPECT_EQ(r.records_lost, 92u);
  ExpectWhole(db, 0);
  const auto rows = ReadRows(db);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kLargeRows - 92));
  for (int i = 0; i < kLargeRows; ++i) {
    auto it = rows.find(i);
    if (lost(i)) {
      EXPECT_TRUE(it == rows.end()) << "row " << i << " was in the damaged bytes";
    } else if (it == rows.end()) {
      ADD_FAILURE() << "row " << i << " not recovered";
    } else {
      EXPECT_EQ(it->second, (Row{std::int32_t{i}, LargeName(i)})) << "row " << i;
    }
  }
  const auto bytes = testing::ReadBytes(db);
  const std::string all(bytes.begin(), bytes.end());
  const std::string name = "rij " + std::to_string(stray_row);
  EXPECT_EQ(all.find(name + std::string(10, '\0') + "\x55"), std::string::npos);
  EXPECT_NE(all.find(name + std::string(11, '\0')), std::string::npos);
}

// Text the engine cannot decode refuses the table, whichever thread's piece it is in: the error
// names the field and nothing changes.
TEST(Repair, TextItCannotDecodeRefusesALargeTable) {
  TempDir base;
  const std::string base_db = MakeLargeTable(base.path(), 9999);  // ASCII only
  Patch(base_db, BlockAt(base_db, 10), std::vector<std::uint8_t>(1024, 0));
  const Files damaged = FamilySnapshot(base.path());
  for (const int block : {2, 70, 120, 170, 220, 270, 289}) {
    SCOPED_TRACE("in block " + std::to_string(block));
    TempDir dir;
    for (const auto& [name, bytes] : damaged) {
      auto f = Env::Default().Create(dir.File(name));
      f->Append(bytes.data(), bytes.size());
      f->Close();
    }
    const std::string db = dir.File("T.DB");
    Patch(db, BlockAt(db, block) + 6 + 4, {0xE9});
    const Files before = FamilySnapshot(dir.path());
    for (const bool dry : {true, false}) {
      try {
        Repair(Env::Default(), db, {dry});
        ADD_FAILURE() << "repaired";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::kUnsupported) << e.what();
        EXPECT_NE(std::string(e.what()).find("field \"Naam\": text in code page 9999"),
                  std::string::npos)
            << e.what();
      }
    }
    EXPECT_EQ(FamilySnapshot(dir.path()), before);
    EXPECT_TRUE(Folders(dir.path()).empty());
  }
}

// The zeroed block leaves the records in key order; the copied block does not, and the repair
// sorts them in run files.
TEST(Repair, AKillAtAnyPointLeavesTheDamagedOrTheRepairedFamily) {
  const SmallRuns small_runs(12000);  // two runs
  for (const Damage* damage : {&Damages()[4], &Damages()[7]}) {
    SCOPED_TRACE(damage->name);
    TempDir base;
    const std::string base_db = MakeTable(base.path());
    damage->apply(base.path(), base_db);
    const Files damaged = FamilySnapshot(base.path());
    auto copy = [&](const TempDir& to) {
      for (const auto& [name, bytes] : damaged) {
        auto f = Env::Default().Create(to.File(name));
        f->Append(bytes.data(), bytes.size());
        f->Close();
      }
      return to.File("T.DB");
    };
    long operations = 0;
    {
      TempDir done;
      test_support::FaultEnv counting(Env::Default());
      Repair(counting, copy(done), {});
      operations = counting.count();
    }
    ASSERT_GT(operations, 20);
    int repaired = 0;
    for (long at = 1; at <= operations; ++at) {
      SCOPED_TRACE("killed at operation " + std::to_string(at));
      TempDir dir;
      const std::string db = copy(dir);
      EXPECT_EQ(test_support::RunInChild([&] {
                  test_support::FaultEnv killing(Env::Default(),
                                                 test_support::FaultEnv::Fault::kKill, at);
                  test_support::ScopedDefaultEnv scoped(killing);
                  Repair(killing, db, {});
                }),
                test_support::FaultEnv::kKilledStatus);
      Table::Open(Env::Default(), db, OpenMode::kShared);  // settles what the kill left
      if (FamilySnapshot(dir.path()) == damaged) continue;
      ++repaired;
      ExpectWhole(db, 2);
      ExpectRecovered(db, *damage);
      bool kept = false;
      for (const auto& f : Folders(dir.path()))
        kept = kept || (f.find("-damaged-") != std::string::npos && FamilySnapshot(f) == damaged);
      EXPECT_TRUE(kept) << "repaired without the damaged files kept";
    }
    EXPECT_GT(repaired, 0);
  }
}

// Power lost at any call of a repair, with what was not yet flushed lost, kept, or only its
// names kept, leaves the damaged family or the repaired one once the table is opened again:
// the new files are flushed before the switch is decided.
TEST(Repair, APowerLossAtAnyPointLeavesTheDamagedOrTheRepairedFamily) {
  using test_support::PowerLossEnv;
  using Fate = PowerLossEnv::Fate;
  const SmallRuns small_runs(12000);  // two runs
  for (const Damage* damage : {&Damages()[4], &Damages()[7]}) {
    SCOPED_TRACE(damage->name);
    TempDir run;
    const std::string run_db = MakeTable(run.path());
    damage->apply(run.path(), run_db);
    const Files damaged = FamilySnapshot(run.path());
    PowerLossEnv env(Env::Default(), run.path());
    Repair(env, run_db, {});
    ASSERT_GT(env.count(), 20);
    int repaired = 0;
    for (long at = 1; at <= env.count() + 1; ++at) {
      const auto cut = env.CutAt(at);
      enum Mix { kAllLost, kAllKept, kNamesOnly };
      for (Mix mix : {kAllLost, kAllKept, kNamesOnly}) {
        SCOPED_TRACE("power lost at call " + std::to_string(at) + " of " +
                     std::to_string(env.count()) + ", mix " + std::to_string(mix));
        std::vector<Fate> fates;
        for (std::size_t i = 0; i < cut.size(); ++i)
          fates.push_back(mix == kAllKept || (mix == kNamesOnly && cut.IsDirectoryOp(i))
                              ? Fate::kKept
                              : Fate::kLost);
        TempDir dir;
        test_support::WriteFiles(dir.path(), cut.Build(fates));
        const std::string db = dir.File("T.DB");
        Table::Open(Env::Default(), db, OpenMode::kShared);  // settles what the cut left
        if (FamilySnapshot(dir.path()) == damaged) continue;
        ++repaired;
        ExpectWhole(db, 2);
        ExpectRecovered(db, *damage);
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_GT(repaired, 0);
  }
}

}  // namespace
}  // namespace pdx
