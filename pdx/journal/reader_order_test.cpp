// A change in place killed part way, read by pxlib before any engine of ours rolls it back: a
// reader that knows nothing of the journal should find the old records or the new ones.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <paradox.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "pdx/format/code_page.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "tests/support/child_run.h"
#include "tests/support/fault_env.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Ends the process before the chosen write of a live file: every write before it whole, none of
// it (FaultEnv's kill writes half of the write it stops at).
class WholeWriteKill : public Env {
 public:
  WholeWriteKill(Env& base, long at) : base_(base), at_(at) {}
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& p) override {
    return base_.OpenForRead(p);
  }
  std::unique_ptr<WritableFile> Create(const std::string& p) override { return base_.Create(p); }
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& p) override {
    return std::make_unique<File>(*this, base_.OpenForUpdate(p));
  }
  bool FileExists(const std::string& p) override { return base_.FileExists(p); }
  bool DirectoryExists(const std::string& p) override { return base_.DirectoryExists(p); }
  std::vector<std::string> ListDirectory(const std::string& d) override {
    return base_.ListDirectory(d);
  }
  void Rename(const std::string& f, const std::string& t) override { base_.Rename(f, t); }
  void Remove(const std::string& p) override { base_.Remove(p); }
  void SyncDirectory(const std::string& d) override { base_.SyncDirectory(d); }
  std::unique_ptr<FileLock> Lock(const std::string& p, bool exclusive) override {
    return base_.Lock(p, exclusive);
  }
  long writes() const { return writes_; }

 private:
  class File : public UpdatableFile {
   public:
    File(WholeWriteKill& env, std::unique_ptr<UpdatableFile> f) : env_(env), f_(std::move(f)) {}
    std::size_t Read(std::uint64_t o, std::size_t n, std::uint8_t* out) override {
      return f_->Read(o, n, out);
    }
    std::uint64_t Size() override { return f_->Size(); }
    void Write(std::uint64_t o, const std::uint8_t* d, std::size_t n) override {
      if (++env_.writes_ == env_.at_) std::_Exit(test_support::FaultEnv::kKilledStatus);
      f_->Write(o, d, n);
    }
    void Truncate(std::uint64_t s) override { f_->Truncate(s); }
    void Sync() override { f_->Sync(); }

   private:
    WholeWriteKill& env_;
    std::unique_ptr<UpdatableFile> f_;
  };
  Env& base_;
  long at_;
  long writes_ = 0;
};

void Quiet(pxdoc_t*, int, const char*, void*) {}

// Every record's bytes as pxlib finds them, sorted; nullopt when pxlib cannot read the table or
// one of the records its header counts. (Its blob reader cannot open our .MB: a blob is seen by
// its pointer in the record.)
std::optional<std::vector<std::string>> ReadWithPxlib(const std::string& db) {
  static const bool booted = [] {
    PX_boot();
    return true;
  }();
  (void)booted;
  std::unique_ptr<pxdoc_t, void (*)(pxdoc_t*)> doc(PX_new2(Quiet, nullptr, nullptr, nullptr),
                                                   [](pxdoc_t* d) {
                                                     PX_close(d);
                                                     PX_delete(d);
                                                   });
  // pxlib prints what it finds odd (counts that disagree) to stderr.
  std::fflush(stderr);
  const int saved = dup(2);
  std::FILE* null = std::fopen("/dev/null", "w");
  dup2(fileno(null), 2);
  const int opened = PX_open_file(doc.get(), db.c_str());
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(null);
  if (opened < 0) return std::nullopt;
  const int n = PX_get_num_records(doc.get());
  std::vector<char> raw(static_cast<std::size_t>(PX_get_recordsize(doc.get())));
  std::vector<std::string> out;
  for (int r = 0; r < n; ++r) {
    if (PX_get_record(doc.get(), r, raw.data()) == nullptr) return std::nullopt;
    out.emplace_back(raw.begin(), raw.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TableSpec Spec() {
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4},
                 {"Naam", FieldType::kAlpha, 20},
                 {"Notitie", FieldType::kMemo, 11}};
  spec.key_field_count = 1;
  spec.block_size = 1024;
  return spec;
}

// Records of keys 0, 10, 20 ... in blocks of 29, then single-record deletes in place: with 378
// records blocks 1-13 are full and block 14 holds one; with 379 it holds two. Three records of
// block 4 go, so that an insert has room in the middle, and all but one of block 9 (or of block
// 1), so that a delete can empty it.
std::string MakeTable(const std::string& dir, int records, int thin_block, bool indexed) {
  const std::string path = dir + "/T.DB";
  std::vector<Row> rows;
  for (int i = 0; i < records; ++i)
    rows.push_back({std::int32_t{i * 10}, std::u16string(u"naam") + Utf8ToUtf16(std::to_string(i)),
                    i % 40 == 0 ? Value(std::u16string(300, u'm')) : Value{}});
  CreateTable(Env::Default(), path, Spec(), rows);
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  for (int i : {110, 111, 112}) t->DeleteWhere(0, Value(std::int32_t{i * 10}));
  const int first = (thin_block - 1) * 29;
  for (int i = first; i < first + 29; ++i)
    if (i != first + 13) t->DeleteWhere(0, Value(std::int32_t{i * 10}));
  if (indexed) {
    t->CreateSecondaryIndex({"", {"Naam"}, false, false, false});
    t->CreateSecondaryIndex({"ByName", {"Naam", "Nr"}, false, true, true});
  }
  return path;
}

struct Counts {
  int points = 0;  // cuts that leave a rollback journal
  int torn = 0;
};

// Cuts every change of the list at each file operation and before each write, and prints how
// many cuts pxlib finds torn.
void CutEveryChange(bool indexed, bool inserts) {
  struct Change {
    const char* name;
    int records;     // of the table it changes (MakeTable)
    int thin_block;  // the block left with one record
    std::function<void(Table&)> run;
  };
  auto insert = [](int nr, int memo = 0) {
    return [nr, memo](Table& t) {
      std::vector<std::pair<int, Value>> values = {{0, std::int32_t{nr}},
                                                   {1, std::u16string(u"nieuw")}};
      if (memo > 0) values.emplace_back(2, std::u16string(static_cast<std::size_t>(memo), u'x'));
      t.Insert(values);
    };
  };
  auto erase = [](int nr) { return [nr](Table& t) { t.DeleteWhere(0, Value(std::int32_t{nr})); }; };
  const std::vector<Change> changes = {
      {"insert", 378, 9, insert(1105)},
      {"insert after the last record", 378, 9, insert(9999)},
      {"insert into the last block", 379, 9, insert(3775)},
      {"insert that splits a block", 378, 9, insert(15)},
      {"insert that splits the block before the last", 378, 9, insert(3705)},
      {"insert with a memo", 378, 9, insert(1106, 5000)},
      {"delete", 378, 9, erase(1200)},
      {"delete in the last block", 379, 9, erase(3770)},
      {"delete of the last record", 379, 9, erase(3780)},
      {"delete that empties a block", 378, 9, erase(2450)},
      {"delete that empties the last block", 378, 9, erase(3770)},
      {"delete that empties block 1", 379, 1, erase(130)},
      {"insert that splits the full last block", 377, 9, insert(3705)},
  };
  std::map<std::string, Counts> cut_whole, cut_half;
  for (const auto& change : changes) {
    if ((std::string(change.name).rfind("insert", 0) == 0) != inserts) continue;
    const std::string name = std::string(change.name) + (indexed ? ", indexed" : "");
    SCOPED_TRACE(name);
    TempDir base;
    MakeTable(base.path(), change.records, change.thin_block, indexed);
    auto copy = [&](const TempDir& to) {
      for (const auto& e : fs::directory_iterator(base.path()))
        fs::copy_file(e.path(), fs::path(to.path()) / e.path().filename());
      return to.path() + "/T.DB";
    };
    const auto before = ReadWithPxlib(base.File("T.DB"));
    ASSERT_TRUE(before.has_value());
    test_support::FaultEnv counting(Env::Default());
    std::optional<std::vector<std::string>> after;
    long writes = 0;
    {
      TempDir done;
      WholeWriteKill count_writes(counting, 0);
      change.run(*Table::Open(count_writes, copy(done), OpenMode::kExclusive));
      after = ReadWithPxlib(done.File("T.DB"));
      writes = count_writes.writes();
    }
    ASSERT_TRUE(after.has_value());
    ASSERT_NE(*before, *after);
    ASSERT_FALSE(std::any_of(counting.kinds().begin(), counting.kinds().end(),
                             [](const std::string& k) { return k == "rename"; }))
        << "made by a rewrite, not in place";
    // Each cut in a child process: at every file operation (a write cut in half), and before
    // each write of a live file.
    for (int mode = 0; mode < 2; ++mode) {
      const long points = mode == 0 ? counting.count() : writes;
      Counts& counts = (mode == 0 ? cut_half : cut_whole)[name];
      for (long at = 1; at <= points; ++at) {
        TempDir dir;
        const std::string path = copy(dir);
        ASSERT_EQ(test_support::RunInChild([&] {
                    std::unique_ptr<Env> env;
                    if (mode == 0)
                      env = std::make_unique<test_support::FaultEnv>(
                          Env::Default(), test_support::FaultEnv::Fault::kKill, at);
                    else
                      env = std::make_unique<WholeWriteKill>(Env::Default(), at);
                    change.run(*Table::Open(*env, path, OpenMode::kExclusive));
                  }),
                  test_support::FaultEnv::kKilledStatus);
        if (!fs::exists(dir.File("T.pdxrollback"))) continue;
        ++counts.points;
        const auto seen = ReadWithPxlib(path);
        // Whatever the order, our next open rolls the change back.
        Table::Open(Env::Default(), path, OpenMode::kShared).reset();
        EXPECT_EQ(ReadWithPxlib(path), before) << "rolled back after cut " << at;
        if (seen == before || seen == after) continue;
        ++counts.torn;
        // Only a write of a block whose records move cut in half (which a kill does not do
        // to a pwrite inside a page) shows pxlib part of both (FORMAT.md, "Changes in place").
        EXPECT_TRUE(mode == 0 && counting.kinds()[static_cast<std::size_t>(at - 1)] == "write")
            << "cut " << (mode == 0 ? "at operation " : "before write ") << at;
      }
    }
  }
  int torn_whole = 0, torn_half = 0, points_whole = 0, points_half = 0;
  std::printf("%-52s %18s %18s\n", "torn / cuts with a rollback journal", "between writes",
              "any operation");
  for (const auto& [name, w] : cut_whole) {
    const Counts& h = cut_half[name];
    std::printf("%-52s %12d / %3d %12d / %3d\n", name.c_str(), w.torn, w.points, h.torn, h.points);
    torn_whole += w.torn;
    points_whole += w.points;
    torn_half += h.torn;
    points_half += h.points;
  }
  std::printf("%-52s %12d / %3d %12d / %3d\n", "all", torn_whole, points_whole, torn_half,
              points_half);
  EXPECT_EQ(torn_whole, 0);
  EXPECT_GT(points_whole, 30);
}

TEST(ReaderOrder, PxlibReadsTheOldOrTheNewRecordsAtEveryCutOfAnInsert) {
  CutEveryChange(false, true);
}

TEST(ReaderOrder, PxlibReadsTheOldOrTheNewRecordsAtEveryCutOfADelete) {
  CutEveryChange(false, false);
}

TEST(ReaderOrder, InsertsWithSecondaryIndexesToo) {
  CutEveryChange(true, true);
}

TEST(ReaderOrder, DeletesWithSecondaryIndexesToo) {
  CutEveryChange(true, false);
}

}  // namespace
}  // namespace pdx
