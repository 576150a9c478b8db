#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pdx {

enum class FieldType : std::uint8_t {
  kAlpha = 0x01,
  kDate = 0x02,
  kShort = 0x03,
  kLong = 0x04,
  kMoney = 0x05,
  kNumber = 0x06,
  kLogical = 0x09,
  kMemo = 0x0C,
  kBlob = 0x0D,
  kFmtMemo = 0x0E,
  kOle = 0x0F,
  kGraphic = 0x10,
  kTime = 0x14,
  kTimestamp = 0x15,
  kAutoinc = 0x16,
  kBcd = 0x17,
  kBytes = 0x18,
};

// A field as the table header describes it. `size` is the byte size in the record, except for
// BCD where the header stores the number of decimals (kept in `size`, record width 17).
struct Field {
  // As stored, in the table's code page (field names are plain ASCII in practice).
  std::string name;
  FieldType type = FieldType::kAlpha;
  int size = 0;
};

struct Date {  // days since 0001-01-01 counted from 1, proleptic Gregorian
  std::int32_t days = 0;
  friend bool operator==(const Date&, const Date&) = default;
};
struct Time {  // milliseconds since midnight
  std::int32_t ms = 0;
  friend bool operator==(const Time&, const Time&) = default;
};
struct Timestamp {  // days * 86'400'000 + ms of day, days counted as for Date
  double ms = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
struct Bcd {  // decimal text such as "-1.23"
  std::string text;
  friend bool operator==(const Bcd&, const Bcd&) = default;
};
using Bytes = std::vector<std::uint8_t>;

// A decoded field value. monostate is NULL. Alpha and memo texts are UTF-16; Short, Long and
// Autoinc are int32; Money and Number are double; binary blobs and Bytes fields are Bytes.
using Value = std::variant<std::monostate, std::u16string, std::int32_t, double, bool, Date, Time,
                           Timestamp, Bcd, Bytes>;

// The type's name as tools and messages show it ("Alpha", "Money", "FmtMemo" ...).
const char* FieldTypeName(FieldType type);

inline bool IsNull(const Value& v) {
  return std::holds_alternative<std::monostate>(v);
}

}  // namespace pdx
