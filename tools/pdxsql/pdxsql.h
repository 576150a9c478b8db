#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The SQL shell: `pdxsql [--csv] DIR-OR-ALIAS [STATEMENT ...]`. Runs each statement in turn, or,
// without statements, one per line of `in` (empty lines and lines starting with "--" are
// skipped). A SELECT prints its rows as a table, or with --csv as CSV. Lines starting with "." are
// the shell's own commands: .tables, .schema [TABLE], .help (and .quit). Returns the exit status:
// 0 when every statement ran, 1 after the first failing one (its error, with its line number,
// goes to `err`), 2 for a wrong command line; --help prints the usage and returns 0. Text is UTF-8.
//
// `interactive` (standard input is a terminal): a prompt before each line, and an error is shown
// and the shell goes on.
int RunPdxsql(const std::vector<std::u16string>& args, std::istream& in, std::ostream& out,
              std::ostream& err, bool interactive);
inline int RunPdxsql(const std::vector<std::u16string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  return RunPdxsql(args, in, out, err, false);
}
