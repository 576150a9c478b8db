#include "pdx/index/secondary_indexes.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "pdx/error.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_check.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/storage/block_reader.h"
#include "pdx/table.h"
#include "tests/support/pxlib_table.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() / ("pdx_secondary_" + std::to_string(std::random_device{}()) +
                                         "_" + std::to_string(++counter));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the family of a sample table (every file with its stem) into `dir`.
std::string CopySample(const std::string& sample, const TempDir& dir) {
  const fs::path source = fs::path(VELDA_SAMPLES_DIR) / sample;
  const std::string stem = source.stem().string();
  for (const auto& entry : fs::directory_iterator(source.parent_path())) {
    if (entry.path().stem().string() == stem) {
      const fs::path copy = dir.path() / entry.path().filename();
      fs::copy_file(entry.path(), copy);
      // The samples are read-only; a copy that keeps that cannot be replaced on Windows.
      fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    }
  }
  return dir.Path(source.filename().string());
}

std::map<std::string, std::vector<char>> Snapshot(const TempDir& dir) {
  std::map<std::string, std::vector<char>> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return files;
}

void ExpectIndexesAgree(const std::string& db_path) {
  for (const IndexCheck& check : CheckIndexes(Env::Default(), db_path)) {
    std::string notes;
    for (const std::string& n : check.notes) notes += n + "; ";
    EXPECT_TRUE(check.ok) << check.index << ": " << notes;
  }
}

// Looks every record of the table up through each case-sensitive ascending index, as a reader
// of the files would: the tree leads to the X block that holds the record's entry, and the
// entry's block hint to the DB block that holds the record.
void ExpectLookupsFindEveryRecord(const std::string& db_path) {
  Env& env = Env::Default();
  auto db_file = env.OpenForRead(db_path);
  const TableHeader db = TableHeader::Read(*db_file, db_path);
  const int key_fields = db.file_type == FileType::kKeyedDb ? db.key_fields : 0;
  for (const FoundSecondaryIndex& found : ReadSecondaryIndexes(env, db_path, db)) {
    const SecondaryDefinition& d = found.definition;
    if (d.case_insensitive || !d.maintained || d.descending.front()) continue;
    SCOPED_TRACE(found.files.x_path);
    const SecondaryLayout layout = MakeSecondaryLayout(db.fields, key_fields, d, db_path);
    auto x_file = env.OpenForRead(found.files.x_path);
    auto y_file = env.OpenForRead(found.files.y_path);
    const TableHeader y = TableHeader::Read(*y_file, found.files.y_path);
    BlockReader reader(*db_file, db, db_path);
    Block block;
    RecordPlace place;
    place.tuple_number = 1;
    std::vector<std::uint8_t> entry(static_cast<std::size_t>(layout.record_size));
    while (reader.Next(block)) {
      place.block = static_cast<std::uint16_t>(block.number);
      for (int i = 0; i < block.count; ++i, ++place.tuple_number) {
        place.tuple_offset = static_cast<std::uint16_t>(i * db.record_size);
        FillSecondaryRecord(layout, block.Record(i, db.record_size), place, entry.data());
        const std::vector<std::uint8_t> key(entry.begin(), entry.begin() + layout.key_size);
        const int x_block = FindIndexBlock(*y_file, y, key, found.files.y_path);
        ASSERT_NE(x_block, 0);
        const Block xb = ReadBlock(*x_file, found.x_header, x_block, found.files.x_path);
        bool hit = false;
        for (int k = 0; k < xb.count && !hit; ++k) {
          const std::uint8_t* r = xb.Record(k, found.x_header.record_size);
          if (std::equal(key.begin(), key.end(), r)) {
            hit = true;
            EXPECT_EQ(PlaceOfSecondaryRecord(layout, r).block, block.number);
          }
        }
        EXPECT_TRUE(hit) << "record " << place.tuple_number << " not found through the index";
      }
    }
  }
}

std::size_t CountRecords(const std::string& db_path) {
  auto t = Table::Open(Env::Default(), db_path, OpenMode::kShared);
  std::size_t n = 0;
  Row row;
  for (auto cursor = t->Scan(); cursor->Next(row);) ++n;
  return n;
}

// An independent reader still reads the table, and sees as many records as we do.
void ExpectPxlibReads(const std::string& db_path) {
  std::optional<PxlibTable> read;
  ASSERT_NO_THROW(read = ReadWithPxlib(db_path)) << db_path;
  if (read) {
    EXPECT_EQ(read->rows.size(), CountRecords(db_path)) << db_path;
  }
}

std::string Describe(const IndexDef& d) {
  std::string s = d.name + "(";
  for (const std::string& f : d.fields) s += f + ",";
  s += ")";
  if (d.primary) s += " primary";
  if (d.unique) s += " unique";
  if (d.descending) s += " descending";
  if (d.case_insensitive) s += " ci";
  if (!d.maintained) s += " not-maintained";
  return s;
}

std::vector<std::string> Listed(const std::string& db_path) {
  std::vector<std::string> out;
  for (const IndexDef& d : Table::Open(Env::Default(), db_path, OpenMode::kShared)->Indexes()) {
    out.push_back(Describe(d));
  }
  return out;
}

TEST(SecondaryIndexes, ListsTheIndexesOfEverySample) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"db/CUSTOMER.DB", {"(CustNo,) primary unique", "City(City,)"}},
      {"db/AREACODES.DB", {"(AC,) primary unique", "ste(State,) ci"}},
      {"joins/C.DB", {"(C,) primary unique", "A(A,)", "B(B,)"}},
      {"joins/case.db", {"C(C,) not-maintained"}},
      {"joins/fk1.db", {"(ID,) primary unique", "FK(FK,)"}},
      {"joins/fk3.db", {"(ID,) primary unique", "FK2(FK2,)"}},
      {"joins/fk4.db", {"(ID,) primary unique", "reference(FK1,FK,)"}},
      {"joins/indexed.db", {"Descending(Indexed,) descending ci not-maintained"}},
      {"joins/multiple.db", {"(ID,) primary unique", "FK(FK,)", "FK2(FK2,)"}},
      {"joins/to_multiple.db", {"(ID,) primary unique", "FK(FK,)"}},
  };
  for (const auto& [sample, indexes] : expected) {
    EXPECT_EQ(Listed(std::string(VELDA_SAMPLES_DIR) + "/" + sample), indexes) << sample;
  }
}

// The country-code table's life: a unique named index on an unkeyed table, dropped, the
// table keyed, the index made again, then ordinary changes.
TEST(SecondaryIndexes, UniqueIndexThroughKeyingAndChanges) {
  TempDir dir;
  const std::string path = dir.Path("Landcodes.DB");
  TableSpec spec;
  spec.fields = {{"LANDCODE", FieldType::kAlpha, 3}, {"LANDNAAM", FieldType::kAlpha, 40}};
  std::vector<Row> rows;
  for (const char* code : {"NLD", "BEL", "DEU", "FRA", "AUT", "CUW", "ZAF", "ABW"}) {
    rows.push_back({std::u16string(code, code + 3), std::u16string(u"Land ") + char16_t(code[0])});
  }
  CreateTable(Env::Default(), path, spec, rows);
  Env& env = Env::Default();
  const SecondaryIndexSpec index_code{"Index_Code", {"LANDCODE"}, true, false, false};
  {
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    t->CreateSecondaryIndex(index_code);
  }
  EXPECT_EQ(Listed(path), std::vector<std::string>{"Index_Code(LANDCODE,) unique"});
  EXPECT_TRUE(fs::exists(dir.Path("Landcodes.XG0")));
  EXPECT_TRUE(fs::exists(dir.Path("Landcodes.YG0")));
  ExpectIndexesAgree(path);
  {
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    t->Insert({{0, Value(std::u16string(u"ITA"))}, {1, Value(std::u16string(u"Italie"))}});
    EXPECT_THROW(t->Insert({{0, Value(std::u16string(u"NLD"))}}), Error);
  }
  ExpectIndexesAgree(path);
  {
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    t->DropIndex("index_code");
    EXPECT_FALSE(fs::exists(dir.Path("Landcodes.XG0")));
    EXPECT_FALSE(fs::exists(dir.Path("Landcodes.YG0")));
    t->CreatePrimaryIndex(1, "MyPK");
    t->CreateSecondaryIndex(index_code);
  }
  EXPECT_EQ(Listed(path), (std::vector<std::string>{"(LANDCODE,) primary unique",
                                                    "Index_Code(LANDCODE,) unique"}));
  ExpectIndexesAgree(path);
  {
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    t->Insert({{0, Value(std::u16string(u"ESP"))}, {1, Value(std::u16string(u"Spanje"))}});
    EXPECT_EQ(t->DeleteWhere(0, Value(std::u16string(u"DEU"))), 1u);
    t->AddField(Field{"Opmerking", FieldType::kAlpha, 25});
  }
  ExpectIndexesAgree(path);
  ExpectLookupsFindEveryRecord(path);
  EXPECT_EQ(CountRecords(path), 9u);
  ExpectPxlibReads(path);
}

TEST(SecondaryIndexes, RepeatedValueRefusesAUniqueIndexAndLeavesTheTable) {
  TempDir dir;
  const std::string path = dir.Path("Codes.DB");
  TableSpec spec;
  spec.fields = {{"Code", FieldType::kAlpha, 3}, {"N", FieldType::kLong, 4}};
  CreateTable(Env::Default(), path, spec,
              {{std::u16string(u"AAA"), std::int32_t{1}},
               {std::u16string(u"BBB"), std::int32_t{2}},
               {std::u16string(u"AAA"), std::int32_t{3}}});
  const auto before = Snapshot(dir);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  try {
    t->CreateSecondaryIndex({"Index_Code", {"Code"}, true, false, false});
    FAIL() << "a repeated code was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kKeyViolation);
    const std::string what = e.what();
    EXPECT_NE(what.find("Index_Code"), std::string::npos) << what;
    EXPECT_NE(what.find("Codes.DB"), std::string::npos) << what;
    EXPECT_NE(what.find("AAA"), std::string::npos) << what;
  }
  t.reset();
  EXPECT_EQ(Snapshot(dir), before);
  // Not unique, the same index is fine.
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"ByCode", {"Code"}, false, false, false});
  t.reset();
  ExpectIndexesAgree(path);
  // The codes cannot become the key either; the index stays as it was.
  const auto indexed = Snapshot(dir);
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  try {
    t->CreatePrimaryIndex(1, "MyPK");
    FAIL() << "a repeated key was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kKeyViolation);
  }
  t.reset();
  EXPECT_EQ(Snapshot(dir), indexed);
}

TEST(SecondaryIndexes, InsertThatRepeatsAUniqueValueChangesNothing) {
  TempDir dir;
  const std::string path = CopySample("db/CUSTOMER.DB", dir);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"ByMail", {"EMail"}, true, false, false});
  t.reset();
  const auto before = Snapshot(dir);
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  EXPECT_THROW(
      t->Insert({{0, Value(std::int32_t{500})}, {3, Value(std::u16string(u"luke@fun.com"))}}),
      Error);
  t.reset();
  EXPECT_EQ(Snapshot(dir), before);
  ExpectIndexesAgree(path);
}

// Insert, delete and add a field on copies of the samples with indexes: every index follows.
TEST(SecondaryIndexes, ChangesKeepEverySampleIndexRight) {
  struct Case {
    const char* sample;
    std::vector<std::pair<int, Value>> insert;
    int delete_field;
    Value delete_value;
  };
  const Case cases[] = {
      {"db/CUSTOMER.DB",
       {{1, Value(std::u16string(u"Ann"))}, {5, Value(std::u16string(u"Aptos"))}},
       5,
       Value(std::u16string(u"Los Gatos"))},
      {"db/AREACODES.DB",
       {{0, Value(std::u16string(u"999"))}, {1, Value(std::u16string(u"NY"))}},
       1,
       Value(std::u16string(u"CA"))},
      {"joins/C.DB",
       {{0, Value(std::int32_t{7})}, {1, Value(std::int32_t{1})}},
       2,
       Value(std::int32_t{5})},
      {"joins/fk4.db",
       {{0, Value(std::int32_t{3})}, {3, Value(std::int32_t{9})}},
       0,
       Value(std::int32_t{1})},
      {"joins/case.db", {{0, Value(std::u16string(u"kast"))}}, 0, Value(std::u16string(u"case"))},
      {"joins/multiple.db",
       {{0, Value(std::int32_t{4})}, {1, Value(std::int32_t{2})}},
       1,
       Value(std::int32_t{0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    TempDir dir;
    const std::string path = CopySample(c.sample, dir);
    const std::vector<std::string> listed = Listed(path);
    {
      auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
      t->Insert(c.insert);
    }
    ExpectIndexesAgree(path);
    {
      auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
      t->DeleteWhere(c.delete_field, c.delete_value);
    }
    ExpectIndexesAgree(path);
    {
      auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
      t->AddField(Field{"Added", FieldType::kDate, 4});
    }
    ExpectIndexesAgree(path);
    ExpectLookupsFindEveryRecord(path);
    EXPECT_EQ(Listed(path), listed);
    ExpectPxlibReads(path);
  }
}

// Two values whose order depends on the language driver's unpublished tables: the engine
// refuses rather than write an index that may be wrong.
TEST(SecondaryIndexes, RefusesAnOrderItCannotKnow) {
  TempDir dir;
  const std::string path = dir.Path("Names.DB");
  TableSpec spec;
  spec.sort_order_name = "DBWINWE0";
  spec.fields = {{"Name", FieldType::kAlpha, 10}};
  CreateTable(Env::Default(), path, spec, {{std::u16string(u"abc")}, {std::u16string(u"bcd")}});
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"ByName", {"Name"}, false, false, false});
  t.reset();
  const auto before = Snapshot(dir);
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  try {
    t->Insert({{0, Value(std::u16string(u"Abc"))}});
    FAIL() << "an order that no public table settles was written";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kUnsupported);
    EXPECT_NE(std::string(e.what()).find("ByName"), std::string::npos) << e.what();
  }
  t.reset();
  EXPECT_EQ(Snapshot(dir), before);
  // Case-insensitive, the same values are in a known order.
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"ByNameCi", {"Name"}, false, true, false});
  t.reset();
  ExpectIndexesAgree(path);
}

// An index written by the original engine may hold values whose order only its driver knows;
// the records that stay keep that order, so such a table still takes fields, deletes and
// inserts that can be placed for certain.
TEST(SecondaryIndexes, KeepsTheOrderTheOriginalEngineGaveUnknownValues) {
  TempDir dir;
  const std::string path = dir.Path("People.DB");
  TableSpec spec;
  spec.sort_order_name = "DBWINWE0";
  spec.fields = {{"ID", FieldType::kLong, 4}, {"Name", FieldType::kAlpha, 10}};
  spec.key_field_count = 1;
  CreateTable(Env::Default(), path, spec,
              {{std::int32_t{1}, std::u16string(u"abc")},
               {std::int32_t{2}, std::u16string(u"ABC")},
               {std::int32_t{3}, std::u16string(u"mmm")}});
  Table::Open(Env::Default(), path, OpenMode::kExclusive)
      ->CreateSecondaryIndex({"ByName", {"Name"}, false, true, false});
  {
    // Made case-sensitive, as the original engine would have written it: 'abc' before 'ABC'
    // (the case-insensitive index stored both in capitals, ID 1 first).
    std::fstream f(dir.Path("People.XG0"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x55);
    f.put(0);
    f.seekp(0x806);
    f.write("abc", 3);
    f.seekp(0x806 + 2 * 16);
    f.write("mmm", 3);
  }
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->AddField(Field{"Added", FieldType::kDate, 4});
  EXPECT_EQ(t->DeleteWhere(0, Value(std::int32_t{3})), 1u);
  t->Insert({{0, Value(std::int32_t{4})}, {1, Value(std::u16string(u"zzz"))}});
  try {
    t->Insert({{0, Value(std::int32_t{5})}, {1, Value(std::u16string(u"Abc"))}});
    FAIL() << "a value whose place no public table settles was written";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kUnsupported);
  }
  t.reset();
  EXPECT_EQ(CountRecords(path), 3u);
  std::ifstream x(dir.Path("People.XG0"), std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(x), {}};
  const std::size_t record = 10 + 4 + 2;
  ASSERT_GE(bytes.size(), 0x806 + 3 * record);
  EXPECT_EQ(std::string(&bytes[0x806], 3), "abc");
  EXPECT_EQ(std::string(&bytes[0x806 + record], 3), "ABC");
  EXPECT_EQ(std::string(&bytes[0x806 + 2 * record], 3), "zzz");
}

// A non-maintained index that cannot be ordered does not stop the change: it keeps its records
// and no longer claims to be up to date.
TEST(SecondaryIndexes, NonMaintainedIndexIsMarkedOutOfDateRatherThanLeftWrong) {
  TempDir dir;
  const std::string path = CopySample("joins/case.db", dir);
  {
    // Under a driver whose tables are not published (ANSII850 orders 'Case' and 'case').
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string header(0x800, '\0');
    f.read(header.data(), static_cast<std::streamsize>(header.size()));
    f.clear();
    f.seekp(0x29);
    f.put(0x40);
    f.seekp(static_cast<std::streamoff>(header.find("ANSII850")));
    f.write("DBWINWE0", 8);
  }
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->Insert({{0, Value(std::u16string(u"Case"))}});  // beside 'case' in a case-sensitive index
  t.reset();
  auto read = [&](const std::string& name) {
    std::ifstream in(dir.Path(name), std::ios::binary);
    return std::vector<char>{std::istreambuf_iterator<char>(in), {}};
  };
  const std::vector<char> db = read("case.db");
  const std::vector<char> x = read("case.x01");
  EXPECT_NE(x[0x2F], db[0x2D]);
  const auto checks = CheckIndexes(Env::Default(), path);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].ok);
  ASSERT_FALSE(checks[0].notes.empty());
  EXPECT_NE(checks[0].notes.back().find("out of date"), std::string::npos);
}

TEST(SecondaryIndexes, SingleFieldIndexAndItsRules) {
  TempDir dir;
  const std::string path = CopySample("joins/C.DB", dir);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  EXPECT_THROW(t->CreateSecondaryIndex({"", {"A"}, false, false, false}), Error);  // exists
  EXPECT_THROW(t->CreateSecondaryIndex({"", {"C"}, true, false, false}), Error);   // unique
  EXPECT_THROW(t->CreateSecondaryIndex({"x", {"Nope"}, false, false, false}), Error);
  EXPECT_THROW(t->CreateSecondaryIndex({"A", {"B"}, false, false, false}), Error);  // name taken
  t->DropIndex("A");
  EXPECT_FALSE(fs::exists(dir.Path("C.X02")));
  t->CreateSecondaryIndex({"", {"A"}, false, false, false});
  t.reset();
  EXPECT_TRUE(fs::exists(dir.Path("C.X02")));
  EXPECT_EQ(Listed(path), (std::vector<std::string>{"(C,) primary unique", "A(A,)", "B(B,)"}));
  ExpectIndexesAgree(path);
}

TEST(SecondaryIndexes, CheckFindsWhatDisagrees) {
  TempDir dir;
  const std::string path = CopySample("db/CUSTOMER.DB", dir);
  auto spoil = [&](std::streamoff at, char byte) {
    std::fstream f(dir.Path("CUSTOMER.X06"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.put(byte);
  };
  // A block hint that lags is what the engine leaves after a split: noted, not failed.
  spoil(0x800 + 6 + 19, 0x05);
  auto checks = CheckIndexes(Env::Default(), path);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].ok);
  EXPECT_TRUE(checks[1].ok);
  ASSERT_EQ(checks[1].notes.size(), 1u);
  EXPECT_NE(checks[1].notes[0].find("1 entries name another block"), std::string::npos);
  EXPECT_NONFATAL_FAILURE(ExpectLookupsFindEveryRecord(path), "block");
  // A value the table does not hold is a stale index, said in words a user can act on.
  spoil(0x800 + 6, 'Z');
  checks = CheckIndexes(Env::Default(), path);
  EXPECT_FALSE(checks[1].ok);
  ASSERT_FALSE(checks[1].notes.empty());
  EXPECT_NE(checks[1].notes[0].find("entry 1 is not the table's record"), std::string::npos);
  EXPECT_NE(checks[1].notes[0].find("rebuild it"), std::string::npos);
}

// Case-insensitive indexes hold their text in capitals (the Tecnicos/Produto shape: 'Tecnico 01'
// is 'TECNICO 01' in the .XG0), unkeyed entries count records from 1, and a unique one takes
// 'Zz' and 'ZZ' for one value. DBWINUS0 has no published capitals beyond ASCII.
TEST(SecondaryIndexes, CaseInsensitiveIndexStoresCapitals) {
  TempDir dir;
  const std::string path = dir.Path("Prod.DB");
  TableSpec spec;
  spec.sort_order_name = "DBWINUS0";
  spec.fields = {{"Nome", FieldType::kAlpha, 6}, {"Preco", FieldType::kNumber, 8}};
  CreateTable(Env::Default(), path, spec,
              {{std::u16string(u"feij\u00C3o"), 1.0}, {std::u16string(u"Zz"), 2.0}});
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"ByNome", {"Nome"}, false, true, false});
  t->Insert({{0, Value(std::u16string(u"ZZ"))}, {1, Value(3.0)}});
  t.reset();
  std::ifstream x(dir.Path("Prod.XG0"), std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(x), {}};
  const std::size_t record = 6 + 4 + 2 + 2;
  ASSERT_GE(bytes.size(), 0x806 + 3 * record);
  // FEIJÃO (Ã stays), then ZZ twice in record order: Tup No 2 and 3 (from 1).
  EXPECT_EQ(std::string(&bytes[0x806], 6), "FEIJ\xC3O");
  EXPECT_EQ(std::string(&bytes[0x806 + record], 2), "ZZ");
  EXPECT_EQ(std::string(&bytes[0x806 + 2 * record], 2), "ZZ");
  EXPECT_EQ(static_cast<unsigned char>(bytes[0x806 + 6 + 3]), 1u);  // Tup No of FEIJÃO
  EXPECT_EQ(static_cast<unsigned char>(bytes[0x806 + record + 6 + 3]), 2u);
  ExpectIndexesAgree(path);

  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  try {
    t->CreateSecondaryIndex({"Unique", {"Nome"}, true, true, false});
    FAIL() << "'Zz' and 'ZZ' in a unique case-insensitive index";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kKeyViolation);
  }
  // A small letter beyond ASCII: which capital the driver writes is not known.
  try {
    t->Insert({{0, Value(std::u16string(u"caf\u00E9"))}, {1, Value(4.0)}});
    FAIL() << "a capital guessed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kUnsupported);
    EXPECT_NE(std::string(e.what()).find("capital"), std::string::npos) << e.what();
  }
  t.reset();
  EXPECT_EQ(CountRecords(path), 3u);
}

// Under ANSIINTL the driver's own capitals and order: accents mostly dropped (ë is E), ü is Ü
// and sorts as UE, so Müller comes before Mulder, which byte order would put the other way.
TEST(SecondaryIndexes, CaseInsensitiveIndexFollowsThePublishedDriver) {
  TempDir dir;
  const std::string path = dir.Path("Names.DB");
  TableSpec spec;  // ANSIINTL, code page 1252
  spec.fields = {{"ID", FieldType::kLong, 4}, {"Name", FieldType::kAlpha, 8}};
  spec.key_field_count = 1;
  std::vector<std::vector<Value>> rows;
  const char16_t* names[] = {u"zon", u"Zo\u00EB", u"Mulder", u"M\u00FCller", u"Maas", u"Zoe"};
  for (int i = 0; i < 6; ++i) rows.push_back({std::int32_t{i + 1}, std::u16string(names[i])});
  CreateTable(Env::Default(), path, spec, rows);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"ByName", {"Name"}, false, true, false});
  t.reset();
  std::ifstream x(dir.Path("Names.XG0"), std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(x), {}};
  const std::size_t record = 8 + 4 + 2;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < 6; ++i) order.emplace_back(&bytes[0x806 + i * record]);
  EXPECT_EQ(order, (std::vector<std::string>{"MAAS", "M\xDCLLER", "MULDER", "ZOE", "ZOE", "ZON"}));
  ExpectIndexesAgree(path);
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  EXPECT_THROW(t->CreateSecondaryIndex({"Unique", {"Name"}, true, true, false}), Error);
  // Equal weights, other bytes: how the driver breaks that tie is not published.
  try {
    t->Insert({{0, Value(std::int32_t{7})}, {1, Value(std::u16string(u"MUELLER"))}});
    FAIL() << "an order of MUELLER and M\u00DCLLER guessed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kUnsupported);
  }
}

// The shape of an engine-written DBWINUS0 table with case-insensitive indexes over a Number, and
// over two Alpha fields and a Date: NULL before zero, small letters in capitals, ties by the
// key; block hints one block behind (as the engine leaves them after splits) are noted, and the
// next change writes them true.
TEST(SecondaryIndexes, EngineShapedIndexesWithNullsAndLaggingHints) {
  TempDir dir;
  const std::string path = dir.Path("Kart.DB");
  TableSpec spec;
  spec.sort_order_name = "DBWINUS0";
  spec.block_size = 1024;
  spec.fields = {{"ID", FieldType::kLong, 4},
                 {"MFO", FieldType::kAlpha, 3},
                 {"SCH", FieldType::kAlpha, 13},
                 {"DAT", FieldType::kDate, 4},
                 {"SUM", FieldType::kNumber, 8}};
  spec.key_field_count = 1;
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 80; ++i) {
    rows.push_back({std::int32_t{i + 1}, std::u16string(i % 2 ? u"0a2" : u"002"),
                    std::u16string(u"sch") + static_cast<char16_t>(u'a' + i % 7),
                    Date{728000 + i % 5},
                    i % 3 == 0 ? Value(0.0) : (i % 3 == 1 ? Value() : Value(1.5 * i))});
  }
  CreateTable(Env::Default(), path, spec, rows);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"SumIndex", {"SUM"}, false, true, false});
  t->CreateSecondaryIndex({"IndexOrg", {"MFO", "SCH", "DAT"}, false, true, false});
  t.reset();
  ExpectIndexesAgree(path);

  auto read = [&](const std::string& name) {
    std::ifstream in(dir.Path(name), std::ios::binary);
    return std::vector<char>{std::istreambuf_iterator<char>(in), {}};
  };
  auto header_size = [](const std::vector<char>& x) {
    return static_cast<std::size_t>(static_cast<unsigned char>(x[2]) |
                                    static_cast<unsigned char>(x[3]) << 8);
  };
  {
    const std::vector<char> x = read("Kart.XG0");  // SUM, ID, Blk Num: 14 bytes
    const std::size_t first = header_size(x) + 6;
    EXPECT_EQ(x[first], 0);                                            // NULL first...
    EXPECT_EQ(static_cast<unsigned char>(x[first + 27 * 14]), 0x80u);  // ...then the zeros
    const std::vector<char> org = read("Kart.XG1");                    // MFO, SCH, DAT, ID, Blk Num
    EXPECT_EQ(std::string(&org[header_size(org) + 6], 3), "002");
    EXPECT_EQ(std::string(&org[header_size(org) + 6 + 3], 4), "SCHA");
  }
  // Hints one block behind for every entry that points at block 2.
  for (const char* name : {"Kart.XG0", "Kart.XG1"}) {
    std::vector<char> x = read(name);
    const int size = name[6] == '0' ? 14 : 26;
    for (std::size_t at = header_size(x); at + 6 <= x.size(); at += 1024) {
      const int count =
          (static_cast<unsigned char>(x[at + 4]) | static_cast<unsigned char>(x[at + 5]) << 8) /
              size +
          1;
      for (int i = 0; i < count && at + 6 + static_cast<std::size_t>((i + 1) * size) <= x.size();
           ++i) {
        char* hint = &x[at + 6 + static_cast<std::size_t>((i + 1) * size) - 1];
        if (*hint == 2) *hint = 1;
      }
    }
    std::ofstream(dir.Path(name), std::ios::binary)
        .write(x.data(), static_cast<std::streamsize>(x.size()));
  }
  for (const IndexCheck& check : CheckIndexes(Env::Default(), path)) {
    EXPECT_TRUE(check.ok) << check.index;
    if (check.index != "primary index") {
      ASSERT_EQ(check.notes.size(), 1u) << check.index;
      EXPECT_NE(check.notes[0].find("entries name another block"), std::string::npos);
    }
  }
  // An insert made in place adds its entry and leaves the other hints as they are, as the
  // engine does; a rebuild writes the true blocks.
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->Insert({{0, Value(std::int32_t{81})}, {1, Value(std::u16string(u"zz1"))}});
  t.reset();
  for (const IndexCheck& check : CheckIndexes(Env::Default(), path)) {
    EXPECT_TRUE(check.ok) << check.index;
    if (check.index != "primary index") {
      EXPECT_EQ(check.notes.size(), 1u) << check.index;
    }
  }
  t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->AddField({"Extra", FieldType::kShort, 2});
  t.reset();
  for (const IndexCheck& check : CheckIndexes(Env::Default(), path)) {
    EXPECT_TRUE(check.ok) << check.index;
    EXPECT_TRUE(check.notes.empty()) << check.index << ": " << check.notes.front();
  }
}

}  // namespace
}  // namespace pdx
