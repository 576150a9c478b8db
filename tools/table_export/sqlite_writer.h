#pragma once

#include <memory>
#include <string>

#include "tools/table_export/table_writer.h"

namespace table_export {

// False in a build without the SQLite library (the Windows builds).
bool SqliteAvailable();

// A new SQLite database at `path` (which must not be in use): one table per Paradox table with
// its primary key and secondary indexes (types as SqlType gives them, but BCD kept as its exact
// decimal text, binary data as BLOB and a non-finite Money or Number as REAL infinity or the text
// 'NaN', which SQLite cannot hold as a number), each table filled in one transaction, and the
// table pdx_fields (table_name, field_name, position, paradox_type, size) naming the original
// field types. Throws where the build has no SQLite library.
std::unique_ptr<TableWriter> OpenSqliteWriter(const std::string& path);

}  // namespace table_export
