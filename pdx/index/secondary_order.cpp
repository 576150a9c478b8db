#include "pdx/index/secondary_order.h"

#include <cstring>

#include "pdx/index/driver_collation.h"
#include "pdx/index/key_order.h"

namespace pdx {
namespace {

std::uint8_t Fold(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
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
  } else if (part.type == FieldType::kAlpha && layout_.collation != nullptr) {
    result = layout_.collation->Compare(pa, pb, part.size);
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
  if (layout_.collation != nullptr) {
    // Equal weights but other bytes: no published rule orders them. A case-insensitive index
    // compares its capitals by primary weights alone, a case-sensitive one by both levels.
    const int by_weights = case_insensitive_ ? layout_.collation->ComparePrimary(pa, pb, part.size)
                                             : layout_.collation->Compare(pa, pb, part.size);
    return by_weights == 0 && std::memcmp(pa, pb, static_cast<std::size_t>(part.size)) != 0;
  }
  return UnpublishedDriverMayDiffer(pa, pb, part.size, case_insensitive_);
}

std::string SecondaryOrder::Ambiguity(const std::uint8_t* a, const std::uint8_t* b,
                                      const std::vector<Field>& fields) const {
  for (int i = 0; i < layout_.key_part_count; ++i) {
    const SecondaryLayout::Part& part = layout_.parts[i];
    if (PartAmbiguous(part, a, b)) {
      return "field '" + fields[i].name + "': the order of '" +
             PrintableAlpha(a + part.x_offset, part.size) + "' and '" +
             PrintableAlpha(b + part.x_offset, part.size) + "' under this sort order is not known";
    }
    if (ComparePart(part, a, b) != 0) return {};
  }
  return {};
}

}  // namespace pdx
