// The text every format builds on: numbers that read back exactly, base64, ISO dates and times.
#include "tools/table_export/value_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "pdx/format/value.h"

namespace table_export {
namespace {

std::string Double(double d) {
  std::string s;
  AppendDouble(s, d);
  return s;
}

// Every double comes back from its text; below 1e15, where the text is plain decimals, in no more
// digits than the shortest form needs (beyond, it is std::to_chars's own).
void ExpectExactAndShortest(double d) {
  const std::string text = Double(d);
  ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  if (std::fabs(d) >= 1e15) return;
  char shortest[64];
  const auto end =
      std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
  const std::string sci(shortest, end.ptr);
  const auto digits = [](const std::string& s) {
    std::string mantissa = s.substr(0, s.find('e'));
    std::size_t n = 0;
    bool leading = true;
    for (char c : mantissa) {
      if (c < '0' || c > '9') continue;
      if (leading && c == '0') continue;
      leading = false;
      ++n;
    }
    return n;
  };
  std::string plain = text.substr(0, text.find('e'));
  // Trailing zeros of a whole number are no digits of its own.
  if (plain.find('.') == std::string::npos)
    while (plain.size() > 1 && plain.back() == '0') plain.pop_back();
  EXPECT_LE(digits(plain), digits(sci)) << text << " against " << sci;
}

TEST(ValueText, DoublesReadBackExactlyInTheFewestDigits) {
  for (double d : {0.0,
                   0.1,
                   0.3,
                   0.1 + 0.2,
                   0.07,
                   -0.05,
                   1.5,
                   100.0,
                   1e6,
                   1234567.89,
                   1e-5,
                   9.99e-6,
                   1e15,
                   999999999999999.9,
                   12345678901234.56,
                   -92233720368547.75,
                   1e-300,
                   5e-324,
                   1.7976931348623157e308,
                   2.2250738585072014e-308,
                   1.0 / 3})
    ExpectExactAndShortest(d);
  std::mt19937_64 random(2013);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) ExpectExactAndShortest(d);
    // Amounts in cents, the fast way through.
    ExpectExactAndShortest(
        static_cast<double>(static_cast<std::int64_t>(random() % 2000000000000) - 1000000000000) /
        100);
  }
  EXPECT_EQ(Double(1e6), "1000000");
  EXPECT_EQ(Double(-1234567.8), "-1234567.8");
  EXPECT_EQ(Double(0.00012), "0.00012");
  EXPECT_EQ(Double(1e-300), "1e-300");
  EXPECT_EQ(Double(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_EQ(Double(std::nan("")), "NaN");
}

TEST(ValueText, Base64) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : cases) {
    std::string out;
    AppendBase64(out, pdx::Bytes(plain, plain + std::strlen(plain)));
    EXPECT_EQ(out, coded) << plain;
  }
  std::string out;
  AppendBase64(out, pdx::Bytes{0xFB, 0xFF, 0x00});
  EXPECT_EQ(out, "+/8A");
}

TEST(ValueText, DatesTimesAndTimestamps) {
  const std::pair<pdx::Date, const char*> dates[] = {{pdx::DateFromYmd(1, 1, 1), "0001-01-01"},
                                                     {pdx::DateFromYmd(2000, 2, 29), "2000-02-29"},
                                                     {pdx::DateFromYmd(9999, 12, 31), "9999-12-31"},
                                                     {pdx::Date{0}, "0000-12-31"},
                                                     {pdx::Date{-366}, "-0001-12-31"}};
  // Twice each: the second comes from the texts already made.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [date, text] : dates) {
      std::string out;
      AppendDate(out, date);
      EXPECT_EQ(out, text);
    }
  }
  std::string out;
  AppendTime(out, pdx::Time{86399999});
  EXPECT_EQ(out, "23:59:59.999");
  out.clear();
  AppendTimestamp(out, pdx::Timestamp{pdx::DateFromYmd(2013, 12, 31).days * 86400000.0 + 1}, 'T');
  EXPECT_EQ(out, "2013-12-31T00:00:00.001");
  out.clear();
  AppendTimestamp(out, pdx::Timestamp{std::nan("")}, ' ');
  EXPECT_EQ(out, "NaN");
}

TEST(ValueText, Utf8AndIdentifiers) {
  std::string out;
  AppendUtf8(out, u"é€\U0001F600");
  AppendUtf8(out, std::u16string(1, static_cast<char16_t>(0xD800)));  // a lone surrogate
  EXPECT_EQ(out, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
  std::string long_text;
  AppendUtf8(long_text, std::u16string(1000, u'é'));
  EXPECT_EQ(long_text.size(), 2000u);
  EXPECT_EQ(QuoteIdentifier("Naam \"kort\""), "\"Naam \"\"kort\"\"\"");
}

}  // namespace
}  // namespace table_export
