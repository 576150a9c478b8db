#pragma once

// Drives a program's windows from outside, for end-to-end tests under Windows or Wine: start it,
// find its windows and dialogs, read their texts, press OK, wait for its exit.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Milliseconds = std::chrono::milliseconds;

// A started program; killed on destruction if it still runs.
class Process {
 public:
  // `command_line` is passed to CreateProcessW as is; `directory` may be empty.
  Process(const std::wstring& command_line, const std::wstring& directory = L"");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  DWORD Id() const { return info_.dwProcessId; }
  // The exit code, or nothing when the program is still running after `timeout`.
  std::optional<DWORD> WaitForExit(Milliseconds timeout);

 private:
  PROCESS_INFORMATION info_{};
};

struct Child {
  std::wstring class_name;
  std::wstring text;
  RECT bounds;  // in the parent's client coordinates
};

struct WindowInfo {
  HWND handle = nullptr;
  std::wstring class_name;
  std::wstring caption;
  int client_width = 0;
  int client_height = 0;
  LONG style = 0;
  LONG ex_style = 0;
  std::vector<Child> children;  // in z-order, first created first
};

std::wstring ClassName(HWND window);
std::wstring WindowText(HWND window);
WindowInfo Describe(HWND window);

// The first visible top-level window of process `process_id` whose class is `class_name`; waits up
// to `timeout` for one to appear. nullptr when none did.
HWND WaitForWindow(DWORD process_id, const std::wstring& class_name, Milliseconds timeout);

// A message box ("#32770") of that process, caption and text; waits up to `timeout`.
struct MessageBoxInfo {
  HWND handle = nullptr;
  std::wstring caption;
  std::wstring text;
  std::vector<std::wstring> buttons;
};
std::optional<MessageBoxInfo> WaitForMessageBox(DWORD process_id, Milliseconds timeout);

// Presses the dialog's OK button.
void PressOk(HWND dialog);

// Asks a window to close, as its close button does.
void CloseWindow(HWND window);

// UTF-8 for printing; line feeds and backslashes escaped so that one value stays on one line.
std::string Escaped(const std::wstring& text);

}  // namespace e2e
