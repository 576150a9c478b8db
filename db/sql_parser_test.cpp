#include "db/sql_parser.h"

#include <gtest/gtest.h>

#include "db/error.h"

namespace db {
namespace {

TEST(SqlParser, ReadsTheStatementsOfTheUpdateOperations) {
  auto select = std::get<SelectStatement>(
      ParseSql(u"SELECT * FROM \"Landcodes.DB\"\nWHERE LANDCODE = \"CUW\""));
  EXPECT_EQ(select.table.text, u"Landcodes.DB");
  ASSERT_TRUE(select.where.has_value());
  EXPECT_EQ(select.where->field.text, u"LANDCODE");
  EXPECT_EQ(select.where->value.text, u"CUW");
  EXPECT_EQ(select.where->value.position.line, 2);
  EXPECT_EQ(select.where->value.position.column, 18);

  EXPECT_FALSE(std::get<SelectStatement>(ParseSql(u"select * from \"Mailbox.DB\"")).where);

  auto alter = std::get<AlterTableAddStatement>(
      ParseSql(u"ALTER TABLE \"Mailbox.DB\" \nADD InzendenVia CHAR(25)"));
  EXPECT_EQ(alter.table.text, u"Mailbox.DB");
  EXPECT_EQ(alter.field.name.text, u"InzendenVia");
  EXPECT_EQ(alter.field.type.type, pdx::FieldType::kAlpha);
  EXPECT_EQ(alter.field.type.size, 25);

  auto insert = std::get<InsertStatement>(ParseSql(
      u"INSERT INTO \"Landcodes.DB\"\n(LANDCODE, LANDNAAM)\nVALUES (\"CUW\", \"Curacao\")"));
  EXPECT_EQ(insert.table.text, u"Landcodes.DB");
  ASSERT_EQ(insert.fields.size(), 2u);
  EXPECT_EQ(insert.fields[1].text, u"LANDNAAM");
  ASSERT_EQ(insert.values.size(), 2u);
  EXPECT_EQ(insert.values[0].text, u"CUW");
  EXPECT_EQ(insert.values[1].text, u"Curacao");

  auto del =
      std::get<DeleteStatement>(ParseSql(u"DELETE FROM \"Landcodes.DB\"\nWHERE LANDCODE = \"AN\""));
  EXPECT_EQ(del.where.field.text, u"LANDCODE");
  EXPECT_EQ(del.where.value.text, u"AN");
}

// Names with spaces or symbols, in quotes: qualified by the table or its correlation name in a
// condition, alone in lists of fields.
TEST(SqlParser, ReadsQuotedFieldNames) {
  for (const char16_t* sql : {u"SELECT * FROM \"Shop.db\" S WHERE S.\"Store #\" = 7",
                              u"SELECT * FROM \"Shop.db\" WHERE \"Shop.db\".\"Store #\" = 7",
                              u"SELECT * FROM \"Shop.db\" WHERE shop.'Store #' = 7"}) {
    auto select = std::get<SelectStatement>(ParseSql(sql));
    ASSERT_TRUE(select.where.has_value());
    EXPECT_EQ(select.where->field.text, u"Store #");
    EXPECT_EQ(select.where->value.text, u"7");
  }
  auto del = std::get<DeleteStatement>(ParseSql(u"DELETE FROM \"Shop\" WHERE Shop.Naam = \"x\""));
  EXPECT_EQ(del.where.field.text, u"Naam");
  auto insert = std::get<InsertStatement>(
      ParseSql(u"INSERT INTO \"Shop.db\" (\"Store #\", Naam) VALUES (1, \"x\")"));
  EXPECT_EQ(insert.fields[0].text, u"Store #");
  auto create =
      std::get<CreateTableStatement>(ParseSql(u"CREATE TABLE \"S.db\" (\"Store #\" SMALLINT)"));
  EXPECT_EQ(create.fields[0].name.text, u"Store #");
}

TEST(SqlParser, ReadsCreateTableWithKeyAndTypes) {
  auto create = std::get<CreateTableStatement>(ParseSql(
      u"CREATE TABLE \"t.db\" (Code CHAR(3), d DATE, m MONEY, s SMALLINT, i INTEGER, f FLOAT,\n"
      u"n NUMERIC(10,2), b DECIMAL(20, 4), l BOOLEAN, t TIME, ts TIMESTAMP, a AUTOINC,\n"
      u"by BYTES(16), memo BLOB(20,1), bin BLOB(0, 2), PRIMARY KEY (Code));"));
  using T = pdx::FieldType;
  const std::vector<std::pair<T, int>> expected = {
      {T::kAlpha, 3},     {T::kDate, 4},    {T::kMoney, 8},  {T::kShort, 2},   {T::kLong, 4},
      {T::kNumber, 8},    {T::kNumber, 8},  {T::kBcd, 4},    {T::kLogical, 1}, {T::kTime, 4},
      {T::kTimestamp, 8}, {T::kAutoinc, 4}, {T::kBytes, 16}, {T::kMemo, 30},   {T::kBlob, 10}};
  ASSERT_EQ(create.fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(create.fields[i].type.type, expected[i].first) << i;
    EXPECT_EQ(create.fields[i].type.size, expected[i].second) << i;
  }
  ASSERT_EQ(create.primary_key.size(), 1u);
  EXPECT_EQ(create.primary_key[0].text, u"Code");
}

struct BadStatement {
  const char16_t* sql;
  int line;
  int column;
  const char* message;  // a part of the error text
};

class SqlParserErrors : public testing::TestWithParam<BadStatement> {};

TEST_P(SqlParserErrors, SayWhereAndWhat) {
  const BadStatement& bad = GetParam();
  try {
    ParseSql(bad.sql);
    FAIL() << "no error";
  } catch (const SqlError& e) {
    EXPECT_EQ(e.line(), bad.line) << e.what();
    EXPECT_EQ(e.column(), bad.column) << e.what();
    EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, SqlParserErrors,
    testing::Values(
        BadStatement{u"", 1, 1, "expected a statement"},
        BadStatement{u"SELECT * FROM Landcodes", 1, 15, "expected a table name in double quotes"},
        BadStatement{u"SELECT * FROM \"T.DB\"\nWHERE LANDCODE \"CUW\"", 2, 16, "expected \"=\""},
        BadStatement{u"SELECT * FROM \"T.DB\"\nWHERE LANDCODE = \"CUW", 2, 18, "not closed"},
        BadStatement{u"SELECT * FROM \"T.DB\" ORDER BY x", 1, 22,
                     "expected the end of the statement"},
        BadStatement{u"SELECT * FROM \"T.DB\" WHERE a = \"1\" AND b = \"2\"", 1, 36,
                     "found \"AND\""},
        BadStatement{u"SELECT * FROM \"T.DB\" WHERE a < 1", 1, 30, "unexpected \"<\""},
        BadStatement{u"ALTER TABLE \"T.DB\" ADD f", 1, 25, "expected a field type"},
        BadStatement{u"ALTER TABLE \"T.DB\" ADD f CHAR", 1, 30, "expected \"(\""},
        BadStatement{u"ALTER TABLE \"T.DB\" ADD f CHAR(0)", 1, 31, "from 1 to 255"},
        BadStatement{u"ALTER TABLE \"T.DB\" ADD f CHAR(256)", 1, 31, "from 1 to 255"},
        BadStatement{u"ALTER TABLE \"T.DB\" ADD f VARBINARY(8)", 1, 26,
                     "unknown field type VARBINARY"},
        BadStatement{u"ALTER TABLE \"T.DB\" ADD f DATE(8)", 1, 30,
                     "expected a field definition to end"},
        BadStatement{u"ALTER TABLE \"T.DB\" ADD f BLOB(10,6)", 1, 34, "the subtype"},
        BadStatement{u"INSERT INTO \"T.DB\" (a, b) VALUES (\"1\")", 1, 27, "1 values for 2 fields"},
        BadStatement{u"INSERT INTO \"T.DB\" (a, A) VALUES (\"1\", \"2\")", 1, 24, "named twice"},
        BadStatement{u"INSERT INTO \"T.DB\" (a) VALUES (b)", 1, 32, "expected a value"},
        BadStatement{u"DELETE FROM \"T.DB\"", 1, 19, "expected WHERE"},
        BadStatement{u"CREATE TABLE \"T.DB\" (a CHAR(2), a DATE)", 1, 33, "defined twice"},
        BadStatement{u"CREATE TABLE \"T.DB\" ()", 1, 22, "expected a field name"},
        BadStatement{u"SELECT * FROM \"T.DB\" WHERE naäm = \"x\"", 1, 30, "in a name"},
        BadStatement{u"SELECT * FROM \"T.DB\" WHERE \"a b\" = 1", 1, 28, "T.\"name\""},
        BadStatement{u"SELECT * FROM \"T.DB\" C WHERE D.\"a b\" = 1", 1, 30,
                     "neither the statement's table nor its correlation name"},
        BadStatement{u"DELETE FROM \"T.DB\" WHERE T. = 1", 1, 29, "a field name after"}));

INSTANTIATE_TEST_SUITE_P(
    Unsupported, SqlParserErrors,
    testing::Values(
        BadStatement{u"UPDATE \"T.DB\" SET a = \"1\"", 1, 1, "UPDATE statements are not supported"},
        BadStatement{u"  drop table \"T.DB\"", 1, 3, "DROP statements are not supported"},
        BadStatement{u"SELECT a FROM \"T.DB\"", 1, 8, "field list after SELECT"},
        BadStatement{u"ALTER TABLE \"T.DB\" DROP f", 1, 20,
                     "ALTER TABLE ... DROP is not supported"},
        BadStatement{u"CREATE INDEX \"x\"", 1, 8, "CREATE INDEX is not supported"}));

INSTANTIATE_TEST_SUITE_P(
    TableNamesThatLeaveTheDirectory, SqlParserErrors,
    testing::Values(
        BadStatement{u"SELECT * FROM \"../T.DB\"", 1, 15, "path separator"},
        BadStatement{u"SELECT * FROM \"..\\T.DB\"", 1, 15, "path separator"},
        BadStatement{u"DELETE FROM \"/etc/passwd\" WHERE a = \"b\"", 1, 13, "path separator"},
        BadStatement{u"INSERT INTO \"C:T.DB\" (a) VALUES (\"1\")", 1, 13, "names a drive"},
        BadStatement{u"ALTER TABLE \"..\" ADD a DATE", 1, 13, "\"..\""},
        BadStatement{u"CREATE TABLE \"\" (a DATE)", 1, 14, "table name is empty"}));

}  // namespace
}  // namespace db
