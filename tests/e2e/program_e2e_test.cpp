// The real program file under Windows (Wine): its window, the three check messages, the error
// display that leaves the window open, the timing of the run, the exit status and the export.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/win_driver.h"
#include "tools/make_sample_db/sample_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kVeldaKey[] = L"Software\\Velda\\V2013";
constexpr wchar_t kAliasKey[] = L"Software\\Pdx\\Aliases\\VELDA13";
constexpr wchar_t kFormClass[] = L"TFormVeldaIB20xxDBUpdate";
constexpr auto kTimeout = 30s;

std::wstring ProgramPath() {
  std::string path = VELDA_PROGRAM;
  std::wstring wide(path.begin(), path.end());
  // A build path on the Linux side of Wine lives on drive Z:.
  if (!wide.empty() && wide[0] == L'/') wide = L"Z:" + wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

void DeleteKey(const wchar_t* path) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path);
}

void SetString(const wchar_t* path, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

// A fresh directory under the temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("velda-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count_));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::wstring wstr() const { return path_.wstring(); }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

class ProgramTest : public ::testing::Test {
 protected:
  // Under Wine without a window manager every window that goes away waits two seconds for one to
  // answer; unmanaged windows do not. A key that Windows itself ignores.
  static void SetUpTestSuite() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      static constexpr wchar_t kNo[] = L"N";
      RegSetValueExW(key, L"Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(kNo), sizeof kNo);
      RegCloseKey(key);
    }
  }

  void SetUp() override {
    DeleteKey(kVeldaKey);
    DeleteKey(kAliasKey);
  }
  void TearDown() override {
    DeleteKey(kVeldaKey);
    DeleteKey(kAliasKey);
  }

  void MakeAlias(const std::wstring& path) {
    SetString(kAliasKey, L"TYPE", L"STANDARD");
    SetString(kAliasKey, L"PATH", path);
  }

  // The database directory with the table the checks look for.
  void MakeDatabase(const TempDir& dir) {
    std::ofstream(dir.path() / "Belplichtige.DB").put('\0');
    SetString(kVeldaKey, L"Database", dir.wstr());
  }
};

TEST_F(ProgramTest, ShowsItsWindowAndTheMissingAliasMessageAboutOneSecondLater) {
  SetString(kVeldaKey, L"Tools", L"C:\\Velda IB 2013\\Tools");
  e2e::Process program(ProgramPath());

  HWND window = e2e::WaitForWindow(program.Id(), kFormClass, kTimeout);
  ASSERT_NE(window, nullptr);
  auto shown = std::chrono::steady_clock::now();
  e2e::WindowInfo info = e2e::Describe(window);
  EXPECT_EQ(info.caption, L"Velda IB 2013 Database update");
  EXPECT_EQ(info.client_width, 350);
  EXPECT_EQ(info.client_height, 305);
  EXPECT_TRUE(info.style & WS_SYSMENU);
  EXPECT_FALSE(info.style & WS_THICKFRAME);
  EXPECT_FALSE(info.style & WS_MINIMIZEBOX);
  EXPECT_FALSE(info.style & WS_MAXIMIZEBOX);

  struct Expected {
    int left, top;
    const wchar_t* text;
  };
  const std::vector<Expected> labels = {
      {48, 64, L"Velda IB 2013 Database"},        {40, 32, L"Er wordt nu gechecked of de"},
      {65, 104, L"uitgebreid moet worden"},       {51, 144, L"Een moment geduld aub..."},
      {57, 192, L"Breek dit proces niet af !!!"}, {25, 232, L"Als dit proces afgebroken wordt,"},
      {60, 256, L"dan crasht de Database !"},
  };
  ASSERT_EQ(info.children.size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(_wcsicmp(info.children[i].class_name.c_str(), L"Static"), 0);
    EXPECT_EQ(info.children[i].text, labels[i].text);
    EXPECT_EQ(info.children[i].bounds.left, labels[i].left);
    EXPECT_EQ(info.children[i].bounds.top, labels[i].top);
  }

  // The taskbar entry belongs to the application's own window and shows the title.
  HWND application = e2e::WaitForWindow(program.Id(), L"TApplication", 5s);
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(e2e::WindowText(application), L"Velda IB 2013 DB Update");

  auto box = e2e::WaitForMessageBox(program.Id(), kTimeout);
  ASSERT_TRUE(box.has_value());
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - shown);
  EXPECT_GE(delay.count(), 700);
  EXPECT_LE(delay.count(), 3000);
  EXPECT_EQ(box->caption, L"Error");
  EXPECT_EQ(box->text,
            L"Er kan niet gecontroleerd worden of de Velda IB 2013 Database uitgebreid moet "
            L"worden.\nDe alias die nodig is voor toegang tot de Database is niet gevonden.\n\n"
            L"Gebruik het programma \"VeldaIB2013Alias.exe\" om de alias aan te maken.\n"
            L"Het programma bevindt zich in de map: C:\\Velda IB 2013\\Tools\n"
            L"Start vervolgens, in dezelfde map, dit programma opnieuw: "
            L"\"VeldaIB2013DBUpdate.exe\".");
  EXPECT_EQ(box->buttons, std::vector<std::wstring>{L"OK"});
  e2e::PressOk(box->handle);
  EXPECT_EQ(program.WaitForExit(kTimeout), 1u);
}

TEST_F(ProgramTest, MissingDatabaseDirectory) {
  TempDir alias_dir;
  MakeAlias(alias_dir.wstr());
  e2e::Process program(ProgramPath());
  auto box = e2e::WaitForMessageBox(program.Id(), kTimeout);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->caption, L"Error");
  EXPECT_EQ(box->text, L"Kan de Velda IB 2013 Database directory niet vinden in het register.");
  e2e::PressOk(box->handle);
  EXPECT_EQ(program.WaitForExit(kTimeout), 1u);
}

TEST_F(ProgramTest, UnavailableDrive) {
  TempDir alias_dir;
  MakeAlias(alias_dir.wstr());
  SetString(kVeldaKey, L"Database", L"Q:\\Velda\\Data");
  SetString(kVeldaKey, L"Tools", L"C:\\Tools\\");
  e2e::Process program(ProgramPath());
  auto box = e2e::WaitForMessageBox(program.Id(), kTimeout);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->caption, L"Error");
  EXPECT_EQ(box->text,
            L"Er kan niet gecontroleerd worden of de Velda IB 2013 Database uitgebreid moet "
            L"worden.\nDe schijf waarop de Database zich bevindt is (nog) niet beschikbaar.\n\n"
            L"Controleer of de volgende directory beschikbaar is: Q:\\Velda\\Data\n"
            L"Start vervolgens dit programma opnieuw: \"VeldaIB2013DBUpdate.exe\".\n"
            L"Het programma staat in de map: C:\\Tools\\");
  e2e::PressOk(box->handle);
  EXPECT_EQ(program.WaitForExit(kTimeout), 1u);
}

TEST_F(ProgramTest, AnEngineErrorIsShownAndLeavesTheWindowOpen) {
  TempDir database;
  MakeDatabase(database);
  std::wstring missing = (database.path() / "no-such-directory").wstring();
  MakeAlias(missing);
  e2e::Process program(ProgramPath());

  auto box = e2e::WaitForMessageBox(program.Id(), kTimeout);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->caption, L"Velda IB 2013 DB Update");
  EXPECT_NE(box->text.find(L"no-such-directory"), std::wstring::npos) << e2e::Escaped(box->text);
  EXPECT_EQ(box->buttons, std::vector<std::wstring>{L"OK"});
  e2e::PressOk(box->handle);

  EXPECT_FALSE(program.WaitForExit(1500ms).has_value());
  HWND window = e2e::WaitForWindow(program.Id(), kFormClass, 5s);
  ASSERT_NE(window, nullptr);
  e2e::WindowInfo info = e2e::Describe(window);
  EXPECT_EQ(info.caption, L"Velda IB 2013 Database update");
  EXPECT_EQ(info.children.size(), 7u);
  // The run is not repeated: no second dialog.
  EXPECT_FALSE(e2e::WaitForMessageBox(program.Id(), 1500ms).has_value());
  e2e::CloseWindow(window);
  EXPECT_EQ(program.WaitForExit(kTimeout), 1u);
}

TEST_F(ProgramTest, ACompleteRunEndsWithStatusZeroAndSoDoesASecondOne) {
  TempDir database;
  sample::Options options;
  options.taxpayers = 50;
  sample::WriteSampleDatabase(database.path().string(), options);
  MakeAlias(database.wstr());
  SetString(kVeldaKey, L"Database", database.wstr());

  // A message box would keep the program from ending; the update runs without one.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    e2e::Process program(ProgramPath());
    EXPECT_EQ(program.WaitForExit(kTimeout), 0u);
  }
  wchar_t appdata[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, appdata, CSIDL_APPDATA, FALSE));
  EXPECT_TRUE(fs::is_directory(fs::path(appdata) / "Velda" / "V2013"));
}

TEST_F(ProgramTest, ClosedBeforeTheRunEndsWithoutAnUpdate) {
  e2e::Process program(ProgramPath());
  HWND window = e2e::WaitForWindow(program.Id(), kFormClass, kTimeout);
  ASSERT_NE(window, nullptr);
  e2e::CloseWindow(window);
  EXPECT_EQ(program.WaitForExit(kTimeout), 1u);
}

TEST(ReleaseDateExport, AnswersTheReleaseDateThroughTheProgramFile) {
  HMODULE module = LoadLibraryExW(ProgramPath().c_str(), nullptr, 0);
  ASSERT_NE(module, nullptr) << GetLastError();
  using Function = void (*)(std::int32_t&, std::int32_t&, std::int32_t&);
  auto by_name =
      reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, "GetReleaseDate")));
  auto by_ordinal = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(by_name, by_ordinal);
  // Neighbours that must stay untouched.
  std::int32_t values[5] = {-1, -1, -1, -1, -1};
  by_name(values[1], values[2], values[3]);
  EXPECT_EQ(values[0], -1);
  EXPECT_EQ(values[1], 2014);
  EXPECT_EQ(values[2], 7);
  EXPECT_EQ(values[3], 28);
  EXPECT_EQ(values[4], -1);
  FreeLibrary(module);
}

}  // namespace
