#include "db/string_list.h"

namespace db {

namespace {

char16_t Fold(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)
             ? static_cast<char16_t>(c - 0x20)
             : c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::u16string TStringList::Values(std::u16string_view name) const {
  for (const std::u16string& line : lines_) {
    const std::size_t equals = line.find(u'=');
    if (equals != std::u16string::npos &&
        SameName(std::u16string_view(line).substr(0, equals), name))
      return line.substr(equals + 1);
  }
  return {};
}

std::u16string TStringList::Text() const {
  std::u16string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) text += u'\n';
    text += lines_[i];
  }
  return text;
}

}  // namespace db
