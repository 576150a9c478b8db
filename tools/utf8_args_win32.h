#pragma once

// A tool's arguments as wmain has them (UTF-16, whatever the ANSI code page), in UTF-8.
#include <windows.h>

#include <string>
#include <vector>

inline std::vector<std::string> Utf8Args(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
    a.resize(a.size() - 1);  // the closing zero
    args.push_back(std::move(a));
  }
  return args;
}
