#include "sys/shell.h"

#include <cstdlib>
#include <string>

#include "sys/text.h"

namespace sys {

namespace {

constexpr int kAppData = 26;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::u16string SpecialFolderPath(std::uintptr_t /*owner*/, int folder) {
  if (folder != kAppData) return {};
  // XDG says to ignore a relative path here.
  const std::string data_home = Variable("XDG_DATA_HOME");
  if (!data_home.empty() && data_home.front() == '/') return ToUtf16(data_home);
  const std::string home = Variable("HOME");
  if (home.empty()) return {};
  return ToUtf16(home + "/.local/share");
}

}  // namespace sys
