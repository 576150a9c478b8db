#pragma once

#include <memory>
#include <string>

#include "pdx/format/header.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/index/secondary_records.h"
#include "pdx/storage/env.h"

namespace pdx {

// An index through a change that moves records between blocks but changes no value it holds
// nor their order in the table (a field added at the end): its entries keep their order and
// only what points at the blocks changes (Blk Num, and Tup Offset in an unkeyed table), so no
// sort is needed. The records are those a rebuild that keeps the index's order
// (SecondaryIndexStream with the index as previous) writes, byte for byte, and null is
// returned wherever that could differ: the index does not hold exactly the table's records
// (compared as a multiset by two 64-bit hashes of each entry, as the rebuild compares their
// bytes), two neighbours are not in strictly ascending order as we compare them (or, unkeyed,
// their order is one no published rule settles), a unique index holds a value twice, a
// case-insensitive index holds a capital we do not know, the keyed table's records are not in
// strictly ascending key order (the new block of an entry is found by its key, as a search of
// the primary index finds it), or a file cannot be read. Null costs a read of both files.
//
// `found` is the index as it stands over the table before the change (header `old_db`); the
// caller has checked that its records keep their layout in the new table (`new_db`, at
// `new_db_path`). `table` names the table in messages.
std::unique_ptr<SecondaryRecords> FollowMovedRecords(Env& env, const FoundSecondaryIndex& found,
                                                     const TableHeader& old_db,
                                                     const std::string& new_db_path,
                                                     const TableHeader& new_db,
                                                     const std::string& table);

// FollowMovedRecords fed the new table's blocks by the rewrite that writes them, so that the
// new .DB is not read again: each block in chain order, its records in the new layout.
class MovedRecordsFollower {
 public:
  MovedRecordsFollower(Env& env, const FoundSecondaryIndex& found, const TableHeader& old_db,
                       const TableHeader& new_db, std::string table);
  MovedRecordsFollower(const MovedRecordsFollower&) = delete;
  MovedRecordsFollower& operator=(const MovedRecordsFollower&) = delete;
  ~MovedRecordsFollower();
  // False once the index is known not to follow (then Finish returns null).
  bool Following() const { return state_ != nullptr; }
  void AddBlock(int number, const std::uint8_t* records, int count);
  std::uint64_t records_added() const { return added_; }
  // The index over the table of every block added, or null as FollowMovedRecords.
  std::unique_ptr<SecondaryRecords> Finish();

 private:
  struct State;
  void AddRecords(int number, const std::uint8_t* records, int count);
  Env& env_;
  FoundSecondaryIndex found_;
  TableHeader new_db_;
  std::string table_;
  std::unique_ptr<State> state_;
  std::uint64_t added_ = 0;
};

// Whether the change from `old_db` to `new_db` only added fields after the old ones, keeping
// every record and its bytes: what FollowMovedRecords can serve.
bool OnlyFieldsAdded(const TableHeader& old_db, const TableHeader& new_db);

}  // namespace pdx
