#include "pdx/index/binary_key_sort.h"

#include <algorithm>
#include <cstring>

#include "pdx/error.h"

namespace pdx {
namespace {

constexpr std::size_t kMaxFanIn = 32;
constexpr std::size_t kChunkBytes = 256u << 10;
// Offsets into a run's buffer are 32-bit.
constexpr std::size_t kMaxRunBytes = 1u << 30;

std::uint32_t KeySizeAt(const std::uint8_t* p) {
  std::uint32_t n;
  std::memcpy(&n, p, 4);
  return n;
}

// <0, 0, >0: memcmp order, a key that starts a longer one first.
int CompareKeys(const std::uint8_t* a, std::size_t na, const std::uint8_t* b, std::size_t nb) {
  const int c = std::memcmp(a, b, std::min(na, nb));
  if (c != 0) return c;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

BinaryKeySorter::Entry EntryAt(const std::uint8_t* p) {
  const std::uint32_t n = KeySizeAt(p);
  return {p + 4, n, p + 4 + n};
}

// Reads one run file front to back, a chunk at a time; an entry may span chunks.
class RunReader {
 public:
  RunReader(Env& env, const std::string& path, std::size_t payload_size)
      : file_(env.OpenForRead(path)),
        path_(path),
        payload_size_(payload_size),
        size_(file_->Size()),
        buffer_(kChunkBytes) {}

  bool Next(BinaryKeySorter::Entry& entry) {
    if (!Have(4)) return false;
    const std::size_t n = 4 + KeySizeAt(buffer_.data() + pos_) + payload_size_;
    if (!Have(n)) throw Error(Error::Kind::kIo, path_ + ": a sort's scratch file was cut short");
    entry = EntryAt(buffer_.data() + pos_);
    pos_ += n;
    return true;
  }

 private:
  // Whether `n` bytes from pos_ are in the buffer after reading more; false at the file's end.
  bool Have(std::size_t n) {
    if (end_ - pos_ >= n) return true;
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    if (buffer_.size() < n) buffer_.resize(n);
    while (end_ < n && offset_ < size_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, size_ - offset_));
      const std::size_t got = file_->Read(offset_, want, buffer_.data() + end_);
      if (got == 0) break;
      offset_ += got;
      end_ += got;
    }
    if (end_ >= n) return true;
    if (end_ != 0) throw Error(Error::Kind::kIo, path_ + ": a sort's scratch file was cut short");
    return false;
  }

  std::unique_ptr<RandomAccessFile> file_;
  std::string path_;
  std::size_t payload_size_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Merges sorted runs; on equal keys the earlier run goes first, which keeps the sort stable.
class MergePass : public BinaryKeySorter::Pass {
 public:
  MergePass(Env& env, const std::vector<std::string>& runs, std::size_t payload_size) {
    for (const std::string& path : runs) readers_.emplace_back(env, path, payload_size);
    heads_.resize(readers_.size());
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      if (readers_[i].Next(heads_[i])) heap_.push_back(i);
    }
    std::make_heap(heap_.begin(), heap_.end(), Later{this});
  }

  bool Next(BinaryKeySorter::Entry& entry) override {
    if (last_ != kNone) {
      if (readers_[last_].Next(heads_[last_])) {
        heap_.push_back(last_);
        std::push_heap(heap_.begin(), heap_.end(), Later{this});
      }
      last_ = kNone;
    }
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), Later{this});
    last_ = heap_.back();
    heap_.pop_back();
    entry = heads_[last_];
    return true;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The heap keeps the earliest entry on top: "later" is its less-than.
  struct Later {
    const MergePass* self;
    bool operator()(std::size_t a, std::size_t b) const {
      const auto& x = self->heads_[a];
      const auto& y = self->heads_[b];
      const int c = CompareKeys(x.key, x.key_size, y.key, y.key_size);
      return c != 0 ? c > 0 : b < a;
    }
  };

  std::vector<RunReader> readers_;
  std::vector<BinaryKeySorter::Entry> heads_;
  std::vector<std::size_t> heap_;
  std::size_t last_ = kNone;
};

class MemoryPass : public BinaryKeySorter::Pass {
 public:
  explicit MemoryPass(const KeyRun& run) : run_(run) {}
  bool Next(BinaryKeySorter::Entry& entry) override {
    if (i_ == run_.size()) return false;
    entry = EntryAt(run_.Entry(i_++));
    return true;
  }

 private:
  const KeyRun& run_;
  std::size_t i_ = 0;
};

// Writes entries to a scratch file in chunks. Scratch needs no sync: a crash discards it.
class RunWriter {
 public:
  RunWriter(Env& env, const std::string& path) : file_(env.Create(path)) {
    buffer_.reserve(kChunkBytes);
  }
  // An entry's bytes: u32 key size, key, payload.
  void Add(const std::uint8_t* entry, std::size_t size) {
    if (buffer_.size() + size > kChunkBytes) Flush();
    buffer_.insert(buffer_.end(), entry, entry + size);
  }
  void Close() {
    Flush();
    file_->Close();
  }

 private:
  void Flush() {
    if (!buffer_.empty()) file_->Append(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  std::unique_ptr<WritableFile> file_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

BinaryKeySorter::BinaryKeySorter(SortScratch scratch, std::size_t payload_size)
    : BinaryKeySorter(std::move(scratch), payload_size, KeySortRunBytes()) {}

BinaryKeySorter::BinaryKeySorter(SortScratch scratch, std::size_t payload_size,
                                 std::size_t run_bytes)
    : scratch_(std::move(scratch)),
      payload_size_(payload_size),
      capacity_(std::min(kMaxRunBytes, std::max<std::size_t>(run_bytes, 1))),
      run_(payload_size, capacity_) {}

BinaryKeySorter::~BinaryKeySorter() {
  open_run_.reset();
  for (const std::string& path : created_) {
    try {
      if (scratch_.env->FileExists(path)) scratch_.env->Remove(path);
    } catch (const Error&) {
      // The next open of the table removes what is left.
    }
  }
}

std::string BinaryKeySorter::NewRunPath() {
  std::string path = NewScratchPath(scratch_);
  created_.push_back(path);
  return path;
}

void BinaryKeySorter::Add(const std::uint8_t* key, std::size_t key_size,
                          const std::uint8_t* payload) {
  if (!run_.Fits(key_size)) SpillBuffer();
  run_.Add(key, key_size, payload);
  ++count_;
}

void BinaryKeySorter::SpillBuffer() {
  run_.Sort();
  const std::string path = NewRunPath();
  auto file = scratch_.env->Create(path);
  std::vector<std::uint8_t> chunk;
  chunk.reserve(kChunkBytes);
  for (std::size_t i = 0; i < run_.size();) {
    chunk.clear();
    i = run_.AppendTo(i, chunk, kChunkBytes);
    file->Append(chunk.data(), chunk.size());
  }
  file->Close();
  runs_.push_back(path);
  run_.Clear();
}

void BinaryKeySorter::AppendRun(const std::uint8_t* bytes, std::size_t size) {
  if (!open_run_) {
    const std::string path = NewRunPath();
    open_run_ = scratch_.env->Create(path);
    runs_.push_back(path);
  }
  open_run_->Append(bytes, size);
}

void BinaryKeySorter::EndRun(std::uint64_t entries) {
  if (open_run_) {
    open_run_->Close();
    open_run_.reset();
  }
  count_ += entries;
}

void BinaryKeySorter::TakeLast(KeyRun run) {
  run_ = std::move(run);
  count_ += run_.size();
}

void BinaryKeySorter::MergeInto(const std::vector<std::string>& runs, const std::string& path) {
  MergePass in(*scratch_.env, runs, payload_size_);
  RunWriter out(*scratch_.env, path);
  Entry e;
  // A reader holds each entry whole, its key size before its key.
  while (in.Next(e)) out.Add(e.key - 4, 4 + e.key_size + payload_size_);
  out.Close();
}

void BinaryKeySorter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (open_run_)
    throw Error(Error::Kind::kInvalidArgument, "a sort is finished with a run still open");
  if (runs_.empty()) {
    run_.Sort();
    return;
  }
  if (!run_.empty()) SpillBuffer();
  run_.Release();
  while (runs_.size() > kMaxFanIn) {
    std::vector<std::string> merged;
    for (std::size_t i = 0; i < runs_.size(); i += kMaxFanIn) {
      const std::vector<std::string> group(
          runs_.begin() + static_cast<std::ptrdiff_t>(i),
          runs_.begin() + static_cast<std::ptrdiff_t>(std::min(runs_.size(), i + kMaxFanIn)));
      const std::string path = NewRunPath();
      MergeInto(group, path);
      for (const std::string& done : group) scratch_.env->Remove(done);
      merged.push_back(path);
    }
    runs_ = std::move(merged);
  }
}

std::unique_ptr<BinaryKeySorter::Pass> BinaryKeySorter::Read() const {
  if (!finished_) throw Error(Error::Kind::kInvalidArgument, "a sort is read before it is done");
  if (runs_.empty()) return std::make_unique<MemoryPass>(run_);
  return std::make_unique<MergePass>(*scratch_.env, runs_, payload_size_);
}

}  // namespace pdx
