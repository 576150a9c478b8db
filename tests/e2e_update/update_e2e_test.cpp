// The whole program on generated 2012-edition databases: the update run's effect on every table,
// a second run, and the databases on which the run must stop part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pdx/database_lock.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "tests/e2e_update/program_run.h"
#include "tests/support/pxlib_table.h"
#include "tools/make_sample_db/sample_writer.h"
#include "update/update_script.h"

namespace {

namespace fs = std::filesystem;

// u8string() gives UTF-8 bytes in char8_t, whatever the locale, and they are copied one by one
// into chars. Table names taken from paths thus match the plain literals used as map keys below.
std::string Text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Sequences of different length are unequal. The casts are needed because tolower is undefined for
// a negative char, which a UTF-8 byte can be.
bool SameNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Reports a match through a non-empty found range, so an empty `part` counts as not found.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  return !std::ranges::search(text, part, [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) ==
                   std::tolower(static_cast<unsigned char>(y));
          }).empty();
}

// A table as our engine reads it back.
struct TableView {
  pdx::TableInfo info;
  // In the order the cursor gave them; ExpectNothingLost compares record r before the run with
  // record r after it.
  std::vector<pdx::Row> rows;
  std::vector<pdx::IndexDef> indexes;

  // Returns the first match without regard to case, as a pointer into `info.fields`: it holds only
  // while this view lives and its fields are not changed.
  const pdx::Field* FindField(std::string_view name) const {
    for (const pdx::Field& field : info.fields) {
      if (SameNoCase(field.name, name)) return &field;
    }
    return nullptr;
  }
  // The (code, name) pairs of a country table, sorted.
  std::vector<std::pair<std::u16string, std::u16string>> Countries() const {
    std::vector<std::pair<std::u16string, std::u16string>> countries;
    for (const pdx::Row& row : rows) {
      // A null name becomes empty text, so the code still gives a pair. The code itself has to be
      // text: std::get throws on another alternative.
      countries.emplace_back(std::get<std::u16string>(row[0]),
                             pdx::IsNull(row[1]) ? u"" : std::get<std::u16string>(row[1]));
    }
    // Sorted so that two tables with the same records in another order compare equal. Duplicates
    // stay, which lets the duplicate-code test count two entries.
    std::ranges::sort(countries);
    return countries;
  }
  // No value means that the code is absent; an empty value means a record without a name. With a
  // duplicate code the name that sorts first is returned. Each call builds and sorts the whole
  // list again.
  std::optional<std::u16string> NameOf(std::u16string_view code) const {
    for (const auto& [c, name] : Countries()) {
      if (c == code) return name;
    }
    return std::nullopt;
  }
  const pdx::IndexDef* Index(std::string_view name) const {
    for (const pdx::IndexDef& index : indexes) {
      if (SameNoCase(index.name, name)) return &index;
    }
    return nullptr;
  }
  bool HasPrimaryIndex() const {
    return std::ranges::any_of(indexes, [](const pdx::IndexDef& index) { return index.primary; });
  }
};

using Database = std::map<std::string, TableView>;

// Reads each table of the directory into memory, so the result stays as it was while the program
// changes the files. Keys are file names as spelled on disk, and map lookups are case-sensitive:
// "Landcodes.DB" has to match exactly.
Database ReadDatabase(const fs::path& dir) {
  Database database;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = Text(entry.path().filename());
    // The length test comes first because size() - 3 would wrap around for a shorter name and
    // substr would throw.
    if (name.size() < 3 || !SameNoCase(name.substr(name.size() - 3), ".DB")) continue;
    auto table = pdx::Table::Open(pdx::Env::Default(), Text(entry.path()), pdx::OpenMode::kShared);
    TableView& view = database[name];
    view.info = table->info();
    view.indexes = table->Indexes();
    auto cursor = table->Scan();
    // The same row object is filled again for each record, so the view stores a copy.
    for (pdx::Row row; cursor->Next(row);) view.rows.push_back(row);
  }
  return database;
}

// The run lock's file names the last run; it is no part of the database.
std::map<std::string, std::string> FileContents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() == pdx::kDatabaseLockName) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[Text(entry.path().filename())] = bytes.str();
  }
  return files;
}

// What an added field's type text stands for in the table header.
pdx::Field FieldOfType(std::u16string_view name, std::u16string_view type) {
  // Starts as an alpha field of size 0; the branches below set the size, and the type too where it
  // is not CHAR.
  pdx::Field field{Narrow(name), pdx::FieldType::kAlpha, 0};
  if (type == u"DATE") {
    field.type = pdx::FieldType::kDate;
    field.size = 4;
  } else if (type == u"MONEY") {
    field.type = pdx::FieldType::kMoney;
    field.size = 8;
  } else {
    // For "CHAR(20)", 8 characters long, substr(5, 2) leaves "20" and the size is 20. Any type
    // other than DATE and MONEY ends up here, and stoi throws if no number stands there.
    field.size = std::stoi(Narrow(type.substr(5, type.size() - 6)));  // CHAR(n)
  }
  return field;
}

bool ContainsCode(const TableView& table, std::u16string_view code) {
  return table.NameOf(code).has_value();
}

// Checks that the steps up to `done_through` took effect and the later ones did not, on a
// database that had none of the new fields and countries.
void ExpectStepsDoneThrough(std::size_t done_through, const Database& before,
                            const Database& after) {
  const auto steps = UpdateScript();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const UpdateStep& step = steps[i];
    // Steps count from 1: with done_through 50, indexes 0 to 49 are done and index 50 is the first
    // that must have left no trace.
    const bool done = i + 1 <= done_through;
    const std::string table_name = Narrow(step.Table);
    SCOPED_TRACE("step " + std::to_string(i + 1) + " on " + table_name);
    auto table = after.find(table_name);
    if (table == after.end()) {
      // A missing table is accepted only for a step that was not reached, as with the adviser
      // table in the test that leaves it out.
      EXPECT_FALSE(done) << "table missing";
      continue;
    }
    const TableView& t = table->second;
    switch (step.Operation) {
      case UpdateOperation::AddFieldIfMissing: {
        const pdx::Field* field = t.FindField(Narrow(step.Field));
        if (!done) {
          // Holds only because `before` had none of the new fields. Databases made with
          // fields_present therefore cannot be checked with this function.
          EXPECT_EQ(field, nullptr) << Narrow(step.Field) << " added";
          break;
        }
        // A failed ASSERT returns from the whole function, so the steps after this one then go
        // unchecked.
        ASSERT_NE(field, nullptr) << Narrow(step.Field) << " missing";
        const pdx::Field expected = FieldOfType(step.Field, step.TypeOrValue);
        // FindField ignores case, so the exact spelling of the added name is compared here.
        EXPECT_EQ(field->name, expected.name);
        EXPECT_EQ(field->type, expected.type) << field->name;
        EXPECT_EQ(field->size, expected.size) << field->name;
        break;
      }
      case UpdateOperation::DeleteRecords:
        if (done) {
          EXPECT_FALSE(ContainsCode(t, step.TypeOrValue)) << Narrow(step.TypeOrValue);
        } else if (ContainsCode(before.at(table_name), step.TypeOrValue)) {
          EXPECT_TRUE(ContainsCode(t, step.TypeOrValue)) << Narrow(step.TypeOrValue);
        }
        break;
      case UpdateOperation::InsertRecordIfMissing: {
        const auto name = t.NameOf(step.TypeOrValue);
        if (done) {
          ASSERT_TRUE(name.has_value()) << Narrow(step.TypeOrValue) << " not inserted";
          // A record that was inserted has to carry the script's name too, not just the code.
          EXPECT_EQ(*name, step.NameValue);
        } else {
          EXPECT_FALSE(name.has_value()) << Narrow(step.TypeOrValue) << " inserted";
        }
        break;
      }
      case UpdateOperation::EnsureLandcodesPrimaryIndex:
        // One comparison covers both cases: a primary index after the step and none before it. A
        // database that starts with one would fail for the runs that stop earlier.
        EXPECT_EQ(t.HasPrimaryIndex(), done);
        if (done) {
          EXPECT_EQ(t.info.key_field_count, 1);
          EXPECT_EQ(t.info.fields.front().name, "LANDCODE");
          const pdx::IndexDef* code = t.Index("Index_Code");
          ASSERT_NE(code, nullptr) << "Index_Code missing";
          // The step leaves Index_Code unique, where the generated databases that are checked for
          // it start with a non-unique one; KeepsAPrimaryIndexThatIsThereAlready uses this to
          // detect a rebuild.
          EXPECT_TRUE(code->unique);
          EXPECT_EQ(code->fields, std::vector<std::string>{"LANDCODE"});
        }
        break;
    }
  }
}

// Every record and every field that was there is still there, unchanged; new fields come last
// and are empty. Country tables are compared as sets, less the deleted codes and the new ones.
void ExpectNothingLost(const Database& before, const Database& after) {
  // Pairs of table and code, because a code may be deleted from one country table and has to stay
  // in the other.
  std::set<std::pair<std::string, std::u16string>> changed_codes;
  for (const UpdateStep& step : UpdateScript()) {
    if (step.Operation == UpdateOperation::DeleteRecords ||
        step.Operation == UpdateOperation::InsertRecordIfMissing) {
      changed_codes.emplace(Narrow(step.Table), step.TypeOrValue);
    }
  }
  for (const auto& [name, old_table] : before) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.contains(name));
    const TableView& new_table = after.at(name);
    const std::size_t old_width = old_table.info.fields.size();
    ASSERT_GE(new_table.info.fields.size(), old_width);
    // The old fields have to be the first old_width fields of the new table, in the same order and
    // with the same name, type and size.
    for (std::size_t f = 0; f < old_width; ++f) {
      EXPECT_EQ(new_table.info.fields[f].name, old_table.info.fields[f].name);
      EXPECT_EQ(new_table.info.fields[f].type, old_table.info.fields[f].type);
      EXPECT_EQ(new_table.info.fields[f].size, old_table.info.fields[f].size);
    }
    if (name == "Landcodes.DB" || name == "LandcodesBronh.DB") {
      // Drops the codes that the script deletes or inserts from both sides before comparing.
      // Whether those codes came out right is the task of ExpectStepsDoneThrough.
      auto kept = [&](const std::vector<std::pair<std::u16string, std::u16string>>& countries) {
        std::vector<std::pair<std::u16string, std::u16string>> result;
        for (const auto& country : countries) {
          if (!changed_codes.contains({name, country.first})) result.push_back(country);
        }
        return result;
      };
      EXPECT_EQ(kept(new_table.Countries()), kept(old_table.Countries()));
      continue;
    }
    // The other tables may neither gain nor lose a record, and their order has to stay, since
    // records are compared by position.
    ASSERT_EQ(new_table.rows.size(), old_table.rows.size());
    for (std::size_t r = 0; r < old_table.rows.size(); ++r) {
      const pdx::Row& old_row = old_table.rows[r];
      const pdx::Row& new_row = new_table.rows[r];
      // Compares as many values as the old row has and takes as many from the new one, which is
      // why the width was asserted above.
      ASSERT_TRUE(std::equal(old_row.begin(), old_row.end(), new_row.begin()))
          << "record " << r << " changed";
      for (std::size_t f = old_width; f < new_row.size(); ++f) {
        EXPECT_TRUE(pdx::IsNull(new_row[f])) << "record " << r << " field " << f;
      }
    }
  }
}

// An independent reader agrees with ours on every table (where the build has one).
void ExpectPxlibAgrees(const fs::path& dir, const Database& database) {
  for (const auto& [name, table] : database) {
    SCOPED_TRACE(name);
    // Declared outside the assertion so that it outlives the macro's statement. It stays empty
    // where the build has no second reader, and the whole check then ends without a failure.
    std::optional<PxlibTable> other;
    ASSERT_NO_THROW(other = ReadWithPxlib(Text(dir / name)));
    if (!other) return;
    ASSERT_EQ(other->fields.size(), table.info.fields.size());
    for (std::size_t f = 0; f < other->fields.size(); ++f) {
      EXPECT_EQ(other->fields[f].name, table.info.fields[f].name);
      EXPECT_EQ(other->fields[f].type, static_cast<int>(table.info.fields[f].type));
      EXPECT_EQ(other->fields[f].size, table.info.fields[f].size);
    }
    EXPECT_EQ(other->key_fields, table.info.key_field_count);
    EXPECT_EQ(other->rows.size(), table.rows.size());
    if (name == "Landcodes.DB" || name == "LandcodesBronh.DB") {
      // Multisets leave record order out but keep counts, so a code that occurs twice has to occur
      // twice for both readers. The other tables are compared by header and number of records
      // only.
      std::multiset<std::string> codes;
      for (const auto& row : other->rows) codes.insert(row.at(0));
      std::multiset<std::string> our_codes;
      for (const auto& row : table.rows) our_codes.insert(Narrow(std::get<std::u16string>(row[0])));
      EXPECT_EQ(codes, our_codes);
    }
  }
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique across processes: ctest runs each test in its own, and several builds may run.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("velda-e2e-update-" + std::string(test->name()) + "-" +
                                         std::to_string(std::random_device{}()));
    // Clears what an earlier run may have left under the same name. Only `work` is created here;
    // database_ is just a path until Generate writes to it.
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    database_ = root_ / "database";
  }
  void TearDown() override {
    std::error_code ignored;
    // A failed test keeps its directory for inspection. The error_code overload keeps a failing
    // cleanup from throwing out of TearDown.
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  void Generate(sample::Options options, const fs::path& dir) {
    // gtest's ASSERT macros need a void function, hence this overload beside the one that returns
    // the tables. front() is evaluated only when the assertion fails, so only when the list has an
    // entry.
    for (const auto& table : sample::WriteSampleDatabase(Text(dir), options)) {
      ASSERT_TRUE(table.missing_indexes.empty())
          << table.file_name << ": " << table.missing_indexes.front();
    }
  }
  // Returns the state before the run, read back through the engine, for later comparison with
  // ReadDatabase after it.
  Database Generate(sample::Options options) {
    Generate(options, database_);
    return ReadDatabase(database_);
  }
  ProgramRun Run() { return RunUpdateProgram(Text(database_), Text(root_ / "work")); }

  fs::path root_;
  fs::path database_;
};

// `flag` points to the one bool option to switch on: Variant(400,
// &sample::Options::without_consulent) gives 400 taxpayers and no adviser table. Without a flag
// the other options keep their defaults.
sample::Options Variant(int taxpayers, bool sample::Options::*flag = nullptr) {
  sample::Options options;
  options.taxpayers = taxpayers;
  if (flag != nullptr) options.*flag = true;
  return options;
}

TEST_F(UpdateEndToEnd, BringsA2012DatabaseToThe2013Layout) {
  const Database before = Generate(Variant(2500));
  // Preconditions: without these codes in the starting tables, the later checks on deleted and
  // kept codes would prove nothing.
  for (const char* code : {"ANT", "ROM", "YUG", "ZWF", "GUE"}) {
    // The iterator pair widens the three ASCII letters of the code to UTF-16.
    ASSERT_TRUE(ContainsCode(before.at("Landcodes.DB"), std::u16string(code, code + 3)));
  }
  ASSERT_TRUE(before.at("Landcodes.DB").Index("Index_Code") != nullptr);
  ASSERT_FALSE(before.at("Landcodes.DB").HasPrimaryIndex());

  const ProgramRun run = Run();
  EXPECT_EQ(run.exit_code, 0) << run.messages;
  EXPECT_EQ(run.messages, "");

  const Database after = ReadDatabase(database_);
  ExpectStepsDoneThrough(64, before, after);
  ExpectNothingLost(before, after);
  // Codes deleted from one country table stay in the other.
  EXPECT_TRUE(ContainsCode(after.at("Landcodes.DB"), u"GUE"));
  for (auto code : {u"ROM", u"YUG", u"ZWF"}) {
    EXPECT_TRUE(ContainsCode(after.at("LandcodesBronh.DB"), code)) << Narrow(code);
  }
  // Four codes go and 29 come, a net gain of 25. In the other table three go and three come, so
  // its count stays the same although its contents change.
  EXPECT_EQ(after.at("Landcodes.DB").rows.size(), before.at("Landcodes.DB").rows.size() - 4 + 29);
  EXPECT_EQ(after.at("LandcodesBronh.DB").rows.size(),
            before.at("LandcodesBronh.DB").rows.size() - 3 + 3);
  std::size_t added = 0;
  for (const auto& [name, table] : after) {
    // at() throws for a table that was not there before, so a run that creates an extra table
    // fails here as well.
    added += table.info.fields.size() - before.at(name).info.fields.size();
  }
  EXPECT_EQ(added, 24u);
  ExpectPxlibAgrees(database_, after);
}

TEST_F(UpdateEndToEnd, ASecondRunChangesNoFile) {
  Generate(Variant(400));
  const ProgramRun first = Run();
  ASSERT_EQ(first.exit_code, 0) << first.messages;
  // Taken after the first run, since that one does change the files. All files are compared,
  // indexes included, by name and bytes.
  const auto files = FileContents(database_);

  const ProgramRun second = Run();
  EXPECT_EQ(second.exit_code, 0) << second.messages;
  EXPECT_EQ(second.messages, "");
  const auto files_after = FileContents(database_);
  // Equal counts, together with each old name found below, mean that no file was added or removed.
  ASSERT_EQ(files_after.size(), files.size());
  for (const auto& [name, bytes] : files) {
    ASSERT_TRUE(files_after.contains(name)) << name;
    // Compared inside EXPECT_TRUE, so a difference reports the file's name and not its whole
    // contents.
    EXPECT_TRUE(files_after.at(name) == bytes) << name << " changed";
  }
}

TEST_F(UpdateEndToEnd, StopsAtTheMissingAdviserTableAndCompletesOnceItIsBack) {
  const Database before = Generate(Variant(400, &sample::Options::without_consulent));
  const ProgramRun run = Run();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(ContainsNoCase(run.messages, "Consulent")) << run.messages;
  const Database after = ReadDatabase(database_);
  // Steps 1 to 51 took effect and the run stopped at step 52, the first that needs the absent
  // table. What was done before the stop stays done.
  ExpectStepsDoneThrough(51, before, after);

  // Put back the table that a complete database has, and run again.
  const fs::path complete = root_ / "complete";
  Generate(Variant(400), complete);
  for (const fs::directory_entry& entry : fs::directory_iterator(complete)) {
    // Matching the stem brings over the table together with any companion files of the same name
    // and another extension.
    if (SameNoCase(Text(entry.path().stem()), "Consulent")) {
      fs::copy_file(entry.path(), database_ / entry.path().filename());
    }
  }
  const ProgramRun rerun = Run();
  EXPECT_EQ(rerun.exit_code, 0) << rerun.messages;
  EXPECT_EQ(rerun.messages, "");
  // `before` still lacks the adviser table. That does no harm, as it is consulted only for
  // deletions that were not done, and here all steps up to 64 are.
  ExpectStepsDoneThrough(64, before, ReadDatabase(database_));
}

TEST_F(UpdateEndToEnd, ADuplicateCodeStopsTheRunAtThePrimaryIndex) {
  const Database before = Generate(Variant(300, &sample::Options::duplicate_code));
  const ProgramRun run = Run();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(ContainsNoCase(run.messages, "Landcodes")) << run.messages;
  const Database after = ReadDatabase(database_);
  // The primary index is step 51, so exactly the 50 steps before it are done.
  ExpectStepsDoneThrough(50, before, after);
  const TableView& landcodes = after.at("Landcodes.DB");
  EXPECT_EQ(landcodes.info.key_field_count, 0);
  // The step's index changes are one change: the old Index_Code is still there, as it was.
  const pdx::IndexDef* old_code = before.at("Landcodes.DB").Index("Index_Code");
  const pdx::IndexDef* code = landcodes.Index("Index_Code");
  ASSERT_NE(old_code, nullptr);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->fields, old_code->fields);
  EXPECT_EQ(code->unique, old_code->unique);
  // Both records with the duplicated code are still there: the failed step dropped neither to make
  // the key unique.
  EXPECT_EQ(std::ranges::count_if(landcodes.Countries(),
                                  [](const auto& country) { return country.first == u"DEU"; }),
            2);
  ExpectPxlibAgrees(database_, after);
}

TEST_F(UpdateEndToEnd, KeepsAPrimaryIndexThatIsThereAlready) {
  const Database before = Generate(Variant(300, &sample::Options::primary_index));
  const pdx::IndexDef* old_code = before.at("Landcodes.DB").Index("Index_Code");
  ASSERT_NE(old_code, nullptr);
  // The non-unique index is the marker of this test: the script's own Index_Code is unique, so a
  // rebuild would show in the check after the run.
  ASSERT_FALSE(old_code->unique);

  const ProgramRun run = Run();
  EXPECT_EQ(run.exit_code, 0) << run.messages;
  const Database after = ReadDatabase(database_);
  const TableView& landcodes = after.at("Landcodes.DB");
  EXPECT_EQ(landcodes.info.key_field_count, 1);
  const pdx::IndexDef* code = landcodes.Index("Index_Code");
  ASSERT_NE(code, nullptr);
  EXPECT_FALSE(code->unique) << "Index_Code was rebuilt";
  for (auto country : {u"CMR", u"COL"}) {
    EXPECT_TRUE(ContainsCode(landcodes, country)) << Narrow(country);
  }
  // ExpectStepsDoneThrough is not used here, since it would demand the unique Index_Code that this
  // database must not get.
  ExpectNothingLost(before, after);
  ExpectPxlibAgrees(database_, after);
}

TEST_F(UpdateEndToEnd, LeavesFieldsAndCountriesThatAreThereAlready) {
  const Database before = Generate(Variant(300, &sample::Options::fields_present));
  const ProgramRun run = Run();
  EXPECT_EQ(run.exit_code, 0) << run.messages;
  const Database after = ReadDatabase(database_);
  ExpectNothingLost(before, after);

  struct Present {
    const char* table;
    const char* field;  // as the 2012 table has it
  };
  for (const Present& p :
       {Present{"Mailbox.DB", "INZENDENVIA"}, Present{"Belplichtige.DB", "bank_iban_bpl"},
        Present{"Belplichtige.DB", "Statusinfo_DA_Bpl"},
        Present{"Consulent.DB", "LastFileName_CVU"}, Present{"Kinderen.DB", "SOFINUMMER"},
        Present{"Winst_Vragen.DB", "ZvwTB3Vermogen"}}) {
    SCOPED_TRACE(std::string(p.table) + " " + p.field);
    const auto& fields = after.at(p.table).info.fields;
    // Counted without regard to case: a second field that differs from the old one only in
    // spelling would also be an error.
    EXPECT_EQ(std::ranges::count_if(
                  fields, [&](const pdx::Field& f) { return SameNoCase(f.name, p.field); }),
              1);
    const pdx::Field* old_field = before.at(p.table).FindField(p.field);
    ASSERT_NE(old_field, nullptr);
    const pdx::Field* new_field = after.at(p.table).FindField(p.field);
    ASSERT_NE(new_field, nullptr);
    // The existing field keeps its own spelling, type and size, even where the script's would
    // differ.
    EXPECT_EQ(new_field->name, old_field->name);
    EXPECT_EQ(new_field->type, old_field->type);
    EXPECT_EQ(new_field->size, old_field->size);
  }
  std::size_t added = 0;
  for (const auto& [name, table] : after) {
    added += table.info.fields.size() - before.at(name).info.fields.size();
  }
  // Six of the 24 fields were there already, one for each entry of the list above, so 18 are
  // added.
  EXPECT_EQ(added, 24u - 6u);
  EXPECT_EQ(after.at("Landcodes.DB").NameOf(u"HRV"), u"Kroatië (Hrvatska)");
  ExpectPxlibAgrees(database_, after);
}

}  // namespace
