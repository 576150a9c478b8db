#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/index/primary_index.h"
#include "pdx/storage/env.h"

namespace pdx {

// Writes a .DB in one go: header, then blocks filled to capacity in chain order (block n links
// to n+1), as the engine builds a table it restructures. The record count must be known first.
class FilledDbWriter {
 public:
  // `h` supplies everything but the block bookkeeping, which is set here.
  FilledDbWriter(WritableFile& out, TableHeader h, std::uint32_t record_count, int key_width);
  // The size of the file the writer makes of `h` and `record_count` records.
  static std::uint64_t FileSize(TableHeader h, std::uint32_t record_count);
  void Add(const std::uint8_t* record) { Add(record, 1, h_.record_size); }
  // `count` records of `size` bytes each, side by side; a shorter record than the table's is
  // padded with zeros (an old record that gains a NULL field at the end).
  void Add(const std::uint8_t* records, int count, int size);
  // `each` is shown every block as it is finished: its number, records and record count.
  using BlockWatch = std::function<void(int block, const std::uint8_t* records, int count)>;
  void WatchBlocks(BlockWatch each) { watch_ = std::move(each); }
  // Writes what is still held and returns the level-1 primary-index entries, one per block.
  // The file is on its way to disk then (WritableFile::StartWriteback); its Sync is the caller's.
  std::vector<IndexEntry> Finish();

 private:
  void StartBlock(const std::uint8_t* record);
  void EndBlock();
  void WritePending();
  WritableFile& out_;
  TableHeader h_;
  std::uint32_t expected_;
  std::uint32_t written_ = 0;
  int key_width_;
  int per_block_;
  int blocks_;
  int current_ = 0;  // block number being filled
  int in_block_ = 0;
  std::size_t block_at_ = 0;  // where the block being filled starts in pending_
  // Blocks not yet written, the one being filled last: few large writes, not many small. Every
  // byte of a block is set as it is filled, so the buffer is reused as it is.
  std::vector<std::uint8_t> pending_;
  std::size_t used_ = 0;      // bytes of pending_ in use
  std::size_t unsynced_ = 0;  // bytes written since the last writeback hint
  std::vector<IndexEntry> entries_;
  BlockWatch watch_;
};

// A .DB rewritten from an existing one with some blocks changed: every block keeps its place,
// so an insert or delete touches only the blocks it must, as the engine's own changes do.
struct BlockPlan {
  std::vector<int> chain;      // data blocks in chain order
  std::vector<int> free_list;  // free blocks, head first
  // Fills in the new records of a changed block and returns true; false keeps the block's own.
  std::function<bool(int block, std::vector<std::uint8_t>& records)> content;
  int file_blocks = 0;
};
// Streams `src` into `out` following `plan`; header bookkeeping is set from the plan. Returns
// the level-1 primary-index entries (first `key_width` bytes of each chain block's first record).
std::vector<IndexEntry> WritePlannedDb(RandomAccessFile& src, const TableHeader& src_header,
                                       TableHeader h, const BlockPlan& plan, int key_width,
                                       WritableFile& out, const std::string& path);

// A block of the old chain as a walk down it found it.
struct KnownBlock {
  int next = 0;
  int prev = 0;
  int count = 0;
  std::vector<std::uint8_t> first_key;  // `key_width` bytes of its first record
};
// What WritePlannedDb would change in `src`, without reading the chain blocks `known` shows the
// plan leaves as they are: the header and each block whose bytes differ go to `write`, in file
// order. Returns the same index entries. Returns nothing, with nothing written, when the file's
// size, its header's size or a chain block is not what the plan keeps or `known` holds; and
// with part of it written and `full` set, when more than `limit` bytes differ.
std::optional<std::vector<IndexEntry>> WritePlannedChanges(
    RandomAccessFile& src, const TableHeader& src_header, TableHeader h, const BlockPlan& plan,
    const std::map<int, KnownBlock>& known, int key_width, std::size_t limit, bool& full,
    const std::function<void(std::uint64_t offset, std::vector<std::uint8_t> bytes)>& write,
    const std::string& path);

}  // namespace pdx
