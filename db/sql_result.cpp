#include "db/sql_result.h"

namespace db {

SqlResult::SqlResult(std::unique_ptr<pdx::Table> table, int field, pdx::Value value)
    : table_(std::move(table)), field_(field), value_(std::move(value)) {}

std::unique_ptr<pdx::Table::Cursor> SqlResult::Rows() const {
  return field_ < 0 ? table_->Scan() : table_->Find(field_, value_);
}

std::size_t SqlResult::RecordCount() {
  if (!count_) {
    if (field_ < 0) {
      count_ = table_->info().record_count;
    } else {
      std::size_t n = 0;
      pdx::Row row;
      for (auto cursor = Rows(); cursor->Next(row);) ++n;
      count_ = n;
    }
  }
  return *count_;
}

}  // namespace db
