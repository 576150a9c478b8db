#pragma once

#include <cstdint>

// Header integers are little-endian; record fields use big-endian variants (see field_codec.h).
namespace pdx {

inline std::uint16_t GetLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t GetBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void PutBe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Block-header and PX "Short" fields: big-endian with the sign bit inverted.
inline int GetShortField(const std::uint8_t* p) {
  return static_cast<std::int16_t>(GetBe16(p) ^ 0x8000);
}
inline void PutShortField(std::uint8_t* p, int v) {
  PutBe16(p, (static_cast<std::uint32_t>(v) & 0xFFFF) ^ 0x8000);
}

}  // namespace pdx
