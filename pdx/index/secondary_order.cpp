#include "pdx/index/secondary_order.h"

#include <cstring>

#include "pdx/index/driver_collation.h"

namespace pdx {
namespace {

bool IsLetter(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsUpper(std::uint8_t c) {
  return c >= 'A' && c <= 'Z';
}

std::uint8_t Fold(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// Characters whose place every driver agrees on: after the end of a shorter text (zero
// padding), in the order space, '-', digits, letters.
bool KnownToEveryDriver(std::uint8_t c) {
  return c == 0 || c == ' ' || c == '-' || (c >= '0' && c <= '9') || IsLetter(c);
}

std::string Printable(const std::uint8_t* p, int size) {
  std::string out;
  for (int i = 0; i < size && p[i] != 0; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      out += static_cast<char>(p[i]);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[p[i] >> 4];
      out += kHex[p[i] & 15];
    }
  }
  return out;
}

}  // namespace

bool IsByteOrderSortOrder(std::string_view sort_order_name) {
  // `ascii` is "Paradox 'ascii'", DBWINUS0 the driver called "'ascii' ANSI": both order text by
  // its bytes in the table's code page.
  return sort_order_name == "ascii" || sort_order_name == "DBWINUS0";
}

SecondaryOrder::SecondaryOrder(const SecondaryLayout& layout, bool case_insensitive,
                               std::string_view sort_order_name)
    : layout_(layout),
      case_insensitive_(case_insensitive),
      binary_(IsByteOrderSortOrder(sort_order_name)) {}

int SecondaryOrder::ComparePart(const SecondaryLayout::Part& part, const std::uint8_t* a,
                                const std::uint8_t* b) const {
  const std::uint8_t* pa = a + part.x_offset;
  const std::uint8_t* pb = b + part.x_offset;
  int result = 0;
  if (part.type == FieldType::kAlpha && case_insensitive_ && layout_.collation != nullptr) {
    result = layout_.collation->ComparePrimary(pa, pb, part.size);
    if (result == 0) result = std::memcmp(pa, pb, static_cast<std::size_t>(part.size));
  } else if (part.type == FieldType::kAlpha && case_insensitive_) {
    for (int i = 0; i < part.size && result == 0; ++i) {
      result = static_cast<int>(Fold(pa[i])) - static_cast<int>(Fold(pb[i]));
    }
  } else {
    result = std::memcmp(pa, pb, static_cast<std::size_t>(part.size));
  }
  if (result != 0) result = result < 0 ? -1 : 1;
  return part.descending ? -result : result;
}

int SecondaryOrder::Compare(const std::uint8_t* a, const std::uint8_t* b) const {
  for (int i = 0; i < layout_.key_part_count; ++i) {
    const int result = ComparePart(layout_.parts[i], a, b);
    if (result != 0) return result;
  }
  return 0;
}

bool SecondaryOrder::SameIndexedValue(const std::uint8_t* a, const std::uint8_t* b) const {
  for (int i = 0; i < layout_.indexed_count; ++i) {
    if (ComparePart(layout_.parts[i], a, b) != 0) return false;
  }
  return true;
}

bool SecondaryOrder::PartAmbiguous(const SecondaryLayout::Part& part, const std::uint8_t* a,
                                   const std::uint8_t* b) const {
  if (part.type != FieldType::kAlpha || binary_) return false;
  const std::uint8_t* pa = a + part.x_offset;
  const std::uint8_t* pb = b + part.x_offset;
  if (case_insensitive_ && layout_.collation != nullptr) {
    // Equal weights but other bytes: accents or case decide, by rules no table publishes.
    return layout_.collation->ComparePrimary(pa, pb, part.size) == 0 &&
           std::memcmp(pa, pb, static_cast<std::size_t>(part.size)) != 0;
  }
  for (int i = 0; i < part.size; ++i) {
    const std::uint8_t ca = pa[i];
    const std::uint8_t cb = pb[i];
    if (ca == cb) continue;
    if (case_insensitive_ && Fold(ca) == Fold(cb)) continue;  // equal to this index
    if (!KnownToEveryDriver(ca) || !KnownToEveryDriver(cb)) return true;
    // A national driver may sort letters by their bytes (capitals first) or as a dictionary
    // does (a, A, b, B...): letters of different case are certain only where both agree.
    if (case_insensitive_ || !IsLetter(ca) || !IsLetter(cb) || IsUpper(ca) == IsUpper(cb)) {
      return false;
    }
    const int by_bytes = ca < cb ? -1 : 1;
    const int by_letter = Fold(ca) < Fold(cb) ? -1 : (Fold(ca) > Fold(cb) ? 1 : 0);
    return by_letter != by_bytes;
  }
  return false;
}

std::string SecondaryOrder::Ambiguity(const std::uint8_t* a, const std::uint8_t* b,
                                      const std::vector<Field>& fields) const {
  for (int i = 0; i < layout_.key_part_count; ++i) {
    const SecondaryLayout::Part& part = layout_.parts[i];
    if (PartAmbiguous(part, a, b)) {
      return "field '" + fields[i].name + "': the order of '" +
             Printable(a + part.x_offset, part.size) + "' and '" +
             Printable(b + part.x_offset, part.size) + "' under this sort order is not known";
    }
    if (ComparePart(part, a, b) != 0) return {};
  }
  return {};
}

}  // namespace pdx
