#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/index/index_def.h"
#include "pdx/index/secondary_follow.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/storage/env.h"

namespace pdx {

// The seam between table changes and secondary indexes (.Xnn/.Ynn, .XGn/.YGn). Every change
// path calls these, in this order: CheckSecondaryIndexes before it writes anything, then
// RebuildSecondaryIndexes once the complete new .DB exists under its temporary name.

// Throws (naming the table) when the family has secondary indexes this engine cannot keep
// right through a change. Writes nothing.
void CheckSecondaryIndexes(Env& env, const std::string& db_path);

// What the secondary indexes learn of a rewrite that only adds fields as it writes the new .DB,
// so that RebuildSecondaryIndexes need not read that file again: each block in chain order,
// its records in the new layout. Never throws; what it cannot follow is rebuilt as without it.
class RewriteFollowers {
 public:
  RewriteFollowers(Env& env, const std::string& db_path, const TableHeader& new_db);
  RewriteFollowers(const RewriteFollowers&) = delete;
  RewriteFollowers& operator=(const RewriteFollowers&) = delete;
  ~RewriteFollowers();
  void AddBlock(int number, const std::uint8_t* records, int count);
  // Ends the feeding: each index's records are worked out now, while the disk is still busy
  // with the new .DB, rather than after it is flushed.
  void Finish();
  // What Finish worked out for the index in `x_path`, if it saw `records` records; null where
  // it could not follow (the index is then rebuilt as without it).
  std::unique_ptr<SecondaryRecords> Take(const std::string& x_path, std::uint64_t records);

 private:
  struct Follower {
    std::string x_path;
    std::unique_ptr<MovedRecordsFollower> follower;
    std::unique_ptr<SecondaryRecords> records;
  };
  std::vector<Follower> followers_;
};

// Writes every secondary index of the family anew over `new_db_path` (the new .DB, not yet
// switched in) under temporary names and adds them to `change`. Throws, before the switch,
// Error kKeyViolation when a unique index would hold a value twice and kUnsupported when the
// order of the new records cannot be known (see FORMAT.md). `followers` are those the rewrite
// of `new_db_path` fed, if any.
void RebuildSecondaryIndexes(Env& env, const std::string& db_path, const std::string& new_db_path,
                             PendingSwitch& change, RewriteFollowers* followers = nullptr);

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
