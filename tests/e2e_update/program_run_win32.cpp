// The Windows build under Wine: settings in the machine-wide registry, texts read from the
// program's message boxes, through the test driver's window functions.
#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/e2e/win_driver.h"
#include "tests/e2e_update/program_run.h"

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kVeldaKey[] = L"Software\\Velda\\V2013";
constexpr wchar_t kAliasKey[] = L"Software\\Pdx\\Aliases\\VELDA13";
constexpr wchar_t kFormClass[] = L"TFormVeldaIB20xxDBUpdate";

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// A path of the Linux side, as the build gives it, lives on drive Z: under Wine.
std::wstring WindowsPath(const std::string& path) {
  std::wstring wide = Wide(path);
  if (!wide.empty() && wide[0] == L'/') wide = L"Z:" + wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

void SetString(const wchar_t* path, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create a registry key for the run");
  }
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LONG result =
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) throw std::runtime_error("cannot write a registry value");
}

// The settings live for one run; the prefix is shared with other tests.
struct Settings {
  Settings(const std::wstring& database, const std::wstring& tools) {
    SetString(kVeldaKey, L"Database", database);
    SetString(kVeldaKey, L"Tools", tools);
    SetString(kAliasKey, L"TYPE", L"STANDARD");
    SetString(kAliasKey, L"PATH", database);
  }
  ~Settings() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVeldaKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAliasKey);
  }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
};

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

}  // namespace

ProgramRun RunUpdateProgram(const std::string& database_dir, const std::string& work_dir) {
  const Settings settings(Wide(database_dir), Wide(work_dir + "\\tools"));
  e2e::Process program(L"\"" + WindowsPath(VELDA_PROGRAM) + L"\"");

  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  auto quiet_since = std::chrono::steady_clock::now();
  bool error_shown = false;
  for (;;) {
    if (auto code = program.WaitForExit(100ms)) {
      run.exit_code = static_cast<int>(*code);
      return run;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the program did not end within five minutes");
    }
    if (auto box = e2e::WaitForMessageBox(program.Id(), 100ms)) {
      run.messages += Utf8(box->caption) + "\n" + Utf8(box->text) + "\n";
      e2e::PressOk(box->handle);
      error_shown = true;
      quiet_since = std::chrono::steady_clock::now();
      continue;
    }
    // After an error the window stays open until the user closes it.
    if (error_shown && std::chrono::steady_clock::now() - quiet_since > 1s) {
      if (HWND window = e2e::WaitForWindow(program.Id(), kFormClass, 100ms)) {
        e2e::CloseWindow(window);
      }
      quiet_since = std::chrono::steady_clock::now();
    }
  }
}
