/*
 * Converts between the single-byte text that tables store, UTF-16 and UTF-8. Find hands out a
 * shared CodePage, or nullptr for a number without a table, and the text functions accept that
 * nullptr by falling back to plain ASCII. Field text goes through DecodeText and EncodeText, which
 * throw on what they cannot convert. Names go through the UTF-8 wrappers, where reading puts
 * U+FFFD for an undecodable byte and writing throws.
 */
#include "pdx/format/code_page.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "pdx/error.h"
#include "pdx/format/code_page_tables.h"

namespace pdx {

// Builds the reverse table from the upper half. Only a reference to that half is kept, so the
// array must outlive the object.
CodePage::CodePage(int number, const std::array<char16_t, 128>& high)
    : number_(number), high_(high) {
  for (int i = 1; i < 0x80; ++i) reverse_[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 128; ++i) {
    // The first byte wins when two decode to the same character, and an ASCII entry is never
    // replaced. Unassigned bytes are skipped, so U+FFFD itself has no byte and cannot be encoded.
    if (high_[i] != kNoCharacter && reverse_[high_[i]] == 0)
      reverse_[high_[i]] = static_cast<std::uint8_t>(0x80 + i);
  }
}

bool CodePage::FromUnicode(char16_t c, std::uint8_t& byte) const {
  byte = reverse_[c];
  return byte != 0;
}

const CodePage* CodePage::Find(int number) {
  // Built on first use, one per code page, and kept for the life of the program.
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<CodePage>> pages;
  // Held across lookup and building, so two threads cannot build the same page. Entries are never
  // erased, which keeps the returned pointers valid after the lock is gone.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = pages.find(number);
  if (it != pages.end()) return it->second.get();
  const std::array<char16_t, 128>* high = CodePageHighHalf(number);
  if (high == nullptr) return nullptr;
  return pages.emplace(number, std::make_unique<CodePage>(number, *high)).first->second.get();
}

std::u16string DecodeText(const CodePage* cp, int cp_number, const std::uint8_t* p, std::size_t n,
                          const std::string& where) {
  std::u16string out;
  for (std::size_t i = 0; i < n && p[i] != 0; ++i) {
    if (cp != nullptr) {
      // A byte the page leaves unassigned comes out as U+FFFD here; only a missing page makes this
      // function throw.
      out.push_back(cp->ToUnicode(p[i]));
    } else if (p[i] < 0x80) {
      out.push_back(static_cast<char16_t>(p[i]));
    } else {
      throw Error(Error::Kind::kUnsupported, where + ": text in code page " +
                                                 std::to_string(cp_number) +
                                                 ", which this engine cannot decode. To go on, "
                                                 "convert the table to a code page it reads "
                                                 "(such as 1252 or 850) in the program that made "
                                                 "it, then try again");
    }
  }
  return out;
}

std::string EncodeText(const CodePage* cp, int cp_number, std::u16string_view text,
                       const std::string& where) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    std::uint8_t b = 0;
    // The lookup goes by UTF-16 unit, so a character above U+FFFF is tried as two surrogates, and
    // the error names the surrogate that failed. NUL fails with or without a page, since it would
    // end the text when decoded.
    bool ok = cp != nullptr ? cp->FromUnicode(c, b) : (c > 0 && c < 0x80);
    if (c < 0x80 && c > 0) {
      ok = true;
      b = static_cast<std::uint8_t>(c);
    }
    if (!ok) {
      throw Error(
          Error::Kind::kInvalidArgument,
          where + ": the character U+" +
              [c] {
                char buf[8];
                std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
                return std::string(buf);
              }() +
              " cannot be stored in code page " + std::to_string(cp_number));
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

std::string NameToUtf8(int cp_number, std::string_view stored) {
  const CodePage* cp = CodePage::Find(cp_number);
  std::u16string out;
  for (char c : stored) {
    auto b = static_cast<std::uint8_t>(c);
    // Unlike DecodeText, this neither stops at a NUL nor throws, so a name in an unsupported code
    // page can still be shown.
    out.push_back(cp != nullptr ? cp->ToUnicode(b) : b < 0x80 ? char16_t{b} : kNoCharacter);
  }
  return Utf16ToUtf8(out);
}

// A name that NameToUtf8 showed with U+FFFD is refused here, so the replacement mark is never
// stored in place of the original byte.
std::string NameFromUtf8(int cp_number, std::string_view utf8, const std::string& where) {
  return EncodeText(CodePage::Find(cp_number), cp_number, Utf8ToUtf16(utf8), where);
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<std::uint8_t>(s[i]);
    // Stays U+FFFD with a length of 1 for a byte that cannot start a sequence, such as a stray
    // 0x80, so the loop always moves on.
    std::uint32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      c = b & 0x07;
    }
    if (len > 1) {
      // A sequence cut off by the end of the input becomes a single U+FFFD: a final E2 82 gives
      // one mark, not two.
      if (i + len > s.size()) {
        c = 0xFFFD;
        len = s.size() - i;
      } else {
        for (std::size_t k = 1; k < len; ++k)
          c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
      }
    }
    i += len;
    // Splits what UTF-16 cannot hold in one unit: U+1F600 less 0x10000 is 0xF600, whose upper bits
    // give D83D and lower ten bits DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace pdx
