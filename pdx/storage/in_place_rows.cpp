#include "pdx/storage/in_place_rows.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/index/primary_index.h"
#include "pdx/journal/write_order.h"

namespace pdx {
namespace {

std::string Num(long long n) {
  return std::to_string(n);
}

// The raw blocks of the .DB that the change reads, and those it changes.
class Blocks {
 public:
  Blocks(RandomAccessFile& file, const TableHeader& h, std::string path)
      : file_(file), h_(h), path_(std::move(path)) {}

  // A block as stored (zeros past the end of the file: a block added at the end).
  std::vector<std::uint8_t>& Get(int n) {
    auto it = blocks_.find(n);
    if (it != blocks_.end()) return it->second;
    if (n < 1 || n > 0xFFFF)
      throw Error(Error::Kind::kCorrupt, path_ + ": block " + Num(n) + " is outside the file");
    std::vector<std::uint8_t> b(static_cast<std::size_t>(h_.BlockSize()), 0);
    if (n <= h_.file_blocks) file_.Read(h_.BlockOffset(n), b.size(), b.data());
    return blocks_[n] = std::move(b);
  }
  std::vector<std::uint8_t>& Change(int n) {
    changed_.insert(n);
    return Get(n);
  }

  // A block of the chain: in the file, with a sane count.
  std::vector<std::uint8_t>& Chain(int n) {
    if (n < 1 || n > h_.file_blocks)
      throw Error(Error::Kind::kCorrupt, path_ + ": the chain leads to block " + Num(n) +
                                             ", outside the file's " + Num(h_.file_blocks));
    auto& b = Get(n);
    int add = static_cast<std::int16_t>(GetLe16(b.data() + 4));
    if (add % h_.record_size != 0 || add < 0 || add / h_.record_size + 1 > h_.RecordsPerBlock())
      throw Error(Error::Kind::kCorrupt,
                  path_ + ": block " + Num(n) + " has an invalid record count (" + Num(add) + ")");
    return b;
  }
  int Count(int n) { return static_cast<std::int16_t>(GetLe16(Chain(n).data() + 4)) / rs() + 1; }
  int Next(int n) { return GetLe16(Get(n).data()); }
  int Prev(int n) { return GetLe16(Get(n).data() + 2); }
  const std::uint8_t* Record(int n, int i) {
    return Chain(n).data() + 6 + static_cast<std::size_t>(i) * static_cast<std::size_t>(rs());
  }

  void SetLinks(int n, int next, int prev) {
    auto& b = Change(n);
    PutLe16(b.data(), static_cast<std::uint32_t>(next));
    PutLe16(b.data() + 2, static_cast<std::uint32_t>(prev));
  }
  void SetRecords(int n, const std::vector<std::uint8_t>& records) {
    auto& b = Change(n);
    std::copy(records.begin(), records.end(), b.begin() + 6);
    PutLe16(b.data() + 4, static_cast<std::uint32_t>(static_cast<int>(records.size()) - rs()));
  }
  // As the rewrite leaves a free block: next on the free list, count -1; the rest as it was.
  void Free(int n, int next_free) {
    auto& b = Change(n);
    PutLe16(b.data(), static_cast<std::uint32_t>(next_free));
    PutLe16(b.data() + 4, static_cast<std::uint32_t>(-rs()));
  }
  // Marked free as the engine and the rewrite leave free blocks: a count of -1.
  bool IsFree(int n) {
    return n >= 1 && n <= h_.file_blocks &&
           static_cast<std::int16_t>(GetLe16(Get(n).data() + 4)) == -rs();
  }
  std::vector<std::uint8_t> Records(int n) {
    const std::uint8_t* r = Record(n, 0);
    return {r, r + static_cast<std::ptrdiff_t>(Count(n)) * rs()};
  }

  // When block `n` is written (a WriteStep); the others go at the step Stage is given.
  void SetStep(int n, int step) { steps_[n] = step; }
  int StepOf(int n, int step) const {
    auto s = steps_.find(n);
    return s == steps_.end() ? step : s->second;
  }
  // Bytes block `n` holds at `step` on the way to what Change leaves in it.
  void AddInterim(int n, std::vector<std::uint8_t> bytes, int step) {
    interim_.emplace(n, std::pair{step, std::move(bytes)});
  }
  const std::set<int>& changed() const { return changed_; }
  std::multimap<int, std::pair<int, std::vector<std::uint8_t>>>& interim() { return interim_; }
  // The block as the file holds it now.
  std::vector<std::uint8_t> Stored(int n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(h_.BlockSize()), 0);
    if (n >= 1 && n <= h_.file_blocks) file_.Read(h_.BlockOffset(n), b.size(), b.data());
    return b;
  }
  void Stage(InPlaceChange& change, int step) {
    for (const auto& [n, w] : interim_) change.Interim(path_, h_.BlockOffset(n), w.second, w.first);
    for (int n : changed_) change.Write(path_, h_.BlockOffset(n), blocks_[n], StepOf(n, step));
  }

 private:
  int rs() const { return h_.record_size; }
  RandomAccessFile& file_;
  const TableHeader& h_;
  std::string path_;
  std::map<int, std::vector<std::uint8_t>> blocks_;
  std::set<int> changed_;
  std::map<int, int> steps_;
  std::multimap<int, std::pair<int, std::vector<std::uint8_t>>> interim_;
};

// Whether the records a block counts both as `was` and as `now` differ.
bool RecordsMove(const std::vector<std::uint8_t>& was, const std::vector<std::uint8_t>& now,
                 int record_size) {
  const int a = static_cast<std::int16_t>(GetLe16(was.data() + 4));
  const int b = static_cast<std::int16_t>(GetLe16(now.data() + 4));
  const int both = std::min(a, b) / record_size + 1;
  if (both <= 0) return false;
  const auto end = std::min(
      now.size(), 6 + static_cast<std::size_t>(both) * static_cast<std::size_t>(record_size));
  return !std::equal(now.begin() + 6, now.begin() + static_cast<std::ptrdiff_t>(end),
                     was.begin() + 6);
}

// Whether writing `now` over `was` at `offset` changes bytes in more than one page: a power loss
// or a kill may then keep some of them without the others.
bool ChangesTwoPages(std::uint64_t offset, const std::vector<std::uint8_t>& was,
                     const std::vector<std::uint8_t>& now) {
  std::size_t first = 0, last = now.size();
  while (first < now.size() && first < was.size() && now[first] == was[first]) ++first;
  if (first == now.size()) return false;
  while (last > first && last <= was.size() && now[last - 1] == was[last - 1]) --last;
  return (offset + first) / kPageSize != (offset + last - 1) / kPageSize;
}

[[noreturn]] void Damaged(const std::string& what) {
  throw Error(Error::Kind::kCorrupt, what);
}

// The planning of one change: the blocks it reads and changes, and the .PX way to its block.
class Plan {
 public:
  Plan(const InPlaceFile& t, TableHeader nh, InPlaceChange& change)
      : t_(t), nh_(std::move(nh)), change_(change), db_(t.file, t.h, t.path) {}

  // Checks the header against the file; false when the change is not one made in place.
  bool Start() {
    const TableHeader& h = t_.h;
    if (h.first_block == 0 || h.num_records == 0) return false;  // a first block: rewrite
    const std::string& path = t_.path;
    std::uint64_t size = t_.file.Size();
    std::uint64_t data =
        size > static_cast<std::uint64_t>(h.header_size) ? size - h.header_size : 0;
    std::uint64_t in_file = (data + h.BlockSize() - 1) / h.BlockSize();
    if (in_file > static_cast<std::uint64_t>(h.file_blocks))
      Damaged(path + ": the file holds " + Num(static_cast<long long>(in_file)) +
              " blocks, the header counts " + Num(h.file_blocks));
    auto inside = [&](int n) { return n >= 0 && n <= h.file_blocks; };
    if (!inside(h.first_block) || !inside(h.last_block) || !inside(h.first_free) ||
        h.used_blocks < 1 || h.used_blocks > h.file_blocks)
      Damaged(path + ": the header's block numbers lie outside its " + Num(h.file_blocks) +
              " blocks");
    // A block in use taken for free would lose its records to the next one added.
    if (h.first_free != 0 && !db_.IsFree(h.first_free))
      Damaged(path + ": the free-block list starts at block " + Num(h.first_free) +
              ", which is in use");
    change_.Open(path);
    return true;
  }

  // Finds the block for `key` through the .PX; false when the .PX cannot be used for it (no
  // .PX, or one whose upper levels we do not follow: the rewrite reads the table instead).
  bool FindKeyed(const std::vector<std::uint8_t>& key) {
    px_ = t_.tree_path;
    if (px_.empty()) return false;
    try {
      px_file_ = t_.env.OpenForRead(px_);
      ph_ = TableHeader::Read(*px_file_, px_);
      if (ph_.file_type != t_.tree_type || ph_.record_size != t_.key_width + 6) return false;
      steps_ = FindIndexPath(
          *px_file_, ph_, key, px_,
          [this](const std::uint8_t* a, const std::uint8_t* b) { return t_.order->Compare(a, b); });
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::kCorrupt) throw;
      return false;
    }
    // The tree lists the header's blocks, from its first to its last.
    const std::string& path = t_.path;
    IndexShape shape;
    try {
      shape = ReadIndexShape(*px_file_, ph_, px_);
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::kCorrupt) throw;
      return false;
    }
    if (shape.leaves != t_.h.used_blocks || shape.first != t_.h.first_block ||
        shape.last != t_.h.last_block)
      Damaged(path + ": the header counts " + Num(t_.h.used_blocks) + " blocks from " +
              Num(t_.h.first_block) + " to " + Num(t_.h.last_block) + ", its index " + px_ +
              " lists " + Num(shape.leaves) + " from " + Num(shape.first) + " to " +
              Num(shape.last));
    // The root's counts add up to the table's (modulo 65 536 above level 1).
    int sum = 0;
    for (const auto& e : steps_.front().entries) sum += e.count;
    if ((sum & 0xFFFF) != static_cast<int>(t_.h.num_records & 0xFFFF)) return false;
    const IndexEntry& leaf = Leaf();
    target_ = leaf.block;
    auto differs = [&] {
      Damaged(px_ + ": the primary index entry of block " + Num(target_) +
              " does not match the block in " + path);
    };
    if (target_ < 1 || target_ > t_.h.file_blocks) differs();
    if (db_.Count(target_) != leaf.count ||
        std::memcmp(db_.Record(target_, 0), leaf.key.data(), leaf.key.size()) != 0)
      differs();
    const auto& entries = steps_.back().entries;
    const auto pick = static_cast<std::size_t>(steps_.back().pick);
    if (pick + 1 < entries.size() && entries[pick + 1].block != db_.Next(target_)) differs();
    CheckLinks(target_);
    // Records in key order, and the next block's all above them.
    for (int i = 1; i < db_.Count(target_); ++i)
      if (t_.order->Compare(db_.Record(target_, i - 1), db_.Record(target_, i)) >= 0)
        Damaged(path + ": block " + Num(target_) + " holds keys out of order");
    int next = db_.Next(target_);
    if (next != 0 &&
        t_.order->Compare(db_.Record(target_, db_.Count(target_) - 1), db_.Record(next, 0)) >= 0)
      Damaged(path + ": block " + Num(next) + " starts below the end of block " + Num(target_));
    change_.Open(px_);
    return true;
  }

  // The chain around block `n` agrees with itself and the header.
  void CheckLinks(int n) {
    const std::string& path = t_.path;
    int prev = db_.Prev(n), next = db_.Next(n);
    if (prev == 0 ? t_.h.first_block != n : db_.Next(prev) != n || prev > t_.h.file_blocks)
      Damaged(path + ": block " + Num(n) + " links back to " + Num(prev) +
              ", which does not lead to it");
    if (next == 0 ? t_.h.last_block != n : (db_.Chain(next), db_.Prev(next) != n))
      Damaged(path + ": block " + Num(n) + " links on to " + Num(next) +
              ", which does not link back to it");
  }

  // A block for new records: the head of the free list or one more at the end of the file.
  // 0 when the file cannot grow.
  int NewBlock() {
    const TableHeader& h = t_.h;
    if (h.first_free != 0) {
      int n = h.first_free;
      int next = db_.Next(n);
      if (next > h.file_blocks || n == target_ || (next != 0 && !db_.IsFree(next)))
        Damaged(t_.path + ": the free-block list is damaged");
      nh_.first_free = next;
      return n;
    }
    if (h.file_blocks >= 0xFFFF) return 0;
    nh_.file_blocks = h.file_blocks + 1;
    return nh_.file_blocks;
  }

  const IndexEntry& Leaf() const {
    return steps_.back().entries[static_cast<std::size_t>(steps_.back().pick)];
  }

  // The .PX after a change that kept every data block: the leaf entry's count and first key,
  // and the entries above it, as the rewrite would compute them.
  void PatchIndex(int delta) {
    TableHeader tmpl = t_.tree_header(nh_, ph_);
    if (IndexBlockKb(tmpl) != ph_.block_kb) {
      RebuildIndex([&](std::vector<IndexEntry>& leaves, std::size_t i) {
        leaves[i].count += delta;
        const std::uint8_t* first = db_.Record(target_, 0);
        leaves[i].key.assign(first, first + t_.key_width);
      });
      return;
    }
    for (std::size_t l = steps_.size(); l-- > 0;) {
      IndexStep& s = steps_[l];
      IndexEntry& e = s.entries[static_cast<std::size_t>(s.pick)];
      e.count = (e.count + delta) & 0xFFFF;
      if (l + 1 == steps_.size()) {
        const std::uint8_t* first = db_.Record(target_, 0);
        e.key.assign(first, first + t_.key_width);
      } else {
        e.key = steps_[l + 1].entries.front().key;
      }
      std::vector<std::uint8_t> block(static_cast<std::size_t>(ph_.BlockSize()));
      if (px_file_->Read(ph_.BlockOffset(s.block), block.size(), block.data()) < 6)
        Damaged(px_ + ": index block " + Num(s.block) + " is truncated");
      PutIndexEntries(block, ph_, s.entries);
      change_.Write(px_, ph_.BlockOffset(s.block), std::move(block));
    }
    TableHeader out = tmpl;
    out.record_size = ph_.record_size;
    out.num_records = ph_.num_records;
    out.used_blocks = ph_.used_blocks;
    out.file_blocks = ph_.file_blocks;
    out.first_block = ph_.first_block;
    out.last_block = ph_.last_block;
    out.index_root = ph_.index_root;
    out.index_levels = ph_.index_levels;
    out.key_fields = 0;
    out.first_free = 0;
    auto head = out.Serialize();
    if (static_cast<int>(head.size()) != ph_.header_size)
      Damaged(px_ + ": the index header does not keep its size");
    change_.Write(px_, 0, std::move(head));
  }

  // The .PX written anew from its level-1 entries, as the rewrite writes it; only the byte
  // ranges that differ are written in place. `edit` changes the entries, `i` is the target's.
  void RebuildIndex(const std::function<void(std::vector<IndexEntry>&, std::size_t)>& edit) {
    std::vector<IndexEntry> leaves;
    try {
      leaves = ReadIndexLeaves(*px_file_, ph_, px_);
    } catch (const Error& e) {
      Damaged(e.what());
    }
    long long sum = 0;
    std::size_t at = leaves.size();
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      sum += leaves[i].count;
      if (leaves[i].block == target_) at = at == leaves.size() ? i : leaves.size() + 1;
    }
    if (static_cast<int>(leaves.size()) != t_.h.used_blocks ||
        sum != static_cast<long long>(t_.h.num_records) || at >= leaves.size())
      Damaged(px_ + ": the primary index lists " + Num(sum) + " records in " +
              Num(static_cast<long long>(leaves.size())) + " blocks, the table header counts " +
              Num(t_.h.num_records) + " in " + Num(t_.h.used_blocks));
    edit(leaves, at);
    TableHeader tmpl = t_.tree_header(nh_, ph_);
    std::vector<std::uint8_t> now = IndexFileBytes(tmpl, leaves);
    const std::uint64_t old_size = px_file_->Size();
    std::vector<std::uint8_t> old(static_cast<std::size_t>(old_size));
    old.resize(px_file_->Read(0, old.size(), old.data()));
    const auto chunk = static_cast<std::size_t>(std::max(1, ph_.BlockSize()));
    for (std::size_t from = 0; from < now.size();) {
      std::size_t len = from == 0 ? static_cast<std::size_t>(ph_.header_size) : chunk;
      len = std::min(len, now.size() - from);
      if (from + len > old.size() || std::memcmp(now.data() + from, old.data() + from, len) != 0)
        change_.Write(px_, from,
                      {now.begin() + static_cast<std::ptrdiff_t>(from),
                       now.begin() + static_cast<std::ptrdiff_t>(from + len)});
      from += len;
    }
    if (now.size() != old.size()) change_.Resize(px_, now.size());
  }

  // A copy of `record` after the last record of the chain's last block, where a reader that
  // takes as many records as the header counts does not see it while the header holds the
  // smaller count: it stands in for the record while the blocks before it change. Written
  // first, taken back last. False when that block has no room or the change drops it.
  bool StandIn(const std::uint8_t* record) {
    const int last = t_.h.last_block;
    if (db_.IsFree(last)) return false;
    // As it stands in the file: the change may have planned it anew already.
    std::vector<std::uint8_t> b(static_cast<std::size_t>(t_.h.BlockSize()), 0);
    if (t_.file.Read(t_.h.BlockOffset(last), b.size(), b.data()) != b.size()) return false;
    const int n = static_cast<std::int16_t>(GetLe16(b.data() + 4)) / rs() + 1;
    if (n == t_.h.RecordsPerBlock() && GetLe16(b.data()) == 0)
      return StandInPastEnd(last, b, record);
    if (n < 1 || n >= t_.h.RecordsPerBlock()) return false;
    std::memcpy(b.data() + 6 + static_cast<std::size_t>(n) * static_cast<std::size_t>(rs()), record,
                static_cast<std::size_t>(rs()));
    PutLe16(b.data() + 4, static_cast<std::uint32_t>(n * rs()));
    db_.Change(last);
    db_.SetStep(last, kStepCleanup);
    db_.AddInterim(last, std::move(b), kStepUnseen);
    return true;
  }

  // The chain's last block is full: the stand-in goes alone into a block past the end of the
  // file, linked after it. A reader that takes the header's count does not follow that link
  // until the count takes the stand-in in; the link goes again with the clean-up.
  bool StandInPastEnd(int last, std::vector<std::uint8_t> stored, const std::uint8_t* record) {
    const int copy = Scratch();
    if (copy == 0) return false;
    std::vector<std::uint8_t> x(static_cast<std::size_t>(t_.h.BlockSize()), 0);
    PutLe16(x.data() + 2, static_cast<std::uint32_t>(last));
    std::memcpy(x.data() + 6, record, static_cast<std::size_t>(rs()));
    change_.Interim(t_.path, t_.h.BlockOffset(copy), std::move(x), kStepUnseen);
    change_.Resize(t_.path, End());
    const bool changed = db_.changed().count(last) != 0;
    db_.Change(last);
    if (!changed) db_.SetStep(last, kStepCleanup);
    PutLe16(stored.data(), static_cast<std::uint32_t>(copy));
    db_.AddInterim(last, std::move(stored), kStepUnseen);
    past_end_ = {last, copy};
    return true;
  }

  // A block past the end of the file as it is after the change, for bytes written on the way
  // and cut off at its end; 0 when block numbers run out.
  int Scratch() {
    if (scratch_ == 0) scratch_ = std::max(t_.h.file_blocks, nh_.file_blocks);
    return scratch_ >= 0xFFFF ? 0 : ++scratch_;
  }
  std::uint64_t End() const {
    return std::max(t_.file.Size(),
                    t_.h.BlockOffset(std::max(t_.h.file_blocks, nh_.file_blocks) + 1));
  }

  // A block the chain shows while it changes, whose change spans two pages, is written by way of
  // a copy past the end of the file: the copy, then its predecessor's link (or the header's first
  // block) to it, then the block in place, then the link back. Each link is two bytes, within a
  // page, so a reader of the chain meets the block whole, old or new, whatever a cut keeps.
  // Where the block's place in the chain changes too, it is written as it is.
  void WriteVisibleBlocksWhole(int blocks_step) {
    const TableHeader& h = t_.h;
    // Each block's writes in their order: the states it passes through, then the one it keeps.
    struct Step {
      int* step;
      std::vector<std::uint8_t>* bytes;
    };
    std::map<int, std::vector<Step>> writes;
    std::map<int, int> final_steps;
    for (auto& [n, w] : db_.interim()) writes[n].push_back({&w.first, &w.second});
    for (int n : db_.changed()) {
      final_steps[n] = db_.StepOf(n, blocks_step);
      writes[n].push_back({&final_steps[n], &db_.Get(n)});
    }
    std::set<std::uint64_t> links;
    for (auto& [n, steps] : writes) {
      std::stable_sort(steps.begin(), steps.end(),
                       [](const Step& a, const Step& b) { return *a.step < *b.step; });
      const std::vector<std::uint8_t> stored = db_.Stored(n);
      const std::vector<std::uint8_t>* was = &stored;
      for (const Step& w : steps) {
        const std::vector<std::uint8_t>& before = *was;
        was = w.bytes;
        const int step = *w.step;
        if (step == kStepUnseen || !ChangesTwoPages(h.BlockOffset(n), before, *w.bytes)) continue;
        // At the clean-up a reader still meets the records the block counts both before and
        // after (a block freed, or a stand-in taken back, changes none of them).
        if (step == kStepCleanup && !RecordsMove(before, *w.bytes, rs())) continue;
        const int prev = GetLe16(stored.data() + 2);
        if (GetLe16(w.bytes->data() + 2) != prev || prev > h.file_blocks) continue;
        std::uint64_t link_at = 0x0E;  // the header's first block
        if (prev == 0) {
          if (h.first_block != n || nh_.first_block != n) continue;
        } else {
          if (db_.changed().count(prev) || db_.interim().count(prev) ||
              GetLe16(db_.Stored(prev).data()) != n)
            continue;
          link_at = h.BlockOffset(prev);
        }
        if (links.count(link_at)) continue;
        const int copy = Scratch();
        if (copy == 0) continue;
        links.insert(link_at);
        change_.Interim(t_.path, h.BlockOffset(copy), *w.bytes, step - 3);
        auto link = [](int to) {
          return std::vector<std::uint8_t>{static_cast<std::uint8_t>(to & 0xFF),
                                           static_cast<std::uint8_t>(to >> 8)};
        };
        change_.Interim(t_.path, link_at, link(copy), step - 2);
        change_.Write(t_.path, link_at, link(n), step);
        *w.step = step - 1;
        change_.Resize(t_.path, End());
      }
    }
    for (const auto& [n, step] : final_steps) db_.SetStep(n, step);
  }

  // Stages the blocks at `blocks` (those given their own step aside) and the header at
  // `header`.
  void Finish(std::uint32_t records, int used_blocks, int blocks, int header) {
    nh_.num_records = records;
    nh_.used_blocks = used_blocks;
    // A last block that changes before the clean-up and stays last keeps its link to a stand-in
    // past the end until then: the other blocks may not be written yet.
    if (const auto [last, copy] = past_end_; last != 0) {
      const int step = db_.StepOf(last, blocks);
      std::vector<std::uint8_t> kept = db_.Get(last);
      if (step != kStepCleanup && GetLe16(kept.data()) == 0) {
        PutLe16(kept.data(), static_cast<std::uint32_t>(copy));
        db_.AddInterim(last, std::move(kept), step);
        db_.SetStep(last, kStepCleanup);
      }
    }
    WriteVisibleBlocksWhole(blocks);
    db_.Stage(change_, blocks);
    auto head = nh_.Serialize();
    if (static_cast<int>(head.size()) != t_.h.header_size)
      Damaged(t_.path + ": the header does not keep its size");
    change_.Write(t_.path, 0, std::move(head), header);
  }
  int rs() const { return t_.h.record_size; }

  const InPlaceFile& t_;
  TableHeader nh_;
  InPlaceChange& change_;
  Blocks db_;
  std::string px_;
  std::unique_ptr<RandomAccessFile> px_file_;
  TableHeader ph_;
  std::vector<IndexStep> steps_;
  int target_ = 0;
  int scratch_ = 0;               // the last block taken past the end
  std::pair<int, int> past_end_;  // the chain's last block and the stand-in linked after it
};

}  // namespace

InPlaceResult PlanInsertInPlace(const InPlaceFile& t, TableHeader nh,
                                const std::vector<std::uint8_t>& record, InPlaceChange& change,
                                int* landed) {
  Plan p(t, std::move(nh), change);
  if (!p.Start()) return InPlaceResult::kNotInPlace;
  const TableHeader& h = t.h;
  const int rs = h.record_size;
  const int kw = t.key_width;
  const bool keyed = kw > 0;
  if (keyed) {
    if (!p.FindKeyed({record.begin(), record.begin() + kw})) return InPlaceResult::kNotInPlace;
  } else {
    p.target_ = h.last_block;
    p.db_.Chain(p.target_);
    p.CheckLinks(p.target_);
  }
  const int target = p.target_;
  std::vector<std::uint8_t> all = p.db_.Records(target);
  const int count = static_cast<int>(all.size()) / rs;
  int pos = count;
  if (keyed) {
    pos = 0;
    auto at = [&](int i) { return all.data() + static_cast<std::ptrdiff_t>(i) * rs; };
    while (pos < count && t.order->Compare(at(pos), record.data()) < 0) ++pos;
    if (pos < count && t.order->Compare(at(pos), record.data()) == 0)
      return InPlaceResult::kDuplicate;
    const int next = p.db_.Next(target);
    const std::uint8_t* after =
        pos < count ? at(pos) : (next != 0 ? p.db_.Record(next, 0) : nullptr);
    if (!t.order->Fits(pos > 0 ? at(pos - 1) : nullptr, record.data(), after))
      return InPlaceResult::kNotInPlace;
  }
  // A record that ends the chain is seen once the header counts it; elsewhere the count grows
  // first, over a stand-in at the end of the chain, and the blocks follow.
  const bool at_end = p.db_.Next(target) == 0 && pos == count;
  all.insert(all.begin() + static_cast<std::ptrdiff_t>(pos) * rs, record.begin(), record.end());
  int used = h.used_blocks;
  int up_block = 0;  // the new block, when the last block splits and the record goes there
  std::vector<std::uint8_t> upper;
  if (count < h.RecordsPerBlock()) {
    p.db_.SetRecords(target, all);
    if (keyed) p.PatchIndex(+1);
    if (landed != nullptr) *landed = target;
  } else {
    const int next = p.db_.Next(target);
    const int nb = p.NewBlock();
    if (nb == 0) return InPlaceResult::kNotInPlace;
    ++used;
    if (!keyed || (next == 0 && pos == count)) {
      upper = record;  // after the last record: the new block holds it alone
      all.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(rs));
      if (landed != nullptr) *landed = nb;
    } else {
      // A full block splits in half; the upper half goes to a new block after it.
      const int keep = (count + 2) / 2;
      if (landed != nullptr) *landed = pos < keep ? target : nb;
      if (next == 0 && pos >= keep) up_block = nb;
      upper.assign(all.begin() + static_cast<std::ptrdiff_t>(keep) * rs, all.end());
      all.resize(static_cast<std::size_t>(keep) * static_cast<std::size_t>(rs));
      p.db_.SetRecords(target, all);
    }
    p.db_.SetRecords(nb, upper);
    p.db_.SetLinks(nb, next, target);
    p.db_.SetStep(nb, kStepUnseen);
    p.db_.SetLinks(target, nb, p.db_.Prev(target));
    if (next != 0)
      p.db_.SetLinks(next, p.db_.Next(next), nb);
    else
      p.nh_.last_block = nb;
    if (keyed) {
      p.RebuildIndex([&](std::vector<IndexEntry>& leaves, std::size_t i) {
        leaves[i].count = static_cast<int>(all.size()) / rs;
        leaves[i].key.assign(all.begin(), all.begin() + kw);
        IndexEntry e;
        e.key.assign(upper.begin(), upper.begin() + kw);
        e.block = nb;
        e.count = static_cast<int>(upper.size()) / rs;
        leaves.insert(leaves.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(e));
      });
    }
  }
  if (at_end) {
    p.Finish(h.num_records + 1, used, kStepBeforeCount, kStepCount);
  } else if (up_block != 0) {
    // No room for a stand-in. The new block first holds the record ahead of the upper half and
    // is linked after the whole old block, past the count; the count takes in the record; then
    // the old block gives up its upper half, and the new block is put in order.
    std::vector<std::uint8_t> b = p.db_.Get(up_block);
    const auto at = static_cast<std::ptrdiff_t>(pos - (count + 2) / 2) * rs;
    std::copy(upper.begin(), upper.begin() + at, b.begin() + 6 + rs);
    std::copy(record.begin(), record.end(), b.begin() + 6);
    p.db_.AddInterim(up_block, std::move(b), kStepUnseen);
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(h.BlockSize()), 0);
    if (t.file.Read(h.BlockOffset(target), whole.size(), whole.data()) != whole.size())
      Damaged(t.path + ": block " + Num(target) + " is truncated");
    PutLe16(whole.data(), static_cast<std::uint32_t>(up_block));
    p.db_.AddInterim(target, std::move(whole), kStepBeforeCount);
    p.db_.SetStep(up_block, kStepCleanup);
    p.Finish(h.num_records + 1, used, kStepAfterCount, kStepCount);
  } else {
    p.StandIn(record.data());
    p.Finish(h.num_records + 1, used, kStepAfterCount, kStepCount);
  }
  return InPlaceResult::kPlanned;
}

InPlaceResult PlanDeleteInPlace(const InPlaceFile& t, TableHeader nh,
                                const std::vector<std::uint8_t>& key,
                                const std::function<bool(const std::uint8_t*)>& matches,
                                InPlaceChange& change) {
  Plan p(t, std::move(nh), change);
  if (t.key_width == 0 || !p.Start() || !p.FindKeyed(key)) return InPlaceResult::kNotInPlace;
  const TableHeader& h = t.h;
  const int rs = h.record_size;
  const int target = p.target_;
  const int count = p.db_.Count(target);
  int pos = 0;
  while (pos < count && std::memcmp(p.db_.Record(target, pos), key.data(), key.size()) != 0) ++pos;
  if (pos == count || !matches(p.db_.Record(target, pos))) return InPlaceResult::kNotFound;
  const std::vector<std::uint8_t> gone(p.db_.Record(target, pos), p.db_.Record(target, pos) + rs);
  const bool in_last = target == h.last_block;
  if (count > 1) {
    std::vector<std::uint8_t> all = p.db_.Records(target);
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(pos) * rs,
              all.begin() + static_cast<std::ptrdiff_t>(pos + 1) * rs);
    p.db_.SetRecords(target, all);
    p.PatchIndex(-1);
    if (in_last && pos == count - 1) {
      // The chain's last record: the smaller count leaves it out.
      p.Finish(h.num_records - 1, h.used_blocks, kStepAfterCount, kStepCount);
    } else if (in_last) {
      // The records of the last block in their new order, then the one going, still counted.
      std::vector<std::uint8_t> b = p.db_.Get(target);
      std::copy(gone.begin(), gone.end(),
                b.begin() + 6 + static_cast<std::ptrdiff_t>(count - 1) * rs);
      PutLe16(b.data() + 4, static_cast<std::uint32_t>((count - 1) * rs));
      p.db_.AddInterim(target, std::move(b), kStepBeforeCount);
      p.Finish(h.num_records - 1, h.used_blocks, kStepCleanup, kStepCount);
    } else {
      p.StandIn(gone.data());
      p.Finish(h.num_records - 1, h.used_blocks, kStepBeforeCount, kStepCount);
    }
    return InPlaceResult::kPlanned;
  }
  if (h.num_records <= 1 || h.used_blocks <= 1) return InPlaceResult::kNotInPlace;
  // The block empties and leaves the chain for the head of the free list. Block 1 is never
  // free: it takes over the records and chain place of its neighbour, which is freed instead.
  const int prev = p.db_.Prev(target), next = p.db_.Next(target);
  int freed = target;
  if (target != 1) {
    if (prev != 0)
      p.db_.SetLinks(prev, next, p.db_.Prev(prev));
    else
      p.nh_.first_block = next;
    if (next != 0)
      p.db_.SetLinks(next, p.db_.Next(next), prev);
    else
      p.nh_.last_block = prev;
  } else {
    freed = next != 0 ? next : prev;
    p.CheckLinks(freed);
    const int before = next != 0 ? prev : p.db_.Prev(prev);
    const int after = next != 0 ? p.db_.Next(next) : 0;
    p.db_.SetRecords(1, p.db_.Records(freed));
    p.db_.SetLinks(1, after, before);
    if (after != 0) p.db_.SetLinks(after, p.db_.Next(after), 1);
    if (before != 0)
      p.db_.SetLinks(before, 1, p.db_.Prev(before));
    else
      p.nh_.first_block = 1;
    if (after == 0) p.nh_.last_block = 1;
  }
  p.db_.Free(freed, h.first_free);
  p.db_.SetStep(freed, kStepCleanup);
  p.nh_.first_free = freed;
  p.RebuildIndex([&](std::vector<IndexEntry>& leaves, std::size_t i) {
    leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(i));
    for (auto& e : leaves)
      if (e.block == freed) e.block = 1;
  });
  if (in_last) {
    // The chain's last record: the smaller count leaves it out before the chain is shortened.
    p.Finish(h.num_records - 1, h.used_blocks - 1, kStepAfterCount, kStepCount);
  } else {
    if (freed != h.last_block) p.StandIn(gone.data());
    p.Finish(h.num_records - 1, h.used_blocks - 1, kStepBeforeCount, kStepCount);
  }
  return InPlaceResult::kPlanned;
}

void DiffingWriter::Append(const std::uint8_t* data, std::size_t n) {
  was_.resize(n);
  std::size_t got = old_.Read(at_, n, was_.data());
  if (!full_ && (got != n || std::memcmp(was_.data(), data, n) != 0)) {
    kept_ += n;
    if (kept_ > limit_)
      full_ = true;
    else
      change_.Write(path_, at_, {data, data + n});
  }
  at_ += n;
}

void DiffingWriter::Close() {
  if (!full_ && old_.Size() != at_) change_.Resize(path_, at_);
}

}  // namespace pdx
