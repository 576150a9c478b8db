// The four operations on real tables in a temporary directory, checked through our engine and,
// where the build has it, through an independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "db/error.h"
#include "db/query.h"
#include "pdx/error.h"
#include "pdx/index/secondary_check.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "sys/text.h"
#include "tests/support/fault_env.h"
#include "tests/support/pxlib_table.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::u16string>;

class UpdateOperations : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("velda_ops_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            std::to_string(counter++) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    form_.QueryUpdate->DatabaseName = sys::ToUtf16(dir_.string());
    form_.TableUpdateM->DatabaseName = sys::ToUtf16(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs statements through a query of its own, one statement per argument.
  void Sql(std::initializer_list<std::u16string_view> statements) {
    db::TQuery query;
    query.DatabaseName = sys::ToUtf16(dir_.string());
    for (auto statement : statements) {
      query.SQL.Clear();
      query.SQL.Add(std::u16string(statement));
      query.ExecSQL();
    }
  }

  std::string Path(const char* table) const { return (dir_ / table).string(); }

  std::unique_ptr<pdx::Table> Open(const char* table) const {
    return pdx::Table::Open(pdx::Env::Default(), Path(table), pdx::OpenMode::kShared);
  }

  // Every record's fields as text, NULL as "".
  std::vector<std::vector<std::u16string>> Rows(const char* table) const {
    auto t = Open(table);
    std::vector<std::vector<std::u16string>> rows;
    pdx::Row row;
    for (auto cursor = t->Scan(); cursor->Next(row);) {
      std::vector<std::u16string> texts;
      for (const auto& value : row) {
        texts.push_back(std::holds_alternative<std::u16string>(value)
                            ? std::get<std::u16string>(value)
                            : std::u16string(pdx::IsNull(value) ? u"" : u"?"));
      }
      rows.push_back(std::move(texts));
    }
    return rows;
  }

  const Lines& SqlLines() const { return form_.QueryUpdate->SQL.Lines(); }

  // Every file of the directory with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      files[entry.path().filename().string()] = bytes.str();
    }
    return files;
  }

  // An old Index_Code on Landcodes.DB, made with a table component of its own.
  void AddOldIndexCode(const char16_t* fields) {
    db::TTable table;
    table.DatabaseName = sys::ToUtf16(dir_.string());
    table.TableName = u"Landcodes.DB";
    table.Exclusive = true;
    table.Open();
    table.AddIndex(u"Index_Code", fields, {}, u"");
    table.Close();
  }

  // Landcodes.DB with the codes given; keyed on LANDCODE when `keyed`.
  void MakeLandcodes(bool keyed, std::initializer_list<const char16_t*> codes) {
    Sql({keyed ? u"CREATE TABLE \"Landcodes.DB\" (LANDCODE CHAR(3), LANDNAAM CHAR(50), "
                 u"PRIMARY KEY (LANDCODE))"
               : u"CREATE TABLE \"Landcodes.DB\" (LANDCODE CHAR(3), LANDNAAM CHAR(50))"});
    for (auto code : codes) {
      Sql({u"INSERT INTO \"Landcodes.DB\" (LANDCODE, LANDNAAM) VALUES (\"" + std::u16string(code) +
           u"\", \"Land " + code + u"\")"});
    }
  }

  fs::path dir_;
  TFormVeldaIB20xxDBUpdate form_;
};

// Secondary indexes are a later addition to the engine; until they are there the cases that
// need them cannot run.
#define SKIP_WITHOUT_SECONDARY_INDEXES(statement)                                    \
  try {                                                                              \
    statement;                                                                       \
  } catch (const pdx::Error& e) {                                                    \
    if (e.kind() == pdx::Error::Kind::kUnsupported) {                                \
      GTEST_SKIP() << "the engine cannot build secondary indexes yet: " << e.what(); \
    }                                                                                \
    throw;                                                                           \
  }

TEST_F(UpdateOperations, AddFieldIfMissingAddsOnceAndThenFindsTheField) {
  Sql({u"CREATE TABLE \"Mailbox.DB\" (Id INTEGER, Naam CHAR(20), PRIMARY KEY (Id))",
       u"INSERT INTO \"Mailbox.DB\" (Id, Naam) VALUES (\"1\", \"een\")"});

  form_.AddFieldIfMissing(u"Mailbox.DB", u"InzendenVia", u"CHAR(25)");
  EXPECT_EQ(SqlLines(), (Lines{u"ALTER TABLE \"Mailbox.DB\" ", u"ADD InzendenVia CHAR(25)"}));
  EXPECT_FALSE(form_.QueryUpdate->Active());
  form_.AddFieldIfMissing(u"Mailbox.DB", u"PKI_GeldigTot", u"DATE");
  form_.AddFieldIfMissing(u"Mailbox.DB", u"Bedrag", u"MONEY");

  auto check = [&] {
    auto table = Open("Mailbox.DB");
    const auto& fields = table->info().fields;
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[2].name, "InzendenVia");
    EXPECT_EQ(fields[2].type, pdx::FieldType::kAlpha);
    EXPECT_EQ(fields[2].size, 25);
    EXPECT_EQ(fields[3].type, pdx::FieldType::kDate);
    EXPECT_EQ(fields[4].type, pdx::FieldType::kMoney);
    EXPECT_EQ(table->info().record_count, 1u);
  };
  check();

  // The second time the field is found: only the test query ran.
  form_.AddFieldIfMissing(u"Mailbox.DB", u"InzendenVia", u"CHAR(25)");
  EXPECT_EQ(SqlLines(), (Lines{u"SELECT * FROM \"Mailbox.DB\""}));
  EXPECT_FALSE(form_.QueryUpdate->Active());
  check();

  if (auto px = ReadWithPxlib(Path("Mailbox.DB"))) {
    ASSERT_EQ(px->fields.size(), 5u);
    EXPECT_EQ(px->fields[2].name, "InzendenVia");
    EXPECT_EQ(px->fields[2].type, 0x01);
    EXPECT_EQ(px->fields[2].size, 25);
    EXPECT_EQ(px->fields[3].type, 0x02);
    EXPECT_EQ(px->fields[4].type, 0x05);
    ASSERT_EQ(px->rows.size(), 1u);
    EXPECT_EQ(px->rows[0][1], "een");
    EXPECT_EQ(px->rows[0][2], "");
  }
}

TEST_F(UpdateOperations, AddFieldIfMissingLeavesAFieldOfThatNameAsItIs) {
  // Present in other letter case, and present with another type and width.
  Sql({u"CREATE TABLE \"Mailbox.DB\" (INZENDENVIA CHAR(10), Omgeving DATE)"});
  form_.AddFieldIfMissing(u"Mailbox.DB", u"InzendenVia", u"CHAR(25)");
  EXPECT_EQ(SqlLines(), (Lines{u"SELECT * FROM \"Mailbox.DB\""}));
  form_.AddFieldIfMissing(u"Mailbox.DB", u"Omgeving", u"CHAR(16)");
  EXPECT_EQ(SqlLines(), (Lines{u"SELECT * FROM \"Mailbox.DB\""}));
  EXPECT_FALSE(form_.QueryUpdate->Active());

  const auto fields = Open("Mailbox.DB")->info().fields;
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "INZENDENVIA");
  EXPECT_EQ(fields[0].size, 10);
  EXPECT_EQ(fields[1].type, pdx::FieldType::kDate);
}

TEST_F(UpdateOperations, InsertRecordIfMissingInsertsAnAbsentKeyOnce) {
  MakeLandcodes(true, {u"NL"});
  form_.InsertRecordIfMissing(u"Landcodes.DB", u"LANDCODE", u"LANDNAAM", u"CUW", u"Curacao");
  EXPECT_EQ(SqlLines(), (Lines{u"INSERT INTO \"Landcodes.DB\"", u"(LANDCODE, LANDNAAM)",
                               u"VALUES (\"CUW\", \"Curacao\")"}));
  EXPECT_FALSE(form_.QueryUpdate->Active());
  form_.InsertRecordIfMissing(u"Landcodes.DB", u"LANDCODE", u"LANDNAAM", u"CUW", u"Anders");
  EXPECT_EQ(SqlLines(), (Lines{u"SELECT * FROM \"Landcodes.DB\"", u"WHERE LANDCODE = \"CUW\""}));
  EXPECT_FALSE(form_.QueryUpdate->Active());

  const auto rows = Rows("Landcodes.DB");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::u16string>{u"CUW", u"Curacao"}));
  EXPECT_EQ(rows[1], (std::vector<std::u16string>{u"NL", u"Land NL"}));
  if (auto px = ReadWithPxlib(Path("Landcodes.DB"))) {
    ASSERT_EQ(px->rows.size(), 2u);
    EXPECT_EQ(px->rows[0], (std::vector<std::string>{"CUW", "Curacao"}));
    EXPECT_EQ(px->key_fields, 1);
  }
}

TEST_F(UpdateOperations, InsertRecordIfMissingGivesOtherFieldsNull) {
  Sql(
      {u"CREATE TABLE \"LandcodesBronh.DB\" (LANDCODE CHAR(3), LANDNAAM CHAR(40), "
       u"Sinds DATE, Opmerking CHAR(10))"});
  form_.InsertRecordIfMissing(u"LandcodesBronh.DB", u"LANDCODE", u"LANDNAAM", u"SXM",
                              u"Sint Maarten");
  EXPECT_EQ(Rows("LandcodesBronh.DB"),
            (std::vector<std::vector<std::u16string>>{{u"SXM", u"Sint Maarten", u"", u""}}));
}

TEST_F(UpdateOperations, InsertRecordIfMissingLeavesAPresentKeyAlone) {
  // Present several times (the table has no key) and present once.
  MakeLandcodes(false, {u"CUW", u"NL", u"CUW"});
  form_.InsertRecordIfMissing(u"Landcodes.DB", u"LANDCODE", u"LANDNAAM", u"CUW", u"Curacao");
  form_.InsertRecordIfMissing(u"Landcodes.DB", u"LANDCODE", u"LANDNAAM", u"NL", u"Nederland");
  EXPECT_EQ(SqlLines(), (Lines{u"SELECT * FROM \"Landcodes.DB\"", u"WHERE LANDCODE = \"NL\""}));
  EXPECT_FALSE(form_.QueryUpdate->Active());
  EXPECT_EQ(Rows("Landcodes.DB"),
            (std::vector<std::vector<std::u16string>>{
                {u"CUW", u"Land CUW"}, {u"NL", u"Land NL"}, {u"CUW", u"Land CUW"}}));
}

TEST_F(UpdateOperations, DeleteRecordsDeletesEveryMatchAndNothingElse) {
  MakeLandcodes(false, {u"ANT", u"NL", u"ANT", u"ROM", u"ANT"});
  form_.DeleteRecords(u"Landcodes.DB", u"LANDCODE", u"YUG");
  EXPECT_EQ(SqlLines(), (Lines{u"DELETE FROM \"Landcodes.DB\"", u"WHERE LANDCODE = \"YUG\""}));
  EXPECT_EQ(Rows("Landcodes.DB").size(), 5u);

  form_.DeleteRecords(u"Landcodes.DB", u"LANDCODE", u"ANT");
  EXPECT_EQ(SqlLines(), (Lines{u"DELETE FROM \"Landcodes.DB\"", u"WHERE LANDCODE = \"ANT\""}));
  EXPECT_FALSE(form_.QueryUpdate->Active());
  EXPECT_EQ(Rows("Landcodes.DB"),
            (std::vector<std::vector<std::u16string>>{{u"NL", u"Land NL"}, {u"ROM", u"Land ROM"}}));
  if (auto px = ReadWithPxlib(Path("Landcodes.DB"))) {
    ASSERT_EQ(px->rows.size(), 2u);
    EXPECT_EQ(px->rows[0][0], "NL");
    EXPECT_EQ(px->rows[1][0], "ROM");
  }
}

TEST_F(UpdateOperations, AMissingTablePassesTheEngineErrorOn) {
  EXPECT_THROW(form_.AddFieldIfMissing(u"Mailbox.DB", u"InzendenVia", u"CHAR(25)"), pdx::Error);
  EXPECT_EQ(SqlLines(), (Lines{u"SELECT * FROM \"Mailbox.DB\""}));
  EXPECT_FALSE(form_.QueryUpdate->Active());
  EXPECT_THROW(
      form_.InsertRecordIfMissing(u"Landcodes.DB", u"LANDCODE", u"LANDNAAM", u"CUW", u"Curacao"),
      pdx::Error);
  EXPECT_THROW(form_.DeleteRecords(u"Landcodes.DB", u"LANDCODE", u"ANT"), pdx::Error);
  EXPECT_EQ(SqlLines(), (Lines{u"DELETE FROM \"Landcodes.DB\"", u"WHERE LANDCODE = \"ANT\""}));
  EXPECT_THROW(form_.EnsureLandcodesPrimaryIndex(), pdx::Error);
  EXPECT_FALSE(form_.TableUpdateM->Active());
}

TEST_F(UpdateOperations, AWrongFieldTypeTextPassesTheErrorOnWithTheStatementKept) {
  Sql({u"CREATE TABLE \"Mailbox.DB\" (Id INTEGER)"});
  EXPECT_THROW(form_.AddFieldIfMissing(u"Mailbox.DB", u"Nieuw", u"CHAR(300)"), db::SqlError);
  EXPECT_EQ(SqlLines(), (Lines{u"ALTER TABLE \"Mailbox.DB\" ", u"ADD Nieuw CHAR(300)"}));
  EXPECT_EQ(Open("Mailbox.DB")->info().fields.size(), 1u);
}

TEST_F(UpdateOperations, EnsureLandcodesPrimaryIndexLeavesAKeyedTableUnopened) {
  MakeLandcodes(true, {u"NL", u"BE"});
  // A reader elsewhere: an exclusive open would fail, so success shows the table was not opened.
  auto reader = Open("Landcodes.DB");
  form_.EnsureLandcodesPrimaryIndex();
  EXPECT_FALSE(form_.TableUpdateM->Active());
  EXPECT_EQ(form_.TableUpdateM->TableName, u"Landcodes.DB");
  const auto indexes = reader->Indexes();
  ASSERT_EQ(indexes.size(), 1u);  // still no Index_Code
  EXPECT_TRUE(indexes[0].primary);
}

TEST_F(UpdateOperations, EnsureLandcodesPrimaryIndexAddsBothIndexes) {
  MakeLandcodes(false, {u"NL", u"BE", u"CUW"});
  SKIP_WITHOUT_SECONDARY_INDEXES(form_.EnsureLandcodesPrimaryIndex());
  EXPECT_FALSE(form_.TableUpdateM->Active());

  auto table = Open("Landcodes.DB");
  EXPECT_EQ(table->info().key_field_count, 1);
  const auto indexes = table->Indexes();
  ASSERT_EQ(indexes.size(), 2u);
  const auto& primary = indexes[0].primary ? indexes[0] : indexes[1];
  const auto& code = indexes[0].primary ? indexes[1] : indexes[0];
  EXPECT_TRUE(primary.primary);
  EXPECT_EQ(primary.fields, std::vector<std::string>{"LANDCODE"});
  EXPECT_EQ(code.name, "Index_Code");
  EXPECT_TRUE(code.unique);
  EXPECT_FALSE(code.primary);
  EXPECT_EQ(code.fields, std::vector<std::string>{"LANDCODE"});
  EXPECT_EQ(Rows("Landcodes.DB").size(), 3u);
  if (auto px = ReadWithPxlib(Path("Landcodes.DB"))) {
    EXPECT_EQ(px->key_fields, 1);
    ASSERT_EQ(px->rows.size(), 3u);
    EXPECT_EQ(px->rows[0][0], "BE");  // now in key order
  }

  // Once keyed, a second call changes nothing and leaves the table unopened.
  auto reader = Open("Landcodes.DB");
  form_.EnsureLandcodesPrimaryIndex();
  EXPECT_EQ(reader->Indexes().size(), 2u);
}

TEST_F(UpdateOperations, EnsureLandcodesPrimaryIndexReplacesAnIndexCodeOfAnyKind) {
  MakeLandcodes(false, {u"NL", u"BE"});
  // An old, non-unique Index_Code over the name.
  SKIP_WITHOUT_SECONDARY_INDEXES(AddOldIndexCode(u"LANDNAAM"));
  form_.EnsureLandcodesPrimaryIndex();
  EXPECT_FALSE(form_.TableUpdateM->Active());
  const auto indexes = Open("Landcodes.DB")->Indexes();
  ASSERT_EQ(indexes.size(), 2u);
  for (const auto& index : indexes) {
    EXPECT_EQ(index.fields, std::vector<std::string>{"LANDCODE"});
    if (!index.primary) {
      EXPECT_EQ(index.name, "Index_Code");
      EXPECT_TRUE(index.unique);
    }
  }
}

// The three index changes are one change: a key that cannot be built leaves the old Index_Code
// in place, and so does a disk error or a kill anywhere in the step.
TEST_F(UpdateOperations, EnsureLandcodesPrimaryIndexFailsOnDuplicateCodesChangingNothing) {
  MakeLandcodes(false, {u"NL", u"BE", u"NL"});
  SKIP_WITHOUT_SECONDARY_INDEXES(AddOldIndexCode(u"LANDCODE"));
  const auto before = Files();
  try {
    form_.EnsureLandcodesPrimaryIndex();
    ADD_FAILURE() << "no error on duplicate codes";
  } catch (const pdx::Error& e) {
    EXPECT_EQ(e.kind(), pdx::Error::Kind::kKeyViolation) << e.what();
    EXPECT_NE(std::string(e.what()).find("NL"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(form_.TableUpdateM->Active());
  EXPECT_EQ(Files(), before);
  const auto indexes = Open("Landcodes.DB")->Indexes();
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].name, "Index_Code");
}

TEST_F(UpdateOperations, EnsureLandcodesPrimaryIndexIsAllOrNothingUnderDiskErrors) {
  MakeLandcodes(false, {u"NL", u"BE", u"CUW", u"ALB"});
  SKIP_WITHOUT_SECONDARY_INDEXES(AddOldIndexCode(u"LANDNAAM"));
  const auto before = Files();
  const auto rows = Rows("Landcodes.DB");
  const fs::path pristine = dir_.string() + "_pristine";
  fs::remove_all(pristine);
  fs::copy(dir_, pristine);

  long operations = 0;
  {
    test_support::FaultEnv counter(pdx::Env::Platform());
    test_support::ScopedDefaultEnv use(counter);
    form_.EnsureLandcodesPrimaryIndex();
    operations = counter.count();
  }
  ASSERT_GT(operations, 5);
  int unchanged = 0;
  for (long at = 1; at <= operations; ++at) {
    for (auto fault :
         {test_support::FaultEnv::Fault::kNoSpace, test_support::FaultEnv::Fault::kIoError}) {
      SCOPED_TRACE("fault at file operation " + std::to_string(at));
      fs::remove_all(dir_);
      fs::copy(pristine, dir_);
      bool went_through = false;
      {
        test_support::FaultEnv faulty(pdx::Env::Platform(), fault, at);
        test_support::ScopedDefaultEnv use(faulty);
        try {
          form_.EnsureLandcodesPrimaryIndex();
          went_through = true;  // failed once the switch was decided, and finished it
        } catch (const pdx::Error&) {
        }
        EXPECT_FALSE(form_.TableUpdateM->Active());
      }
      // Once the switch is decided it is completed; before that nothing has changed.
      auto table =
          pdx::Table::Open(pdx::Env::Default(), Path("Landcodes.DB"), pdx::OpenMode::kExclusive);
      const bool done = table->info().key_field_count == 1;
      table.reset();
      if (went_through) {
        EXPECT_TRUE(done);
      }
      if (!done) {
        EXPECT_EQ(Files(), before);
        ++unchanged;
      }
      form_.EnsureLandcodesPrimaryIndex();
      const auto indexes = Open("Landcodes.DB")->Indexes();
      ASSERT_EQ(indexes.size(), 2u);
      EXPECT_EQ(indexes[1].name, "Index_Code");
      EXPECT_EQ(indexes[1].fields, std::vector<std::string>{"LANDCODE"});
      for (const auto& check : pdx::CheckIndexes(pdx::Env::Default(), Path("Landcodes.DB")))
        EXPECT_TRUE(check.ok) << check.index;
      auto sorted = rows;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(Rows("Landcodes.DB"), sorted);
    }
  }
  EXPECT_GT(unchanged, 0);
  fs::remove_all(pristine);
}

TEST_F(UpdateOperations, EnsureLandcodesPrimaryIndexFailsWhileTheTableIsInUse) {
  MakeLandcodes(false, {u"NL"});
  auto reader = Open("Landcodes.DB");
  EXPECT_THROW(form_.EnsureLandcodesPrimaryIndex(), pdx::Error);
  EXPECT_FALSE(form_.TableUpdateM->Active());
}

}  // namespace
