// Other processes on one table while it is switched: real processes, since locks and the
// journal's owner are per process (and per open file description).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pdx/error.h"
#include "pdx/index/secondary_check.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

extern char** environ;

namespace pdx {
namespace {

using testing::TempDir;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, PDX_RACE_HELPER, nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void ExpectWhole(const std::string& path, std::size_t fields, std::uint32_t records) {
  auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
  EXPECT_EQ(t->info().fields.size(), fields);
  EXPECT_EQ(t->info().record_count, records);
  EXPECT_TRUE(t->FindDamage().empty());
  for (const auto& c : CheckIndexes(Env::Default(), path)) EXPECT_TRUE(c.ok) << c.index;
  for (const auto& name : Names(std::filesystem::path(path).parent_path().string()))
    EXPECT_EQ(name.find(".pdx"), std::string::npos) << name << " was left behind";
}

// A writer stopped at each step of its switch: an opener meanwhile waits and then reports the
// table in use, or, when the writer goes on in time, reads the new table. Nothing it does
// breaks the change.
TEST(SwitchRace, AnOpenerNeverBreaksASwitchUnderWay) {
  // Before the journal, between the renames, and before the journal goes.
  const std::vector<std::string> stops = {"create ORDERS.pdxjournal", "rename ORDERS.DB.pdxnew",
                                          "remove ORDERS.pdxjournal"};
  for (const auto& stop : stops) {
    for (bool writer_goes_on : {false, true}) {
      SCOPED_TRACE(stop + (writer_goes_on ? ", writer goes on" : ", writer waits"));
      TempDir dir;
      std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
      std::size_t fields = 0;
      std::uint32_t records = 0;
      {
        auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
        fields = t->info().fields.size();
        records = t->info().record_count;
      }
      std::string gate = dir.File("gate");
      pid_t writer = Spawn({"helper", "pause", stop, gate, path});
      ASSERT_TRUE(WaitForFile(gate + ".reached"));
      auto during = Names(dir.path());
      std::thread go_on;
      if (writer_goes_on)
        go_on = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          std::ofstream(gate) << "1";
        });
      for (OpenMode mode : {OpenMode::kShared, OpenMode::kExclusive}) {
        try {
          auto t = Table::Open(Env::Default(), path, mode);
          EXPECT_TRUE(writer_goes_on) << "opened a table that is being switched";
          EXPECT_EQ(t->info().fields.size(), fields + 1);
        } catch (const Error& e) {
          EXPECT_FALSE(writer_goes_on) << e.what();
          EXPECT_EQ(e.kind(), Error::Kind::kInUse) << e.what();
        }
        if (!writer_goes_on) {
          EXPECT_EQ(Names(dir.path()), during);
        }
      }
      if (go_on.joinable())
        go_on.join();
      else
        std::ofstream(gate) << "1";
      EXPECT_EQ(Wait(writer), 0);
      std::filesystem::remove(gate);
      std::filesystem::remove(gate + ".reached");
      ExpectWhole(path, fields + 1, records);
    }
  }
}

// Two writers and a reader on one table at once: every insert lands, every read is whole.
TEST(SwitchRace, TwoWritersAndAReaderShareOneTable) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  std::size_t fields = 0;
  std::uint32_t records = 0;
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
    fields = t->info().fields.size();
    records = t->info().record_count;
  }
  pid_t a = Spawn({"helper", "insert", path, "100000", "25"});
  pid_t b = Spawn({"helper", "insert", path, "200000", "25"});
  pid_t r = Spawn({"helper", "read", path, "40"});
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  EXPECT_EQ(Wait(r), 0);
  ExpectWhole(path, fields, records + 50);
}

}  // namespace
}  // namespace pdx
