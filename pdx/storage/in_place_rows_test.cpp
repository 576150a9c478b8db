// A single-record change made in place leaves the files exactly as the whole-table rewrite
// does, and touches only a few blocks.
#include "pdx/storage/in_place_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "pdx/error.h"
#include "pdx/format/code_page.h"
#include "pdx/format/header.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::Masked;
using testing::Snapshot;
using testing::TempDir;
using Files = std::map<std::string, std::vector<std::uint8_t>>;

// Passes everything on, noting the file operations that change files; with `in_place` off it
// cannot open files for update, so every change takes the rewrite.
class RecordingEnv : public EnvWrapper {
 public:
  explicit RecordingEnv(bool in_place) : EnvWrapper(Env::Default()), in_place_(in_place) {}
  std::vector<std::string> ops;
  std::size_t written = 0;

  class Updatable : public UpdatableFile {
   public:
    Updatable(RecordingEnv& env, std::unique_ptr<UpdatableFile> f, std::string name)
        : env_(env), f_(std::move(f)), name_(std::move(name)) {}
    std::size_t Read(std::uint64_t o, std::size_t n, std::uint8_t* out) override {
      return f_->Read(o, n, out);
    }
    std::uint64_t Size() override { return f_->Size(); }
    void Write(std::uint64_t o, const std::uint8_t* d, std::size_t n) override {
      env_.ops.push_back("write " + name_);
      env_.written += n;
      f_->Write(o, d, n);
    }
    void Truncate(std::uint64_t size) override {
      env_.ops.push_back("truncate " + name_);
      f_->Truncate(size);
    }
    void Sync() override { f_->Sync(); }

   private:
    RecordingEnv& env_;
    std::unique_ptr<UpdatableFile> f_;
    std::string name_;
  };

  std::unique_ptr<WritableFile> Create(const std::string& p) override {
    ops.push_back("create " + fs::path(p).filename().string());
    return base_.Create(p);
  }
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& p) override {
    if (!in_place_) throw Error(Error::Kind::kUnsupported, p + ": not here");
    return std::make_unique<Updatable>(*this, base_.OpenForUpdate(p),
                                       fs::path(p).extension().string());
  }
  void Rename(const std::string& a, const std::string& b) override {
    ops.push_back("rename " + fs::path(a).filename().string());
    base_.Rename(a, b);
  }

 private:
  Env& base_ = Env::Default();
  bool in_place_;
};

// A keyed table of `n` records with keys 0, 10, 20, ... in 1 KB blocks filled full, so that
// inserts split blocks, and a .PX of two levels from about 4 700 records on.
std::string MakeTable(const std::string& dir, int n, bool keyed = true) {
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4}, {"Naam", FieldType::kAlpha, 40}};
  spec.key_field_count = keyed ? 1 : 0;
  spec.block_size = 1024;
  std::string path = dir + "/T.DB";
  TableCreator creator(Env::Default(), path, spec, static_cast<std::uint32_t>(n));
  for (int i = 0; i < n; ++i)
    creator.Add({std::int32_t{i * 10}, std::u16string(u"naam ") + Utf8ToUtf16(std::to_string(i))});
  creator.Finish();
  return path;
}

struct Op {
  bool insert;
  std::int32_t key;
  bool by_name = false;  // a delete on the second field: the records named "naam <key / 10>"
};

// Names the first differing byte of each file, which a dump of the first bytes would not show.
void ExpectSameFamily(const std::string& dir_a, const std::string& dir_b) {
  Files fa = Masked(Snapshot(dir_a)), fb = Masked(Snapshot(dir_b));
  EXPECT_EQ(fa.size(), fb.size());
  for (const auto& [name, bytes] : fa) {
    const auto& other = fb[name];
    std::size_t at = 0;
    while (at < bytes.size() && at < other.size() && bytes[at] == other[at]) ++at;
    EXPECT_TRUE(bytes == other) << name << " differs first at offset " << at << " (sizes "
                                << bytes.size() << ", " << other.size() << ")";
  }
}

// Runs `ops` on two copies, one in place and one by rewriting, and compares the families after
// each. Returns the in-place run's operations, by op.
std::vector<std::vector<std::string>> Compare(const std::string& src_dir,
                                              const std::vector<Op>& ops) {
  TempDir a, b;
  for (const auto& e : fs::directory_iterator(src_dir)) {
    fs::copy_file(e.path(), fs::path(a.path()) / e.path().filename());
    fs::copy_file(e.path(), fs::path(b.path()) / e.path().filename());
  }
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE("op " + std::to_string(i) + (op.insert ? ": insert " : ": delete ") +
                 std::to_string(op.key));
    RecordingEnv in_place(true), rewrite(false);
    std::size_t n_in_place = 0, n_rewrite = 0;
    auto run = [&](Env& env, const std::string& dir, std::size_t& n) {
      auto t = Table::Open(env, dir + "/T.DB", OpenMode::kExclusive);
      if (op.insert) {
        try {
          t->Insert({{0, op.key}, {1, std::u16string(u"nieuw ") + Utf8ToUtf16(std::to_string(i))}});
        } catch (const Error& e) {
          EXPECT_EQ(e.kind(), Error::Kind::kKeyViolation) << e.what();
          n = 99;  // both must refuse
        }
      } else if (op.by_name) {
        n = t->DeleteWhere(1,
                           Value(std::u16string(u"naam ") + Utf8ToUtf16(std::to_string(op.key))));
      } else {
        n = t->DeleteWhere(0, Value(op.key));
      }
    };
    run(in_place, a.path(), n_in_place);
    run(rewrite, b.path(), n_rewrite);
    EXPECT_EQ(n_in_place, n_rewrite);
    ExpectSameFamily(a.path(), b.path());
    out.push_back(in_place.ops);
    if (::testing::Test::HasFailure()) break;
  }
  return out;
}

bool Renamed(const std::vector<std::string>& ops) {
  return std::any_of(ops.begin(), ops.end(),
                     [](const auto& o) { return o.rfind("rename", 0) == 0; });
}

TEST(InPlaceRows, LeaveWhatTheRewriteLeaves) {
  TempDir src;
  MakeTable(src.path(), 6000);
  const std::int32_t last = 59990;
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const std::vector<Case> cases = {
      {"split, then no split in the half-full block", {{true, 12345}, {true, 12347}}},
      {"new smallest key, twice", {{true, -5}, {true, -7}}},
      // The last block holds 20 of its 23 records.
      {"after the last record: the last block fills, then a block of its own",
       {{true, last + 1}, {true, last + 2}, {true, last + 3}, {true, last + 4}, {true, last + 5}}},
      {"delete in a block, its first record, a key not there",
       {{false, 20000}, {false, 19780}, {false, 20001}, {false, 20000}}},
      {"a block emptied goes to the free list, an insert takes it back",
       [] {
         std::vector<Op> v;
         for (int k = 30000; k < 30500; k += 10) v.push_back({false, k});
         v.push_back({true, 30001});
         v.push_back({true, 31005});
         return v;
       }()},
      {"block 1 emptied takes over the next block",
       [] {
         std::vector<Op> v;
         for (int k = 0; k < 300; k += 10) v.push_back({false, k});
         v.push_back({true, 5});
         return v;
       }()},
      {"deletes on another field: a record, a block emptied, block 1 emptied",
       [] {
         std::vector<Op> v = {{false, 1000, true}, {false, 99999, true}};
         for (int k = 2300; k < 2346; ++k) v.push_back({false, k, true});
         for (int k = 0; k < 23; ++k) v.push_back({false, k, true});
         return v;
       }()},
      {"the last block emptied",
       {{true, last + 1},
        {true, last + 2},
        {true, last + 3},
        {true, last + 4},
        {false, last + 4},
        {false, last + 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = Compare(src.path(), c.ops);
    for (const auto& o : ops) EXPECT_FALSE(Renamed(o)) << "rewritten, not changed in place";
  }
}

TEST(InPlaceRows, RandomChangesLeaveWhatTheRewriteLeaves) {
  TempDir src;
  MakeTable(src.path(), 600);
  std::mt19937 rng(7);
  std::vector<Op> ops;
  for (int i = 0; i < 400; ++i) {
    // Inserts and deletes of keys near each other, so blocks fill, split and empty.
    std::int32_t key = static_cast<std::int32_t>(rng() % 700) * 5;
    const unsigned kind = rng() % 10;
    ops.push_back({kind < 4, key, kind == 9});
  }
  for (const auto& o : Compare(src.path(), ops)) EXPECT_FALSE(Renamed(o));
}

// Alpha keys under ANSIINTL go where the driver sorts them (small letters first, accents after
// the letter), not where their bytes would: in place exactly as by rewriting.
TEST(InPlaceRows, AlphaKeysTakeTheirPlaceInTheTablesSortOrder) {
  TempDir a, b;
  TableSpec spec;
  spec.fields = {{"Naam", FieldType::kAlpha, 24}, {"Nr", FieldType::kLong, 4}};
  spec.key_field_count = 1;
  spec.block_size = 1024;
  spec.sort_order_name = "ANSIINTL";
  CreateTable(Env::Default(), a.path() + "/T.DB", spec);
  // One table copied: a new table's header takes a byte from the clock.
  for (const auto& e : fs::directory_iterator(a.path()))
    fs::copy_file(e.path(), fs::path(b.path()) / e.path().filename());
  const std::vector<std::string> stems = {"Appel",        "appel", "banaan", "De Vries", "de Vries",
                                          "\xc3\x89mile", "Eva",   "dijk",   "Dijk",     "zeta"};
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i)
    for (const auto& stem : stems)
      names.push_back(stem + " " + std::to_string(i % 7) + "." + std::to_string(i));
  std::shuffle(names.begin(), names.end(), std::mt19937(3));
  RecordingEnv in_place(true), rewrite(false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Row row = {Value(Utf8ToUtf16(names[i])), Value(static_cast<std::int32_t>(i))};
    for (auto [env, dir] :
         {std::pair<Env*, std::string>{&in_place, a.path()}, {&rewrite, b.path()}}) {
      auto t = Table::Open(*env, dir + "/T.DB", OpenMode::kExclusive);
      t->Insert({{0, row[0]}, {1, row[1]}});
    }
  }
  ExpectSameFamily(a.path(), b.path());
  EXPECT_GT(std::count(in_place.ops.begin(), in_place.ops.end(), "write .DB"), 300);

  std::vector<std::string> order;
  auto t = Table::Open(Env::Default(), a.path() + "/T.DB", OpenMode::kShared);
  auto cursor = t->Scan();
  for (Row row; cursor->Next(row);) order.push_back(Utf16ToUtf8(std::get<std::u16string>(row[0])));
  ASSERT_EQ(order.size(), names.size());
  auto place = [&order](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(place("appel 0.0"), place("Appel 0.0"));
  EXPECT_LT(place("Appel 6.13"), place("banaan 0.0"));
  EXPECT_LT(place("de Vries 0.0"), place("De Vries 0.0"));
  EXPECT_LT(place("\xc3\x89mile 6.13"), place("Eva 0.0"));
  EXPECT_LT(place("dijk 0.0"), place("Dijk 0.0"));
}

TEST(InPlaceRows, UnkeyedAppendsInPlace) {
  TempDir src;
  MakeTable(src.path(), 100, false);
  std::vector<Op> ops;
  for (int i = 0; i < 50; ++i) ops.push_back({true, i});
  auto runs = Compare(src.path(), ops);
  for (const auto& o : runs) EXPECT_FALSE(Renamed(o));
}

// A record whose blob the .MB must take: the blob goes after the end of the .MB in the same
// change, the bytes the rewrite gives; a refused insert leaves the .MB as it was.
TEST(InPlaceRows, AppendBlobsToTheMbInPlace) {
  TempDir src;
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4}, {"Notitie", FieldType::kMemo, 11}};
  spec.key_field_count = 1;
  spec.block_size = 1024;
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i)
    rows.push_back(
        {std::int32_t{i * 10}, i % 9 == 0 ? Value(std::u16string(30 + i, u'm')) : Value{}});
  CreateTable(Env::Default(), src.path() + "/T.DB", spec, rows);
  struct Insert {
    std::int32_t key;
    std::size_t memo;  // characters
  };
  const std::vector<Insert> inserts = {{5, 5000}, {15, 40},   {16, 100},
                                       {2000, 0}, {25, 9000}, {15, 300}};
  TempDir a, b;
  for (const auto& e : fs::directory_iterator(src.path())) {
    fs::copy_file(e.path(), fs::path(a.path()) / e.path().filename());
    fs::copy_file(e.path(), fs::path(b.path()) / e.path().filename());
  }
  for (const Insert& in : inserts) {
    SCOPED_TRACE("insert " + std::to_string(in.key));
    RecordingEnv in_place(true), rewrite(false);
    auto run = [&](Env& env, const std::string& dir) {
      auto t = Table::Open(env, dir + "/T.DB", OpenMode::kExclusive);
      try {
        t->Insert({{0, in.key}, {1, std::u16string(in.memo, u'x')}});
        return std::string("inserted");
      } catch (const Error& e) {
        return "refused " + std::to_string(static_cast<int>(e.kind()));
      }
    };
    const Files before = Snapshot(a.path());
    const std::string got = run(in_place, a.path());
    EXPECT_EQ(got, run(rewrite, b.path()));
    EXPECT_FALSE(Renamed(in_place.ops));
    EXPECT_TRUE(Masked(Snapshot(a.path())) == Masked(Snapshot(b.path())));
    if (got != "inserted") {
      EXPECT_TRUE(Snapshot(a.path()) == before);
    }
  }
  auto t = Table::Open(Env::Default(), a.path() + "/T.DB", OpenMode::kShared);
  EXPECT_EQ(t->FindDamage(), std::vector<std::string>{});
}

// At a million records the .DB is 47 MB: one insert writes a few blocks of it.
TEST(InPlaceRows, WriteAFewBlocks) {
  TempDir dir;
  std::string path = MakeTable(dir.path(), 20000);
  RecordingEnv env(true);
  {
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    t->DeleteWhere(0, Value(std::int32_t{5000}));
    t->Insert({{0, std::int32_t{5001}}});
  }
  EXPECT_FALSE(Renamed(env.ops));
  // Header and block of the .DB, header and two index blocks of the .PX, twice; and the chain's
  // last block twice each time, with a stand-in and back (write_order.h).
  EXPECT_LE(env.written, 2u * (2048 + 1024 + 2048 + 2 * 2048 + 2 * 1024));
  EXPECT_EQ(Table::Open(Env::Default(), path, OpenMode::kShared)->FindDamage(),
            std::vector<std::string>{});
}

// What the change reads on its way is checked; a disagreement refuses it and writes nothing.
TEST(InPlaceRows, RefuseWhatTheyFindDamaged) {
  TempDir dir;
  std::string path = MakeTable(dir.path(), 3000);
  auto h = [&] {
    auto f = Env::Default().OpenForRead(path);
    return TableHeader::Read(*f, path);
  }();
  // The count of the block where key 15000 lives (record 1500, block 1500 / 22 + 1).
  const int per = h.RecordsPerBlock();
  const int block = 1500 / per + 1;
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(h.BlockOffset(block) + 4));
    const std::uint16_t add = static_cast<std::uint16_t>((per - 2) * h.record_size);
    f.put(static_cast<char>(add & 0xFF));
    f.put(static_cast<char>(add >> 8));
  }
  Files before = Snapshot(dir.path());
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  for (int k : {15001, 15000}) {
    try {
      if (k % 10)
        t->Insert({{0, std::int32_t{k}}});
      else
        t->DeleteWhere(0, Value(std::int32_t{k}));
      ADD_FAILURE() << "changed a damaged table";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kCorrupt);
      EXPECT_NE(std::string(e.what()).find("block " + std::to_string(block)), std::string::npos)
          << e.what();
    }
  }
  t.reset();
  EXPECT_EQ(Snapshot(dir.path()), before);
}

}  // namespace
}  // namespace pdx
