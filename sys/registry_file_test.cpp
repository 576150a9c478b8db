#include "sys/registry_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sys/text.h"

namespace sys {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Utf16(std::u16string_view text) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

const RegistryFileValue& ValueOf(const RegistryFile& file, std::u16string_view key,
                                 std::u16string_view name) {
  const RegistryFileKey* found = file.FindKey(RootKey::LocalMachine, key);
  if (!found) throw std::runtime_error("no key " + ToUtf8(key));
  const RegistryFileValue* value = found->FindValue(name);
  if (!value) throw std::runtime_error("no value " + ToUtf8(name));
  return *value;
}

TEST(RegistryFileTest, ReadsEveryKindOfValue) {
  const RegistryFile file = RegistryFile::Parse(
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; the product's settings\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velda\\V2013]\n"
      "\"Database\"=\"C:\\\\Velda\\\\Data \\\"2013\\\"\"\n"
      "@=\"default\"\n"
      "\"Count\"=dword:0000001f\n"
      "\"Blob\"=hex:01,02,ff\n"
      "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n"
      "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"Big\"=hex(b):01,00,00,00,00,00,00,00\n"
      "\"Nothing\"=hex(0):\n"
      "\"Long\"=hex:00,01,02,\\\n"
      "  03,04,\\\n"
      "  05\n"
      "\"Odd\"=HEX(123):aa\n"
      "  \"Spaced\" = \"x;y\" ; a comment\n"
      "\"Empty\"=\"\"\n"
      "\n"
      "[hkey_local_machine\\software\\velda\\v2013\\Sub]\n"
      "\"Key\"=\"v\"\n",
      "test.reg");
  const std::u16string key = u"Software\\VELDA\\v2013";
  struct Row {
    std::u16string name;
    std::uint32_t type;
    Bytes data;
  };
  const Row rows[] = {
      {u"Database", reg::kSz, Utf16(std::u16string(u"C:\\Velda\\Data \"2013\"") + u'\0')},
      {u"", reg::kSz, Utf16(std::u16string(u"default") + u'\0')},
      {u"Count", reg::kDword, {0x1f, 0, 0, 0}},
      {u"Blob", reg::kBinary, {1, 2, 0xff}},
      {u"Path", reg::kExpandSz, {0x25, 0, 0x41, 0, 0x25, 0, 0, 0}},
      {u"List", reg::kMultiSz, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
      {u"Big", reg::kQword, {1, 0, 0, 0, 0, 0, 0, 0}},
      {u"Nothing", reg::kNone, {}},
      {u"Long", reg::kBinary, {0, 1, 2, 3, 4, 5}},
      {u"Odd", 0x123, {0xaa}},
      {u"spaced", reg::kSz, Utf16(std::u16string(u"x;y") + u'\0')},
      {u"Empty", reg::kSz, {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(ToUtf8(row.name));
    const RegistryFileValue& value = ValueOf(file, key, row.name);
    EXPECT_EQ(value.type, row.type);
    EXPECT_EQ(value.data, row.data);
  }
  EXPECT_EQ(ValueOf(file, key + u"\\SUB", u"key").data, Utf16(std::u16string(u"v") + u'\0'));
  // Parents exist as they do in a real registry, and the root always does.
  EXPECT_NE(file.FindKey(RootKey::LocalMachine, u"Software\\Velda"), nullptr);
  EXPECT_NE(file.FindKey(RootKey::CurrentUser, u""), nullptr);
  EXPECT_EQ(file.FindKey(RootKey::LocalMachine, u"Software\\Velda\\V2014"), nullptr);
  EXPECT_EQ(file.FindKey(RootKey::CurrentUser, u"Software\\Velda"), nullptr);
}

TEST(RegistryFileTest, DeletionsApplyToWhatCameBefore) {
  const RegistryFile file = RegistryFile::Parse(
      "REGEDIT4\n"
      "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n"
      "[HKEY_LOCAL_MACHINE\\A\\D]\n"
      "\"x\"=\"1\"\n"
      "\"y\"=\"2\"\n"
      "\"X\"=-\n"
      "[-HKEY_LOCAL_MACHINE\\A\\B]\n"
      "[-HKEY_LOCAL_MACHINE\\A\\Missing\\Too]\n",
      "test.reg");
  EXPECT_EQ(file.FindKey(RootKey::LocalMachine, u"A\\B"), nullptr);
  EXPECT_EQ(file.FindKey(RootKey::LocalMachine, u"A\\B\\C"), nullptr);
  const RegistryFileKey* d = file.FindKey(RootKey::LocalMachine, u"A\\D");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->FindValue(u"x"), nullptr);
  EXPECT_NE(d->FindValue(u"y"), nullptr);
}

TEST(RegistryFileTest, AcceptsBothHeadersInTheirEncodings) {
  const std::u16string body =
      u"\r\n[HKEY_LOCAL_MACHINE\\Software\\V]\r\n\"Pad\"=\"D:\\\\Cliënt\"\r\n";
  auto utf16le = [](std::u16string_view text, bool mark) {
    std::string bytes = mark ? "\xFF\xFE" : "";
    for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return bytes;
  };
  const std::u16string header5 = u"Windows Registry Editor Version 5.00";
  struct Row {
    const char* label;
    std::string bytes;
  };
  const Row rows[] = {
      {"version 5, UTF-16LE with mark", utf16le(header5 + body, true)},
      {"version 5, UTF-16LE without mark", utf16le(header5 + body, false)},
      {"version 5, UTF-8 with mark", "\xEF\xBB\xBF" + ToUtf8(header5 + body)},
      {"version 5, UTF-8", ToUtf8(header5 + body)},
      {"REGEDIT4, UTF-8", ToUtf8(u"REGEDIT4" + body)},
      {"REGEDIT4, Windows-1252",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\V]\n\"Pad\"=\"D:\\\\Cli\xEBnt\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const RegistryFile file = RegistryFile::Parse(row.bytes, "test.reg");
    EXPECT_EQ(ValueOf(file, u"Software\\V", u"Pad").data,
              Utf16(std::u16string(u"D:\\Cliënt") + u'\0'));
  }
}

TEST(RegistryFileTest, EightBitTextsInOldExportsBecomeUtf16) {
  const RegistryFile file = RegistryFile::Parse(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"P\"=hex(2):25,41,25,eb,00\n\"B\"=hex:25,41\n",
      "test.reg");
  EXPECT_EQ(ValueOf(file, u"K", u"P").data, Utf16(std::u16string(u"%A%ë") + u'\0'));
  EXPECT_EQ(ValueOf(file, u"K", u"B").data, (Bytes{0x25, 0x41}));
}

TEST(RegistryFileTest, MalformedTextIsRefusedWithFileAndLine) {
  const std::string head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
  struct Row {
    std::string text;
    std::string message;
  };
  const Row rows[] = {
      {"", "test.reg: the file is empty"},
      {"\n\nREGEDIT5\n", "test.reg, line 3: expected the header"},
      {"\xFF\xFE\x41", "test.reg: the UTF-16 text ends in the middle of a character"},
      {"\xEF\xBB\xBFREGEDIT4\n\xEB\n", "test.reg: the file starts with a UTF-8 mark"},
      {"REGEDIT4\n\"v\"=\"x\"\n", "line 2: a value must follow a [key] line"},
      {head + "[HKEY_LOCAL_MACHINE\\A\n", "line 3: a key line must end with \"]\""},
      {head + "[HKEY_NOWHERE\\A]\n", "line 3: unknown root key \"HKEY_NOWHERE\""},
      {head + "\"v\"=\"C:\\Velda\"\n", "line 3: unknown escape \"\\V\" in a string"},
      {head + "\"v\"=\"abc\n", "line 3: the text that starts in column 5 has no closing quote"},
      {head + "\"v\"=\"x\" y\n", "line 3: unexpected text after the value: \"y\""},
      {head + "\"v\"=dword:123456789\n", "line 3: dword: needs 1 to 8 hexadecimal digits"},
      {head + "\"v\"=dword:\n", "line 3: dword: needs 1 to 8 hexadecimal digits"},
      {head + "\"v\"=hex:01,zz\n", "line 3: expected a hexadecimal byte such as 0a, found \"zz\""},
      {head + "\"v\"=hex:01,\n", "line 3: expected a hexadecimal byte such as 0a, found \"\""},
      {head + "\n\"v\"=hex:01,\\\n  02,\\\n  1ff\n", "line 4: expected a hexadecimal byte"},
      {head + "\"v\"=hex(2:00\n", "line 3: expected hex(N):"},
      {head + "\"v\"=word:1\n", "line 3: unknown value data \"word:1\""},
      {head + "\"v\" \"x\"\n", "line 3: expected \"=\" after the value name"},
      {head + "Database=x\n", "line 3: expected a [key] line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      RegistryFile::Parse(row.text, "test.reg");
      ADD_FAILURE() << "accepted";
    } catch (const RegistryFileError& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
  }
}

TEST(RegistryFileTest, MissingFileIsAnEmptyRegistryAndADirectoryIsRefused) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "velda_registry_file_test";
  std::filesystem::create_directories(dir);
  const RegistryFile missing = RegistryFile::Load((dir / "none.reg").string());
  EXPECT_EQ(missing.FindKey(RootKey::LocalMachine, u"Software"), nullptr);
  try {
    RegistryFile::Load(dir.string());
    ADD_FAILURE() << "accepted a directory";
  } catch (const RegistryFileError& error) {
    EXPECT_NE(std::string(error.what()).find(dir.string()), std::string::npos) << error.what();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sys
