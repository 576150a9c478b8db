#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/journal/rollback_journal.h"
#include "pdx/storage/env.h"
#include "pdx/storage/table_family.h"

namespace pdx {

// Single-record changes planned into the live .DB and .PX (see FORMAT.md, "Atomic changes"):
// the same blocks and bytes the whole-table rewrite would write, found through the .PX and
// checked on the way, without reading the rest of the table. The caller has settled that the
// table may change at all (exclusive, not encrypted, no secondary indexes, no blob to add).
struct InPlaceTable {
  Env& env;
  const TableFamily& family;
  RandomAccessFile& db;
  const TableHeader& h;  // the .DB's header as it is
  int key_width = 0;     // 0: unkeyed
};

enum class InPlaceResult {
  kPlanned,     // `change` holds the whole change
  kNotInPlace,  // nothing planned: rewrite the table instead
  kDuplicate,   // a keyed insert whose key exists; nothing planned
  kNotFound,    // a delete that matches nothing; nothing planned
};

// `nh` is the header after the change but for its block bookkeeping, which is set here.
// Throws kCorrupt naming the file when what the change touches disagrees.
InPlaceResult PlanInsertInPlace(const InPlaceTable& t, TableHeader nh,
                                const std::vector<std::uint8_t>& record, InPlaceChange& change);
// The record of a keyed table whose key bytes are `key` and which `matches` accepts.
InPlaceResult PlanDeleteInPlace(const InPlaceTable& t, TableHeader nh,
                                const std::vector<std::uint8_t>& key,
                                const std::function<bool(const std::uint8_t*)>& matches,
                                InPlaceChange& change);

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
