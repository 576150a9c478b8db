/*
 * Tests reading of tables from end to end, against sample files on disk and against small tables
 * written into temporary directories. Most tests open a table, drain a cursor into rows and
 * compare these with known values, with what the header says, or with the error kind and message
 * expected. The index test works a level lower: it walks the data blocks itself, derives index
 * entries and compares them with the sample's index file. Samples are opened for reading; a test
 * that alters a table does so on a copy or on one it has just created.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "pdx/format/header.h"
#include "pdx/format/value.h"
#include "pdx/index/primary_index.h"
#include "pdx/storage/block_reader.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "pdx/warning.h"

namespace pdx {
namespace {

using testing::SamplePath;

// Drains a fresh cursor. Next refills the same Row on each call, so the row is copied into the
// vector before the next call overwrites it. The result does not depend on the cursor, which is
// gone on return.
std::vector<Row> ReadAll(Table& t) {
  std::vector<Row> rows;
  auto c = t.Scan();
  Row r;
  while (c->Next(r)) rows.push_back(r);
  return rows;
}

// Looks exactly one level down: files directly in the sample directory are passed over, as are
// deeper ones. The extension is lowered first so that .DB and .db both match.
std::vector<std::string> SampleTables() {
  std::vector<std::string> out;
  for (const auto& dir : std::filesystem::directory_iterator(VELDA_SAMPLES_DIR)) {
    if (!dir.is_directory()) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (testing::Lower(e.path().extension().string()) == ".db") out.push_back(e.path().string());
  }
  // directory_iterator gives no fixed order; sorting keeps runs and their traces comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TableRead, EverySampleReadsOrIsRefusedClearly) {
  auto tables = SampleTables();
  // Without this floor, a wrong or empty sample directory would let the loop below pass without
  // testing anything.
  ASSERT_GT(tables.size(), 50u);
  int encrypted = 0;
  for (const auto& path : tables) {
    SCOPED_TRACE(path);
    auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
    // Opening an encrypted table succeeds and its header can be inspected; the refusal comes from
    // Scan.
    if (t->info().encrypted) {
      ++encrypted;
      try {
        t->Scan();
        // ADD_FAILURE records the failure and goes on to the remaining samples, where FAIL would
        // leave the test at once.
        ADD_FAILURE() << "encrypted table scanned";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::kEncrypted);
        EXPECT_NE(std::string(e.what()).find(std::filesystem::path(path).filename().string()),
                  std::string::npos);
      }
      continue;
    }
    auto rows = ReadAll(*t);
    // The header's record count is checked against the rows the blocks really yield.
    EXPECT_EQ(rows.size(), t->info().record_count);
    for (const auto& r : rows) EXPECT_EQ(r.size(), t->info().fields.size());
  }
  EXPECT_EQ(encrypted, 3);
}

// Code page 0 with the BLROM800 driver is HP Roman-8.
TEST(TableRead, RomanEightTable) {
  auto t = Table::Open(Env::Default(), SamplePath("db/ROMAN8.db"), OpenMode::kShared);
  EXPECT_EQ(t->info().code_page, 1051);
  auto rows = ReadAll(*t);
  ASSERT_FALSE(rows.empty());
}

TEST(TableRead, UnknownCodePageFailsOnlyWhenTextNeedsIt) {
  testing::TempDir dir;
  TableSpec spec;
  spec.fields = {{"Naam", FieldType::kAlpha, 8}};
  spec.code_page = 936;  // double-byte: no table here
  std::string db = dir.File("CP936.DB");
  CreateTable(Env::Default(), db, spec, {{Value(std::u16string(u"abc"))}});
  {
    auto t = Table::Open(Env::Default(), db, OpenMode::kShared);
    // Plain ASCII text is readable even though its code page has no table.
    EXPECT_EQ(ValueToText(ReadAll(*t).at(0).at(0)), "abc");
  }
  auto bytes = testing::ReadBytes(db);
  auto at = std::search(bytes.begin(), bytes.end(), std::begin("abc"), std::end("abc") - 1);
  // Stops the test before the next line could write through the end iterator.
  ASSERT_NE(at, bytes.end());
  *at = 0xB0;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened again below.
  std::ofstream(db, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Opened outside the try block: the bad byte must not stop the table from opening, so an error
  // here fails the test. The expected error comes from reading the rows.
  auto t = Table::Open(Env::Default(), db, OpenMode::kShared);
  try {
    ReadAll(*t);
    FAIL() << "decoded text of an unknown code page";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kUnsupported);
    EXPECT_NE(std::string(e.what()).find("code page 936"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Naam"), std::string::npos) << e.what();
  }
}

TEST(TableRead, KnownValues) {
  // The rows are returned by value and outlive the table, which closes when the lambda returns.
  auto one = [](const std::string& rel) {
    auto t = Table::Open(Env::Default(), SamplePath(rel), OpenMode::kShared);
    return ReadAll(*t);
  };
  auto ts = one("fields/timestamp.db");
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_TRUE(IsNull(ts[0][0]));
  EXPECT_EQ(ValueToText(ts[1][0]), "2020-02-01 01:00:01.000");

  auto time = one("fields/time.db");
  ASSERT_EQ(time.size(), 3u);
  // Times are counted in milliseconds: 3600000 + 1000 is 01:00:01, and the third row's 3 * 3600000
  // + 3000 is 03:00:03.
  EXPECT_EQ(time[0][0], Value(Time{3600000 + 1000}));
  EXPECT_TRUE(IsNull(time[1][0]));
  EXPECT_EQ(time[2][0], Value(Time{3 * 3600000 + 3000}));

  auto bcd = one("fields/bcd.db");
  ASSERT_EQ(bcd.size(), 3u);
  EXPECT_EQ(bcd[0][0], Value(Bcd{"1.23"}));
  EXPECT_EQ(bcd[1][0], Value(Bcd{"-1.23"}));
  // This row holds a zero beside a NULL, so the two must be told apart.
  EXPECT_EQ(bcd[2][0], Value(Bcd{"0"}));
  EXPECT_TRUE(IsNull(bcd[2][1]));

  auto date = one("fields/date7.db");
  EXPECT_EQ(date[0][0], Value(DateFromYmd(2018, 1, 1)));
  EXPECT_EQ(ValueToText(date[1][1]), "10:30:00.000");

  auto logical = one("fields/logical.db");
  EXPECT_EQ(logical[1][0], Value(false));

  // Level 3.0 (no code page in the header: 437) and a memo held in the .MB.
  auto stores = one("mtdemo/STORE.DB");
  EXPECT_EQ(stores.size(), 4u);
  auto customers = one("db/CUSTOMER.DB");
  ASSERT_EQ(customers.size(), 20u);
  EXPECT_EQ(customers[0][1], Value(std::u16string(u"Luke")));
  // std::get throws if the memo came back as NULL or another type, which fails the test here.
  auto memo = std::get<std::u16string>(customers[3][8]);
  EXPECT_GT(memo.size(), 5000u);  // far longer than the 100-byte leader
  EXPECT_EQ(memo.substr(0, 27), u" The PARADOX File Structure");
  auto numbers = one("db/DECIMAL.DB");
  EXPECT_EQ(numbers[6][0], Value(200.36));
}

TEST(TableRead, NamesAreFoundWithoutRegardToCase) {
  auto t = Table::Open(Env::Default(), SamplePath("db/customer.db"), OpenMode::kShared);
  // The table was asked for in lower case; info().path carries the name as it is on disk.
  EXPECT_EQ(std::filesystem::path(t->info().path).filename().string(), "CUSTOMER.DB");
  EXPECT_EQ(t->FieldIndex("lastname"), 2);
  EXPECT_EQ(t->FieldIndex("nothing"), -1);
  EXPECT_EQ(FindFile(Env::Default(), SamplePath("db"), "customer.px"),
            SamplePath("db/CUSTOMER.PX"));
  // A missing file is an empty string from FindFile, but an exception from Table::Open.
  EXPECT_EQ(FindFile(Env::Default(), SamplePath("db"), "nothing.px"), "");
  try {
    Table::Open(Env::Default(), SamplePath("db/NOTHING.DB"), OpenMode::kShared);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kNotFound);
  }
}

TEST(TableRead, FindUsesTheKeyAndComparesLikeSql) {
  auto t = Table::Open(Env::Default(), SamplePath("areas/ZIPCODES.DB"), OpenMode::kShared);
  // Returns the matching rows themselves, not their number, and destroys the cursor on return.
  auto count = [](std::unique_ptr<Table::Cursor> c) {
    std::vector<Row> rows;
    Row r;
    while (c->Next(r)) rows.push_back(r);
    return rows;
  };
  // Every 997th key is found through the two-level primary index.
  auto all = ReadAll(*t);
  for (std::size_t i = 0; i < all.size(); i += 997) {
    auto found = count(t->Find(0, all[i][0]));
    ASSERT_EQ(found.size(), 1u) << ValueToText(all[i][0]);
    EXPECT_EQ(found[0], all[i]);
  }
  // Keys that are absent give an empty cursor, not an error. NULL also matches nothing, as with =
  // in SQL.
  EXPECT_TRUE(count(t->Find(0, Value(std::u16string(u"zzzzz")))).empty());
  EXPECT_TRUE(count(t->Find(0, Value(std::u16string(u"0")))).empty());
  EXPECT_TRUE(count(t->Find(0, Value())).empty());
  // A field other than the key is scanned; numbers compare by value.
  auto orders = Table::Open(Env::Default(), SamplePath("db/ORDERS.DB"), OpenMode::kShared);
  auto rows = ReadAll(*orders);
  auto by_int = count(orders->Find(1, rows[5][1]));
  EXPECT_FALSE(by_int.empty());
  // Where the field is stored as a double, an integer of the same value must find it: a stored
  // 1005.0 is matched by the int32 1005.
  if (auto* n = std::get_if<double>(&rows[5][0])) {
    EXPECT_EQ(count(orders->Find(0, Value(static_cast<std::int32_t>(*n)))).size(), 1u);
  }
}

// A cursor kept past its table, or past a change of it, ends with an error that says so; it never
// reads what the table let go.
TEST(TableRead, ACursorEndsWithItsTable) {
  testing::TempDir dir;
  const std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  // Each action takes the unique_ptr by reference, so that reset() destroys the caller's table
  // while the cursors live on.
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<Table>&)>>> ends = {
      {"was closed", [](std::unique_ptr<Table>& t) { t.reset(); }},
      {"changed",
       [](std::unique_ptr<Table>& t) {
         t->AddField({"Extra", FieldType::kAlpha, 10});
       }},
  };
  for (const auto& [what, end] : ends) {
    SCOPED_TRACE(what);
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    auto scan = t->Scan();
    auto found = t->Find(1, ReadAll(*t)[0][1]);  // a scan beneath a filter
    Row row;
    // One cursor is stopped midway and the other has not been advanced yet; both must notice the
    // end.
    ASSERT_TRUE(scan->Next(row));
    end(t);
    for (auto* c : {scan.get(), found.get()}) {
      try {
        c->Next(row);
        ADD_FAILURE() << "read on";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::kInvalidArgument);
        // Position 0 means the message starts with the path and the reason, not merely contains
        // them.
        EXPECT_EQ(std::string(e.what()).find(path + ": the table " + what), 0u) << e.what();
      }
    }
  }
}

// The primary index we build from a sample's blocks has the sample's own level-1 entries.
TEST(PrimaryIndex, BuiltEntriesMatchTheSamples) {
  int checked = 0;
  for (const auto& path : SampleTables()) {
    auto px = FindFile(Env::Default(), std::filesystem::path(path).parent_path().string(),
                       std::filesystem::path(path).stem().string() + ".PX");
    if (px.empty()) continue;
    SCOPED_TRACE(path);
    auto dbf = Env::Default().OpenForRead(path);
    auto h = TableHeader::Read(*dbf, path);
    if (h.Encrypted()) continue;
    // The key is the leading fields of a record, so its width is the sum of theirs: key fields of
    // 4 and 8 bytes give 12, and index records of 12 + 6 = 18 bytes.
    int kw = 0;
    for (int i = 0; i < h.key_fields; ++i) kw += FieldWidth(h.fields[i]);
    // One entry per data block: the key bytes of its first record, the block's number and its
    // record count. The comparison below also covers the order of the blocks.
    std::vector<IndexEntry> built;
    BlockReader reader(*dbf, h, path);
    Block b;
    while (reader.Next(b))
      built.push_back(
          {std::vector<std::uint8_t>(b.Record(0, h.record_size), b.Record(0, h.record_size) + kw),
           b.number, b.count});

    auto pxf = Env::Default().OpenForRead(px);
    auto ph = TableHeader::Read(*pxf, px);
    EXPECT_EQ(ph.sort_order, h.sort_order);
    EXPECT_EQ(ph.record_size, kw + 6);
    EXPECT_EQ(ReadIndexLeaves(*pxf, ph, px), built);

    // Written anew and read back, the entries survive and the layout is the engine's.
    testing::TempDir dir;
    {
      auto out = Env::Default().Create(dir.File("x.px"));
      WriteIndexFile(*out, ph, built);
      out->Close();
    }
    auto again = Env::Default().OpenForRead(dir.File("x.px"));
    auto ah = TableHeader::Read(*again, dir.File("x.px"));
    EXPECT_EQ(ReadIndexLeaves(*again, ah, dir.File("x.px")), built);
    EXPECT_EQ(ah.index_levels, ph.index_levels);
    EXPECT_EQ(ah.num_records, ph.num_records);
    // Where the sample's index was built in one go (root in block 1), ours is the same byte for
    // byte: header, and each block's links and entries (stale bytes after them aside).
    if (ph.index_root == 1) {
      auto ours = testing::ReadBytes(dir.File("x.px"));
      auto theirs = testing::ReadBytes(px);
      // std::equal takes no end for the second range, so the length of our file has to be checked
      // first; the same goes for the check on each block below.
      ASSERT_GE(ours.size(), static_cast<std::size_t>(ph.header_size));
      EXPECT_TRUE(std::equal(theirs.begin(), theirs.begin() + ph.header_size, ours.begin()));
      for (int blk = 1; blk <= ph.file_blocks; ++blk) {
        // Six bytes of block head plus the entries in use: 3 entries of 18 bytes give 60. Bytes
        // beyond that are not compared.
        auto used =
            static_cast<std::size_t>(6 + ReadBlock(*pxf, ph, blk, px).count * ph.record_size);
        auto at = static_cast<std::ptrdiff_t>(ph.BlockOffset(blk));
        ASSERT_LE(static_cast<std::size_t>(at) + used, ours.size());
        EXPECT_TRUE(std::equal(theirs.begin() + at,
                               theirs.begin() + at + static_cast<std::ptrdiff_t>(used),
                               ours.begin() + at))
            << "block " << blk;
      }
    }
    ++checked;
  }
  // Samples without an index and encrypted ones are skipped, so a minimum shows that enough were
  // compared.
  EXPECT_GE(checked, 30);
}

// Without its .MB, or with one damaged, a table still reads: every field as stored, blob values
// that lived in the .MB as NULL with one warning per field naming it. A change that rewrites the
// table stays refused.
TEST(BlobsUnavailable, ReadEverythingElseAndWarnOncePerField) {
  namespace fs = std::filesystem;
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing .MB" : "truncated .MB");
    testing::TempDir dir;
    TableSpec spec;
    spec.fields = {{"Nr", FieldType::kLong, 4}, {"Notitie", FieldType::kMemo, 20}};
    spec.key_field_count = 1;
    std::vector<Row> rows;
    // Rows 0, 3, 6 and so on get 300 characters, too long for the 20-byte field, so these ten go
    // to the .MB; the other twenty hold a short text that fits in the record.
    for (int i = 0; i < 30; ++i)
      rows.push_back({std::int32_t{i}, i % 3 == 0 ? Value(std::u16string(300, u'm'))
                                                  : Value(std::u16string(u"kort"))});
    const std::string path = dir.File("T.DB");
    CreateTable(Env::Default(), path, spec, rows);
    if (missing)
      fs::remove(dir.File("T.MB"));
    else
      fs::resize_file(dir.File("T.MB"), 4096);
    std::vector<std::string> warnings;
    // The handler refers to the local vector, so the previous one must be put back before that
    // vector goes away.
    auto old = SetWarningHandler([&](const std::string& w) { warnings.push_back(w); });
    std::vector<Row> read;
    {
      auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
      Row row;
      for (auto c = t->Scan(); c->Next(row);) read.push_back(row);
      // Runs while warnings are still collected, so the single warning expected below covers the
      // scan and the damage check together.
      EXPECT_FALSE(t->FindDamage().empty());
    }
    SetWarningHandler(old);
    ASSERT_EQ(read.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_TRUE(ValuesEqual(read[i][0], rows[i][0]));
      // Short memos live in the record's leader and are still there.
      if (i % 3 == 0)
        EXPECT_TRUE(IsNull(read[i][1])) << i;
      else
        EXPECT_TRUE(ValuesEqual(read[i][1], rows[i][1])) << i;
    }
    // Ten memos were lost, yet they share one warning because they belong to one field.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Notitie"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("NULL"), std::string::npos) << warnings[0];
    // The shared handle was closed with the block above, before the table is opened exclusively.
    // Opening still works; adding a field is what must be refused.
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    try {
      t->AddField({"Nieuw", FieldType::kAlpha, 5});
      ADD_FAILURE() << "changed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kCorrupt) << e.what();
    }
  }
}

}  // namespace
}  // namespace pdx
