#include "sys/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace sys {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // A folder of each test's own: ctest runs the tests of this suite side by side.
  FilesTest()
      : dir_(fs::temp_directory_path() /
             ("velda_files_test_" +
              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "Belplichtige.DB") << "x";
    fs::create_directories(dir_ / "Sub.DB");
  }
  ~FilesTest() override { fs::remove_all(dir_); }

  // The directory in the program's own spelling: joined with "\".
  std::u16string Dir() const { return dir_.u16string(); }

  fs::path dir_;
};

TEST_F(FilesTest, FilesAndDirectoriesAreToldApart) {
  EXPECT_TRUE(FileExists(Dir() + u"\\Belplichtige.DB"));
  EXPECT_FALSE(FileExists(Dir() + u"\\Sub.DB"));
  EXPECT_FALSE(FileExists(Dir() + u"\\Missing.DB"));
  EXPECT_FALSE(FileExists(u""));
  EXPECT_TRUE(DirectoryExists(Dir() + u"\\Sub.DB"));
  EXPECT_TRUE(DirectoryExists(Dir() + u"\\Sub.DB\\"));
  EXPECT_FALSE(DirectoryExists(Dir() + u"\\Belplichtige.DB"));
  EXPECT_FALSE(DirectoryExists(u""));
  // Two separators in a row still name the file.
  EXPECT_TRUE(FileExists(Dir() + u"\\\\Belplichtige.DB"));
}

// A database copied from Windows may spell a table in capitals; the engine finds it regardless.
TEST_F(FilesTest, AFilesNameMatchesInAnyLetterCase) {
  EXPECT_TRUE(FileExists(Dir() + u"\\BELPLICHTIGE.DB"));
  EXPECT_TRUE(FileExists(Dir() + u"\\belplichtige.db"));
  EXPECT_FALSE(FileExists(Dir() + u"\\SUB.DB"));  // still no directory
  EXPECT_FALSE(FileExists(Dir() + u"\\BELPLICHTIGE.DB\\"));
}

TEST_F(FilesTest, LinksAreFollowed) {
  std::error_code error;
  fs::create_symlink(dir_ / "Belplichtige.DB", dir_ / "link.DB", error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  fs::create_symlink(dir_ / "gone", dir_ / "dangling.DB", error);
  EXPECT_TRUE(FileExists(Dir() + u"\\link.DB"));
  EXPECT_FALSE(FileExists(Dir() + u"\\dangling.DB"));
}

TEST_F(FilesTest, ForceDirectoriesCreatesEveryMissingLevel) {
  const std::u16string deep = Dir() + u"\\Velda\\V2013\\a";
  EXPECT_FALSE(DirectoryExists(deep));
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_TRUE(ForceDirectories(deep + u"\\"));
  // A file in the way cannot become a directory.
  EXPECT_FALSE(ForceDirectories(Dir() + u"\\Belplichtige.DB\\x"));
}

TEST(IncludeTrailingPathDelimiterTest, AddsOneBackslashUnlessThereIsOne) {
  EXPECT_EQ(IncludeTrailingPathDelimiter(u""), u"\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"C:\\Data"), u"C:\\Data\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"C:\\Data\\"), u"C:\\Data\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"/home/u/"), u"/home/u/\\");
}

}  // namespace
}  // namespace sys
