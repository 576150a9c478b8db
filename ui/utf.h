#pragma once

#include <string>
#include <string_view>

namespace ui {

// Error messages arrive as UTF-8; the toolkit's texts are UTF-16. Invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace ui
