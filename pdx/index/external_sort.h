#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

// Bytes of records (with the sort's own bookkeeping) a sort holds in memory before it writes
// them out as a sorted run: what bounds the memory of an index rebuild. Tests set it small to
// make many runs of a small table; 0 restores the default.
std::size_t SortRunBytes();
void SetSortRunBytes(std::size_t bytes);
// The same for a sort of binary keys (binary_key_sort.h), whose runs hold keys and records
// side by side: by default four times as much.
std::size_t KeySortRunBytes();

// Where a sort writes its runs: scratch files beside the table, named `<stem>.sort<n>.pdxnew`.
// The temporary suffix makes them strays that the next open of the table removes should the
// process die (see pending_switch.h); they are never taken for files of the table.
struct SortScratch {
  Env* env = nullptr;
  std::string table_path;  // the table's .DB
};

// A new scratch file's path for `scratch` (not created).
std::string NewScratchPath(const SortScratch& scratch);

// Sorts records of a fixed size in bounded memory: runs of at most SortRunBytes() are sorted in
// memory and, when there is more than one, written to scratch files and merged. Records that
// compare equal keep the order they were added in. A table that fits one run writes no file.
// Scratch files are removed when the sorter goes, also after an error.
class ExternalSorter {
 public:
  using Less = std::function<bool(const std::uint8_t*, const std::uint8_t*)>;

  ExternalSorter(SortScratch scratch, std::size_t record_size, Less less);
  ~ExternalSorter();
  ExternalSorter(const ExternalSorter&) = delete;
  ExternalSorter& operator=(const ExternalSorter&) = delete;

  void Add(const std::uint8_t* record);
  // Ends adding; the records can then be read in order, as often as needed.
  void Finish();
  std::uint64_t size() const { return count_; }
  std::size_t record_size() const { return record_size_; }

  // One pass over the records in order.
  class Pass {
   public:
    virtual ~Pass() = default;
    // The next record (valid until the next call), or null at the end.
    virtual const std::uint8_t* Next() = 0;
  };
  std::unique_ptr<Pass> Read() const;

 private:
  void SortBuffer();
  void SpillBuffer();
  std::string NewRunPath();
  // Merges `runs` into one new run file.
  void MergeInto(const std::vector<std::string>& runs, const std::string& path);

  SortScratch scratch_;
  std::size_t record_size_;
  Less less_;
  std::size_t capacity_;  // records per run
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint32_t> order_;  // the buffer's records in sorted order
  std::uint64_t count_ = 0;
  std::vector<std::string> runs_;     // run files in the order their records were added
  std::vector<std::string> created_;  // every scratch file made, removed by the destructor
  bool finished_ = false;
};

}  // namespace pdx
