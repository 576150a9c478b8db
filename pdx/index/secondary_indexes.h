#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pdx/index/index_def.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/storage/env.h"

namespace pdx {

// The seam between table changes and secondary indexes (.Xnn/.Ynn, .XGn/.YGn). Every change
// path calls these, in this order: CheckSecondaryIndexes before it writes anything, then
// RebuildSecondaryIndexes once the complete new .DB exists under its temporary name.

// Throws (naming the table) when the family has secondary indexes this engine cannot keep
// right through a change. Writes nothing.
void CheckSecondaryIndexes(Env& env, const std::string& db_path);

// Writes every secondary index of the family anew over `new_db_path` (the new .DB, not yet
// switched in) under temporary names and adds them to `change`. Throws, before the switch,
// Error kKeyViolation when a unique index would hold a value twice and kUnsupported when the
// order of the new records cannot be known (see FORMAT.md).
void RebuildSecondaryIndexes(Env& env, const std::string& db_path, const std::string& new_db_path,
                             PendingSwitch& change);

// The secondary indexes of the family, as the engine lists them. Files that are no index of
// this table are left out.
std::vector<IndexDef> ListSecondaryIndexes(Env& env, const std::string& db_path);

// Index files beside the table that are no index of it (left from another table of that name,
// or damaged): one message each, naming the file. Reading ignores them; a change refuses
// (CheckSecondaryIndexes) and never removes them.
std::vector<std::string> StraySecondaryIndexes(Env& env, const std::string& db_path);

// Builds a new secondary index over the current .DB into `change`.
void CreateSecondaryIndex(Env& env, const std::string& db_path, const SecondaryIndexSpec& spec,
                          PendingSwitch& change);

// Adds the removal of the named secondary index to `change`; false when there is none.
bool DropSecondaryIndex(Env& env, const std::string& db_path, std::string_view name,
                        PendingSwitch& change);

}  // namespace pdx
