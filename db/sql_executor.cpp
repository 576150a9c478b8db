#include "db/sql_executor.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "db/error.h"
#include "db/field_text.h"
#include "db/table_path.h"
#include "pdx/storage/env.h"
#include "sys/text.h"

namespace db {

namespace {

// Paradox keeps at most this many characters of a field name.
constexpr std::size_t kMaxFieldName = 25;

[[noreturn]] void FailAt(SqlPosition position, const std::string& what) {
  throw SqlError(position.line, position.column, what);
}

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Quoted(const SqlName& table) {
  return "\"" + sys::ToUtf8(table.text) + "\"";
}

std::unique_ptr<pdx::Table> OpenTable(std::u16string_view directory, const SqlName& table,
                                      pdx::OpenMode mode) {
  return pdx::Table::Open(pdx::Env::Default(), TablePath(directory, table.text), mode);
}

int FieldOf(const pdx::Table& table, const SqlName& table_name, const SqlName& field) {
  const int index = table.FieldIndex(sys::ToUtf8(field.text));
  if (index < 0) {
    FailAt(field.position,
           "table " + Quoted(table_name) + " has no field " + sys::ToUtf8(field.text));
  }
  return index;
}

pdx::Value ValueOf(const pdx::Table& table, int field, const SqlConstant& constant) {
  try {
    return ParseFieldText(table.info().fields[static_cast<std::size_t>(field)], constant.text);
  } catch (const SqlError&) {
    throw;
  } catch (const Error& e) {
    FailAt(constant.position, e.what());
  }
}

pdx::Field Definition(const SqlFieldDefinition& definition) {
  if (definition.name.text.size() > kMaxFieldName) {
    FailAt(definition.name.position, "field name " + sys::ToUtf8(definition.name.text) +
                                         " is longer than " + std::to_string(kMaxFieldName) +
                                         " characters");
  }
  pdx::Field field = definition.type;
  field.name = sys::ToUtf8(definition.name.text);
  return field;
}

void Run(std::u16string_view directory, const AlterTableAddStatement& alter) {
  auto table = OpenTable(directory, alter.table, pdx::OpenMode::kExclusive);
  const pdx::Field field = Definition(alter.field);
  if (table->FieldIndex(field.name) >= 0) {
    FailAt(alter.field.name.position,
           "table " + Quoted(alter.table) + " already has a field " + field.name);
  }
  table->AddField(field);
}

void Run(std::u16string_view directory, const InsertStatement& insert) {
  auto table = OpenTable(directory, insert.table, pdx::OpenMode::kExclusive);
  std::vector<std::pair<int, pdx::Value>> values;
  for (std::size_t i = 0; i < insert.fields.size(); ++i) {
    const int field = FieldOf(*table, insert.table, insert.fields[i]);
    values.emplace_back(field, ValueOf(*table, field, insert.values[i]));
  }
  table->Insert(values);
}

void Run(std::u16string_view directory, const DeleteStatement& del) {
  auto table = OpenTable(directory, del.table, pdx::OpenMode::kExclusive);
  const int field = FieldOf(*table, del.table, del.where.field);
  table->DeleteWhere(field, ValueOf(*table, field, del.where.value));
}

void Run(std::u16string_view directory, const CreateTableStatement& create) {
  const std::string path = TablePath(directory, create.table.text);
  if (pdx::Env::Default().FileExists(path)) {
    FailAt(create.table.position, "table " + Quoted(create.table) + " exists already");
  }
  pdx::TableSpec spec;
  for (const auto& definition : create.fields) spec.fields.push_back(Definition(definition));
  // The key of a Paradox table is always its leading fields, in order.
  for (std::size_t i = 0; i < create.primary_key.size(); ++i) {
    const SqlName& key = create.primary_key[i];
    const std::string name = sys::ToUtf8(key.text);
    std::size_t at = 0;
    while (at < spec.fields.size() && !SameName(spec.fields[at].name, name)) ++at;
    if (at == spec.fields.size())
      FailAt(key.position, "key field " + name + " is not among the fields");
    if (at != i) {
      FailAt(key.position, "key field " + name + " must be field " + std::to_string(i + 1) +
                               ": the primary key is made of the leading fields, in order");
    }
  }
  spec.key_field_count = static_cast<int>(create.primary_key.size());
  pdx::CreateTable(pdx::Env::Default(), path, spec);
}

void Run(std::u16string_view directory, const SelectStatement& select) {
  ExecuteSelect(directory, select);
}

}  // namespace

std::unique_ptr<SqlResult> ExecuteSelect(std::u16string_view directory,
                                         const SelectStatement& select) {
  auto table = OpenTable(directory, select.table, pdx::OpenMode::kShared);
  int field = -1;
  pdx::Value value;
  if (select.where) {
    field = FieldOf(*table, select.table, select.where->field);
    value = ValueOf(*table, field, select.where->value);
  }
  return std::make_unique<SqlResult>(std::move(table), field, std::move(value));
}

void ExecuteStatement(std::u16string_view directory, const SqlStatement& statement) {
  std::visit([&](const auto& s) { Run(directory, s); }, statement);
}

}  // namespace db
