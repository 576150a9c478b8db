#include "env/registry_procs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "env/test/registry_fixture.h"
#include "sys/registry_store.h"
#include "sys/text.h"

namespace {

std::vector<std::uint8_t> Utf16(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

struct Case {
  FixtureValue value;
  std::optional<std::u16string> text;  // expected text, or nothing when an error is expected
  std::string error;
};

// Every kind of value the database lookups can meet, read through the platform's registry.
std::vector<Case> Cases() {
  using namespace sys::reg;
  using namespace std::string_literals;
  return {
      {{u"Text", kSz, Utf16(u"C:\\Velda\\Data\0"s)}, u"C:\\Velda\\Data", ""},
      {{u"NonAscii", kSz, Utf16(u"D:\\Gegevens\\Cliënten\0"s)}, u"D:\\Gegevens\\Cliënten", ""},
      {{u"Blanks", kSz, Utf16(u"   \0"s)}, u"   ", ""},
      {{u"OnlyNul", kSz, Utf16(u"\0"s)}, u"", ""},
      {{u"EmbeddedNul", kSz, Utf16(u"abc\0def\0"s)}, u"abc", ""},
      {{u"NoTerminator", kSz, Utf16(u"abc")}, u"abc", ""},
      {{u"Expand", kExpandSz, Utf16(u"%APPDATA%\\Velda\0"s)}, u"%APPDATA%\\Velda", ""},
      {{u"EmptySz", kSz, {}}, u"", ""},
      {{u"EmptyBinary", kBinary, {}}, u"", ""},
      {{u"EmptyDword", kDword, {}}, u"", ""},
      {{u"Dword", kDword, {1, 0, 0, 0}}, std::nullopt, "Invalid data type for 'Dword'"},
      {{u"Multi", kMultiSz, Utf16(u"a\0b\0\0"s)}, std::nullopt, "Invalid data type for 'Multi'"},
      {{u"Qword", kQword, {1, 0, 0, 0, 0, 0, 0, 0}}, std::nullopt, "Invalid data type for 'Qword'"},
      {{u"None", kNone, {0x41, 0}}, std::nullopt, "Invalid data type for 'None'"},
      {{u"Binary", kBinary, Utf16(u"x\0"s)}, std::nullopt, "Invalid data type for 'Binary'"},
  };
}

class RegistryProcsTest : public ::testing::Test {
 protected:
  RegistryProcsTest() : fixture_(Values()) {}

  static std::vector<FixtureValue> Values() {
    std::vector<FixtureValue> values;
    for (const Case& c : Cases()) values.push_back(c.value);
    return values;
  }

  std::u16string Rooted() const { return u"\\" + fixture_.KeyPath(); }

  RegistryFixture fixture_;
};

TEST_F(RegistryProcsTest, ReadsEachKindOfValue) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(sys::ToUtf8(c.value.name));
    if (c.text) {
      // A value that exists never gives the default text, not even when it is empty.
      EXPECT_EQ(ReadLocalMachineString(Rooted(), c.value.name, u"onbekend"), *c.text);
    } else {
      try {
        ReadLocalMachineString(Rooted(), c.value.name, u"onbekend");
        ADD_FAILURE() << "no error";
      } catch (const ERegistryException& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
    }
  }
}

TEST_F(RegistryProcsTest, PathWithAndWithoutLeadingBackslashNameTheSameKey) {
  EXPECT_EQ(ReadLocalMachineString(fixture_.KeyPath(), u"Text"), u"C:\\Velda\\Data");
  EXPECT_EQ(ReadLocalMachineString(Rooted(), u"Text"), u"C:\\Velda\\Data");
}

TEST_F(RegistryProcsTest, LetterCaseOfKeyAndValueNamesIsIgnored) {
  std::u16string upper = Rooted();
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c -= 0x20;
  }
  EXPECT_EQ(ReadLocalMachineString(upper, u"tEXT"), u"C:\\Velda\\Data");
}

TEST_F(RegistryProcsTest, MissingKeyOrValueGivesTheDefault) {
  EXPECT_EQ(ReadLocalMachineString(Rooted(), u"Tools", u"onbekend"), u"onbekend");
  EXPECT_EQ(ReadLocalMachineString(Rooted(), u"Database"), u"");
  EXPECT_EQ(ReadLocalMachineString(Rooted() + u"\\Missing", u"Text", u"onbekend"), u"onbekend");
  EXPECT_EQ(ReadLocalMachineString(u"\\Software\\VeldaTestMissing\\V2013", u"Database"), u"");
}

}  // namespace
