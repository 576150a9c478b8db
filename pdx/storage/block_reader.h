#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/storage/env.h"
#include "pdx/storage/read_ahead_file.h"

namespace pdx {

// One data block as stored: its links and the bytes of its records.
struct Block {
  int number = 0;
  int next = 0;
  int prev = 0;
  int count = 0;                      // records in the block
  std::vector<std::uint8_t> records;  // count * record_size bytes
  const std::uint8_t* Record(int i, int record_size) const {
    return records.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(record_size);
  }
};

// Reads one block by number; checks that it lies in the file and that its record count is sane.
Block ReadBlock(RandomAccessFile& file, const TableHeader& h, int number, const std::string& path);
// The same into `into`, whose buffer is reused.
void ReadBlock(RandomAccessFile& file, const TableHeader& h, int number, const std::string& path,
               Block& into);
// The same from a window onto the file: the records are copied once, straight from it.
void ReadBlock(ReadAheadFile& file, const TableHeader& h, int number, const std::string& path,
               Block& into);

// Follows the block chain from the header's first block, one block in memory at a time. A chain
// that loops, leaves the file or points outside it is reported as corrupt.
class BlockReader {
 public:
  BlockReader(RandomAccessFile& file, const TableHeader& h, std::string path)
      : file_(file), h_(h), path_(std::move(path)), next_(h.first_block) {}
  // Through a window onto the file (a chain that lies in file order): one copy of each record.
  BlockReader(ReadAheadFile& file, const TableHeader& h, std::string path)
      : BlockReader(static_cast<RandomAccessFile&>(file), h, std::move(path)) {
    ahead_ = &file;
  }
  bool Next(Block& block);

 private:
  RandomAccessFile& file_;
  ReadAheadFile* ahead_ = nullptr;
  const TableHeader& h_;
  std::string path_;
  int next_;
  int prev_ = 0;
  int visited_ = 0;
};

}  // namespace pdx
