#pragma once

#include <array>

namespace pdx {

// Bytes 0x80-0xFF of a single-byte code page as UTF-16; U+FFFD where the code page has no
// character. nullptr when there is no table for `number`.
const std::array<char16_t, 128>* CodePageHighHalf(int number);

inline constexpr char16_t kNoCharacter = 0xFFFD;

}  // namespace pdx
