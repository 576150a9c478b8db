#include "sys/files.h"

#include <windows.h>

#include <string>

#include "sys/win32/wide.h"

namespace sys {

namespace {

// Attributes of `path`, following a link to its target; INVALID_FILE_ATTRIBUTES when neither
// exists.
DWORD AttributesFollowing(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // A file held open without sharing still exists.
    if (GetLastError() == ERROR_SHARING_VIOLATION) return FILE_ATTRIBUTE_NORMAL;
    return attributes;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    HANDLE target =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(target, &info);
    CloseHandle(target);
    return ok ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
  }
  return attributes;
}

}  // namespace

bool FileExists(std::u16string_view path) {
  if (path.empty()) return false;
  const DWORD attributes = AttributesFollowing(ToWide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::u16string_view path) {
  if (path.empty()) return false;
  const DWORD attributes = AttributesFollowing(ToWide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectories(std::u16string_view path) {
  std::wstring wide = ToWide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  while (wide.size() > 1 && wide.back() == L'\\') wide.pop_back();
  if (wide.empty()) return false;
  if (DirectoryExists(path)) return true;
  // Parents first; a drive ("C:") or a root ("\") ends the climb.
  const std::size_t sep = wide.find_last_of(L'\\');
  if (sep != std::wstring::npos && sep > 0 && wide[sep - 1] != L':')
    ForceDirectories(FromWide(wide.substr(0, sep)));
  return CreateDirectoryW(wide.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace sys
