#pragma once

#include <stdexcept>
#include <string>

namespace db {

// An error of the data-access layer (SQL, components, session). Engine errors (pdx::Error)
// pass through unchanged.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A statement that cannot be read or is not supported, with where it went wrong (1-based line and
// column of the statement text). The message already names the position.
class SqlError : public Error {
 public:
  SqlError(int line, int column, const std::string& what)
      : Error("SQL error at line " + std::to_string(line) + ", column " + std::to_string(column) +
              ": " + what),
        line_(line),
        column_(column) {}
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_;
  int column_;
};

}  // namespace db
