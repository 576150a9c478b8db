#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pdx/format/header.h"
#include "pdx/index/binary_key_sort.h"
#include "pdx/index/external_sort.h"
#include "pdx/index/key_sort_thread.h"
#include "pdx/index/secondary_layout.h"
#include "pdx/index/secondary_order.h"
#include "pdx/index/secondary_records.h"
#include "pdx/storage/env.h"

namespace pdx {

// An index file as it stands, whose order the records that stay in the table keep (see
// SecondaryIndexBuilder::KeepOrderOf). Its records must have the layout the new table gives.
struct PreviousSecondaryIndex {
  std::string x_path;
  TableHeader x_header;
};

// The records of one index over a table, checked and in index order, sorted in bounded memory
// (external_sort.h) with scratch files beside the table: the same records in the same order,
// and the same errors, as SecondaryIndexBuilder gives from memory.
//
// Without a previous index the records are sorted in our order, by binary keys made once per
// record (SecondaryOrder::AppendBinaryKey), and one pass over the sorted records checks their
// order and, for a unique index, their values (equal values lie side by side). With one, the new
// records are joined to the previous ones by their key bytes (both sorted by those bytes), the
// matched ones sorted by their place in the previous index, the others in our order, and the two
// merged; where that sequence cannot serve, the records are sorted afresh as without one. Every
// check is a pass over a sorted sequence; the writer's pass reads it once more.
class SecondaryIndexStream : public SecondaryRecords {
 public:
  // `db_path` is the table to index (whose header is `db`); `table` names it in messages and is
  // the table whose directory and name the scratch files take.
  // `checks` kWhileWriting (a new index) leaves the checks of records sorted afresh to the
  // writer's pass (ForEach), which then throws their errors: the sort is merged once.
  enum class Checks { kNow, kWhileWriting };
  static std::unique_ptr<SecondaryIndexStream> Build(Env& env, const std::string& db_path,
                                                     const TableHeader& db,
                                                     const SecondaryDefinition& definition,
                                                     const std::string& table,
                                                     const PreviousSecondaryIndex* previous,
                                                     Checks checks = Checks::kNow);
  ~SecondaryIndexStream() override;

  // For a table as it is written, so that it need not be read back: its records come a block at
  // a time in table order (AddBlock, as FilledDbWriter::WatchBlocks shows them), then Finish
  // sorts them. The same records, order and errors as Build over the written table with
  // kWhileWriting; sorts that fill side by side share memory through `run_bytes`. Keys are made
  // and sorted on a thread of their own (KeySortThread): an error of theirs comes from a later
  // AddBlock or from Finish.
  static std::unique_ptr<SecondaryIndexStream> Start(Env& env, const TableHeader& db,
                                                     const SecondaryDefinition& definition,
                                                     const std::string& table,
                                                     std::size_t run_bytes);
  void AddBlock(int block, const std::uint8_t* records, int count);
  void Finish();

  const SecondaryLayout& layout() const override { return layout_; }
  std::size_t size() const override { return static_cast<std::size_t>(count_); }
  void ForEach(const std::function<void(const std::uint8_t*)>& each) const override;
  std::string Label() const override;

 private:
  SecondaryIndexStream(Env& env, const std::string& db_path, const TableHeader& db,
                       const SecondaryDefinition& definition, const std::string& table);

  // Returns false to stop the walk.
  using Visit = std::function<bool(const std::uint8_t* record, bool kept)>;
  using EachRecord = std::function<void(const std::uint8_t*, std::uint32_t)>;
  // Reads the table's X records in table order: the record, then its number from 0.
  void ReadTable(const EachRecord& each);
  // What makes X records and keys, one for each thread that does: the X record (with room for
  // its number), the key, the record's number in the table, and the first of each indexed field
  // whose capital is not known (with its number).
  struct Maker {
    void Start(const SecondaryLayout& layout);
    std::vector<std::uint8_t> x;
    std::vector<std::uint8_t> key;
    std::uint32_t number = 0;
    std::vector<std::vector<std::uint8_t>> unknown;
    std::vector<std::uint32_t> unknown_number;
  };
  // The X records of one block of the table, numbered on from those before; EndTable then
  // refuses what cannot be ordered.
  void StartTable();
  void TableBlock(Maker& m, int block, const std::uint8_t* records, int count,
                  const EachRecord& each) const;
  void EndTable();
  // The X record TableBlock filled last, to the sort of SortAfresh.
  // The binary key of `m.x`, record `number`, into `m.key`; the number goes behind the record.
  void MakeKey(Maker& m, std::uint32_t number) const;
  void AddToSort(std::uint32_t number);
  void Turn(int tag, const std::uint8_t* bytes, std::size_t size);
  std::unique_ptr<ExternalSorter> SortPrevious(const PreviousSecondaryIndex& previous);
  bool OrderAfterPrevious(ExternalSorter& previous);
  void SortAfresh();
  void Walk(const Visit& visit) const;
  bool CheckOrder() const;
  void CheckSorted();
  void WalkChecking(const std::function<void(const std::uint8_t*)>& each) const;
  class Checker;
  void CheckUnique();
  std::unique_ptr<ExternalSorter> NewSorter(std::size_t record_size, ExternalSorter::Less less);

  Env& env_;
  std::string db_path_;
  TableHeader db_;
  SecondaryDefinition definition_;
  std::string table_;
  SecondaryLayout layout_;
  std::unique_ptr<SecondaryOrder> order_;
  std::function<std::string(const std::uint8_t*)> describe_;
  std::uint64_t count_ = 0;
  Maker made_;         // the caller's
  Maker thread_made_;  // of Start: the thread's
  // Of Start: a block's entries, made for the thread when it falls behind (a piece tagged
  // kEntries) once that many pieces wait for it.
  static constexpr int kEntries = -1;
  static constexpr std::size_t kThreadBehind = 2;
  std::vector<std::uint8_t> entries_;
  // Either `sorted_` (our order; each X record followed, for a unique index, by its number in
  // the table) or `kept_`
  // (records that stay, in the previous index's order, each followed by its place there) merged
  // with `fresh_` (the others in our order, each followed by its number in the table).
  std::unique_ptr<BinaryKeySorter> sorted_;
  class SortedRecords;
  std::unique_ptr<SortedRecords> merged_;  // what `sorted_` merged, once checked
  bool check_while_writing_ = false;
  std::unique_ptr<ExternalSorter> kept_;
  std::unique_ptr<ExternalSorter> fresh_;
  // Of Start: fills `sorted_` from the blocks given. Goes first, as it uses what is above.
  std::unique_ptr<KeySortThread> thread_;
};

}  // namespace pdx
