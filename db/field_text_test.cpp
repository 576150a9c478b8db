#include "db/field_text.h"

#include <gtest/gtest.h>

#include "db/error.h"
#include "sys/text.h"

namespace db {
namespace {

using T = pdx::FieldType;

pdx::Field F(T type, int size = 0) {
  return pdx::Field{"F", type, size};
}

TEST(FieldText, ConvertsTextToEachType) {
  EXPECT_EQ(ParseFieldText(F(T::kAlpha, 3), u"Curacao"), pdx::Value(std::u16string(u"Curacao")));
  EXPECT_EQ(ParseFieldText(F(T::kAlpha, 3), u""), pdx::Value());
  EXPECT_EQ(ParseFieldText(F(T::kDate), u""), pdx::Value());
  EXPECT_EQ(ParseFieldText(F(T::kDate), u"0001-01-01"), pdx::Value(pdx::Date{1}));
  EXPECT_EQ(ParseFieldText(F(T::kDate), u"12/31/2013"), ParseFieldText(F(T::kDate), u"2013-12-31"));
  EXPECT_EQ(ParseFieldText(F(T::kDate), u"1/2/2000"), ParseFieldText(F(T::kDate), u"2000-01-02"));
  // 2000-03-01 follows 1999-12-31 by 61 days (2000 is a leap year).
  EXPECT_EQ(std::get<pdx::Date>(ParseFieldText(F(T::kDate), u"2000-03-01")).days -
                std::get<pdx::Date>(ParseFieldText(F(T::kDate), u"1999-12-31")).days,
            61);
  EXPECT_EQ(ParseFieldText(F(T::kTime), u"01:00:01"), pdx::Value(pdx::Time{3'601'000}));
  EXPECT_EQ(ParseFieldText(F(T::kTime), u"03:00:03.5"), pdx::Value(pdx::Time{10'803'500}));
  EXPECT_EQ(ParseFieldText(F(T::kShort), u"-32767"), pdx::Value(std::int32_t{-32767}));
  EXPECT_EQ(ParseFieldText(F(T::kLong), u" +42 "), pdx::Value(std::int32_t{42}));
  EXPECT_EQ(ParseFieldText(F(T::kMoney), u"-12.5"), pdx::Value(-12.5));
  EXPECT_EQ(ParseFieldText(F(T::kNumber), u"1e3"), pdx::Value(1000.0));
  EXPECT_EQ(ParseFieldText(F(T::kLogical), u"true"), pdx::Value(true));
  EXPECT_EQ(ParseFieldText(F(T::kLogical), u"False"), pdx::Value(false));
  EXPECT_EQ(ParseFieldText(F(T::kBcd, 2), u"-1.23"), pdx::Value(pdx::Bcd{"-1.23"}));
}

TEST(FieldText, TimestampRoundTrips) {
  const pdx::Field field = F(T::kTimestamp);
  const pdx::Value value = ParseFieldText(field, u"2020-02-01 01:00:01");
  EXPECT_EQ(FormatFieldText(field, value), u"2020-02-01 01:00:01");
  EXPECT_EQ(ParseFieldText(field, u"2020-02-01T01:00:01"), value);
  EXPECT_EQ(FormatFieldText(F(T::kDate), ParseFieldText(F(T::kDate), u"12/31/2013")),
            u"2013-12-31");
}

TEST(FieldText, BcdLeadingZerosAndDatesBeforeYearOne) {
  EXPECT_EQ(ParseFieldText(F(T::kBcd, 32), u"0.5"), pdx::Value(pdx::Bcd{"0.5"}));
  EXPECT_EQ(ParseFieldText(F(T::kBcd, 30), u"007.25"), pdx::Value(pdx::Bcd{"007.25"}));
  EXPECT_THROW(ParseFieldText(F(T::kBcd, 31), u"10.5"), Error);
  // The same calendar as the engine's own text (pdxinfo): year 0 is 1 BC.
  EXPECT_EQ(FormatFieldText(F(T::kDate), pdx::Date{-366}), u"-0001-12-31");
  EXPECT_EQ(FormatFieldText(F(T::kTimestamp), pdx::Timestamp{-366.0 * 86'400'000 + 3'600'000}),
            u"-0001-12-31 01:00:00");
}

TEST(FieldText, FormatsValues) {
  EXPECT_EQ(FormatFieldText(F(T::kAlpha, 5), pdx::Value()), u"");
  EXPECT_EQ(FormatFieldText(F(T::kMoney), 12.5), u"12.50");
  EXPECT_EQ(FormatFieldText(F(T::kNumber), 0.1), u"0.1");
  EXPECT_EQ(FormatFieldText(F(T::kLogical), true), u"True");
  EXPECT_EQ(FormatFieldText(F(T::kTime), pdx::Time{10'803'500}), u"03:00:03.500");
  EXPECT_EQ(FormatFieldText(F(T::kBytes, 2), pdx::Bytes{0x0A, 0xFF}), u"0AFF");
}

// Money shows every digit it holds, never fewer than two decimals, and reads back the same.
TEST(FieldText, MoneyShowsEveryStoredDigit) {
  const std::vector<std::pair<double, std::u16string>> cases = {
      {13.002, u"13.002"},
      {13.5, u"13.50"},
      {13.0, u"13.00"},
      {-0.125, u"-0.125"},
      {0.1, u"0.10"},
      {1234567.89, u"1234567.89"},
      {1e15, u"1000000000000000.00"},
      {0.1 + 0.2, u"0.30000000000000004"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FormatFieldText(F(T::kMoney), value), text) << value;
    EXPECT_EQ(ParseFieldText(F(T::kMoney), text), pdx::Value(value)) << sys::ToUtf8(text);
  }
}

TEST(FieldText, RefusesTextThatDoesNotFitNamingFieldAndValue) {
  const std::vector<std::pair<pdx::Field, std::u16string>> bad = {
      {F(T::kDate), u"2013-02-29"}, {F(T::kDate), u"31/12/2013x"}, {F(T::kDate), u"morgen"},
      {F(T::kTime), u"24:00:00"},   {F(T::kShort), u"32768"},      {F(T::kShort), u"-32768"},
      {F(T::kLong), u"1.5"},        {F(T::kLong), u"99999999999"}, {F(T::kMoney), u"12,50"},
      {F(T::kNumber), u"inf"},      {F(T::kLogical), u"ja"},       {F(T::kBcd, 1), u"1.23"},
      {F(T::kBytes, 4), u"ab"},
  };
  for (const auto& [field, text] : bad) {
    try {
      ParseFieldText(field, text);
      ADD_FAILURE() << "accepted a value for type " << static_cast<int>(field.type);
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("field F"), std::string::npos) << message;
      EXPECT_NE(message.find("value \""), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace db
