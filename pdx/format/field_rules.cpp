/*
 * Checks the definition of a field before it goes into a table and translates sort order names
 * into header bytes. NormalizeField works on a copy and returns it with missing sizes filled in,
 * so callers must go on with the result and not with their input.
 */
#include "pdx/format/field_rules.h"

#include "pdx/error.h"
#include "pdx/format/field_codec.h"

namespace pdx {

Field NormalizeField(const Field& in, const std::string& where) {
  Field f = in;
  auto bad = [&](const std::string& what) {
    return Error(Error::Kind::kInvalidArgument, where + ", field \"" + f.name + "\": " + what);
  };
  if (f.name.empty()) throw bad("a field needs a name");
  if (f.name.size() > 25) throw bad("a field name has at most 25 characters");
  // The cast matters where char is signed: a byte such as 0xE9 would be negative, and so taken for
  // a control character.
  for (char c : f.name)
    if (static_cast<unsigned char>(c) < 0x20) throw bad("control character in the name");
  // A size of 0 means "not given" and is filled in; another size that differs from the type's own
  // is an error.
  auto fixed = [&](int size) {
    if (f.size == 0) f.size = size;
    if (f.size != size) throw bad("this type has size " + std::to_string(size));
  };
  switch (f.type) {
    case FieldType::kAlpha:
    case FieldType::kBytes:
      if (f.size < 1 || f.size > 255) throw bad("size must be 1 to 255");
      break;
    case FieldType::kShort:
      fixed(2);
      break;
    case FieldType::kLogical:
      fixed(1);
      break;
    case FieldType::kDate:
    case FieldType::kLong:
    case FieldType::kTime:
    case FieldType::kAutoinc:
      fixed(4);
      break;
    case FieldType::kMoney:
    case FieldType::kNumber:
    case FieldType::kTimestamp:
      fixed(8);
      break;
    // For BCD the size is the number of decimals, so 0 is a real choice and not a missing value.
    case FieldType::kBcd:
      if (f.size < 0 || f.size > 32) throw bad("a BCD field has 0 to 32 decimals");
      break;
    case FieldType::kMemo:
    case FieldType::kFmtMemo:
    case FieldType::kBlob:
    case FieldType::kOle:
    case FieldType::kGraphic:
      // The descriptor takes 10 bytes, and memo types need at least one more for the leader, hence
      // the defaults of 11 and 10.
      if (f.size == 0)
        f.size = (f.type == FieldType::kMemo || f.type == FieldType::kFmtMemo) ? 11 : 10;
      if (f.size < 10 || f.size > 250)
        throw bad("a blob field takes 10 to 250 bytes in the record");
      if ((f.type == FieldType::kMemo || f.type == FieldType::kFmtMemo) && f.size < 11)
        throw bad("a memo field needs a leader of at least 1 byte (size 11 or more)");
      break;
    default:
      throw bad("unknown field type");
  }
  return f;
}

// Names are matched exactly, including case. Unknown names give -1 because 0 is the valid byte of
// "ascii".
int SortOrderByte(const std::string& name) {
  struct Pair {
    const char* name;
    int byte;
  };
  static const Pair kPairs[] = {{"ascii", 0x00},    {"intl", 0xB7},     {"intl850", 0x54},
                                {"ANSII850", 0x11}, {"ANSIINTL", 0x62}, {"DBWINUS0", 0x4C},
                                {"DBWINWE0", 0x40}, {"china", 0x03},    {"BLROM800", 0x14}};
  for (const auto& p : kPairs)
    if (name == p.name) return p.byte;
  return -1;
}

}  // namespace pdx
