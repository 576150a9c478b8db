#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdx/storage/env.h"
#include "pdx/table.h"

namespace pdx {

class PendingSwitch;

// Several changes to one table that take effect together or not at all. They are made at once,
// each with its own checks and errors, on a copy of the table whose new files are kept in memory;
// the table's own files stay as they are until Table::Apply switches the result in as one change.
// Meant for restructuring small tables (keys and indexes), not for bulk data.
class StagedChange {
 public:
  // `table` is open; its files are read as they are now.
  StagedChange(Env& env, const Table& table);
  ~StagedChange();
  StagedChange(const StagedChange&) = delete;
  StagedChange& operator=(const StagedChange&) = delete;

  // The copy: changes made through it are checked and staged, reads show the staged state.
  Table& table() { return *copy_; }
  // True when no staged change has altered a file.
  bool Empty() const;
  // Prepares, in `change`, the replacement or removal of every file of the family that the
  // staged changes altered. Closes the copy first: it may hold the table's files open, and some
  // platforms cannot replace a file that is open.
  void WriteInto(PendingSwitch& change);

 private:
  class Overlay;
  Env& env_;
  std::unique_ptr<Overlay> overlay_;
  std::unique_ptr<Table> copy_;
};

}  // namespace pdx
