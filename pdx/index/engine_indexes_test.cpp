// Every index the original engine wrote into the sample tables, against our reading of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pdx/error.h"
#include "pdx/format/header.h"
#include "pdx/index/key_order.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_builder.h"
#include "pdx/index/secondary_check.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/index/secondary_files.h"
#include "pdx/storage/block_reader.h"
#include "pdx/storage/table_family.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::Lower;
using testing::TempDir;

// Every sample table, in the folders below the samples' top at any depth.
std::vector<std::string> SampleTablesBelow() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(VELDA_SAMPLES_DIR)) {
    if (e.is_regular_file() && Lower(e.path().extension().string()) == ".db") {
      out.push_back(e.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TableHeader ReadHeaderOf(const std::string& path) {
  auto file = Env::Default().OpenForRead(path);
  return TableHeader::Read(*file, path);
}

std::vector<std::vector<std::uint8_t>> RecordsOf(const std::string& path, const TableHeader& h) {
  auto file = Env::Default().OpenForRead(path);
  BlockReader reader(*file, h, path);
  std::vector<std::vector<std::uint8_t>> out;
  Block block;
  while (reader.Next(block)) {
    for (int i = 0; i < block.count; ++i) {
      const std::uint8_t* r = block.Record(i, h.record_size);
      out.emplace_back(r, r + h.record_size);
    }
  }
  return out;
}

// Our order of each engine-written index equals the engine's, key for key, and its layout is
// ours: rebuilt from the table's records alone, entry i is the file's entry i.
TEST(EngineIndexes, EveryEngineWrittenIndexRebuildsEntryForEntry) {
  std::map<std::string, std::size_t> entries_by_sort_order;
  int indexes = 0;
  for (const std::string& db_path : SampleTablesBelow()) {
    const TableHeader db = ReadHeaderOf(db_path);
    if (db.Encrypted()) continue;
    for (const FoundSecondaryIndex& found : ReadSecondaryIndexes(Env::Default(), db_path, db)) {
      SCOPED_TRACE(found.files.x_path);
      if (found.built_without_key) continue;  // out of date by its own header
      const auto got = RecordsOf(found.files.x_path, found.x_header);
      const SecondaryIndexBuilder built =
          BuildSecondaryIndex(Env::Default(), db_path, db, found.definition, db_path);
      if (!found.definition.maintained && got.size() != built.size()) continue;
      ++indexes;
      ASSERT_EQ(got.size(), built.size());
      const auto key = static_cast<std::size_t>(built.layout().key_size);
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(std::equal(got[i].begin(), got[i].begin() + static_cast<std::ptrdiff_t>(key),
                               built.record(i)))
            << "entry " << i + 1;
      }
      entries_by_sort_order[db.sort_order_name] += got.size();
    }
  }
  EXPECT_GE(indexes, 39);
  // Entries compared per sort order: every order the samples index under.
  for (const char* order : {"ascii", "ANSII850", "DBWINUS0", "ANSIINTL"}) {
    EXPECT_TRUE(entries_by_sort_order.count(order)) << order;
  }
  EXPECT_GT(entries_by_sort_order["DBWINUS0"], 300u);
}

// Every keyed sample, with the sort order its header names (level 3 headers name none: their
// sort byte is 0, `ascii`) and its record count. Their Alpha keys are capitals, digits and
// punctuation, but for mtdemo/PAYMENT's "Method of Payment" (AmerExpr, Cash, Check, Visa).
struct KeyedSample {
  const char* path;
  const char* sort_order;
  int records;
};
constexpr KeyedSample kKeyedSamples[] = {
    {"areas/STATES.DB", "", 53},
    {"areas/ZIPCODES.DB", "ascii", 43185},
    {"db/AREACODE.DB", "ascii", 135},
    {"db/AREACODES.DB", "DBWINUS0", 370},
    {"db/CUSTOMER.DB", "ANSII850", 20},
    {"db/GENERAL.DB", "china", 3},
    {"db/HERCULES.DB", "ANSII850", 20},
    {"db/ORDERS.DB", "ascii", 224},
    {"db/SERVER.DB", "ANSII850", 4},
    {"fields/fmemo.db", "ascii", 2},
    {"fields/graphic.db", "ascii", 3},
    {"fields/graphic240.db", "ascii", 1},
    {"fields/long.db", "ascii", 3},
    {"fields/memo.db", "ascii", 2},
    {"fields/ole.db", "ascii", 1},
    {"geog/County.DB", "ascii", 3218},
    {"geog/tblAC.DB", "ascii", 220},
    {"geog/tblsttes.DB", "ascii", 58},
    {"joins/A.db", "ANSII850", 3},
    {"joins/B.db", "ANSII850", 3},
    {"joins/C.DB", "ANSII850", 3},
    {"joins/fk1.db", "ascii", 0},
    {"joins/fk2.db", "ascii", 0},
    {"joins/fk3.db", "ascii", 0},
    {"joins/fk4.db", "ascii", 2},
    {"joins/multiple.db", "ascii", 0},
    {"joins/primary.db", "ascii", 0},
    {"joins/to_multiple.db", "ascii", 0},
    {"joins/two.db", "ascii", 0},
    {"more/masterdb/Helix_dictionary.DB", "ANSIINTL", 0},
    {"more/masterdb/ReceiptFixer.DB", "DBWINUS0", 0},
    {"more/masterdb/ZIPTABLE.DB", "DBWINUS0", 0},
    {"more/masterdb/appt.DB", "ascii", 0},
    {"more/masterdb/quick.DB", "ascii", 0},
    {"more/masterdb/receipt.DB", "DBWINUS0", 0},
    {"more/rat/Atendimentos.DB", "ANSII850", 7},
    {"more/rat/Chamadas.DB", "ANSII850", 6},
    {"more/rat/Tecnicos.DB", "ANSII850", 3},
    {"mtdemo/AMOUNT.DB", "", 50},
    {"mtdemo/CUSTOMER.DB", "", 28},
    {"mtdemo/EMPLOYEE.DB", "", 21},
    {"mtdemo/FILMS.DB", "", 36},
    {"mtdemo/KRENTAL.DB", "", 198},
    {"mtdemo/PAYMENT.DB", "", 54},
    {"mtdemo/RENTAL.DB", "", 198},
    {"mtdemo/STORE.DB", "", 4},
    {"mtdemo/TAXRATE.DB", "", 9},
    {"mtdemo/VIDORDER.DB", "", 50},
};

// The engine keeps a keyed table's records, and its .PX, in key order under the table's sort
// order: our order must find every engine-written keyed table sorted, with no neighbours whose
// order it leaves open, and its .PX search must lead to the block that holds each record.
TEST(EngineIndexes, EveryKeyedSampleIsInOurKeyOrder) {
  std::vector<std::string> listed;
  for (const KeyedSample& sample : kKeyedSamples) {
    SCOPED_TRACE(sample.path);
    const std::string path = std::string(VELDA_SAMPLES_DIR) + "/" + sample.path;
    listed.push_back(path);
    const TableHeader h = ReadHeaderOf(path);
    ASSERT_EQ(h.file_type, FileType::kKeyedDb);
    EXPECT_EQ(h.sort_order_name, sample.sort_order);
    const KeyOrder order(h);
    std::vector<std::pair<std::vector<std::uint8_t>, int>> keys;  // key, block
    {
      auto file = Env::Default().OpenForRead(path);
      BlockReader reader(*file, h, path);
      Block block;
      while (reader.Next(block)) {
        for (int i = 0; i < block.count; ++i) {
          const std::uint8_t* r = block.Record(i, h.record_size);
          keys.emplace_back(std::vector<std::uint8_t>(r, r + order.width()), block.number);
        }
      }
    }
    ASSERT_EQ(static_cast<int>(keys.size()), sample.records);
    for (std::size_t i = 1; i < keys.size(); ++i) {
      ASSERT_EQ(order.Ambiguity(keys[i - 1].first.data(), keys[i].first.data()), "")
          << "record " << i;
      ASSERT_LT(order.Compare(keys[i - 1].first.data(), keys[i].first.data()), 0) << "record " << i;
    }
    const std::string px = TableFamily::Find(Env::Default(), path).Companion(Env::Default(), "PX");
    if (px.empty()) continue;  // STATES: shipped without it
    auto file = Env::Default().OpenForRead(px);
    const TableHeader ph = TableHeader::Read(*file, px);
    const std::vector<IndexEntry> leaves = ReadIndexLeaves(*file, ph, px);
    for (std::size_t i = 1; i < leaves.size(); ++i) {
      ASSERT_LT(order.Compare(leaves[i - 1].key.data(), leaves[i].key.data()), 0) << "entry " << i;
    }
    for (const auto& [key, block] : keys) {
      ASSERT_EQ(FindIndexBlock(*file, ph, key, px, order), block);
    }
  }
  // The list is every keyed sample there is (in one spelling of the folder separator: the
  // directory listing gives Windows its own).
  const auto generic = [](std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  };
  std::vector<std::string> keyed;
  for (const std::string& path : SampleTablesBelow()) {
    const TableHeader h = ReadHeaderOf(path);
    if (h.file_type == FileType::kKeyedDb && !h.Encrypted()) keyed.push_back(generic(path));
  }
  for (std::string& path : listed) path = generic(path);
  std::sort(listed.begin(), listed.end());
  std::sort(keyed.begin(), keyed.end());
  EXPECT_EQ(listed, keyed);
}

// The samples whose check fails for a reason of their own.
bool KnownIncomplete(const std::string& path) {
  // A keyed level-3.0 table whose .PX its source did not ship: the check says so.
  return Lower(fs::path(path).filename().string()) == "states.db";
}

TEST(EngineIndexes, EverySampleChecksClean) {
  for (const std::string& path : SampleTablesBelow()) {
    if (KnownIncomplete(path) || ReadHeaderOf(path).Encrypted()) continue;
    for (const IndexCheck& check : CheckIndexes(Env::Default(), path)) {
      std::string notes;
      for (const std::string& n : check.notes) notes += n + "; ";
      EXPECT_TRUE(check.ok) << path << ": " << check.index << ": " << notes;
    }
  }
}

Value SomeValue(const Field& f, int n) {
  switch (f.type) {
    case FieldType::kAlpha:
      return std::u16string(u"Zz") + static_cast<char16_t>(u'0' + n);
    case FieldType::kShort:
    case FieldType::kLong:
      return std::int32_t{9000 + n};
    case FieldType::kNumber:
    case FieldType::kMoney:
      return 9000.5 + n;
    case FieldType::kLogical:
      return true;
    case FieldType::kDate:
      return Date{737000 + n};
    case FieldType::kTime:
      return Time{1000 * n};
    case FieldType::kTimestamp:
      return Timestamp{63'000'000'000'000.0 + n};
    case FieldType::kBcd:
      return Bcd{std::to_string(n)};
    default:
      return std::monostate{};  // autoincrement, blobs and bytes: left to the engine / empty
  }
}

// ALTER (a field added), DELETE and INSERT on every keyed or indexed sample that is not
// encrypted, each followed by a clean check of every index.
TEST(EngineIndexes, EveryKeyedOrIndexedSampleTakesChanges) {
  int changed = 0;
  for (const std::string& sample : SampleTablesBelow()) {
    const TableHeader db = ReadHeaderOf(sample);
    if (db.Encrypted() || KnownIncomplete(sample) || db.code_page == 0) continue;
    const bool indexed = !FindSecondaryFiles(Env::Default(), sample).empty();
    if (db.file_type != FileType::kKeyedDb && !indexed) continue;
    SCOPED_TRACE(sample);
    TempDir dir;
    const std::string rel = fs::relative(sample, VELDA_SAMPLES_DIR).generic_string();
    const std::string path = testing::CopyFamily(rel, dir.path());
    try {
      auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
      t->AddField(Field{"Added", FieldType::kLong, 4});
      std::vector<Row> rows;
      {
        Row row;
        for (auto cursor = t->Scan(); cursor->Next(row);) rows.push_back(row);
      }
      if (!rows.empty()) {
        // The first record goes and comes back, with every record sharing its first field.
        const Value first = rows.front()[0];
        std::vector<Row> gone;
        for (const Row& r : rows) {
          if (r[0] == first) gone.push_back(r);
        }
        EXPECT_EQ(t->DeleteWhere(0, first), gone.size());
        for (const Row& r : gone) {
          std::vector<std::pair<int, Value>> values;
          for (std::size_t i = 0; i < r.size(); ++i) values.emplace_back(static_cast<int>(i), r[i]);
          t->Insert(values);
        }
      } else {
        std::vector<std::pair<int, Value>> values;
        for (std::size_t i = 0; i < t->info().fields.size(); ++i) {
          values.emplace_back(static_cast<int>(i), SomeValue(t->info().fields[i], 1));
        }
        t->Insert(values);
        Row row;
        ASSERT_TRUE(t->Scan()->Next(row));  // an autoincrement field got its number
        EXPECT_EQ(t->DeleteWhere(0, row[0]), 1u);
        t->Insert(values);
      }
      t.reset();
      ++changed;
      for (const IndexCheck& check : CheckIndexes(Env::Default(), path)) {
        std::string notes;
        for (const std::string& n : check.notes) notes += n + "; ";
        EXPECT_TRUE(check.ok) << check.index << ": " << notes;
      }
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_GE(changed, 30);
}

}  // namespace
}  // namespace pdx
