// Every workstation of an office starts the update at the same moment on the database of the file
// server. One run is held between the test and the change of step 24 (the first insert into the
// unkeyed country table) while a second starts; both must end well and leave the tables a single
// run leaves: nothing inserted twice, the primary index made.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_form.h"
#include "app/settings.h"
#include "pdx/database_lock.h"
#include "tests/e2e_update/registry_file.h"
#include "tests/e2e_update/update_child.h"
#include "tools/make_sample_db/sample_writer.h"
#include "update/update_script.h"

namespace {

namespace fs = std::filesystem;
using test_support::FaultEnv;

// The step whose test and change the held run is kept between.
constexpr std::size_t kHeldStep = 24;

bool Exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// True while the child runs; does not reap it.
bool StillRunning(pid_t child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

class ConcurrentUpdateTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                          "/velda_concurrent_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = new fs::path(pattern);
    sample::Options options;
    options.taxpayers = 300;
    sample::WriteSampleDatabase((Pristine()).string(), options);

    const fs::path clean = *root_ / "clean";
    update_child::CopyDirectory(Pristine(), clean);
    const auto run = update_child::Run(clean, *root_ / "clean-work");
    ASSERT_EQ(run.status, 0) << run.messages;
    std::vector<std::string> problems;
    expected_ = new std::string(update_child::Describe(clean, problems));
    ASSERT_TRUE(problems.empty()) << problems.front();

    // The exclusive table locks of the steps before the held one: the next is its change's.
    update_child::CopyDirectory(Pristine(), clean);
    update_child::Options count;
    const fs::path locks = *root_ / "count-work" / "locks.txt";
    count.body = [&locks](FaultEnv& env) {
      TFormVeldaIB20xxDBUpdate& form = *FormVeldaIB20xxDBUpdate;
      form.QueryUpdate->DatabaseName = AliasName;
      form.TableUpdateM->DatabaseName = AliasName;
      form.TableUpdateD->DatabaseName = AliasName;
      for (std::size_t i = 0; i + 1 < kHeldStep; ++i) PerformUpdateStep(form, UpdateScript()[i]);
      std::ofstream(locks) << env.exclusive_locks();
      return 0;
    };
    const auto counted = update_child::Run(clean, *root_ / "count-work", count);
    ASSERT_EQ(counted.status, 0) << counted.messages;
    std::ifstream(locks) >> held_lock_;
    ASSERT_GT(held_lock_, 0);
    ++held_lock_;
  }

  static void TearDownTestSuite() {
    if (root_ && !testing::Test::HasFailure()) fs::remove_all(*root_);
    delete root_;
    delete expected_;
    root_ = nullptr;
    expected_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(root_, nullptr);
    database_ = *root_ / "database";
    update_child::CopyDirectory(Pristine(), database_);
    for (const char* work : {"a", "b"}) fs::remove_all(*root_ / work);
  }

  static fs::path Pristine() { return *root_ / "pristine"; }

  // Starts a run held before the change of kHeldStep and waits until it is held there.
  pid_t StartHeldRun() {
    update_child::Options held;
    held.fault = FaultEnv::Fault::kPause;
    held.at = held_lock_;
    held.reached = (*root_ / "a" / "reached").string();
    held.release = Release().string();
    const pid_t child = update_child::Start(database_, *root_ / "a", held);
    for (int i = 0; i < 6000 && !Exists(held.reached) && StillRunning(child); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Exists(held.reached)) << "the first run never reached step " << kHeldStep;
    return child;
  }
  fs::path Release() const { return *root_ / "a" / "release"; }

  void ExpectOneRunsTables() {
    std::vector<std::string> problems;
    const std::string tables = update_child::Describe(database_, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_TRUE(tables == *expected_) << "the tables differ from a single run's";
  }

  static fs::path* root_;
  static std::string* expected_;
  static long held_lock_;
  fs::path database_;
};

fs::path* ConcurrentUpdateTest::root_ = nullptr;
std::string* ConcurrentUpdateTest::expected_ = nullptr;
long ConcurrentUpdateTest::held_lock_ = 0;

TEST_F(ConcurrentUpdateTest, ASecondRunWaitsForAHeldOneAndThenFindsNothingToDo) {
  const pid_t first = StartHeldRun();
  const pid_t second = update_child::Start(database_, *root_ / "b");
  // Long enough for a whole unhindered run of this database.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(StillRunning(second)) << "the second run did not wait for the first";
  const std::string holder = pdx::DatabaseLock::HolderOf(pdx::Env::Platform(), database_.string());
  EXPECT_NE(holder.find("(pid " + std::to_string(first) + ","), std::string::npos) << holder;

  std::ofstream(Release()) << "go";
  const auto a = update_child::Wait(first, *root_ / "a");
  const auto b = update_child::Wait(second, *root_ / "b");
  EXPECT_EQ(a.status, 0) << "first run: " << a.messages;
  EXPECT_EQ(b.status, 0) << "second run: " << b.messages;
  // The second run found every step done: it changed no file.
  EXPECT_TRUE(b.kinds.empty()) << b.kinds.size() << " file changes, the first a " << b.kinds[0];
  ExpectOneRunsTables();
}

TEST_F(ConcurrentUpdateTest, RunsStartedTogetherLeaveTheTablesOfOneRun) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    update_child::CopyDirectory(Pristine(), database_);
    const pid_t first = update_child::Start(database_, *root_ / "a");
    const pid_t second = update_child::Start(database_, *root_ / "b");
    const auto a = update_child::Wait(first, *root_ / "a");
    const auto b = update_child::Wait(second, *root_ / "b");
    EXPECT_EQ(a.status, 0) << a.messages;
    EXPECT_EQ(b.status, 0) << b.messages;
    ExpectOneRunsTables();
  }
}

// Another workstation's process ids mean nothing here; a run in a pid namespace of its own
// stands in for it. The lock is the file server's, not the process table's.
TEST_F(ConcurrentUpdateTest, ARunInAnotherPidNamespaceWaitsAsWell) {
  if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare --pid --fork does not work here (it needs root)";
  const pid_t first = StartHeldRun();
  const fs::path work = *root_ / "b";
  fs::create_directories(work);
  WriteRegistryFile((work / "registry.reg").string(), database_.string(),
                    (work / "tools").string());
  const std::string command = "VELDA_REGISTRY_FILE='" + (work / "registry.reg").string() +
                              "' XDG_DATA_HOME='" + (work / "appdata").string() +
                              "' unshare --pid --fork '" + VELDA_PROGRAM + "' >'" +
                              (work / "out.txt").string() + "' 2>&1";
  std::thread second([&] {
    const int status = std::system(command.c_str());
    std::ofstream(work / "status.txt") << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  });
  // The program counts down a second before its run; then it must be held up.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(Exists(work / "status.txt")) << "the second run did not wait for the first";

  std::ofstream(Release()) << "go";
  const auto a = update_child::Wait(first, *root_ / "a");
  second.join();
  EXPECT_EQ(a.status, 0) << a.messages;
  EXPECT_EQ(ReadWholeFile((work / "status.txt").string()), "0")
      << ReadWholeFile((work / "out.txt").string());
  ExpectOneRunsTables();
}

}  // namespace
