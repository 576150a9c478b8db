#include "db/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "db/error.h"
#include "sys/registry_file_store.h"
#include "sys/text.h"

namespace db {
namespace {

namespace fs = std::filesystem;

// A registry of our own with aliases in the engine's key, and a directory for them to name.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest()
      // A folder of each test's own: ctest runs the tests of this suite side by side.
      : dir_(fs::temp_directory_path() /
             ("velda_session_test_" +
              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))),
        store_(std::make_shared<const sys::RegistryFile>(sys::RegistryFile::Parse(
            "Windows Registry Editor Version 5.00\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]\n"
            "@=\"ignored\"\n"
            "\"TYPE\"=\"STANDARD\"\n"
            "\"PATH\"=\"" +
                Escaped(dir_.string()) +
                "\"\n"
                "\"DEFAULT DRIVER\"=\"PARADOX\"\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\NOPATH]\n"
                "\"TYPE\"=\"STANDARD\"\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\BROKEN]\n"
                "\"PATH\"=dword:1\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\Outer\\Inner]\n",
            "aliases.reg"))),
        scoped_(store_) {
    fs::create_directories(dir_);
  }
  ~SessionTest() override { fs::remove_all(dir_); }

  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  std::u16string Dir() const { return dir_.u16string(); }

  static std::string ErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const Error& error) {
      return error.what();
    }
    return "(no error)";
  }

  fs::path dir_;
  sys::RegistryFileStore store_;
  sys::ScopedRegistryStore scoped_;
  Session session_;
};

TEST_F(SessionTest, AliasesAreTheSubkeysOfTheEnginesKey) {
  EXPECT_TRUE(session_.IsAlias(u"VELDA13"));
  EXPECT_TRUE(session_.IsAlias(u"velda13"));
  EXPECT_TRUE(session_.IsAlias(u"NOPATH"));
  EXPECT_FALSE(session_.IsAlias(u"VELDA14"));
  // Names that would open the aliases key itself or reach below an alias.
  EXPECT_FALSE(session_.IsAlias(u""));
  EXPECT_FALSE(session_.IsAlias(u"Outer\\Inner"));
  EXPECT_FALSE(session_.IsAlias(u"\\Software"));
}

TEST_F(SessionTest, AliasParamsAreTheKeysTextValuesInOrder) {
  TStringList params;
  params.Add(u"OLD=entry");
  session_.GetAliasParams(u"Velda13", params);
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params[0], u"TYPE=STANDARD");
  EXPECT_EQ(params[1], u"PATH=" + Dir());
  EXPECT_EQ(params[2], u"DEFAULT DRIVER=PARADOX");
  EXPECT_EQ(params.Values(u"path"), Dir());

  session_.GetAliasParams(u"NOPATH", params);
  EXPECT_EQ(params.Values(u"PATH"), u"");
}

TEST_F(SessionTest, AliasParamsErrorsNameTheAlias) {
  TStringList params;
  EXPECT_EQ(ErrorOf([&] { session_.GetAliasParams(u"VELDA14", params); }),
            "Unknown alias \"VELDA14\"");
  EXPECT_EQ(ErrorOf([&] { session_.GetAliasParams(u"BROKEN", params); }),
            "Alias \"BROKEN\" (HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\BROKEN): Invalid data "
            "type for 'PATH'");
}

TEST_F(SessionTest, DatabaseDirectoryOfAnAliasOrADirectory) {
  EXPECT_EQ(session_.DatabaseDirectory(u"VELDA13"), Dir());
  EXPECT_EQ(session_.DatabaseDirectory(Dir()), Dir());
  EXPECT_EQ(ErrorOf([&] { session_.DatabaseDirectory(u"NOPATH"); }),
            "Alias \"NOPATH\" has no PATH");
  EXPECT_EQ(ErrorOf([&] { session_.DatabaseDirectory(u"Nowhere"); }),
            "Unknown database \"Nowhere\": neither an alias nor an existing directory");
}

TEST_F(SessionTest, SessionDirectoriesMustExist) {
  session_.SetNetFileDir(Dir());
  session_.SetPrivateDir(Dir() + u"\\");
  EXPECT_EQ(session_.NetFileDir(), Dir());
  EXPECT_EQ(session_.PrivateDir(), Dir() + u"\\");

  const std::u16string missing = Dir() + u"\\Velda\\V2013";
  EXPECT_EQ(ErrorOf([&] { session_.SetPrivateDir(missing); }),
            "The private directory (PrivateDir) \"" + sys::ToUtf8(missing) +
                "\" is not an existing directory");
  EXPECT_EQ(ErrorOf([&] { session_.SetNetFileDir(u""); }),
            "Cannot use an empty directory name as the network control directory (NetFileDir); "
            "does the alias have a PATH?");
  // A refused directory leaves the one set before.
  EXPECT_EQ(session_.NetFileDir(), Dir());
  EXPECT_EQ(session_.PrivateDir(), Dir() + u"\\");
}

}  // namespace
}  // namespace db
