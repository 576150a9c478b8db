#include "pdx/secondary_tree.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "pdx/byte_order.h"
#include "pdx/error.h"

namespace pdx {
namespace {

constexpr int kBlockHeader = 6;

struct LevelChunks {
  std::vector<std::vector<TreeEntry>> chunks;  // one per block, in key order
  int first_number = 0;                        // block number of chunks[0]
};

}  // namespace

TreeBlocks BuildTree(const std::vector<TreeEntry>& level1, int key_size, int block_size) {
  TreeBlocks tree;
  if (level1.empty()) return tree;
  const int entry_size = key_size + 6;
  const int per_block = (block_size - kBlockHeader) / entry_size - 1;
  if (per_block < 2) {
    throw Error(Error::Kind::kUnsupported, "index key of " + std::to_string(key_size) +
                                               " bytes is too long for blocks of " +
                                               std::to_string(block_size) + " bytes");
  }

  // Bottom up: split each level into blocks, the next level holds one entry per block.
  std::vector<LevelChunks> levels;
  std::vector<TreeEntry> current = level1;
  while (true) {
    LevelChunks level;
    for (std::size_t i = 0; i < current.size(); i += static_cast<std::size_t>(per_block)) {
      const std::size_t end = std::min(current.size(), i + static_cast<std::size_t>(per_block));
      level.chunks.emplace_back(current.begin() + static_cast<std::ptrdiff_t>(i),
                                current.begin() + static_cast<std::ptrdiff_t>(end));
    }
    levels.push_back(std::move(level));
    if (levels.back().chunks.size() == 1) break;
    std::vector<TreeEntry> parents;
    for (const auto& chunk : levels.back().chunks) {
      TreeEntry parent;
      parent.key = chunk.front().key;
      for (const TreeEntry& e : chunk) parent.count += e.count;
      parents.push_back(std::move(parent));
    }
    current = std::move(parents);
  }

  // Number the blocks top down: the root is block 1.
  int next_number = 1;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    it->first_number = next_number;
    next_number += static_cast<int>(it->chunks.size());
  }
  if (next_number - 1 > 0xFFFF) {
    throw Error(Error::Kind::kUnsupported, "index needs more than 65535 blocks");
  }

  tree.levels = static_cast<int>(levels.size());
  tree.blocks.assign(static_cast<std::size_t>(next_number - 1),
                     std::vector<std::uint8_t>(static_cast<std::size_t>(block_size), 0));
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const LevelChunks& level = levels[l];
    const int count = static_cast<int>(level.chunks.size());
    for (int c = 0; c < count; ++c) {
      const int number = level.first_number + c;
      std::vector<std::uint8_t>& block = tree.blocks[static_cast<std::size_t>(number - 1)];
      const auto& chunk = level.chunks[static_cast<std::size_t>(c)];
      PutLe16(block.data(), c + 1 < count ? static_cast<std::uint32_t>(number + 1) : 0);
      PutLe16(block.data() + 2, c > 0 ? static_cast<std::uint32_t>(number - 1) : 0);
      PutLe16(block.data() + 4,
              static_cast<std::uint32_t>((static_cast<int>(chunk.size()) - 1) * entry_size));
      std::uint8_t* out = block.data() + kBlockHeader;
      for (std::size_t e = 0; e < chunk.size(); ++e) {
        const TreeEntry& entry = chunk[e];
        std::memcpy(out, entry.key.data(), static_cast<std::size_t>(key_size));
        // Level 1 points into the .X file; higher levels at the block of the level below.
        const int child = l == 0 ? entry.block
                                 : levels[l - 1].first_number +
                                       static_cast<int>(&chunk[e] - &chunk[0]) + c * per_block;
        PutShortField(out + key_size, child);
        PutShortField(out + key_size + 2, static_cast<int>(entry.count & 0xFFFF));
        PutShortField(out + key_size + 4, 0);
        out += entry_size;
        ++tree.entries;
      }
    }
  }
  return tree;
}

void WalkTree(const std::function<std::vector<std::uint8_t>(int)>& read_block, int block_count,
              int root, int levels, int key_size, int block_size, const std::string& path,
              const std::function<void(const TreeEntry&)>& visit) {
  if (levels == 0) return;
  const int entry_size = key_size + 6;
  if (levels < 0 || levels > 16) {
    throw Error(Error::Kind::kCorrupt,
                path + ": index claims " + std::to_string(levels) + " levels");
  }
  std::set<int> seen;
  std::function<void(int, int)> walk = [&](int number, int level) {
    if (number < 1 || number > block_count || !seen.insert(number).second) {
      throw Error(Error::Kind::kCorrupt, path + ": index block " + std::to_string(number) +
                                             " is out of range or reached twice");
    }
    const std::vector<std::uint8_t> block = read_block(number);
    if (static_cast<int>(block.size()) < block_size) {
      throw Error(Error::Kind::kCorrupt,
                  path + ": index block " + std::to_string(number) + " is cut short");
    }
    const int add = static_cast<std::int16_t>(GetLe16(block.data() + 4));
    const int entries = add < 0 ? 0 : add / entry_size + 1;
    if (add >= 0 && (add % entry_size != 0 || kBlockHeader + entries * entry_size > block_size)) {
      throw Error(Error::Kind::kCorrupt, path + ": index block " + std::to_string(number) +
                                             " claims more entries than it holds");
    }
    for (int e = 0; e < entries; ++e) {
      const std::uint8_t* p = block.data() + kBlockHeader + e * entry_size;
      TreeEntry entry;
      entry.key.assign(p, p + key_size);
      entry.block = static_cast<std::uint16_t>(GetShortField(p + key_size));
      entry.count = static_cast<std::uint16_t>(GetShortField(p + key_size + 2));
      if (level == 1) {
        visit(entry);
      } else {
        walk(entry.block, level - 1);
      }
    }
  };
  walk(root, levels);
}

}  // namespace pdx
