#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "pdx/table.h"

namespace db {

// The records a SELECT selects. Holds its table open (shared) while it lives and reads the
// records only when asked, one at a time.
class SqlResult {
 public:
  // Every record of `table`, or, with `field` >= 0, those whose field equals `value`.
  SqlResult(std::unique_ptr<pdx::Table> table, int field, pdx::Value value);

  const std::vector<pdx::Field>& Fields() const { return table_->info().fields; }
  // A fresh pass over the selected records.
  std::unique_ptr<pdx::Table::Cursor> Rows() const;
  // Counted once, on first use, without keeping the records.
  std::size_t RecordCount();

 private:
  std::unique_ptr<pdx::Table> table_;
  int field_;
  pdx::Value value_;
  std::optional<std::size_t> count_;
};

}  // namespace db
