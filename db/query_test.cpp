// The query component on tables made in a temporary directory and on the sample tables.
#include "db/query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "db/error.h"
#include "pdx/storage/env.h"
#include "pdx/error.h"
#include "pdx/table.h"
#include "sys/text.h"

namespace db {
namespace {

namespace fs = std::filesystem;

class QueryTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ =
        fs::temp_directory_path() / ("velda_query_" + std::to_string(counter++) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    query_.DatabaseName = sys::ToUtf16(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Exec(std::u16string_view statement) {
    query_.SQL.Clear();
    query_.SQL.Add(std::u16string(statement));
    query_.ExecSQL();
  }
  void OpenSelect(std::u16string_view statement) {
    query_.SQL.Clear();
    query_.SQL.Add(std::u16string(statement));
    query_.Open();
  }
  std::unique_ptr<pdx::Table> Table(const char* name) {
    return pdx::Table::Open(pdx::Env::Default(), (dir_ / name).string(), pdx::OpenMode::kShared);
  }

  fs::path dir_;
  TQuery query_;
};

TEST_F(QueryTest, CreatesInsertsSelectsAndDeletes) {
  Exec(
      u"CREATE TABLE \"Codes.DB\" (Code CHAR(3), Naam CHAR(20), Sinds DATE, Aantal SMALLINT,\n"
      u"Bedrag MONEY, Actief BOOLEAN, PRIMARY KEY (Code))");
  Exec(
      u"INSERT INTO \"Codes.DB\" (Code, Naam, Sinds, Aantal, Bedrag, Actief)\n"
      u"VALUES (\"NL\", \"Nederland\", \"12/31/2013\", \"3\", \"1.25\", \"True\")");
  Exec(u"insert into \"codes.db\" (naam, code) values (\"Belgie\", \"BE\")");

  {
    auto table = Table("Codes.DB");
    ASSERT_EQ(table->info().record_count, 2u);
    pdx::Row row;
    auto cursor = table->Find(0, std::u16string(u"NL"));
    ASSERT_TRUE(cursor->Next(row));
    EXPECT_EQ(row[1], pdx::Value(std::u16string(u"Nederland")));
    EXPECT_EQ(row[2], pdx::Value(pdx::Date{735233}));  // 2013-12-31
    EXPECT_EQ(row[3], pdx::Value(std::int32_t{3}));
    EXPECT_EQ(row[4], pdx::Value(1.25));
    EXPECT_EQ(row[5], pdx::Value(true));
  }

  OpenSelect(u"SELECT * FROM \"Codes.DB\"");
  EXPECT_TRUE(query_.Active());
  EXPECT_EQ(query_.RecordCount(), 2);
  ASSERT_NE(query_.FindField(u"BEDRAG"), nullptr);
  EXPECT_EQ(query_.FindField(u"bedrag")->FieldName(), u"Bedrag");
  EXPECT_EQ(query_.FindField(u"Bedrag")->Index(), 4);
  EXPECT_EQ(query_.FindField(u"Bedra"), nullptr);
  query_.Close();
  EXPECT_FALSE(query_.Active());

  OpenSelect(u"SELECT * FROM \"Codes.DB\" WHERE Code = \"BE\"");
  EXPECT_EQ(query_.RecordCount(), 1);
  query_.Close();
  OpenSelect(u"SELECT * FROM \"Codes.DB\" WHERE Naam = \"Duitsland\"");
  EXPECT_EQ(query_.RecordCount(), 0);
  query_.Close();
  OpenSelect(u"SELECT * FROM \"Codes.DB\" WHERE Sinds = \"2013-12-31\"");
  EXPECT_EQ(query_.RecordCount(), 1);
  query_.Close();

  Exec(u"DELETE FROM \"Codes.DB\" WHERE Code = \"NL\"");
  EXPECT_EQ(Table("Codes.DB")->info().record_count, 1u);
}

TEST_F(QueryTest, AltersATableKeepingItsRecords) {
  Exec(u"CREATE TABLE \"T.DB\" (A CHAR(5))");
  Exec(u"INSERT INTO \"T.DB\" (A) VALUES (\"x\")");
  Exec(u"ALTER TABLE \"T.DB\" \nADD B_2 CHAR(25)");
  EXPECT_THROW(Exec(u"ALTER TABLE \"T.DB\" ADD b_2 DATE"), SqlError);
  auto table = Table("T.DB");
  ASSERT_EQ(table->info().fields.size(), 2u);
  EXPECT_EQ(table->info().fields[1].name, "B_2");
  EXPECT_EQ(table->info().fields[1].size, 25);
  EXPECT_EQ(table->info().record_count, 1u);
}

TEST_F(QueryTest, OpenAndExecSQLKeepToTheirKindOfStatement) {
  Exec(u"CREATE TABLE \"T.DB\" (A CHAR(5))");
  OpenSelect(u"SELECT * FROM \"T.DB\"");
  EXPECT_THROW(query_.ExecSQL(), Error);  // only while closed
  EXPECT_TRUE(query_.Active());
  query_.Close();

  query_.SQL.Clear();
  query_.SQL.Add(u"DELETE FROM \"T.DB\" WHERE A = \"x\"");
  EXPECT_THROW(query_.Open(), Error);
  EXPECT_FALSE(query_.Active());
  EXPECT_THROW(query_.RecordCount(), Error);
}

TEST_F(QueryTest, ErrorsNameTheFieldTheValueAndWhere) {
  Exec(u"CREATE TABLE \"T.DB\" (A CHAR(5), D DATE, K CHAR(2), PRIMARY KEY (A))");
  struct Case {
    const char16_t* sql;
    int line, column;
    const char* part;
  };
  const Case cases[] = {
      {u"INSERT INTO \"T.DB\" (A, D)\nVALUES (\"x\", \"31-12-2013\")", 2, 14, "Date field D"},
      {u"INSERT INTO \"T.DB\" (A, Q) VALUES (\"x\", \"y\")", 1, 24, "has no field Q"},
      {u"SELECT * FROM \"T.DB\" WHERE Z = \"1\"", 1, 28, "has no field Z"},
      {u"DELETE FROM \"T.DB\" WHERE D = \"gisteren\"", 1, 30, "\"gisteren\""},
      {u"CREATE TABLE \"T.DB\" (A CHAR(5))", 1, 14, "exists already"},
      {u"CREATE TABLE \"U.DB\" (A CHAR(5), B CHAR(5), PRIMARY KEY (B))", 1, 57, "leading fields"},
      {u"CREATE TABLE \"U.DB\" (A CHAR(5), PRIMARY KEY (C))", 1, 46, "not among the fields"},
      {u"ALTER TABLE \"T.DB\" ADD Een_heel_lange_veldnaam_xy DATE", 1, 24, "longer than 25"},
  };
  for (const auto& c : cases) {
    try {
      Exec(c.sql);
      ADD_FAILURE() << sys::ToUtf8(c.sql);
    } catch (const SqlError& e) {
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_EQ(e.column(), c.column) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "U.DB"));
}

TEST_F(QueryTest, AMissingTableIsTheEnginesError) {
  query_.SQL.Add(u"SELECT * FROM \"Nergens.DB\"");
  try {
    query_.Open();
    FAIL();
  } catch (const pdx::Error& e) {
    EXPECT_EQ(e.kind(), pdx::Error::Kind::kNotFound) << e.what();
  }
  EXPECT_FALSE(query_.Active());
}

TEST(QueryOnSamples, SelectsWithAndWithoutTheKey) {
  TQuery query;
  query.DatabaseName = sys::ToUtf16(VELDA_SAMPLES_DIR "/areas");
  query.SQL.Add(u"SELECT * FROM \"zipcodes.db\"");
  query.Open();
  const int all = query.RecordCount();
  EXPECT_GT(all, 1000);
  query.Close();

  // The first field is the key: the primary index finds it.
  auto table = pdx::Table::Open(pdx::Env::Default(), VELDA_SAMPLES_DIR "/areas/ZIPCODES.DB",
                                pdx::OpenMode::kShared);
  pdx::Row first;
  ASSERT_TRUE(table->Scan()->Next(first));
  ASSERT_TRUE(std::holds_alternative<std::u16string>(first[0]));
  const std::u16string key_field = sys::ToUtf16(table->info().fields[0].name);
  query.SQL.Clear();
  query.SQL.Add(u"SELECT * FROM \"ZIPCODES.DB\"");
  query.SQL.Add(u"WHERE " + key_field + u" = \"" + std::get<std::u16string>(first[0]) + u"\"");
  query.Open();
  EXPECT_EQ(query.RecordCount(), 1);
}

}  // namespace
}  // namespace db
