#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The SQL shell: `pdxsql DIR-OR-ALIAS [STATEMENT ...]`. Runs each statement in turn, or, without
// statements, one per line of `in` (empty lines and lines starting with "--" are skipped). A
// SELECT prints its rows as a table. Returns the exit status: 0 when every statement ran, 1 after
// the first failing one (its error goes to `err`), 2 for a wrong command line. Text is UTF-8.
int RunPdxsql(const std::vector<std::u16string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);
