// The sqlite format through the SQLite library.
#include "tools/table_export/sqlite_writer.h"

#include <sqlite3.h>

#include <cmath>
#include <stdexcept>
#include <variant>

#include "pdx/format/types.h"
#include "tools/table_export/sql_writer.h"
#include "tools/table_export/value_text.h"

namespace table_export {
namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Fills a database over one connection. The constructor opens it and creates pdx_fields; for each
// table Begin opens a transaction, creates the table and prepares its INSERT, Row binds and runs
// that, and End builds the indexes and commits. Finish closes the connection, so no other call may
// follow it.
class SqliteWriter : public TableWriter {
 public:
  explicit SqliteWriter(const std::string& path) : path_(path) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before the result is checked: SQLite usually hands back a handle even when opening
    // fails, and that one must be closed too.
    db_.reset(db);
    if (rc != SQLITE_OK)
      throw std::runtime_error(path + ": cannot create the SQLite database: " +
                               (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    // The file is built under a temporary name and renamed only when whole: no journal needed.
    Exec("PRAGMA journal_mode = OFF");
    // Without a journal a failed transaction cannot be rolled back, so after an error the file is
    // fit only to be dropped.
    Exec("PRAGMA synchronous = OFF");
    // An existing database is opened rather than replaced, and this statement fails if it already
    // holds pdx_fields.
    Exec(
        "CREATE TABLE pdx_fields (table_name TEXT NOT NULL, field_name TEXT NOT NULL, position "
        "INTEGER NOT NULL, paradox_type TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY "
        "(table_name, position))");
    // Prepared once and reused for every table, until Finish.
    field_insert_ = Prepare("INSERT INTO pdx_fields VALUES (?, ?, ?, ?, ?)");
  }

  void Begin(const TableShape& table) override {
    table_ = table;
    Exec("BEGIN");
    rows_ = 0;
    // BCD digits beyond a double's are kept: as text.
    Exec(CreateTableSql(table, SqlDialect::kStandard, /*bcd_as_text=*/true));
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
      const pdx::Field& f = table.fields[i];
      sqlite3_stmt* s = field_insert_.get();
      // SQLITE_TRANSIENT makes SQLite copy the text; with SQLITE_STATIC, used for the type name,
      // it keeps the pointer, so that string must outlive the step.
      sqlite3_bind_text(s, 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, f.name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 3, static_cast<int>(i + 1));
      sqlite3_bind_text(s, 4, pdx::FieldTypeName(f.type), -1, SQLITE_STATIC);
      sqlite3_bind_int(s, 5, f.size);
      Step(s);
    }
    std::string insert = "INSERT INTO " + QuoteIdentifier(table.name) + " VALUES (";
    // One placeholder per field: three fields give VALUES (?, ?, ?).
    for (std::size_t i = 0; i < table.fields.size(); ++i) insert += i > 0 ? ", ?" : "?";
    insert_ = Prepare(insert + ")");
  }

  void Row(const pdx::Row& row) override {
    sqlite3_stmt* s = insert_.get();
    // Parameters count from 1. A reset keeps old bindings, so a row needs a value for every field,
    // or the previous record's would be stored again.
    for (std::size_t i = 0; i < row.size(); ++i) Bind(s, static_cast<int>(i + 1), row[i]);
    Step(s);
  }

  void End() override {
    insert_.reset();
    for (const auto& index : CreateIndexSql(table_, true)) Exec(index);
    Exec("COMMIT");
  }

  void Finish() override {
    // sqlite3_close refuses while a prepared statement is alive; End has already finalized the
    // table's INSERT.
    field_insert_.reset();
    if (sqlite3_close(db_.get()) != SQLITE_OK)
      throw std::runtime_error(path_ +
                               ": cannot close the SQLite database: " + sqlite3_errmsg(db_.get()));
    // The handle is closed by now, and releasing it keeps the deleter from closing it again.
    db_.release();
  }

 private:
  void Fail(const std::string& what) const {
    throw std::runtime_error(path_ + ": " + what + ": " + sqlite3_errmsg(db_.get()));
  }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // Copied before sqlite3_free, because SQLite allocated the message.
      std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      throw std::runtime_error(path_ + ": SQLite refused \"" + sql.substr(0, 60) +
                               (sql.size() > 60 ? "...\"" : "\"") + ": " + text);
    }
  }

  Statement Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      Fail("cannot prepare " + sql);
    return Statement(s);
  }

  void Step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) {
      // Copied before the reset, since a later SQLite call may overwrite the error text.
      const std::string message = sqlite3_errmsg(db_.get());
      sqlite3_reset(s);
      throw std::runtime_error(path_ + ": SQLite refused record " + std::to_string(rows_ + 1) +
                               " of table " + table_.name + ": " + message);
    }
    sqlite3_reset(s);
    ++rows_;
  }

  void BindText(sqlite3_stmt* s, int at) {
    // The explicit length keeps text after an embedded NUL, and the copy SQLite takes lets text_
    // be reused for the next column.
    sqlite3_bind_text(s, at, text_.data(), static_cast<int>(text_.size()), SQLITE_TRANSIENT);
  }

  void Bind(sqlite3_stmt* s, int at, const pdx::Value& value) {
    text_.clear();
    if (const auto* t = std::get_if<std::u16string>(&value)) {
      AppendUtf8(text_, *t);
      BindText(s, at);
    } else if (const auto* i = std::get_if<std::int32_t>(&value)) {
      sqlite3_bind_int(s, at, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      // SQLite turns a bound NaN into NULL, so it is stored as text; infinities fit in a REAL.
      if (std::isnan(*d)) {
        AppendDouble(text_, *d);
        BindText(s, at);
      } else {
        sqlite3_bind_double(s, at, *d);
      }
    } else if (const auto* b = std::get_if<bool>(&value)) {
      sqlite3_bind_int(s, at, *b ? 1 : 0);
    } else if (const auto* date = std::get_if<pdx::Date>(&value)) {
      // The DATE column has numeric affinity, but ISO text does not read as a number and so stays
      // text.
      AppendDate(text_, *date);
      BindText(s, at);
    } else if (const auto* time = std::get_if<pdx::Time>(&value)) {
      AppendTime(text_, *time);
      BindText(s, at);
    } else if (const auto* stamp = std::get_if<pdx::Timestamp>(&value)) {
      AppendTimestamp(text_, *stamp, ' ');
      BindText(s, at);
    } else if (const auto* bcd = std::get_if<pdx::Bcd>(&value)) {
      text_ = bcd->text;
      BindText(s, at);
    } else if (const auto* bytes = std::get_if<pdx::Bytes>(&value)) {
      // A zero-length blob is not NULL: it needs a pointer that is not null.
      static const std::uint8_t kNone = 0;
      sqlite3_bind_blob(s, at, bytes->empty() ? &kNone : bytes->data(),
                        static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    } else {
      // Only the empty alternative, NULL, is left here.
      sqlite3_bind_null(s, at);
    }
  }

  std::string path_;
  // Declared before the statements so that it is destroyed after them, as closing needs them
  // finalized.
  Database db_;
  Statement field_insert_;
  Statement insert_;
  TableShape table_;
  std::string text_;
  std::uint64_t rows_ = 0;
};

}  // namespace

bool SqliteAvailable() {
  return true;
}

std::unique_ptr<TableWriter> OpenSqliteWriter(const std::string& path) {
  return std::make_unique<SqliteWriter>(path);
}

}  // namespace table_export
