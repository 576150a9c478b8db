#include "pdx/journal/rollback_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pdx/error.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "tests/support/fault_env.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::Masked;
using testing::Snapshot;
using testing::TempDir;
using Files = std::map<std::string, std::vector<std::uint8_t>>;

// Keys 0, 10, 20... in full 1 KB blocks (23 records each).
std::string MakeTable(const std::string& dir, int n) {
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4}, {"Naam", FieldType::kAlpha, 40}};
  spec.key_field_count = 1;
  spec.block_size = 1024;
  std::string path = dir + "/T.DB";
  TableCreator creator(Env::Default(), path, spec, static_cast<std::uint32_t>(n));
  for (int i = 0; i < n; ++i)
    creator.Add({std::int32_t{i * 10}, std::u16string(u"naam ") + (i % 50 ? u"" : u"7")});
  creator.Finish();
  return path;
}

void CopyDir(const std::string& from, const std::string& to) {
  for (const auto& e : fs::directory_iterator(from))
    fs::copy_file(e.path(), fs::path(to) / e.path().filename(),
                  fs::copy_options::overwrite_existing);
}

// The journal format, written by hand: what a crash leaves.
// A journal as a change in place writes it: each file's size and first bytes before and after
// the change, then its pre-images.
struct Image {
  std::string name;
  std::uint64_t size;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> regions;
  std::vector<std::uint8_t> before;  // the file's first bytes before the change
  std::vector<std::uint8_t> after;   // and after it, with its size then
  std::uint64_t new_size = 0;
  // Version 3: head bytes the change passes through on its way.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> passing;
};
// Version 2 is the previous release's, which a crash of that release may have left.
std::vector<std::uint8_t> JournalBytes(const std::vector<Image>& files, bool torn = false,
                                       int version = 3) {
  std::vector<std::uint8_t> out = {'P', 'D', 'X', 'R',
                                   'O', 'L', 'L', static_cast<std::uint8_t>('0' + version)};
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto head = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({size, 4096, bytes.size()}));
    put(n, 4);
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  };
  put(files.size(), 4);
  for (const auto& f : files) {
    put(f.name.size(), 2);
    out.insert(out.end(), f.name.begin(), f.name.end());
    put(f.size, 8);
    put(f.new_size, 8);
    head(f.before, f.size);
    head(f.after, f.new_size);
    if (version >= 3) {
      put(f.passing.size(), 4);
      for (const auto& [offset, bytes] : f.passing) {
        put(offset, 8);
        put(bytes.size(), 4);
        out.insert(out.end(), bytes.begin(), bytes.end());
      }
    }
    put(f.regions.size(), 4);
    for (const auto& [offset, bytes] : f.regions) {
      put(offset, 8);
      put(bytes.size(), 4);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  std::uint64_t h = 14695981039346656037ull;
  for (auto c : out) h = (h ^ c) * 1099511628211ull;
  put(torn ? h + 1 : h, 8);
  return out;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct Change {
  const char* name;
  std::function<void(Table&)> prepare;  // by the ordinary path, before the sweep
  std::function<void(Table&)> run;
};

const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = {
      {"insert, no split", [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{500})); },
       [](Table& t) {
         t.Insert({{0, std::int32_t{505}}});
       }},
      {"insert that splits a block", nullptr,
       [](Table& t) {
         t.Insert({{0, std::int32_t{1235}}});
       }},
      {"delete", nullptr, [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{1240})); }},
      {"delete on another field, two blocks", nullptr,
       [](Table& t) { t.DeleteWhere(1, Value(std::u16string(u"naam 7"))); }},
      {"delete that empties block 1",
       [](Table& t) {
         for (int k = 10; k < 230; k += 10) t.DeleteWhere(0, Value(std::int32_t{k}));
       },
       [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{0})); }},
  };
  return changes;
}

// A change in place stopped at every file operation (a power loss: that operation and every
// later one never happen) leaves, once the table is opened again, the family exactly as before
// or as after; a stop after the journal is written leaves a hot journal that the open rolls back.
TEST(RollbackJournal, EveryStopLeavesTheFamilyBeforeOrAfter) {
  for (const auto& change : Changes()) {
    SCOPED_TRACE(change.name);
    TempDir base;
    std::string base_path = MakeTable(base.path(), 400);
    if (change.prepare)
      change.prepare(*Table::Open(Env::Default(), base_path, OpenMode::kExclusive));
    const Files before = Masked(Snapshot(base.path()));
    Files after;
    long total = 0;
    {
      TempDir done;
      CopyDir(base.path(), done.path());
      testing::FaultEnv counting;
      change.run(*Table::Open(counting, done.path() + "/T.DB", OpenMode::kExclusive));
      total = counting.operations();
      after = Masked(Snapshot(done.path()));
    }
    ASSERT_NE(after, before);
    int hot = 0;
    for (long stop = 0; stop < total; ++stop) {
      SCOPED_TRACE("stopped at operation " + std::to_string(stop) + " of " + std::to_string(total));
      TempDir dir;
      CopyDir(base.path(), dir.path());
      testing::FaultEnv failing(stop);
      bool went_through = false;
      try {
        change.run(*Table::Open(failing, dir.path() + "/T.DB", OpenMode::kExclusive));
        went_through = true;  // only where the failure came after the change was made
      } catch (const Error&) {
      }
      hot += fs::exists(dir.path() + "/T.pdxrollback") ? 1 : 0;
      try {
        auto t = Table::Open(Env::Default(), dir.path() + "/T.DB", OpenMode::kShared);
        EXPECT_EQ(t->FindDamage(), std::vector<std::string>{});
      } catch (const Error& e) {
        ADD_FAILURE() << e.what();
      }
      Files now = Masked(Snapshot(dir.path()));
      EXPECT_TRUE(went_through ? now == after : now == before || now == after);
    }
    EXPECT_GT(hot, 2);
  }
}

// A full or failing disk at one operation: the change fails and the files are at once as
// before (or, failing after the change is made, as after), with no journal left; the same change
// then goes through.
TEST(RollbackJournal, ADiskErrorPutsTheFilesBack) {
  for (const auto& change : Changes()) {
    SCOPED_TRACE(change.name);
    TempDir base;
    std::string base_path = MakeTable(base.path(), 400);
    if (change.prepare)
      change.prepare(*Table::Open(Env::Default(), base_path, OpenMode::kExclusive));
    const Files before = Masked(Snapshot(base.path()));
    test_support::FaultEnv counting(Env::Default());
    Files after;
    {
      TempDir done;
      CopyDir(base.path(), done.path());
      change.run(*Table::Open(counting, done.path() + "/T.DB", OpenMode::kExclusive));
      after = Masked(Snapshot(done.path()));
    }
    for (auto fault :
         {test_support::FaultEnv::Fault::kNoSpace, test_support::FaultEnv::Fault::kIoError}) {
      for (long at = 1; at <= counting.count(); ++at) {
        SCOPED_TRACE("failed at operation " + std::to_string(at) + ", " +
                     counting.kinds()[static_cast<std::size_t>(at - 1)]);
        TempDir dir;
        CopyDir(base.path(), dir.path());
        test_support::FaultEnv failing(Env::Default(), fault, at);
        bool went_through = false;
        try {
          change.run(*Table::Open(failing, dir.path() + "/T.DB", OpenMode::kExclusive));
          went_through = true;  // the failure came once the change was made
        } catch (const Error&) {
        }
        EXPECT_FALSE(fs::exists(dir.path() + "/T.pdxrollback"));
        const Files now = Masked(Snapshot(dir.path()));
        EXPECT_TRUE(went_through ? now == after : now == before || now == after);
        if (now == before) {
          change.run(*Table::Open(failing, dir.path() + "/T.DB", OpenMode::kExclusive));
          EXPECT_EQ(Masked(Snapshot(dir.path())), after);
        }
      }
    }
  }
}

class JournalLeft : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = MakeTable(dir_.path(), 100);
    before_ = Snapshot(dir_.path());
    db_ = before_["T.DB"];
  }
  std::string Journal() const { return dir_.path() + "/T.pdxrollback"; }
  // The .DB half changed: block 2 overwritten and a block appended, as a crash leaves it.
  std::vector<std::uint8_t> Changed() const {
    std::vector<std::uint8_t> changed = db_;
    std::fill(changed.begin() + 2048 + 1024, changed.begin() + 2048 + 2048, 0xEE);
    changed.resize(changed.size() + 1024, 0xAB);
    return changed;
  }
  void HalfChange() { WriteFile(dir_.path() + "/T.DB", Changed()); }
  Image PreImage() const {
    return {
        "T.DB", db_.size(), {{2048 + 1024, {db_.begin() + 2048 + 1024, db_.begin() + 2048 + 2048}}},
        db_,    Changed(),  Changed().size(),
        {}};
  }

  // The open refuses the journal, naming it (and saying `advice`, where given), and touches
  // nothing.
  void ExpectRefused(const char* advice = nullptr) {
    const Files files = Snapshot(dir_.path());
    try {
      Table::Open(Env::Default(), path_, OpenMode::kShared);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kCorrupt);
      EXPECT_NE(std::string(e.what()).find("T.pdxrollback"), std::string::npos) << e.what();
      if (advice) {
        EXPECT_NE(std::string(e.what()).find(advice), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(Snapshot(dir_.path()), files);
  }

  TempDir dir_;
  std::string path_;
  Files before_;
  std::vector<std::uint8_t> db_;
};

TEST_F(JournalLeft, IsRolledBackByTheNextOpenSharedOrNot) {
  for (int version : {2, 3}) {
    for (auto mode : {OpenMode::kShared, OpenMode::kExclusive}) {
      SCOPED_TRACE("version " + std::to_string(version));
      HalfChange();
      WriteFile(Journal(), JournalBytes({PreImage()}, false, version));
      auto t = Table::Open(Env::Default(), path_, mode);
      EXPECT_EQ(t->info().record_count, 100u);
      EXPECT_EQ(t->FindDamage(), std::vector<std::string>{});
      t.reset();
      EXPECT_EQ(Snapshot(dir_.path()), before_);
    }
  }
}

// A crash may leave the header's first block pointing at a copy written on the way; the journal
// says so, and only that value is taken for this generation of the table.
TEST_F(JournalLeft, AHeadByteOnTheWayIsRolledBackOnlyWhereTheJournalSaysSo) {
  Image image = PreImage();
  image.passing = {{0x0E, {0x07, 0x00}}};
  std::vector<std::uint8_t> on_the_way = Changed();
  on_the_way[0x0E] = 0x07;
  on_the_way[0x0F] = 0x00;
  image.regions.push_back({0x0E, {db_.begin() + 0x0E, db_.begin() + 0x10}});
  WriteFile(path_, on_the_way);
  WriteFile(Journal(), JournalBytes({image}));
  Table::Open(Env::Default(), path_, OpenMode::kShared);
  EXPECT_EQ(Snapshot(dir_.path()), before_);

  on_the_way[0x0E] = 0x09;
  WriteFile(path_, on_the_way);
  WriteFile(Journal(), JournalBytes({image}));
  ExpectRefused("move it out");
}

// A reader never sees the half-changed table: while another holder keeps the journal from being
// rolled back, the open reports the table in use.
TEST_F(JournalLeft, AReaderWaitsForTheRollBack) {
  HalfChange();
  WriteFile(Journal(), JournalBytes({PreImage()}));
  {
    auto other = Env::Default().Lock(path_, false);
    try {
      Table::Open(Env::Default(), path_, OpenMode::kShared);
      ADD_FAILURE() << "opened a table with a change to roll back";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kInUse) << e.what();
    }
  }
  Table::Open(Env::Default(), path_, OpenMode::kShared);
  EXPECT_EQ(Snapshot(dir_.path()), before_);
}

TEST_F(JournalLeft, TornIsDiscardedForeignOrHugeIsRefused) {
  // Torn: written before the first overwrite, so the files are as before and it goes.
  WriteFile(Journal(), JournalBytes({PreImage()}, true));
  Table::Open(Env::Default(), path_, OpenMode::kShared);
  EXPECT_EQ(Snapshot(dir_.path()), before_);

  // A journal of an earlier version is refused too: it cannot tell which table it was for.
  std::vector<std::uint8_t> older = JournalBytes({PreImage()});
  older[7] = '1';
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> refused = {
      {"another table's file",
       JournalBytes({{"OTHER.DB", 4096, {{0, {1, 2, 3}}}, {}, {}, 4096, {}}})},
      {"a path", JournalBytes({{"../T.DB", 4096, {{0, {1, 2, 3}}}, {}, {}, 4096, {}}})},
      {"bytes past the size it gives",
       JournalBytes({{"T.DB", 2, {{0, {1, 2, 3}}}, {}, {}, 2, {}}})},
      {"far too large", std::vector<std::uint8_t>(db_.size() + 4096 + (2u << 20), 7)},
      {"another format", std::vector<std::uint8_t>(64, 'x')},
      {"an earlier version", older},
  };
  for (const auto& [what, bytes] : refused) {
    SCOPED_TRACE(what);
    WriteFile(Journal(), bytes);
    ExpectRefused();
  }
}

// A journal is rolled back only onto the files it was written for: not onto a table made anew
// under the same name, nor one another program changed since the crash, nor with pre-images
// that would undo what no change in place alters.
TEST_F(JournalLeft, IsNeverAppliedToAnotherStateOfTheTable) {
  std::vector<std::uint8_t> recount = Changed();
  recount[0x06] ^= 0x40;  // the record count, as another writer would change it
  struct Case {
    const char* what;
    std::function<void()> damage;
    Image image;
  };
  Image wipes_header = PreImage();
  wipes_header.regions.push_back({0, std::vector<std::uint8_t>(0x80, 0)});
  Image claims_zero_header = wipes_header;
  std::fill(claims_zero_header.before.begin(), claims_zero_header.before.begin() + 0x80, 0);
  const std::vector<Case> cases = {
      {"table made anew",
       [&] {
         fs::remove(dir_.path() + "/T.DB");
         fs::remove(dir_.path() + "/T.PX");
         TableSpec spec;
         spec.fields = {{"A", FieldType::kLong, 4},
                        {"B", FieldType::kAlpha, 10},
                        {"C", FieldType::kAlpha, 10}};
         CreateTable(Env::Default(), path_, spec, {});
       },
       PreImage()},
      {"changed by another program", [&] { WriteFile(path_, recount); }, PreImage()},
      {"pre-image of zeros over the header", [&] { HalfChange(); }, wipes_header},
      {"a header of zeros before the change", [&] { HalfChange(); }, claims_zero_header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path_, db_);
    c.damage();
    WriteFile(Journal(), JournalBytes({c.image}));
    ExpectRefused("move it out");
    fs::remove(Journal());
  }
}

}  // namespace
}  // namespace pdx
