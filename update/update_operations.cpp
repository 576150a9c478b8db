// The four operations that every step of the update script goes through. Each tests the database
// right before it changes it, so a repeated call changes nothing. Errors pass on uncaught; only the
// index operation cleans up (it closes its table).
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/main_form.h"

namespace {

std::u16string Join(std::initializer_list<std::u16string_view> pieces) {
  std::u16string text;
  for (auto piece : pieces) text += piece;
  return text;
}

}  // namespace

void TFormVeldaIB20xxDBUpdate::AddFieldIfMissing(std::u16string_view table,
                                                 std::u16string_view field,
                                                 std::u16string_view type) {
  db::TQuery& query = *QueryUpdate;
  query.SQL.Clear();
  query.SQL.Add(Join({u"SELECT * FROM \"", table, u"\""}));
  query.Open();
  if (query.FindField(field) == nullptr) {
    query.Close();
    query.SQL.Clear();
    query.SQL.Add(Join({u"ALTER TABLE \"", table, u"\" "}));
    query.SQL.Add(Join({u"ADD ", field, u" ", type}));
    query.ExecSQL();
  }
  if (query.Active()) query.Close();
}

void TFormVeldaIB20xxDBUpdate::InsertRecordIfMissing(std::u16string_view table,
                                                     std::u16string_view key_field,
                                                     std::u16string_view name_field,
                                                     std::u16string_view key_value,
                                                     std::u16string_view name_value) {
  db::TQuery& query = *QueryUpdate;
  query.SQL.Clear();
  query.SQL.Add(Join({u"SELECT * FROM \"", table, u"\""}));
  query.SQL.Add(Join({u"WHERE ", key_field, u" = \"", key_value, u"\""}));
  query.Open();
  if (query.RecordCount() == 0) {
    query.Close();
    query.SQL.Clear();
    query.SQL.Add(Join({u"INSERT INTO \"", table, u"\""}));
    query.SQL.Add(Join({u"(", key_field, u", ", name_field, u")"}));
    query.SQL.Add(Join({u"VALUES (\"", key_value, u"\", \"", name_value, u"\")"}));
    query.ExecSQL();
  }
  if (query.Active()) query.Close();
}

void TFormVeldaIB20xxDBUpdate::DeleteRecords(std::u16string_view table, std::u16string_view field,
                                             std::u16string_view value) {
  db::TQuery& query = *QueryUpdate;
  query.SQL.Clear();
  query.SQL.Add(Join({u"DELETE FROM \"", table, u"\""}));
  query.SQL.Add(Join({u"WHERE ", field, u" = \"", value, u"\""}));
  query.ExecSQL();
}

void TFormVeldaIB20xxDBUpdate::EnsureLandcodesPrimaryIndex() {
  db::TTable& table = *TableUpdateM;
  const auto change_indexes = [&table] {
    table.TableName = u"Landcodes.DB";
    table.IndexDefs.Update();
    for (int i = 0; i < table.IndexDefs.Count(); ++i) {
      if (table.IndexDefs[i].Options.contains(db::ixPrimary)) return;
    }
    table.Open();
    if (table.IndexDefs.IndexOf(u"Index_Code") >= 0) table.DeleteIndex(u"Index_Code");
    table.AddIndex(u"MyPK", u"LANDCODE", {db::ixPrimary}, u"");
    table.AddIndex(u"Index_Code", u"LANDCODE", {db::ixUnique}, u"");
  };
  // The table is closed however the steps end. The index changes take effect together at that
  // close, or, after an error, none of them does.
  try {
    change_indexes();
  } catch (...) {
    if (table.Active()) table.Close();
    throw;
  }
  if (table.Active()) table.Close();
}
