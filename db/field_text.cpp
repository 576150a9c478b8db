#include "db/field_text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "db/error.h"
#include "pdx/format/value.h"
#include "sys/text.h"

namespace db {

namespace {

using pdx::FieldType;

// Engine dates count days from 0001-01-01 = 1; the calendar's days count from 1970-01-01 = 0.
constexpr std::int32_t kEpochOffset = 719163;
constexpr std::int64_t kMsPerDay = 86'400'000;

[[noreturn]] void Refuse(const pdx::Field& field, std::u16string_view text,
                         const std::string& why) {
  throw Error("value \"" + sys::ToUtf8(text) + "\" does not fit " + pdx::FieldTypeName(field.type) +
              " field " + field.name + ": " + why);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole number of decimal digits only (no sign), or nothing.
std::optional<long long> Digits(std::string_view s, std::size_t max_digits = 9) {
  if (!IsDigits(s) || s.size() > max_digits) return std::nullopt;
  long long value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value;
}

// Splits on `sep` into exactly `n` parts, or nothing.
std::optional<std::vector<std::string_view>> Split(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  if (parts.size() != n) return std::nullopt;
  return parts;
}

std::optional<pdx::Date> ParseDate(std::string_view s) {
  std::optional<long long> y, m, d;
  if (auto iso = Split(s, '-', 3)) {
    y = Digits((*iso)[0], 4), m = Digits((*iso)[1], 2), d = Digits((*iso)[2], 2);
  } else if (auto us = Split(s, '/', 3)) {
    m = Digits((*us)[0], 2), d = Digits((*us)[1], 2), y = Digits((*us)[2], 4);
  }
  if (!y || !m || !d || *y < 1) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)),
                                        std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return pdx::Date{static_cast<std::int32_t>(days + kEpochOffset)};
}

std::optional<pdx::Time> ParseTime(std::string_view s) {
  std::vector<std::string_view> parts;
  if (auto three = Split(s, ':', 3)) {
    parts = *three;
  } else if (auto two = Split(s, ':', 2)) {
    parts = *two;
  } else {
    return std::nullopt;
  }
  std::string_view seconds_text = parts.size() == 3 ? parts[2] : "0";
  long long ms = 0;
  if (auto dot = seconds_text.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = seconds_text.substr(dot + 1);
    auto f = Digits(fraction, 3);
    if (!f) return std::nullopt;
    ms = *f;
    for (std::size_t i = fraction.size(); i < 3; ++i) ms *= 10;
    seconds_text = seconds_text.substr(0, dot);
  }
  auto h = Digits(parts[0], 2), m = Digits(parts[1], 2), sec = Digits(seconds_text, 2);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  return pdx::Time{static_cast<std::int32_t>(((*h * 60 + *m) * 60 + *sec) * 1000 + ms)};
}

std::optional<pdx::Timestamp> ParseTimestamp(std::string_view s) {
  const auto split = s.find_first_of(" T");
  const auto date = ParseDate(split == std::string_view::npos ? s : s.substr(0, split));
  if (!date) return std::nullopt;
  std::int32_t ms = 0;
  if (split != std::string_view::npos) {
    const auto time = ParseTime(Trim(s.substr(split + 1)));
    if (!time) return std::nullopt;
    ms = time->ms;
  }
  return pdx::Timestamp{static_cast<double>(date->days) * kMsPerDay + ms};
}

// A decimal number: optional sign, digits, optional "." and digits.
bool IsDecimal(std::string_view s, std::size_t* integer_digits, std::size_t* fraction_digits) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  if (!whole.empty() && !IsDigits(whole)) return false;
  if (dot != std::string_view::npos && !fraction.empty() && !IsDigits(fraction)) return false;
  if (dot != std::string_view::npos && fraction.empty() && whole.empty()) return false;
  // Leading zeros take no place in the field: "0.5" has no integer digits.
  *integer_digits = whole.size() - std::min(whole.find_first_not_of('0'), whole.size());
  *fraction_digits = fraction.size();
  return true;
}

std::string TwoDigits(long long v) {
  return std::string(1, static_cast<char>('0' + v / 10 % 10)) + static_cast<char>('0' + v % 10);
}

std::string FormatDate(std::int32_t days) {
  return pdx::DateToText(pdx::Date{days});
}

std::string FormatTime(long long ms) {
  std::string text = TwoDigits(ms / 3'600'000) + ":" + TwoDigits(ms / 60'000 % 60) + ":" +
                     TwoDigits(ms / 1000 % 60);
  if (ms % 1000 != 0) {
    text += "." + std::to_string(1000 + ms % 1000).substr(1);
  }
  return text;
}

// Money shows every digit it holds (the shortest text that reads back as the same value), with
// at least the two decimals of an amount.
std::string FormatDouble(double value, bool money) {
  char buffer[400];  // a fixed text of the largest double
  auto result = money
                    ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                    : std::to_chars(buffer, buffer + sizeof buffer, value);
  if (result.ec != std::errc()) return std::to_string(value);
  std::string text(buffer, result.ptr);
  if (money && std::isfinite(value)) {
    const auto dot = text.find('.');
    if (dot == std::string::npos) text += '.';
    const std::size_t decimals = dot == std::string::npos ? 0 : text.size() - dot - 1;
    if (decimals < 2) text.append(2 - decimals, '0');
  }
  return text;
}

}  // namespace

pdx::Value ParseFieldText(const pdx::Field& field, std::u16string_view text) {
  if (text.empty()) return std::monostate{};
  switch (field.type) {
    case FieldType::kAlpha:
    case FieldType::kMemo:
      return std::u16string(text);
    case FieldType::kFmtMemo:
    case FieldType::kBlob:
    case FieldType::kOle:
    case FieldType::kGraphic:
    case FieldType::kBytes:
      Refuse(field, text, "binary fields take no text values");
    default:
      break;
  }
  const std::string utf8 = sys::ToUtf8(text);
  std::string_view s = Trim(utf8);
  switch (field.type) {
    case FieldType::kDate:
      if (auto date = ParseDate(s)) return *date;
      Refuse(field, text, "expected a date such as 12/31/2013 (M/D/Y) or 2013-12-31");
    case FieldType::kTime:
      if (auto time = ParseTime(s)) return *time;
      Refuse(field, text, "expected a time such as 13:45:00");
    case FieldType::kTimestamp:
      if (auto stamp = ParseTimestamp(s)) return *stamp;
      Refuse(field, text, "expected a date and time such as 2013-12-31 13:45:00");
    case FieldType::kLogical: {
      std::string upper(s);
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (upper == "TRUE") return true;
      if (upper == "FALSE") return false;
      Refuse(field, text, "expected True or False");
    }
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoinc: {
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::int32_t value = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
      const bool whole = !s.empty() && ec == std::errc() && end == s.data() + s.size();
      // The lowest value of each width is the stored form of NULL.
      const bool in_range = field.type == FieldType::kShort
                                ? value >= -32767 && value <= 32767
                                : value != std::numeric_limits<std::int32_t>::min();
      if (whole && in_range) return value;
      if (ec == std::errc::result_out_of_range || (whole && !in_range)) {
        Refuse(field, text, "the number is out of the field's range");
      }
      Refuse(field, text, "expected a whole number");
    }
    case FieldType::kMoney:
    case FieldType::kNumber: {
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      double value = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
      if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && std::isfinite(value)) {
        return value;
      }
      Refuse(field, text, "expected a number with \".\" as decimal point");
    }
    case FieldType::kBcd: {
      std::size_t integer_digits = 0, fraction_digits = 0;
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      if (!IsDecimal(s, &integer_digits, &fraction_digits)) {
        Refuse(field, text, "expected a number with \".\" as decimal point");
      }
      const auto decimals = static_cast<std::size_t>(field.size);
      if (fraction_digits > decimals) {
        Refuse(field, text, "more than " + std::to_string(decimals) + " decimals");
      }
      if (integer_digits > 32 - decimals) Refuse(field, text, "too many digits");
      return pdx::Bcd{std::string(s)};
    }
    default:
      Refuse(field, text, "the field type takes no text values");
  }
}

std::u16string FormatFieldText(const pdx::Field& field, const pdx::Value& value) {
  struct Visitor {
    const pdx::Field& field;
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::u16string&) const { return {}; }  // handled below
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      return FormatDouble(v, field.type == FieldType::kMoney);
    }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(pdx::Date v) const { return FormatDate(v.days); }
    std::string operator()(pdx::Time v) const { return FormatTime(v.ms); }
    std::string operator()(pdx::Timestamp v) const {
      pdx::Date day;
      pdx::Time time;
      pdx::SplitTimestamp(v, day, time);
      return FormatDate(day.days) + " " + FormatTime(time.ms);
    }
    std::string operator()(const pdx::Bcd& v) const { return v.text; }
    std::string operator()(const pdx::Bytes& v) const {
      static const char kHex[] = "0123456789ABCDEF";
      std::string text;
      for (std::uint8_t b : v) {
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
      }
      return text;
    }
  };
  if (const auto* text = std::get_if<std::u16string>(&value)) return *text;
  return sys::ToUtf16(std::visit(Visitor{field}, value));
}

}  // namespace db
