#pragma once

#include <string>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

// What checking one index of a table found.
struct IndexCheck {
  std::string index;  // "primary index" or "secondary index 'name'"
  std::string file;
  bool ok = true;
  std::vector<std::string> notes;  // what disagrees (or, when ok, what could not be checked)
};

// Checks every index of the table `db_path` against its data: the .PX against the chain of
// blocks, each .Xnn/.XGn record for record (values and block hints) against the records the
// table holds, each .Ynn/.YGn against the blocks of its .X. A non-maintained index that is out
// of date is noted, not failed: the engine rebuilds such an index when it uses it.
std::vector<IndexCheck> CheckIndexes(Env& env, const std::string& db_path);

}  // namespace pdx
