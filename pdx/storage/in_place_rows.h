#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/journal/rollback_journal.h"
#include "pdx/storage/env.h"
#include "pdx/storage/table_family.h"

namespace pdx {

// Single-record changes planned into the live .DB and .PX (see FORMAT.md, "Atomic changes"):
// the same blocks and bytes the whole-table rewrite would write, found through the .PX and
// checked on the way, without reading the rest of the table. The caller has settled that the
// table may change at all (exclusive, not encrypted, no secondary indexes, no blob to add).
struct InPlaceTable {
  Env& env;
  const TableFamily& family;
  RandomAccessFile& db;
  const TableHeader& h;  // the .DB's header as it is
  int key_width = 0;     // 0: unkeyed
};

enum class InPlaceResult {
  kPlanned,     // `change` holds the whole change
  kNotInPlace,  // nothing planned: rewrite the table instead
  kDuplicate,   // a keyed insert whose key exists; nothing planned
  kNotFound,    // a delete that matches nothing; nothing planned
};

// `nh` is the header after the change but for its block bookkeeping, which is set here.
// Throws kCorrupt naming the file when what the change touches disagrees.
InPlaceResult PlanInsertInPlace(const InPlaceTable& t, TableHeader nh,
                                const std::vector<std::uint8_t>& record, InPlaceChange& change);
// The record of a keyed table whose key bytes are `key` and which `matches` accepts.
InPlaceResult PlanDeleteInPlace(const InPlaceTable& t, TableHeader nh,
                                const std::vector<std::uint8_t>& key,
                                const std::function<bool(const std::uint8_t*)>& matches,
                                InPlaceChange& change);

}  // namespace pdx
