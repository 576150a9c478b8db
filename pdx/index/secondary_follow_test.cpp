#include "pdx/index/secondary_follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pdx/format/code_page.h"
#include "pdx/index/secondary_check.h"
#include "pdx/index/secondary_stream.h"
#include "pdx/index/secondary_writer.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::TempDir;

TableHeader HeaderOf(const std::string& path) {
  auto file = Env::Default().OpenForRead(path);
  return TableHeader::Read(*file, path);
}

// The .X and .Y written from `records`, or the error.
std::string Write(const SecondaryRecords& records, const TableHeader& db,
                  const FoundSecondaryIndex& found, const std::string& stem) {
  SecondaryWriteInput input;
  input.db = &db;
  input.definition = &found.definition;
  input.builder = &records;
  input.previous_x = &found.x_header;
  input.x_name = "T.XG0";
  input.y_name = "T.YG0";
  try {
    WriteSecondaryFiles(Env::Default(), input, stem + ".X", stem + ".Y");
  } catch (const Error& e) {
    return e.what();
  }
  return {};
}

// Adds a field to a copy of the table at `db_path` without its indexes, then makes each index
// of `db_path` follow the moved records and rebuilds it keeping its order (as every change did
// before): the same files byte for byte. Returns how many indexes followed.
int ExpectFollowsAsRebuild(const std::string& db_path, const Field& added) {
  TempDir changed;
  TempDir out;
  const std::string stem = fs::path(db_path).stem().string();
  const std::vector<FoundSecondaryIndex> indexes =
      ReadSecondaryIndexes(Env::Default(), db_path, HeaderOf(db_path));
  for (const auto& e : fs::directory_iterator(fs::path(db_path).parent_path())) {
    if (testing::Lower(e.path().stem().string()) != testing::Lower(stem)) continue;
    const std::string ext = testing::Lower(e.path().extension().string());
    if (ext.rfind(".x", 0) == 0 || ext.rfind(".y", 0) == 0) continue;
    fs::copy_file(e.path(), fs::path(changed.path()) / e.path().filename());
  }
  const std::string new_path = (fs::path(changed.path()) / fs::path(db_path).filename()).string();
  Table::Open(Env::Default(), new_path, OpenMode::kExclusive)->AddField(added);
  const TableHeader old_db = HeaderOf(db_path);
  const TableHeader new_db = HeaderOf(new_path);
  int followed = 0;
  for (const FoundSecondaryIndex& found : indexes) {
    if (found.built_without_key) continue;
    SCOPED_TRACE(found.files.x_path);
    const auto follow =
        FollowMovedRecords(Env::Default(), found, old_db, new_path, new_db, new_path);
    if (follow == nullptr) continue;
    ++followed;
    const PreviousSecondaryIndex previous{found.files.x_path, found.x_header};
    std::string rebuilt_error;
    try {
      const auto rebuilt = SecondaryIndexStream::Build(Env::Default(), new_path, new_db,
                                                       found.definition, new_path, &previous);
      rebuilt_error = Write(*rebuilt, new_db, found, out.File("rebuilt"));
    } catch (const Error& e) {
      rebuilt_error = e.what();
    }
    EXPECT_EQ(rebuilt_error, "");
    EXPECT_EQ(Write(*follow, new_db, found, out.File("followed")), "");
    EXPECT_TRUE(ReadBytes(out.File("followed.X")) == ReadBytes(out.File("rebuilt.X")))
        << "the .X files differ";
    EXPECT_TRUE(ReadBytes(out.File("followed.Y")) == ReadBytes(out.File("rebuilt.Y")))
        << "the .Y files differ";
  }
  return followed;
}

TEST(SecondaryFollow, SampleIndexesFollowAnAddedFieldAsARebuild) {
  int followed = 0;
  for (const auto& e : fs::recursive_directory_iterator(VELDA_SAMPLES_DIR)) {
    if (!e.is_regular_file() || testing::Lower(e.path().extension().string()) != ".db") continue;
    if (HeaderOf(e.path().string()).Encrypted()) continue;
    TempDir dir;
    const std::string db_path =
        testing::CopyFamily(fs::relative(e.path(), VELDA_SAMPLES_DIR).generic_string(), dir.path());
    if (ReadSecondaryIndexes(Env::Default(), db_path, HeaderOf(db_path)).empty()) continue;
    SCOPED_TRACE(db_path);
    try {
      followed += ExpectFollowsAsRebuild(db_path, {"Added", FieldType::kAlpha, 40});
    } catch (const Error& e) {
      // A sample that takes no field (a level the engine does not change) has nothing to follow.
      EXPECT_NE(e.kind(), Error::Kind::kCorrupt) << e.what();
    }
  }
  EXPECT_GE(followed, 39);  // every sample index
}

// Tables whose records move between blocks when a field is added: blocks left part-full by
// deletes, and fewer records a block after. Keyed on a number and on text, and unkeyed; an
// index whose entries disagree with the table is not followed (the rebuild decides).
TEST(SecondaryFollow, MovedRecordsKeepTheirEntries) {
  struct Kind {
    const char* sort_order;
    int key_fields;
  };
  for (const Kind kind : {Kind{"ANSIINTL", 1}, Kind{"DBWINUS0", 0}, Kind{"ANSIINTL", 2}}) {
    SCOPED_TRACE(std::string(kind.sort_order) + ", key fields " + std::to_string(kind.key_fields));
    TempDir dir;
    const std::string path = dir.File("T.DB");
    TableSpec spec;
    spec.sort_order_name = kind.sort_order;
    spec.block_size = 1024;
    spec.key_field_count = kind.key_fields;
    spec.fields = {{"ID", FieldType::kLong, 4},
                   {"Name", FieldType::kAlpha, 12},
                   {"Amount", FieldType::kNumber, 8},
                   {"Day", FieldType::kDate, 4}};
    std::vector<Row> rows;
    const std::u16string names[] = {u"Zoë", u"zoe", u"Anna", u"anna", u"Émile", u"", u"Bob"};
    for (int i = 0; i < 3000; ++i) {
      rows.push_back({std::int32_t{i},
                      Utf8ToUtf16(Utf16ToUtf8(names[i % 7]) + std::to_string(i % 13)),
                      i % 5 == 0 ? Value() : Value(static_cast<double>(i % 41) - 20.0),
                      Value(Date{730000 + i % 30})});
    }
    CreateTable(Env::Default(), path, spec, rows);
    {
      auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
      t->CreateSecondaryIndex({"", {"Name"}, false, false, false});
      t->CreateSecondaryIndex({"ByDay", {"Day", "Amount"}, false, false, true});
      t->CreateSecondaryIndex({"Serial", {"ID"}, true, false, false});
      // Part-full blocks here and there.
      for (int i = 5; i < 3000; i += 97) t->DeleteWhere(0, Value(std::int32_t{i}));
    }
    EXPECT_EQ(ExpectFollowsAsRebuild(path, {"More", FieldType::kAlpha, 30}), 3);

    // Entries out of order or twice: the index is not followed.
    const std::vector<FoundSecondaryIndex> indexes =
        ReadSecondaryIndexes(Env::Default(), path, HeaderOf(path));
    const FoundSecondaryIndex& found = indexes.front();
    const std::vector<std::uint8_t> x = ReadBytes(found.files.x_path);
    const std::size_t first = static_cast<std::size_t>(found.x_header.header_size) + 6;
    const std::size_t size = static_cast<std::size_t>(found.x_header.record_size);
    std::vector<std::uint8_t> swapped = x;
    std::swap_ranges(swapped.begin() + static_cast<std::ptrdiff_t>(first),
                     swapped.begin() + static_cast<std::ptrdiff_t>(first + size),
                     swapped.begin() + static_cast<std::ptrdiff_t>(first + size * 3));
    std::vector<std::uint8_t> twice = x;
    std::copy_n(twice.begin() + static_cast<std::ptrdiff_t>(first), size,
                twice.begin() + static_cast<std::ptrdiff_t>(first + size));
    for (const auto& bytes : {swapped, twice}) {
      std::ofstream(found.files.x_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      EXPECT_EQ(ExpectFollowsAsRebuild(path, {"More", FieldType::kAlpha, 30}), 2);
    }
    std::ofstream(found.files.x_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size()));

    // Through the table: every index still agrees with the records.
    Table::Open(Env::Default(), path, OpenMode::kExclusive)
        ->AddField({"More", FieldType::kAlpha, 30});
    for (const IndexCheck& check : CheckIndexes(Env::Default(), path)) {
      EXPECT_TRUE(check.ok) << check.index;
    }
  }
}

}  // namespace
}  // namespace pdx
