#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pdx {

// The .Y/.YG tree over the blocks of an .X file, laid out as a primary index is: level 1 has an
// entry per X block (its first key, the block number, its record count), each higher level an
// entry per block below (first key, block, sum of counts), until one root remains. Blocks hold
// one entry less than they could, as the engine's own rebuilt indexes do; the root is block 1
// and the levels below follow it, top down.
struct TreeBlocks {
  std::vector<std::vector<std::uint8_t>> blocks;  // block n is blocks[n - 1], each block_size long
  int root = 1;                                   // an empty tree still names block 1
  int levels = 0;
  std::uint32_t entries = 0;  // over all levels
};

struct TreeEntry {
  std::vector<std::uint8_t> key;
  std::uint16_t block = 0;
  std::uint32_t count = 0;
};

// `level1` in key order; every key is `key_size` bytes.
TreeBlocks BuildTree(const std::vector<TreeEntry>& level1, int key_size, int block_size);

// Walks a tree from its root and calls `visit` with each level-1 entry in key order; throws
// Error kCorrupt naming `path` when the tree is malformed (loops, bad block numbers, wrong
// levels). `read_block(n)` returns block n (from 1).
void WalkTree(const std::function<std::vector<std::uint8_t>(int)>& read_block, int block_count,
              int root, int levels, int key_size, int block_size, const std::string& path,
              const std::function<void(const TreeEntry&)>& visit);

}  // namespace pdx
