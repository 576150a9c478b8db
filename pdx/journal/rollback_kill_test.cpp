// A process killed at any file operation of a change made in place (a write cut in half
// included) leaves the family, once opened again, byte for byte as before or as after.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "pdx/error.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "tests/support/child_run.h"
#include "tests/support/fault_env.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::Masked;
using testing::Snapshot;
using testing::TempDir;
using Files = std::map<std::string, std::vector<std::uint8_t>>;

// With `indexed`, two secondary indexes follow the change in the same journal, and a memo field
// has its blobs in a .MB.
std::string MakeTable(const std::string& dir, bool indexed) {
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4}, {"Naam", FieldType::kAlpha, 40}};
  if (indexed) spec.fields.push_back({"Notitie", FieldType::kMemo, 11});
  spec.key_field_count = 1;
  spec.block_size = 1024;
  std::string path = dir + "/T.DB";
  std::vector<Row> rows;
  for (int i = 0; i < 400; ++i) {
    rows.push_back({std::int32_t{i * 10}, std::u16string(u"naam")});
    // Rows 0, 50, 100 and so on up to 350 get a 200-character memo and the others an empty value,
    // since each row needs a third value once the field exists.
    if (indexed) rows.back().push_back(i % 50 == 0 ? Value(std::u16string(200, u'm')) : Value{});
  }
  CreateTable(Env::Default(), path, spec, rows);
  if (indexed) {
    // The indexes are added to the filled table, and the handle is closed on leaving the block,
    // before a caller copies the directory.
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    t->CreateSecondaryIndex({"", {"Naam"}, false, false, false});
    t->CreateSecondaryIndex({"ByName", {"Naam", "Nr"}, false, true, true});
  }
  return path;
}

TEST(RollbackKill, EveryKillLeavesTheFamilyBeforeOrAfter) {
  struct Change {
    const char* name;
    std::function<void(Table&)> run;
  };
  const std::vector<Change> changes = {
      {"insert that splits a block",
       [](Table& t) {
         // 1235 falls between the existing keys 1230 and 1240, so the record lands inside the
         // table and not at its end.
         t.Insert({{0, std::int32_t{1235}}});
       }},
      {"delete", [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{1240})); }},
      {"insert with a memo",
       [](Table& t) {
         t.Insert({{0, std::int32_t{1236}}, {2, std::u16string(5000, u'x')}});
       }},
  };
  for (const bool indexed : {false, true})
    for (const auto& change : changes) {
      // Field 2, the memo, exists only in the indexed table.
      if (!indexed && std::string(change.name) == "insert with a memo") continue;
      SCOPED_TRACE(std::string(change.name) + (indexed ? ", with secondary indexes" : ""));
      TempDir base;
      MakeTable(base.path(), indexed);
      const Files before = Masked(Snapshot(base.path()));
      // Each run needs a fresh directory: copy_file without an overwrite option throws when the
      // target exists.
      auto copy = [&](const TempDir& to) {
        for (const auto& e : fs::directory_iterator(base.path()))
          fs::copy_file(e.path(), fs::path(to.path()) / e.path().filename());
        return to.path() + "/T.DB";
      };
      // A run without a fault numbers the operations and gives the expected result. The sweep
      // relies on the killed runs repeating the same operations in the same order.
      test_support::FaultEnv counting(Env::Default());
      Files after;
      {
        TempDir done;
        // The table is a temporary, closed at the end of this statement and so before the
        // snapshot.
        change.run(*Table::Open(counting, copy(done), OpenMode::kExclusive));
        after = Masked(Snapshot(done.path()));
      }
      ASSERT_GT(counting.count(), 5);
      int halves = 0;
      for (long at = 1; at <= counting.count(); ++at) {
        // Operations count from 1 and kinds() from 0, so operation 1 is kinds()[0].
        const std::string kind = counting.kinds()[static_cast<std::size_t>(at - 1)];
        SCOPED_TRACE("killed at operation " + std::to_string(at) + ", " + kind);
        TempDir dir;
        const std::string path = copy(dir);
        // The kill ends a child process, so the test itself lives on to inspect the files. The
        // exit status shows that the kill point was reached.
        EXPECT_EQ(test_support::RunInChild([&] {
                    test_support::FaultEnv killing(Env::Default(),
                                                   test_support::FaultEnv::Fault::kKill, at);
                    change.run(*Table::Open(killing, path, OpenMode::kExclusive));
                  }),
                  test_support::FaultEnv::kKilledStatus);
        halves += kind == "write" ? 1 : 0;
        try {
          // This open does the recovery, so it must come before the snapshot below.
          auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
          EXPECT_EQ(t->FindDamage(), std::vector<std::string>{});
        } catch (const Error& e) {
          ADD_FAILURE() << e.what();
        }
        Files now = Masked(Snapshot(dir.path()));
        // Both outcomes are allowed, because the kill may fall before or after the journal's
        // removal.
        EXPECT_TRUE(now == before || now == after);
        if (indexed && now == after) {
          // A rename in the counting run would mean that files were replaced whole, and the sweep
          // would not have exercised the rollback journal.
          EXPECT_FALSE(std::any_of(counting.kinds().begin(), counting.kinds().end(),
                                   [](const std::string& k) { return k == "rename"; }))
              << "made by a rewrite, not in place";
        }
      }
      EXPECT_GT(halves, 2);  // writes cut in half, in the live files
    }
}

}  // namespace
}  // namespace pdx
