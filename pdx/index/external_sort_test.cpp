#include "pdx/index/external_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "pdx/format/code_page.h"
#include "pdx/index/binary_key_sort.h"
#include "pdx/index/sort_test_support.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFiles;
using testing::SmallRuns;
using testing::TempDir;

TEST(ExternalSort, StableInManyRunsAndLeavesNoScratch) {
  TempDir dir;
  const std::string table = dir.File("Big.DB");
  std::mt19937 random(7);
  std::vector<std::vector<std::uint8_t>> records;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> r(6);
    r[0] = static_cast<std::uint8_t>(random() % 4);  // many ties
    r[1] = static_cast<std::uint8_t>(random() % 3);
    std::memcpy(r.data() + 2, &i, 4);
    records.push_back(r);
  }
  auto less = [](const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 2) < 0; };
  std::vector<std::vector<std::uint8_t>> expected = records;
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const auto& a, const auto& b) { return less(a.data(), b.data()); });

  for (std::size_t run_bytes : {std::size_t{0}, std::size_t{100}, std::size_t{1000}}) {
    SCOPED_TRACE(run_bytes);
    SmallRuns runs(run_bytes);
    {
      ExternalSorter sorter(SortScratch{&Env::Default(), table}, 6, less);
      for (const auto& r : records) sorter.Add(r.data());
      sorter.Finish();
      const auto scratch = ScratchFiles(dir.path());
      if (run_bytes == 0) {
        EXPECT_TRUE(scratch.empty());  // one run: memory only
      } else {
        ASSERT_FALSE(scratch.empty());
        for (const std::string& name : scratch) {
          EXPECT_EQ(name.rfind("Big.sort", 0), 0u) << name;
          EXPECT_EQ(name.substr(name.size() - 7), ".pdxnew") << name;
        }
      }
      for (int pass = 0; pass < 2; ++pass) {
        auto read = sorter.Read();
        std::size_t i = 0;
        while (const std::uint8_t* r = read->Next()) {
          ASSERT_LT(i, expected.size());
          ASSERT_EQ(std::memcmp(r, expected[i].data(), 6), 0) << "record " << i;
          ++i;
        }
        EXPECT_EQ(i, expected.size());
      }
    }
    EXPECT_TRUE(ScratchFiles(dir.path()).empty());
    {
      // Given up half way.
      ExternalSorter sorter(SortScratch{&Env::Default(), table}, 6, less);
      for (const auto& r : records) sorter.Add(r.data());
    }
    EXPECT_TRUE(ScratchFiles(dir.path()).empty());
  }
}

// Giving a big table its key sorts it in runs: the same table, the same refusal of a repeated
// key, as sorting in memory.
TEST(ExternalSort, KeyingATableInRunsAsInMemory) {
  const std::vector<Field> fields = {{"Code", FieldType::kAlpha, 6}, {"N", FieldType::kLong, 4}};
  auto rows = [](bool repeat) {
    std::vector<Row> out;
    for (int i = 0; i < 3000; ++i) {
      const int k = (i * 7919) % 3001;
      out.push_back({std::u16string(u"K") + Utf8ToUtf16(std::to_string(repeat ? k % 2900 : k)),
                     std::int32_t{i}});
    }
    return out;
  };
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat ? "a key repeats" : "keys differ");
    std::vector<std::vector<std::uint8_t>> tables;
    std::vector<std::string> errors;
    // One table for both: a new table's family byte is its own.
    TempDir source;
    TableSpec spec;
    spec.fields = fields;
    spec.block_size = 1024;
    CreateTable(Env::Default(), source.File("K.DB"), spec, rows(repeat));
    for (std::size_t run_bytes : {std::size_t{0}, std::size_t{500}}) {
      TempDir dir;
      const std::string path = dir.File("K.DB");
      fs::copy_file(source.File("K.DB"), path);
      SmallRuns runs(run_bytes);
      try {
        Table::Open(Env::Default(), path, OpenMode::kExclusive)->CreatePrimaryIndex(1, "");
        errors.emplace_back();
      } catch (const Error& e) {
        errors.emplace_back(std::string(e.what()).substr(dir.path().size()));
      }
      EXPECT_TRUE(ScratchFiles(dir.path()).empty());
      std::vector<std::uint8_t> db = testing::ReadBytes(path);
      std::fill(db.begin() + 0x60, db.begin() + 0x64, 0);  // the time of the change
      tables.push_back(db);
    }
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(errors[0].empty(), !repeat) << errors[0];
    EXPECT_TRUE(tables[0] == tables[1]);
  }
}

// Keys that share long starts, that are starts of one another, that hold zero bytes where a
// shorter key ends, and that repeat: in memory and through runs, they come out in memcmp order
// (a start first) and, where equal, in the order they went in.
TEST(BinaryKeySort, MemcmpOrderAndStableWhereKeysTieOrStartEachOther) {
  TempDir dir;
  std::mt19937 random(11);
  const std::vector<std::uint8_t> stem = {0x41, 0x42, 0x00, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
  std::vector<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < 4000; ++i) {
    std::vector<std::uint8_t> k(stem.begin(), stem.begin() + 3 + random() % 7);
    const int tail = static_cast<int>(random() % 12);
    for (int t = 0; t < tail; ++t) k.push_back(static_cast<std::uint8_t>(random() % 3));
    keys.push_back(k);
  }
  keys.push_back({});  // an empty key sorts first
  std::vector<std::uint32_t> expected(keys.size());
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::lexicographical_compare(keys[a].begin(), keys[a].end(), keys[b].begin(),
                                        keys[b].end());
  });
  for (std::size_t run_bytes : {std::size_t{0}, std::size_t{700}}) {
    SCOPED_TRACE(run_bytes == 0 ? "in memory" : "through runs");
    BinaryKeySorter sorter({&Env::Default(), dir.File("K.DB")}, 4,
                           run_bytes == 0 ? std::size_t{1} << 20 : run_bytes);
    for (std::uint32_t i = 0; i < keys.size(); ++i)
      sorter.Add(keys[i].data(), keys[i].size(), reinterpret_cast<const std::uint8_t*>(&i));
    sorter.Finish();
    EXPECT_EQ(sorter.spilled(), run_bytes != 0);
    EXPECT_EQ(testing::ReadOrder(sorter), expected);
  }
}

// An index's equal values, as its keys hold them: a long start the same, the value, then the
// record's own bytes last. Every value is in every run and some keys repeat whole, so that the
// merge meets keys that differ only at their end, or not at all, at every turn.
TEST(BinaryKeySort, RunsOfTheSameValuesMergeInOrderAndStable) {
  TempDir dir;
  std::vector<std::vector<std::uint8_t>> keys;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> k(24, 0x5A);
    k.push_back(static_cast<std::uint8_t>(i % 37));
    k.push_back(0);
    const std::uint32_t own = i % 11 == 0 ? 7 : i / 37;  // some keys whole the same
    k.push_back(static_cast<std::uint8_t>(own >> 8));
    if (i % 5 != 0) k.push_back(static_cast<std::uint8_t>(own));  // some a start of others
    keys.push_back(k);
  }
  std::vector<std::uint32_t> expected(keys.size());
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  std::stable_sort(expected.begin(), expected.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  for (std::size_t run_bytes : {std::size_t{900}, std::size_t{9000}}) {
    SCOPED_TRACE(run_bytes);
    BinaryKeySorter sorter({&Env::Default(), dir.File("K.DB")}, 4, run_bytes);
    for (std::uint32_t i = 0; i < keys.size(); ++i)
      sorter.Add(keys[i].data(), keys[i].size(), reinterpret_cast<const std::uint8_t*>(&i));
    sorter.Finish();
    EXPECT_TRUE(sorter.spilled());
    EXPECT_EQ(testing::ReadOrder(sorter), expected);
  }
}

}  // namespace
}  // namespace pdx
