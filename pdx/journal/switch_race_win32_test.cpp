// Another program at a table while it is switched, on Windows: a second process of our engine,
// or a plain reader that shares everything (an indexer, a virus scanner, a backup). Neither may
// stop a switch half way: every change is made, or refused as in use with nothing changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pdx/error.h"
#include "pdx/index/secondary_check.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "tests/support/win32_process.h"

namespace pdx {
namespace {

using testing::TempDir;

std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = testing::Lower(e.path().filename().string());
    if (name.find(".pdx") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(SwitchRaceWin32, AnotherProgramNeverStopsASwitchHalfWay) {
  for (const char* other : {"engine", "reader"}) {
    SCOPED_TRACE(other);
    TempDir dir;
    TempDir control;
    std::string path = testing::CopyFamily("db/CUSTOMER.DB", dir.path());
    std::size_t fields = 0;
    std::uint32_t records = 0;
    {
      auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
      fields = t->info().fields.size();
      records = t->info().record_count;
    }
    std::string stop = control.File("stop");
    test_support::Process helper({PDX_WIN_RACE_HELPER, other, path, stop});
    ASSERT_TRUE(helper.started());
    int completed = 0, busy = 0, bad = 0;
    for (int i = 0; i < 30; ++i) {
      auto before = testing::Snapshot(dir.path());
      try {
        auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
        t->AddField({"Added" + std::to_string(i), FieldType::kAlpha, 8});
        ++completed;
      } catch (const Error& e) {
        if (e.kind() == Error::Kind::kInUse && testing::Snapshot(dir.path()) == before &&
            Leftovers(dir.path()).empty()) {
          ++busy;
        } else {
          ++bad;
          ADD_FAILURE() << "ALTER " << i << ": " << e.what();
          // Settles what the failure left, so that the next change starts from a whole table.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    }
    std::ofstream(stop) << "1";
    EXPECT_EQ(helper.Wait(), 0);
    std::printf("%s: %d completed, %d in use, %d bad\n", other, completed, busy, bad);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(completed, 0);
    auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
    EXPECT_EQ(t->info().record_count, records);
    EXPECT_GE(t->info().fields.size(), fields + static_cast<std::size_t>(completed));
    EXPECT_TRUE(t->FindDamage().empty());
    t.reset();
    for (const auto& c : CheckIndexes(Env::Default(), path)) EXPECT_TRUE(c.ok) << c.index;
    EXPECT_TRUE(Leftovers(dir.path()).empty());
  }
}

// A program that holds a file of the family without sharing delete keeps the switch from being
// made: the change waits, then fails as in use before it is decided, changing nothing. One that
// shares delete does not; it goes on reading the old file.
TEST(SwitchRaceWin32, AHolderOfAFileTheSwitchReplacesIsWaitedForOrReadsOn) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/CUSTOMER.DB", dir.path());
  const auto before = testing::Snapshot(dir.path());
  const std::wstring px = test_support::Utf8ToWide(dir.File("CUSTOMER.PX"));
  auto hold = [&](DWORD share) {
    return CreateFileW(px.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE h = hold(FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  try {
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    t->AddField({"Added", FieldType::kAlpha, 8});
    ADD_FAILURE() << "changed a table whose index another program holds";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kInUse) << e.what();
    EXPECT_NE(std::string(e.what()).find("CUSTOMER.PX"), std::string::npos) << e.what();
  }
  CloseHandle(h);
  EXPECT_EQ(testing::Snapshot(dir.path()), before);

  h = hold(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    t->AddField({"Added", FieldType::kAlpha, 8});
  }
  std::vector<std::uint8_t> old(before.at("CUSTOMER.PX").size());
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, old.data(), static_cast<DWORD>(old.size()), &got, nullptr));
  EXPECT_EQ(old, before.at("CUSTOMER.PX"));
  CloseHandle(h);
  EXPECT_TRUE(Leftovers(dir.path()).empty());
  auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
  EXPECT_TRUE(t->FindDamage().empty());
}

// Copies the table's directory, as the engine reads it, at the switch's first rename: the
// journal is written and nothing is renamed yet.
class CapturingEnv : public EnvWrapper {
 public:
  explicit CapturingEnv(std::string into) : EnvWrapper(Env::Default()), into_(std::move(into)) {}
  void Rename(const std::string& from, const std::string& to) override {
    if (!captured_) {
      captured_ = true;
      std::string dir = std::filesystem::path(from).parent_path().string();
      for (const auto& name : base().ListDirectory(dir)) {
        auto f = base().OpenForRead(dir + "\\" + name);
        std::vector<char> bytes(static_cast<std::size_t>(f->Size()));
        f->Read(0, bytes.size(), reinterpret_cast<std::uint8_t*>(bytes.data()));
        std::ofstream(into_ + "\\" + name, std::ios::binary).write(bytes.data(), bytes.size());
      }
    }
    EnvWrapper::Rename(from, to);
  }

 private:
  std::string into_;
  bool captured_ = false;
};

// A switch stopped between its renames by handle (a crash): the old file moved aside, the new
// one not yet in place, the .DB itself gone for that moment. The next open finishes it.
TEST(SwitchRaceWin32, AnOpenFinishesASwitchStoppedBetweenItsRenames) {
  TempDir decided;
  std::size_t fields = 0;
  {
    TempDir dir;
    std::string path = testing::CopyFamily("db/CUSTOMER.DB", dir.path());
    CapturingEnv env(decided.path());
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    fields = t->info().fields.size();
    t->AddField({"Added", FieldType::kAlpha, 8});
  }
  std::vector<std::string> others;  // what the switch replaces beside the .DB
  for (const auto& e : std::filesystem::directory_iterator(decided.path())) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".pdxnew") && name != "CUSTOMER.DB.pdxnew")
      others.push_back(name.substr(0, name.size() - 7));
  }
  ASSERT_FALSE(others.empty());
  enum Stop { kFirstAside, kDbAside, kAllRenamed };
  for (Stop stop : {kFirstAside, kDbAside, kAllRenamed}) {
    SCOPED_TRACE(stop);
    TempDir dir;
    for (const auto& e : std::filesystem::directory_iterator(decided.path()))
      std::filesystem::copy_file(e.path(), dir.File(e.path().filename().string()));
    auto move = [&](const std::string& from, const std::string& to) {
      std::filesystem::rename(dir.File(from), dir.File(to));
    };
    if (stop == kFirstAside) {
      move(others[0], others[0] + ".pdxold");
    } else {
      for (const auto& name : others) {
        move(name, name + ".pdxold");
        move(name + ".pdxnew", name);
      }
      move("CUSTOMER.DB", "CUSTOMER.DB.pdxold");
      if (stop == kAllRenamed) move("CUSTOMER.DB.pdxnew", "CUSTOMER.DB");
    }
    std::string path = dir.File("CUSTOMER.DB");
    {
      auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
      EXPECT_EQ(t->info().fields.size(), fields + 1);
      EXPECT_EQ(t->info().record_count, 20u);
      EXPECT_TRUE(t->FindDamage().empty());
    }
    for (const auto& c : CheckIndexes(Env::Default(), path)) EXPECT_TRUE(c.ok) << c.index;
    EXPECT_TRUE(Leftovers(dir.path()).empty());
  }
}

}  // namespace
}  // namespace pdx
