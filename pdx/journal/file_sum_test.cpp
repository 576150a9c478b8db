#include "pdx/journal/file_sum.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace pdx {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class Summer>
std::uint64_t OneShot(const Bytes& bytes) {
  Summer s(bytes.size());
  s.Add(bytes.data(), bytes.size());
  return s.Sum();
}

Bytes Random(std::size_t n, std::mt19937_64& rng) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// A writer appends in whatever pieces it has, empty ones too; the sum is of the bytes alone.
template <class Summer>
void ExpectCutsDoNotMatter() {
  std::mt19937_64 rng(7);
  for (std::size_t size : {0, 1, 7, 8, 31, 32, 33, 64, 95, 4099, 100000}) {
    SCOPED_TRACE(size);
    const Bytes bytes = Random(size, rng);
    const std::uint64_t whole = OneShot<Summer>(bytes);
    for (int round = 0; round < 40; ++round) {
      // Small pieces cross every stride boundary; a few large ones take the fast path.
      const std::size_t most = round % 4 == 3 ? 5000 : 40;
      Summer s(size);
      for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min<std::size_t>(rng() % (most + 1), size - at);
        s.Add(bytes.data() + at, n);
        at += n;
      }
      ASSERT_EQ(s.Sum(), whole) << "round " << round;
    }
  }
}

TEST(FileSum, AppendsCutAnyWayGiveTheOneShotSum) {
  ExpectCutsDoNotMatter<FileSummer>();
  ExpectCutsDoNotMatter<SerialFileSummer>();
}

// Every other version of a file gets another sum: a byte changed anywhere, two words swapped, a
// byte cut off or added (zeros too: the tail is padded with them).
TEST(FileSum, AnyOtherVersionOfTheFileDoesNotMatch) {
  std::mt19937_64 rng(11);
  for (std::size_t size : {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 200, 4099}) {
    SCOPED_TRACE(size);
    const Bytes bytes = Random(size, rng);
    const std::uint64_t sum = OneShot<FileSummer>(bytes);
    for (std::size_t at = 0; at < size; ++at) {
      for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
        Bytes changed = bytes;
        changed[at] ^= flip;
        ASSERT_NE(OneShot<FileSummer>(changed), sum) << "byte " << at << " xor " << int{flip};
      }
    }
    Bytes shorter(bytes.begin(), bytes.end() - 1);
    EXPECT_NE(OneShot<FileSummer>(shorter), sum) << "cut by a byte";
    for (std::uint8_t extra : {0x00, 0x01}) {
      Bytes longer = bytes;
      longer.push_back(extra);
      EXPECT_NE(OneShot<FileSummer>(longer), sum) << "one byte " << int{extra} << " longer";
    }
    // The lanes start apart and are folded in order: words trade places only at a cost.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      for (std::size_t k = i + 8; k + 8 <= std::min<std::size_t>(size, 256); k += 8) {
        Bytes swapped = bytes;
        std::swap_ranges(swapped.begin() + i, swapped.begin() + i + 8, swapped.begin() + k);
        if (swapped == bytes) continue;
        ASSERT_NE(OneShot<FileSummer>(swapped), sum) << "words at " << i << " and " << k;
      }
    }
  }
  // Files of nothing but zeros differ by their size alone.
  std::set<std::uint64_t> sums;
  for (std::size_t size = 0; size <= 2000; ++size) sums.insert(OneShot<FileSummer>(Bytes(size)));
  EXPECT_EQ(sums.size(), 2001u);
}

// Journals of version 2 left by the previous release are checked with that release's sum: these
// are the sums it wrote.
TEST(FileSum, TheSerialSumIsThePreviousReleases) {
  const std::vector<std::pair<std::size_t, std::uint64_t>> written = {
      {0, 7640891576956012809ull},    {5, 6546741582112537588ull},   {8, 4689528753977483892ull},
      {31, 12157435645810356106ull},  {32, 16886889135871501713ull}, {33, 10895516780639710906ull},
      {1000, 8976368212268647979ull},
  };
  for (const auto& [size, sum] : written) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    EXPECT_EQ(OneShot<SerialFileSummer>(bytes), sum) << size << " bytes";
  }
}

}  // namespace
}  // namespace pdx
