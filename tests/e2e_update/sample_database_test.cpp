// The generated databases are what the end-to-end tests take them for: a change to the generator
// that quietly made a test pass without the update doing anything shows up here.
#include "tools/make_sample_db/sample_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>

#include "update/update_script.h"

namespace {

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c);
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const sample::SampleTable& Find(const std::vector<sample::SampleTable>& tables,
                                const std::string& name) {
  for (const auto& table : tables) {
    if (table.file_name == name) return table;
  }
  throw std::runtime_error("no table " + name);
}

std::set<std::u16string> Codes(const sample::SampleTable& table) {
  std::set<std::u16string> codes;
  for (const auto& row : table.rows) codes.insert(std::get<std::u16string>(row[0]));
  return codes;
}

TEST(SampleDatabase, TheSameSeedGivesTheSameRecords) {
  sample::Options options;
  options.taxpayers = 300;
  const auto first = sample::MakeSampleDatabase(options);
  const auto second = sample::MakeSampleDatabase(options);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t t = 0; t < first.size(); ++t) {
    EXPECT_EQ(first[t].file_name, second[t].file_name);
    EXPECT_TRUE(first[t].rows == second[t].rows) << first[t].file_name;
  }
  options.seed = 7;
  EXPECT_FALSE(sample::MakeSampleDatabase(options).front().rows == first.front().rows);
}

TEST(SampleDatabase, The2012EditionHasNothingOfThe2013Update) {
  const auto tables = sample::MakeSampleDatabase(sample::Options{});
  EXPECT_EQ(tables.size(), 8u);
  EXPECT_GE(Find(tables, "Belplichtige.DB").rows.size(), 2000u);
  for (const UpdateStep& step : UpdateScript()) {
    const auto& table = Find(tables, Narrow(step.Table));
    SCOPED_TRACE(table.file_name + " " + Narrow(step.Field) + " " + Narrow(step.TypeOrValue));
    switch (step.Operation) {
      case UpdateOperation::AddFieldIfMissing:
        for (const auto& field : table.spec.fields) {
          EXPECT_NE(Lower(field.name), Lower(Narrow(step.Field)));
        }
        break;
      case UpdateOperation::DeleteRecords:
        EXPECT_TRUE(Codes(table).contains(std::u16string(step.TypeOrValue)));
        break;
      case UpdateOperation::InsertRecordIfMissing:
        EXPECT_FALSE(Codes(table).contains(std::u16string(step.TypeOrValue)));
        break;
      case UpdateOperation::EnsureLandcodesPrimaryIndex:
        EXPECT_EQ(table.spec.key_field_count, 0);
        break;
    }
  }
  // Codes that the update deletes from one country table only, present in the other.
  EXPECT_TRUE(Codes(Find(tables, "Landcodes.DB")).contains(u"GUE"));
  for (auto code : {u"ROM", u"YUG", u"ZWF"}) {
    EXPECT_TRUE(Codes(Find(tables, "LandcodesBronh.DB")).contains(code));
  }
}

// Citizen service numbers pass the eleven test and are unique, as the product demands.
TEST(SampleDatabase, CitizenServiceNumbersAreValid) {
  const auto tables = sample::MakeSampleDatabase(sample::Options{});
  const auto& taxpayers = Find(tables, "Belplichtige.DB");
  std::size_t column = 0;
  while (taxpayers.spec.fields[column].name != "Sofinummer_Bpl") ++column;
  std::set<std::u16string> seen;
  for (const auto& row : taxpayers.rows) {
    const auto& bsn = std::get<std::u16string>(row[column]);
    ASSERT_EQ(bsn.size(), 9u);
    int sum = 0;
    for (int i = 0; i < 8; ++i) sum += (bsn[static_cast<std::size_t>(i)] - u'0') * (9 - i);
    sum -= bsn[8] - u'0';
    EXPECT_EQ(sum % 11, 0) << Narrow(bsn);
    EXPECT_TRUE(seen.insert(bsn).second) << Narrow(bsn) << " twice";
  }
}

TEST(SampleDatabase, VariantsThatCannotBeWrittenAreRefused) {
  sample::Options options;
  options.duplicate_code = true;
  options.primary_index = true;
  EXPECT_THROW(sample::MakeSampleDatabase(options), std::invalid_argument);
  options = {};
  options.taxpayers = 0;
  EXPECT_THROW(sample::MakeSampleDatabase(options), std::invalid_argument);
}

}  // namespace
