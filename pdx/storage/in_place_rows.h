#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/index/key_order.h"
#include "pdx/journal/rollback_journal.h"
#include "pdx/storage/env.h"

namespace pdx {

// The order a keyed file changed in place keeps its records in, and what may stand where.
class InPlaceOrder {
 public:
  virtual ~InPlaceOrder() = default;
  // <0, 0 or >0 over the keys at the start of two records (or tree entries).
  virtual int Compare(const std::uint8_t* a, const std::uint8_t* b) const = 0;
  // Whether `record` may stand between its neighbours (nullptr: none). False leaves the change
  // to the rewrite; a throw refuses it.
  virtual bool Fits(const std::uint8_t* before, const std::uint8_t* record,
                    const std::uint8_t* after) const = 0;
};

// A .DB's order: its key order, where a key whose place the sort order leaves unknown is refused
// rather than guessed.
class TableKeyOrder final : public InPlaceOrder {
 public:
  TableKeyOrder(const TableHeader& h, std::string table) : order_(h), table_(std::move(table)) {}
  int Compare(const std::uint8_t* a, const std::uint8_t* b) const override {
    return order_.Compare(a, b);
  }
  bool Fits(const std::uint8_t* before, const std::uint8_t* record,
            const std::uint8_t* after) const override {
    order_.RefuseUnknownOrder(before, record, table_);
    order_.RefuseUnknownOrder(record, after, table_);
    return true;
  }

 private:
  KeyOrder order_;
  std::string table_;
};

// A data file and its tree changed a record at a time: a .DB with its .PX, or a secondary
// index's .X with its .Y (both laid out as a keyed table and its primary index).
struct InPlaceFile {
  Env& env;
  std::string path;       // the .DB or .X
  std::string tree_path;  // the .PX or .Y; empty when there is none
  RandomAccessFile& file;
  const TableHeader& h;                 // the data file's header as it is
  int key_width = 0;                    // 0: unkeyed (a .DB)
  const InPlaceOrder* order = nullptr;  // keyed: the order of the keys
  FileType tree_type = FileType::kPrimaryIndex;
  // The tree's header after a change, from the data file's new header and the tree's old one.
  std::function<TableHeader(const TableHeader& data, const TableHeader& old_tree)> tree_header;
};

enum class InPlaceResult {
  kPlanned,     // `change` holds the whole change
  kNotInPlace,  // nothing planned: rewrite the table instead
  kDuplicate,   // a keyed insert whose key exists; nothing planned
  kNotFound,    // a delete that matches nothing; nothing planned
};

// Single-record changes planned into the live files (see FORMAT.md, "Atomic changes"): the same
// blocks and bytes the whole-table rewrite would write, found through the tree and checked on the
// way, without reading the rest of the file. The caller has settled that the file may change at
// all. `nh` is the header after the change but for its block bookkeeping, which is set here.
// Throws kCorrupt naming the file when what the change touches disagrees.
//
// `landed`, when given, receives the block that holds the new record afterwards.
InPlaceResult PlanInsertInPlace(const InPlaceFile& f, TableHeader nh,
                                const std::vector<std::uint8_t>& record, InPlaceChange& change,
                                int* landed = nullptr);
// The record of a keyed file whose key bytes are `key` and which `matches` accepts.
InPlaceResult PlanDeleteInPlace(const InPlaceFile& f, TableHeader nh,
                                const std::vector<std::uint8_t>& key,
                                const std::function<bool(const std::uint8_t*)>& matches,
                                InPlaceChange& change);

// Bytes appended to a file, staged in a change in place from the file's end `at` on.
class StagedAppender : public WritableFile {
 public:
  StagedAppender(InPlaceChange& change, std::string path, std::uint64_t at)
      : change_(change), path_(std::move(path)), at_(at) {}
  void Append(const std::uint8_t* data, std::size_t n) override {
    change_.Write(path_, at_, {data, data + n});
    at_ += n;
  }
  void Sync() override {}
  void Close() override {}

 private:
  InPlaceChange& change_;
  std::string path_;
  std::uint64_t at_;
};

// A file written anew but kept, for writing in place, only where its bytes differ from the file
// as it is (compared a piece at a time, as the writer appends them): a rewrite that changes a
// few blocks writes those. Past `limit` bytes of difference it keeps nothing more and is full.
class DiffingWriter : public WritableFile {
 public:
  DiffingWriter(RandomAccessFile& old, InPlaceChange& change, std::string path, std::size_t limit)
      : old_(old), change_(change), path_(std::move(path)), limit_(limit) {}
  void Append(const std::uint8_t* data, std::size_t n) override;
  void Sync() override {}
  // Sets the file's new size where it differs.
  void Close() override;
  bool full() const { return full_; }

 private:
  RandomAccessFile& old_;
  InPlaceChange& change_;
  std::string path_;
  std::size_t limit_;
  std::uint64_t at_ = 0;
  std::size_t kept_ = 0;
  bool full_ = false;
  std::vector<std::uint8_t> was_;
};

}  // namespace pdx
