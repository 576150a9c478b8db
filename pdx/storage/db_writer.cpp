#include "pdx/storage/db_writer.h"

#include <algorithm>
#include <cstring>
#include <map>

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

std::vector<IndexEntry> WritePlannedDb(RandomAccessFile& src, const TableHeader& sh, TableHeader h,
                                       const BlockPlan& plan, int key_width, WritableFile& out,
                                       const std::string& path) {
  std::map<int, std::pair<int, int>> links;  // block -> next, prev
  for (std::size_t i = 0; i < plan.chain.size(); ++i)
    links[plan.chain[i]] = {i + 1 < plan.chain.size() ? plan.chain[i + 1] : 0,
                            i > 0 ? plan.chain[i - 1] : 0};
  std::map<int, int> free_next;
  for (std::size_t i = 0; i < plan.free_list.size(); ++i)
    free_next[plan.free_list[i]] = i + 1 < plan.free_list.size() ? plan.free_list[i + 1] : 0;

  std::uint32_t records = 0;
  std::map<int, IndexEntry> firsts;
  std::vector<std::uint8_t> block(h.BlockSize());
  const int bs = h.BlockSize();
  // Counts first, for the header.
  std::map<int, int> counts;
  std::vector<std::uint8_t> changed;
  for (int b : plan.chain) {
    int n = 0;
    if (plan.content && plan.content(b, changed)) {
      n = static_cast<int>(changed.size() / h.record_size);
    } else {
      std::uint8_t head[6];
      if (b > sh.file_blocks || src.Read(sh.BlockOffset(b), 6, head) != 6)
        throw Error(Error::Kind::kCorrupt, path + ": block " + std::to_string(b) + " is missing");
      n = static_cast<std::int16_t>(GetLe16(head + 4)) / h.record_size + 1;
    }
    counts[b] = n;
    records += static_cast<std::uint32_t>(n);
  }
  h.num_records = records;
  h.file_blocks = plan.file_blocks;
  h.used_blocks = static_cast<int>(plan.chain.size());
  h.first_block = plan.chain.empty() ? 0 : plan.chain.front();
  h.last_block = plan.chain.empty() ? 0 : plan.chain.back();
  h.first_free = plan.free_list.empty() ? 0 : plan.free_list.front();
  auto head = h.Serialize();
  out.Append(head.data(), head.size());

  for (int b = 1; b <= plan.file_blocks; ++b) {
    std::fill(block.begin(), block.end(), 0);
    if (b <= sh.file_blocks) src.Read(sh.BlockOffset(b), block.size(), block.data());
    auto l = links.find(b);
    if (l != links.end() && plan.content && plan.content(b, changed)) {
      if (changed.size() + 6 > block.size())
        throw Error(Error::Kind::kCorrupt, path + ": block " + std::to_string(b) + " overflows");
      std::copy(changed.begin(), changed.end(), block.begin() + 6);
    }
    if (l != links.end()) {
      PutLe16(block.data(), static_cast<std::uint32_t>(l->second.first));
      PutLe16(block.data() + 2, static_cast<std::uint32_t>(l->second.second));
      PutLe16(block.data() + 4, static_cast<std::uint32_t>((counts[b] - 1) * h.record_size));
      IndexEntry e;
      e.key.assign(block.begin() + 6, block.begin() + 6 + key_width);
      e.block = b;
      e.count = counts[b];
      firsts[b] = std::move(e);
    } else {
      auto f = free_next.find(b);
      PutLe16(block.data(), f != free_next.end() ? static_cast<std::uint32_t>(f->second) : 0u);
      PutLe16(block.data() + 4, static_cast<std::uint32_t>(-h.record_size));
    }
    out.Append(block.data(), static_cast<std::size_t>(bs));
  }
  std::vector<IndexEntry> entries;
  for (int b : plan.chain) entries.push_back(std::move(firsts[b]));
  return entries;
}

}  // namespace pdx
