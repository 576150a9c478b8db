#include "pdx/storage/read_ahead_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "pdx/storage/memory_file.h"

namespace pdx {
namespace {

// A file in memory that counts the reads that reach it.
class CountingFile : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    ++reads;
    return MemoryFile::Read(offset, n, out);
  }
  int reads = 0;
};

// Reads of `n` bytes at each offset through a window of 4096 bytes that may skip 256, by Read
// and by View: every read gives the file's bytes, and both reach the file as often; returns how
// many reads reached it.
int ReadsReaching(const std::vector<std::uint64_t>& offsets, std::size_t n) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(20000);
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 7);
  int reads[2] = {0, 0};
  for (const bool view : {false, true}) {
    CountingFile file(bytes);
    ReadAheadFile ahead(file, 4096, 256);
    for (std::uint64_t at : offsets) {
      std::vector<std::uint8_t> got(n, 0xEE);
      const std::size_t want =
          at >= bytes->size() ? 0 : std::min<std::size_t>(n, bytes->size() - at);
      if (view) {
        const std::span<const std::uint8_t> seen = ahead.View(at, n);
        EXPECT_EQ(seen.size(), want) << "view at " << at;
        std::copy_n(seen.begin(), std::min(seen.size(), n), got.begin());
      } else {
        EXPECT_EQ(ahead.Read(at, n, got.data()), want) << "at " << at;
      }
      for (std::size_t i = 0; i < want; ++i)
        EXPECT_EQ(got[i], (*bytes)[at + i]) << (view ? "view " : "") << "at " << at << " + " << i;
    }
    reads[view ? 1 : 0] = file.reads;
  }
  EXPECT_EQ(reads[0], reads[1]);
  return reads[0];
}

TEST(ReadAheadFile, SmallReadsWithGapsGoingForwardShareAWindow) {
  // Blob reads in file order: a head, then data a little further on, block after block.
  std::vector<std::uint64_t> forward;
  for (std::uint64_t block = 4096; block < 16384; block += 512) {
    forward.push_back(block);
    forward.push_back(block + 100);
  }
  // The first read, then one window for each 4096 bytes.
  EXPECT_EQ(ReadsReaching(forward, 12), 4);
  // Jumps further than the skip, back and forth, go straight to the file, as before.
  EXPECT_EQ(ReadsReaching({15000, 100, 9000, 2000, 19990}, 12), 5);
  // Across the end of a window and of the file; reads that overlap the last one go straight.
  EXPECT_EQ(ReadsReaching({19000, 19100, 19995, 4090, 4095, 4100}, 12), 6);
  // A read that goes straight leaves the window to the reads after it.
  EXPECT_EQ(ReadsReaching({0, 12, 16384, 24, 36}, 12), 2);
}

}  // namespace
}  // namespace pdx
