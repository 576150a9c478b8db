#include "pdx/index/secondary_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/index/secondary_writer.h"
#include "pdx/storage/block_reader.h"

namespace pdx {
namespace {

const char* const kIndexedSamples[] = {
    "db/CUSTOMER.DB",   "db/AREACODES.DB",   "joins/C.DB",           "joins/case.db",
    "joins/fk1.db",     "joins/fk2.db",      "joins/fk3.db",         "joins/fk4.db",
    "joins/indexed.db", "joins/multiple.db", "joins/to_multiple.db",
};

TableHeader ReadHeader(Env& env, const std::string& path) {
  auto file = env.OpenForRead(path);
  return TableHeader::Read(*file, path);
}

std::vector<std::uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Header bytes that are pointers, counters and times of the writing program, or names the test
// writes differently: everything else must match.
std::set<std::size_t> MeaninglessBytes(const TableHeader& h, bool x_file) {
  std::set<std::size_t> skip{0x12, 0x13, 0x2D, 0x2F, 0x49, 0x4A, 0x4B, 0x4C};
  for (std::size_t i = 0x16; i < 0x1E; ++i) skip.insert(i);
  for (std::size_t i = 0x30; i < 0x38; ++i) skip.insert(i);
  const std::size_t nf = h.fields.size();
  std::size_t names = 0;
  if (x_file) {
    for (std::size_t i = 0x60; i < 0x64; ++i) skip.insert(i);  // update time
    names = 0x78 + 2 * nf;
    for (std::size_t i = names; i < names + 4 + 4 * nf; ++i) skip.insert(i);
    names += 4 + 4 * nf;
  } else {
    skip.insert(0x2C);  // follows the .X's change count
    names = 0x58 + 2 * nf;
    for (std::size_t i = names; i < names + 4; ++i) skip.insert(i);
    names += 4;
  }
  for (std::size_t i = names; i < names + static_cast<std::size_t>(h.TableNameLength()); ++i) {
    skip.insert(i);
  }
  return skip;
}

// The engine's own files are the reference: rebuilt from each sample's table, every maintained
// index has the same records with the same block hints, laid out in the same blocks, under the
// same tree, with the same header apart from bytes that carry no meaning.
TEST(SecondaryBuilder, RebuildsTheSamplesOwnIndexFiles) {
  Env& env = Env::Default();
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() /
      ("secondary_builder_test_" +
       std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(out);
  int maintained = 0;
  for (const char* sample : kIndexedSamples) {
    const std::string db_path = std::string(VELDA_SAMPLES_DIR) + "/" + sample;
    const TableHeader db = ReadHeader(env, db_path);
    for (const FoundSecondaryIndex& found : ReadSecondaryIndexes(env, db_path, db)) {
      SCOPED_TRACE(found.files.x_path);
      // A non-maintained index is only as current as its last use (case.x01 misses a record).
      if (!found.definition.maintained) continue;
      ++maintained;
      const SecondaryIndexBuilder built =
          BuildSecondaryIndex(env, db_path, db, found.definition, sample);
      const TableHeader sample_x = ReadHeader(env, found.files.x_path);
      const TableHeader sample_y = ReadHeader(env, found.files.y_path);
      SecondaryWriteInput input;
      input.db = &db;
      input.definition = &found.definition;
      input.builder = &built;
      input.x_name = sample_x.table_name;
      input.y_name = sample_y.table_name;
      const std::string x_path = (out / "index.x").string();
      const std::string y_path = (out / "index.y").string();
      WriteSecondaryFiles(env, input, x_path, y_path);

      const std::vector<std::uint8_t> want_x = Slurp(found.files.x_path);
      const std::vector<std::uint8_t> got_x = Slurp(x_path);
      const std::vector<std::uint8_t> want_y = Slurp(found.files.y_path);
      const std::vector<std::uint8_t> got_y = Slurp(y_path);
      ASSERT_EQ(got_x.size(), want_x.size());
      ASSERT_EQ(got_y.size(), want_y.size());
      EXPECT_TRUE(std::equal(got_x.begin() + 0x800, got_x.end(), want_x.begin() + 0x800));
      EXPECT_TRUE(std::equal(got_y.begin() + 0x800, got_y.end(), want_y.begin() + 0x800));
      const auto skip_x = MeaninglessBytes(sample_x, true);
      for (std::size_t i = 0; i < 0x800; ++i) {
        if (skip_x.count(i)) continue;
        // fk4.XG0 alone carries a family byte one above its table's; ours copies the table's.
        if (i == 0x2E) {
          EXPECT_EQ(got_x[i], db.family);
          continue;
        }
        EXPECT_EQ(got_x[i], want_x[i]) << "X header byte 0x" << std::hex << i;
      }
      const auto skip_y = MeaninglessBytes(sample_y, false);
      for (std::size_t i = 0; i < 0x800; ++i) {
        if (!skip_y.count(i)) {
          EXPECT_EQ(got_y[i], want_y[i]) << "Y header byte 0x" << std::hex << i;
        }
      }
      // What the engine's rule ties together: .Y 0x2C = .X 0x2D, .X 0x2F = the table's 0x2D.
      EXPECT_EQ(got_y[0x2C], got_x[0x2D]);
      EXPECT_EQ(got_x[0x2F], db.change_count);
    }
  }
  EXPECT_EQ(maintained, 11);
  std::error_code ignored;
  std::filesystem::remove_all(out, ignored);
}

}  // namespace
}  // namespace pdx
