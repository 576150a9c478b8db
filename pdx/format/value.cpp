#include "pdx/format/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pdx/format/code_page.h"

namespace pdx {
namespace {

bool AsNumber(const Value& v, double& d) {
  if (BinaryNumber(v, d)) return true;
  if (auto* b = std::get_if<Bcd>(&v)) {
    char* end = nullptr;
    d = std::strtod(b->text.c_str(), &end);
    return end != b->text.c_str();
  }
  return false;
}

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;  // days since 1970-01-01
}

// 0001-01-01 is day 1.
constexpr std::int64_t kEpochOffset = 719162 + 1;

}  // namespace

bool BinaryNumber(const Value& v, double& d) {
  if (auto* i = std::get_if<std::int32_t>(&v)) {
    d = *i;
    return true;
  }
  if (auto* x = std::get_if<double>(&v)) {
    d = *x;
    return true;
  }
  return false;
}

bool ValuesEqual(const Value& a, const Value& b) {
  if (IsNull(a) || IsNull(b)) return false;
  double x = 0, y = 0;
  if (AsNumber(a, x) && AsNumber(b, y)) return x == y;
  return a == b;
}

Date DateFromYmd(int year, int month, int day) {
  return Date{static_cast<std::int32_t>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kEpochOffset)};
}

void YmdFromDate(Date date, int& year, int& month, int& day) {
  std::int64_t z = static_cast<std::int64_t>(date.days) - kEpochOffset + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

std::string DateToText(Date d) {
  int y = 0, m = 0, dd = 0;
  YmdFromDate(d, y, m, dd);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%04d-%02d-%02d", y < 0 ? "-" : "", y < 0 ? -y : y, m, dd);
  return buf;
}

void SplitTimestamp(Timestamp t, Date& day, Time& time) {
  constexpr std::int64_t kMsPerDay = 86400000;
  auto total = static_cast<std::int64_t>(std::llround(t.ms));
  std::int64_t days = total / kMsPerDay;
  std::int64_t ms = total % kMsPerDay;
  if (ms < 0) {  // the time of day counts forward from midnight, also before year 1
    ms += kMsPerDay;
    days -= 1;
  }
  day = Date{static_cast<std::int32_t>(days)};
  time = Time{static_cast<std::int32_t>(ms)};
}

std::string ValueToText(const Value& v) {
  char buf[64];
  struct Visitor {
    char* buf;
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::u16string& s) const { return Utf16ToUtf8(s); }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      if (d == 0 || (std::fabs(d) >= 1e-6 && std::fabs(d) < 1e15)) {
        for (int dec = 0; dec <= 17; ++dec) {
          std::snprintf(buf, 64, "%.*f", dec, d);
          if (std::strtod(buf, nullptr) == d) return buf;
        }
      }
      for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, 64, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
      }
      return buf;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Date d) const { return DateToText(d); }
    std::string operator()(Time t) const {
      std::snprintf(buf, 64, "%02d:%02d:%02d.%03d", t.ms / 3600000, t.ms / 60000 % 60,
                    t.ms / 1000 % 60, t.ms % 1000);
      return buf;
    }
    std::string operator()(Timestamp t) const {
      Date day;
      Time time;
      SplitTimestamp(t, day, time);
      return DateToText(day) + " " + (*this)(time);
    }
    std::string operator()(const Bcd& b) const { return b.text; }
    std::string operator()(const Bytes& b) const {
      std::string s;
      for (auto c : b) {
        std::snprintf(buf, 64, "%02x", c);
        s += buf;
      }
      return s;
    }
  };
  return std::visit(Visitor{buf}, v);
}

}  // namespace pdx
