// A database's run lock between two processes on Windows: LockFileEx on the lock file's byte, as
// two workstations' runs meet on a file server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pdx/database_lock.h"
#include "pdx/test_support.h"
#include "tests/support/win32_process.h"

namespace pdx {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;

// The holder has to be a separate process: a second Acquire of the same directory inside this one
// fails at once with plain kInUse and would never reach the wait that ends in DatabaseBusy.
TEST(DatabaseLockWin32, AnotherProcessHoldingItKeepsUsOutAndIsNamed) {
  TempDir dir, control;
  const std::string stop = control.File("stop");
  test_support::Process helper({PDX_WIN_RACE_HELPER, "lock", dir.path(), stop});
  ASSERT_TRUE(helper.started());
  // The helper signals through a file named after the stop file, ending in .held; the poll gives
  // it about ten seconds, 1000 tries of 10 ms.
  for (int i = 0; i < 1000 && !std::filesystem::exists(stop + ".held"); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(stop + ".held")) << "the helper never took the lock";

  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    try {
      // 300 ms spans two retry intervals of 150 ms, so the refusal comes after real waiting.
      DatabaseLock::Acquire(Env::Default(), dir.path(), exclusive, milliseconds(300));
      ADD_FAILURE() << "took a lock another process holds exclusively";
    } catch (const DatabaseBusy& busy) {
      const std::string want =
          "pdx_switch_race_win32_helper.exe (pid " + std::to_string(helper.id()) + ", ";
      EXPECT_EQ(busy.holder().rfind(want, 0), 0u) << busy.holder();
      EXPECT_NE(std::string(busy.what()).find(busy.holder()), std::string::npos) << busy.what();
    }
  }

  std::ofstream(stop) << "1";
  EXPECT_EQ(helper.Wait(), 0);
  // The helper has exited by now, so a wait limit of zero must be enough.
  auto lock = DatabaseLock::Acquire(Env::Default(), dir.path(), true, milliseconds(0));
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(DatabaseLock::HolderOf(Env::Default(), dir.path()),
            Env::Default().ProcessDescription());
}

}  // namespace
}  // namespace pdx
