#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "pdx/storage/prefault.h"

namespace pdx {
namespace {

// The hint backs untouched pages without a fault each, and leaves what written pages hold as it
// was, also on the pages the range only partly covers.
TEST(PrefaultForWriting, BacksPagesAndKeepsWhatTheyHold) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = 64;
  void* mapped =
      mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(mapped);
  if (madvise(bytes + (pages - 1) * page, page, 23 /* MADV_POPULATE_WRITE */) != 0) {
    munmap(mapped, pages * page);
    GTEST_SKIP() << "a kernel without MADV_POPULATE_WRITE (Linux 5.14)";
  }
  for (std::size_t i = 0; i < 3 * page; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);

  PrefaultForWriting(bytes + page / 2, pages * page - page);  // neither end on a page boundary

  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(mapped, pages * page, resident.data()), 0);
  std::size_t backed = 0;
  for (unsigned char r : resident) backed += r & 1;
  EXPECT_EQ(backed, pages) << "each page was written, is in the range, or was backed above";
  bool kept = true;
  for (std::size_t i = 0; i < 3 * page; ++i)
    kept = kept && bytes[i] == static_cast<std::uint8_t>(i * 7 + 1);
  EXPECT_TRUE(kept);
  for (std::size_t i = 3 * page; i < pages * page; ++i) ASSERT_EQ(bytes[i], 0) << i;
  munmap(mapped, pages * page);
}

}  // namespace
}  // namespace pdx
