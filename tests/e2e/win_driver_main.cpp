// win_driver: runs a program and walks through its windows, for test scripts.
//
//   win_driver [--timeout SECONDS] PROGRAM [ARGUMENT...] -- STEP...
//
// Steps, in order:
//   window CLASS   wait for a visible top-level window of that class and print it: caption,
//                  client size, style flags and each child control with its position and text
//   dialog         wait for a message box, print its caption, text and buttons, press OK and
//                  wait until it has gone
//   dialog-hold FILE
//                  the same, but before pressing OK also print where the box, its text and its
//                  OK button are on the screen, and wait until FILE exists (a script takes its
//                  picture of the screen meanwhile)
//   hold FILE      wait until FILE exists
//   close          ask the last window found to close, as its close button does
//   exit           wait for the program to end and print its exit code
// Every line printed is "key value"; texts are escaped (\n for a line feed, \\ for a backslash).
// Times are milliseconds since the program was started. Places on the screen are
// "left top right bottom" in screen pixels. The driver's own exit code is 0 when
// every step succeeded, 2 when one timed out, 3 on wrong usage.
//
// Under Wine without a window manager, setting HKCU\Software\Wine\X11 Driver "Managed"="N"
// saves two seconds per window that goes away.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/win_driver.h"

namespace {

std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  for (wchar_t c : argument) {
    if (c == L'"') quoted += L'\\';
    quoted += c;
  }
  return quoted + L"\"";
}

void Print(const char* key, const std::string& value) {
  std::printf("%s %s\n", key, value.c_str());
}

void PrintPlace(const char* key, HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  Print(key, std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
                 " " + std::to_string(r.bottom));
}

bool WaitForFile(const std::wstring& path, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(50);
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  std::chrono::seconds timeout{30};
  std::size_t at = 0;
  if (at + 1 < args.size() && args[at] == L"--timeout") {
    timeout = std::chrono::seconds(std::stoi(args[at + 1]));
    at += 2;
  }
  std::wstring command_line;
  for (; at < args.size() && args[at] != L"--"; ++at) {
    if (!command_line.empty()) command_line += L' ';
    command_line += Quoted(args[at]);
  }
  if (command_line.empty() || at == args.size()) {
    std::fprintf(stderr,
                 "usage: win_driver [--timeout SECONDS] PROGRAM [ARGUMENT...] -- STEP...\n");
    return 3;
  }
  ++at;

  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count());
  };
  e2e::Process process(command_line);
  HWND last_window = nullptr;
  for (; at < args.size(); ++at) {
    const std::wstring& step = args[at];
    if (step == L"window" && at + 1 < args.size()) {
      HWND window = e2e::WaitForWindow(process.Id(), args[++at], timeout);
      if (window == nullptr) {
        Print("timeout", "window");
        return 2;
      }
      last_window = window;
      e2e::WindowInfo info = e2e::Describe(window);
      Print("window.time", elapsed());
      Print("window.class", e2e::Escaped(info.class_name));
      Print("window.caption", e2e::Escaped(info.caption));
      Print("window.client",
            std::to_string(info.client_width) + "x" + std::to_string(info.client_height));
      Print("window.sizing_frame", (info.style & WS_THICKFRAME) ? "yes" : "no");
      Print("window.system_menu", (info.style & WS_SYSMENU) ? "yes" : "no");
      Print("window.minimize_box", (info.style & WS_MINIMIZEBOX) ? "yes" : "no");
      Print("window.maximize_box", (info.style & WS_MAXIMIZEBOX) ? "yes" : "no");
      PrintPlace("window.place", window);
      for (const e2e::Child& child : info.children) {
        Print("child", e2e::Escaped(child.class_name) + " " + std::to_string(child.bounds.left) +
                           "," + std::to_string(child.bounds.top) + " " + e2e::Escaped(child.text));
      }
      for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
           child = GetWindow(child, GW_HWNDNEXT)) {
        PrintPlace("child.place", child);
      }
    } else if (step == L"hold" && at + 1 < args.size()) {
      if (!WaitForFile(args[++at], timeout)) {
        Print("timeout", "hold");
        return 2;
      }
    } else if (step == L"dialog" || (step == L"dialog-hold" && at + 1 < args.size())) {
      auto dialog = e2e::WaitForMessageBox(process.Id(), timeout);
      if (!dialog) {
        Print("timeout", "dialog");
        return 2;
      }
      Print("dialog.time", elapsed());
      Print("dialog.caption", e2e::Escaped(dialog->caption));
      Print("dialog.text", e2e::Escaped(dialog->text));
      for (const std::wstring& button : dialog->buttons)
        Print("dialog.button", e2e::Escaped(button));
      if (step == L"dialog-hold") {
        constexpr int kMessageTextId = 0xFFFF;
        PrintPlace("dialog.place", dialog->handle);
        PrintPlace("dialog.text.place", GetDlgItem(dialog->handle, kMessageTextId));
        PrintPlace("dialog.ok.place", GetDlgItem(dialog->handle, IDOK));
        std::fflush(stdout);
        if (!WaitForFile(args[++at], timeout)) {
          Print("timeout", "hold");
          return 2;
        }
      }
      e2e::PressOk(dialog->handle);
      Print("dialog.closed", elapsed());
    } else if (step == L"close" && last_window != nullptr) {
      e2e::CloseWindow(last_window);
    } else if (step == L"exit") {
      auto code = process.WaitForExit(timeout);
      if (!code) {
        Print("timeout", "exit");
        return 2;
      }
      Print("exit.time", elapsed());
      Print("exit", std::to_string(*code));
    } else {
      std::fprintf(stderr, "win_driver: unknown or incomplete step\n");
      return 3;
    }
    std::fflush(stdout);
  }
  return 0;
}
