/*
 * Orders the keys of two records by comparing their encoded bytes in place, field by field, with
 * the first differing field deciding. A constructor lays the key fields end to end and looks up
 * the collation once, and Compare and Ambiguity then walk the same layout. Compare gives an answer
 * for any pair, even where it is only the byte order. A writer that depends on a place therefore
 * calls RefuseUnknownOrder on the neighbouring keys, which turns a doubtful pair into an
 * exception.
 */
#include "pdx/index/key_order.h"

#include <cstring>

#include "pdx/error.h"
#include "pdx/format/code_page.h"
#include "pdx/format/field_codec.h"
#include "pdx/format/header.h"
#include "pdx/index/driver_collation.h"
#include "pdx/index/secondary_order.h"

namespace pdx {
namespace {

bool IsLetter(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsUpper(std::uint8_t c) {
  return c >= 'A' && c <= 'Z';
}

// Folds only a to z. Bytes above 0x7F stay as they are, since their meaning depends on the code
// page.
std::uint8_t Fold(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// Characters whose place every driver agrees on: after the end of a shorter text (zero
// padding), in the order space, '-', digits, letters.
bool KnownToEveryDriver(std::uint8_t c) {
  return c == 0 || c == ' ' || c == '-' || (c >= '0' && c <= '9') || IsLetter(c);
}

// Level 3 headers name no sort order; their byte 0 is `ascii`.
std::string_view SortOrderOf(const TableHeader& h) {
  if (h.sort_order_name.empty() && h.sort_order == 0) return "ascii";
  return h.sort_order_name;
}

}  // namespace

// Only the first difference that counts is judged, and later bytes cannot change the answer.
// Swapping `a` and `b` gives the same result.
bool UnpublishedDriverMayDiffer(const std::uint8_t* a, const std::uint8_t* b, int size,
                                bool case_insensitive) {
  for (int i = 0; i < size; ++i) {
    const std::uint8_t ca = a[i];
    const std::uint8_t cb = b[i];
    if (ca == cb) continue;
    if (case_insensitive && Fold(ca) == Fold(cb)) continue;  // equal to this index
    if (!KnownToEveryDriver(ca) || !KnownToEveryDriver(cb)) return true;
    // With one letter case, or a zero, space, '-' or digit on either side, the bytes already give
    // the agreed order.
    if (case_insensitive || !IsLetter(ca) || !IsLetter(cb) || IsUpper(ca) == IsUpper(cb)) {
      return false;
    }
    const int by_bytes = ca < cb ? -1 : 1;
    const int by_letter = Fold(ca) < Fold(cb) ? -1 : (Fold(ca) > Fold(cb) ? 1 : 0);
    // 'B' against 'a' is -1 by bytes but 1 by letter, so the order is in doubt. 'A' against 'b' is
    // -1 both ways. 'A' against 'a' is 0 by letter, which also counts as doubt.
    return by_letter != by_bytes;
  }
  return false;
}

std::string PrintableAlpha(const std::uint8_t* p, int size) {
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

KeyOrder::KeyOrder(const std::vector<Field>& fields, int key_fields,
                   std::string_view sort_order_name, int code_page)
    : sort_order_(sort_order_name),
      byte_order_(IsByteOrderSortOrder(sort_order_name)),
      collation_(DriverCollation::Find(sort_order_name, code_page)) {
  for (int i = 0; i < key_fields && i < static_cast<int>(fields.size()); ++i) {
    const Field& f = fields[static_cast<std::size_t>(i)];
    const int size = FieldWidth(f);
    // `width_` is still the sum of the fields before this one: widths 10 and 4 give offsets 0 and
    // 10, and a key of 14 bytes.
    parts_.push_back(Part{f.name, f.type, width_, size});
    width_ += size;
    if (f.type == FieldType::kAlpha && collation_ != nullptr) by_bytes_ = false;
    // Without a collation `by_bytes_` stays true while this is set: Compare uses the bytes, but
    // they may not be the driver's order.
    if (f.type == FieldType::kAlpha && !byte_order_) may_be_ambiguous_ = true;
  }
}

KeyOrder::KeyOrder(const TableHeader& h)
    : KeyOrder(h.fields, h.key_fields, SortOrderOf(h), h.code_page) {}

int KeyOrder::ComparePart(const Part& part, const std::uint8_t* a, const std::uint8_t* b) const {
  const std::uint8_t* pa = a + part.offset;
  const std::uint8_t* pb = b + part.offset;
  int result = 0;
  if (part.type == FieldType::kAlpha && collation_ != nullptr) {
    result = collation_->Compare(pa, pb, part.size);
  }
  // Bytes break a tie of the collation, so that different keys never compare as 0.
  if (result == 0) result = std::memcmp(pa, pb, static_cast<std::size_t>(part.size));
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int KeyOrder::Compare(const std::uint8_t* a, const std::uint8_t* b) const {
  for (const Part& part : parts_) {
    const int result = ComparePart(part, a, b);
    if (result != 0) return result;
  }
  return 0;
}

std::string KeyOrder::Ambiguity(const std::uint8_t* a, const std::uint8_t* b) const {
  for (const Part& part : parts_) {
    const std::uint8_t* pa = a + part.offset;
    const std::uint8_t* pb = b + part.offset;
    const auto size = static_cast<std::size_t>(part.size);
    if (std::memcmp(pa, pb, size) == 0) continue;
    bool unknown = false;
    if (part.type == FieldType::kAlpha && !byte_order_) {
      // A collation leaves doubt only where its weights tie on different bytes, as Compare then
      // falls back on the bytes.
      unknown = collation_ != nullptr ? collation_->Compare(pa, pb, part.size) == 0
                                      : UnpublishedDriverMayDiffer(pa, pb, part.size, false);
    }
    if (!unknown) return {};  // this field settles the order
    return "field '" + part.name + "': the order of '" + PrintableAlpha(pa, part.size) + "' and '" +
           PrintableAlpha(pb, part.size) + "' under sort order '" + sort_order_ + "' is not known";
  }
  return {};
}

void KeyOrder::RefuseUnknownOrder(const std::uint8_t* a, const std::uint8_t* b,
                                  const std::string& table) const {
  // The flag spares tables whose order is certain the walk over the key.
  if (a == nullptr || b == nullptr || !may_be_ambiguous_) return;
  const std::string why = Ambiguity(a, b);
  if (why.empty()) return;
  throw Error(Error::Kind::kUnsupported,
              table + ": cannot keep the primary key in its sort order: " + why +
                  ". To go on, give the table a sort order this program knows (ascii, ANSIINTL, "
                  "ANSII850 or intl) in the program that made it, then try again");
}

int CompareKeyValues(const Field& field, const Value& a, const Value& b, int code_page,
                     std::string_view sort_order_name) {
  TextCodec text{CodePage::Find(code_page), code_page};
  const auto width = static_cast<std::size_t>(FieldWidth(field));
  std::vector<std::uint8_t> x(width), y(width);
  bool ok_a = !IsBlobType(field.type) && TryEncodeField(field, a, x.data(), text);
  bool ok_b = !IsBlobType(field.type) && TryEncodeField(field, b, y.data(), text);
  // Two values that cannot be stored tie, and a single one goes last.
  if (!ok_a || !ok_b) return ok_a == ok_b ? 0 : (ok_a ? -1 : 1);
  return KeyOrder({field}, 1, sort_order_name, code_page).Compare(x.data(), y.data());
}

}  // namespace pdx
