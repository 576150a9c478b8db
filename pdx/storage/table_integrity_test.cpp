/*
 * Runs FindIncompleteness over the sample tables found on disk and expects no findings, so a check
 * that grows too strict shows up here with the table's path and each finding.
 */
#include "pdx/storage/table_integrity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pdx/test_support.h"

namespace pdx {
namespace {

using testing::Lower;
using testing::SamplePath;

std::vector<std::string> SampleTables() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(SamplePath("")))
    if (Lower(e.path().extension().string()) == ".db") out.push_back(e.path().string());
  // Directory iteration has no fixed order; sorting keeps failure output comparable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

// The engine's own tables are whole: the check must refuse none of them.
TEST(TableIntegrity, EveryEngineWrittenSampleIsWhole) {
  Env& env = Env::Default();
  int checked = 0;
  for (const auto& path : SampleTables()) {
    auto family = TableFamily::Find(env, path);
    auto file = env.OpenForRead(family.db);
    TableHeader h = TableHeader::Read(*file, family.db);
    // Encrypted tables are skipped and not counted in checked.
    if (h.Encrypted()) continue;
    auto found = FindIncompleteness(env, *file, h, family);
    std::string all;
    for (const auto& f : found) all += "\n  " + f;
    EXPECT_TRUE(found.empty()) << path << all;
    ++checked;
  }
  // Without this floor, an empty sample folder would pass.
  EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace pdx
