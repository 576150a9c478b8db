#pragma once

#include <cstdint>
#include <string>

namespace ui {

struct TColor {
  std::uint8_t Red = 0;
  std::uint8_t Green = 0;
  std::uint8_t Blue = 0;
  friend bool operator==(const TColor&, const TColor&) = default;
};

inline constexpr TColor clBlack{0, 0, 0};
inline constexpr TColor clWhite{255, 255, 255};
inline constexpr TColor clYellow{255, 255, 0};

// Height is the character height in pixels, without internal leading.
struct TFont {
  std::u16string Name = u"MS Sans Serif";
  int Height = 11;
  bool Bold = false;
  TColor Color = clBlack;
};

}  // namespace ui
