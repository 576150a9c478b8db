#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

struct RepairOptions {
  bool dry_run = false;  // report what a repair would do, change nothing
};

// What a repair found and did. `lines` is the account the tool prints, one line each.
struct RepairReport {
  enum class Outcome { kWhole, kRepaired, kRepairedWithLoss };
  Outcome outcome = Outcome::kWhole;
  bool changed = false;  // false for a whole table and for a dry run

  std::vector<std::string> damage;  // what the checks found before the repair
  std::uint32_t header_records = 0;
  std::uint64_t records_found = 0;     // distinct records read from the blocks
  std::uint64_t records_lost = 0;      // as far as known
  std::uint64_t records_expected = 0;  // found + lost: the M of "recovered N of M"
  std::vector<std::string> lost;       // where records were lost (block numbers)
  std::vector<std::string> duplicates_dropped;
  // A dry run with records out of key order, too many to sort in memory: duplicate keys are not
  // looked for, and records_found counts them too.
  bool duplicates_unknown = false;
  std::vector<std::string> blobs_lost;
  std::vector<std::string> indexes_rebuilt;
  std::vector<std::string> indexes_lost;
  std::vector<std::string> files_set_aside;  // orphan index files moved to the kept folder
  // The damaged files, byte for byte: second names of those the repair replaces or removes,
  // where the file system has them, else copies.
  std::string kept_dir;

  std::vector<std::string> lines;

  // 0 whole or repaired with nothing lost, 2 repaired with something lost.
  int ExitStatus() const { return outcome == Outcome::kRepairedWithLoss ? 2 : 0; }
};

// Only the .DB (and the .MB for blob values) is trusted. Every block of the file is examined: a
// block whose links lie inside the file and whose record count fits the block is a data block
// (one marked free, count -1, is not), and of its records those that lie inside the file, are
// not all zeros and decode under the table's fields are recovered. Blocks are taken once each,
// along the runs of links that both neighbours confirm, so that an unkeyed table keeps its order
// where it is known; a keyed table is written in key order, a key met twice kept once. The old
// .PX, where it reads, only tells how many records a damaged block held.
//
// Repairs the table family of `db_path`: reads every record the .DB (and .MB) still holds, writes
// a new family with a fresh primary index and every secondary index rebuilt, and switches it in
// under the table's exclusive lock, keeping the damaged files in a folder beside the table.
// A whole table is left as it is. Throws pdx::Error, changing nothing in the family, when it
// cannot repair (encrypted, in use, read only, a header it cannot read).
RepairReport Repair(Env& env, const std::string& db_path, const RepairOptions& options);

}  // namespace pdx
