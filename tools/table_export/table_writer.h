#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/format/types.h"
#include "pdx/index/index_def.h"
#include "pdx/table.h"

namespace table_export {

// A table as the writers see it: what its records hold and what keys them.
struct TableShape {
  std::string name;                // the name it gets in the output (the file's name, no .DB)
  std::vector<pdx::Field> fields;  // names in UTF-8
  int key_field_count = 0;
  // Secondary indexes only, their fields named as in `fields`.
  std::vector<pdx::IndexDef> indexes;
  std::uint64_t record_count = 0;
};

// One export format. Tables come one after another: Begin, a Row per record, End; Finish once
// after the last. Every call may throw; the caller then drops the output whole.
class TableWriter {
 public:
  virtual ~TableWriter() = default;
  virtual void Begin(const TableShape& table) = 0;
  virtual void Row(const pdx::Row& row) = 0;
  virtual void End() {}
  virtual void Finish() {}
};

}  // namespace table_export
