#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pdx {

// A single-byte code page: bytes below 0x80 are ASCII, the upper half comes from a table.
class CodePage {
 public:
  // nullptr when the engine has no table for it.
  static const CodePage* Find(int number);

  CodePage(int number, const std::array<char16_t, 128>& high);
  int number() const { return number_; }
  char16_t ToUnicode(std::uint8_t byte) const {
    return byte < 0x80 ? static_cast<char16_t>(byte) : high_[byte - 0x80];
  }
  // Returns false when `c` has no byte in this code page.
  bool FromUnicode(char16_t c, std::uint8_t& byte) const;

 private:
  int number_;
  const std::array<char16_t, 128>& high_;
  std::array<std::uint8_t, 65536> reverse_{};  // 0 = none (NUL itself is never encoded)
};

// Decodes up to the first NUL. An unsupported code page (nullptr) decodes plain ASCII and throws
// Error kUnsupported on any other byte; `where` names the file and field for the message.
std::u16string DecodeText(const CodePage* cp, int cp_number, const std::uint8_t* p, std::size_t n,
                          const std::string& where);
// Throws Error kInvalidArgument naming `where` when a character cannot be represented.
std::string EncodeText(const CodePage* cp, int cp_number, std::u16string_view text,
                       const std::string& where);

// Field names as the header stores them (code-page bytes) and as the engine's callers see them
// (UTF-8). A byte that code page `cp_number` cannot decode shows as U+FFFD.
std::string NameToUtf8(int cp_number, std::string_view stored);
// Throws Error kInvalidArgument naming `where` when a character has no byte in the code page.
std::string NameFromUtf8(int cp_number, std::string_view utf8, const std::string& where);

std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace pdx
