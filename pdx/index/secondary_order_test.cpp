#include "pdx/index/secondary_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "pdx/index/driver_collation.h"

namespace pdx {
namespace {

// A keyed table (ID Long key, Name A5) with an index on Name: X records are Name, ID, Blk Num.
struct Fixture {
  std::vector<Field> fields{{"ID", FieldType::kLong, 4}, {"Name", FieldType::kAlpha, 5}};
  SecondaryDefinition definition;
  SecondaryLayout layout;

  explicit Fixture(bool descending_id = false) {
    definition.name = "ByName";
    definition.fields = {1};
    definition.descending = {false};
    if (descending_id) {
      definition.fields = {0};
      definition.descending = {true};
    }
    layout = MakeSecondaryLayout(fields, 1, definition, "T.DB");
  }
  std::vector<std::uint8_t> Record(const char* name, std::int32_t id) const {
    std::vector<std::uint8_t> db(9, 0);
    const std::uint32_t u = static_cast<std::uint32_t>(id) ^ 0x80000000u;
    for (int i = 0; i < 4; ++i) db[i] = static_cast<std::uint8_t>(u >> (24 - 8 * i));
    std::memcpy(db.data() + 4, name, std::strlen(name));
    std::vector<std::uint8_t> x(static_cast<std::size_t>(layout.record_size));
    FillSecondaryRecord(layout, db.data(), RecordPlace{1, 0, 0}, x.data());
    return x;
  }
};

TEST(SecondaryOrder, OrdersAndFlagsWhatNoDriverTableCanSettle) {
  struct Case {
    const char* sort_order;
    bool case_insensitive;
    const char* a;
    const char* b;
    int order;  // of a against b, with equal names decided by ID 1 < 2
    bool ambiguous;
  };
  const Case cases[] = {
      {"ascii", false, "B", "a", -1, false},             // byte order: capitals first
      {"DBWINWE0", false, "B", "a", -1, true},           // capitals first, or a dictionary's order?
      {"DBWINWE0", false, "Ab", "ab", -1, true},         // which case first is unknown
      {"DBWINWE0", false, "Ab", "Ac", -1, false},        // letters of one case
      {"DBWINWE0", false, "A", "z", -1, false},          // capitals first and the dictionary agree
      {"DBWINWE0", true, "a", "B", -1, false},           // case-insensitive: no question
      {"DBWINWE0", true, "ab", "AB", -1, false},         // equal names: the key decides
      {"DBWINWE0", false, "Z\xFCri", "Zuri", 1, true},   // accented letter at the difference
      {"DBWINWE0", false, "Z\xFCri", "Amst", 1, false},  // ...but not where it decides nothing
      {"DBWINWE0", false, "A B", "A-B", -1, false},
      {"DBWINWE0", false, "A", "A1", -1, false},  // shorter first
      {"ascii", true, "a_", "aB", 1, false},      // stored in capitals: 'A_' after 'AB'
      {"ascii", true, "ab", "AC", -1, false},
      {"DBWINUS0", true, "--", "AB", -1, false},      // as in the AREACODES sample
      {"DBWINUS0", false, "0l-5", "0L 5", 1, false},  // the 'ascii' ANSI driver: byte order
      {"DBWINUS0", false, "B", "a", -1, false},
      {"intl850", false, "B", "a", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sort_order) + " '" + c.a + "' '" + c.b + "'");
    Fixture f;
    const SecondaryOrder order(f.layout, c.case_insensitive, c.sort_order);
    const auto a = f.Record(c.a, 1);
    const auto b = f.Record(c.b, 2);
    EXPECT_EQ(order.Compare(a.data(), b.data()), c.order);
    EXPECT_EQ(order.Compare(b.data(), a.data()), -c.order);
    const auto& first = c.order < 0 ? a : b;
    const auto& second = c.order < 0 ? b : a;
    EXPECT_EQ(!order.Ambiguity(first.data(), second.data(), f.layout.fields).empty(), c.ambiguous);
  }
}

// Under a driver whose tables are published the weights decide: in a case-sensitive index
// both levels (letters, then accents and case, small letters first), in a case-insensitive one
// the letters of its capitals, where equal letters of other bytes stay unknown.
TEST(SecondaryOrder, PublishedDriverOrdersEveryCaseSensitiveText) {
  struct Case {
    bool case_insensitive;
    const char* a;
    const char* b;
    int order;
    bool ambiguous;
  };
  const Case cases[] = {
      {false, "a", "B", -1, false},          // a dictionary's order, not the bytes'
      {false, "ab", "Ab", -1, false},        // small letters first
      {false, "nieuw", "Naam9", 1, false},   // the letters decide before the case
      {false, "Zuri", "Z\xFCri", 1, false},  // ü weighs as ue
      {false, "ab", "ab", -1, false},        // equal names: the key decides
      {true, "MUEL", "M\xDCL", 0, true},     // equal letters, other bytes
      {true, "AB", "AC", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " '" + c.b + "'");
    Fixture f;
    f.layout.collation = DriverCollation::Find("ANSIINTL", 1252);
    const SecondaryOrder order(f.layout, c.case_insensitive, "ANSIINTL");
    const auto a = f.Record(c.a, 1);
    const auto b = f.Record(c.b, 2);
    if (c.order != 0) {
      EXPECT_EQ(order.Compare(a.data(), b.data()), c.order);
    }
    const auto& first = order.Compare(a.data(), b.data()) < 0 ? a : b;
    const auto& second = order.Compare(a.data(), b.data()) < 0 ? b : a;
    EXPECT_EQ(!order.Ambiguity(first.data(), second.data(), f.layout.fields).empty(), c.ambiguous);
  }
}

TEST(SecondaryOrder, UniqueValuesFollowTheIndexCase) {
  Fixture f;
  const auto a = f.Record("ab", 1);
  const auto b = f.Record("AB", 2);
  EXPECT_TRUE(SecondaryOrder(f.layout, true, "ANSIINTL").SameIndexedValue(a.data(), b.data()));
  EXPECT_FALSE(SecondaryOrder(f.layout, false, "ascii").SameIndexedValue(a.data(), b.data()));
  EXPECT_TRUE(SecondaryOrder(f.layout, false, "ascii")
                  .SameIndexedValue(a.data(), f.Record("ab", 7).data()));
}

TEST(SecondaryOrder, DescendingFieldReversesItsOrder) {
  Fixture f(/*descending_id=*/true);
  const SecondaryOrder order(f.layout, false, "ascii");
  EXPECT_GT(order.Compare(f.Record("x", 1).data(), f.Record("x", 2).data()), 0);
  EXPECT_LT(order.Compare(f.Record("x", -5).data(), f.Record("x", -6).data()), 0);
}

// Binary keys against Compare over random and tricky X records, for every kind of part: text
// under each kind of driver (published, byte order, unpublished), both letter cases, descending
// fields, numbers and dates with NULLs and negatives, ties broken by the key fields or the tuple
// number that follow. memcmp of the keys must give Compare's sign for every pair, and where
// KeysSettleOrder says the keys settle the order, Ambiguity must find nothing.
TEST(SecondaryOrder, BinaryKeysSortAsCompare) {
  using namespace std::string_literals;
  const std::vector<Field> fields = {
      {"ID", FieldType::kLong, 4},    {"Name", FieldType::kAlpha, 8},
      {"City", FieldType::kAlpha, 5}, {"Amount", FieldType::kNumber, 8},
      {"Day", FieldType::kDate, 4},   {"Code", FieldType::kAlpha, 3}};
  struct Driver {
    const char* name;
    int code_page;
  };
  const Driver drivers[] = {{"ANSIINTL", 1252}, {"ANSII850", 1252}, {"intl", 437},
                            {"ascii", 437},     {"DBWINUS0", 1252}, {"DBWINWE0", 1252}};
  struct Index {
    std::vector<int> fields;
    std::vector<bool> descending;
  };
  const Index indexes[] = {{{1}, {false}},
                           {{1, 2}, {false, true}},
                           {{3, 1}, {true, false}},
                           {{4, 2, 3}, {false, false, true}}};
  // Text that ties, differs in case or accent only, expands (ä, ß, þ), ends early, holds
  // bytes after its end, or is empty (NULL).
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "A",
                                          "ab",
                                          "Ab",
                                          "aB",
                                          "AB",
                                          "M\xFCller",
                                          "Mueller",
                                          "MUELLER",
                                          "M\xDCLLER",
                                          "m\xFCller",
                                          "\xE4",
                                          "ae",
                                          "AE",
                                          "\xC4",
                                          "\xDF",
                                          "ss",
                                          "SS",
                                          "th",
                                          "\xFE",
                                          "\xDE",
                                          "a b",
                                          "a-b",
                                          "a\x01",
                                          "\xFF",
                                          "1",
                                          "10",
                                          "9",
                                          "deJesus",
                                          "Dejesus",
                                          "\xE9mile",
                                          "Emile",
                                          "\xC9MILE",
                                          "zz",
                                          "Z",
                                          "\x7F",
                                          "\x80"
                                          "a",
                                          "a\x00x"s,
                                          "\x00\x00junk"s,
                                          "\xB5",
                                          "\x84"};
  std::mt19937 random(2013);
  auto fill_text = [&](std::uint8_t* p, int size) {
    std::memset(p, 0, static_cast<std::size_t>(size));
    if (random() % 4 == 0) {  // random bytes, zeros and junk after them included
      const int n = static_cast<int>(random() % static_cast<unsigned>(size + 1));
      for (int k = 0; k < n; ++k) {
        const std::uint8_t pool[] = {0, 'a', 'A', 'b', 'B', 0xE4, 0xC4, 0xDF, ' ', '-', 0xFF};
        p[k] = random() % 3 == 0 ? static_cast<std::uint8_t>(random()) : pool[random() % 11];
      }
      return;
    }
    const std::string& t = texts[random() % texts.size()];
    std::memcpy(p, t.data(), std::min<std::size_t>(t.size(), static_cast<std::size_t>(size)));
  };
  auto fill_number = [&](std::uint8_t* p, int size) {
    // NULL, values around zero of either sign (sign bit flipped), extremes.
    const std::uint8_t firsts[] = {0x00, 0x7F, 0x80, 0x3F, 0xC0, 0xFF, 0x01};
    std::memset(p, 0, static_cast<std::size_t>(size));
    if (random() % 5 == 0) return;  // NULL
    p[0] = firsts[random() % 7];
    for (int k = 1; k < size; ++k)
      p[k] = random() % 2 ? 0 : static_cast<std::uint8_t>(random() % 4);
  };

  for (const Driver& driver : drivers) {
    for (int key_fields : {1, 2, 0}) {
      for (const Index& index : indexes) {
        for (bool case_insensitive : {false, true}) {
          SCOPED_TRACE(std::string(driver.name) + ", key fields " + std::to_string(key_fields) +
                       ", first indexed field " + std::to_string(index.fields[0]) +
                       (case_insensitive ? ", case-insensitive" : ""));
          SecondaryDefinition definition;
          definition.name = "I";
          definition.fields = index.fields;
          definition.descending = index.descending;
          definition.case_insensitive = case_insensitive;
          SecondaryLayout layout = MakeSecondaryLayout(fields, key_fields, definition, "T.DB");
          layout.collation = DriverCollation::Find(driver.name, driver.code_page);
          const SecondaryOrder order(layout, case_insensitive, driver.name);
          const auto size = static_cast<std::size_t>(layout.record_size);
          const int count = 120;
          std::vector<std::vector<std::uint8_t>> records;
          for (int i = 0; i < count; ++i) {
            std::vector<std::uint8_t> x(size);
            // Copy a part from an earlier record now and then: ties on one field, not the next.
            for (const SecondaryLayout::Part& part : layout.parts) {
              std::uint8_t* p = x.data() + part.x_offset;
              if (!records.empty() && random() % 3 == 0) {
                std::memcpy(p, records[random() % records.size()].data() + part.x_offset,
                            static_cast<std::size_t>(part.size));
              } else if (part.type == FieldType::kAlpha) {
                fill_text(p, part.size);
              } else {
                fill_number(p, part.size);
              }
            }
            records.push_back(std::move(x));
          }
          std::vector<std::vector<std::uint8_t>> keys;
          for (const auto& x : records) {
            std::vector<std::uint8_t> key;
            order.AppendBinaryKey(x.data(), key);
            keys.push_back(std::move(key));
          }
          int failures = 0;
          for (int i = 0; i < count && failures < 3; ++i) {
            for (int j = 0; j < count && failures < 3; ++j) {
              const int by_compare = order.Compare(records[i].data(), records[j].data());
              const int by_key = std::lexicographical_compare(keys[i].begin(), keys[i].end(),
                                                              keys[j].begin(), keys[j].end())
                                     ? -1
                                     : (keys[i] == keys[j] ? 0 : 1);
              if (by_compare != by_key) {
                ++failures;
                ADD_FAILURE() << "records " << i << " and " << j << ": Compare " << by_compare
                              << ", keys " << by_key;
              }
              if (by_key < 0 && order.KeysSettleOrder(keys[i].data(), keys[i].size(),
                                                      keys[j].data(), keys[j].size())) {
                const std::string ambiguity =
                    order.Ambiguity(records[i].data(), records[j].data(), layout.fields);
                if (!ambiguity.empty()) {
                  ++failures;
                  ADD_FAILURE() << "records " << i << " and " << j
                                << ": the keys settle an ambiguous order: " << ambiguity;
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pdx
