/*
 * Turns tables into a text script of SQL statements, with the CREATE TABLE and CREATE INDEX
 * builders as free functions that the SQLite writer calls too. Begin sends a table's opening and
 * prepares the INSERT prefix, Row appends one statement straight to the sink's buffer, and End
 * adds the indexes and the COMMIT. Values go through one visitor, which formats into a scratch
 * string what still needs quoting. Begin must come before Row and End, since both use what it
 * stores.
 */
#include "tools/table_export/sql_writer.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <variant>

#include "tools/table_export/value_text.h"

namespace table_export {
namespace {

using pdx::FieldType;

// Only the quote is doubled (O'Brien gives 'O''Brien'); a backslash passes as it is, which
// PostgreSQL reads literally because the script turns standard_conforming_strings on.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '\'';
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// Pieces joined as a balanced tree, so that SQLite's limit on the depth of an expression is
// never reached however many there are.
void AppendJoined(std::string& out, const std::vector<std::string_view>& pieces, std::size_t from,
                  std::size_t to) {
  // The range must hold at least one piece, as an empty one would never stop dividing. Three
  // pieces split at 1 and give ('p0' || ('p1' || 'p2')).
  if (to - from == 1) {
    AppendQuoted(out, pieces[from]);
    return;
  }
  const std::size_t middle = from + (to - from) / 2;
  out += '(';
  AppendJoined(out, pieces, from, middle);
  out += " || ";
  AppendJoined(out, pieces, middle, to);
  out += ')';
}

void AppendSqlString(std::string& out, std::string_view text) {
  // Line-by-line loaders (the sqlite3 shell) take CR LF for a line end and drop the CR: the
  // string is closed between the two and joined again.
  std::size_t cut = text.find("\r\n");
  if (cut == std::string_view::npos) {
    AppendQuoted(out, text);
    return;
  }
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (; cut != std::string_view::npos; cut = text.find("\r\n", cut + 2)) {
    // The CR stays with this piece and the LF opens the next: for "a\r\nb" the cut is 1, so the
    // pieces are "a\r" and "\nb", joined as ('a\r' || '\nb') with the raw characters inside.
    pieces.push_back(text.substr(from, cut + 1 - from));
    from = cut + 1;
  }
  pieces.push_back(text.substr(from));
  AppendJoined(out, pieces, 0, pieces.size());
}

struct SqlValue {
  std::string& out;
  // Must be a different string from `out`, which already holds the start of the statement: the
  // overloads clear this one.
  std::string& text;  // scratch
  SqlDialect dialect;
  void operator()(std::monostate) const { out += "NULL"; }
  void operator()(const std::u16string& s) const {
    text.clear();
    AppendUtf8(text, s);
    AppendSqlString(out, text);
  }
  void operator()(std::int32_t i) const { AppendInt(out, i); }
  void operator()(double d) const {
    // Infinity and NaN have no bare numeric literal, so they go out quoted.
    if (std::isfinite(d)) {
      AppendDouble(out, d);
    } else {
      text.clear();
      AppendDouble(text, d);
      AppendSqlString(out, text);
    }
  }
  void operator()(bool b) const { out += b ? "TRUE" : "FALSE"; }
  void operator()(pdx::Date d) const {
    text.clear();
    AppendDate(text, d);
    AppendSqlString(out, text);
  }
  void operator()(pdx::Time t) const {
    text.clear();
    AppendTime(text, t);
    AppendSqlString(out, text);
  }
  void operator()(pdx::Timestamp t) const {
    text.clear();
    AppendTimestamp(text, t, ' ');
    AppendSqlString(out, text);
  }
  void operator()(const pdx::Bcd& b) const { out += b.text; }
  // An empty value still gives a literal, '\x' or X'', and so stays distinct from NULL.
  void operator()(const pdx::Bytes& b) const {
    if (dialect == SqlDialect::kPostgresql) {
      out += "'\\x";
      AppendHex(out, b);
      out += '\'';
    } else {
      out += "X'";
      AppendHex(out, b);
      out += '\'';
    }
  }
};

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

}  // namespace

std::string SqlType(const pdx::Field& field, SqlDialect dialect) {
  const char* binary = dialect == SqlDialect::kPostgresql ? "BYTEA" : "BLOB";
  switch (field.type) {
    case FieldType::kAlpha:
      // PostgreSQL rejects VARCHAR(0), so a size below 1 becomes 1.
      return "VARCHAR(" + std::to_string(std::max(field.size, 1)) + ")";
    case FieldType::kDate:
      return "DATE";
    case FieldType::kShort:
      return "SMALLINT";
    case FieldType::kLong:
    case FieldType::kAutoinc:
      return "INTEGER";
    case FieldType::kMoney:
    case FieldType::kNumber:
      return "DOUBLE PRECISION";
    case FieldType::kLogical:
      return "BOOLEAN";
    case FieldType::kMemo:
      return "TEXT";
    case FieldType::kTime:
      return "TIME";
    case FieldType::kTimestamp:
      return "TIMESTAMP";
    case FieldType::kBcd:
      return "NUMERIC";
    case FieldType::kBlob:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
    case FieldType::kBytes:
      return binary;
  }
  // Reached only by a value that matches no case; it is treated as binary.
  return binary;
}

std::string CreateTableSql(const TableShape& table, SqlDialect dialect, bool bcd_as_text) {
  std::string sql = "CREATE TABLE " + QuoteIdentifier(table.name) + " (";
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    sql += i > 0 ? ",\n  " : "\n  ";
    const pdx::Field& field = table.fields[i];
    sql += QuoteIdentifier(field.name) + " " +
           (bcd_as_text && field.type == FieldType::kBcd ? "TEXT" : SqlType(field, dialect));
  }
  // The key is the first key_field_count fields, so the count must not exceed the number of
  // fields. Zero leaves the clause out.
  if (table.key_field_count > 0) {
    sql += ",\n  PRIMARY KEY (";
    for (int i = 0; i < table.key_field_count; ++i) {
      if (i > 0) sql += ", ";
      sql += QuoteIdentifier(table.fields[static_cast<std::size_t>(i)].name);
    }
    sql += ')';
  }
  sql += "\n)";
  return sql;
}

std::vector<std::string> CreateIndexSql(const TableShape& table, bool nocase) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& index : table.indexes) {
    std::string base = table.name + "_";
    if (index.name.empty()) {
      for (std::size_t k = 0; k < index.fields.size(); ++k)
        base += (k > 0 ? "_" : "") + index.fields[k];
    } else {
      base += index.name;
    }
    // Names that differ only in case count as equal, as SQLite compares them so. With table
    // Orders, an unnamed index on City takes Orders_City; a later one named "city" finds
    // orders_city taken and becomes Orders_city_2.
    std::string name = base;
    for (int n = 2; !taken.insert(Lower(name)).second; ++n) name = base + "_" + std::to_string(n);
    std::string sql = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    sql += QuoteIdentifier(name) + " ON " + QuoteIdentifier(table.name) + " (";
    for (std::size_t k = 0; k < index.fields.size(); ++k) {
      if (k > 0) sql += ", ";
      sql += QuoteIdentifier(index.fields[k]);
      // The grammar wants COLLATE before DESC.
      if (nocase && index.case_insensitive) sql += " COLLATE NOCASE";
      if (index.descending) sql += " DESC";
    }
    sql += ')';
    out.push_back(std::move(sql));
  }
  return out;
}

SqlWriter::SqlWriter(Sink& sink, SqlDialect dialect) : sink_(sink), dialect_(dialect) {
  if (dialect_ == SqlDialect::kPostgresql)
    sink_.Write("SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n");
}

void SqlWriter::Begin(const TableShape& table) {
  // Kept for End, which needs the index definitions after the rows have gone by.
  table_ = table;
  line_ = "\n-- " + table.name + ": " + std::to_string(table.record_count) + " records\n";
  line_ += "BEGIN;\n" + CreateTableSql(table, dialect_) + ";\n";
  sink_.Write(line_);
  insert_ = "INSERT INTO " + QuoteIdentifier(table.name) + " VALUES (";
}

void SqlWriter::Row(const pdx::Row& row) {
  std::string& line = sink_.buffer();
  line += insert_;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += ',';
    std::visit(SqlValue{line, text_, dialect_}, row[i]);
  }
  line += ");\n";
  // Called only after the whole statement is in the buffer, so a drain falls between records.
  sink_.Written();
}

void SqlWriter::End() {
  line_.clear();
  // Indexes come after the rows, so they are built once over the full table rather than updated by
  // each INSERT, and still inside the transaction that Begin opened.
  for (const auto& index : CreateIndexSql(table_, false)) line_ += index + ";\n";
  line_ += "COMMIT;\n";
  sink_.Write(line_);
}

}  // namespace table_export
