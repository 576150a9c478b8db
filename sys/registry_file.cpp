#include "sys/registry_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sys/text.h"

namespace sys {

std::u16string FoldRegistryName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c -= 0x20;
  }
  return folded;
}

const RegistryFileValue* RegistryFileKey::FindValue(std::u16string_view name) const {
  const std::u16string folded = FoldRegistryName(name);
  for (const RegistryFileValue& value : values) {
    if (FoldRegistryName(value.name) == folded) return &value;
  }
  return nullptr;
}

RegistryFile::RegistryFile() = default;
RegistryFile::~RegistryFile() = default;
RegistryFile::RegistryFile(RegistryFile&&) noexcept = default;
RegistryFile& RegistryFile::operator=(RegistryFile&&) noexcept = default;

namespace {

constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

std::u16string_view TrimLeft(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::u16string_view TrimRight(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::u16string_view Trim(std::u16string_view s) {
  return TrimLeft(TrimRight(s));
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Parses 1 to `max_digits` hexadecimal digits making up all of `s`.
bool ParseHex(std::u16string_view s, std::size_t max_digits, std::uint32_t& out) {
  if (s.empty() || s.size() > max_digits) return false;
  out = 0;
  for (char16_t c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(d);
  }
  return true;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() &&
         FoldRegistryName(s.substr(0, prefix.size())) == FoldRegistryName(prefix);
}

std::vector<std::uint8_t> Utf16LeBytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

// 8-bit text as Windows would have converted it from the ANSI code page; we take UTF-8 when it
// is valid, since that is what files written on Linux hold.
std::u16string DecodeEightBit(std::string_view bytes) {
  return IsValidUtf8(bytes) ? ToUtf16(bytes) : Windows1252ToUtf16(bytes);
}

std::u16string DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(bytes[i + (big_endian ? 1 : 0)]);
    const auto hi = static_cast<std::uint8_t>(bytes[i + (big_endian ? 0 : 1)]);
    text += static_cast<char16_t>(lo | (hi << 8));
  }
  return text;
}

std::string LineText(std::size_t line) {
  return "line " + std::to_string(line);
}

const std::array<std::pair<std::u16string_view, RootKey>, 10> kRootNames = {{
    {u"HKEY_LOCAL_MACHINE", RootKey::LocalMachine},
    {u"HKLM", RootKey::LocalMachine},
    {u"HKEY_CURRENT_USER", RootKey::CurrentUser},
    {u"HKCU", RootKey::CurrentUser},
    {u"HKEY_CLASSES_ROOT", RootKey::ClassesRoot},
    {u"HKCR", RootKey::ClassesRoot},
    {u"HKEY_USERS", RootKey::Users},
    {u"HKU", RootKey::Users},
    {u"HKEY_CURRENT_CONFIG", RootKey::CurrentConfig},
    {u"HKCC", RootKey::CurrentConfig},
}};

std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  while (!path.empty()) {
    const std::size_t sep = path.find(u'\\');
    const std::u16string_view part = path.substr(0, sep);
    if (!part.empty()) parts.push_back(part);
    if (sep == std::u16string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return parts;
}

}  // namespace

class RegistryFileParser {
 public:
  RegistryFileParser(RegistryFile& file, std::string source)
      : file_(file), source_(std::move(source)) {}

  void Parse(std::string_view bytes) {
    const std::u16string text = Decode(bytes);
    std::vector<std::u16string_view> lines = SplitLines(text);

    std::size_t i = 0;
    while (i < lines.size() && Trim(lines[i]).empty()) ++i;
    if (i == lines.size())
      Fail("the file is empty; it must start with the line \"" + ToUtf8(kHeader5) + "\" or \"" +
           ToUtf8(kHeader4) + "\"");
    const std::u16string_view header = Trim(lines[i]);
    if (header == kHeader5) {
      eight_bit_ = false;
    } else if (header == kHeader4) {
      eight_bit_ = true;
    } else {
      line_ = i + 1;
      Fail("expected the header \"" + ToUtf8(kHeader5) + "\" or \"" + ToUtf8(kHeader4) +
           "\", found \"" + ToUtf8(header) + "\"");
    }
    ++i;

    while (i < lines.size()) {
      line_ = i + 1;
      std::u16string logical(Trim(lines[i++]));
      // A trailing backslash continues a value on the next line (long hex lists).
      while (!logical.empty() && logical.front() != u'[' && logical.back() == u'\\') {
        logical.pop_back();
        if (i == lines.size()) break;
        logical += Trim(lines[i++]);
      }
      ParseLine(logical);
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    if (line_ == 0) throw RegistryFileError(source_ + ": " + what);
    throw RegistryFileError(source_ + ", " + LineText(line_) + ": " + what);
  }

  std::u16string Decode(std::string_view bytes) {
    auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
      const bool big_endian = starts("\xFE\xFF");
      bytes.remove_prefix(2);
      if (bytes.size() % 2 != 0) Fail("the UTF-16 text ends in the middle of a character");
      return DecodeUtf16(bytes, big_endian);
    }
    if (starts("\xEF\xBB\xBF")) {
      bytes.remove_prefix(3);
      if (!IsValidUtf8(bytes)) Fail("the file starts with a UTF-8 mark but is not valid UTF-8");
      return ToUtf16(bytes);
    }
    // UTF-16LE without a mark still starts with an ASCII letter followed by a zero byte.
    if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') {
      if (bytes.size() % 2 != 0) Fail("the UTF-16 text ends in the middle of a character");
      return DecodeUtf16(bytes, false);
    }
    return DecodeEightBit(bytes);
  }

  static std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
    std::vector<std::u16string_view> lines;
    std::size_t start = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] == u'\r' || text[k] == u'\n') {
        lines.push_back(text.substr(start, k - start));
        if (text[k] == u'\r' && k + 1 < text.size() && text[k + 1] == u'\n') ++k;
        start = k + 1;
      }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
  }

  void ParseLine(std::u16string_view text) {
    if (text.empty() || text.front() == u';') return;
    if (text.front() == u'[') return ParseKeyLine(text);
    if (text.front() == u'"' || text.front() == u'@') return ParseValueLine(text);
    Fail("expected a [key] line, a value line (\"name\"=... or @=...) or a ; comment, found \"" +
         ToUtf8(text) + "\"");
  }

  void ParseKeyLine(std::u16string_view text) {
    if (text.back() != u']') Fail("a key line must end with \"]\"");
    std::u16string_view inner = text.substr(1, text.size() - 2);
    const bool remove = !inner.empty() && inner.front() == u'-';
    if (remove) inner.remove_prefix(1);
    const std::u16string_view root_name = inner.substr(0, inner.find(u'\\'));
    const auto root = std::find_if(kRootNames.begin(), kRootNames.end(), [&](const auto& entry) {
      return FoldRegistryName(entry.first) == FoldRegistryName(root_name);
    });
    if (root == kRootNames.end())
      Fail("unknown root key \"" + ToUtf8(root_name) + "\"; expected one such as " +
           "HKEY_LOCAL_MACHINE");
    const std::vector<std::u16string_view> parts =
        SplitPath(inner.substr(std::min(inner.size(), root_name.size())));

    std::unique_ptr<RegistryFileKey>& root_key = file_.roots_[root->second];
    if (!root_key) {
      root_key = std::make_unique<RegistryFileKey>();
      root_key->name = std::u16string(root->first);
    }
    if (remove) {
      current_ = nullptr;
      if (parts.empty()) {
        root_key = std::make_unique<RegistryFileKey>();
        root_key->name = std::u16string(root->first);
        return;
      }
      RegistryFileKey* parent = root_key.get();
      for (std::size_t k = 0; parent && k + 1 < parts.size(); ++k) {
        auto found = parent->subkeys.find(FoldRegistryName(parts[k]));
        parent = found == parent->subkeys.end() ? nullptr : found->second.get();
      }
      if (parent) parent->subkeys.erase(FoldRegistryName(parts.back()));
      return;
    }
    RegistryFileKey* key = root_key.get();
    for (std::u16string_view part : parts) {
      std::unique_ptr<RegistryFileKey>& child = key->subkeys[FoldRegistryName(part)];
      if (!child) {
        child = std::make_unique<RegistryFileKey>();
        child->name = std::u16string(part);
      }
      key = child.get();
    }
    current_ = key;
  }

  void ParseValueLine(std::u16string_view text) {
    std::size_t pos = 0;
    std::u16string name;
    if (text.front() == u'@') {
      pos = 1;
    } else {
      name = ParseQuoted(text, pos);
    }
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos == text.size() || text[pos] != u'=') Fail("expected \"=\" after the value name");
    ++pos;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (!current_) Fail("a value must follow a [key] line");

    const std::u16string_view rest = text.substr(pos);
    RegistryFileValue value;
    value.name = name;
    if (!rest.empty() && rest.front() == u'-') {
      pos += 1;
      ExpectEnd(text, pos);
      std::erase_if(current_->values, [&](const RegistryFileValue& v) {
        return FoldRegistryName(v.name) == FoldRegistryName(name);
      });
      return;
    }
    if (!rest.empty() && rest.front() == u'"') {
      value.type = reg::kSz;
      std::u16string data = ParseQuoted(text, pos);
      ExpectEnd(text, pos);
      data += u'\0';
      value.data = Utf16LeBytes(data);
    } else if (StartsWithNoCase(rest, u"dword:")) {
      const std::u16string_view digits = Trim(StripComment(rest.substr(6)));
      std::uint32_t number = 0;
      if (!ParseHex(digits, 8, number))
        Fail("dword: needs 1 to 8 hexadecimal digits, found \"" + ToUtf8(digits) + "\"");
      value.type = reg::kDword;
      for (int k = 0; k < 4; ++k)
        value.data.push_back(static_cast<std::uint8_t>(number >> (8 * k)));
    } else if (StartsWithNoCase(rest, u"hex:")) {
      value.type = reg::kBinary;
      value.data = ParseBytes(rest.substr(4));
    } else if (StartsWithNoCase(rest, u"hex(")) {
      const std::size_t close = rest.find(u')');
      if (close == std::u16string_view::npos || close + 1 >= rest.size() ||
          rest[close + 1] != u':' || !ParseHex(rest.substr(4, close - 4), 8, value.type))
        Fail("expected hex(N): with N the value type in hexadecimal, as in hex(2):");
      value.data = ParseBytes(rest.substr(close + 2));
      const bool text_type =
          value.type == reg::kSz || value.type == reg::kExpandSz || value.type == reg::kMultiSz;
      if (eight_bit_ && text_type) {
        // Older exports hold these texts in 8 bits; the registry keeps them in UTF-16.
        const std::string narrow(value.data.begin(), value.data.end());
        value.data = Utf16LeBytes(DecodeEightBit(narrow));
      }
    } else {
      Fail("unknown value data \"" + ToUtf8(rest) +
           "\"; expected \"text\", dword:, hex:, hex(N): or -");
    }

    const std::u16string folded = FoldRegistryName(name);
    auto existing = std::find_if(current_->values.begin(), current_->values.end(),
                                 [&](const auto& v) { return FoldRegistryName(v.name) == folded; });
    if (existing != current_->values.end()) {
      *existing = std::move(value);
    } else {
      current_->values.push_back(std::move(value));
    }
  }

  // A "..." text starting at `pos`; leaves `pos` after the closing quote.
  std::u16string ParseQuoted(std::u16string_view text, std::size_t& pos) {
    const std::size_t column = pos + 1;
    std::u16string out;
    for (++pos; pos < text.size(); ++pos) {
      const char16_t c = text[pos];
      if (c == u'"') {
        ++pos;
        return out;
      }
      if (c == u'\\') {
        if (pos + 1 == text.size()) break;
        const char16_t escaped = text[++pos];
        if (escaped != u'\\' && escaped != u'"')
          Fail("unknown escape \"\\" + ToUtf8(std::u16string(1, escaped)) +
               "\" in a string; write a backslash as \\\\ and a quote as \\\"");
        out += escaped;
      } else {
        out += c;
      }
    }
    Fail("the text that starts in column " + std::to_string(column) + " has no closing quote");
  }

  static std::u16string_view StripComment(std::u16string_view s) {
    return s.substr(0, s.find(u';'));
  }

  void ExpectEnd(std::u16string_view text, std::size_t pos) {
    const std::u16string_view rest = Trim(text.substr(std::min(pos, text.size())));
    if (!rest.empty() && rest.front() != u';')
      Fail("unexpected text after the value: \"" + ToUtf8(rest) + "\"");
  }

  std::vector<std::uint8_t> ParseBytes(std::u16string_view list) {
    std::vector<std::uint8_t> bytes;
    list = Trim(StripComment(list));
    if (list.empty()) return bytes;
    while (true) {
      const std::size_t comma = list.find(u',');
      const std::u16string_view item = Trim(list.substr(0, comma));
      std::uint32_t byte = 0;
      if (!ParseHex(item, 2, byte))
        Fail("expected a hexadecimal byte such as 0a, found \"" + ToUtf8(item) + "\"");
      bytes.push_back(static_cast<std::uint8_t>(byte));
      if (comma == std::u16string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return bytes;
  }

  RegistryFile& file_;
  std::string source_;
  std::size_t line_ = 0;
  bool eight_bit_ = false;
  RegistryFileKey* current_ = nullptr;
};

RegistryFile RegistryFile::Parse(std::string_view bytes, const std::string& source) {
  RegistryFile file;
  RegistryFileParser parser(file, source);
  parser.Parse(bytes);
  return file;
}

RegistryFile RegistryFile::Load(const std::string& path) {
  std::error_code error;
  const std::filesystem::path fs_path(path);
  const auto status = std::filesystem::status(fs_path, error);
  if (status.type() == std::filesystem::file_type::not_found) return RegistryFile{};
  if (error) throw RegistryFileError(path + ": cannot be read: " + error.message());
  if (std::filesystem::is_directory(status))
    throw RegistryFileError(path + ": is a directory, not a registry file");

  std::ifstream in(fs_path, std::ios::binary);
  if (!in) throw RegistryFileError(path + ": cannot be opened: " + std::strerror(errno));
  std::string bytes;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxFileSize)
      throw RegistryFileError(path + ": larger than " + std::to_string(kMaxFileSize) +
                              " bytes; that is no registry file this program writes or needs");
  }
  if (in.bad()) throw RegistryFileError(path + ": read error: " + std::strerror(errno));
  return Parse(bytes, path);
}

const RegistryFileKey* RegistryFile::FindKey(RootKey root, std::u16string_view path) const {
  // A root key exists even when the file says nothing about it.
  static const RegistryFileKey kEmptyRoot;
  const auto found = roots_.find(root);
  const RegistryFileKey* key = found == roots_.end() ? &kEmptyRoot : found->second.get();
  for (std::u16string_view part : SplitPath(path)) {
    const auto child = key->subkeys.find(FoldRegistryName(part));
    if (child == key->subkeys.end()) return nullptr;
    key = child->second.get();
  }
  return key;
}

}  // namespace sys
