#pragma once

#include <string>

// One start of the update program on a database, set up as an installed product would be: the
// alias VELDA13 and the registry value "Database" name `database_dir`. Whatever the program shows
// (dialogs, the exception display) is read and confirmed, and a window left open after an error is
// closed, as a user would.
struct ProgramRun {
  int exit_code = -1;
  std::string messages;  // every text shown, UTF-8, in order; empty when nothing was shown
};

// `work_dir` is an existing directory for the run's own files (registry file, output, the
// per-user data folder).
ProgramRun RunUpdateProgram(const std::string& database_dir, const std::string& work_dir);
