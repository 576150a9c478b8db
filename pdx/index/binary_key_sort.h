#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/index/external_sort.h"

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
  void SortBuffer();
  void SpillBuffer();
  std::string NewRunPath();
  void MergeInto(const std::vector<std::string>& runs, const std::string& path);

  SortScratch scratch_;
  std::size_t payload_size_;
  std::size_t capacity_;              // bytes of entries a run holds
  std::vector<std::uint8_t> buffer_;  // entries: u32 key size, key, payload
  std::vector<std::uint32_t> order_;  // where each entry of the buffer starts, sorted
  std::uint64_t count_ = 0;
  std::vector<std::string> runs_;
  std::vector<std::string> created_;
  bool finished_ = false;
};

}  // namespace pdx
