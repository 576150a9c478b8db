// The identity of the two Windows program files (i686 and x86_64), read statically: the export,
// the version record, the manifest and the icon. A file that has not been built is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/pe_file.h"

namespace {

constexpr std::uint16_t kVersion = 16, kGroupIcon = 14, kIcon = 3, kManifest = 24;
constexpr std::uint16_t kMachineI386 = 0x14C, kMachineAmd64 = 0x8664;
constexpr std::uint16_t kWindowsGui = 2;

// The preset builds' files, unless VELDA_WINDOWS_PROGRAMS names others (";" between them).
std::vector<std::string> Programs() {
  const char* list = std::getenv("VELDA_WINDOWS_PROGRAMS");
  if (list == nullptr || *list == '\0') return {VELDA_WIN32_PROGRAM, VELDA_WIN64_PROGRAM};
  std::vector<std::string> paths;
  std::string text = list;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(';', start);
    paths.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return paths;
    start = end + 1;
  }
}

class ProgramFileTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(GetParam())) {
      GTEST_SKIP() << GetParam() << " is not built (cmake --preset win32 / win64, then build)";
    }
    file_ = std::make_unique<pe::File>(GetParam());
  }
  std::unique_ptr<pe::File> file_;
};

// Which build a file comes from, by its path.
bool Is64BitBuild(const std::string& path) {
  return path.find("win64") != std::string::npos || path.find("x86_64") != std::string::npos;
}

std::string Ascii(const std::u16string& text) {
  return {text.begin(), text.end()};
}

TEST_P(ProgramFileTest, IsAWindowsGuiProgramOfItsWordSize) {
  bool is_64 = Is64BitBuild(GetParam());
  EXPECT_EQ(file_->Machine(), is_64 ? kMachineAmd64 : kMachineI386);
  EXPECT_EQ(file_->Is64Bit(), is_64);
  EXPECT_EQ(file_->Subsystem(), kWindowsGui);
}

TEST_P(ProgramFileTest, ExportsOnlyGetReleaseDateAtOrdinalOneUnderTheProgramsName) {
  EXPECT_EQ(file_->ExportModuleName(), "VeldaIB2013DBUpdate.exe");
  ASSERT_EQ(file_->Exports().size(), 1u);
  EXPECT_EQ(file_->Exports()[0].name, "GetReleaseDate");
  EXPECT_EQ(file_->Exports()[0].ordinal, 1u);
}

TEST_P(ProgramFileTest, VersionRecord) {
  auto records = file_->Find(kVersion);
  ASSERT_EQ(records.size(), 1u);
  pe::VersionBlock root = pe::ParseVersion(records[0]->data);
  EXPECT_EQ(Ascii(root.key), "VS_VERSION_INFO");
  ASSERT_EQ(root.value.size(), 52u);
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(root.value[at] | root.value[at + 1] << 8 |
                                      root.value[at + 2] << 16 | root.value[at + 3] << 24);
  };
  EXPECT_EQ(u32(0), 0xFEEF04BDu);
  EXPECT_EQ(u32(8), 0x0001000Du) << "file version 1.13";
  EXPECT_EQ(u32(12), 0x00040000u) << "file version .4.0";
  EXPECT_EQ(u32(16), 0x00010000u) << "product version 1.0";
  EXPECT_EQ(u32(20), 0x00000000u) << "product version .0.0";
  EXPECT_EQ(u32(28), 0u) << "no file flags";
  EXPECT_EQ(u32(32), 0x00000004u) << "VOS__WINDOWS32";
  EXPECT_EQ(u32(36), 1u) << "VFT_APP";

  const pe::VersionBlock* strings = root.Child(u"StringFileInfo");
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(strings->children.size(), 1u);
  const pe::VersionBlock& table = strings->children[0];
  EXPECT_EQ(Ascii(table.key), "040904E4");
  ASSERT_EQ(table.children.size(), 2u) << "no strings but the two versions";
  ASSERT_NE(table.Child(u"FileVersion"), nullptr);
  ASSERT_NE(table.Child(u"ProductVersion"), nullptr);
  EXPECT_EQ(Ascii(table.Child(u"FileVersion")->Text()), "1.13.4.0");
  EXPECT_EQ(Ascii(table.Child(u"ProductVersion")->Text()), "1.0.0.0");

  const pe::VersionBlock* vars = root.Child(u"VarFileInfo");
  ASSERT_NE(vars, nullptr);
  const pe::VersionBlock* translation = vars->Child(u"Translation");
  ASSERT_NE(translation, nullptr);
  EXPECT_EQ(translation->value, (std::vector<std::uint8_t>{0x09, 0x04, 0xE4, 0x04}));
}

TEST_P(ProgramFileTest, Manifest) {
  auto manifests = file_->Find(kManifest);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]->name, pe::ResourceId(std::uint16_t{1}));
  std::string xml(manifests[0]->data.begin(), manifests[0]->data.end());
  for (const char* part : {
           R"(<assemblyIdentity type="win32" name="VeldaIB2013DBUpdate" version="1.13.4.0" )"
           R"(processorArchitecture="*"/>)",
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
       }) {
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(xml.find("Common-Controls"), std::string::npos);
  EXPECT_EQ(xml.find("dpiAware"), std::string::npos);
  EXPECT_EQ(xml.find("dpiAwareness"), std::string::npos);
  std::size_t systems = 0;
  for (std::size_t at = xml.find("<supportedOS "); at != std::string::npos;
       at = xml.find("<supportedOS ", at + 1)) {
    ++systems;
  }
  EXPECT_EQ(systems, 4u);
}

TEST_P(ProgramFileTest, MainIconIsOne32By32ImageWith256Colours) {
  std::vector<const pe::Resource*> groups = file_->Find(kGroupIcon);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->name, pe::ResourceId(std::u16string(u"MAINICON")));
  const std::vector<std::uint8_t>& group = groups[0]->data;
  ASSERT_EQ(group.size(), 6u + 14u);
  EXPECT_EQ(group[4], 1) << "one image";
  EXPECT_EQ(group[6], 32);
  EXPECT_EQ(group[7], 32);
  EXPECT_EQ(group[12], 8) << "bits per pixel";
  std::uint16_t image_id = static_cast<std::uint16_t>(group[18] | group[19] << 8);
  bool found = false;
  for (const pe::Resource* icon : file_->Find(kIcon))
    found |= icon->name == pe::ResourceId(image_id);
  EXPECT_TRUE(found);
}

// What ships is optimised and stripped; its debug information lives in a file beside it. So
// does the repair tool that ships beside the program.
TEST_P(ProgramFileTest, ShipsWithoutDebugInformation) {
  const std::string tool =
      (std::filesystem::path(GetParam()).parent_path() / "pdxrepair.exe").string();
  for (const std::string& path : {GetParam(), tool}) {
    SCOPED_TRACE(path);
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "not built, though it ships beside the program";
      continue;
    }
    const pe::File file(path);
    for (const std::string& name : file.SectionNames()) {
      EXPECT_NE(name.rfind(".debug", 0), 0u) << "section " << name;
    }
    EXPECT_EQ(file.SymbolCount(), 0u) << "symbol table";
    EXPECT_LT(file.Size(), 4u << 20) << "bytes";
    EXPECT_TRUE(std::filesystem::exists(path + ".debug"));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ProgramFileTest, ::testing::ValuesIn(Programs()),
                         [](const auto& info) {
                           return std::string(Is64BitBuild(info.param) ? "x86_64" : "i686");
                         });

}  // namespace
