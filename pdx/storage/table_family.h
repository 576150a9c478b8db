#pragma once

#include <string>

#include "pdx/storage/env.h"

namespace pdx {

// The files of one table family, found without regard to letter case.
struct TableFamily {
  std::string db;  // the .DB as on disk
  std::string dir;
  std::string stem;  // the name without extension, as on disk

  static TableFamily Find(Env& env, const std::string& db_path);
  // The companion with extension `ext` (e.g. "PX", "MB") as on disk; empty when missing.
  std::string Companion(Env& env, const std::string& ext) const;
  // Where a new companion goes: the existing file, or one named in the .DB's letter case.
  std::string CompanionPath(Env& env, const std::string& ext) const;
};

}  // namespace pdx
