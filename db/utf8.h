#pragma once

#include <string>
#include <string_view>

namespace db {

// UTF-16 <-> UTF-8 for paths and messages. Unpaired surrogates and malformed bytes become U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

}  // namespace db
