/*
 * Sorts fixed-size records that may not fit in memory, by a caller's comparison. Add gathers
 * records in a buffer and spills it as a sorted run file when it is full and another record comes;
 * Finish sorts or spills the rest and merges runs until one merge can take them all. Read then
 * hands out passes, either over the buffer through its sorted positions or over the remaining runs
 * through a heap. Equal records keep their order because runs stay in the order they were filled.
 * Passes borrow the sorter's data, so the sorter must outlive them.
 */
#include "pdx/index/external_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include "pdx/error.h"
#include "pdx/journal/pending_switch.h"

namespace pdx {
namespace {

constexpr std::size_t kDefaultRunBytes = 4u << 20;
// Runs merged at once; more are merged in rounds, so that read buffers stay few.
constexpr std::size_t kMaxFanIn = 32;
constexpr std::size_t kChunkBytes = 64u << 10;

std::atomic<std::size_t> run_bytes{0};
std::atomic<unsigned> scratch_counter{0};

// Rounds down to whole records, so that none straddles two chunks: 6-byte records give 10922 a
// chunk, or 65532 bytes. A record larger than a chunk still gets room for one.
std::size_t ChunkRecords(std::size_t record_size) {
  return std::max<std::size_t>(1, kChunkBytes / record_size);
}

// Reads one run file front to back, a chunk at a time.
class RunReader {
 public:
  RunReader(Env& env, const std::string& path, std::size_t record_size)
      : file_(env.OpenForRead(path)),
        path_(path),
        record_size_(record_size),
        size_(file_->Size()),
        buffer_(ChunkRecords(record_size) * record_size) {}

  const std::uint8_t* Next() {
    if (pos_ == end_) {
      if (offset_ >= size_) return nullptr;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - offset_));
      const std::size_t got = file_->Read(offset_, want, buffer_.data());
      // The second test catches a file whose length is not a multiple of the record size: its last
      // chunk is read in full yet ends inside a record.
      if (got != want || got % record_size_ != 0)
        throw Error(Error::Kind::kIo, path_ + ": a sort's scratch file was cut short");
      offset_ += got;
      pos_ = 0;
      end_ = got;
    }
    const std::uint8_t* r = buffer_.data() + pos_;
    pos_ += record_size_;
    return r;
  }

 private:
  std::unique_ptr<RandomAccessFile> file_;
  std::string path_;
  std::size_t record_size_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Merges sorted runs; on equal records the earlier run goes first, which keeps the sort stable.
class MergePass : public ExternalSorter::Pass {
 public:
  MergePass(Env& env, const std::vector<std::string>& runs, std::size_t record_size,
            const ExternalSorter::Less& less)
      : less_(less) {
    for (const std::string& path : runs) readers_.emplace_back(env, path, record_size);
    heads_.resize(readers_.size());
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      heads_[i] = readers_[i].Next();
      if (heads_[i] != nullptr) heap_.push_back(i);
    }
    std::make_heap(heap_.begin(), heap_.end(), Later());
  }

  const std::uint8_t* Next() override {
    // The caller may use the last record until this call, and advancing its reader can overwrite
    // it, so that run moves on only now. Its index is out of the heap meanwhile, so changing its
    // head cannot upset the heap's order.
    if (last_ != kNone) {
      heads_[last_] = readers_[last_].Next();
      if (heads_[last_] != nullptr) {
        heap_.push_back(last_);
        std::push_heap(heap_.begin(), heap_.end(), Later());
      }
      last_ = kNone;
    }
    if (heap_.empty()) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), Later());
    last_ = heap_.back();
    heap_.pop_back();
    return heads_[last_];
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The heap keeps the earliest record on top: "later" is its less-than.
  struct LaterThan {
    const MergePass* self;
    bool operator()(std::size_t a, std::size_t b) const {
      if (self->less_(self->heads_[b], self->heads_[a])) return true;
      if (self->less_(self->heads_[a], self->heads_[b])) return false;
      // On a tie the higher run index is later: for runs 0 and 2, (2, 0) gives true and (0, 2)
      // false, so run 0 comes out first.
      return b < a;
    }
  };
  LaterThan Later() const { return LaterThan{this}; }

  const ExternalSorter::Less& less_;
  std::vector<RunReader> readers_;
  std::vector<const std::uint8_t*> heads_;
  std::vector<std::size_t> heap_;
  std::size_t last_ = kNone;
};

class MemoryPass : public ExternalSorter::Pass {
 public:
  MemoryPass(const std::vector<std::uint8_t>& buffer, const std::vector<std::uint32_t>& order,
             std::size_t record_size)
      : buffer_(buffer), order_(order), record_size_(record_size) {}
  const std::uint8_t* Next() override {
    if (i_ == order_.size()) return nullptr;
    return buffer_.data() + static_cast<std::size_t>(order_[i_++]) * record_size_;
  }

 private:
  const std::vector<std::uint8_t>& buffer_;
  const std::vector<std::uint32_t>& order_;
  std::size_t record_size_;
  std::size_t i_ = 0;
};

// Writes records to a scratch file in chunks.
class RunWriter {
 public:
  RunWriter(Env& env, const std::string& path, std::size_t record_size)
      : file_(env.Create(path)), chunk_(ChunkRecords(record_size) * record_size) {
    buffer_.reserve(chunk_);
  }
  void Add(const std::uint8_t* record, std::size_t n) {
    buffer_.insert(buffer_.end(), record, record + n);
    if (buffer_.size() >= chunk_) Flush();
  }
  // Scratch needs no sync: a crash discards it.
  void Close() {
    // Writes the last partial chunk; the destructor does not, so a run that is never closed can
    // lack its tail.
    Flush();
    file_->Close();
  }

 private:
  void Flush() {
    if (!buffer_.empty()) file_->Append(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  std::unique_ptr<WritableFile> file_;
  std::size_t chunk_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::size_t SortRunBytes() {
  const std::size_t set = run_bytes.load();
  return set == 0 ? kDefaultRunBytes : set;
}

std::size_t KeySortRunBytes() {
  const std::size_t set = run_bytes.load();
  return set == 0 ? 4 * kDefaultRunBytes : set;
}

void SetSortRunBytes(std::size_t bytes) {
  run_bytes.store(bytes);
}

// The run size is read once, here, so a later SetSortRunBytes does not change this sorter. With
// 100 bytes and 6-byte records, 100 / (6 + 8) gives 7 records a run.
ExternalSorter::ExternalSorter(SortScratch scratch, std::size_t record_size, Less less)
    : scratch_(std::move(scratch)), record_size_(record_size), less_(std::move(less)) {
  // Each record also takes its place in `order_` and in the stable sort's buffer.
  capacity_ = std::max<std::size_t>(1, SortRunBytes() / (record_size_ + 2 * sizeof(std::uint32_t)));
}

ExternalSorter::~ExternalSorter() {
  for (const std::string& path : created_) {
    try {
      // Finish removes merged runs but leaves their paths in `created_`, hence the check. An
      // exception leaving a destructor would end the process.
      if (scratch_.env->FileExists(path)) scratch_.env->Remove(path);
    } catch (const Error&) {
      // The next open of the table removes what is left.
    }
  }
}

std::string NewScratchPath(const SortScratch& scratch) {
  const std::string base = BaseName(scratch.table_path);
  const std::size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  // For "Big.DB" the first path ends in "Big.sort1.pdxnew". The counter is shared by all sorts in
  // the process, so two sorts of one table get different names.
  return JoinPath(DirName(scratch.table_path),
                  stem + ".sort" + std::to_string(++scratch_counter) + ".pdxnew");
}

std::string ExternalSorter::NewRunPath() {
  std::string path = NewScratchPath(scratch_);
  // Recorded before the file is created, so that the destructor can remove it even if writing
  // fails.
  created_.push_back(path);
  return path;
}

void ExternalSorter::Add(const std::uint8_t* record) {
  // Reserved, not touched: memory is taken as records come.
  if (buffer_.capacity() == 0) buffer_.reserve(capacity_ * record_size_);
  // A full buffer is spilled only when one more record comes, so exactly `capacity_` records still
  // stay in memory.
  if (buffer_.size() / record_size_ == capacity_) SpillBuffer();
  buffer_.insert(buffer_.end(), record, record + record_size_);
  ++count_;
}

void ExternalSorter::SortBuffer() {
  order_.resize(buffer_.size() / record_size_);
  std::iota(order_.begin(), order_.end(), 0u);
  const std::uint8_t* base = buffer_.data();
  const std::size_t size = record_size_;
  // Sorts positions, not records: the bytes stay in place, and equal records keep their rising
  // positions.
  std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return less_(base + a * size, base + b * size);
  });
}

void ExternalSorter::SpillBuffer() {
  SortBuffer();
  const std::string path = NewRunPath();
  RunWriter out(*scratch_.env, path, record_size_);
  for (std::uint32_t i : order_) out.Add(buffer_.data() + i * record_size_, record_size_);
  out.Close();
  runs_.push_back(path);
  buffer_.clear();
  order_.clear();
}

void ExternalSorter::MergeInto(const std::vector<std::string>& runs, const std::string& path) {
  MergePass in(*scratch_.env, runs, record_size_, less_);
  RunWriter out(*scratch_.env, path, record_size_);
  while (const std::uint8_t* r = in.Next()) out.Add(r, record_size_);
  out.Close();
}

void ExternalSorter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (runs_.empty()) {
    SortBuffer();
    return;
  }
  if (!buffer_.empty()) SpillBuffer();
  // Swapping with an empty vector frees the memory, where clear() would keep it through the merge.
  std::vector<std::uint8_t>().swap(buffer_);
  std::vector<std::uint32_t>().swap(order_);
  while (runs_.size() > kMaxFanIn) {
    std::vector<std::string> merged;
    // Groups are neighbouring runs and their results keep the groups' order, so a lower index
    // still means earlier records. 429 runs become 14 in one round, the last made from 13.
    for (std::size_t i = 0; i < runs_.size(); i += kMaxFanIn) {
      const std::vector<std::string> group(
          runs_.begin() + static_cast<std::ptrdiff_t>(i),
          runs_.begin() + static_cast<std::ptrdiff_t>(std::min(runs_.size(), i + kMaxFanIn)));
      const std::string path = NewRunPath();
      MergeInto(group, path);
      // The inputs go only once the merged file is complete, and group by group, so that scratch
      // space never holds a second copy of everything.
      for (const std::string& done : group) scratch_.env->Remove(done);
      merged.push_back(path);
    }
    runs_ = std::move(merged);
  }
}

std::unique_ptr<ExternalSorter::Pass> ExternalSorter::Read() const {
  if (!finished_) throw Error(Error::Kind::kInvalidArgument, "a sort is read before it is done");
  if (runs_.empty()) return std::make_unique<MemoryPass>(buffer_, order_, record_size_);
  return std::make_unique<MergePass>(*scratch_.env, runs_, record_size_, less_);
}

}  // namespace pdx
