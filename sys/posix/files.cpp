#include "sys/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "sys/text.h"

namespace sys {

namespace {

// Registry values and the program's joins use "\"; here that is "/".
std::string NativePath(std::u16string_view path) {
  std::string native = ToUtf8(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

bool StatFollowing(const std::string& path, struct stat& info) {
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

bool FileExists(std::u16string_view path) {
  struct stat info {};
  return StatFollowing(NativePath(path), info) && !S_ISDIR(info.st_mode);
}

bool DirectoryExists(std::u16string_view path) {
  struct stat info {};
  return StatFollowing(NativePath(path), info) && S_ISDIR(info.st_mode);
}

bool ForceDirectories(std::u16string_view path) {
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) return false;
  // Create each missing level from the top down.
  for (std::size_t pos = native.find('/', 1);; pos = native.find('/', pos + 1)) {
    const std::string prefix = native.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0777) != 0 &&
        errno != EEXIST)
      return false;
    if (pos == std::string::npos) break;
  }
  return DirectoryExists(path);
}

}  // namespace sys
