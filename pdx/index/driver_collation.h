#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pdx {

// A language driver whose tables are published (see FORMAT.md, "Collations"): its capitals,
// and for each character a primary weight (the letter) and a secondary one (its accent and
// case, small letters first). Texts are ordered by their primary weights over the whole text,
// and only where these are equal by the first secondary difference ("deJesus" before
// "Dejesus"). Texts equal on both levels but of other bytes have no published order.
class DriverCollation {
 public:
  struct Expansion {
    std::uint8_t byte, first, second;
  };
  // nullptr for a sort order without published tables, or a table in another code page.
  static const DriverCollation* Find(std::string_view sort_order_name, int code_page);

  DriverCollation(std::string_view name, int code_page, const std::array<std::uint8_t, 256>& upper,
                  const std::array<std::uint8_t, 256>& weight,
                  const std::array<std::uint8_t, 256>& secondary, const Expansion* expansions,
                  int expansion_count);

  std::string_view name() const { return name_; }
  // The capital a case-insensitive index stores for `byte`.
  std::uint8_t Upper(std::uint8_t byte) const { return upper_[byte]; }
  // <0, 0 or >0 by primary weights over `size` bytes (a NUL ends the text).
  int ComparePrimary(const std::uint8_t* a, const std::uint8_t* b, int size) const;
  // <0, 0 or >0 by primary weights, then by the first secondary difference: the order of a
  // case-sensitive key. 0 for texts alike on both levels.
  int Compare(const std::uint8_t* a, const std::uint8_t* b, int size) const;
  // Appends bytes whose memcmp order is ComparePrimary's (`secondary` false) or Compare's over
  // texts of `size` bytes: the primary weights and a 0 (every weight is above it, so a shorter
  // text sorts first), then, for Compare, the secondary weights, as many as the primary ones.
  void AppendSortKey(const std::uint8_t* text, int size, bool secondary,
                     std::vector<std::uint8_t>& out) const;

 private:
  struct Weight {
    std::uint8_t primary, secondary;
  };
  // The weights of `byte` (two for a letter the driver sorts as two) into `out`.
  int Weights(std::uint8_t byte, Weight out[2]) const;
  int CompareLevels(const std::uint8_t* a, const std::uint8_t* b, int size, bool secondary) const;

  std::string_view name_;
  int code_page_;
  const std::array<std::uint8_t, 256>& upper_;
  const std::array<std::uint8_t, 256>& weight_;  // 0: expands into two letters
  const std::array<std::uint8_t, 256>& secondary_;
  const Expansion* expansions_;
  int expansion_count_;
};

}  // namespace pdx
