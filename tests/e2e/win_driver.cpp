#include "tests/e2e/win_driver.h"

#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

constexpr Milliseconds kPoll{50};

struct Search {
  DWORD process_id;
  std::wstring class_name;
  HWND found = nullptr;
};

BOOL CALLBACK FindTopLevel(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->process_id || !IsWindowVisible(window)) return TRUE;
  if (ClassName(window) != search->class_name) return TRUE;
  search->found = window;
  return FALSE;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM context) {
  auto* children = reinterpret_cast<std::vector<HWND>*>(context);
  children->push_back(window);
  return TRUE;
}

std::vector<HWND> DirectChildren(HWND parent) {
  std::vector<HWND> all;
  EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&all));
  std::vector<HWND> direct;
  for (HWND child : all) {
    if (GetParent(child) == parent) direct.push_back(child);
  }
  return direct;
}

}  // namespace

Process::Process(const std::wstring& command_line, const std::wstring& directory) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  std::wstring mutable_line = command_line;
  if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      directory.empty() ? nullptr : directory.c_str(), &startup, &info_)) {
    throw std::runtime_error("cannot start the program, error " + std::to_string(GetLastError()));
  }
}

Process::~Process() {
  if (info_.hProcess != nullptr) {
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(info_.hProcess, 255);
      WaitForSingleObject(info_.hProcess, 5000);
    }
    CloseHandle(info_.hProcess);
  }
  if (info_.hThread != nullptr) CloseHandle(info_.hThread);
}

std::optional<DWORD> Process::WaitForExit(Milliseconds timeout) {
  if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(info_.hProcess, &code);
  return code;
}

std::wstring ClassName(HWND window) {
  wchar_t buffer[256];
  int length = GetClassNameW(window, buffer, 256);
  return std::wstring(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::wstring WindowText(HWND window) {
  // WM_GETTEXT works across processes for windows of every class.
  auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  auto copied = SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                             reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(copied));
  return text;
}

WindowInfo Describe(HWND window) {
  WindowInfo info;
  info.handle = window;
  info.class_name = ClassName(window);
  info.caption = WindowText(window);
  RECT client{};
  GetClientRect(window, &client);
  info.client_width = client.right - client.left;
  info.client_height = client.bottom - client.top;
  info.style = GetWindowLongW(window, GWL_STYLE);
  info.ex_style = GetWindowLongW(window, GWL_EXSTYLE);
  for (HWND child : DirectChildren(window)) {
    RECT bounds{};
    GetWindowRect(child, &bounds);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&bounds), 2);
    info.children.push_back({ClassName(child), WindowText(child), bounds});
  }
  return info;
}

HWND WaitForWindow(DWORD process_id, const std::wstring& class_name, Milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Search search{process_id, class_name};
    EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<MessageBoxInfo> WaitForMessageBox(DWORD process_id, Milliseconds timeout) {
  HWND dialog = WaitForWindow(process_id, L"#32770", timeout);
  if (dialog == nullptr) return std::nullopt;
  MessageBoxInfo info;
  info.handle = dialog;
  info.caption = WindowText(dialog);
  constexpr int kMessageTextId = 0xFFFF;
  if (HWND text = GetDlgItem(dialog, kMessageTextId)) info.text = WindowText(text);
  for (HWND child : DirectChildren(dialog)) {
    if (_wcsicmp(ClassName(child).c_str(), L"Button") == 0) {
      info.buttons.push_back(WindowText(child));
    }
  }
  return info;
}

void PressOk(HWND dialog) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  // Gone before the next step looks for windows, so it cannot be found twice.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (IsWindow(dialog) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
}

void CloseWindow(HWND window) {
  PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

std::string Escaped(const std::wstring& text) {
  std::wstring escaped;
  for (wchar_t c : text) {
    if (c == L'\\') {
      escaped += L"\\\\";
    } else if (c == L'\n') {
      escaped += L"\\n";
    } else if (c == L'\r') {
      escaped += L"\\r";
    } else {
      escaped += c;
    }
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, escaped.data(), static_cast<int>(escaped.size()),
                                 nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, escaped.data(), static_cast<int>(escaped.size()), out.data(),
                      size, nullptr, nullptr);
  return out;
}

}  // namespace e2e
