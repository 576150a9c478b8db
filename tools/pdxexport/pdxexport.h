#pragma once

#include <cstdio>
#include <string>
#include <vector>

// `pdxexport [--format csv|jsonl|sql|sqlite] [--output PATH] [--dialect standard|postgresql]
// TABLE.DB|DIR ...`: every record of the tables, exactly as the engine reads them. Arguments are
// UTF-8. `out` takes the export when it goes to standard output; `err` the messages, and a
// progress line for large tables when `err_is_terminal`. Returns 0 when every table was written
// whole, 1 when one was refused or a write failed (nothing of that output is left), 2 for a
// wrong command line.
int RunPdxexport(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                 bool err_is_terminal);
