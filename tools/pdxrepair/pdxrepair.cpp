// pdxrepair: recovers what a damaged Paradox table still holds into a new, whole family.
#include "tools/pdxrepair/pdxrepair.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "pdx/error.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/table.h"
#include "tools/database_hold.h"
#include "tools/pdxrepair/repair.h"

namespace {

int Usage(FILE* to) {
  std::fprintf(to,
               "usage: pdxrepair [--dry-run] TABLE.DB\n"
               "Recovers every record the damage did not touch into a new table family, with\n"
               "its indexes rebuilt; the damaged files are kept in a folder beside the table.\n"
               "Exit status: 0 whole or repaired with nothing lost, 2 repaired with something\n"
               "lost, 1 not repaired (nothing changed).\n");
  return 1;
}

}  // namespace

int RunPdxrepair(const std::vector<std::string>& args) {
  pdx::RepairOptions options;
  std::string path;
  for (const std::string& a : args) {
    if (a == "--dry-run") {
      options.dry_run = true;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if ((!a.empty() && a[0] == '-') || !path.empty()) {
      return Usage(stderr);
    } else {
      path = a;
    }
  }
  if (path.empty()) return Usage(stderr);
  try {
    // A dry run changes nothing and reads under the table's own lock; a table that is not
    // there is refused as such, with no lock file left beside where it would be.
    const std::string dir = pdx::DirName(path);
    std::optional<pdx::DatabaseLock> hold;
    if (!options.dry_run && !pdx::FindFile(pdx::Env::Default(), dir, pdx::BaseName(path)).empty())
      hold.emplace(tools::HoldDatabaseShared(dir, "pdxrepair", std::cerr));
    const pdx::RepairReport report = pdx::Repair(pdx::Env::Default(), path, options);
    for (const auto& line : report.lines) std::printf("%s\n", line.c_str());
    return report.ExitStatus();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "pdxrepair: %s\n", e.what());
    std::fprintf(stderr, "pdxrepair: the table was not repaired\n");
    return 1;
  }
}
