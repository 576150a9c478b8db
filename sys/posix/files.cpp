#include "sys/files.h"

#include <dirent.h>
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

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The databases come from Windows: a file's name is matched without regard to letter case (A-Z),
// as the database engine finds its tables. The directories above it are taken as written.
bool FileExists(std::u16string_view path) {
  const std::string native = NativePath(path);
  struct stat info {};
  if (StatFollowing(native, info) && !S_ISDIR(info.st_mode)) return true;
  const std::size_t slash = native.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : native.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  if (name.empty()) return false;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string candidate = entry->d_name;
    if (candidate != name && EqualNoCase(candidate, name) &&
        StatFollowing((slash == std::string::npos ? "" : dir) + candidate, info) &&
        !S_ISDIR(info.st_mode)) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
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
