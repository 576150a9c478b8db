#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/storage/block_reader.h"
#include "pdx/storage/env.h"
#include "pdx/storage/read_ahead_file.h"
#include "pdx/storage/table_family.h"

namespace pdx {

// Whether a change can be sure it reads the whole table: the header's record count, the blocks
// of the file, the block chain, the free list, the primary index and the blob file all agree.
// Returns what disagrees, one line each, naming the file; empty when the table is whole.
// A change refuses a table with any finding; readers may go on and warn.
std::vector<std::string> FindIncompleteness(Env& env, RandomAccessFile& db, const TableHeader& h,
                                            const TableFamily& family);

// Throws Error kCorrupt naming the table and every finding, when there are any.
void RequireComplete(Env& env, RandomAccessFile& db, const TableHeader& h,
                     const TableFamily& family);

// The same checks made on the way by a pass that reads the whole chain anyway, so that a rewrite
// reads the table once: Next hands out the chain's blocks in order, and once it has returned
// false, Findings (or Require) tells what disagrees. A broken link ends the walk as a finding.
class CompletenessWalk {
 public:
  CompletenessWalk(Env& env, RandomAccessFile& db, const TableHeader& h, const TableFamily& family);
  ~CompletenessWalk();
  CompletenessWalk(const CompletenessWalk&) = delete;
  CompletenessWalk& operator=(const CompletenessWalk&) = delete;

  bool Next(Block& b);
  // What FindIncompleteness returns; only after Next has returned false.
  std::vector<std::string> Findings();
  // Throws as RequireComplete does; only after Next has returned false.
  void Require();

 private:
  class BlobCheck;
  Env& env_;
  RandomAccessFile& db_;
  const TableHeader& h_;
  const TableFamily& family_;
  ReadAheadFile ahead_;  // a chain written in one go lies in file order: read in large pieces
  std::vector<std::string> found_;
  std::unique_ptr<BlobCheck> blobs_;
  // What the primary index must hold: the first key of each block with records, side by side
  // (a rewrite holds its own entries as well), and the block's number and record count.
  std::vector<std::uint8_t> leaf_keys_;
  std::vector<std::pair<int, int>> leaves_;
  std::vector<char> seen_;
  bool keyed_ = false;
  int key_width_ = 0;
  int next_ = 0;
  int prev_ = 0;
  int chain_blocks_ = 0;
  long long records_ = 0;
  bool ended_ = false;
  bool broken_ = false;  // a link led nowhere: the checks of the chain's end mean nothing
  bool tallied_ = false;
};

// Secondary index files without their partner: an .Xnn without its .Ynn, or a .Ynn without its
// .Xnn (numeric and G-style names alike). One line each, naming the file; empty when all pair.
// A change would build beside them or keep a tree nothing maintains, so it refuses them.
std::vector<std::string> FindUnpairedIndexFiles(Env& env, const std::string& db);

// Throws Error kCorrupt naming the table and each unpaired file, when there are any.
void RequirePairedIndexFiles(Env& env, const std::string& db);

// The sentence that ends every refusal of a damaged table: how to get through.
std::string RepairAdvice(const std::string& db);

}  // namespace pdx
