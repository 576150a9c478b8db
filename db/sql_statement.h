#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/sql_tokenizer.h"
#include "pdx/format/types.h"

namespace db {

// A name or constant as written, with where it stands (for errors found while running).
struct SqlName {
  std::u16string text;
  SqlPosition position;
};

// A constant: quoted text or a number, converted to the field's type when the statement runs.
struct SqlConstant {
  std::u16string text;
  SqlPosition position;
};

// f = "v"
struct SqlCondition {
  SqlName field;
  SqlConstant value;
};

struct SqlFieldDefinition {
  SqlName name;
  pdx::Field type;  // name left empty; filled from `name` when the table is changed
};

struct SelectStatement {
  SqlName table;
  std::optional<SqlCondition> where;
};

struct AlterTableAddStatement {
  SqlName table;
  SqlFieldDefinition field;
};

struct InsertStatement {
  SqlName table;
  std::vector<SqlName> fields;
  std::vector<SqlConstant> values;  // one per field
};

struct DeleteStatement {
  SqlName table;
  SqlCondition where;
};

struct CreateTableStatement {
  SqlName table;
  std::vector<SqlFieldDefinition> fields;
  std::vector<SqlName> primary_key;  // empty: no key
};

using SqlStatement = std::variant<SelectStatement, AlterTableAddStatement, InsertStatement,
                                  DeleteStatement, CreateTableStatement>;

}  // namespace db
