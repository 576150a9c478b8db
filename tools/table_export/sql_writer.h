#pragma once

#include <string>
#include <vector>

#include "tools/table_export/sink.h"
#include "tools/table_export/table_writer.h"

namespace table_export {

// The one place the two loaders part: a binary value. `kStandard` writes X'0A1B' into BLOB
// columns (SQLite and the SQL standard), `kPostgresql` writes '\x0a1b' into BYTEA columns, as
// PostgreSQL reads X'..' as a bit string that no binary column takes.
enum class SqlDialect { kStandard, kPostgresql };

// The column type closest to a Paradox field: VARCHAR(n), SMALLINT, INTEGER, DOUBLE PRECISION,
// NUMERIC (BCD), BOOLEAN, DATE, TIME, TIMESTAMP, TEXT (memos), BLOB or BYTEA (everything binary).
std::string SqlType(const pdx::Field& field, SqlDialect dialect);

// CREATE TABLE with the primary key, without the closing ";". `bcd_as_text` makes BCD columns
// TEXT, for a database that would cut NUMERIC to a double's digits.
std::string CreateTableSql(const TableShape& table, SqlDialect dialect, bool bcd_as_text = false);
// CREATE [UNIQUE] INDEX for each secondary index, without the closing ";". Index names are
// table-wide in SQL: each is the table's name and the index's (or its fields'). `nocase` gives a
// case-insensitive index's fields COLLATE NOCASE, which only SQLite knows.
std::vector<std::string> CreateIndexSql(const TableShape& table, bool nocase);

// A script of CREATE TABLE, INSERT for each record and CREATE INDEX, each table in a transaction
// of its own. NULL is NULL, text a string with its quotes doubled, numbers as the JSON Lines
// writer writes them, a non-finite Money or Number the string 'Infinity', '-Infinity' or 'NaN'
// (which PostgreSQL reads into DOUBLE PRECISION, and SQLite keeps as that text), BCD a decimal
// number, Logical TRUE/FALSE, dates, times and timestamps ISO strings ('2020-02-01 01:00:01.000').
class SqlWriter : public TableWriter {
 public:
  SqlWriter(Sink& sink, SqlDialect dialect);
  void Begin(const TableShape& table) override;
  void Row(const pdx::Row& row) override;
  void End() override;

 private:
  Sink& sink_;
  SqlDialect dialect_;
  TableShape table_;
  std::string insert_;  // "INSERT INTO "T" VALUES ("
  std::string line_;
  std::string text_;
};

}  // namespace table_export
