#include "pdx/journal/pending_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

using testing::FaultEnv;
using testing::Masked;
using testing::Snapshot;
using testing::TempDir;

using Files = std::map<std::string, std::vector<std::uint8_t>>;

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

void WriteJournal(const std::string& path, const std::string& lines) {
  // The checksum of a complete journal: FNV-1a over the lines before the end line.
  std::string body = "pdx-journal 1\n" + lines;
  std::uint32_t h = 2166136261u;
  for (unsigned char c : body) h = (h ^ c) * 16777619u;
  std::string text = body + "E\t" + std::to_string(h) + "\n";
  auto j = Env::Default().Create(path);
  j->Append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  j->Close();
}

// A complete journal may only name files of its own table; one that names another table's
// files, or is far too large to be a journal, is refused and nothing is touched.
TEST(AtomicSwitch, AJournalOutsideItsFamilyIsRefused) {
  const std::vector<std::pair<const char*, std::string>> journals = {
      {"removes another table", "D\tCUSTOMER.DB\n"},
      {"replaces another table", "R\tCUSTOMER.DB.pdxnew\tCUSTOMER.DB\n"},
      {"renames another file in", "R\tCUSTOMER.DB\tORDERS.DB\n"},
      {"leaves the directory", "D\t../ORDERS.DB\n"},
      {"names the journal", "D\tORDERS.pdxjournal\n"},
  };
  for (const auto& [what, lines] : journals) {
    SCOPED_TRACE(what);
    TempDir dir;
    std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
    testing::CopyFamily("db/CUSTOMER.DB", dir.path());
    {
      auto f = Env::Default().Create(dir.File("CUSTOMER.DB.pdxnew"));
      f->Close();
    }
    WriteJournal(dir.File("ORDERS.pdxjournal"), lines);
    Files before = Snapshot(dir.path());
    try {
      Table::Open(Env::Default(), path, OpenMode::kShared);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kCorrupt);
      EXPECT_NE(std::string(e.what()).find("ORDERS.pdxjournal"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("move it out"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  WriteJournal(dir.File("ORDERS.pdxjournal"), std::string(2 << 20, '#') + "\n");
  Files before = Snapshot(dir.path());
  try {
    Table::Open(Env::Default(), path, OpenMode::kShared);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("move it out"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// A switch the journal's writer still holds is not touched, even by an exclusive opener.
TEST(AtomicSwitch, ALiveSwitchIsLeftToItsWriter) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  std::vector<std::uint8_t> changed = testing::ReadBytes(path);
  changed[0x2D] ^= 1;
  {
    auto out = Env::Default().Create(dir.File("ORDERS.DB.pdxnew"));
    out->Append(changed.data(), changed.size());
    out->Close();
  }
  WriteJournal(dir.File("ORDERS.pdxjournal"), "R\tORDERS.DB.pdxnew\tORDERS.DB\n");
  Files before = Snapshot(dir.path());
  {
    auto writer = Env::Default().Lock(dir.File("ORDERS.pdxjournal"), true);
    EXPECT_THROW(Table::Open(Env::Default(), path, OpenMode::kExclusive), Error);
    // (Windows lets nobody read a file locked there, so the journal's bytes are left out.)
    Files now = Snapshot(dir.path(), "ORDERS.pdxjournal");
    ASSERT_EQ(now.count("ORDERS.pdxjournal"), 1u);
    now["ORDERS.pdxjournal"] = before["ORDERS.pdxjournal"];
    EXPECT_EQ(now, before);
  }
  // Its writer gone, the decided switch is finished.
  Table::Open(Env::Default(), path, OpenMode::kShared);
  EXPECT_EQ(testing::ReadBytes(path), changed);
  EXPECT_FALSE(Env::Default().FileExists(dir.File("ORDERS.pdxjournal")));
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
