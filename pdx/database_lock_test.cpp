// A database's run lock between processes, as two workstations' runs meet on a file server: the
// other side is a forked process of its own.
#include "pdx/database_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pdx/test_support.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::TempDir;

bool WaitFor(const std::string& file) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Another process that holds `dir` until told to let go, or killed.
class Holder {
 public:
  Holder(const std::string& dir, bool exclusive, const TempDir& control)
      : held_(control.File("held")), release_(control.File("release")) {
    pid_ = fork();
    if (pid_ == 0) {
      int status = 0;
      try {
        auto lock = DatabaseLock::Acquire(Env::Default(), dir, exclusive, milliseconds(5000));
        std::ofstream(held_) << "1";
        WaitFor(release_);
      } catch (...) {
        status = 1;
      }
      _exit(status);
    }
    EXPECT_TRUE(WaitFor(held_)) << "the other process never took the lock";
  }
  ~Holder() {
    if (pid_ > 0) Kill();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  void Release() { std::ofstream(release_) << "1"; }
  // Its exit status once it has let go.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }

 private:
  std::string held_, release_;
  pid_t pid_ = 0;
};

std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

TEST(DatabaseLock, AnExclusiveHolderKeepsOutEveryOtherProcessAndIsNamedAtTheEnd) {
  TempDir dir, control;
  Holder other(dir.path(), true, control);
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    std::vector<std::string> seen;
    const auto start = std::chrono::steady_clock::now();
    try {
      DatabaseLock::Acquire(Env::Default(), dir.path(), exclusive, milliseconds(400),
                            [&](const std::string& holder) { seen.push_back(holder); });
      ADD_FAILURE() << "took a lock another process holds exclusively";
    } catch (const DatabaseBusy& busy) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
      // Program, process and workstation: enough to go and find it.
      const std::string want = "pdx_tests (pid " + std::to_string(other.pid()) + ", ";
      EXPECT_EQ(busy.holder().rfind(want, 0), 0u) << busy.holder();
      EXPECT_NE(busy.holder().find("@" + HostName() + ")"), std::string::npos) << busy.holder();
      EXPECT_EQ(busy.directory(), dir.path());
      const std::string message = busy.what();
      EXPECT_NE(message.find(dir.path()), std::string::npos) << message;
      EXPECT_NE(message.find(busy.holder()), std::string::npos) << message;
      EXPECT_GE(seen.size(), 2u);
      for (const auto& holder : seen) EXPECT_EQ(holder, busy.holder());
    }
  }
  other.Release();
  EXPECT_EQ(other.Wait(), 0);
  DatabaseLock::Acquire(Env::Default(), dir.path(), true, milliseconds(0));
}

TEST(DatabaseLock, SharedHoldersGoTogetherButKeepOutAnExclusiveOne) {
  TempDir dir, control;
  Holder other(dir.path(), false, control);
  {
    auto shared = DatabaseLock::Acquire(Env::Default(), dir.path(), false, milliseconds(0));
    EXPECT_TRUE(shared.held());
  }
  EXPECT_THROW(DatabaseLock::Acquire(Env::Default(), dir.path(), true, milliseconds(200)),
               DatabaseBusy);
  other.Release();
  EXPECT_EQ(other.Wait(), 0);
  DatabaseLock::Acquire(Env::Default(), dir.path(), true, milliseconds(0));
}

// A holder that ends, of itself or killed, leaves the lock free: the system lets go of it.
TEST(DatabaseLock, AWaiterTakesItOnceTheHolderLetsGoOrIsKilled) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "let go");
    TempDir dir, control;
    Holder other(dir.path(), true, control);
    int waits = 0;
    auto lock = DatabaseLock::Acquire(Env::Default(), dir.path(), true, milliseconds(10000),
                                      [&](const std::string&) {
                                        if (waits++ > 0) return;
                                        if (killed) {
                                          other.Kill();
                                        } else {
                                          other.Release();
                                        }
                                      });
    EXPECT_TRUE(lock.held());
    EXPECT_GE(waits, 1);
    if (!killed) {
      EXPECT_EQ(other.Wait(), 0);
    }
  }
}

// Two range locks of one process on one file would wait for each other, or, with classic fcntl
// locks, merge; a second hold of the same directory is refused at once instead.
TEST(DatabaseLock, ASecondHoldInOneProcessIsRefusedAtOnceUntilTheFirstLetsGo) {
  TempDir dir;
  auto first = DatabaseLock::Acquire(Env::Default(), dir.path(), false, milliseconds(0));
  for (const std::string& spelling : {dir.path(), dir.path() + "/", dir.path() + "//"}) {
    for (bool exclusive : {true, false}) {
      const auto start = std::chrono::steady_clock::now();
      try {
        DatabaseLock::Acquire(Env::Default(), spelling, exclusive, milliseconds(5000));
        ADD_FAILURE() << spelling << " held twice";
      } catch (const DatabaseBusy&) {
        ADD_FAILURE() << spelling << ": waited for itself";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::kInUse);
        EXPECT_NE(std::string(e.what()).find("holds the database's lock already"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
    }
  }
  DatabaseLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  moved.Release();
  EXPECT_FALSE(moved.held());
  auto again = DatabaseLock::Acquire(Env::Default(), dir.path() + "/", true, milliseconds(0));
  EXPECT_TRUE(again.held());
}

// The lock file stays (removing it would race with a waiter that opened it) and names its last
// holder; an exclusive holder clears the spare files older engines left, and nothing else.
TEST(DatabaseLock, TheLockFileStaysAndAnExclusiveHolderClearsOnlyOldSpareFiles) {
  TempDir dir;
  const std::vector<std::string> spares = {".pdxspare-4242-0", ".pdxspare-1-17"};
  const std::vector<std::string> kept = {"Landcodes.DB", "a.pdxspare-1", "pdxspare-2",
                                         "Landcodes.DB.pdxold"};
  for (const auto& name : spares) std::ofstream(dir.File(name)) << "old";
  for (const auto& name : kept) std::ofstream(dir.File(name)) << "keep";

  DatabaseLock::Acquire(Env::Default(), dir.path(), false, milliseconds(0)).Release();
  for (const auto& name : spares) EXPECT_TRUE(fs::exists(dir.File(name))) << name;

  DatabaseLock::Acquire(Env::Default(), dir.path(), true, milliseconds(0)).Release();
  for (const auto& name : spares) EXPECT_FALSE(fs::exists(dir.File(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.File(name))) << name;

  ASSERT_TRUE(fs::exists(dir.File(kDatabaseLockName)));
  EXPECT_EQ(DatabaseLock::HolderOf(Env::Default(), dir.path()),
            Env::Default().ProcessDescription());
  EXPECT_EQ(testing::ReadBytes(dir.File(kDatabaseLockName)).back(), '\n');
}

}  // namespace
}  // namespace pdx
