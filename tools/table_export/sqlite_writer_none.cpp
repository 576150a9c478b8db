// The sqlite format in a build without the SQLite library.
#include <stdexcept>

#include "tools/table_export/sqlite_writer.h"

namespace table_export {

bool SqliteAvailable() {
  return false;
}

std::unique_ptr<TableWriter> OpenSqliteWriter(const std::string&) {
  throw std::runtime_error(
      "this build has no SQLite library, so it cannot write --format sqlite; use --format sql "
      "and load the script with the sqlite3 program (sqlite3 NEW.sqlite < SCRIPT.sql)");
}

}  // namespace table_export
