#include "pdx/table_integrity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "pdx/error.h"
#include "pdx/format/value.h"
#include "pdx/index/secondary_check.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

using testing::Lower;
using testing::SamplePath;
using testing::Snapshot;
using testing::TempDir;

std::vector<std::string> SampleTables() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(SamplePath("")))
    if (Lower(e.path().extension().string()) == ".db") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The engine's own tables are whole: the check must refuse none of them.
TEST(TableIntegrity, EveryEngineWrittenSampleIsWhole) {
  Env& env = Env::Default();
  int checked = 0;
  for (const auto& path : SampleTables()) {
    auto family = TableFamily::Find(env, path);
    auto file = env.OpenForRead(family.db);
    TableHeader h = TableHeader::Read(*file, family.db);
    if (h.Encrypted()) continue;
    auto found = FindIncompleteness(env, *file, h, family);
    std::string all;
    for (const auto& f : found) all += "\n  " + f;
    EXPECT_TRUE(found.empty()) << path << all;
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

// A keyed table shaped like the update's person tables: several blocks, a memo in the .MB, a
// secondary index.
constexpr int kRecords = 400;

std::string MakeTable(const std::string& dir) {
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4},
                 {"Naam", FieldType::kAlpha, 30},
                 {"Notitie", FieldType::kMemo, 11},
                 {"Bedrag", FieldType::kMoney, 8}};
  spec.key_field_count = 1;
  std::vector<Row> rows;
  for (int i = 1; i <= kRecords; ++i) {
    Row r{std::int32_t{i}, std::u16string(u"Naam ") + std::u16string(1, char16_t(u'A' + i % 26)),
          Value{}, i * 1.25};
    if (i % 7 == 0) r[2] = std::u16string(40 + i % 50, u'm');
    rows.push_back(std::move(r));
  }
  std::string path = dir + "/Personen.DB";
  CreateTable(Env::Default(), path, spec, rows);
  Table::Open(Env::Default(), path, OpenMode::kExclusive)
      ->CreateSecondaryIndex({"", {"Naam"}, false, false, false});
  return path;
}

int LastBlock(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(0x10);
  return f.get() | f.get() << 8;
}

void SetByte(const std::string& path, std::uint64_t at, std::uint8_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(value));
}

std::map<std::int32_t, std::string> RowsByKey(const std::string& path) {
  std::map<std::int32_t, std::string> out;
  auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
  auto c = t->Scan();
  Row row;
  while (c->Next(row)) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += ValueToText(row[static_cast<std::size_t>(i)]) + "|";
    out[std::get<std::int32_t>(row[0])] = text;
  }
  return out;
}

struct Damage {
  const char* name;
  std::function<void(const std::string& dir)> apply;
  bool harmless = false;  // the change goes through (the index is rebuilt); else it is refused
};

std::string Db(const std::string& dir) {
  return dir + "/Personen.DB";
}

std::uint64_t BlockAt(int n) {
  return static_cast<std::uint64_t>(0x800 + (n - 1) * 4096);
}

// Damage of every part of the family: the header's counts and block numbers, the chain's links
// and counts, the .PX, the .MB.
std::vector<Damage> Damages() {
  const int header = 0x800;
  auto db = Db;
  auto block_at = BlockAt;
  return {
      {"record count low byte", [=](const std::string& d) { SetByte(db(d), 0x06, 0x01); }},
      {"record count high byte", [=](const std::string& d) { SetByte(db(d), 0x09, 0x01); }},
      {"blocks in use", [=](const std::string& d) { SetByte(db(d), 0x0A, 0x02); }},
      {"blocks in the file", [=](const std::string& d) { SetByte(db(d), 0x0C, 0x03); }},
      {"first block 0xFF", [=](const std::string& d) { SetByte(db(d), 0x0E, 0xFF); }},
      {"first block 0", [=](const std::string& d) { SetByte(db(d), 0x0E, 0x00); }},
      {"first block 2", [=](const std::string& d) { SetByte(db(d), 0x0E, 0x02); }},
      {"last block", [=](const std::string& d) { SetByte(db(d), 0x10, 0x02); }},
      {"free-list head", [=](const std::string& d) { SetByte(db(d), 0x4D, 0x03); }},
      {"header size", [=](const std::string& d) { SetByte(db(d), 0x02, 0xFF); }},
      {"block 1 next link cut", [=](const std::string& d) { SetByte(db(d), block_at(1), 0); }},
      {"block 1 next link loops", [=](const std::string& d) { SetByte(db(d), block_at(1), 1); }},
      {"block 2 next link skips", [=](const std::string& d) { SetByte(db(d), block_at(2), 4); }},
      {"block 2 back link", [=](const std::string& d) { SetByte(db(d), block_at(2) + 2, 3); }},
      {"block 3 record count smaller",
       [=](const std::string& d) { SetByte(db(d), block_at(3) + 4, 0x00); }},
      {"block 3 record count odd",
       [=](const std::string& d) { SetByte(db(d), block_at(3) + 5, 0x7F); }},
      {"file cut short",
       [=](const std::string& d) { std::filesystem::resize_file(db(d), block_at(4)); }},
      {"primary index entry block",
       [=](const std::string& d) { SetByte(d + "/Personen.PX", header + 6 + 4, 0x05); }},
      {"primary index record count",
       [=](const std::string& d) { SetByte(d + "/Personen.PX", 0x06, 0x09); }, true},
      {"blob file missing",
       [=](const std::string& d) { std::filesystem::remove(d + "/Personen.MB"); }},
      {"blob file of another table",
       [=](const std::string& d) { std::filesystem::resize_file(d + "/Personen.MB", 4096); }},
      {"blob block type", [=](const std::string& d) { SetByte(d + "/Personen.MB", 4096, 0x07); }},
      {"change count", [=](const std::string& d) { SetByte(db(d), 0x2D, 0x42); }, true},
  };
}

void CopyDir(const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(from))
    std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
}

// Every kind of change to a damaged table either completes with every record intact, or
// fails with a clear error and leaves the family byte for byte as it was. Damage that could
// lose records is refused.
TEST(TableIntegrity, ADamagedTableIsChangedWholeOrNotAtAll) {
  auto db = Db;
  const std::vector<Damage> damages = Damages();
  struct Change {
    const char* name;
    std::function<void(Table&)> run;
    int added = 0;  // records the change adds (negative: removes)
  };
  const std::vector<Change> changes = {
      {"add field",
       [](Table& t) {
         t.AddField({"Extra", FieldType::kAlpha, 10});
       }},
      {"insert",
       [](Table& t) {
         t.Insert({{0, std::int32_t{100000}}, {1, std::u16string(u"X")}});
       },
       1},
      {"insert memo",
       [](Table& t) {
         t.Insert({{0, std::int32_t{100001}}, {2, std::u16string(300, u'z')}});
       },
       1},
      {"delete", [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{5})); }, -1},
      {"new index",
       [](Table& t) {
         t.CreateSecondaryIndex({"ByBedrag", {"Bedrag"}});
       }},
      {"drop key", [](Table& t) { t.DropIndex(""); }},
  };
  TempDir pristine;
  MakeTable(pristine.path());
  const auto original = RowsByKey(db(pristine.path()));
  ASSERT_EQ(original.size(), static_cast<std::size_t>(kRecords));
  testing::LimitedEnv rewrite_only(testing::LimitedEnv::Limit::kNoInPlace);
  for (const auto& damage : damages) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(damage.name) + ", " + change.name);
      TempDir dir;
      CopyDir(pristine.path(), dir.path());
      damage.apply(dir.path());
      auto before = Snapshot(dir.path());
      try {
        auto t = Table::Open(rewrite_only, db(dir.path()), OpenMode::kExclusive);
        change.run(*t);
      } catch (const Error& e) {
        EXPECT_FALSE(damage.harmless) << e.what();
        EXPECT_NE(std::string(e.what()).find("Personen"), std::string::npos) << e.what();
        EXPECT_TRUE(Snapshot(dir.path()) == before) << "a refused change touched the files";
        continue;
      }
      EXPECT_TRUE(damage.harmless) << "the change went through";
      auto now = RowsByKey(db(dir.path()));
      EXPECT_EQ(static_cast<int>(now.size()), kRecords + change.added);
      for (const auto& [key, text] : original)
        if (!(change.added < 0 && key == 5)) {
          EXPECT_EQ(now[key], text) << "record " << key;
        }
      auto t = Table::Open(Env::Default(), db(dir.path()), OpenMode::kShared);
      EXPECT_TRUE(t->FindDamage().empty());
      for (const auto& c : CheckIndexes(Env::Default(), db(dir.path())))
        EXPECT_TRUE(c.ok) << c.index;
    }
  }
}

// A single-record change made in place reads only the blocks it needs, so it checks those and
// the header against the index, not the whole chain. Damage it does not see it must not make
// worse: refused, the files are as they were; made, every record that could be read before
// still can.
TEST(TableIntegrity, ADamagedTableLosesNothingToAChangeInPlace) {
  const int header = 0x800;
  auto db = Db;
  std::vector<Damage> damages = Damages();
  damages.insert(
      damages.end(),
      {{"last block's back link",
        [&](const std::string& d) { SetByte(db(d), BlockAt(LastBlock(db(d))) + 2, 0x7F); }},
       {"last block record count",
        [&](const std::string& d) { SetByte(db(d), BlockAt(LastBlock(db(d))) + 5, 0x7F); }},
       {"secondary index entry",
        [&](const std::string& d) { SetByte(d + "/Personen.X02", header + 6, 0x7A); }},
       {"blob file header", [&](const std::string& d) { SetByte(d + "/Personen.MB", 0, 0x07); }}});
  const std::vector<std::pair<const char*, std::function<void(Table&)>>> changes = {
      {"insert at the end",
       [](Table& t) {
         t.Insert({{0, std::int32_t{100000}}, {1, std::u16string(u"X")}});
       }},
      {"insert at the start",
       [](Table& t) {
         t.Insert({{0, std::int32_t{0}}, {1, std::u16string(u"Y")}});
       }},
      {"delete", [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{5})); }},
      {"insert with a memo",
       [](Table& t) {
         t.Insert({{0, std::int32_t{100001}}, {2, std::u16string(3000, u'z')}});
       }},
  };
  TempDir pristine;
  MakeTable(pristine.path());
  for (const auto& damage : damages) {
    for (const auto& [name, run] : changes) {
      SCOPED_TRACE(std::string(damage.name) + ", " + name);
      TempDir dir;
      CopyDir(pristine.path(), dir.path());
      damage.apply(dir.path());
      auto before = Snapshot(dir.path());
      std::map<std::int32_t, std::string> readable;
      bool was_readable = true;
      try {
        readable = RowsByKey(db(dir.path()));
      } catch (const Error&) {
        was_readable = false;
      }
      try {
        auto t = Table::Open(Env::Default(), db(dir.path()), OpenMode::kExclusive);
        run(*t);
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Personen"), std::string::npos) << e.what();
        EXPECT_TRUE(Snapshot(dir.path()) == before) << "a refused change touched the files";
        continue;
      }
      std::map<std::int32_t, std::string> now;
      try {
        now = RowsByKey(db(dir.path()));
      } catch (const Error& e) {
        if (was_readable) ADD_FAILURE() << "unreadable after the change: " << e.what();
      }
      for (const auto& [key, text] : readable)
        if (key != 5) {
          EXPECT_EQ(now[key], text) << "record " << key;
        }
    }
  }
}

// A field is added while the table is checked, in one pass: damage found part way through the copy
// is refused with the message the check on its own gives, and the family is left as it was.
TEST(TableIntegrity, AddFieldRefusesDamageAsTheCheckDoes) {
  Env& env = Env::Default();
  TempDir pristine;
  MakeTable(pristine.path());
  for (const auto& damage : Damages()) {
    if (damage.harmless) continue;
    SCOPED_TRACE(damage.name);
    TempDir dir;
    CopyDir(pristine.path(), dir.path());
    damage.apply(dir.path());
    const auto before = Snapshot(dir.path());
    std::string checked = "(not refused)";
    try {
      auto family = TableFamily::Find(env, Db(dir.path()));
      auto file = env.OpenForRead(family.db);
      RequireComplete(env, *file, TableHeader::Read(*file, family.db), family);
    } catch (const Error& e) {
      checked = e.what();
    }
    std::string added = "(not refused)";
    try {
      Table::Open(env, Db(dir.path()), OpenMode::kExclusive)
          ->AddField({"Extra", FieldType::kAlpha, 10});
    } catch (const Error& e) {
      added = e.what();
    }
    EXPECT_EQ(added, checked);
    EXPECT_TRUE(Snapshot(dir.path()) == before) << "a refused change touched the files";
  }
}

// An index file without its partner is damage: every change, in place or switched, refuses the
// table naming the file and how to repair it, and leaves the files as they were (a new index is
// not built beside the orphan). Reading goes on.
TEST(TableIntegrity, AnIndexFileWithoutItsPartnerRefusesEveryChange) {
  TempDir pristine;
  MakeTable(pristine.path());
  Table::Open(Env::Default(), Db(pristine.path()), OpenMode::kExclusive)
      ->CreateSecondaryIndex({"ByNaam", {"Naam"}, false, true, false});
  struct Unpaired {
    const char* removed;
    const char* left;
  };
  const std::vector<Unpaired> cases = {{"Personen.X02", "Personen.Y02"},
                                       {"Personen.Y02", "Personen.X02"},
                                       {"Personen.XG0", "Personen.YG0"},
                                       {"Personen.YG0", "Personen.XG0"}};
  const std::vector<std::pair<const char*, std::function<void(Table&)>>> changes = {
      {"insert",
       [](Table& t) {
         t.Insert({{0, std::int32_t{100000}}, {1, std::u16string(u"X")}});
       }},
      {"delete", [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{5})); }},
      {"add field",
       [](Table& t) {
         t.AddField({"Extra", FieldType::kAlpha, 10});
       }},
      {"new named index",
       [](Table& t) {
         t.CreateSecondaryIndex({"ByNaam2", {"Naam"}});
       }},
      {"new single-field index",
       [](Table& t) {
         t.CreateSecondaryIndex({"", {"Bedrag"}});
       }},
      {"drop key", [](Table& t) { t.DropIndex(""); }},
      // Its .X is missing when .XG0 is: still refused as damage, not as an unknown name.
      {"drop named index", [](Table& t) { t.DropIndex("ByNaam"); }},
  };
  testing::LimitedEnv rewrite_only(testing::LimitedEnv::Limit::kNoInPlace);
  for (const auto& unpaired : cases) {
    TempDir dir;
    CopyDir(pristine.path(), dir.path());
    std::filesystem::remove(dir.File(unpaired.removed));
    const auto before = Snapshot(dir.path());
    for (Env* env : {&Env::Default(), static_cast<Env*>(&rewrite_only)}) {
      for (const auto& [name, run] : changes) {
        SCOPED_TRACE(std::string(unpaired.removed) + " removed, " + name +
                     (env == &rewrite_only ? ", switched" : ", in place"));
        try {
          run(*Table::Open(*env, Db(dir.path()), OpenMode::kExclusive));
          ADD_FAILURE() << "the change went through";
        } catch (const Error& e) {
          const std::string what = e.what();
          EXPECT_EQ(e.kind(), Error::Kind::kCorrupt) << what;
          EXPECT_NE(what.find(std::string(unpaired.left) + ": an index "), std::string::npos)
              << what;
          EXPECT_NE(what.find(std::string(unpaired.removed) + " is missing"), std::string::npos)
              << what;
          // The table as the engine names it (Windows: with its own separators).
          const std::string advice = RepairAdvice(what.substr(0, what.find(": the table is")));
          EXPECT_EQ(what.substr(what.size() - std::min(what.size(), advice.size())), advice)
              << what;
        }
        EXPECT_TRUE(Snapshot(dir.path()) == before) << "a refused change touched the files";
      }
    }
    EXPECT_EQ(RowsByKey(Db(dir.path())).size(), static_cast<std::size_t>(kRecords));
    const auto damage =
        Table::Open(Env::Default(), Db(dir.path()), OpenMode::kShared)->FindDamage();
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_NE(damage[0].find(unpaired.left), std::string::npos) << damage[0];
  }
}

// Every refusal ends with what the user can do about it.
TEST(Refusals, EachSaysWhatTheUserCanDo) {
  struct Case {
    const char* name;
    // Makes the table in `dir` and returns the change (or read) to be refused.
    std::function<std::function<void()>(const std::string& dir)> make;
    Error::Kind kind;
    std::vector<std::string> says;
  };
  auto open = [](const std::string& path) {
    return Table::Open(Env::Default(), path, OpenMode::kExclusive);
  };
  const std::vector<Case> cases = {
      {"a key under a sort order without known rules",
       [&](const std::string& dir) {
         TableSpec spec;
         spec.sort_order_name = "DBWINWE0";
         spec.fields = {{"Name", FieldType::kAlpha, 12}};
         spec.key_field_count = 1;
         const std::string path = dir + "/Namen.DB";
         CreateTable(Env::Default(), path, spec, {{std::u16string(u"Banana")}});
         return std::function<void()>([=] {
           open(path)->Insert({{0, Value(std::u16string(u"apple"))}});
         });
       },
       Error::Kind::kUnsupported,
       {"DBWINWE0",
        ". To go on, give the table a sort order this program knows (ascii, ANSIINTL, "
        "ANSII850 or intl) in the program that made it, then try again"}},
      {"an index under a sort order without known rules",
       [&](const std::string& dir) {
         TableSpec spec;
         spec.sort_order_name = "DBWINWE0";
         spec.fields = {{"Name", FieldType::kAlpha, 12}};
         const std::string path = dir + "/Namen.DB";
         CreateTable(Env::Default(), path, spec,
                     {{std::u16string(u"Banana")}, {std::u16string(u"apple")}});
         return std::function<void()>([=] {
           open(path)->CreateSecondaryIndex({"ByName", {"Name"}});
         });
       },
       Error::Kind::kUnsupported,
       {"DBWINWE0", ". To go on, give the table a sort order this program knows"}},
      {"text in a code page without a table",
       [&](const std::string& dir) {
         TableSpec spec;
         spec.code_page = 932;
         spec.fields = {{"Name", FieldType::kAlpha, 12}};
         const std::string path = dir + "/Namen.DB";
         CreateTable(Env::Default(), path, spec, {{std::u16string(u"Tokio")}});
         std::string bytes;
         {
           std::ifstream in(path, std::ios::binary);
           bytes.assign(std::istreambuf_iterator<char>(in), {});
         }
         SetByte(path, bytes.find("Tokio"), 0xE5);
         return std::function<void()>([=] {
           auto t = open(path);
           auto c = t->Scan();
           Row row;
           while (c->Next(row)) {
           }
         });
       },
       Error::Kind::kUnsupported,
       {"code page 932",
        ". To go on, convert the table to a code page it reads (such as 1252 or "
        "850) in the program that made it, then try again"}},
      {"an index file that is no index of the table",
       [&](const std::string& dir) {
         const std::string path = MakeTable(dir);
         for (const char* ext : {".X05", ".Y05"})
           std::ofstream(dir + "/Personen" + ext, std::ios::binary) << std::string(4096, 'x');
         return std::function<void()>([=] {
           open(path)->AddField({"Extra", FieldType::kAlpha, 10});
         });
       },
       Error::Kind::kCorrupt,
       {"Personen.X05",
        ". To go on, move that file out of the table's folder if it belongs to "
        "another table, or repair the table with pdxrepair \""}},
      {"a missing .MB",
       [&](const std::string& dir) {
         const std::string path = MakeTable(dir);
         std::filesystem::remove(dir + "/Personen.MB");
         return std::function<void()>([=] {
           open(path)->AddField({"Extra", FieldType::kAlpha, 10});
         });
       },
       Error::Kind::kCorrupt,
       {"Personen.MB is missing. To go on, restore ",
        "Personen.MB from a backup, or repair the "
        "table with pdxrepair \"",
        "(it keeps every record, with the memo values that were in the .MB emptied)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto refused = c.make(dir.path());
    const auto before = Snapshot(dir.path());
    try {
      refused();
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_EQ(e.kind(), c.kind) << what;
      for (const auto& part : c.says) EXPECT_NE(what.find(part), std::string::npos) << what;
      const std::string end = "then try again";
      EXPECT_EQ(what.substr(what.size() - std::min(what.size(), end.size())), end) << what;
    }
    EXPECT_TRUE(Snapshot(dir.path()) == before) << "a refusal touched the files";
  }
}

}  // namespace
}  // namespace pdx
