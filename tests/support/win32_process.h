#pragma once

// Other processes for the Windows tests: started with a wide command line, so that arguments
// outside the ANSI code page arrive whole.
#include <windows.h>

#include <string>
#include <vector>

namespace test_support {

inline std::wstring Utf8ToWide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quoted as CommandLineToArgvW splits it.
inline std::wstring CommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    line += L'"';
    std::size_t slashes = 0;
    for (wchar_t c : Utf8ToWide(a)) {
      if (c == L'\\') {
        ++slashes;
      } else {
        line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
      }
      line += c;
    }
    line.append(slashes, L'\\');
    line += L'"';
  }
  return line;
}

// A started process; its standard output goes to `out` when given, else to ours.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args, bool capture = false) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE write_end = nullptr;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (capture && CreatePipe(&read_end_, &write_end, &sa, 0)) {
      SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdOutput = write_end;
      si.hStdError = write_end;
      si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    std::wstring line = CommandLine(args);
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                       &pi)) {
      process_ = pi.hProcess;
      id_ = pi.dwProcessId;
      CloseHandle(pi.hThread);
    }
    if (write_end) CloseHandle(write_end);
  }
  ~Process() {
    if (process_) {
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
    if (read_end_) CloseHandle(read_end_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return process_ != nullptr; }
  unsigned long id() const { return id_; }
  // Reads what it wrote (when captured) and waits for it; -1 when it never started.
  int Wait() {
    if (read_end_) {
      char buf[4096];
      DWORD got = 0;
      while (ReadFile(read_end_, buf, sizeof buf, &got, nullptr) && got > 0) out_.append(buf, got);
    }
    if (!process_) return -1;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  const std::string& output() const { return out_; }

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  HANDLE read_end_ = nullptr;
  std::string out_;
};

}  // namespace test_support
