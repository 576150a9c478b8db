#include "pdx/index/secondary_order.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "pdx/index/driver_collation.h"
#include "pdx/index/key_order.h"

namespace pdx {
namespace {

// Where two byte strings of `n` bytes first differ (`n` when they do not), eight bytes a step:
// neighbours in an index share long starts.
std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x == y) continue;
    const std::uint64_t d = x ^ y;
    if constexpr (std::endian::native == std::endian::little)
      return i + static_cast<std::size_t>(std::countr_zero(d)) / 8;
    else
      return i + static_cast<std::size_t>(std::countl_zero(d)) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::uint8_t Fold(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// Text of a fixed width, zeros after it, as bytes that sort alike but end after its last
// non-zero byte: a zero inside is 00 FF, the end 00 00 (below every byte that could follow).
void AppendText(const std::uint8_t* p, std::size_t size, bool fold,
                std::vector<std::uint8_t>& out) {
  while (size > 0 && p[size - 1] == 0) --size;
  if (!fold && std::memchr(p, 0, size) == nullptr) {
    out.insert(out.end(), p, p + size);
  } else {
    for (std::size_t k = 0; k < size; ++k) {
      out.push_back(fold ? Fold(p[k]) : p[k]);
      if (p[k] == 0) out.push_back(0xFF);
    }
  }
  out.push_back(0);
  out.push_back(0);
}

// Where the text AppendText wrote from `at` ends (inverted where `descending`), or `size` when
// it does not end in the key.
std::size_t TextEnd(const std::uint8_t* key, std::size_t at, std::size_t size, bool descending) {
  const std::uint8_t zero = descending ? 0xFF : 0x00;
  for (std::size_t k = at; k + 1 < size; ++k) {
    if (key[k] != zero) continue;
    if (key[k + 1] == zero) return k + 2;
    ++k;  // an escaped zero
  }
  return size;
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

// Each part as ComparePart compares it: the weights and then the bytes where a published
// driver orders the text, the capitals where case is ignored, else the bytes (text without the
// zeros after it); all of it inverted for a descending field (the segments stay
// self-delimiting: 0 becomes FF).
void SecondaryOrder::AppendBinaryKey(const std::uint8_t* x, std::vector<std::uint8_t>& out) const {
  for (int i = 0; i < layout_.key_part_count; ++i) {
    const SecondaryLayout::Part& part = layout_.parts[static_cast<std::size_t>(i)];
    const std::uint8_t* p = x + part.x_offset;
    const auto size = static_cast<std::size_t>(part.size);
    const std::size_t start = out.size();
    if (part.type == FieldType::kAlpha && layout_.collation != nullptr) {
      layout_.collation->AppendSortKey(p, part.size, !case_insensitive_, out);
      AppendText(p, size, false, out);
    } else if (part.type == FieldType::kAlpha) {
      AppendText(p, size, case_insensitive_, out);
    } else {
      out.insert(out.end(), p, p + size);
    }
    if (part.descending) {
      for (std::size_t k = start; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(~out[k]);
    }
  }
}

bool SecondaryOrder::KeysSettleOrder(const std::uint8_t* a, std::size_t a_size,
                                     const std::uint8_t* b, std::size_t b_size) const {
  const std::size_t common = std::min(a_size, b_size);
  const std::size_t first = FirstDifference(a, b, common);
  if (first == common) return false;
  // The segments up to the first difference are the same in both keys: read them from `a`.
  std::size_t at = 0;
  for (int i = 0; i < layout_.key_part_count; ++i) {
    const SecondaryLayout::Part& part = layout_.parts[static_cast<std::size_t>(i)];
    const auto size = static_cast<std::size_t>(part.size);
    if (part.type == FieldType::kAlpha && layout_.collation != nullptr) {
      const std::uint8_t end = part.descending ? 0xFF : 0x00;
      const void* found = std::memchr(a + at, end, a_size - at);
      if (found == nullptr) return false;
      const std::size_t weights =
          static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - (a + at));
      const std::size_t weights_end = at + weights + 1 + (case_insensitive_ ? 0 : weights);
      if (first < weights_end) return true;
      at = TextEnd(a, weights_end, a_size, part.descending);
    } else if (part.type == FieldType::kAlpha) {
      at = TextEnd(a, at, a_size, part.descending);
    } else {
      at += size;
    }
    if (first < at) return false;
  }
  return false;
}

bool SecondaryOrder::TextDecides(const std::uint8_t* a, const std::uint8_t* b) const {
  for (int i = 0; i < layout_.key_part_count; ++i) {
    const SecondaryLayout::Part& part = layout_.parts[static_cast<std::size_t>(i)];
    if (std::memcmp(a + part.x_offset, b + part.x_offset, static_cast<std::size_t>(part.size)) != 0)
      return part.type == FieldType::kAlpha && !binary_;
  }
  return false;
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
    // Equal bytes are equal to every driver (and the check runs on every neighbour).
    if (std::memcmp(a + part.x_offset, b + part.x_offset, static_cast<std::size_t>(part.size)) == 0)
      continue;
    if (PartAmbiguous(part, a, b)) {
      return "field '" + fields[i].name + "': the order of '" +
             PrintableAlpha(a + part.x_offset, part.size) + "' and '" +
             PrintableAlpha(b + part.x_offset, part.size) + "' under this sort order is not known";
    }
    // Other bytes of a published driver's text: not ambiguous, so its weights differ.
    if (part.type == FieldType::kAlpha && layout_.collation != nullptr) return {};
    if (ComparePart(part, a, b) != 0) return {};
  }
  return {};
}

}  // namespace pdx
