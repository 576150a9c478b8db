#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pdx {

// When a write of a change in place reaches its file, relative to that file's other writes, so
// that a reader that knows nothing of the rollback journal finds the old records or the new ones
// at every cut (FORMAT.md, "Changes in place"). Such a reader walks the .DB's chain from the
// header's first block and takes as many records as the header counts.
// Each step is flushed before the next is written. The gaps between the steps leave room for a
// block that is written by way of a copy (in_place_rows.cpp): the copy, the link to it, the block
// in place, then the link back at the block's own step.
enum WriteStep : int {
  kStepUnseen = 0,  // bytes no reader reaches yet: a block not linked in, a record past the count
  kStepBeforeCount = 4,  // blocks changed while the header still holds the old count
  kStepCount = 8,        // the header
  kStepAfterCount = 12,  // blocks changed once the header holds the new count
  kStepCleanup = 16,     // what no reader reaches any more: freed blocks, a stand-in taken back
};

// A file system writes a file back a page at a time, and a kill cuts a write only between pages.
constexpr std::uint64_t kPageSize = 4096;

struct StagedWrite {
  std::string file;  // base name
  int step = 0;
  std::uint64_t offset = 0;
  const std::vector<std::uint8_t>* bytes = nullptr;
};

// Files go in the order a reader needs them: .MB blobs before the records that point at them,
// the .DB before its .PX, the table before its secondary indexes; each file by step, then offset.
void SortWrites(std::vector<StagedWrite>& writes);

}  // namespace pdx
