// A table of a million records, sorted by its key and by a secondary index: big enough that the
// sorts spill runs to scratch files and merge them, and that positions and counts leave the
// small ranges a 32-bit build gets away with in the other tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pdx/format/code_page.h"
#include "pdx/format/value.h"
#include "pdx/index/secondary_check.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

constexpr std::int32_t kRecords = 1'000'000;

// Both are permutations of [0, kRecords) (the factors share no prime with 10^6), so the table's
// order, the key order and the name order all differ.
std::int32_t KeyOf(std::int32_t i) {
  return static_cast<std::int32_t>((std::int64_t{i} * 7919 + 13) % kRecords);
}
std::u16string NameOf(std::int32_t key) {
  std::string digits = std::to_string((std::int64_t{key} * 999'983) % kRecords);
  return Utf8ToUtf16("n" + std::string(7 - digits.size(), '0') + digits);
}

TEST(LargeTable, AMillionRecordsSortByKeyAndBySecondaryIndex) {
  testing::TempDir dir;
  Env& env = Env::Default();
  const std::string path = dir.File("MILLION.DB");
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4}, {"Naam", FieldType::kAlpha, 12}};
  {
    TableCreator creator(env, path, spec, kRecords);
    for (std::int32_t i = 0; i < kRecords; ++i) {
      const std::int32_t key = KeyOf(i);
      creator.Add({key, NameOf(key)});
    }
    creator.Finish();
  }
  {
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    t->CreatePrimaryIndex(1, "");
    SecondaryIndexSpec by_name;
    by_name.fields = {"Naam"};
    t->CreateSecondaryIndex(by_name);
    EXPECT_EQ(t->info().record_count, static_cast<std::uint32_t>(kRecords));

    auto c = t->Scan();
    Row row;
    std::int32_t expected = 0;
    while (c->Next(row)) {
      ASSERT_EQ(std::get<std::int32_t>(row[0]), expected);
      ASSERT_EQ(std::get<std::u16string>(row[1]), NameOf(expected));
      ++expected;
    }
    EXPECT_EQ(expected, kRecords);
    EXPECT_TRUE(t->FindDamage().empty());
  }
  // The indexes against the data, by a check that sorts in memory on its own.
  const auto checks = CheckIndexes(env, path);
  EXPECT_EQ(checks.size(), 2u);
  for (const IndexCheck& check : checks) {
    std::string notes;
    for (const std::string& note : check.notes) notes += "\n  " + note;
    EXPECT_TRUE(check.ok) << check.index << notes;
  }
}

}  // namespace
}  // namespace pdx
