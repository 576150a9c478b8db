#include "db/string_list.h"

#include <gtest/gtest.h>

namespace db {
namespace {

TEST(TStringListTest, ValuesFindsTheFirstEntryOfANameInAnyLetterCase) {
  TStringList list;
  list.Add(u"TYPE=STANDARD");
  list.Add(u"path=C:\\Data=2013");
  list.Add(u"PATH=D:\\Other");
  list.Add(u"NOEQUALS");
  EXPECT_EQ(list.Values(u"PATH"), u"C:\\Data=2013");
  EXPECT_EQ(list.Values(u"Type"), u"STANDARD");
  EXPECT_EQ(list.Values(u"NOEQUALS"), u"");
  EXPECT_EQ(list.Values(u"PAT"), u"");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Values(u"PATH"), u"");
}

TEST(TStringListTest, TextJoinsTheLinesWithLineFeeds) {
  TStringList list;
  EXPECT_EQ(list.Text(), u"");
  list.Add(u"ALTER TABLE \"Aangifte\"");
  list.Add(u"ADD Veld CHAR(10)");
  EXPECT_EQ(list.Text(), u"ALTER TABLE \"Aangifte\"\nADD Veld CHAR(10)");
}

}  // namespace
}  // namespace db
