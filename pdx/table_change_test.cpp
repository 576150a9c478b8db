#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "pdx/format/code_page.h"
#include "pdx/format/header.h"
#include "pdx/format/value.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_indexes.h"
#include "pdx/storage/block_reader.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

using testing::CopyFamily;
using testing::ReadBytes;
using testing::TempDir;

std::vector<Row> ReadAll(const std::string& path) {
  auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
  std::vector<Row> rows;
  auto c = t->Scan();
  Row r;
  while (c->Next(r)) rows.push_back(r);
  return rows;
}

std::vector<Row> Rows(Table& t) {
  std::vector<Row> rows;
  auto c = t.Scan();
  Row r;
  while (c->Next(r)) rows.push_back(r);
  return rows;
}

TableHeader HeaderOf(const std::string& path) {
  auto f = Env::Default().OpenForRead(path);
  return TableHeader::Read(*f, path);
}

// What every change must leave: the header's counts right, keys in order, a .PX whose entries
// are the blocks' first keys, the sync byte set, no temporary files.
void ExpectConsistent(const std::string& path) {
  SCOPED_TRACE("consistency of " + path);
  auto f = Env::Default().OpenForRead(path);
  auto h = TableHeader::Read(*f, path);
  int kw = 0;
  for (int i = 0; i < h.key_fields; ++i) kw += FieldWidth(h.fields[i]);
  std::vector<IndexEntry> blocks;
  std::vector<std::uint8_t> last;
  std::uint32_t records = 0;
  BlockReader reader(*f, h, path);
  Block b;
  while (reader.Next(b)) {
    EXPECT_GT(b.count, 0) << "empty block " << b.number << " in the chain";
    records += static_cast<std::uint32_t>(b.count);
    if (b.count == 0) continue;
    blocks.push_back(
        {std::vector<std::uint8_t>(b.Record(0, h.record_size), b.Record(0, h.record_size) + kw),
         b.number, b.count});
    if (h.file_type == FileType::kKeyedDb) {
      for (int i = 0; i < b.count; ++i) {
        std::vector<std::uint8_t> key(b.Record(i, h.record_size), b.Record(i, h.record_size) + kw);
        if (!last.empty()) {
          EXPECT_LT(std::memcmp(last.data(), key.data(), kw), 0)
              << "keys out of order in block " << b.number;
        }
        last = key;
      }
    }
  }
  EXPECT_EQ(records, h.num_records);
  // Free blocks: linked, marked empty, never block 1.
  int free_count = 0;
  for (int fb = h.first_free; fb != 0 && free_count <= h.file_blocks; ++free_count) {
    EXPECT_NE(fb, 1);
    Block freed = ReadBlock(*f, h, fb, path);
    EXPECT_EQ(freed.count, 0);
    fb = freed.next;
  }
  EXPECT_EQ(h.used_blocks + free_count, h.file_blocks);
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string px =
      FindFile(Env::Default(), dir, std::filesystem::path(path).stem().string() + ".PX");
  if (h.file_type == FileType::kKeyedDb) {
    ASSERT_FALSE(px.empty());
    auto pf = Env::Default().OpenForRead(px);
    auto ph = TableHeader::Read(*pf, px);
    EXPECT_EQ(ReadIndexLeaves(*pf, ph, px), blocks);
    EXPECT_EQ(ph.index_sync, h.change_count);
    EXPECT_EQ(ph.sort_order, h.sort_order);
  } else {
    EXPECT_TRUE(px.empty());
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    EXPECT_EQ(n.find("pdxnew"), std::string::npos) << n;
    EXPECT_EQ(n.find("pdxjournal"), std::string::npos) << n;
  }
}

// Header bytes that a change must never touch.
struct Kept {
  int file_version, sort_order, code_page, family;
  std::uint32_t autoinc;
  std::string table_name, sort_name;
  std::vector<int> ids;
  static Kept Of(const TableHeader& h) {
    return {h.file_version, h.sort_order, h.code_page,       h.family,
            h.autoinc,      h.table_name, h.sort_order_name, h.field_ids};
  }
};

void ExpectKept(const Kept& before, const TableHeader& after, std::size_t added_fields) {
  EXPECT_EQ(after.file_version, before.file_version);
  EXPECT_EQ(after.sort_order, before.sort_order);
  EXPECT_EQ(after.code_page, before.code_page);
  EXPECT_EQ(after.family, before.family);
  EXPECT_EQ(after.autoinc, before.autoinc);
  EXPECT_EQ(after.table_name, before.table_name);
  EXPECT_EQ(after.sort_order_name, before.sort_name);
  if (!before.ids.empty()) {
    ASSERT_EQ(after.field_ids.size(), before.ids.size() + added_fields);
    EXPECT_TRUE(std::equal(before.ids.begin(), before.ids.end(), after.field_ids.begin()));
  }
}

TEST(AddField, KeepsRecordsAndHeaderAcrossLevels) {
  const char* samples[] = {"db/ORDERS.DB",   "db/AREACODE.DB",     "areas/ZIPCODES.DB",
                           "db/CONTACTS.DB", "mtdemo/CUSTOMER.DB", "fields/memo.db",
                           "db/HERCULES.DB", "fields/bcd.db",      "fields/date35.db"};
  for (const char* sample : samples) {
    SCOPED_TRACE(sample);
    TempDir dir;
    std::string path = CopyFamily(sample, dir.path());
    auto before_rows = ReadAll(path);
    auto before = HeaderOf(path);
    auto kept = Kept::Of(before);
    auto files_before = testing::Snapshot(dir.path());
    {
      auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
      t->AddField({"Opmerking", FieldType::kAlpha, 200});
      t->AddField({"Datum", FieldType::kDate, 0});
      t->AddField({"Bedrag", FieldType::kMoney, 0});
      EXPECT_EQ(t->info().fields.size(), before.fields.size() + 3);
    }
    auto after = HeaderOf(path);
    ExpectKept(kept, after, 3);
    if (!before.field_ids.empty()) {
      EXPECT_EQ(after.field_ids[before.fields.size()], before.hi_field_id);
      EXPECT_EQ(after.hi_field_id, before.hi_field_id + 3);
    }
    EXPECT_EQ(after.fields.back().type, FieldType::kMoney);
    auto after_rows = ReadAll(path);
    ASSERT_EQ(after_rows.size(), before_rows.size());
    for (std::size_t i = 0; i < after_rows.size(); ++i) {
      Row expect = before_rows[i];
      expect.resize(expect.size() + 3);
      ASSERT_EQ(after_rows[i], expect) << "record " << i;
    }
    ExpectConsistent(path);
    // The memo file and the validity checks stay as they were.
    for (const auto& [name, bytes] : testing::Snapshot(dir.path())) {
      std::string ext = testing::Lower(std::filesystem::path(name).extension().string());
      if (ext == ".mb" || ext == ".val") {
        EXPECT_EQ(bytes, files_before[name]) << name;
      }
    }
  }
}

TEST(AddField, RefusesDuplicatesAndBadSizes) {
  TempDir dir;
  std::string path = CopyFamily("db/ORDERS.DB", dir.path());
  auto files = testing::Snapshot(dir.path());
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  for (const Field& f : {Field{"order NO", FieldType::kAlpha, 5}, Field{"X", FieldType::kAlpha, 0},
                         Field{"Y", FieldType::kDate, 8}, Field{"", FieldType::kLong, 4}}) {
    SCOPED_TRACE(f.name);
    EXPECT_THROW(t->AddField(f), Error);
  }
  t.reset();
  EXPECT_EQ(testing::Snapshot(dir.path()), files);
}

TEST(AddField, GrowsTheBlockOnlyWhenARecordNoLongerFits) {
  TempDir dir;
  std::string path = dir.File("WIDE.DB");
  TableSpec spec;
  spec.block_size = 1024;
  spec.fields = {
      {"A", FieldType::kAlpha, 255}, {"B", FieldType::kAlpha, 255}, {"C", FieldType::kAlpha, 255}};
  CreateTable(Env::Default(), path, spec, {{std::u16string(u"x")}, {std::u16string(u"y")}});
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->AddField({"D", FieldType::kAlpha, 200});
  EXPECT_EQ(t->info().block_size, 1024);
  t->AddField({"E", FieldType::kAlpha, 100});
  EXPECT_EQ(t->info().block_size, 2048);
  t.reset();
  EXPECT_EQ(ReadAll(path).size(), 2u);
  ExpectConsistent(path);
}

// A big table grows its blocks until it fits in 65 535 of them, within what its level allows.
TEST(AddField, BlockSizeKeepsABigTableWithinItsLevelsBlocks) {
  struct Case {
    int file_version;
    int block_kb;
    int record_size;
    std::uint64_t records;
    int expected_kb;  // 0: refused
  };
  const Case cases[] = {
      {12, 3, 200, 1000000, 4},   // 4 KB: 20 a block, 50 000 blocks
      {12, 3, 300, 1000000, 16},  // 4 KB holds 13 a block: 76 924 blocks are too many
      {12, 4, 300, 100, 4},       // small tables keep their block size
      {9, 3, 300, 1000000, 0},    // level 4 stops at 4 KB
      {9, 1, 300, 500000, 3},     //  ... and has 3 KB between
      {11, 2, 20000, 10, 32},     // a record that only fits 32 KB
      {12, 32, 300, 8000000, 0},  // beyond even 32 KB blocks
      {4, 2, 4091, 1, 0},         // a level 3.5 record over 4 KB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_version) + "/" + std::to_string(c.record_size) + "/" +
                 std::to_string(c.records));
    TableHeader h;
    h.file_version = c.file_version;
    h.block_kb = c.block_kb;
    h.record_size = c.record_size;
    if (c.expected_kb != 0) {
      EXPECT_EQ(BlockSizeForRewrite(h, c.records, "BIG.DB"), c.expected_kb);
      continue;
    }
    try {
      BlockSizeForRewrite(h, c.records, "BIG.DB");
      ADD_FAILURE() << "no block size should serve";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kUnsupported);
      EXPECT_NE(std::string(e.what()).find("BIG.DB"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("largest"), std::string::npos) << e.what();
    }
  }
}

// Field names are stored in the table's code page and given to callers as UTF-8.
TEST(AddField, NamesInTheTablesCodePage) {
  TempDir dir;
  std::string path = dir.File("RUB.DB");
  TableSpec spec;
  spec.code_page = 866;
  spec.sort_order_name = "ascii";
  spec.fields = {{"\xd0\xa1\xd1\x83\xd0\xbc\xd0\xbc\xd0\xb0", FieldType::kLong, 4}};  // Сумма
  CreateTable(Env::Default(), path, spec, {{std::int32_t{5}}});
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    t->AddField(
        {"\xd0\x92\xd0\xb0\xd0\xbb\xd1\x8e\xd1\x82\xd0\xb0", FieldType::kAlpha, 3});  // Валюта
    EXPECT_EQ(t->info().fields[0].name, "\xd0\xa1\xd1\x83\xd0\xbc\xd0\xbc\xd0\xb0");
    EXPECT_EQ(t->FieldIndex("\xd0\x92\xd0\xb0\xd0\xbb\xd1\x8e\xd1\x82\xd0\xb0"), 1);
    EXPECT_THROW(t->AddField({"W\xc3\xa4hrung", FieldType::kLong, 4}), Error);  // no ä in 866
  }
  auto h = HeaderOf(path);
  EXPECT_EQ(h.fields[0].name, "\x91\xe3\xac\xac\xa0");
  EXPECT_EQ(h.fields[1].name, "\x82\xa0\xab\xee\xe2\xa0");
}

// An index file left from another table of the same name: reading ignores it and names it;
// every change refuses, naming it, and leaves every file as it was.
TEST(StrayIndex, ReadingIgnoresItAndChangesRefuseKeepingIt) {
  TempDir dir;
  std::string store = CopyFamily("mtdemo/STORE.DB", dir.path());
  std::filesystem::rename(store, dir.File("CUSTOMER.DB"));
  std::filesystem::remove(dir.File("STORE.PX"));
  for (const char* ext : {".X06", ".Y06"})
    std::filesystem::copy_file(testing::SamplePath(std::string("db/CUSTOMER") + ext),
                               dir.File(std::string("CUSTOMER") + ext));
  const std::string path = dir.File("CUSTOMER.DB");
  const auto files = testing::Snapshot(dir.path());
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    {
      auto cursor = t->Scan();
      Row row;
      int n = 0;
      while (cursor->Next(row)) ++n;
      EXPECT_EQ(n, 4);
    }
    for (const auto& index : t->Indexes()) EXPECT_TRUE(index.primary);
    auto stray = StraySecondaryIndexes(Env::Default(), path);
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_NE(stray[0].find("CUSTOMER.X06"), std::string::npos) << stray[0];
    const std::vector<std::function<void()>> changes = {
        [&] {
          t->AddField({"Land", FieldType::kAlpha, 2});
        },
        [&] {
          t->Insert({{0, std::u16string(u"Z")}});
        },
        [&] { t->DeleteWhere(0, std::u16string(u"A")); },
    };
    for (const auto& change : changes) {
      try {
        change();
        ADD_FAILURE() << "changed a table beside a stray index";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("CUSTOMER.X06"), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_EQ(testing::Snapshot(dir.path()), files);
}

TEST(Insert, KeyedRecordsGoToTheirPlaceAndBlocksSplit) {
  TempDir dir;
  std::string path = CopyFamily("db/ORDERS.DB", dir.path());
  auto rows = ReadAll(path);
  auto kept = Kept::Of(HeaderOf(path));
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  const Field key = t->info().fields[0];
  ASSERT_EQ(key.type, FieldType::kNumber);
  double lo = std::get<double>(rows.front()[0]), hi = std::get<double>(rows.back()[0]);
  std::vector<double> keys = {lo - 1, hi + 1, lo + 0.5, hi + 2};
  for (int i = 0; i < 120; ++i) keys.push_back(lo + 0.25 + i * (hi - lo) / 120.0 + 0.001);
  for (double k : keys) t->Insert({{0, k}, {1, std::int32_t{1221}}});
  std::uint32_t blocks_before = HeaderOf(testing::SamplePath("db/ORDERS.DB")).file_blocks;
  EXPECT_GT(t->info().record_count, rows.size());
  EXPECT_GT(HeaderOf(path).file_blocks, static_cast<int>(blocks_before));
  // An existing key is refused and nothing changes.
  t.reset();  // Windows cannot read a table another open holds
  auto files = testing::Snapshot(dir.path());
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  try {
    t->Insert({{0, lo}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kKeyViolation);
  }
  t.reset();
  EXPECT_EQ(testing::Snapshot(dir.path()), files);
  auto after = ReadAll(path);
  EXPECT_EQ(after.size(), rows.size() + keys.size());
  ExpectConsistent(path);
  ExpectKept(kept, HeaderOf(path), 0);
}

TEST(Insert, ReusesTheFreeBlockTheEngineLeft) {
  TempDir dir;
  std::string path = CopyFamily("mtdemo/FILMS.DB", dir.path());  // level 3.0, block 5 free
  auto before = HeaderOf(path);
  ASSERT_EQ(before.first_free, 5);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  for (int i = 0; i < 12; ++i)
    t->Insert({{0, std::u16string(u"A") + Utf8ToUtf16(std::to_string(100 + i))}});
  t.reset();
  auto after = HeaderOf(path);
  EXPECT_EQ(after.first_free, 0);
  EXPECT_EQ(after.used_blocks, after.file_blocks);  // block 5 is back in the chain
  EXPECT_EQ(after.header_size, before.header_size);
  EXPECT_EQ(ReadAll(path).size(), 36u + 12u);
  ExpectConsistent(path);
}

TEST(Insert, IntoAnEmptyTableWithATwoFieldKey) {
  TempDir dir;
  std::string path = CopyFamily("joins/two.db", dir.path());  // no blocks at all
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    EXPECT_EQ(t->info().record_count, 0u);
    t->Insert({{0, std::int32_t{2}}, {1, std::int32_t{1}}});
    t->Insert({{0, std::int32_t{1}}, {1, std::int32_t{5}}});
    t->Insert({{0, std::int32_t{1}}, {1, std::int32_t{2}}});
    EXPECT_THROW(t->Insert({{0, std::int32_t{1}}, {1, std::int32_t{5}}}), Error);
    t->Insert({{0, std::int32_t{1}}, {1, std::int32_t{-5}}});
  }
  std::vector<std::pair<int, int>> keys;
  for (const auto& r : ReadAll(path))
    keys.emplace_back(std::get<std::int32_t>(r[0]), std::get<std::int32_t>(r[1]));
  EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{1, -5}, {1, 2}, {1, 5}, {2, 1}}));
  ExpectConsistent(path);
}

TEST(Insert, UnkeyedAppendsCutsTextAndNullsTheRest) {
  TempDir dir;
  std::string path = CopyFamily("db/CONTACTS.DB", dir.path());
  auto rows = ReadAll(path);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  const int width = t->info().fields[0].size;
  std::u16string long_text(static_cast<std::size_t>(width) + 20, u'x');
  for (int i = 0; i < 100; ++i) t->Insert({{0, long_text}});
  t.reset();
  auto after = ReadAll(path);
  ASSERT_EQ(after.size(), rows.size() + 100);
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), after.begin()));
  EXPECT_EQ(after.back()[0], Value(long_text.substr(0, static_cast<std::size_t>(width))));
  for (std::size_t i = 1; i < after.back().size(); ++i) EXPECT_TRUE(IsNull(after.back()[i]));
  ExpectConsistent(path);
}

TEST(Delete, CompactsBlocksFreesEmptyOnesAndKeepsBlockOne) {
  TempDir dir;
  std::string path = CopyFamily("db/ORDERS.DB", dir.path());
  auto rows = ReadAll(path);
  auto kept = Kept::Of(HeaderOf(path));
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  // Every record of the first two blocks, one key at a time: block 1 is emptied and must stay.
  std::size_t gone = 0;
  for (std::size_t i = 0; i < 60; ++i) gone += t->DeleteWhere(0, rows[i][0]);
  EXPECT_EQ(gone, 60u);
  EXPECT_EQ(t->DeleteWhere(0, rows[0][0]), 0u);
  ExpectConsistent(path);
  EXPECT_NE(HeaderOf(path).first_free, 0);
  // A field that is not the key, with many matches.
  Value common = rows[100][1];
  std::size_t expect = 0;
  for (std::size_t i = 60; i < rows.size(); ++i) expect += ValuesEqual(rows[i][1], common) ? 1 : 0;
  EXPECT_EQ(t->DeleteWhere(1, common), expect);
  t.reset();
  std::vector<Row> left;
  for (std::size_t i = 60; i < rows.size(); ++i)
    if (!ValuesEqual(rows[i][1], common)) left.push_back(rows[i]);
  EXPECT_EQ(ReadAll(path), left);
  ExpectConsistent(path);
  ExpectKept(kept, HeaderOf(path), 0);
  // Inserting reuses a free block.
  {
    auto t2 = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    for (int i = 0; i < 40; ++i) t2->Insert({{0, static_cast<double>(i)}});
  }
  ExpectConsistent(path);
}

TEST(Delete, EmptyingATableLeavesAValidEmptyTable) {
  TempDir dir;
  std::string path = CopyFamily("db/CONTACTS.DB", dir.path());
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->AddField({"Tag", FieldType::kShort, 0});
  EXPECT_EQ(t->DeleteWhere(4, Value()), 0u);  // NULL equals nothing, as in SQL
  t->Insert({{0, std::u16string(u"x")}, {4, std::int32_t{1}}});
  t.reset();
  {
    auto t2 = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    auto rows = Rows(*t2);
    std::size_t n = 0;
    for (const auto& r : rows) n += t2->DeleteWhere(0, r[0]);
    EXPECT_EQ(n, rows.size());
    EXPECT_EQ(t2->info().record_count, 0u);
    t2->Insert({{0, std::u16string(u"again")}});
  }
  EXPECT_EQ(ReadAll(path).size(), 1u);
  ExpectConsistent(path);
}

TEST(CreateTable, WritesALevel7TableWithBlobsAndKey) {
  TempDir dir;
  std::string path = dir.File("Landcodes.DB");
  TableSpec spec;
  spec.fields = {{"Code", FieldType::kAlpha, 3},     {"Omschrijving", FieldType::kAlpha, 40},
                 {"Datum", FieldType::kDate, 0},     {"Bedrag", FieldType::kMoney, 0},
                 {"Actief", FieldType::kLogical, 0}, {"Aantal", FieldType::kLong, 0},
                 {"Klein", FieldType::kShort, 0},    {"Getal", FieldType::kNumber, 0},
                 {"Notitie", FieldType::kMemo, 30},  {"Plaatje", FieldType::kBlob, 10},
                 {"Volgnr", FieldType::kAutoinc, 0}};
  spec.key_field_count = 1;
  std::vector<Row> rows;
  for (int i = 0; i < 500; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%03d", (i * 7919) % 1000);
    std::u16string memo =
        i % 3 == 0 ? u""
                   : std::u16string(static_cast<std::size_t>(i * 13 % 5000), u'm') + u"\u00e9";
    rows.push_back(
        {Utf8ToUtf16(code), std::u16string(u"Omschrijving \u00e9\u00eb ") + Utf8ToUtf16(code),
         DateFromYmd(2013, 1 + i % 12, 1 + i % 28), i * 1.25, i % 2 == 0, std::int32_t{i * 1000},
         std::int32_t{i % 300}, i / 7.0, memo.empty() ? Value() : Value(memo),
         i % 5 == 0 ? Value(Bytes(static_cast<std::size_t>(i * 31 + 1), 0xAB)) : Value(), Value()});
  }
  CreateTable(Env::Default(), path, spec, rows);
  EXPECT_THROW(CreateTable(Env::Default(), dir.File("LANDCODES.db"), spec), Error);

  auto h = HeaderOf(path);
  EXPECT_EQ(h.file_version, 12);
  EXPECT_EQ(h.header_size, 0x800);
  EXPECT_EQ(h.code_page, 1252);
  EXPECT_EQ(h.sort_order_name, "ANSIINTL");
  EXPECT_EQ(h.hi_field_id, 12);
  EXPECT_EQ(h.autoinc, 500u);
  EXPECT_EQ(h.encryption1, 0xFF00FF00u);
  EXPECT_EQ(h.table_name, "Landcodes.DB");
  auto back = ReadAll(path);
  ASSERT_EQ(back.size(), rows.size());
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::get<std::u16string>(a[0]) < std::get<std::u16string>(b[0]);
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row expect = rows[i];
    expect[10] = back[i][10];  // autoincrement numbers follow the given order
    EXPECT_EQ(back[i], expect) << i;
  }
  ExpectConsistent(path);
  EXPECT_FALSE(FindFile(Env::Default(), dir.path(), "Landcodes.MB").empty());

  // Files of an earlier table of the same name do not join the new family.
  for (const char* stale : {"Old.PX", "old.val", "OLD.X02", "Old.MB"}) {
    auto f = Env::Default().Create(dir.File(stale));
    f->Close();
  }
  spec.key_field_count = 0;
  CreateTable(Env::Default(), dir.File("Old.DB"), spec);
  spec.key_field_count = 1;
  for (const char* stale : {"Old.PX", "old.val", "OLD.X02"})
    EXPECT_FALSE(std::filesystem::exists(dir.File(stale)));
  EXPECT_EQ(std::filesystem::file_size(dir.File("Old.MB")), 4096u);  // the new table's own

  // Duplicate keys are refused and leave nothing behind.
  rows.push_back(rows.front());
  EXPECT_THROW(CreateTable(Env::Default(), dir.File("Dups.DB"), spec, rows), Error);
  EXPECT_TRUE(FindFile(Env::Default(), dir.path(), "Dups.DB").empty());
  EXPECT_TRUE(FindFile(Env::Default(), dir.path(), "Dups.MB").empty());
}

TEST(PrimaryIndex, CreatedOnAnUnkeyedTableAndDropped) {
  TempDir dir;
  std::string path = dir.File("LAND.DB");
  TableSpec spec;
  spec.fields = {{"Code", FieldType::kAlpha, 4}, {"Naam", FieldType::kAlpha, 30}};
  std::vector<Row> rows;
  for (int i = 300; i > 0; --i)
    rows.push_back({Utf8ToUtf16(std::to_string(i * 3)), std::u16string(u"land")});
  CreateTable(Env::Default(), path, spec, rows);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  EXPECT_EQ(t->Indexes().size(), 0u);
  t->CreatePrimaryIndex(1, "PrimaryKey");
  ASSERT_EQ(t->Indexes().size(), 1u);
  EXPECT_TRUE(t->Indexes()[0].primary);
  EXPECT_EQ(t->Indexes()[0].fields, std::vector<std::string>{"Code"});
  ExpectConsistent(path);
  auto sorted = Rows(*t);
  EXPECT_EQ(std::get<std::u16string>(sorted.front()[0]), u"102");
  EXPECT_THROW(t->Insert({{0, std::u16string(u"3")}}), Error);
  t->DropIndex("");
  EXPECT_EQ(t->Indexes().size(), 0u);
  t->Insert({{0, std::u16string(u"3")}});
  EXPECT_THROW(t->CreatePrimaryIndex(1, ""), Error);  // "3" is there twice now
  t.reset();
  ExpectConsistent(path);
}

TEST(Changes, NeedAnExclusiveOpenAndNeverTouchEncryptedTables) {
  TempDir dir;
  std::string path = CopyFamily("db/ORDERS.DB", dir.path());
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
    EXPECT_THROW(t->Insert({{0, 1.0}}), Error);
  }
  std::string enc = CopyFamily("encrypt/encrypted.db", dir.path());
  auto before = ReadBytes(enc);
  {
    auto t = Table::Open(Env::Default(), enc, OpenMode::kExclusive);
    try {
      t->AddField({"X", FieldType::kAlpha, 5});
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kEncrypted);
    }
  }
  EXPECT_EQ(ReadBytes(enc), before);
}

// A table whose files or folder may not be written is refused before anything is written, by
// the change in place and the rewrite alike; a file a change replaces keeps its permissions.
TEST(Changes, RefuseReadOnlyTablesAndKeepPermissions) {
  namespace fs = std::filesystem;
  const std::vector<std::pair<const char*, std::function<void(Table&)>>> changes = {
      {"insert",
       [](Table& t) {
         t.Insert({{0, 4242.0}});
       }},
      {"add field",
       [](Table& t) {
         t.AddField({"Nieuw", FieldType::kAlpha, 5});
       }},
  };
  for (const char* locked : {"ORDERS.DB", "ORDERS.PX", "."}) {
    for (const auto& [what, change] : changes) {
      SCOPED_TRACE(std::string(what) + ", read-only: " + locked);
      TempDir dir;
      std::string path = CopyFamily("db/ORDERS.DB", dir.path());
      const fs::path target = fs::path(dir.path()) / locked;
      const auto perms = fs::status(target).permissions();
      fs::permissions(target,
                      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      if (!Env::Default().ReadOnly(target.string())) {
        fs::permissions(target, perms);
        continue;  // a folder cannot be made read-only here
      }
      const auto before = testing::Snapshot(dir.path());
      try {
        change(*Table::Open(Env::Default(), path, OpenMode::kExclusive));
        ADD_FAILURE() << "changed";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::kReadOnly) << e.what();
        EXPECT_NE(std::string(e.what()).find("writable"), std::string::npos) << e.what();
      }
      EXPECT_EQ(testing::Snapshot(dir.path()), before);
      fs::permissions(target, perms);
    }
  }
  TempDir dir;
  std::string path = CopyFamily("db/ORDERS.DB", dir.path());
  const fs::path px = fs::path(dir.path()) / "ORDERS.PX";
  fs::permissions(px, fs::perms::group_write | fs::perms::others_read | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::permissions(px, fs::perms::group_read, fs::perm_options::add);
  const auto perms = fs::status(px).permissions();
  Table::Open(Env::Default(), path, OpenMode::kExclusive)
      ->AddField({"Nieuw", FieldType::kAlpha, 5});
  EXPECT_EQ(fs::status(px).permissions(), perms);
}

}  // namespace
}  // namespace pdx
