#pragma once

#include <string>
#include <vector>

#include "pdx/table.h"
#include "tools/table_export/table_writer.h"

namespace table_export {

// The table's file name without its extension, which names it in the output.
std::string TableName(const std::string& path);

// The shape of an open table, its secondary indexes' fields named as its fields are. An index
// naming a field the table lacks is left out, with a line for `dropped`.
TableShape ShapeOf(const pdx::Table& table, std::vector<std::string>& dropped);

}  // namespace table_export
