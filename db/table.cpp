#include "db/table.h"

#include <algorithm>
#include <cctype>

#include "db/error.h"
#include "db/session.h"
#include "db/table_path.h"
#include "pdx/staged_change.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "sys/text.h"

namespace db {

namespace {

char16_t Fold(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

// Names are stored in the table's code page: ASCII in practice, Windows-1252 at most.
std::u16string Widen(const std::string& name) {
  return sys::Windows1252ToUtf16(name);
}

std::vector<std::string> SplitFields(std::u16string_view fields) {
  std::vector<std::string> names;
  while (!fields.empty()) {
    const auto at = fields.find(u';');
    std::u16string_view name = fields.substr(0, at);
    while (!name.empty() && name.front() == u' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
    if (!name.empty()) names.push_back(sys::ToUtf8(name));
    if (at == std::u16string_view::npos) break;
    fields.remove_prefix(at + 1);
  }
  return names;
}

TIndexDef ToIndexDef(const pdx::IndexDef& index) {
  TIndexDef def;
  def.Name = Widen(index.name);
  for (const auto& field : index.fields) {
    if (!def.Fields.empty()) def.Fields += u';';
    def.Fields += Widen(field);
  }
  // A primary index is unique by nature and is listed so.
  if (index.primary) def.Options.insert({ixPrimary, ixUnique});
  if (index.unique) def.Options.insert(ixUnique);
  if (index.descending) def.Options.insert(ixDescending);
  if (index.case_insensitive) def.Options.insert(ixCaseInsensitive);
  if (!index.maintained) def.Options.insert(TIndexOption::ixNonMaintained);
  return def;
}

}  // namespace

void TIndexDefs::Update() {
  std::vector<pdx::IndexDef> indexes;
  if (owner_.staged_) {
    indexes = owner_.staged_->table().Indexes();
  } else if (owner_.Active()) {
    indexes = owner_.table_->Indexes();
  } else {
    auto table = pdx::Table::Open(pdx::Env::Default(), owner_.Path(), pdx::OpenMode::kShared);
    indexes = table->Indexes();
  }
  std::vector<TIndexDef> defs;
  for (const auto& index : indexes) defs.push_back(ToIndexDef(index));
  defs_ = std::move(defs);
}

int TIndexDefs::IndexOf(std::u16string_view name) const {
  for (std::size_t i = 0; i < defs_.size(); ++i) {
    if (SameName(defs_[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

TTable::TTable() = default;
TTable::~TTable() = default;

void TTable::Open() {
  if (Active()) return;
  table_ = pdx::Table::Open(pdx::Env::Default(), Path(),
                            Exclusive ? pdx::OpenMode::kExclusive : pdx::OpenMode::kShared);
}

bool TTable::Active() const {
  return table_ != nullptr;
}

void TTable::Close() {
  std::unique_ptr<pdx::StagedChange> staged = std::move(staged_);
  std::unique_ptr<pdx::Table> table = std::move(table_);
  const bool failed = change_failed_;
  change_failed_ = false;
  if (staged && !failed) table->Apply(*staged);
}

pdx::Table& TTable::OpenTable(const char* operation) {
  if (!Active()) {
    throw Error(std::string(operation) + " needs the table \"" + sys::ToUtf8(TableName) +
                "\" to be open");
  }
  return *table_;
}

pdx::Table& TTable::ChangeTarget(const char* operation) {
  pdx::Table& table = OpenTable(operation);
  if (!Exclusive) return table;
  if (!staged_) staged_ = std::make_unique<pdx::StagedChange>(pdx::Env::Default(), table);
  return staged_->table();
}

template <typename Change>
void TTable::MakeChange(const char* operation, Change change) {
  try {
    change(ChangeTarget(operation));
  } catch (...) {
    if (Active()) change_failed_ = true;
    throw;
  }
}

void TTable::DeleteIndex(std::u16string_view name) {
  MakeChange("DeleteIndex", [&](pdx::Table& table) { table.DropIndex(sys::ToUtf8(name)); });
}

void TTable::AddIndex(std::u16string_view name, std::u16string_view fields,
                      const TIndexOptions& options, std::u16string_view descending_fields) {
  MakeChange("AddIndex", [&](pdx::Table& table) {
    AddIndexTo(table, name, fields, options, descending_fields);
  });
}

void TTable::AddIndexTo(pdx::Table& table, std::u16string_view name, std::u16string_view fields,
                        const TIndexOptions& options, std::u16string_view descending_fields) {
  const std::vector<std::string> names = SplitFields(fields);
  const std::string shown =
      "index \"" + sys::ToUtf8(name) + "\" of table \"" + sys::ToUtf8(TableName) + "\"";
  if (names.empty()) throw Error(shown + " names no fields");
  for (const auto& field : names) {
    if (table.FieldIndex(field) < 0) throw Error(shown + ": the table has no field " + field);
  }
  const std::vector<std::string> descending = SplitFields(descending_fields);
  for (const auto& field : descending) {
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return SameName(Widen(n), Widen(field)); })) {
      throw Error(shown + ": descending field " + field + " is not one of the index's fields");
    }
  }
  if (options.contains(ixPrimary)) {
    // The key of a Paradox table is always its leading fields, in order.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (table.FieldIndex(names[i]) != static_cast<int>(i)) {
        throw Error(shown + ": a primary index must cover the table's leading fields in order; " +
                    names[i] + " is not field " + std::to_string(i + 1));
      }
    }
    if (options.contains(ixDescending) || !descending.empty()) {
      throw Error(shown + ": a primary index cannot be descending");
    }
    table.CreatePrimaryIndex(static_cast<int>(names.size()), sys::ToUtf8(name));
    return;
  }
  // Descending applies to a whole index here: some of its fields alone cannot be.
  if (!descending.empty() && descending.size() != names.size()) {
    throw Error(shown + ": only all fields of an index can be descending, not some of them");
  }
  pdx::SecondaryIndexSpec spec;
  spec.name = sys::ToUtf8(name);
  spec.fields = names;
  spec.unique = options.contains(ixUnique);
  spec.case_insensitive = options.contains(ixCaseInsensitive);
  spec.descending = options.contains(ixDescending) || !descending.empty();
  table.CreateSecondaryIndex(spec);
}

std::string TTable::Path() const {
  return TablePath(DefaultSession().DatabaseDirectory(DatabaseName), TableName);
}

}  // namespace db
