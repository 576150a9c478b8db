#include "pdx/index/secondary_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "pdx/format/code_page.h"
#include "pdx/index/secondary_builder.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/index/secondary_writer.h"
#include "pdx/index/sort_test_support.h"
#include "pdx/storage/block_reader.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::ScratchFiles;
using testing::SmallRuns;
using testing::TempDir;

TableHeader ReadHeaderOf(const std::string& path) {
  auto file = Env::Default().OpenForRead(path);
  return TableHeader::Read(*file, path);
}

std::vector<std::uint8_t> RecordsOf(const std::string& path, const TableHeader& h) {
  auto file = Env::Default().OpenForRead(path);
  BlockReader reader(*file, h, path);
  std::vector<std::uint8_t> out;
  Block block;
  while (reader.Next(block)) out.insert(out.end(), block.records.begin(), block.records.end());
  return out;
}

// What a rebuild makes of one index: its two files, or its error.
struct Outcome {
  std::vector<std::uint8_t> x;
  std::vector<std::uint8_t> y;
  std::string error;
};

Outcome Write(const SecondaryRecords& records, const TableHeader& db,
              const FoundSecondaryIndex& found, const std::string& out_dir,
              const std::string& tag) {
  SecondaryWriteInput input;
  input.db = &db;
  input.definition = &found.definition;
  input.builder = &records;
  input.previous_x = &found.x_header;
  input.x_name = "T.XG0";
  input.y_name = "T.YG0";
  Outcome out;
  const std::string x = out_dir + "/" + tag + ".X";
  const std::string y = out_dir + "/" + tag + ".Y";
  try {
    WriteSecondaryFiles(Env::Default(), input, x, y);
  } catch (const Error& e) {
    out.error = e.what();
    return out;
  }
  out.x = ReadBytes(x);
  out.y = ReadBytes(y);
  return out;
}

// The index rebuilt over `db_path` in memory (as the check and before every change did) and by
// the sort in small runs: the same files byte for byte, or the same error. `previous` is the
// index as it stood, whose order records that stay keep.
void ExpectSameRebuild(const std::string& db_path, const FoundSecondaryIndex& found,
                       const FoundSecondaryIndex* previous, const std::string& out_dir) {
  const TableHeader db = ReadHeaderOf(db_path);
  Outcome memory;
  try {
    const SecondaryIndexBuilder built =
        BuildSecondaryIndex(Env::Default(), db_path, db, found.definition, db_path,
                            previous ? RecordsOf(previous->files.x_path, previous->x_header)
                                     : std::vector<std::uint8_t>{});
    memory = Write(built, db, found, out_dir, "memory");
  } catch (const Error& e) {
    memory.error = e.what();
  }
  Outcome sorted;
  {
    SmallRuns runs(1000);
    try {
      PreviousSecondaryIndex before;
      if (previous) before = {previous->files.x_path, previous->x_header};
      const auto stream = SecondaryIndexStream::Build(Env::Default(), db_path, db, found.definition,
                                                      db_path, previous ? &before : nullptr);
      sorted = Write(*stream, db, found, out_dir, "sorted");
    } catch (const Error& e) {
      sorted.error = e.what();
    }
  }
  EXPECT_EQ(sorted.error, memory.error);
  EXPECT_TRUE(sorted.x == memory.x) << "the .X files differ";
  EXPECT_TRUE(sorted.y == memory.y) << "the .Y files differ";
  EXPECT_TRUE(ScratchFiles(fs::path(db_path).parent_path().string()).empty());
}

std::vector<FoundSecondaryIndex> IndexesOf(const std::string& db_path) {
  return ReadSecondaryIndexes(Env::Default(), db_path, ReadHeaderOf(db_path));
}

// The index with other rules (unique, the other letter case): the same records or the same
// error, as the refusals come in the same order.
void ExpectSameRebuildOfVariants(const std::string& db_path, const FoundSecondaryIndex& found,
                                 const std::string& out_dir) {
  FoundSecondaryIndex unique = found;
  unique.definition.unique = true;
  ExpectSameRebuild(db_path, unique, nullptr, out_dir);
  FoundSecondaryIndex other_case = found;
  other_case.definition.case_insensitive = !found.definition.case_insensitive;
  ExpectSameRebuild(db_path, other_case, nullptr, out_dir);
}

// Every sample index, rebuilt afresh and keeping its own order, over its own table.
TEST(SecondaryIndexStream, RebuildsEverySampleIndexAsInMemory) {
  TempDir out;
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(VELDA_SAMPLES_DIR)) {
    if (!e.is_regular_file() || testing::Lower(e.path().extension().string()) != ".db") continue;
    if (ReadHeaderOf(e.path().string()).Encrypted() || IndexesOf(e.path().string()).empty())
      continue;
    TempDir dir;  // scratch files go beside the table
    const std::string db_path =
        testing::CopyFamily(fs::relative(e.path(), VELDA_SAMPLES_DIR).generic_string(), dir.path());
    for (const FoundSecondaryIndex& found : IndexesOf(db_path)) {
      if (found.built_without_key) continue;
      SCOPED_TRACE(found.files.x_path);
      ExpectSameRebuild(db_path, found, nullptr, out.path());
      ExpectSameRebuild(db_path, found, &found, out.path());
      ExpectSameRebuildOfVariants(db_path, found, out.path());
      ++compared;
    }
  }
  EXPECT_GE(compared, 39);
}

// Tables big enough for many runs, with what makes ordering hard: repeated values, NULLs, text
// in mixed case and with accents, negative numbers, composite, descending, case-insensitive and
// unique indexes, keyed and unkeyed, under a driver with published tables and a byte-order one.
struct Fixture {
  const char* sort_order;
  int key_fields;
};

// Small letters beyond ASCII only under a driver whose capitals are known; no two names that
// its order holds equal but are spelt apart (which it refuses).
std::vector<Row> FixtureRows(int n, int from, bool published_driver) {
  const std::u16string published[] = {u"Zoë",  u"zoë",   u"ZOE", u"émile", u"Emile", u"",
                                      u"Anna", u"anna ", u"Bob", u"bob",   u"Ça",    u"ça va"};
  const std::u16string bytes[] = {u"Zoe",  u"zoe",   u"ZOE", u"ÉMILE", u"Emile", u"",
                                  u"Anna", u"anna ", u"Bob", u"bob",   u"ÇA",    u"Ca va"};
  const std::u16string* names = published_driver ? published : bytes;
  const std::u16string cities[] = {u"Gent", u"GENT", u"Brugge", u"", u"Aalst"};
  std::vector<Row> rows;
  for (int i = from; i < from + n; ++i) {
    const int h = (i * 7919) % 1009;
    rows.push_back({std::int32_t{i}, names[h % 12], cities[(h / 12) % 5],
                    h % 5 == 0 ? Value() : Value(static_cast<double>(h % 41) - 20.0),
                    h % 7 == 0 ? Value() : Value(Date{730000 + h % 30}), std::int32_t{100000 - i}});
  }
  return rows;
}

TEST(SecondaryIndexStream, ChangedTablesRebuildAsInMemory) {
  const Fixture fixtures[] = {{"ANSIINTL", 1}, {"DBWINUS0", 1}, {"DBWINUS0", 0}, {"ANSIINTL", 2}};
  const std::vector<SecondaryIndexSpec> specs = {
      {"", {"Name"}, false, false, false},
      {"ByCity", {"City", "Name", "Amount"}, false, true, false},
      {"Down", {"Amount", "Day"}, false, false, true},
      {"DownCi", {"Name", "City"}, false, true, true},
      {"Serial", {"Serial"}, true, false, false},
      {"OneName", {"Name"}, true, true, false},  // refused: names repeat
  };
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(std::string(fixture.sort_order) + ", key fields " +
                 std::to_string(fixture.key_fields));
    TempDir dir;
    TempDir before;
    const std::string path = dir.File("T.DB");
    const bool published = std::string(fixture.sort_order) == "ANSIINTL";
    TableSpec spec;
    spec.sort_order_name = fixture.sort_order;
    spec.block_size = 1024;
    spec.key_field_count = fixture.key_fields;
    spec.fields = {{"ID", FieldType::kLong, 4},    {"Name", FieldType::kAlpha, 8},
                   {"City", FieldType::kAlpha, 6}, {"Amount", FieldType::kNumber, 8},
                   {"Day", FieldType::kDate, 4},   {"Serial", FieldType::kLong, 4}};
    CreateTable(Env::Default(), path, spec, FixtureRows(2500, 0, published));
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    for (const SecondaryIndexSpec& index : specs) {
      try {
        t->CreateSecondaryIndex(index);
      } catch (const Error& e) {
        // Case-sensitive mixed-case text under a national driver, and repeated unique values.
        EXPECT_TRUE(e.kind() == Error::Kind::kUnsupported || e.kind() == Error::Kind::kKeyViolation)
            << e.what();
      }
    }
    t.reset();
    const auto indexes = IndexesOf(path);
    ASSERT_GE(indexes.size(), 3u);
    for (const FoundSecondaryIndex& found : indexes) {
      SCOPED_TRACE(found.files.x_path);
      ExpectSameRebuild(path, found, nullptr, before.path());
      ExpectSameRebuildOfVariants(path, found, before.path());
    }

    // The indexes as they stood, kept aside; then the table changes under them.
    std::vector<FoundSecondaryIndex> previous = indexes;
    for (FoundSecondaryIndex& p : previous) {
      const std::string copy = before.File(fs::path(p.files.x_path).filename().string());
      fs::copy_file(p.files.x_path, copy);
      p.files.x_path = copy;
    }
    t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    for (const Row& row : FixtureRows(8, 5000, published)) {
      std::vector<std::pair<int, Value>> values;
      for (int i = 0; i < static_cast<int>(row.size()); ++i) values.emplace_back(i, row[i]);
      t->Insert(values);
    }
    t->DeleteWhere(2, Value(std::u16string(u"Aalst")));
    t->AddField({"Extra", FieldType::kAlpha, 10});
    t.reset();
    EXPECT_TRUE(ScratchFiles(dir.path()).empty());
    for (const FoundSecondaryIndex& p : previous) {
      SCOPED_TRACE(p.files.x_path);
      const auto now = std::find_if(indexes.begin(), indexes.end(), [&](const auto& f) {
        return f.definition.name == p.definition.name;
      });
      ExpectSameRebuild(path, *now, &p, before.path());
      // A previous index that disagrees with our order where it is certain, and one that
      // holds a key twice, are not followed.
      std::vector<std::uint8_t> x = ReadBytes(p.files.x_path);
      const std::size_t first = static_cast<std::size_t>(p.x_header.header_size) + 6;
      const std::size_t size = static_cast<std::size_t>(p.x_header.record_size);
      std::vector<std::uint8_t> swapped = x;
      std::swap_ranges(swapped.begin() + static_cast<std::ptrdiff_t>(first),
                       swapped.begin() + static_cast<std::ptrdiff_t>(first + size),
                       swapped.begin() + static_cast<std::ptrdiff_t>(first + size * 3));
      std::vector<std::uint8_t> twice = x;
      std::copy_n(twice.begin() + static_cast<std::ptrdiff_t>(first), size,
                  twice.begin() + static_cast<std::ptrdiff_t>(first + size));
      for (const auto& bytes : {swapped, twice}) {
        std::ofstream(p.files.x_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        ExpectSameRebuild(path, *now, &p, before.path());
      }
    }
  }
}

// A case-insensitive index over a table keyed on text: keys that differ only in letter case
// ('K7', 'k7') tie in the index's order, and ties go by table order, or for records that stay,
// by the previous index.
TEST(SecondaryIndexStream, TiesKeepTheirOrderAsInMemory) {
  TempDir dir;
  TempDir before;
  const std::string path = dir.File("T.DB");
  TableSpec spec;
  spec.sort_order_name = "DBWINUS0";
  spec.block_size = 1024;
  spec.key_field_count = 1;
  spec.fields = {{"Code", FieldType::kAlpha, 8}, {"City", FieldType::kAlpha, 6}};
  auto rows = [](int from, int n) {
    std::vector<Row> out;
    for (int i = from; i < from + n; ++i) {
      out.push_back({Utf8ToUtf16((i % 2 ? "k" : "K") + std::to_string(i / 2)),
                     std::u16string((i / 2) % 3 ? u"Gent" : u"GENT")});
    }
    std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
      return std::get<std::u16string>(a[0]) < std::get<std::u16string>(b[0]);
    });
    return out;
  };
  CreateTable(Env::Default(), path, spec, rows(0, 2000));
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    t->CreateSecondaryIndex({"ByCity", {"City"}, false, true, false});
    t->DeleteWhere(0, Value(std::u16string(u"K10")));
  }
  FoundSecondaryIndex previous = IndexesOf(path).at(0);
  ExpectSameRebuild(path, previous, nullptr, before.path());
  const std::string copy = before.File("T.XG0");
  fs::copy_file(previous.files.x_path, copy);
  previous.files.x_path = copy;
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    for (const Row& row : rows(5000, 6)) t->Insert({{0, row[0]}, {1, row[1]}});
    // Back as a new record: it ties with 'k10', which stays and comes after it in the table.
    const Row again = rows(20, 1).at(0);
    t->Insert({{0, again[0]}, {1, again[1]}});
  }
  ExpectSameRebuild(path, IndexesOf(path).at(0), &previous, before.path());
}

// A change that fails at any file operation while its sort writes runs leaves the family as it
// was once the table is opened again: the scratch files of the crash are strays, removed.
TEST(SecondaryIndexStream, FailedChangesLeaveNoScratch) {
  TempDir dir;
  const std::string path = dir.File("T.DB");
  TableSpec spec;
  spec.sort_order_name = "DBWINUS0";
  spec.key_field_count = 1;
  spec.fields = {{"ID", FieldType::kLong, 4},    {"Name", FieldType::kAlpha, 8},
                 {"City", FieldType::kAlpha, 6}, {"Amount", FieldType::kNumber, 8},
                 {"Day", FieldType::kDate, 4},   {"Serial", FieldType::kLong, 4}};
  CreateTable(Env::Default(), path, spec, FixtureRows(600, 0, false));
  Table::Open(Env::Default(), path, OpenMode::kExclusive)
      ->CreateSecondaryIndex({"ByCity", {"City", "Name"}, false, true, false});
  const auto before = testing::Snapshot(dir.path());
  SmallRuns runs(300);
  long operations = 0;
  {
    testing::FaultEnv counting;
    Table::Open(counting, path, OpenMode::kExclusive)
        ->CreateSecondaryIndex({"", {"Name"}, false, false, false});
    operations = counting.operations();
    fs::remove(dir.File("T.X02"));
    fs::remove(dir.File("T.Y02"));
  }
  ASSERT_EQ(testing::Snapshot(dir.path()), before);
  ASSERT_GT(operations, 100);  // runs were written
  for (long at = 1; at < operations; at += operations / 23) {
    SCOPED_TRACE("failing from file operation " + std::to_string(at));
    testing::FaultEnv failing(at);
    try {
      Table::Open(failing, path, OpenMode::kExclusive)
          ->CreateSecondaryIndex({"", {"Name"}, false, false, false});
    } catch (const Error&) {
    }
    // The next open settles the change, as before or as after, and removes the strays.
    const std::size_t listed =
        Table::Open(Env::Default(), path, OpenMode::kShared)->Indexes().size();
    EXPECT_TRUE(listed == 2 || listed == 3) << listed;
    EXPECT_EQ(fs::exists(dir.File("T.X02")), listed == 3);
    fs::remove(dir.File("T.X02"));
    fs::remove(dir.File("T.Y02"));
    EXPECT_EQ(testing::Snapshot(dir.path()), before);
  }
}

}  // namespace
}  // namespace pdx
