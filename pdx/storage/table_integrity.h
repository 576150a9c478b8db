#pragma once

#include <string>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/storage/env.h"
#include "pdx/storage/table_family.h"

namespace pdx {

// Whether a change can be sure it reads the whole table: the header's record count, the blocks
// of the file, the block chain, the free list, the primary index and the blob file all agree.
// Returns what disagrees, one line each, naming the file; empty when the table is whole.
// A change refuses a table with any finding; readers may go on and warn.
std::vector<std::string> FindIncompleteness(Env& env, RandomAccessFile& db, const TableHeader& h,
                                            const TableFamily& family);

// Throws Error kCorrupt naming the table and every finding, when there are any.
void RequireComplete(Env& env, RandomAccessFile& db, const TableHeader& h,
                     const TableFamily& family);

}  // namespace pdx
