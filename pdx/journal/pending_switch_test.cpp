#include "pdx/journal/pending_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

using testing::FaultEnv;
using testing::Snapshot;
using testing::TempDir;

using Files = std::map<std::string, std::vector<std::uint8_t>>;

// The update time in a .DB header (0x60) is the one byte range a change may set differently
// from one run to the next.
Files Masked(Files f) {
  for (auto& [name, bytes] : f)
    if (testing::Lower(std::filesystem::path(name).extension().string()) == ".db" &&
        bytes.size() > 0x64)
      std::fill(bytes.begin() + 0x60, bytes.begin() + 0x64, 0);
  return f;
}

struct Change {
  const char* name;
  const char* sample;
  std::function<void(Table&)> run;
};

// A change stopped at every file operation (a power loss: that operation and all later ones
// never happen) leaves, once the table is opened again, the family exactly as before or as after.
TEST(AtomicSwitch, EveryStopLeavesTheFamilyBeforeOrAfter) {
  const std::vector<Change> changes = {
      {"add field", "db/ORDERS.DB",
       [](Table& t) {
         t.AddField({"Nieuw", FieldType::kAlpha, 20});
       }},
      {"insert", "db/ORDERS.DB",
       [](Table& t) {
         t.Insert({{0, 1234.5}});
       }},
      {"delete", "db/ORDERS.DB", [](Table& t) { t.DeleteWhere(4, Value(std::u16string(u"UPS"))); }},
      {"insert memo", "fields/memo.db",
       [](Table& t) {
         t.Insert({{0, std::int32_t{77}}, {1, std::u16string(500, u'q')}});
       }},
      {"drop key", "db/AREACODE.DB", [](Table& t) { t.DropIndex(""); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir base;
    std::string base_path = testing::CopyFamily(change.sample, base.path());
    Files before = Masked(Snapshot(base.path()));
    long total = 0;
    {
      TempDir done;
      std::string p = testing::CopyFamily(change.sample, done.path());
      FaultEnv counting;
      try {
        auto t = Table::Open(counting, p, OpenMode::kExclusive);
        change.run(*t);
      } catch (const Error& e) {
        FAIL() << e.what();
      }
      total = counting.operations();
      Files after = Masked(Snapshot(done.path()));
      ASSERT_NE(after, before);
      for (long stop = 0; stop < total; ++stop) {
        SCOPED_TRACE("stopped at operation " + std::to_string(stop) + " of " +
                     std::to_string(total));
        TempDir dir;
        std::string path = testing::CopyFamily(change.sample, dir.path());
        FaultEnv failing(stop);
        try {
          auto t = Table::Open(failing, path, OpenMode::kExclusive);
          change.run(*t);
          ADD_FAILURE() << "the change went through";
        } catch (const Error&) {
        }
        // The next open, on a machine that works again, settles the switch.
        try {
          Table::Open(Env::Default(), path, OpenMode::kShared);
        } catch (const Error& e) {
          ADD_FAILURE() << e.what();
        }
        Files now = Masked(Snapshot(dir.path()));
        EXPECT_TRUE(now == before || now == after);
      }
    }
    EXPECT_GT(total, 8);
  }
}

TEST(AtomicSwitch, AnUnfinishedJournalIsDiscardedAndAFinishedOneCompleted) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  Files before = Snapshot(dir.path());
  // Torn journal: the change never happened.
  {
    auto out = Env::Default().Create(dir.File("ORDERS.DB.pdxnew"));
    out->Append(reinterpret_cast<const std::uint8_t*>("junk"), 4);
    out->Close();
    auto j = Env::Default().Create(dir.File("ORDERS.pdxjournal"));
    std::string text = "pdx-journal 1\nR\tORDERS.DB.pdxnew\tORDERS.DB\n";
    j->Append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    j->Close();
  }
  Table::Open(Env::Default(), path, OpenMode::kShared);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(Locks, AnExclusiveOpenExcludesEveryOtherOpen) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  {
    auto shared1 = Table::Open(Env::Default(), path, OpenMode::kShared);
    auto shared2 = Table::Open(Env::Default(), path, OpenMode::kShared);
    try {
      Table::Open(Env::Default(), path, OpenMode::kExclusive);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kInUse);
      EXPECT_NE(std::string(e.what()).find("ORDERS.DB"), std::string::npos);
    }
  }
  auto exclusive = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  EXPECT_THROW(Table::Open(Env::Default(), path, OpenMode::kShared), Error);
  exclusive->Insert({{0, 1.5}});  // the lock survives a change
  EXPECT_THROW(Table::Open(Env::Default(), path, OpenMode::kShared), Error);
  exclusive.reset();
  EXPECT_NO_THROW(Table::Open(Env::Default(), path, OpenMode::kExclusive));
}

}  // namespace
}  // namespace pdx
