/*
 * Checks table creation from outside, by writing real files into a temporary directory and reading
 * them back or looking for what was left. KeyedSpec and RowOf supply a small keyed table with an
 * optional memo, shared by the tests. One test streams many rows and reads them through a scan and
 * a key lookup; the others feed bad input and expect both the error and an absent table.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pdx/error.h"
#include "pdx/format/code_page.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

TableSpec KeyedSpec() {
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4},
                 {"Naam", FieldType::kAlpha, 20},
                 {"Notitie", FieldType::kMemo, 15}};
  spec.key_field_count = 1;
  // The smallest block size, so that the 2000 rows of the streaming test, with at least 24 bytes
  // each, spread over more than 40 blocks.
  spec.block_size = 1024;
  return spec;
}

// Only numbers divisible by 3 get a memo; other rows stop after two values, which also tests rows
// shorter than the field list.
Row RowOf(std::int32_t nr) {
  Row row{nr, std::u16string(u"Naam ") + Utf8ToUtf16(std::to_string(nr))};
  if (nr % 3 == 0) row.push_back(std::u16string(u"a memo longer than its leader, for the .MB"));
  return row;
}

// Rows given one at a time make the same table as rows given together: records in key order over
// many blocks, blobs in the .MB, a primary index that finds them.
TEST(TableCreator, StreamsRowsIntoATable) {
  testing::TempDir dir;
  const std::string path = dir.File("Groot.DB");
  const int n = 2000;
  TableCreator creator(Env::Default(), path, KeyedSpec(), n);
  for (int i = 0; i < n; ++i) creator.Add(RowOf(2 * i));
  EXPECT_TRUE(FindFile(Env::Default(), dir.path(), "Groot.DB").empty())
      << "the table is there only once it is finished";
  creator.Finish();

  auto table = Table::Open(Env::Default(), path, OpenMode::kShared);
  EXPECT_EQ(table->info().record_count, static_cast<std::uint32_t>(n));
  auto cursor = table->Scan();
  Row row;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(cursor->Next(row));
    Row want = RowOf(2 * i);
    // The scan returns all three fields, so a row given without its memo is padded before
    // comparing.
    want.resize(3);
    ASSERT_EQ(row, want) << i;
  }
  EXPECT_FALSE(cursor->Next(row));
  // 1998 is 2 * 999, a key from the middle of the table, so the lookup has to go through the index
  // to a block well past the first.
  auto found = table->Find(0, Value(std::int32_t{1998}));
  ASSERT_TRUE(found->Next(row));
  EXPECT_EQ(row[1], Value(std::u16string(u"Naam 1998")));
}

// Rows that break the promise made when creating leave nothing behind.
TEST(TableCreator, RefusesRowsOutOfOrderOrCountAndCreatesNothing) {
  // Each feed must throw by itself, either from Add or from Finish; returning normally fails the
  // test.
  struct Case {
    const char* what;
    Error::Kind kind;
    std::function<void(TableCreator&)> feed;  // announced: 3 rows
  };
  const std::vector<Case> cases = {
      {"out of key order", Error::Kind::kInvalidArgument,
       [](TableCreator& c) {
         c.Add(RowOf(1));
         c.Add(RowOf(5));
         c.Add(RowOf(4));
       }},
      {"a key twice", Error::Kind::kKeyViolation,
       [](TableCreator& c) {
         c.Add(RowOf(1));
         c.Add(RowOf(1));
       }},
      {"too few rows", Error::Kind::kInvalidArgument,
       [](TableCreator& c) {
         c.Add(RowOf(1));
         c.Finish();
       }},
      {"too many rows", Error::Kind::kInvalidArgument,
       [](TableCreator& c) {
         // The keys 0 to 3 ascend, so only the count can be at fault, at the fourth row.
         for (int i = 0; i < 4; ++i) c.Add(RowOf(i));
       }},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Declared inside the try so that it is destroyed before the handler runs; the directory is
      // then listed after its cleanup.
      TableCreator creator(Env::Default(), dir.File("T.DB"), KeyedSpec(), 3);
      c.feed(creator);
      FAIL() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find("T.DB"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Env::Default().ListDirectory(dir.path()).empty());
  }
  TableSpec numbered;
  numbered.fields = {{"Id", FieldType::kAutoinc, 4}};
  EXPECT_THROW(TableCreator(Env::Default(), dir.File("A.DB"), numbered, 1), Error);
}

// A journal left by an earlier table of the same name is never taken for the new table's.
TEST(CreateTable, RefusesWhileAJournalOfTheNameIsLeft) {
  // The second name differs from the table's in the case of both stem and extension, so the search
  // must ignore case.
  for (const char* journal : {"T.pdxrollback", "t.PDXJOURNAL"}) {
    SCOPED_TRACE(journal);
    testing::TempDir dir;
    {
      auto f = Env::Default().Create(dir.File(journal));
      // The journal is found by its name alone, so these few bytes are enough.
      f->Append(reinterpret_cast<const std::uint8_t*>("PDXROLL3"), 8);
      f->Close();
    }
    try {
      CreateTable(Env::Default(), dir.File("T.DB"), KeyedSpec());
      ADD_FAILURE() << "created";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(journal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("move the journal out"), std::string::npos);
    }
    EXPECT_FALSE(Env::Default().FileExists(dir.File("T.DB")));
  }
}

}  // namespace
}  // namespace pdx
