#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

// Reads a file through a window of `window` bytes once reads go forward one after the other, as
// a walk down a chain of blocks written in order does: one system call per window instead of
// one per block. Other reads go straight to the file. For a pass that nothing writes to while
// it lasts. With `skip`, a read that starts up to `skip` bytes past where the last one ended
// counts as going forward too (small reads that leave gaps, as blobs read in file order do).
class ReadAheadFile : public RandomAccessFile {
 public:
  explicit ReadAheadFile(RandomAccessFile& file, std::size_t window = 512u << 10,
                         std::size_t skip = 0)
      : file_(file), window_(window), skip_(skip) {}

  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override;
  std::uint64_t Size() override { return file_.Size(); }
  // What Read would give, without copying it out: up to `n` bytes at `offset`, fewer at the
  // end of the file. Valid until the next call.
  std::span<const std::uint8_t> View(std::uint64_t offset, std::size_t n);

 private:
  RandomAccessFile& file_;
  std::size_t window_;
  std::size_t skip_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> aside_;  // a View that goes straight to the file
  std::uint64_t start_ = 0;          // file offset of buffer_[0]
  std::uint64_t last_end_ = 0;       // where the last read ended
};

}  // namespace pdx
