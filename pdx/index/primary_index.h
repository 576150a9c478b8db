#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/storage/env.h"

namespace pdx {

class KeyOrder;

// One entry of a PX-style B-tree: a key and the block it leads to with the records below it.
struct IndexEntry {
  std::vector<std::uint8_t> key;
  int block = 0;
  int count = 0;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// Writes a complete PX-style index file (fileType `type`: .PX or .Ynn/.YGn) over a data file
// whose level-1 entries (one per data block, in chain order) are given. `tmpl` is the header to
// start from: an existing index's header, or one from NewIndexHeader. The root goes in block 1,
// each level after the one above it; blocks hold capacity - 1 entries, as the engine builds them.
void WriteIndexFile(WritableFile& out, TableHeader tmpl, const std::vector<IndexEntry>& level1);

// A header for a new .PX over `db` (key fields from the table), sync byte = db.change_count.
TableHeader NewPrimaryIndexHeader(const TableHeader& db, const std::string& px_name);

// Level-1 entries of an index file, read from the root down (never along the chain).
std::vector<IndexEntry> ReadIndexLeaves(RandomAccessFile& file, const TableHeader& h,
                                        const std::string& path);

// The data block that may hold `key` (greatest entry key <= key on each level); 0 when the index
// is empty or every key is greater.
int FindIndexBlock(RandomAccessFile& file, const TableHeader& h,
                   const std::vector<std::uint8_t>& key, const std::string& path);
// The same in the order of a table's key (a .PX under its table's sort order).
int FindIndexBlock(RandomAccessFile& file, const TableHeader& h,
                   const std::vector<std::uint8_t>& key, const std::string& path,
                   const KeyOrder& order);

}  // namespace pdx
