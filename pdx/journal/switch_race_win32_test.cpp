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

}  // namespace
}  // namespace pdx
