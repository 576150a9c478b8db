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

// Opening the table refuses it as damaged, with every one of `texts` in the message, and
// changes no file of `dir`.
void ExpectRefusedUntouched(const TempDir& dir, const std::string& path,
                            const std::vector<std::string>& texts) {
  const Files before = Snapshot(dir.path());
  try {
    Table::Open(Env::Default(), path, OpenMode::kShared);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kCorrupt);
    for (const std::string& text : texts)
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

void WriteText(const std::string& path, const std::string& text) {
  auto f = Env::Default().Create(path);
  f->Append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  f->Close();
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
        bool went_through = false;
        std::unique_ptr<Table> table;
        try {
          table = Table::Open(failing, path, OpenMode::kExclusive);
          change.run(*table);
          // Only a failure after the change was decided leaves it made, and it says so.
          went_through = true;
        } catch (const Error&) {
        }
        // The next open, on a machine that works again, settles the switch.
        // The table object of a failed change reads on, or says it cannot: it never crashes.
        if (table) {
          try {
            Row row;
            for (auto c = table->Scan(); c->Next(row);) {
            }
            table->FindDamage();
          } catch (const Error&) {
          }
          table.reset();
        }
        try {
          Table::Open(Env::Default(), path, OpenMode::kShared);
        } catch (const Error& e) {
          ADD_FAILURE() << e.what();
        }
        Files now = Masked(Snapshot(dir.path()));
        EXPECT_TRUE(went_through ? now == after : now == before || now == after);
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
    std::string text = "pdx-journal 2\nR\tORDERS.DB.pdxnew\tORDERS.DB\t4\t1\n";
    j->Append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    j->Close();
  }
  Table::Open(Env::Default(), path, OpenMode::kShared);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// A complete journal as a switch writes it, of the files in the journal's directory.
void WriteJournal(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& replaces,
                  const std::vector<std::string>& removes = {}) {
  std::string text = SwitchJournalText(Env::Default(), DirName(path), replaces, removes);
  auto j = Env::Default().Create(path);
  j->Append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  j->Close();
}

// A prepared new version of `name` in `dir`: the file with its change count moved on, as
// `<name>.pdxnew`. Returns its bytes.
std::vector<std::uint8_t> Prepare(const TempDir& dir, const std::string& name) {
  std::vector<std::uint8_t> changed = testing::ReadBytes(dir.File(name));
  changed[0x2D] ^= 1;
  auto out = Env::Default().Create(dir.File(name + ".pdxnew"));
  out->Append(changed.data(), changed.size());
  out->Close();
  return changed;
}

// Keeps what is written to the journal of a switch.
class JournalCapture : public EnvWrapper {
 public:
  JournalCapture() : EnvWrapper(Env::Default()) {}
  // The platform's own: a large file is then summed on the thread that writes it.
  std::unique_ptr<WritableFile> CreateWrittenBehind(const std::string& path) override {
    return base().CreateWrittenBehind(path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    auto file = base().Create(path);
    if (path.size() < 11 || path.substr(path.size() - 11) != ".pdxjournal") return file;
    text.clear();
    return std::make_unique<Tee>(std::move(file), text);
  }
  std::string text;

 private:
  class Tee : public WritableFile {
   public:
    Tee(std::unique_ptr<WritableFile> f, std::string& text) : f_(std::move(f)), text_(text) {}
    void Append(const std::uint8_t* d, std::size_t n) override {
      text_.append(reinterpret_cast<const char*>(d), n);
      f_->Append(d, n);
    }
    void Sync() override { f_->Sync(); }
    void Close() override { f_->Close(); }

   private:
    std::unique_ptr<WritableFile> f_;
    std::string& text_;
  };
};

// A file summed as it is written (by the thread that writes it, when large) gets the journal
// line that summing it from the disk gives, however its appends are cut; one that does not come
// to the size announced is summed from the disk.
TEST(AtomicSwitch, AFileSummedAsWrittenIsJournalledAsFromTheDisk) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> cuts;  // append sizes, repeated
    std::int64_t announced_off;     // announced size minus the real one
  };
  const std::vector<Case> cases = {
      {0, {1}, 0},
      {5, {1}, 0},
      {8, {8}, 0},
      {4099, {4096, 3}, 0},
      {1000, {1, 3, 13}, 0},
      {1000, {7}, 0},
      {1000, {9, 2}, 1},
      {1000, {9, 2}, -1},
      {1000, {1000}, -999},
      // Beyond a piece of the thread that writes behind.
      {(3 << 20) + 17, {65536, 7}, 0},
      {(3 << 20) + 17, {1 << 20}, -1},
      {(3 << 20) + 17, {4093}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, announced " +
                 std::to_string(static_cast<std::int64_t>(c.size) + c.announced_off));
    TempDir dir;
    std::vector<std::uint8_t> bytes(c.size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    // The journal line of the bytes summed from the disk.
    {
      auto out = Env::Default().Create(dir.File("T.DB.pdxnew"));
      out->Append(bytes.data(), bytes.size());
      out->Close();
    }
    const std::string expected =
        SwitchJournalText(Env::Default(), dir.path(), {{"T.DB.pdxnew", "T.DB"}}, {});
    std::filesystem::remove(dir.File("T.DB.pdxnew"));

    JournalCapture env;
    {
      PendingSwitch change(env, dir.File("T.DB"));
      const std::string temp = change.TempFor(dir.File("T.DB"));
      auto out = change.CreateTemp(
          temp, static_cast<std::uint64_t>(static_cast<std::int64_t>(c.size) + c.announced_off));
      for (std::size_t at = 0, k = 0; at < bytes.size(); ++k) {
        const std::size_t n = std::min(c.cuts[k % c.cuts.size()], bytes.size() - at);
        out->Append(bytes.data() + at, n);
        at += n;
      }
      out->Close();
      std::unique_ptr<FileLock> lock;
      change.Commit(lock);
    }
    EXPECT_EQ(env.text, expected);
    EXPECT_EQ(env.text.rfind("pdx-journal 3\n", 0), 0u) << env.text;
    EXPECT_EQ(testing::ReadBytes(dir.File("T.DB")), bytes);
  }
}

// A complete journal may only name files of its own table; one that names another table's
// files, or is far too large to be a journal, is refused and nothing is touched.
TEST(AtomicSwitch, AJournalOutsideItsFamilyIsRefused) {
  using Replaces = std::vector<std::pair<std::string, std::string>>;
  using Removes = std::vector<std::string>;
  const std::vector<std::tuple<const char*, Replaces, Removes>> journals = {
      {"removes another table", {}, {"CUSTOMER.DB"}},
      {"replaces another table", {{"CUSTOMER.DB.pdxnew", "CUSTOMER.DB"}}, {}},
      {"renames another file in", {{"CUSTOMER.DB", "ORDERS.DB"}}, {}},
      {"leaves the directory", {}, {"../ORDERS.DB"}},
      {"names the journal", {}, {"ORDERS.pdxjournal"}},
      {"removes the table without a new one", {}, {"ORDERS.DB", "ORDERS.PX"}},
  };
  for (const auto& [what, replaces, removes] : journals) {
    SCOPED_TRACE(what);
    TempDir dir;
    std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
    testing::CopyFamily("db/CUSTOMER.DB", dir.path());
    {
      auto f = Env::Default().Create(dir.File("CUSTOMER.DB.pdxnew"));
      f->Close();
    }
    WriteJournal(dir.File("ORDERS.pdxjournal"), replaces, removes);
    ExpectRefusedUntouched(dir, path, {"ORDERS.pdxjournal", "move it out"});
  }
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  WriteText(dir.File("ORDERS.pdxjournal"), std::string(2 << 20, '#'));
  ExpectRefusedUntouched(dir, path, {"move it out"});
}

// A switch the journal's writer still holds is not touched, even by an exclusive opener.
TEST(AtomicSwitch, ALiveSwitchIsLeftToItsWriter) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  const std::vector<std::uint8_t> changed = Prepare(dir, "ORDERS.DB");
  WriteJournal(dir.File("ORDERS.pdxjournal"), {{"ORDERS.DB.pdxnew", "ORDERS.DB"}});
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

// An Env whose look at the switch's files fails once in the way `fail` says.
class FailingLooks : public EnvWrapper {
 public:
  enum class Look { kExists, kList, kJournalLock };
  FailingLooks(Env& base, Look look) : EnvWrapper(base), look_(look) {}
  bool FileExists(const std::string& path) override {
    if (look_ == Look::kExists && EndsWith(path, ".pdxnew")) Fail(path);
    return EnvWrapper::FileExists(path);
  }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    if (look_ == Look::kList) Fail(dir);
    return EnvWrapper::ListDirectory(dir);
  }
  std::unique_ptr<FileLock> Lock(const std::string& path, bool exclusive) override {
    // As a system would answer for a name it failed to find: the file is still there.
    if (look_ == Look::kJournalLock && EndsWith(path, ".pdxjournal"))
      throw Error(Error::Kind::kNotFound, path + ": cannot open: No such file or directory");
    return EnvWrapper::Lock(path, exclusive);
  }

 private:
  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  [[noreturn]] void Fail(const std::string& path) {
    throw Error(Error::Kind::kIo, path + ": cannot look up: Input/output error");
  }
  Look look_;
};

// A decided switch met by a look that fails stops the open with that error; it is never taken
// for a switch already done (which would lose the change) and is finished once looks work.
TEST(AtomicSwitch, AFailedLookIsNeverTakenForAMissingFile) {
  using Look = FailingLooks::Look;
  for (Look look : {Look::kExists, Look::kList, Look::kJournalLock}) {
    SCOPED_TRACE(static_cast<int>(look));
    TempDir dir;
    std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
    const std::vector<std::uint8_t> changed = Prepare(dir, "ORDERS.DB");
    WriteJournal(dir.File("ORDERS.pdxjournal"), {{"ORDERS.DB.pdxnew", "ORDERS.DB"}});
    const Files before = Snapshot(dir.path());
    FailingLooks failing(Env::Default(), look);
    try {
      Table::Open(failing, path, OpenMode::kShared);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), look == Look::kJournalLock ? Error::Kind::kNotFound : Error::Kind::kIo)
          << e.what();
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
    Table::Open(Env::Default(), path, OpenMode::kShared);
    EXPECT_EQ(testing::ReadBytes(path), changed);
  }
}

// A prepared file that is gone or not as the journal recorded it stops the switch: finishing
// it would mix two versions of the table.
TEST(AtomicSwitch, APreparedFileMissingOrChangedIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> damage;
  };
  const std::vector<Case> cases = {
      {"the .PX's prepared file gone, the old .PX in place",
       [](const TempDir& d) { std::filesystem::remove(d.File("ORDERS.PX.pdxnew")); }},
      {"the .DB's prepared file changed",
       [](const TempDir& d) { std::filesystem::resize_file(d.File("ORDERS.DB.pdxnew"), 2048); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
    for (const char* name : {"ORDERS.DB", "ORDERS.PX"}) Prepare(dir, name);
    WriteJournal(dir.File("ORDERS.pdxjournal"),
                 {{"ORDERS.PX.pdxnew", "ORDERS.PX"}, {"ORDERS.DB.pdxnew", "ORDERS.DB"}});
    c.damage(dir);
    ExpectRefusedUntouched(dir, path, {"cannot be finished"});
  }
}

// A journal of version 2, as the previous release wrote it for ORDERS.PX and ORDERS.DB prepared
// by Prepare: a crash of that release is still finished, or refused, as that release would.
TEST(AtomicSwitch, AJournalOfThePreviousReleaseIsStillSettled) {
  const std::string journal =
      "pdx-journal 2\n"
      "R\tORDERS.PX.pdxnew\tORDERS.PX\t4096\t13669608812425837230\n"
      "R\tORDERS.DB.pdxnew\tORDERS.DB\t18432\t17828161479628609811\n"
      "E\t2286055417\n";
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> before_open;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"stopped before the renames", [](const TempDir&) {}, true},
      {"stopped after the .PX's rename",
       [](const TempDir& d) {
         std::filesystem::rename(d.File("ORDERS.PX.pdxnew"), d.File("ORDERS.PX"));
       },
       true},
      {"the .DB's prepared file changed in its last byte",
       [](const TempDir& d) {
         std::vector<std::uint8_t> bytes = testing::ReadBytes(d.File("ORDERS.DB.pdxnew"));
         bytes.back() ^= 1;
         auto out = Env::Default().Create(d.File("ORDERS.DB.pdxnew"));
         out->Append(bytes.data(), bytes.size());
         out->Close();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
    const std::vector<std::uint8_t> db = Prepare(dir, "ORDERS.DB");
    const std::vector<std::uint8_t> px = Prepare(dir, "ORDERS.PX");
    WriteText(dir.File("ORDERS.pdxjournal"), journal);
    c.before_open(dir);
    if (!c.finished) {
      ExpectRefusedUntouched(dir, path, {"cannot be finished"});
      continue;
    }
    Table::Open(Env::Default(), path, OpenMode::kShared);
    const Files after = Snapshot(dir.path());
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(testing::ReadBytes(dir.File("ORDERS.DB")), db);
    EXPECT_EQ(testing::ReadBytes(dir.File("ORDERS.PX")), px);
  }
}

// Versions this engine neither writes nor knows are refused, whatever they hold.
TEST(AtomicSwitch, AJournalOfAnUnknownVersionIsRefused) {
  for (const char* magic : {"pdx-journal 1", "pdx-journal 4", "pdx-journal 23"}) {
    SCOPED_TRACE(magic);
    TempDir dir;
    std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
    Prepare(dir, "ORDERS.DB");
    WriteJournal(dir.File("ORDERS.pdxjournal"), {{"ORDERS.DB.pdxnew", "ORDERS.DB"}});
    std::vector<std::uint8_t> text = testing::ReadBytes(dir.File("ORDERS.pdxjournal"));
    std::string body(text.begin(), text.end());
    body.replace(0, body.find('\n'), magic);
    WriteText(dir.File("ORDERS.pdxjournal"), body);
    ExpectRefusedUntouched(dir, path, {"another version"});
  }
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
