#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pdx {
class StagedChange;
class Table;
}  // namespace pdx

namespace db {

enum class TIndexOption { ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixNonMaintained };
using TIndexOptions = std::set<TIndexOption>;
inline constexpr TIndexOption ixPrimary = TIndexOption::ixPrimary;
inline constexpr TIndexOption ixUnique = TIndexOption::ixUnique;
inline constexpr TIndexOption ixDescending = TIndexOption::ixDescending;
inline constexpr TIndexOption ixCaseInsensitive = TIndexOption::ixCaseInsensitive;

struct TIndexDef {
  std::u16string Name;
  std::u16string Fields;  // field names separated by ";"
  TIndexOptions Options;
};

class TTable;

class TIndexDefs {
 public:
  explicit TIndexDefs(TTable& owner) : owner_(owner) {}
  // Reads the table's current index definitions (the table may be closed).
  void Update();
  int Count() const { return static_cast<int>(defs_.size()); }
  const TIndexDef& operator[](int i) const { return defs_.at(static_cast<std::size_t>(i)); }
  // Position of the definition of that name, letter case ignored; -1 when there is none.
  int IndexOf(std::u16string_view name) const;

 private:
  TTable& owner_;
  std::vector<TIndexDef> defs_;
};

// A table of a database (an alias or a directory), opened exclusively when Exclusive is set.
// The index changes made while it is open exclusively are checked as they are made (each raises
// its own error) and take effect together, as one change, at Close; once one of them has failed,
// Close discards them all, so that the table is as it was when it was opened. Destroying the
// component while it is open discards them too.
class TTable {
 public:
  TTable();
  ~TTable();
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;

  std::u16string DatabaseName;
  std::u16string TableName;
  bool Exclusive = false;
  TIndexDefs IndexDefs{*this};

  // Opens the table, exclusively (a real lock, held until Close) when Exclusive is set. Does
  // nothing when already open.
  void Open();
  bool Active() const;
  // Commits the index changes made since Open (its error passes on; the table is closed anyway).
  void Close();
  void DeleteIndex(std::u16string_view name);
  // `fields` and `descending_fields` are field names separated by ";". With ixPrimary the fields
  // must be the table's leading fields in order; otherwise a secondary index is built.
  void AddIndex(std::u16string_view name, std::u16string_view fields, const TIndexOptions& options,
                std::u16string_view descending_fields);

  // The .DB file this component stands for (UTF-8), looked up in the database directory.
  std::string Path() const;

 private:
  friend class TIndexDefs;
  // The open table, or a db::Error naming `operation` when it is closed.
  pdx::Table& OpenTable(const char* operation);
  // Where an index change goes: the staged copy of an exclusive open, else the table itself.
  pdx::Table& ChangeTarget(const char* operation);
  template <typename Change>
  void MakeChange(const char* operation, Change change);
  void AddIndexTo(pdx::Table& table, std::u16string_view name, std::u16string_view fields,
                  const TIndexOptions& options, std::u16string_view descending_fields);

  std::unique_ptr<pdx::Table> table_;
  std::unique_ptr<pdx::StagedChange> staged_;
  bool change_failed_ = false;
};

}  // namespace db
