#include "db/query.h"

#include "db/error.h"
#include "db/session.h"
#include "db/sql_executor.h"
#include "db/sql_parser.h"
#include "db/sql_result.h"
#include "sys/text.h"

namespace db {

namespace {

char16_t Fold(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// Names are stored in the table's code page: ASCII in practice, Windows-1252 at most.
std::u16string Widen(const std::string& name) {
  return sys::Windows1252ToUtf16(name);
}

}  // namespace

TQuery::TQuery() = default;
TQuery::~TQuery() = default;

void TQuery::Open() {
  if (Active()) return;
  SqlStatement statement = ParseSql(SQL.Text());
  const auto* select = std::get_if<SelectStatement>(&statement);
  if (select == nullptr) {
    throw Error("Open runs only a SELECT statement; this statement yields no result (use ExecSQL)");
  }
  auto result = ExecuteSelect(DefaultSession().DatabaseDirectory(DatabaseName), *select);
  std::vector<TField> fields;
  int index = 0;
  for (const auto& field : result->Fields()) fields.emplace_back(Widen(field.name), index++);
  result_ = std::move(result);
  fields_ = std::move(fields);
}

void TQuery::ExecSQL() {
  if (Active()) throw Error("ExecSQL is not allowed while the query is open: close it first");
  ExecuteStatement(DefaultSession().DatabaseDirectory(DatabaseName), ParseSql(SQL.Text()));
}

bool TQuery::Active() const {
  return result_ != nullptr;
}

void TQuery::Close() {
  result_.reset();
  fields_.clear();
}

TField* TQuery::FindField(std::u16string_view name) {
  for (auto& field : fields_) {
    if (SameName(field.FieldName(), name)) return &field;
  }
  return nullptr;
}

int TQuery::RecordCount() const {
  if (!Active()) throw Error("RecordCount needs an open query");
  return static_cast<int>(result_->RecordCount());
}

}  // namespace db
