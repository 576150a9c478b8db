#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/journal/rollback_journal.h"
#include "pdx/storage/env.h"
#include "pdx/storage/in_place_rows.h"

namespace pdx {

// The secondary indexes of a keyed table kept right through a single-record change made in place
// (see FORMAT.md, "Keeping them right"): each .X gains or loses the record's entry where it
// belongs and its .Y follows, block by block as the .DB and its .PX do, in the same journalled
// change. Whatever it cannot do that way it leaves to the rewrite, which rebuilds every index:
// an index that is not maintained or not up to date, a place whose order is not certain, a unique
// value that would stand twice (the rewrite names it), an index it finds damaged.
class SecondaryIndexesInPlace {
 public:
  // Null when the table has an index that cannot be kept in place (or a file beside it that is
  // no index of it, which the rewrite refuses). Reads the index headers only.
  static std::unique_ptr<SecondaryIndexesInPlace> Open(Env& env, const std::string& db_path,
                                                       const TableHeader& db);
  explicit SecondaryIndexesInPlace(Env& env);
  ~SecondaryIndexesInPlace();

  // Adds to `change` the entries of the new .DB record `record`, which lands in block `block`;
  // `db` is the table's header after the change.
  InPlaceResult PlanInsert(const std::vector<std::uint8_t>& record, int block,
                           const TableHeader& db, InPlaceChange& change);
  // Adds to `change` the removal of the entries of the .DB record `record`.
  InPlaceResult PlanDelete(const std::vector<std::uint8_t>& record, const TableHeader& db,
                           InPlaceChange& change);

 private:
  struct Index;
  InPlaceResult Plan(const std::vector<std::uint8_t>& record, int block, bool insert,
                     const TableHeader& db, InPlaceChange& change);

  Env& env_;
  std::vector<std::unique_ptr<Index>> indexes_;
};

}  // namespace pdx
