// Arguments arrive as UTF-16 (wmain), whatever the ANSI code page; the engine takes UTF-8.
#include <windows.h>

#include "tools/pdxinfo/pdxinfo.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
    a.resize(a.size() - 1);  // the closing zero
    args.push_back(std::move(a));
  }
  return RunPdxinfo(args);
}
