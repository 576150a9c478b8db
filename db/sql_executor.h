#pragma once

#include <memory>
#include <string_view>

#include "db/sql_result.h"
#include "db/sql_statement.h"

namespace db {

// Runs a SELECT on the tables of `directory`.
std::unique_ptr<SqlResult> ExecuteSelect(std::u16string_view directory,
                                         const SelectStatement& select);

// Runs a statement that yields no result: the change it describes is made (atomically, by the
// engine) when the call returns. A SELECT is run and its result dropped.
void ExecuteStatement(std::u16string_view directory, const SqlStatement& statement);

}  // namespace db
