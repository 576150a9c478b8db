// Secondary indexes kept a record at a time: after every single-record change made in place each
// index holds the entries a rebuild gives, in the same order, and checks whole; what cannot be
// kept that way goes to the rewrite, with its refusals.
#include "pdx/index/secondary_in_place.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "pdx/error.h"
#include "pdx/format/code_page.h"
#include "pdx/format/header.h"
#include "pdx/index/secondary_check.h"
#include "pdx/index/secondary_files.h"
#include "pdx/storage/block_reader.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "tests/support/fault_env.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::LimitedEnv;
using testing::Snapshot;
using testing::TempDir;

// A keyed table in 1 KB blocks, so that records and index entries split blocks, with an index of
// each kind: one field (.Xnn), a case-insensitive pair (.XG0), a unique descending number (.XG1).
std::string MakeTable(const std::string& dir, int n) {
  TableSpec spec;
  spec.fields = {
      {"Nr", FieldType::kLong, 4}, {"Naam", FieldType::kAlpha, 24}, {"Code", FieldType::kLong, 4}};
  spec.key_field_count = 1;
  spec.block_size = 1024;
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    const std::string name = (i % 3 == 0 ? "naam " : "Naam ") + std::to_string(i % 97);
    rows.push_back({std::int32_t{i * 10}, Utf8ToUtf16(name),
                    i == 0 ? Value{} : Value(std::int32_t{i * 10 + 1})});  // one NULL
  }
  const std::string path = dir + "/T.DB";
  CreateTable(Env::Default(), path, spec, rows);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  t->CreateSecondaryIndex({"", {"Naam"}, false, false, false});
  t->CreateSecondaryIndex({"NaamCode", {"Naam", "Code"}, false, true, false});
  t->CreateSecondaryIndex({"Code", {"Code"}, true, false, true});
  return path;
}

// The entries of every index in index order, without the block hint that ends each.
std::map<std::string, std::vector<std::vector<std::uint8_t>>> Entries(const std::string& db) {
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> out;
  for (const SecondaryFiles& files : FindSecondaryFiles(Env::Default(), db)) {
    auto file = Env::Default().OpenForRead(files.x_path);
    const TableHeader h = TableHeader::Read(*file, files.x_path);
    BlockReader reader(*file, h, files.x_path);
    Block b;
    auto& list = out[fs::path(files.x_path).extension().string()];
    while (reader.Next(b))
      for (int i = 0; i < b.count; ++i) {
        const std::uint8_t* r = b.Record(i, h.record_size);
        list.emplace_back(r, r + h.record_size - 2);
      }
  }
  return out;
}

void ExpectIndexesCheck(const std::string& db) {
  for (const IndexCheck& check : CheckIndexes(Env::Default(), db)) {
    EXPECT_TRUE(check.ok) << check.index;
    for (const auto& note : check.notes)
      EXPECT_NE(note.find("name another block"), std::string::npos) << check.index << ": " << note;
  }
}

void CopyDir(const std::string& from, const std::string& to) {
  for (const auto& e : fs::directory_iterator(from))
    fs::copy_file(e.path(), fs::path(to) / e.path().filename());
}

// Random inserts and deletes, in place on one copy (which may not rename: a rewrite would fail)
// and by rewriting on another: the same outcome, the same entries in the same order.
TEST(SecondaryInPlace, KeepEveryIndexAsARebuildWould) {
  TempDir src, a, b;
  MakeTable(src.path(), 1500);
  CopyDir(src.path(), a.path());
  CopyDir(src.path(), b.path());
  LimitedEnv in_place(LimitedEnv::Limit::kNoRename), rewrite(LimitedEnv::Limit::kNoInPlace);
  std::mt19937 rng(7);
  std::set<std::int32_t> keys;
  for (int i = 0; i < 1500; ++i) keys.insert(i * 10);
  // 200 random changes; then 220 neighbouring records deleted, which empties blocks of the
  // number index onto its free list, and 50 inserted elsewhere, which take them again.
  for (int op = 0; op < 470; ++op) {
    bool insert = rng() % 3 != 0;
    std::int32_t key = static_cast<std::int32_t>(rng() % 16000);
    if (!insert && rng() % 4 != 0) key = *std::next(keys.begin(), rng() % keys.size());
    if (op >= 200) {
      insert = op >= 420;
      key = insert ? 5003 + (op - 420) * 10 : 5000 + (op - 200) * 10;
    }
    const std::string name = (rng() % 2 ? "NAAM " : "naam ") + std::to_string(rng() % 120);
    // Numbers apart from the table's, but now and then one of the table's again.
    const std::int32_t code = key % 7 == 0 ? key / 10 * 10 + 1 : 100000 + key;
    SCOPED_TRACE("op " + std::to_string(op) + (insert ? ": insert " : ": delete ") +
                 std::to_string(key) + " " + name);
    auto run = [&](Env& env, const std::string& dir) -> std::string {
      auto t = Table::Open(env, dir + "/T.DB", OpenMode::kExclusive);
      try {
        if (insert) {
          t->Insert({{0, key}, {1, Utf8ToUtf16(name)}, {2, code}});
          return "inserted";
        }
        return "deleted " + std::to_string(t->DeleteWhere(0, Value(key)));
      } catch (const Error& e) {
        return "refused " + std::to_string(static_cast<int>(e.kind()));
      }
    };
    const std::string got = run(in_place, a.path());
    EXPECT_EQ(got, run(rewrite, b.path()));
    if (got == "inserted") keys.insert(key);
    if (got == "deleted 1") keys.erase(key);
    EXPECT_TRUE(Entries(a.path() + "/T.DB") == Entries(b.path() + "/T.DB"));
    if (op % 50 == 49) ExpectIndexesCheck(a.path() + "/T.DB");
    if (op == 419) {
      auto x = Env::Default().OpenForRead(a.path() + "/T.XG1");
      EXPECT_NE(TableHeader::Read(*x, "T.XG1").first_free, 0) << "no index block was freed";
    }
    if (::testing::Test::HasFailure()) break;
  }
  ExpectIndexesCheck(a.path() + "/T.DB");
}

// The engine's own indexes (every keyed sample with a maintained one and records) follow a change
// in place as they follow a rebuild: the first record deleted and inserted again, one copy in
// place, one by rewriting; the same entries in the same order, and a clean check.
TEST(SecondaryInPlace, EngineWrittenIndexesFollowAChangeInPlace) {
  int in_place = 0;
  for (const auto& e : fs::recursive_directory_iterator(testing::SamplePath(""))) {
    if (testing::Lower(e.path().extension().string()) != ".db") continue;
    const std::string sample = e.path().string();
    auto file = Env::Default().OpenForRead(sample);
    const TableHeader h = TableHeader::Read(*file, sample);
    file.reset();
    if (h.Encrypted() || h.file_type != FileType::kKeyedDb || h.key_fields != 1 ||
        h.num_records < 2 || FindSecondaryFiles(Env::Default(), sample).empty())
      continue;
    SCOPED_TRACE(sample);
    const std::string rel = fs::relative(sample, testing::SamplePath("")).generic_string();
    TempDir a, b;
    const std::string pa = testing::CopyFamily(rel, a.path());
    const std::string pb = testing::CopyFamily(rel, b.path());
    test_support::FaultEnv counting(Env::Default());
    LimitedEnv rewrite(LimitedEnv::Limit::kNoInPlace);
    auto run = [](Env& env, const std::string& path) {
      auto t = Table::Open(env, path, OpenMode::kExclusive);
      Row first;
      if (!t->Scan()->Next(first)) return std::string("empty");
      std::vector<std::pair<int, Value>> values;
      for (std::size_t i = 0; i < first.size(); ++i)
        values.emplace_back(static_cast<int>(i), first[i]);
      try {
        const std::size_t n = t->DeleteWhere(0, first[0]);
        t->Insert(values);
        return "deleted " + std::to_string(n) + ", inserted";
      } catch (const Error& e) {
        return "refused " + std::to_string(static_cast<int>(e.kind()));
      }
    };
    const std::string got = run(counting, pa);
    EXPECT_EQ(got, run(rewrite, pb));
    EXPECT_TRUE(Entries(pa) == Entries(pb));
    ExpectIndexesCheck(pa);
    if (std::find(counting.kinds().begin(), counting.kinds().end(), "rename") ==
        counting.kinds().end())
      ++in_place;
  }
  EXPECT_GE(in_place, 7);  // rat/Atendimentos, Tecnicos, Chamadas; CUSTOMER, AREACODES; fk4, C
}

// What an index cannot follow in place goes to the rewrite: refused there as a rebuild refuses
// it, with the files as they were, or made there.
TEST(SecondaryInPlace, LeaveToTheRewriteWhatTheyCannotKeep) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::function<void(Table&)> change;
    Error::Kind refused;  // kIo: not refused
  };
  auto set_byte = [](const std::string& path, std::uint64_t at, std::uint8_t v) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(v));
  };
  const std::vector<Case> cases = {
      {"a unique value twice", [](const std::string&) {},
       [](Table& t) {
         t.Insert({{0, std::int32_t{5}}, {2, std::int32_t{11}}});
       },
       Error::Kind::kKeyViolation},
      {"a second NULL in a unique index", [](const std::string&) {},
       [](Table& t) {
         t.Insert({{0, std::int32_t{5}}});
       },
       Error::Kind::kKeyViolation},
      {"an index not maintained",
       [&](const std::string& dir) { set_byte(dir + "/T.XG0", 0x04, 6); },
       [](Table& t) {
         t.Insert({{0, std::int32_t{5}}, {2, std::int32_t{12}}});
       },
       Error::Kind::kIo},
      {"an index out of date",
       [&](const std::string& dir) { set_byte(dir + "/T.XG1", 0x2F, 0x77); },
       [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{20})); }, Error::Kind::kIo},
      {"an index entry missing",
       [&](const std::string& dir) {
         // The first entry of .X02 ("naam 0", key 0) renamed past every other.
         set_byte(dir + "/T.X02", 0x800 + 6, 'z');
       },
       [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{0})); }, Error::Kind::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeTable(dir.path(), 300);
    c.prepare(dir.path());
    const auto before = Snapshot(dir.path());
    const std::string path = dir.path() + "/T.DB";
    test_support::FaultEnv counting(Env::Default());
    try {
      auto t = Table::Open(counting, path, OpenMode::kExclusive);
      c.change(*t);
      EXPECT_EQ(c.refused, Error::Kind::kIo) << "made";
      EXPECT_TRUE(std::find(counting.kinds().begin(), counting.kinds().end(), "rename") !=
                  counting.kinds().end())
          << "made in place";
      ExpectIndexesCheck(path);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.refused) << e.what();
      EXPECT_TRUE(Snapshot(dir.path()) == before);
    }
  }
}

}  // namespace
}  // namespace pdx
