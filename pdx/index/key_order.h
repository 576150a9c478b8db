#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdx/format/types.h"

namespace pdx {

class DriverCollation;
struct TableHeader;

// The order of a keyed table's records: its key fields in turn (see FORMAT.md, "Key order").
// Numbers, dates and the like sort by their encoded bytes, NULL first. Alpha sorts by the
// table's language driver, case-sensitively: by bytes under `ascii` and DBWINUS0, by the
// published weights under ANSIINTL, ANSII850 and intl ("deJesus" before "Dejesus", "apple"
// before "Banana"), and by bytes under the other drivers, whose tables are not published.
// Where a driver could order two keys otherwise, Ambiguity() says so and the change that
// needs their order is refused rather than guessed.
class KeyOrder {
 public:
  KeyOrder(const std::vector<Field>& fields, int key_fields, std::string_view sort_order_name,
           int code_page);
  explicit KeyOrder(const TableHeader& h);

  // Bytes of the key at the start of a record or index entry.
  int width() const { return width_; }
  const std::string& sort_order() const { return sort_order_; }
  // Whether Compare() is the memcmp of the keys' bytes (no key field is text a published
  // driver orders).
  bool ByBytes() const { return by_bytes_; }
  // <0, 0 or >0 over the keys of two records; 0 only for keys of equal bytes.
  int Compare(const std::uint8_t* a, const std::uint8_t* b) const;
  // Empty when the order Compare() gives `a` and `b` is certain; otherwise which field and
  // values it is not known for. Checking neighbours in sorted order covers a whole sequence.
  std::string Ambiguity(const std::uint8_t* a, const std::uint8_t* b) const;
  // Throws kUnsupported, naming `table`, the sort order and the values, where Ambiguity()
  // finds the order of `a` and `b` unknown. Either may be nullptr (no neighbour).
  void RefuseUnknownOrder(const std::uint8_t* a, const std::uint8_t* b,
                          const std::string& table) const;

 private:
  struct Part {
    std::string name;
    FieldType type;
    int offset;
    int size;
  };
  int ComparePart(const Part& part, const std::uint8_t* a, const std::uint8_t* b) const;

  std::vector<Part> parts_;
  std::string sort_order_;
  bool byte_order_;
  const DriverCollation* collation_;
  int width_ = 0;
  bool by_bytes_ = true;
  // Whether Ambiguity() can be other than empty: some key field is text a driver may order
  // otherwise than its bytes.
  bool may_be_ambiguous_ = false;
};

// The order of two values of `field` as a keyed table under `sort_order_name` sorts them (<0,
// 0, >0). NULL sorts first; a value that the field cannot store sorts after every value it can.
int CompareKeyValues(const Field& field, const Value& a, const Value& b, int code_page,
                     std::string_view sort_order_name = "ascii");

// Whether a driver without published tables may order two Alpha texts of `size` bytes
// otherwise than their bytes do: a first difference in characters other than space, '-',
// digits and letters, or, where case counts, between letters of different case that bytes
// (capitals first) and a dictionary (a, A, b, B...) order differently.
bool UnpublishedDriverMayDiffer(const std::uint8_t* a, const std::uint8_t* b, int size,
                                bool case_insensitive);

// Alpha bytes up to their end, as text for a message (bytes outside ASCII as \xNN).
std::string PrintableAlpha(const std::uint8_t* p, int size);

}  // namespace pdx
