#include "sys/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace sys {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(PosixSpecialFolderPathTest, AppDataFollowsXdg) {
  struct Row {
    const char* xdg;
    const char* home;
    std::u16string expected;
  };
  const Row rows[] = {
      {"/data/xdg", "/home/u", u"/data/xdg"},
      {nullptr, "/home/u", u"/home/u/.local/share"},
      {"", "/home/u", u"/home/u/.local/share"},
      {"relative/xdg", "/home/u", u"/home/u/.local/share"},  // XDG ignores relative paths
      {nullptr, nullptr, u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xdg ? row.xdg : "(unset)");
    ScopedVariable xdg("XDG_DATA_HOME", row.xdg);
    ScopedVariable home("HOME", row.home);
    EXPECT_EQ(SpecialFolderPath(0, 26), row.expected);
  }
}

}  // namespace
}  // namespace sys
