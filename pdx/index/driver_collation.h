#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pdx {

// A language driver whose case-insensitive order is published (see FORMAT.md, "Collations"):
// its capitals and the primary weights of its characters. Two texts whose weights differ are
// ordered by them; texts of equal weights differ only in accents or case, which the drivers
// settle in ways no public table fixes, so their order stays unknown.
class DriverCollation {
 public:
  struct Expansion {
    std::uint8_t byte, first, second;
  };
  // nullptr for a sort order without published tables, or a table in another code page.
  static const DriverCollation* Find(std::string_view sort_order_name, int code_page);

  DriverCollation(std::string_view name, int code_page, const std::array<std::uint8_t, 256>& upper,
                  const std::array<std::uint8_t, 256>& weight, const Expansion* expansions,
                  int expansion_count);

  std::string_view name() const { return name_; }
  // The capital a case-insensitive index stores for `byte`.
  std::uint8_t Upper(std::uint8_t byte) const { return upper_[byte]; }
  // <0, 0 or >0 by primary weights over `size` bytes (a NUL ends the text).
  int ComparePrimary(const std::uint8_t* a, const std::uint8_t* b, int size) const;

 private:
  // Appends the weights of `byte` (two for a letter the driver sorts as two) to `out`.
  int Weights(std::uint8_t byte, std::uint8_t out[2]) const;

  std::string_view name_;
  int code_page_;
  const std::array<std::uint8_t, 256>& upper_;
  const std::array<std::uint8_t, 256>& weight_;  // 0: expands into two letters
  const Expansion* expansions_;
  int expansion_count_;
};

}  // namespace pdx
