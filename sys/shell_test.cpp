#include "sys/shell.h"

#include <gtest/gtest.h>

namespace sys {
namespace {

TEST(SpecialFolderPathTest, KnownFolderHasAPathAndAnUnknownOneNone) {
  EXPECT_FALSE(SpecialFolderPath(0, 26).empty());
  EXPECT_EQ(SpecialFolderPath(0, 0x7FFF), u"");
}

}  // namespace
}  // namespace sys
