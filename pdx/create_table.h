#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pdx/format/header.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/storage/db_writer.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"

namespace pdx {

// The files of a new table (.DB, .PX, .MB) written as TableCreator writes them, but under the
// temporary names of a switch the caller commits together with files of its own: a table may
// be there already, to be replaced. Rows come as TableCreator takes them. The .DB is created
// with its size known, so the switch sums it as it is written.
class NewTableFiles {
 public:
  // `db_header` may change the .DB's header before anything is written (what a TableSpec cannot
  // say, e.g. Autoinc fields whose numbers the records keep); the other files follow `spec`.
  NewTableFiles(Env& env, PendingSwitch& change, const std::string& path, const TableSpec& spec,
                std::uint32_t row_count,
                const std::function<void(TableHeader&)>& db_header = nullptr);
  ~NewTableFiles();
  NewTableFiles(const NewTableFiles&) = delete;
  NewTableFiles& operator=(const NewTableFiles&) = delete;

  // The .DB's header as it is written (its block counts aside).
  const TableHeader& db_header() const;
  // The temporary name of the new .DB in the switch.
  const std::string& db_temp() const;
  // Shown every block of the .DB as it is written (FilledDbWriter::WatchBlocks).
  void WatchBlocks(FilledDbWriter::BlockWatch each);
  void Add(const Row& row);
  void AddRecord(const std::uint8_t* record);
  // Writes what is held; the .DB and .PX are flushed by the switch's commit, a blob file here.
  // Switching them in is the caller's.
  void Finish();

 private:
  std::unique_ptr<TableCreator::Impl> impl_;
  TableHeader db_header_;
  std::vector<std::uint8_t> record_;
};

}  // namespace pdx
