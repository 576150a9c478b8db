#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace db {

// An ordered list of text lines; NAME=VALUE entries are looked up with Values().
class TStringList {
 public:
  void Clear() { lines_.clear(); }
  void Add(std::u16string line) { lines_.push_back(std::move(line)); }
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::u16string& operator[](int i) const { return lines_.at(static_cast<std::size_t>(i)); }
  const std::vector<std::u16string>& Lines() const { return lines_; }
  // The text after "=" of the first entry whose name is `name`, letter case ignored; "" if none.
  std::u16string Values(std::u16string_view name) const;
  // The lines joined by line breaks.
  std::u16string Text() const;

 private:
  std::vector<std::u16string> lines_;
};

}  // namespace db
