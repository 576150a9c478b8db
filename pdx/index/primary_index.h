#pragma once

#include <cstdint>
#include <functional>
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
// The header a change of `db` writes its .PX from: a new one, keeping the raw bytes, block size,
// name and counts of `old` (the .PX as it was) when there is one.
TableHeader PrimaryIndexTemplate(const TableHeader& db, const std::string& px_name,
                                 const TableHeader* old);
// The bytes WriteIndexFile writes.
std::vector<std::uint8_t> IndexFileBytes(const TableHeader& tmpl,
                                         const std::vector<IndexEntry>& level1);
// The block size (KB) WriteIndexFile gives an index of `tmpl`'s key.
int IndexBlockKb(const TableHeader& tmpl);

// Level-1 entries of an index file, read from the root down (never along the chain).
std::vector<IndexEntry> ReadIndexLeaves(RandomAccessFile& file, const TableHeader& h,
                                        const std::string& path);

// What an index tells of the chain of its data file without reading level 1 whole: how many
// data blocks it lists, and the first and last of them.
struct IndexShape {
  int leaves = 0;
  int first = 0;
  int last = 0;
};
// Reads every block above level 1 and the first and last level-1 blocks, and the record count
// of the others. Throws kCorrupt naming `path` when the tree loops or a block is unreadable.
IndexShape ReadIndexShape(RandomAccessFile& file, const TableHeader& h, const std::string& path);

// One block on the way from the root to a level-1 entry: its entries and the one taken.
struct IndexStep {
  int block = 0;
  int pick = 0;
  std::vector<IndexEntry> entries;
};
// The way from the root to the level-1 entry of the data block where `key` belongs: on each
// level the greatest key not above it in `order` (the table's key order), or the first entry when
// every key is greater. Checks the blocks it passes (keys ascending, each entry's key and count
// those of the block below it) and throws kCorrupt naming `path` when they disagree.
std::vector<IndexStep> FindIndexPath(RandomAccessFile& file, const TableHeader& h,
                                     const std::vector<std::uint8_t>& key, const std::string& path,
                                     const KeyOrder& order);
// <0, 0 or >0 over two keys of an index.
using KeyCompare = std::function<int(const std::uint8_t*, const std::uint8_t*)>;
// The same in any order of the keys (a .Y under its index's order).
std::vector<IndexStep> FindIndexPath(RandomAccessFile& file, const TableHeader& h,
                                     const std::vector<std::uint8_t>& key, const std::string& path,
                                     const KeyCompare& compare);
// Puts `entries` into the raw bytes of an index block (links kept; bytes after them kept).
void PutIndexEntries(std::vector<std::uint8_t>& block, const TableHeader& h,
                     const std::vector<IndexEntry>& entries);

// The data block that may hold `key` (greatest entry key <= key on each level); 0 when the index
// is empty or every key is greater.
int FindIndexBlock(RandomAccessFile& file, const TableHeader& h,
                   const std::vector<std::uint8_t>& key, const std::string& path);
// The same in the order of a table's key (a .PX under its table's sort order).
int FindIndexBlock(RandomAccessFile& file, const TableHeader& h,
                   const std::vector<std::uint8_t>& key, const std::string& path,
                   const KeyOrder& order);

}  // namespace pdx
