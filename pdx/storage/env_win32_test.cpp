// The Windows seam on paths Windows makes hard: longer than MAX_PATH, outside the ANSI code
// page (through the tools, whose arguments come from the command line), and errors that are
// not "not found".
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "pdx/error.h"
#include "pdx/index/secondary_check.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "tests/support/win32_process.h"

namespace pdx {
namespace {

using test_support::Utf8ToWide;
using testing::TempDir;

std::wstring Long(const std::string& path) {
  return L"\\\\?\\" + std::filesystem::absolute(Utf8ToWide(path)).wstring();
}

// std::filesystem stops at MAX_PATH here; the \\?\ form does not.
void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(dir + L"\\" + name);
      else
        DeleteFileW((dir + L"\\" + name).c_str());
    } while (FindNextFileW(h, &data));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

// Copies the sample family into `dir` (a \\?\ path) by the Win32 calls that take long paths.
void CopyFamilyTo(const std::string& rel_db, const std::wstring& dir) {
  TempDir staging;
  testing::CopyFamily(rel_db, staging.path());
  for (const auto& e : std::filesystem::directory_iterator(staging.path()))
    ASSERT_TRUE(CopyFileW(e.path().wstring().c_str(),
                          (dir + L"\\" + e.path().filename().wstring()).c_str(), FALSE))
        << e.path().string();
}

std::vector<std::string> Names(Env& env, const std::string& dir) {
  auto names = env.ListDirectory(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EnvWin32, ChangesATableWhosePathIsLongerThanMaxPath) {
  TempDir top;
  std::string dir = top.path();
  std::wstring long_dir = Long(dir);
  while (dir.size() < 320) {
    std::string part(60, 'd');
    part[0] = static_cast<char>('a' + dir.size() % 26);
    dir += "\\" + part;
    long_dir += L"\\" + Utf8ToWide(part);
    ASSERT_TRUE(CreateDirectoryW(long_dir.c_str(), nullptr)) << GetLastError();
  }
  CopyFamilyTo("db/CUSTOMER.DB", long_dir);
  Env& env = Env::Default();
  const std::string path = dir + "\\CUSTOMER.DB";
  ASSERT_GT(path.size(), 300u);
  EXPECT_TRUE(env.FileExists(path));
  EXPECT_TRUE(env.DirectoryExists(dir));
  const auto before = Names(env, dir);
  std::size_t fields = 0;
  {
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    fields = t->info().fields.size();
    t->AddField({"Added", FieldType::kAlpha, 10});
    t->Insert({});
  }
  {
    auto t = Table::Open(env, dir + "/customer.db", OpenMode::kShared);  // either separator
    EXPECT_EQ(t->info().fields.size(), fields + 1);
    EXPECT_EQ(t->info().record_count, 21u);
    EXPECT_TRUE(t->FindDamage().empty());
  }
  for (const auto& c : CheckIndexes(env, path)) EXPECT_TRUE(c.ok) << c.index;
  EXPECT_EQ(Names(env, dir), before);
  RemoveTree(Long(top.path()));
}

// Only "not found" is an answer; anything else is an error that names the path.
TEST(EnvWin32, ExistsSaysNoOnlyForWhatIsNotThere) {
  TempDir dir;
  Env& env = Env::Default();
  EXPECT_FALSE(env.FileExists(dir.File("missing.DB")));
  EXPECT_FALSE(env.FileExists(dir.File("missing\\T.DB")));
  EXPECT_FALSE(env.DirectoryExists(dir.File("missing")));
  EXPECT_TRUE(env.DirectoryExists(dir.path()));
  EXPECT_FALSE(env.FileExists(dir.path()));
  const std::string bad = dir.File("bad<name>.DB");
  for (bool directory : {false, true}) {
    try {
      directory ? env.DirectoryExists(bad) : env.FileExists(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kIo);
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Windows error"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(env.ListDirectory(dir.File("missing")), Error);
}

// A file the switch replaces keeps its marks; the switch leaves nothing of its own behind.
TEST(EnvWin32, ASwitchKeepsTheMarksOfTheFilesItReplaces) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/CUSTOMER.DB", dir.path());
  const std::wstring px = Utf8ToWide(dir.File("CUSTOMER.PX"));
  ASSERT_TRUE(SetFileAttributesW(px.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->AddField({"Added", FieldType::kAlpha, 10});
  t.reset();
  DWORD a = GetFileAttributesW(px.c_str());
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_ARCHIVE);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".pdx"), std::string::npos) << e.path().string();
}

// A table another process holds is refused naming that process where Windows tells who it is
// (Wine's Restart Manager may not), and saying what to do, in the words of the POSIX refusal.
TEST(EnvWin32, ATableInUseNamesTheProgramThatHoldsIt) {
  TempDir dir;
  const std::string path = testing::CopyFamily("db/CUSTOMER.DB", dir.path());
  const std::string stop = dir.File("stop");
  test_support::Process holder({PDX_WIN_RACE_HELPER, "hold", path, stop});
  ASSERT_TRUE(holder.started());
  for (int i = 0; i < 3000 && !std::filesystem::exists(stop + ".held"); ++i) Sleep(10);
  ASSERT_TRUE(std::filesystem::exists(stop + ".held")) << "the helper never held the table";
  for (OpenMode mode : {OpenMode::kExclusive, OpenMode::kShared}) {
    try {
      Table::Open(Env::Default(), path, mode);
      ADD_FAILURE() << "opened a table another process holds";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_EQ(e.kind(), Error::Kind::kInUse) << what;
      const std::regex form(
          ".*CUSTOMER\\.DB: the table is in use by (process ([0-9]+) \\([^)]+\\)|another "
          "program); close that program, then try again");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(what, m, form)) << what;
      if (m[2].matched) {
        EXPECT_EQ(std::stoul(m[2].str()), holder.id()) << what;
      }
      std::printf("refused: %s\n", what.c_str());
    }
  }
  std::ofstream(stop).put('x');
  EXPECT_EQ(holder.Wait(), 0);
}

// The tools take their arguments from the wide command line.
TEST(EnvWin32, ToolsOpenTablesOutsideTheAnsiCodePage) {
  TempDir top;
  std::filesystem::path dir = std::filesystem::path(top.path()) / L"Bel\u00e4sting \u7a0e \u0416";
  std::filesystem::create_directory(dir);
  const std::u8string u8 = dir.u8string();
  const std::string dir_utf8(u8.begin(), u8.end());
  CopyFamilyTo("db/CUSTOMER.DB", Long(dir_utf8));
  {
    test_support::Process info({PDXINFO, dir_utf8 + "\\CUSTOMER.DB"}, true);
    ASSERT_TRUE(info.started());
    EXPECT_EQ(info.Wait(), 0) << info.output();
    EXPECT_NE(info.output().find("records: 20"), std::string::npos) << info.output();
  }
  {
    test_support::Process sql({PDXSQL, dir_utf8, "SELECT * FROM \"CUSTOMER.DB\""}, true);
    ASSERT_TRUE(sql.started());
    EXPECT_EQ(sql.Wait(), 0) << sql.output();
    EXPECT_NE(sql.output().find("(20 rows)"), std::string::npos) << sql.output();
  }
  {
    test_support::Process make({MAKE_SAMPLE_DB, "--taxpayers", "5", dir_utf8 + "\\2012"}, true);
    ASSERT_TRUE(make.started());
    EXPECT_EQ(make.Wait(), 0) << make.output();
    EXPECT_TRUE(std::filesystem::exists(dir / L"2012" / L"Landcodes.DB"));
  }
}

}  // namespace
}  // namespace pdx
