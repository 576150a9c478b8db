#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/index/external_sort.h"
#include "pdx/index/key_run.h"

namespace pdx {

// Sorts entries of a binary key and a payload of fixed size by their keys' bytes (memcmp, a key
// that is the start of a longer one first) in bounded memory: runs of at most
// KeySortRunBytes() sorted in memory and, when there is more than one, written to scratch files
// (as ExternalSorter's) and merged. Keys made once (SecondaryOrder::AppendBinaryKey) make each
// comparison a memcmp. Entries of equal keys keep the order they were added in. Scratch files
// are removed when the sorter goes, also after an error.
class BinaryKeySorter {
 public:
  BinaryKeySorter(SortScratch scratch, std::size_t payload_size);
  // With runs of at most `run_bytes`: sorts that fill at the same time share the memory.
  BinaryKeySorter(SortScratch scratch, std::size_t payload_size, std::size_t run_bytes);
  ~BinaryKeySorter();
  BinaryKeySorter(const BinaryKeySorter&) = delete;
  BinaryKeySorter& operator=(const BinaryKeySorter&) = delete;

  void Add(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* payload);
  // Ends adding; the entries can then be read in order, as often as needed.
  void Finish();
  std::uint64_t size() const { return count_; }
  // Whether the entries went to scratch files (reading them merges the files).
  bool spilled() const { return !runs_.empty(); }

  // For runs filled and sorted elsewhere (KeySortThread), in place of Add: a sorted run's
  // entries as KeyRun holds them, in order, a piece at a time; EndRun closes the run.
  void AppendRun(const std::uint8_t* bytes, std::size_t size);
  // `shared_start`: as KeyRun::shared_start() of the run.
  void EndRun(std::uint64_t entries, std::size_t shared_start);
  // The entries that are in no run yet, to be sorted with the rest by Finish.
  void TakeLast(KeyRun run);
  // The memory a run may take (the capacity of a KeyRun made for this sort).
  std::size_t run_bytes() const { return capacity_; }
  std::size_t payload_size() const { return payload_size_; }

  struct Entry {
    const std::uint8_t* key = nullptr;
    std::size_t key_size = 0;
    const std::uint8_t* payload = nullptr;
  };
  // One pass over the entries in order.
  class Pass {
   public:
    virtual ~Pass() = default;
    // The next entry (valid until the next call); false at the end.
    virtual bool Next(Entry& entry) = 0;
  };
  std::unique_ptr<Pass> Read() const;

 private:
  // A run file and the bytes every key in it starts with.
  struct Run {
    std::string path;
    std::size_t shared = 0;
  };
  void SpillBuffer();
  std::string NewRunPath();
  // The entries of `runs` and `last` (if not null) in order.
  std::unique_ptr<Pass> Merge(const std::vector<Run>& runs, const KeyRun* last) const;

  SortScratch scratch_;
  std::size_t payload_size_;
  std::size_t capacity_;  // bytes a run takes
  KeyRun run_;
  std::uint64_t count_ = 0;
  std::unique_ptr<WritableFile> open_run_;  // of AppendRun
  std::vector<Run> runs_;                   // in the order their entries were added
  std::vector<std::string> created_;
  bool finished_ = false;
};

}  // namespace pdx
