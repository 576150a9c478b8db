#include "pdx/secondary_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pdx/byte_order.h"
#include "pdx/error.h"

namespace pdx {
namespace {

std::vector<TreeEntry> Entries(int n) {
  std::vector<TreeEntry> entries;
  for (int i = 0; i < n; ++i) {
    TreeEntry e;
    e.key = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
             static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    e.block = static_cast<std::uint16_t>(i + 1);
    e.count = 3;
    entries.push_back(e);
  }
  return entries;
}

std::vector<TreeEntry> Walk(const TreeBlocks& tree, int key_size, int block_size) {
  std::vector<TreeEntry> seen;
  WalkTree([&](int n) { return tree.blocks[static_cast<std::size_t>(n - 1)]; },
           static_cast<int>(tree.blocks.size()), tree.root, tree.levels, key_size, block_size,
           "test.Y01", [&](const TreeEntry& e) { seen.push_back(e); });
  return seen;
}

TEST(SecondaryTree, BuildsLevelsUntilOneRootAndWalksBackInOrder) {
  // 2 KB blocks of 10-byte entries hold 204; the engine leaves one free: 203 per block.
  for (int n : {1, 203, 204, 1000, 50000}) {
    SCOPED_TRACE(n);
    const std::vector<TreeEntry> entries = Entries(n);
    const TreeBlocks tree = BuildTree(entries, 4, 2048);
    EXPECT_EQ(tree.root, 1);
    const int leaves = (n + 202) / 203;
    EXPECT_EQ(tree.levels, n <= 203 ? 1 : (leaves <= 203 ? 2 : 3));
    const std::vector<TreeEntry> seen = Walk(tree, 4, 2048);
    ASSERT_EQ(seen.size(), entries.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i].key, entries[i].key);
      ASSERT_EQ(seen[i].block, entries[i].block);
    }
    // The root's counts add up to every record below it.
    const auto& root = tree.blocks[0];
    const int root_entries = static_cast<std::int16_t>(GetLe16(root.data() + 4)) / 10 + 1;
    int total = 0;
    for (int e = 0; e < root_entries; ++e) total += GetShortField(root.data() + 6 + e * 10 + 6);
    EXPECT_EQ(total, (3 * n) & 0xFFFF);
  }
  const TreeBlocks empty = BuildTree({}, 4, 2048);
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_EQ(empty.levels, 0);
}

TEST(SecondaryTree, SingleBlockMatchesTheEngineWrittenSample) {
  std::ifstream in(VELDA_SAMPLES_DIR "/db/CUSTOMER.Y06", std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(file.size(), 4096u);
  const std::vector<std::uint8_t> sample(file.begin() + 2048, file.end());
  TreeEntry only;
  only.key.assign(sample.begin() + 6, sample.begin() + 6 + 19);  // 'Aptos', CustNo 12
  only.block = 1;
  only.count = 20;
  const TreeBlocks tree = BuildTree({only}, 19, 2048);
  ASSERT_EQ(tree.blocks.size(), 1u);
  EXPECT_EQ(tree.blocks[0], sample);
}

TEST(SecondaryTree, RefusesTreesThatLoopOrPointOutside) {
  TreeBlocks tree = BuildTree(Entries(1000), 4, 2048);
  // Point the root's first entry at the root itself.
  PutShortField(tree.blocks[0].data() + 6 + 4, 1);
  EXPECT_THROW(Walk(tree, 4, 2048), Error);
  tree = BuildTree(Entries(1000), 4, 2048);
  PutShortField(tree.blocks[0].data() + 6 + 4, 99);
  EXPECT_THROW(Walk(tree, 4, 2048), Error);
}

}  // namespace
}  // namespace pdx
