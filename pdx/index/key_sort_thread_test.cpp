#include "pdx/index/key_sort_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pdx/error.h"
#include "pdx/index/binary_key_sort.h"
#include "pdx/index/sort_test_support.h"
#include "pdx/test_support.h"
#include "tests/support/fault_env.h"

namespace pdx {
namespace {

using testing::ReadOrder;
using testing::ScratchFiles;
using testing::TempDir;
using Keys = std::vector<std::vector<std::uint8_t>>;

// Keys that share a start longer than the eight bytes a run sorts by first, that differ only
// past those eight, that hold 0x00 and 0xFF, that are starts of one another, and that repeat.
Keys MixedKeys(int count) {
  std::mt19937 random(5);
  const std::vector<std::uint8_t> stem = {'n', 'a', 'a', 'm', ' ', 0x00, 0xFF, 0x10, 0x00, 0xFF};
  const std::uint8_t bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  Keys keys;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> k(stem.begin(), stem.begin() + 4 + random() % 7);
    if (random() % 3 == 0) k.insert(k.end(), 9, 0x41);  // ties in the first eight bytes after
    const int tail = static_cast<int>(random() % 6);
    for (int t = 0; t < tail; ++t) k.push_back(bytes[random() % 5]);
    keys.push_back(k);
  }
  return keys;
}

std::vector<std::uint32_t> StableOrder(const Keys& keys) {
  std::vector<std::uint32_t> order(keys.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::lexicographical_compare(keys[a].begin(), keys[a].end(), keys[b].begin(),
                                        keys[b].end());
  });
  return order;
}

// Feeds `keys` through a KeySortThread in pieces of `per_piece` key numbers, each tagged with
// its piece's number; the thread checks the tags come in order.
void SortOnThread(BinaryKeySorter& sorter, const Keys& keys, std::size_t per_piece) {
  int expected_tag = 0;
  KeySortThread thread(sorter, [&](int tag, const std::uint8_t* bytes, std::size_t size) {
    if (tag != expected_tag++) throw Error(Error::Kind::kCorrupt, "pieces out of order");
    for (std::size_t at = 0; at < size; at += 4) {
      std::uint32_t i;
      std::memcpy(&i, bytes + at, 4);
      thread.Add(keys[i].data(), keys[i].size(), bytes + at);
    }
  });
  std::vector<std::uint32_t> numbers(keys.size());
  for (std::uint32_t i = 0; i < numbers.size(); ++i) numbers[i] = i;
  for (std::size_t i = 0; i < numbers.size(); i += per_piece) {
    const std::size_t n = std::min(per_piece, numbers.size() - i);
    thread.Put(static_cast<int>(i / per_piece), reinterpret_cast<const std::uint8_t*>(&numbers[i]),
               n * 4);
  }
  thread.Finish();
  sorter.Finish();
}

// In memory, in a few runs, and in so many runs that they merge in rounds: the order of a stable
// memcmp sort, whether entries are added here or made and sorted on the thread.
TEST(KeySortThread, SortsAsAStableMemcmpSortInMemoryInRunsAndInRounds) {
  TempDir dir;
  const Keys keys = MixedKeys(5000);
  const std::vector<std::uint32_t> expected = StableOrder(keys);
  for (std::size_t run_bytes : {std::size_t{1} << 20, std::size_t{60000}, std::size_t{5000}}) {
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(std::to_string(run_bytes) + (threaded ? " on the thread" : " here"));
      {
        BinaryKeySorter sorter({&Env::Default(), dir.File("K.DB")}, 4, run_bytes);
        if (threaded) {
          SortOnThread(sorter, keys, 37);
        } else {
          for (std::uint32_t i = 0; i < keys.size(); ++i)
            sorter.Add(keys[i].data(), keys[i].size(), reinterpret_cast<const std::uint8_t*>(&i));
          sorter.Finish();
        }
        EXPECT_EQ(sorter.size(), keys.size());
        EXPECT_EQ(sorter.spilled(), run_bytes < (std::size_t{1} << 20));
        EXPECT_EQ(ReadOrder(sorter), expected);
        EXPECT_EQ(ReadOrder(sorter), expected) << "read again";
      }
      EXPECT_TRUE(ScratchFiles(dir.path()).empty());
    }
  }
}

// An error of the thread comes back as it was thrown, from a later Put or from Finish; a file
// operation that fails on the caller's side comes back from where it ran. Either way the runs
// written so far go with the sorter.
TEST(KeySortThread, ErrorsComeBackAndLeaveNoScratch) {
  TempDir dir;
  const Keys keys = MixedKeys(3000);
  auto run = [&](Env& env, int failing_piece) {
    BinaryKeySorter sorter({&env, dir.File("K.DB")}, 4, 5000);
    KeySortThread thread(sorter, [&](int tag, const std::uint8_t* bytes, std::size_t size) {
      if (tag == failing_piece)
        throw Error(Error::Kind::kCorrupt, "piece " + std::to_string(tag) + " is bad");
      for (std::size_t at = 0; at < size; at += 4) {
        std::uint32_t i;
        std::memcpy(&i, bytes + at, 4);
        thread.Add(keys[i].data(), keys[i].size(), bytes + at);
      }
    });
    for (std::uint32_t i = 0; i < keys.size(); ++i)
      thread.Put(static_cast<int>(i), reinterpret_cast<const std::uint8_t*>(&i), 4);
    thread.Finish();
    sorter.Finish();
  };
  for (int failing : {0, 1500, 2999}) {
    SCOPED_TRACE("bad piece " + std::to_string(failing));
    try {
      run(Env::Default(), failing);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "piece " + std::to_string(failing) + " is bad");
    }
    EXPECT_TRUE(ScratchFiles(dir.path()).empty());
  }

  test_support::FaultEnv counting(Env::Default());
  run(counting, -1);
  ASSERT_GT(counting.count(), 40);  // runs were written
  for (long at = 1; at <= counting.count(); ++at) {
    const std::string& kind = counting.kinds()[static_cast<std::size_t>(at - 1)];
    if (kind == "remove") continue;  // a scratch file left to the next open of the table
    SCOPED_TRACE(kind + " failing at operation " + std::to_string(at));
    test_support::FaultEnv failing(Env::Default(), test_support::FaultEnv::Fault::kIoError, at);
    EXPECT_THROW(run(failing, -1), Error);
    EXPECT_TRUE(ScratchFiles(dir.path()).empty());
  }
}

}  // namespace
}  // namespace pdx
