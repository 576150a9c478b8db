#include "env/my_shell.h"

#include <gtest/gtest.h>

namespace {

// Goes through the application object's window as owner, on every platform.
TEST(GetSpecialFolderPathTest, AppDataHasAPathAndAnUnknownFolderNone) {
  const std::u16string app_data = GetSpecialFolderPath(CSIDL_APPDATA);
  EXPECT_FALSE(app_data.empty());
  EXPECT_NE(app_data.back(), u'\\');  // no separator added
  EXPECT_EQ(GetSpecialFolderPath(0x7FFF), u"");
}

}  // namespace
