#pragma once

#include <string>
#include <string_view>

namespace sys {

// UTF-16 <-> UTF-8. Unpaired surrogates and malformed bytes become U+FFFD, so nothing throws.
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Windows-1252, the ANSI code page of Western European Windows, to UTF-16.
std::u16string Windows1252ToUtf16(std::string_view bytes);

}  // namespace sys
