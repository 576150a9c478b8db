#include "db/table_name.h"

#include "sys/text.h"

namespace db {

std::optional<std::string> TableNameProblem(std::u16string_view name) {
  const std::string shown = "table name \"" + sys::ToUtf8(name) + "\"";
  if (name.empty()) return "the table name is empty";
  for (char16_t c : name) {
    if (c == u'/' || c == u'\\') {
      return shown + " holds a path separator: tables are named within the database directory";
    }
    if (c == u':') return shown + " names a drive: tables are named within the database directory";
    if (c < 0x20 || c == 0x7F) return shown + " holds a control character";
  }
  if (name.find(u"..") != std::u16string_view::npos) {
    return shown + " holds \"..\": tables are named within the database directory";
  }
  if (name == u".") return shown + " is not a file name";
  return std::nullopt;
}

}  // namespace db
