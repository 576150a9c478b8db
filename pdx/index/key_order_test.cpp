#include "pdx/index/key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pdx/error.h"
#include "pdx/index/secondary_check.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> Key(const char* text) {
  std::vector<std::uint8_t> key(10, 0);
  std::memcpy(key.data(), text, std::strlen(text));
  return key;
}

TEST(KeyOrder, OrdersAlphaKeysAsTheDriverDoes) {
  struct Case {
    const char* sort_order;
    int code_page;
    const char* a;
    const char* b;
    int order;  // of a against b
    bool unknown;
  };
  const Case cases[] = {
      // The published drivers: letters first, then accents and case, small letters first.
      {"ANSIINTL", 1252, "deJesus", "Dejesus", -1, false},  // the drivers' own example
      {"ANSIINTL", 1252, "apple", "Banana", -1, false},
      {"ANSIINTL", 1252, "banana", "Banana", -1, false},
      {"ANSIINTL", 1252, "aB", "Ab", -1, false},       // the first difference decides
      {"ANSIINTL", 1252, "Ab", "abc", -1, false},      // a shorter text first, whatever its case
      {"ANSIINTL", 1252, "Zoe", "Zo\xEB", -1, false},  // e before ë
      {"ANSIINTL", 1252, "Mueller", "M\xFCller", -1, false},  // ü sorts as ue, after it
      {"ANSIINTL", 1252, "M\xFCller", "Mz", -1, false},
      {"ANSIINTL", 1252, "Zeno", "\xC5sa", -1, false},  // Å after Z
      {"ANSIINTL", 1252, "A B", "A-B", -1, false},
      {"ANSII850", 1252, "deJesus", "Dejesus", -1, false},
      {"ANSII850", 1252, "\xE5", "b", -1, false},  // here å is an a
      {"intl", 437, "uber",
       "\x81"
       "ber",
       -1, false},  // ü (0x81 in code page 437) as ue
      {"intl", 437, "deJesus", "Dejesus", -1, false},
      // Byte order.
      {"ascii", 437, "Banana", "apple", -1, false},
      {"DBWINUS0", 1252, "Banana", "apple", -1, false},
      // Drivers without published tables: bytes, where every driver agrees.
      {"DBWINWE0", 1252, "Banana", "apple", -1, true},
      {"DBWINWE0", 1252, "Apple", "banana", -1, false},
      {"DBWINWE0", 1252, "ABC", "ABD", -1, false},
      {"DBWINWE0", 1252, "a-b", "a.b", -1, true},
      {"DBWINWE0", 1252, "Zoe", "Zo\xEB", -1, true},
      {"intl850", 850, "B", "a", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sort_order) + " '" + c.a + "' '" + c.b + "'");
    const KeyOrder order({{"Name", FieldType::kAlpha, 10}}, 1, c.sort_order, c.code_page);
    const auto a = Key(c.a);
    const auto b = Key(c.b);
    EXPECT_EQ(order.Compare(a.data(), b.data()), c.order);
    EXPECT_EQ(order.Compare(b.data(), a.data()), -c.order);
    const std::string why = order.Ambiguity(a.data(), b.data());
    EXPECT_EQ(!why.empty(), c.unknown) << why;
    EXPECT_EQ(order.Ambiguity(b.data(), a.data()).empty(), why.empty());
  }
}

// The keys of the program's own tables (codes in capitals and digits, numbers) are ordered
// alike by every driver: none may be refused, and every order is the bytes' order.
TEST(KeyOrder, AsciiKeysOfOneCaseAreNeverRefused) {
  const std::vector<std::vector<const char*>> groups = {
      {"", " ", "-", "0", "00012", "9", "A", "A 1", "A-1", "AB", "ABW", "B", "CUW", "Z9", "ZZ"},
      {"", " ", "-", "0", "00012", "9", "a", "a 1", "a-1", "ab", "b", "z9", "zz"}};
  for (const char* sort_order : {"ascii", "DBWINUS0", "ANSIINTL", "ANSII850", "intl", "intl850",
                                 "DBWINWE0", "china", "cyrr", "BLROM800"}) {
    SCOPED_TRACE(sort_order);
    const KeyOrder order({{"Code", FieldType::kAlpha, 10}, {"Nr", FieldType::kLong, 4}}, 2,
                         sort_order, 1252);
    for (const auto& keys : groups) {
      for (const char* x : keys) {
        for (const char* y : keys) {
          auto a = Key(x);
          auto b = Key(y);
          a.resize(14, 0x80);
          b.resize(14, 0x80);
          const int bytes = std::memcmp(a.data(), b.data(), a.size());
          EXPECT_EQ(order.Compare(a.data(), b.data()), bytes < 0 ? -1 : (bytes > 0 ? 1 : 0))
              << "'" << x << "' '" << y << "'";
          EXPECT_EQ(order.Ambiguity(a.data(), b.data()), "");
        }
      }
    }
  }
}

// Keys in every case of one name: the published order puts 'naam', 'Naam', 'NAAM' together;
// byte order puts every capital first.
std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  char buffer[16];
  for (int i = 0; i < n; ++i) {
    for (const char* stem : {"naam", "Naam", "NAAM"}) {
      std::snprintf(buffer, sizeof buffer, "%s%03d", stem, i);
      out.push_back(buffer);
    }
  }
  return out;
}

Row NameRow(const std::string& name) {
  return {std::u16string(name.begin(), name.end()), std::u16string(180, u'x')};
}

std::vector<std::string> ScanNames(const std::string& path) {
  auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
  std::vector<std::string> out;
  Row row;
  for (auto cursor = t->Scan(); cursor->Next(row);) {
    const auto& s = std::get<std::u16string>(row[0]);
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

void ExpectChecksClean(const std::string& path) {
  for (const IndexCheck& check : CheckIndexes(Env::Default(), path)) {
    std::string notes;
    for (const std::string& n : check.notes) notes += n + "; ";
    EXPECT_TRUE(check.ok) << check.index << ": " << notes;
  }
}

// A keyed table of many small blocks and a .PX of two levels, filled out of order by creation,
// inserts and keying: records, .PX and lookups follow the sort order.
TEST(KeyOrder, KeyedTableFollowsItsSortOrder) {
  const std::vector<std::string> names = Names(200);
  std::vector<std::string> bytes_order = names;
  std::sort(bytes_order.begin(), bytes_order.end());
  struct Case {
    const char* sort_order;
    const std::vector<std::string>& expected;
  };
  for (const Case& c : {Case{"ANSIINTL", names}, Case{"ascii", bytes_order}}) {
    SCOPED_TRACE(c.sort_order);
    TempDir dir;
    TableSpec spec;
    spec.sort_order_name = c.sort_order;
    spec.code_page = std::string(c.sort_order) == "ascii" ? 437 : 1252;
    spec.block_size = 1024;
    spec.fields = {{"Name", FieldType::kAlpha, 12}, {"Filler", FieldType::kAlpha, 180}};
    std::vector<Row> first, later;
    for (std::size_t i = 0; i < names.size(); ++i) {
      (i % 7 == 3 ? later : first).push_back(NameRow(names[names.size() - 1 - i]));
    }
    // Created keyed, with rows in reverse order; then the rest inserted one by one.
    const std::string keyed = dir.File("Keyed.DB");
    spec.key_field_count = 1;
    CreateTable(Env::Default(), keyed, spec, first);
    {
      auto t = Table::Open(Env::Default(), keyed, OpenMode::kExclusive);
      for (const Row& row : later) t->Insert({{0, row[0]}, {1, row[1]}});
    }
    EXPECT_EQ(ScanNames(keyed), c.expected);
    ExpectChecksClean(keyed);
    auto t = Table::Open(Env::Default(), keyed, OpenMode::kShared);
    for (const std::string& name : names) {
      Row row;
      auto found = t->Find(0, Value(std::u16string(name.begin(), name.end())));
      ASSERT_TRUE(found->Next(row)) << name;
      EXPECT_FALSE(found->Next(row)) << name;
    }
    t.reset();
    // Made unkeyed, then keyed.
    const std::string later_keyed = dir.File("Later.DB");
    spec.key_field_count = 0;
    std::vector<Row> all = first;
    all.insert(all.end(), later.begin(), later.end());
    CreateTable(Env::Default(), later_keyed, spec, all);
    Table::Open(Env::Default(), later_keyed, OpenMode::kExclusive)->CreatePrimaryIndex(1, "");
    EXPECT_EQ(ScanNames(later_keyed), c.expected);
    ExpectChecksClean(later_keyed);
  }
}

// A case-sensitive index under a published driver takes values of any case: their order is
// known, so nothing is refused and the index agrees with the table.
TEST(KeyOrder, CaseSensitiveIndexTakesEveryCase) {
  TempDir dir;
  TableSpec spec;  // ANSIINTL
  spec.fields = {{"ID", FieldType::kLong, 4}, {"Naam", FieldType::kAlpha, 20}};
  spec.key_field_count = 1;
  const std::string path = dir.File("Personen.DB");
  std::vector<Row> rows;
  for (int i = 1; i <= 9; ++i) {
    const std::string name = "Naam nummer " + std::to_string(i);
    rows.push_back({std::int32_t{i}, std::u16string(name.begin(), name.end())});
  }
  CreateTable(Env::Default(), path, spec, rows);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"OpNaam", {"Naam"}, false, false, false});
  int id = 100;
  for (const char16_t* name :
       {u"nieuw", u"Nieuw", u"naam nummer 1", u"NAAM NUMMER 1", u"één", u"Een", u"een"}) {
    t->Insert({{0, Value(std::int32_t{++id})}, {1, Value(std::u16string(name))}});
  }
  t.reset();
  ExpectChecksClean(path);
}

// Under a driver without published tables, a key whose place depends on the driver is refused,
// naming table, sort order and values, and the table stays as it was.
TEST(KeyOrder, UnknownPlaceIsRefusedAndChangesNothing) {
  TempDir dir;
  TableSpec spec;
  spec.sort_order_name = "DBWINWE0";
  spec.fields = {{"Name", FieldType::kAlpha, 12}};
  spec.key_field_count = 1;
  const std::string path = dir.File("Namen.DB");
  CreateTable(Env::Default(), path, spec, {{std::u16string(u"Banana")}});
  const auto before = testing::Snapshot(dir.path());
  auto expect_refused = [&](const char* table, const std::function<void()>& change) {
    try {
      change();
      ADD_FAILURE() << "a key whose place is not known was written";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kUnsupported);
      const std::string what = e.what();
      for (const char* part : {table, "DBWINWE0", "'apple'", "'Banana'"}) {
        EXPECT_NE(what.find(part), std::string::npos) << what;
      }
    }
  };
  expect_refused("Namen.DB", [&] {
    Table::Open(Env::Default(), path, OpenMode::kExclusive)
        ->Insert({{0, Value(std::u16string(u"apple"))}});
  });
  EXPECT_EQ(testing::Snapshot(dir.path()), before);
  // Where bytes and every dictionary agree, the key goes in.
  Table::Open(Env::Default(), path, OpenMode::kExclusive)
      ->Insert({{0, Value(std::u16string(u"Cherry"))}});
  EXPECT_EQ(ScanNames(path), (std::vector<std::string>{"Banana", "Cherry"}));

  spec.key_field_count = 0;
  const std::string unkeyed = dir.File("Los.DB");
  CreateTable(Env::Default(), unkeyed, spec,
              {{std::u16string(u"apple")}, {std::u16string(u"Banana")}});
  expect_refused("Los.DB", [&] {
    Table::Open(Env::Default(), unkeyed, OpenMode::kExclusive)->CreatePrimaryIndex(1, "");
  });
  spec.key_field_count = 1;
  expect_refused("Nieuw.DB", [&] {
    CreateTable(Env::Default(), dir.File("Nieuw.DB"), spec,
                {{std::u16string(u"apple")}, {std::u16string(u"Banana")}});
  });
  EXPECT_TRUE(FindFile(Env::Default(), dir.path(), "Nieuw.DB").empty());
}

// A table keyed in byte order but marked ANSIINTL (as an older writer could leave it): the
// check names the record out of order.
TEST(KeyOrder, CheckFindsRecordsOutOfTheSortOrder) {
  TempDir dir;
  TableSpec spec;
  spec.sort_order_name = "DBWINUS0";
  spec.fields = {{"Name", FieldType::kAlpha, 12}};
  spec.key_field_count = 1;
  const std::string path = dir.File("Bytes.DB");
  CreateTable(Env::Default(), path, spec,
              {{std::u16string(u"apple")}, {std::u16string(u"Banana")}});
  ExpectChecksClean(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string header(0x800, '\0');
    f.read(header.data(), static_cast<std::streamsize>(header.size()));
    f.clear();
    f.seekp(0x29);
    f.put(0x62);
    f.seekp(static_cast<std::streamoff>(header.find("DBWINUS0")));
    f.write("ANSIINTL", 8);
  }
  const auto checks = CheckIndexes(Env::Default(), path);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_FALSE(checks[0].ok);
  ASSERT_FALSE(checks[0].notes.empty());
  EXPECT_NE(checks[0].notes.back().find("record 2 in block 1 is not after"), std::string::npos)
      << checks[0].notes.back();
}

// Rows streamed into a new table come in the table's key order, not in byte order.
TEST(KeyOrder, StreamedRowsComeInTheSortOrder) {
  TempDir dir;
  TableSpec spec;  // ANSIINTL
  spec.fields = {{"Name", FieldType::kAlpha, 12}};
  spec.key_field_count = 1;
  {
    TableCreator creator(Env::Default(), dir.File("Goed.DB"), spec, 3);
    for (const char16_t* name : {u"apple", u"Banana", u"banana2"})
      creator.Add({std::u16string(name)});
    creator.Finish();
  }
  ExpectChecksClean(dir.File("Goed.DB"));
  TableCreator creator(Env::Default(), dir.File("Fout.DB"), spec, 2);
  creator.Add({std::u16string(u"Banana")});
  try {
    creator.Add({std::u16string(u"apple")});
    ADD_FAILURE() << "rows in byte order were taken as key order";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kInvalidArgument);
  }
}

}  // namespace
}  // namespace pdx
