// A change that fails at any file operation leaves the family, indexes included, as it was
// before or as it is after the change, once the next open has recovered it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "pdx/error.h"
#include "pdx/index/secondary_check.h"
#include "pdx/table.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;

// Fails the n-th file operation that writes (creating, appending, syncing, closing, renaming,
// removing), as a crash or a full disk would stop the change there.
class FaultEnv : public Env {
 public:
  explicit FaultEnv(int fail_at) : fail_at_(fail_at) {}
  int operations() const { return count_; }

  void Step() {
    // Counting comes before the comparison, so a fail_at of 0 never matches and the Env only
    // counts. Only the n-th operation fails: once count_ has passed fail_at_, whatever the change
    // does afterwards goes through again.
    if (++count_ == fail_at_) throw Error(Error::Kind::kIo, "injected failure");
  }

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    return base_.OpenForRead(path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    Step();
    return std::make_unique<File>(*this, base_.Create(path));
  }
  // Opening is not counted as an operation, but each write, truncation and sync through the
  // returned file is.
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override {
    return std::make_unique<Updatable>(*this, base_.OpenForUpdate(path));
  }
  bool FileExists(const std::string& path) override { return base_.FileExists(path); }
  bool DirectoryExists(const std::string& path) override { return base_.DirectoryExists(path); }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    return base_.ListDirectory(dir);
  }
  void Rename(const std::string& from, const std::string& to) override {
    Step();
    base_.Rename(from, to);
  }
  void Remove(const std::string& path) override {
    Step();
    base_.Remove(path);
  }
  void SyncDirectory(const std::string& dir) override {
    Step();
    base_.SyncDirectory(dir);
  }
  std::unique_ptr<FileLock> Lock(const std::string& path, bool exclusive) override {
    return base_.Lock(path, exclusive);
  }

 private:
  class File : public WritableFile {
   public:
    File(FaultEnv& env, std::unique_ptr<WritableFile> inner)
        : env_(env), inner_(std::move(inner)) {}
    void Append(const std::uint8_t* data, std::size_t n) override {
      // Stepping before the inner call means that a failed append leaves none of its bytes in the
      // file.
      env_.Step();
      inner_->Append(data, n);
    }
    void Sync() override {
      env_.Step();
      inner_->Sync();
    }
    void Close() override {
      env_.Step();
      inner_->Close();
    }

   private:
    FaultEnv& env_;
    std::unique_ptr<WritableFile> inner_;
  };

  class Updatable : public UpdatableFile {
   public:
    Updatable(FaultEnv& env, std::unique_ptr<UpdatableFile> inner)
        : env_(env), inner_(std::move(inner)) {}
    std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
      return inner_->Read(offset, n, out);
    }
    std::uint64_t Size() override { return inner_->Size(); }
    void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
      env_.Step();
      inner_->Write(offset, data, n);
    }
    void Truncate(std::uint64_t size) override {
      env_.Step();
      inner_->Truncate(size);
    }
    void Sync() override {
      env_.Step();
      inner_->Sync();
    }

   private:
    FaultEnv& env_;
    std::unique_ptr<UpdatableFile> inner_;
  };

  Env& base_ = Env::Default();
  int fail_at_;
  int count_ = 0;
};

using Snapshot = std::map<std::string, std::vector<char>>;

// The family's files; the update time a change stamps into headers is left out.
Snapshot Take(const fs::path& dir) {
  Snapshot files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Two runs of the same change may stamp different times into these four bytes, which would
    // make equal states compare unequal. The size test keeps files shorter than the header in
    // bounds.
    for (std::size_t i = 0x60; i < 0x64 && i < bytes.size(); ++i) bytes[i] = 0;
    files[entry.path().filename().string()] = std::move(bytes);
  }
  return files;
}

fs::path FreshDir() {
  const fs::path dir = fs::temp_directory_path() /
                       ("pdx_secondary_atomic_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

void CopyFamily(const std::string& sample, const fs::path& dir) {
  const fs::path source = fs::path(VELDA_SAMPLES_DIR) / sample;
  for (const auto& entry : fs::directory_iterator(source.parent_path())) {
    // Table, indexes and other companions share the stem and differ in extension, so this picks up
    // the whole family and leaves other tables of the folder behind.
    if (entry.path().stem() == source.stem()) {
      fs::copy_file(entry.path(), dir / entry.path().filename());
      // The copy takes over the sample's permissions, and a read-only sample would otherwise make
      // the change fail for the wrong reason.
      fs::permissions(dir / entry.path().filename(), fs::perms::owner_write, fs::perm_options::add);
    }
  }
}

// Runs `change` once without faults to learn the states before and after it and its number of
// operations, then once for each operation with that one failing, each time on a fresh copy. With
// 12 operations the change therefore runs 13 times.
void ExpectAtomic(const std::string& sample, const std::function<void(Table&)>& change) {
  SCOPED_TRACE(sample);
  const std::string name = fs::path(sample).filename().string();
  // The change without faults gives the state after it, and the number of operations.
  const fs::path reference = FreshDir();
  CopyFamily(sample, reference);
  const Snapshot before = Take(reference);
  FaultEnv counter(0);
  {
    auto t = Table::Open(counter, (reference / name).string(), OpenMode::kExclusive);
    change(*t);
  }
  const Snapshot after = Take(reference);
  // A change that altered nothing would make the comparison below pass whatever happened.
  ASSERT_NE(before, after);
  ASSERT_GT(counter.operations(), 6);  // the new files, the journal, the renames
  std::error_code ignored;
  fs::remove_all(reference, ignored);

  for (int fail_at = 1; fail_at <= counter.operations(); ++fail_at) {
    SCOPED_TRACE("failing operation " + std::to_string(fail_at));
    const fs::path dir = FreshDir();
    CopyFamily(sample, dir);
    const std::string path = (dir / name).string();
    FaultEnv env(fail_at);
    // The table lives inside the try block, so it is closed before the recovering open, whether
    // the change threw or not.
    try {
      auto t = Table::Open(env, path, OpenMode::kExclusive);
      change(*t);
    } catch (const Error&) {
      // The injected failure, or what it led to.
    }
    // The next open recovers.
    Table::Open(Env::Default(), path, OpenMode::kShared).reset();
    const Snapshot now = Take(dir);
    // Snapshots hold file names as well as contents, so a journal or temporary file left behind
    // fails here too.
    EXPECT_TRUE(now == before || now == after);
    // Matching bytes show that the state is one of the two; this also checks that the indexes
    // agree with the table in it.
    for (const IndexCheck& check : CheckIndexes(Env::Default(), path)) {
      EXPECT_TRUE(check.ok) << check.index;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

// Covers an insert that has to maintain the existing indexes, a new secondary index, a dropped
// one, and a primary key given to a table.
TEST(SecondaryAtomic, IndexChangesAreAllOrNothing) {
  ExpectAtomic("db/CUSTOMER.DB", [](Table& t) {
    t.Insert({{1, Value(std::u16string(u"Ann"))}, {5, Value(std::u16string(u"Aptos"))}});
  });
  ExpectAtomic("db/CUSTOMER.DB", [](Table& t) {
    t.CreateSecondaryIndex({"ByMail", {"EMail"}, true, false, false});
  });
  ExpectAtomic("joins/C.DB", [](Table& t) { t.DropIndex("B"); });
  ExpectAtomic("joins/case.db", [](Table& t) { t.CreatePrimaryIndex(1, "MyPK"); });
}

}  // namespace
}  // namespace pdx
