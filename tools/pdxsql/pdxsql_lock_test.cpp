// pdxsql beside other holders of the database's lock: an update run (exclusive) is waited for,
// other tools (shared) are not.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pdx/database_lock.h"
#include "sys/text.h"
#include "tools/pdxsql/pdxsql.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(PdxsqlLock, AStatementWaitsForAnUpdateRunButNotForAnotherTool) {
  const fs::path dir = fs::temp_directory_path() / "velda_pdxsql_lock";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "beside an update run" : "beside another tool");
    const fs::path held = dir / "held";
    fs::remove(held);
    // Holds the database for most of a second, then ends.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      auto lock =
          pdx::DatabaseLock::Acquire(pdx::Env::Default(), dir.string(), exclusive, milliseconds(0));
      std::ofstream(held) << "1";
      std::this_thread::sleep_for(milliseconds(800));
      _exit(0);
    }
    for (int i = 0; i < 500 && !fs::exists(held); ++i)
      std::this_thread::sleep_for(milliseconds(10));

    const std::string table = exclusive ? "A.DB" : "B.DB";
    std::istringstream in;
    std::ostringstream out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunPdxsql({sys::ToUtf16(dir.string()),
                         sys::ToUtf16("CREATE TABLE \"" + table + "\" (Nr INTEGER)")},
                        in, out, err),
              0)
        << err.str();
    const auto took = std::chrono::steady_clock::now() - start;
    int status = 0;
    waitpid(other, &status, 0);

    if (exclusive) {
      EXPECT_GE(took, milliseconds(500));
      EXPECT_EQ(err.str().rfind(
                    "pdxsql: waiting for pdxsql_test (pid " + std::to_string(other) + ", ", 0),
                0u)
          << err.str();
      EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << "said more than once: " << err.str();
    } else {
      EXPECT_LT(took, milliseconds(500));
      EXPECT_EQ(err.str(), "");
    }
    EXPECT_TRUE(fs::exists(dir / table));
  }
  fs::remove_all(dir);
}

}  // namespace
