#pragma once

// The tools hold a database shared while they work on it: beside each other, never beside an
// update run, which holds it exclusively.
#include <chrono>
#include <ostream>
#include <string>

#include "pdx/database_lock.h"

namespace tools {

inline constexpr std::chrono::minutes kDatabaseWaitLimit{10};

// Holds the database in `directory` shared, waiting for an exclusive holder for up to
// kDatabaseWaitLimit; says once on `err` whom it waits for. Past the limit throws
// pdx::DatabaseBusy naming the holder.
inline pdx::DatabaseLock HoldDatabaseShared(const std::string& directory, const char* tool,
                                            std::ostream& err) {
  bool told = false;
  return pdx::DatabaseLock::Acquire(
      pdx::Env::Default(), directory, false, kDatabaseWaitLimit, [&](const std::string& holder) {
        if (told) return;
        told = true;
        err << tool << ": waiting for " << holder << " ..." << std::endl;
      });
}

}  // namespace tools
