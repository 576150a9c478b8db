#include "sys/shell.h"

#include <shlobj.h>
#include <windows.h>

#include <vector>

#include "sys/win32/wide.h"

namespace sys {

std::u16string SpecialFolderPath(std::uintptr_t owner, int folder) {
  std::vector<wchar_t> buffer(MAX_PATH, L'\0');
  if (!SHGetSpecialFolderPathW(reinterpret_cast<HWND>(owner), buffer.data(), folder, FALSE))
    return {};
  buffer.back() = L'\0';
  return FromWide(buffer.data());
}

}  // namespace sys
