#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/string_list.h"

namespace db {

class SqlResult;

// A field of an open result set.
class TField {
 public:
  TField(std::u16string_view name, int index) : name_(name), index_(index) {}
  const std::u16string& FieldName() const { return name_; }
  int Index() const { return index_; }

 private:
  std::u16string name_;
  int index_;
};

// Runs local SQL against the tables of a database (an alias or a directory).
class TQuery {
 public:
  TQuery();
  ~TQuery();
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  std::u16string DatabaseName;
  TStringList SQL;  // the statement is these lines joined by line breaks

  // Runs the SELECT held in SQL and keeps its result open (the table stays open, shared, until
  // Close). Does nothing when already open.
  void Open();
  // Runs a statement without a result (ALTER TABLE, INSERT, DELETE, CREATE TABLE); only while
  // closed.
  void ExecSQL();
  bool Active() const;
  void Close();

  // The open result's field of that name, letter case ignored; nullptr when there is none.
  TField* FindField(std::u16string_view name);
  // Throws db::Error when the query is closed.
  int RecordCount() const;

 private:
  std::unique_ptr<SqlResult> result_;
  std::vector<TField> fields_;
};

}  // namespace db
