#pragma once

#include <string>
#include <string_view>

namespace sys {

// wchar_t is UTF-16 on Windows: the conversions only copy.
inline std::wstring ToWide(std::u16string_view text) {
  return {text.begin(), text.end()};
}
inline std::u16string FromWide(std::wstring_view text) {
  return {text.begin(), text.end()};
}

}  // namespace sys
