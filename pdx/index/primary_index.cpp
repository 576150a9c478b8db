/*
 * Builds, reads and searches index trees whose entries pair a key with a block number and a record
 * count. Writing goes bottom up: level-1 entries are cut into blocks, each block yields one parent
 * entry, and block numbers are assigned once the number of levels is known. Reading goes top down
 * from the header's root for as many levels as the header states, so entries at level 1 name data
 * blocks and those above name index blocks. BlockEntries decodes what WriteIndexFile and
 * PutIndexEntries encode, so the three must agree on the record layout. Damaged trees are reported
 * as kCorrupt, with the walks bounded by the file's block count.
 */
#include "pdx/index/primary_index.h"

#include <algorithm>
#include <cstring>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/index/key_order.h"
#include "pdx/storage/block_reader.h"

namespace pdx {
namespace {

// An index record is the key followed by three 16-bit fields: block, count and one written as 0.
// `h` must therefore be the index's header, not the table's.
int KeyWidth(const TableHeader& h) {
  return h.record_size - 6;
}

std::vector<IndexEntry> BlockEntries(const Block& b, const TableHeader& h) {
  std::vector<IndexEntry> out;
  int kw = KeyWidth(h);
  for (int i = 0; i < b.count; ++i) {
    const std::uint8_t* r = b.Record(i, h.record_size);
    IndexEntry e;
    e.key.assign(r, r + kw);
    // Block numbers run to 65535: the Short's bits read unsigned.
    e.block = static_cast<std::uint16_t>(GetBe16(r + kw) ^ 0x8000);
    // The count is stored big-endian with its top bit flipped, so 5 is held as 0x8005. Only 16
    // bits exist, so a larger count comes back modulo 65536.
    e.count = static_cast<std::uint16_t>(GetBe16(r + kw + 2) ^ 0x8000);
    out.push_back(std::move(e));
  }
  return out;
}

// Appends the level-1 entries below `block` in tree order. `visits` is shared by the whole
// recursion: a sound tree reaches each block at most once, so more visits than the file has blocks
// means that some pointer leads back.
void Walk(RandomAccessFile& file, const TableHeader& h, int block, int level, int& visits,
          std::vector<IndexEntry>& out, const std::string& path) {
  if (++visits > h.file_blocks) throw Error(Error::Kind::kCorrupt, path + ": the index tree loops");
  auto entries = BlockEntries(ReadBlock(file, h, block, path), h);
  if (level == 1) {
    out.insert(out.end(), entries.begin(), entries.end());
    return;
  }
  for (const auto& e : entries) Walk(file, h, e.block, level - 1, visits, out, path);
}

}  // namespace

// Takes just the leading `key_fields` fields of the table, since these make up the index key. The
// block size starts at 2 KB here, and WriteIndexFile raises it when the key is too wide for that.
TableHeader NewPrimaryIndexHeader(const TableHeader& db, const std::string& px_name) {
  TableHeader h;
  h.raw.assign(0x58, 0);
  h.raw[0x12] = 0x04;
  h.raw[0x49] = 0x01;
  h.file_type = FileType::kPrimaryIndex;
  h.header_size = 0x800;
  h.block_kb = 2;
  h.file_version = db.file_version;
  h.sort_order = db.sort_order;
  h.index_sync = db.change_count;
  h.table_name = px_name;
  h.fields.assign(db.fields.begin(), db.fields.begin() + db.key_fields);
  int kw = 0;
  for (const auto& f : h.fields) kw += FieldWidth(f);
  h.record_size = kw + 6;
  return h;
}

TableHeader PrimaryIndexTemplate(const TableHeader& db, const std::string& px_name,
                                 const TableHeader* old) {
  TableHeader tmpl = NewPrimaryIndexHeader(db, px_name);
  // An `old` header of another file type is ignored. Fields, record size, sort order, file version
  // and sync value still come from `db`, so a changed key or table is not described by stale
  // values.
  if (old != nullptr && old->file_type == FileType::kPrimaryIndex) {
    tmpl.raw = old->raw;
    tmpl.block_kb = old->block_kb;
    tmpl.table_name = old->table_name;
    tmpl.change_count = old->change_count;
    tmpl.header_size = old->header_size;
  }
  return tmpl;
}

// Sizes only grow, by doubling, from the template's own. With 2048-byte blocks 2042 bytes are left
// for records: a 680-byte record (2040 for three) stays at 2 KB, while a 681-byte one (2043) moves
// to 4 KB.
int IndexBlockKb(const TableHeader& tmpl) {
  TableHeader h = tmpl;
  int kw = 0;
  for (const auto& f : h.fields) kw += FieldWidth(f);
  h.record_size = kw + 6;
  // A key may take at most a third of a block; grow the block for wide keys.
  while (h.record_size * 3 > h.BlockSize() - 6 && h.block_kb < 32) h.block_kb *= 2;
  return h.block_kb;
}

namespace {

// Lets IndexFileBytes run the same writer as a real file does. It holds a reference, so the vector
// must outlive it.
class BytesOut : public WritableFile {
 public:
  explicit BytesOut(std::vector<std::uint8_t>& out) : out_(out) {}
  void Append(const std::uint8_t* data, std::size_t n) override {
    out_.insert(out_.end(), data, data + n);
  }
  void Sync() override {}
  void Close() override {}

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace

std::vector<std::uint8_t> IndexFileBytes(const TableHeader& tmpl,
                                         const std::vector<IndexEntry>& level1) {
  std::vector<std::uint8_t> out;
  BytesOut writer(out);
  WriteIndexFile(writer, tmpl, level1);
  return out;
}

void WriteIndexFile(WritableFile& out, TableHeader h, const std::vector<IndexEntry>& level1) {
  int kw = 0;
  for (const auto& f : h.fields) kw += FieldWidth(f);
  h.record_size = kw + 6;
  h.block_kb = IndexBlockKb(h);
  // At least two entries per block, since with one each a parent level would have as many blocks
  // as the level below and the loop that builds levels would not end.
  const int per_block = std::max(2, h.RecordsPerBlock() - 1);

  // Levels from the bottom: each level's blocks, as lists of entries.
  std::vector<std::vector<std::vector<IndexEntry>>> levels;
  std::vector<IndexEntry> current = level1;
  // With 10 entries and 4 per block, level 1 gets blocks of 4, 4 and 2, and their 3 parent entries
  // fit one block, the root. An empty `level1` leaves no levels, and the file is then a header
  // alone.
  while (!current.empty()) {
    std::vector<std::vector<IndexEntry>> blocks;
    for (std::size_t i = 0; i < current.size(); i += per_block)
      blocks.emplace_back(
          current.begin() + static_cast<std::ptrdiff_t>(i),
          current.begin() + static_cast<std::ptrdiff_t>(std::min(current.size(), i + per_block)));
    levels.push_back(std::move(blocks));
    if (levels.back().size() == 1) break;
    // Parent entries point at block numbers assigned below, once every level is known.
    current.clear();
    for (const auto& b : levels.back()) {
      IndexEntry e;
      // The parent repeats its child's first key and the sum of its counts; FindIndexPath checks
      // both on the way down.
      e.key = b.front().key;
      for (const auto& x : b) e.count += x.count;
      current.push_back(std::move(e));
    }
  }
  // Block numbers: root first, then each level below it.
  std::vector<int> first_of_level(levels.size(), 0);
  // `levels` runs from the bottom, so it is walked backwards to give the root block 1. In the
  // example of 10 entries the root is 1, the level-1 blocks are 2 to 4, and `total` is 4.
  int next = 1;
  for (std::size_t l = levels.size(); l-- > 0;) {
    first_of_level[l] = next;
    next += static_cast<int>(levels[l].size());
  }
  const int total = next - 1;
  // Starts at the second level because level-1 entries already carry data block numbers. Parent
  // entries were pushed in the order of their children, so counting up from the first child
  // matches each to its block.
  for (std::size_t l = 1; l < levels.size(); ++l) {
    int child = first_of_level[l - 1];
    for (auto& b : levels[l])
      for (auto& e : b) e.block = child++;
  }
  // Counts entries on all levels, not just level 1: 10 + 3 = 13 in the example.
  std::uint32_t entries = 0;
  for (const auto& l : levels)
    for (const auto& b : l) entries += static_cast<std::uint32_t>(b.size());

  h.num_records = entries;
  h.used_blocks = h.file_blocks = total;
  h.first_block = total > 0 ? 1 : 0;
  h.last_block = total;
  // Set even when the tree is empty, so readers test `index_levels` or `file_blocks` before
  // following the root.
  h.index_root = 1;
  h.index_levels = static_cast<int>(levels.size());
  h.key_fields = 0;
  h.first_free = 0;
  auto head = h.Serialize();
  out.Append(head.data(), head.size());

  std::vector<std::uint8_t> block(h.BlockSize());
  int number = 1;
  for (std::size_t l = levels.size(); l-- > 0;) {
    for (const auto& b : levels[l]) {
      // The buffer is reused, so without clearing it a short block would carry entries of the one
      // before.
      std::fill(block.begin(), block.end(), 0);
      // The links join the blocks in file order, across levels, with 0 at both ends.
      PutLe16(block.data(), number < total ? number + 1 : 0);
      PutLe16(block.data() + 2, number - 1);
      // The header holds the offset of the last record from the first, not a count: 4 records of
      // 16 bytes give 48.
      PutLe16(block.data() + 4,
              static_cast<std::uint32_t>((static_cast<int>(b.size()) - 1) * h.record_size));
      std::uint8_t* p = block.data() + 6;
      for (const auto& e : b) {
        std::memcpy(p, e.key.data(), kw);
        PutShortField(p + kw, e.block);
        // The count wraps at 16 bits, so 70000 is stored as 4464. FindIndexPath compares sums
        // under the same mask.
        PutBe16(p + kw + 2, (static_cast<std::uint32_t>(e.count) & 0xFFFF) ^ 0x8000);
        PutShortField(p + kw + 4, 0);
        p += h.record_size;
      }
      out.Append(block.data(), block.size());
      ++number;
    }
  }
}

std::vector<IndexEntry> ReadIndexLeaves(RandomAccessFile& file, const TableHeader& h,
                                        const std::string& path) {
  std::vector<IndexEntry> out;
  if (h.index_levels == 0 || h.file_blocks == 0) return out;
  int visits = 0;
  Walk(file, h, h.index_root, h.index_levels, visits, out, path);
  return out;
}

IndexShape ReadIndexShape(RandomAccessFile& file, const TableHeader& h, const std::string& path) {
  IndexShape shape;
  if (h.index_levels < 1 || h.file_blocks == 0) return shape;
  // The level-1 blocks, from the levels above them.
  std::vector<int> level{h.index_root};
  int visits = 0;
  // Each round replaces a level's block numbers with those of the level below, so the loop ends
  // with the level-1 blocks in order. A one-level index skips it and keeps the root.
  for (int l = h.index_levels; l > 1; --l) {
    std::vector<int> below;
    for (int b : level) {
      if (++visits > h.file_blocks)
        throw Error(Error::Kind::kCorrupt, path + ": the index tree loops");
      for (const auto& e : BlockEntries(ReadBlock(file, h, b, path), h)) below.push_back(e.block);
    }
    level = std::move(below);
  }
  // Level-1 blocks are distinct in a sound tree; checking before the next loop bounds how many
  // reads a damaged one can cause.
  if (static_cast<int>(level.size()) > h.file_blocks)
    throw Error(Error::Kind::kCorrupt, path + ": the index tree loops");
  for (std::size_t i = 0; i < level.size(); ++i) {
    const int b = level[i];
    // A lone level-1 block is both first and last, and its entries are counted once.
    if (i == 0 || i + 1 == level.size()) {
      const auto entries = BlockEntries(ReadBlock(file, h, b, path), h);
      if (entries.empty())
        throw Error(Error::Kind::kCorrupt,
                    path + ": index block " + std::to_string(b) + " is empty");
      if (i == 0) shape.first = entries.front().block;
      if (i + 1 == level.size()) shape.last = entries.back().block;
      shape.leaves += static_cast<int>(entries.size());
      continue;
    }
    // The six header bytes are read directly here, not through ReadBlock, so the range is checked
    // first.
    if (b < 1 || b > h.file_blocks)
      throw Error(Error::Kind::kCorrupt,
                  path + ": index block " + std::to_string(b) + " is outside the file");
    std::uint8_t head[6];
    if (file.Read(h.BlockOffset(b), sizeof head, head) != sizeof head)
      throw Error(Error::Kind::kCorrupt,
                  path + ": index block " + std::to_string(b) + " is truncated");
    // Read as signed, so a block without entries, whose offset is negative, is rejected below. An
    // offset of 48 with 16-byte records means 48 / 16 + 1 = 4 entries.
    const int add = static_cast<std::int16_t>(GetLe16(head + 4));
    if (add < 0 || add % h.record_size != 0)
      throw Error(Error::Kind::kCorrupt,
                  path + ": index block " + std::to_string(b) + " has an invalid entry count");
    shape.leaves += add / h.record_size + 1;
  }
  return shape;
}

std::vector<IndexStep> FindIndexPath(RandomAccessFile& file, const TableHeader& h,
                                     const std::vector<std::uint8_t>& key, const std::string& path,
                                     const KeyOrder& order) {
  return FindIndexPath(file, h, key, path, [&order](const std::uint8_t* a, const std::uint8_t* b) {
    return order.Compare(a, b);
  });
}

std::vector<IndexStep> FindIndexPath(RandomAccessFile& file, const TableHeader& h,
                                     const std::vector<std::uint8_t>& key, const std::string& path,
                                     const KeyCompare& compare) {
  const int kw = KeyWidth(h);
  if (h.index_levels < 1 || h.file_blocks == 0 || static_cast<int>(key.size()) != kw)
    throw Error(Error::Kind::kCorrupt, path + ": the index has no levels for this key");
  std::vector<IndexStep> steps;
  int block = h.index_root;
  for (int level = h.index_levels; level >= 1; --level) {
    IndexStep step;
    step.block = block;
    step.entries = BlockEntries(ReadBlock(file, h, block, path), h);
    // Captures `block` by reference, so it names the block being checked only until `block` moves
    // on to the child.
    const auto where = [&] { return path + ": index block " + std::to_string(block); };
    if (step.entries.empty()) throw Error(Error::Kind::kCorrupt, where() + " is empty");
    // Equal neighbours are refused too: keys must rise strictly within a block.
    for (std::size_t i = 1; i < step.entries.size(); ++i)
      if (compare(step.entries[i - 1].key.data(), step.entries[i].key.data()) >= 0)
        throw Error(Error::Kind::kCorrupt, where() + " holds keys out of order");
    // The root has no parent entry to be compared with. Below it, the sum is masked because the
    // stored count has only 16 bits.
    if (!steps.empty()) {
      const IndexEntry& above = steps.back().entries[static_cast<std::size_t>(steps.back().pick)];
      int sum = 0;
      for (const auto& e : step.entries) sum += e.count;
      if (above.key != step.entries.front().key || (sum & 0xFFFF) != (above.count & 0xFFFF))
        throw Error(Error::Kind::kCorrupt,
                    where() + " does not hold the first key and the count its parent gives");
    }
    // Keys ascend, so the last match is the greatest key not above `key`. With no match `pick`
    // stays 0, which leads to the first entry.
    for (std::size_t i = 0; i < step.entries.size(); ++i)
      if (compare(step.entries[i].key.data(), key.data()) <= 0) step.pick = static_cast<int>(i);
    block = step.entries[static_cast<std::size_t>(step.pick)].block;
    steps.push_back(std::move(step));
    if (static_cast<int>(steps.size()) > h.file_blocks)
      throw Error(Error::Kind::kCorrupt, path + ": the index tree loops");
  }
  return steps;
}

// Each key must have the index's key width, and the entries must fit the block, as neither is
// checked here.
void PutIndexEntries(std::vector<std::uint8_t>& block, const TableHeader& h,
                     const std::vector<IndexEntry>& entries) {
  const int kw = KeyWidth(h);
  PutLe16(block.data() + 4,
          static_cast<std::uint32_t>((static_cast<int>(entries.size()) - 1) * h.record_size));
  std::uint8_t* p = block.data() + 6;
  for (const auto& e : entries) {
    std::memcpy(p, e.key.data(), static_cast<std::size_t>(kw));
    PutShortField(p + kw, e.block);
    PutBe16(p + kw + 2, (static_cast<std::uint32_t>(e.count) & 0xFFFF) ^ 0x8000);
    PutShortField(p + kw + 4, 0);
    p += h.record_size;
  }
}

namespace {

// Unlike FindIndexPath, this does not verify the blocks it passes, and it gives 0 when `key` sorts
// before the first entry. Among keys 10, 20 and 30 a search for 25 follows 20, and one for 5
// returns 0. The early break relies on ascending entries.
template <typename Compare>
int FindBlock(RandomAccessFile& file, const TableHeader& h, const std::vector<std::uint8_t>& key,
              const std::string& path, Compare compare) {
  if (h.index_levels == 0 || h.file_blocks == 0) return 0;
  const int kw = KeyWidth(h);
  if (static_cast<int>(key.size()) != kw)
    throw Error(Error::Kind::kCorrupt, path + ": key width differs from the table's");
  int block = h.index_root;
  for (int level = h.index_levels; level >= 1; --level) {
    auto entries = BlockEntries(ReadBlock(file, h, block, path), h);
    const IndexEntry* pick = nullptr;
    for (const auto& e : entries) {
      if (compare(e.key.data(), key.data()) <= 0)
        pick = &e;
      else
        break;
    }
    if (pick == nullptr) return 0;
    block = pick->block;
  }
  return block;
}

}  // namespace

int FindIndexBlock(RandomAccessFile& file, const TableHeader& h,
                   const std::vector<std::uint8_t>& key, const std::string& path) {
  // Plain byte order. Comparing `key.size()` bytes stays within an entry's key, because FindBlock
  // has already matched that size to the index's key width.
  return FindBlock(file, h, key, path, [&key](const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, key.size());
  });
}

int FindIndexBlock(RandomAccessFile& file, const TableHeader& h,
                   const std::vector<std::uint8_t>& key, const std::string& path,
                   const KeyOrder& order) {
  return FindBlock(file, h, key, path, [&order](const std::uint8_t* a, const std::uint8_t* b) {
    return order.Compare(a, b);
  });
}

}  // namespace pdx
