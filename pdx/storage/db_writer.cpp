#include "pdx/storage/db_writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"

namespace pdx {
namespace {

constexpr std::size_t kPendingBytes = 1u << 20;
// Written data is handed to the disk in pieces of this size while more is produced, so that the
// closing Sync finds little left to write.
constexpr std::size_t kWritebackBytes = 4u << 20;

}  // namespace

FilledDbWriter::FilledDbWriter(WritableFile& out, TableHeader h, std::uint32_t record_count,
                               int key_width)
    : out_(out), h_(std::move(h)), expected_(record_count), key_width_(key_width) {
  per_block_ = h_.RecordsPerBlock();
  std::uint64_t blocks = (static_cast<std::uint64_t>(record_count) + per_block_ - 1) / per_block_;
  if (blocks > 0xFFFF)
    throw Error(Error::Kind::kUnsupported,
                h_.table_name + ": " + std::to_string(record_count) +
                    " records need more than 65535 blocks; use a larger block size");
  blocks_ = static_cast<int>(blocks);
  h_.num_records = record_count;
  h_.used_blocks = h_.file_blocks = blocks_;
  h_.first_block = blocks_ > 0 ? 1 : 0;
  h_.last_block = blocks_;
  h_.first_free = 0;
  auto head = h_.Serialize();
  out_.Append(head.data(), head.size());
  entries_.reserve(static_cast<std::size_t>(blocks_));
  const auto block_size = static_cast<std::uint64_t>(h_.BlockSize());
  pending_.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(kPendingBytes, blocks * block_size) + block_size));
}

std::uint64_t FilledDbWriter::FileSize(TableHeader h, std::uint32_t record_count) {
  const int per_block = h.RecordsPerBlock();
  if (per_block <= 0) return 0;
  const std::uint64_t blocks =
      (static_cast<std::uint64_t>(record_count) + per_block - 1) / per_block;
  const std::uint64_t head = h.Serialize().size();
  return head + blocks * static_cast<std::uint64_t>(h.BlockSize());
}

void FilledDbWriter::Add(const std::uint8_t* records, int count, int size) {
  const auto record_size = static_cast<std::size_t>(h_.record_size);
  const auto copied = static_cast<std::size_t>(std::min(size, h_.record_size));
  while (count > 0) {
    if (written_ == expected_)
      throw Error(Error::Kind::kCorrupt, h_.table_name + ": more records than the table counts");
    if (in_block_ == 0) StartBlock(records);
    const int n = static_cast<int>(std::min<std::uint32_t>(
        static_cast<std::uint32_t>(std::min(count, per_block_ - in_block_)), expected_ - written_));
    std::uint8_t* at =
        pending_.data() + block_at_ + 6 + static_cast<std::size_t>(in_block_) * record_size;
    for (int i = 0; i < n; ++i, at += record_size, records += size) {
      std::memcpy(at, records, copied);
      std::memset(at + copied, 0, record_size - copied);
    }
    in_block_ += n;
    written_ += static_cast<std::uint32_t>(n);
    count -= n;
    if (in_block_ == per_block_ || written_ == expected_) EndBlock();
  }
}

void FilledDbWriter::StartBlock(const std::uint8_t* record) {
  ++current_;
  block_at_ = used_;
  used_ += static_cast<std::size_t>(h_.BlockSize());
  IndexEntry e;
  e.key.assign(record, record + key_width_);
  e.block = current_;
  entries_.push_back(std::move(e));
}

void FilledDbWriter::EndBlock() {
  std::uint8_t* head = pending_.data() + block_at_;
  PutLe16(head, current_ < blocks_ ? current_ + 1 : 0);
  PutLe16(head + 2, current_ - 1);
  PutLe16(head + 4, static_cast<std::uint32_t>((in_block_ - 1) * h_.record_size));
  const std::size_t filled = 6 + static_cast<std::size_t>(in_block_) * h_.record_size;
  std::memset(head + filled, 0, static_cast<std::size_t>(h_.BlockSize()) - filled);
  entries_.back().count = in_block_;
  if (watch_) watch_(current_, head + 6, in_block_);
  in_block_ = 0;
  if (used_ >= kPendingBytes) WritePending();
}

void FilledDbWriter::WritePending() {
  if (used_ == 0) return;
  out_.Append(pending_.data(), used_);
  unsynced_ += used_;
  used_ = 0;
  if (unsynced_ >= kWritebackBytes) {
    out_.StartWriteback();
    unsynced_ = 0;
  }
}

std::vector<IndexEntry> FilledDbWriter::Finish() {
  if (written_ != expected_)
    throw Error(Error::Kind::kCorrupt,
                h_.table_name + ": the table holds " + std::to_string(written_) +
                    " records where its header counts " + std::to_string(expected_));
  WritePending();
  if (unsynced_ > 0) out_.StartWriteback();
  unsynced_ = 0;
  return std::move(entries_);
}

namespace {

// The links and free-list places that `plan` gives each block, and how a block looks after it.
class PlannedBlocks {
 public:
  PlannedBlocks(const BlockPlan& plan, const TableHeader& h, int key_width)
      : plan_(plan), h_(h), key_width_(key_width) {
    for (std::size_t i = 0; i < plan.chain.size(); ++i)
      links_[plan.chain[i]] = {i + 1 < plan.chain.size() ? plan.chain[i + 1] : 0,
                               i > 0 ? plan.chain[i - 1] : 0};
    for (std::size_t i = 0; i < plan.free_list.size(); ++i)
      free_next_[plan.free_list[i]] = i + 1 < plan.free_list.size() ? plan.free_list[i + 1] : 0;
  }

  // The chain's record counts, from the plan's new contents and `count_of` for the rest; sets
  // the header's bookkeeping.
  void Count(TableHeader& h, const std::function<int(int block)>& count_of) {
    std::uint32_t records = 0;
    for (int b : plan_.chain) {
      int n = 0;
      if (plan_.content && plan_.content(b, changed_)) {
        n = static_cast<int>(changed_.size() / h.record_size);
        new_content_.insert(b);
      } else {
        n = count_of(b);
      }
      counts_[b] = n;
      records += static_cast<std::uint32_t>(n);
    }
    h.num_records = records;
    h.file_blocks = plan_.file_blocks;
    h.used_blocks = static_cast<int>(plan_.chain.size());
    h.first_block = plan_.chain.empty() ? 0 : plan_.chain.front();
    h.last_block = plan_.chain.empty() ? 0 : plan_.chain.back();
    h.first_free = plan_.free_list.empty() ? 0 : plan_.free_list.front();
  }

  const std::pair<int, int>* Links(int b) const {
    auto l = links_.find(b);
    return l == links_.end() ? nullptr : &l->second;
  }
  int CountOf(int b) const { return counts_.at(b); }
  bool NewContent(int b) const { return new_content_.count(b) != 0; }

  // Turns `block`, block `b` as it was (zeros past the old file), into what the plan makes of
  // it; adds the index entry of a chain block.
  void Compose(int b, std::vector<std::uint8_t>& block, std::map<int, IndexEntry>& firsts,
               const std::string& path) {
    auto l = links_.find(b);
    if (l != links_.end() && plan_.content && plan_.content(b, changed_)) {
      if (changed_.size() + 6 > block.size())
        throw Error(Error::Kind::kCorrupt, path + ": block " + std::to_string(b) + " overflows");
      std::copy(changed_.begin(), changed_.end(), block.begin() + 6);
    }
    if (l != links_.end()) {
      PutLe16(block.data(), static_cast<std::uint32_t>(l->second.first));
      PutLe16(block.data() + 2, static_cast<std::uint32_t>(l->second.second));
      PutLe16(block.data() + 4, static_cast<std::uint32_t>((counts_[b] - 1) * h_.record_size));
      IndexEntry e;
      e.key.assign(block.begin() + 6, block.begin() + 6 + key_width_);
      e.block = b;
      e.count = counts_[b];
      firsts[b] = std::move(e);
    } else {
      auto f = free_next_.find(b);
      PutLe16(block.data(), f != free_next_.end() ? static_cast<std::uint32_t>(f->second) : 0u);
      PutLe16(block.data() + 4, static_cast<std::uint32_t>(-h_.record_size));
    }
  }

  std::vector<IndexEntry> Entries(std::map<int, IndexEntry>& firsts) const {
    std::vector<IndexEntry> entries;
    for (int b : plan_.chain) entries.push_back(std::move(firsts[b]));
    return entries;
  }

 private:
  const BlockPlan& plan_;
  const TableHeader& h_;
  int key_width_;
  std::map<int, std::pair<int, int>> links_;  // block -> next, prev
  std::map<int, int> free_next_;
  std::map<int, int> counts_;
  std::set<int> new_content_;
  std::vector<std::uint8_t> changed_;
};

}  // namespace

std::vector<IndexEntry> WritePlannedDb(RandomAccessFile& src, const TableHeader& sh, TableHeader h,
                                       const BlockPlan& plan, int key_width, WritableFile& out,
                                       const std::string& path) {
  PlannedBlocks planned(plan, h, key_width);
  planned.Count(h, [&](int b) {
    std::uint8_t head[6];
    if (b > sh.file_blocks || src.Read(sh.BlockOffset(b), 6, head) != 6)
      throw Error(Error::Kind::kCorrupt, path + ": block " + std::to_string(b) + " is missing");
    return static_cast<std::int16_t>(GetLe16(head + 4)) / h.record_size + 1;
  });
  auto head = h.Serialize();
  out.Append(head.data(), head.size());

  std::map<int, IndexEntry> firsts;
  std::vector<std::uint8_t> block(h.BlockSize());
  for (int b = 1; b <= plan.file_blocks; ++b) {
    std::fill(block.begin(), block.end(), 0);
    if (b <= sh.file_blocks) src.Read(sh.BlockOffset(b), block.size(), block.data());
    planned.Compose(b, block, firsts, path);
    out.Append(block.data(), block.size());
  }
  return planned.Entries(firsts);
}

std::optional<std::vector<IndexEntry>> WritePlannedChanges(
    RandomAccessFile& src, const TableHeader& sh, TableHeader h, const BlockPlan& plan,
    const std::map<int, KnownBlock>& known, int key_width, std::size_t limit, bool& full,
    const std::function<void(std::uint64_t offset, std::vector<std::uint8_t> bytes)>& write,
    const std::string& path) {
  full = false;
  const auto bs = static_cast<std::uint64_t>(h.BlockSize());
  if (plan.file_blocks != sh.file_blocks || h.BlockSize() != sh.BlockSize() ||
      src.Size() != static_cast<std::uint64_t>(sh.header_size) + sh.file_blocks * bs)
    return std::nullopt;
  PlannedBlocks planned(plan, h, key_width);
  bool unknown = false;
  planned.Count(h, [&](int b) {
    auto k = known.find(b);
    if (k != known.end()) return k->second.count;
    unknown = true;
    return 0;
  });
  if (unknown) return std::nullopt;
  auto head = h.Serialize();
  if (static_cast<int>(head.size()) != sh.header_size) return std::nullopt;
  std::size_t kept = head.size();
  write(0, std::move(head));

  std::map<int, IndexEntry> firsts;
  std::vector<std::uint8_t> was(bs), block(bs);
  for (int b = 1; b <= plan.file_blocks; ++b) {
    const std::pair<int, int>* links = planned.Links(b);
    auto k = known.find(b);
    // A chain block that keeps its records, links and count keeps every byte.
    if (links != nullptr && k != known.end() && k->second.count > 0 &&
        static_cast<int>(k->second.first_key.size()) == key_width && !planned.NewContent(b) &&
        k->second.next == links->first && k->second.prev == links->second &&
        k->second.count == planned.CountOf(b)) {
      IndexEntry e;
      e.key = k->second.first_key;
      e.block = b;
      e.count = k->second.count;
      firsts[b] = std::move(e);
      continue;
    }
    if (src.Read(sh.BlockOffset(b), was.size(), was.data()) != was.size())
      throw Error(Error::Kind::kCorrupt, path + ": block " + std::to_string(b) + " is truncated");
    block = was;
    planned.Compose(b, block, firsts, path);
    if (block == was) continue;
    kept += block.size();
    if (kept > limit) {
      full = true;
      return std::nullopt;
    }
    write(sh.BlockOffset(b), block);
  }
  return planned.Entries(firsts);
}

}  // namespace pdx
