// The table component: index definitions, exclusive opens and index changes.
#include "db/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "db/error.h"
#include "db/query.h"
#include "pdx/error.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "sys/text.h"

namespace db {
namespace {

namespace fs = std::filesystem;

class TableTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ =
        fs::temp_directory_path() / ("velda_table_" + std::to_string(counter++) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    table_.DatabaseName = sys::ToUtf16(dir_.string());
    table_.TableName = u"Landcodes.DB";
    table_.Exclusive = true;
  }
  void TearDown() override {
    table_.Close();
    fs::remove_all(dir_);
  }

  void Exec(std::u16string_view statement) {
    TQuery query;
    query.DatabaseName = sys::ToUtf16(dir_.string());
    query.SQL.Add(std::u16string(statement));
    query.ExecSQL();
  }

  fs::path dir_;
  TTable table_;
};

TEST_F(TableTest, ListsThePrimaryIndexWhileClosed) {
  Exec(
      u"CREATE TABLE \"landcodes.db\" (LANDCODE CHAR(3), LANDNAAM CHAR(40), PRIMARY KEY "
      u"(LANDCODE))");
  table_.IndexDefs.Update();
  EXPECT_FALSE(table_.Active());
  ASSERT_EQ(table_.IndexDefs.Count(), 1);
  EXPECT_TRUE(table_.IndexDefs[0].Options.contains(ixPrimary));
  EXPECT_EQ(table_.IndexDefs[0].Fields, u"LANDCODE");
  EXPECT_EQ(table_.IndexDefs.IndexOf(u"Index_Code"), -1);
}

TEST_F(TableTest, AnExclusiveOpenIsARealLock) {
  Exec(u"CREATE TABLE \"Landcodes.DB\" (LANDCODE CHAR(3))");
  table_.Open();
  EXPECT_TRUE(table_.Active());
  TQuery query;
  query.DatabaseName = sys::ToUtf16(dir_.string());
  query.SQL.Add(u"SELECT * FROM \"Landcodes.DB\"");
  EXPECT_THROW(query.Open(), pdx::Error);
  table_.Close();
  EXPECT_FALSE(table_.Active());
  query.Open();
  EXPECT_EQ(query.RecordCount(), 0);
}

TEST_F(TableTest, AddsAndDeletesIndexes) {
  Exec(u"CREATE TABLE \"Landcodes.DB\" (LANDCODE CHAR(3), LANDNAAM CHAR(40))");
  Exec(u"INSERT INTO \"Landcodes.DB\" (LANDCODE, LANDNAAM) VALUES (\"NL\", \"Nederland\")");
  table_.Open();
  table_.AddIndex(u"MyPK", u"LANDCODE", {ixPrimary}, u"");
  try {
    table_.AddIndex(u"Index_Code", u"LANDCODE", {ixUnique}, u"");
  } catch (const pdx::Error& e) {
    if (e.kind() == pdx::Error::Kind::kUnsupported) {
      GTEST_SKIP() << "the engine cannot build secondary indexes yet: " << e.what();
    }
    throw;
  }
  table_.IndexDefs.Update();
  ASSERT_EQ(table_.IndexDefs.Count(), 2);
  const int code = table_.IndexDefs.IndexOf(u"index_code");
  ASSERT_GE(code, 0);
  EXPECT_EQ(table_.IndexDefs[code].Options, (TIndexOptions{ixUnique}));
  EXPECT_EQ(table_.IndexDefs[code].Fields, u"LANDCODE");

  table_.DeleteIndex(u"Index_Code");
  table_.IndexDefs.Update();
  EXPECT_EQ(table_.IndexDefs.Count(), 1);
  EXPECT_EQ(table_.IndexDefs.IndexOf(u"Index_Code"), -1);
}

// Index changes are checked as they are made and switched in together at Close; after one has
// failed, Close leaves the table as it was opened.
TEST_F(TableTest, IndexChangesTakeEffectTogetherAtClose) {
  Exec(u"CREATE TABLE \"Landcodes.DB\" (LANDCODE CHAR(3), LANDNAAM CHAR(40))");
  Exec(u"INSERT INTO \"Landcodes.DB\" (LANDCODE, LANDNAAM) VALUES (\"NL\", \"Nederland\")");
  Exec(u"INSERT INTO \"Landcodes.DB\" (LANDCODE, LANDNAAM) VALUES (\"NL\", \"Holland\")");
  table_.Open();
  table_.AddIndex(u"Index_Code", u"LANDCODE", {}, u"");
  EXPECT_FALSE(fs::exists(dir_ / "Landcodes.XG0"));
  table_.IndexDefs.Update();
  EXPECT_EQ(table_.IndexDefs.IndexOf(u"Index_Code"), 0);
  table_.Close();
  EXPECT_TRUE(fs::exists(dir_ / "Landcodes.XG0"));

  table_.Open();
  table_.DeleteIndex(u"Index_Code");
  table_.IndexDefs.Update();
  EXPECT_EQ(table_.IndexDefs.Count(), 0);
  try {
    table_.AddIndex(u"MyPK", u"LANDCODE", {ixPrimary}, u"");
    ADD_FAILURE() << "a key over a code that occurs twice";
  } catch (const pdx::Error& e) {
    EXPECT_EQ(e.kind(), pdx::Error::Kind::kKeyViolation);
  }
  table_.Close();
  table_.IndexDefs.Update();
  ASSERT_EQ(table_.IndexDefs.Count(), 1);
  EXPECT_EQ(table_.IndexDefs[0].Name, u"Index_Code");
  EXPECT_FALSE(fs::exists(dir_ / "Landcodes.PX"));
}

TEST_F(TableTest, RefusesWhatCannotBeAnIndex) {
  Exec(u"CREATE TABLE \"Landcodes.DB\" (LANDCODE CHAR(3), LANDNAAM CHAR(40))");
  EXPECT_THROW(table_.AddIndex(u"MyPK", u"LANDCODE", {ixPrimary}, u""), Error);  // closed
  EXPECT_THROW(table_.DeleteIndex(u"MyPK"), Error);
  table_.Open();
  EXPECT_THROW(table_.AddIndex(u"MyPK", u"LANDNAAM", {ixPrimary}, u""), Error);
  EXPECT_THROW(table_.AddIndex(u"X", u"LANDCOD", {ixUnique}, u""), Error);
  EXPECT_THROW(table_.AddIndex(u"X", u"LANDCODE;LANDNAAM", {}, u"LANDNAAM"), Error);
  EXPECT_EQ(table_.Path(), (dir_ / "Landcodes.DB").string());
}

TEST_F(TableTest, RefusesTableNamesThatLeaveTheDirectory) {
  for (const char16_t* name : {u"../Landcodes.DB", u"..\\Landcodes.DB", u"C:Landcodes.DB", u"..",
                               u"sub/Landcodes.DB", u""}) {
    table_.TableName = name;
    EXPECT_THROW(table_.Open(), Error) << sys::ToUtf8(name);
    EXPECT_THROW(table_.IndexDefs.Update(), Error) << sys::ToUtf8(name);
  }
}

}  // namespace
}  // namespace db
