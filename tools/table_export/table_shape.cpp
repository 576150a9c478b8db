/*
 * Derives from an open table the name, fields, key and secondary indexes that the writers work
 * from, matching each index field to a field of the table.
 */
#include "tools/table_export/table_shape.h"

#include "pdx/format/code_page.h"

namespace table_export {

std::string TableName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the last extension goes: "a.b.db" gives "a.b", while a name whose only dot comes first,
  // such as ".db", stays whole.
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

TableShape ShapeOf(const pdx::Table& table, std::vector<std::string>& dropped) {
  const pdx::TableInfo& info = table.info();
  TableShape shape;
  shape.name = TableName(info.path);
  shape.fields = info.fields;
  shape.key_field_count = info.key_field_count;
  shape.record_count = info.record_count;
  // A copy, so its field names can be rewritten.
  for (pdx::IndexDef index : table.Indexes()) {
    if (index.primary) continue;
    bool known = true;
    for (auto& name : index.fields) {
      // The index files hold names in the table's code page, the fields list them in UTF-8.
      int at = table.FieldIndex(name);
      if (at < 0) at = table.FieldIndex(pdx::NameToUtf8(info.code_page, name));
      if (at < 0) {
        known = false;
        break;
      }
      // Takes the table's own spelling, so that CREATE INDEX names the column as CREATE TABLE
      // does.
      name = info.fields[static_cast<std::size_t>(at)].name;
    }
    if (known) {
      shape.indexes.push_back(std::move(index));
    } else {
      dropped.push_back(info.path + ": index " + index.name +
                        " names a field the table lacks; left out");
    }
  }
  return shape;
}

}  // namespace table_export
