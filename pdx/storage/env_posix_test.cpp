// The POSIX Env tells a missing file from a look that failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pdx/error.h"
#include "pdx/storage/env.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

TEST(PosixEnv, OnlyNothingThereIsAbsentAndFailedLooksThrow) {
  testing::TempDir dir;
  Env& env = Env::Platform();
  { env.Create(dir.File("plain"))->Close(); }
  ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);  // stat fails with ELOOP

  EXPECT_TRUE(env.FileExists(dir.File("plain")));
  EXPECT_FALSE(env.FileExists(dir.File("missing")));
  EXPECT_FALSE(env.FileExists(dir.File("plain/below")));  // ENOTDIR: nothing there either
  EXPECT_FALSE(env.DirectoryExists(dir.File("missing")));
  for (auto look : {+[](Env&e, const std::string&p) { return e.FileExists(p); },
                    +[](Env&e, const std::string&p) { return e.DirectoryExists(p); }}) {
    try {
      look(env, dir.File("loop"));
      ADD_FAILURE() << "a failed look answered";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kIo);
      EXPECT_NE(std::string(e.what()).find("loop"), std::string::npos) << e.what();
    }
  }
}

TEST(PosixEnv, ReadOnlyMeansNoWriteBitOrNoPermission) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  Env& env = Env::Platform();
  { env.Create(dir.File("f"))->Close(); }
  EXPECT_FALSE(env.ReadOnly(dir.File("f")));
  EXPECT_FALSE(env.ReadOnly(dir.path()));
  fs::permissions(dir.File("f"), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_TRUE(env.ReadOnly(dir.File("f")));
  // Its permissions go to the file that replaces it.
  { env.Create(dir.File("g"))->Close(); }
  env.KeepAttributes(dir.File("f"), dir.File("g"));
  EXPECT_EQ(fs::status(dir.File("g")).permissions(), fs::perms::owner_read | fs::perms::group_read);
}

}  // namespace
}  // namespace pdx
