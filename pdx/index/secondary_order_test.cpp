#include "pdx/index/secondary_order.h"

#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
}  // namespace pdx
