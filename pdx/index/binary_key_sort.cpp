#include "pdx/index/binary_key_sort.h"

#include <algorithm>
#include <cstring>
#include <limits>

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

// The entries of one sorted run, in order.
class Source {
 public:
  virtual ~Source() = default;
  // The next entry (valid until the next call); false at the end.
  virtual bool Next(BinaryKeySorter::Entry& entry) = 0;
};

// Reads one run file front to back, a chunk at a time; an entry may span chunks.
class RunReader : public Source {
 public:
  RunReader(Env& env, const std::string& path, std::size_t payload_size)
      : file_(env.OpenForRead(path)),
        path_(path),
        payload_size_(payload_size),
        size_(file_->Size()),
        buffer_(kChunkBytes) {}

  bool Next(BinaryKeySorter::Entry& entry) override {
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

class RunInMemory : public Source {
 public:
  explicit RunInMemory(const KeyRun& run) : run_(run) {
    for (std::size_t i = 0; i < std::min(kAhead, run_.size()); ++i) run_.Prefetch(i);
  }
  bool Next(BinaryKeySorter::Entry& entry) override {
    if (i_ == run_.size()) return false;
    if (i_ + kAhead < run_.size()) run_.Prefetch(i_ + kAhead);
    entry = EntryAt(run_.Entry(i_++));
    return true;
  }

 private:
  static constexpr std::size_t kAhead = 8;
  const KeyRun& run_;
  std::size_t i_ = 0;
};

// One sorted run as a pass.
class MemoryPass : public BinaryKeySorter::Pass {
 public:
  explicit MemoryPass(const KeyRun& run) : run_(run) {}
  bool Next(BinaryKeySorter::Entry& entry) override { return run_.Next(entry); }

 private:
  RunInMemory run_;
};

// Merges sorted runs through a tree of losers: a run's next entry meets one other per level.
// On equal keys the earlier run goes first, which keeps the sort stable. `shared`: bytes every
// key of its run starts with; the eight after the bytes all keys share decide most meetings.
class MergePass : public BinaryKeySorter::Pass {
 public:
  MergePass(std::vector<std::unique_ptr<Source>> sources, const std::vector<std::size_t>& shared)
      : sources_(std::move(sources)) {
    const std::size_t k = sources_.size();
    heads_.resize(k);
    live_.resize(k);
    prefix_.resize(k);
    for (std::size_t i = 0; i < k; ++i) live_[i] = sources_[i]->Next(heads_[i]);
    // Every key starts as its run's first, which starts as the others' firsts.
    shared_ = std::numeric_limits<std::size_t>::max();
    const BinaryKeySorter::Entry* some = nullptr;
    for (std::size_t i = 0; i < k; ++i) {
      if (!live_[i]) continue;
      shared_ = std::min({shared_, shared[i], heads_[i].key_size});
      if (some == nullptr) some = &heads_[i];
      std::size_t n = 0;
      while (n < shared_ && heads_[i].key[n] == some->key[n]) ++n;
      shared_ = n;
    }
    if (some == nullptr) shared_ = 0;
    for (std::size_t i = 0; i < k; ++i)
      if (live_[i]) prefix_[i] = PrefixOf(heads_[i]);
    tree_.assign(std::max<std::size_t>(k, 1), kNone);
    for (std::size_t i = 0; i < k; ++i) {
      std::size_t winner = i;
      for (std::size_t n = (i + k) / 2; n > 0; n /= 2) {
        if (tree_[n] == kNone) {
          tree_[n] = winner;
          winner = kNone;
          break;
        }
        if (Before(tree_[n], winner)) std::swap(tree_[n], winner);
      }
      if (winner != kNone) tree_[0] = winner;
    }
  }

  bool Next(BinaryKeySorter::Entry& entry) override {
    const std::size_t k = sources_.size();
    if (k == 0) return false;
    if (started_) {
      // The last winner's run moves on, and its next entry plays its way up.
      std::size_t winner = tree_[0];
      live_[winner] = sources_[winner]->Next(heads_[winner]);
      if (live_[winner]) prefix_[winner] = PrefixOf(heads_[winner]);
      for (std::size_t n = (winner + k) / 2; n > 0; n /= 2)
        if (Before(tree_[n], winner)) std::swap(tree_[n], winner);
      tree_[0] = winner;
    }
    started_ = true;
    if (!live_[tree_[0]]) return false;
    entry = heads_[tree_[0]];
    return true;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The eight bytes after those all keys share, big-endian, zeros past the key's end.
  std::uint64_t PrefixOf(const BinaryKeySorter::Entry& e) const {
    const std::size_t n = std::min<std::size_t>(8, e.key_size - shared_);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? e.key[shared_ + i] : 0);
    return v;
  }

  // Whether run a's entry goes before run b's; a run at its end goes after all.
  bool Before(std::size_t a, std::size_t b) const {
    if (!live_[a]) return false;
    if (!live_[b]) return true;
    if (prefix_[a] != prefix_[b]) return prefix_[a] < prefix_[b];
    const auto& x = heads_[a];
    const auto& y = heads_[b];
    const int c =
        CompareKeys(x.key + shared_, x.key_size - shared_, y.key + shared_, y.key_size - shared_);
    return c != 0 ? c < 0 : a < b;
  }

  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<BinaryKeySorter::Entry> heads_;
  std::vector<std::uint8_t> live_;
  std::vector<std::uint64_t> prefix_;
  // tree_[0]: the run whose entry goes next; tree_[n]: the loser of the meeting at node n, whose
  // children are 2n and 2n + 1, run i being the leaf k + i.
  std::vector<std::size_t> tree_;
  std::size_t shared_ = 0;
  bool started_ = false;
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
  runs_.push_back({path, run_.shared_start()});
  run_.Clear();
}

void BinaryKeySorter::AppendRun(const std::uint8_t* bytes, std::size_t size) {
  if (!open_run_) {
    const std::string path = NewRunPath();
    open_run_ = scratch_.env->Create(path);
    runs_.push_back({path, 0});
  }
  open_run_->Append(bytes, size);
}

void BinaryKeySorter::EndRun(std::uint64_t entries, std::size_t shared_start) {
  if (open_run_) {
    open_run_->Close();
    open_run_.reset();
    runs_.back().shared = shared_start;
  }
  count_ += entries;
}

void BinaryKeySorter::TakeLast(KeyRun run) {
  run_ = std::move(run);
  count_ += run_.size();
}

std::unique_ptr<BinaryKeySorter::Pass> BinaryKeySorter::Merge(const std::vector<Run>& runs,
                                                              const KeyRun* last) const {
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::size_t> shared;
  for (const Run& run : runs) {
    sources.push_back(std::make_unique<RunReader>(*scratch_.env, run.path, payload_size_));
    shared.push_back(run.shared);
  }
  if (last != nullptr) {
    sources.push_back(std::make_unique<RunInMemory>(*last));
    shared.push_back(last->shared_start());
  }
  return std::make_unique<MergePass>(std::move(sources), shared);
}

void BinaryKeySorter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (open_run_)
    throw Error(Error::Kind::kInvalidArgument, "a sort is finished with a run still open");
  // The last run stays in memory for the merge, unless merges in rounds must come first.
  if (!runs_.empty() && !run_.empty() && runs_.size() + 1 > kMaxFanIn) {
    SpillBuffer();
  } else {
    run_.Sort();
  }
  if (runs_.empty()) return;
  if (run_.empty()) run_.Release();
  while (runs_.size() > kMaxFanIn) {
    std::vector<Run> merged;
    for (std::size_t i = 0; i < runs_.size(); i += kMaxFanIn) {
      const std::vector<Run> group(
          runs_.begin() + static_cast<std::ptrdiff_t>(i),
          runs_.begin() + static_cast<std::ptrdiff_t>(std::min(runs_.size(), i + kMaxFanIn)));
      const std::string path = NewRunPath();
      auto in = Merge(group, nullptr);
      RunWriter out(*scratch_.env, path);
      Entry e;
      // A reader holds each entry whole, its key size before its key.
      while (in->Next(e)) out.Add(e.key - 4, 4 + e.key_size + payload_size_);
      out.Close();
      merged.push_back({path, 0});
      in.reset();
      for (const Run& done : group) scratch_.env->Remove(done.path);
    }
    runs_ = std::move(merged);
  }
}

std::unique_ptr<BinaryKeySorter::Pass> BinaryKeySorter::Read() const {
  if (!finished_) throw Error(Error::Kind::kInvalidArgument, "a sort is read before it is done");
  if (runs_.empty()) return std::make_unique<MemoryPass>(run_);
  return Merge(runs_, run_.empty() ? nullptr : &run_);
}

}  // namespace pdx
