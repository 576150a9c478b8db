#include "pdx/index/case_fold.h"

namespace pdx {

bool IsLowerCaseBeyondAscii(char16_t c) {
  if (c < 0x80) return false;
  if (c == 0xB5) return true;                    // micro sign, capital Greek mu
  if (c >= 0xDF && c <= 0xFF) return c != 0xF7;  // Latin-1 small letters, ß and ÿ
  if (c >= 0x100 && c <= 0x137) return (c & 1) != 0;
  if (c == 0x138) return true;  // kra
  if (c >= 0x139 && c <= 0x148) return (c & 1) == 0;
  if (c == 0x149) return true;
  if (c >= 0x14A && c <= 0x177) return (c & 1) != 0;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) == 0;
  if (c == 0x17F || c == 0x192) return true;  // long s, f with hook
  if (c >= 0x3AC && c <= 0x3CE) return true;  // Greek small letters
  if (c >= 0x430 && c <= 0x45F) return true;  // Cyrillic small letters
  if (c >= 0x491 && c <= 0x4FF) return (c & 1) != 0;
  return false;
}

}  // namespace pdx
