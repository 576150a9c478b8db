#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pdx/error.h"
#include "pdx/storage/env.h"

namespace pdx::testing {

inline std::string SamplePath(const std::string& rel) {
  return std::string(VELDA_SAMPLES_DIR) + "/" + rel;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("pdx_test_" + std::to_string(stamp) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Copies the family of a sample table (every file named like it) into `dir`, writable; returns
// the path of the copied .DB.
inline std::string CopyFamily(const std::string& rel_db, const std::string& dir) {
  std::filesystem::path src = SamplePath(rel_db);
  std::string stem = Lower(src.stem().string());
  for (const auto& e : std::filesystem::directory_iterator(src.parent_path())) {
    if (Lower(e.path().stem().string()) != stem) continue;
    auto to = std::filesystem::path(dir) / e.path().filename();
    std::filesystem::copy_file(e.path(), to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(
        to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  return (std::filesystem::path(dir) / src.filename()).string();
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file in a directory with its bytes; `unread` is listed without them (a file another
// handle holds locked cannot be read on Windows).
inline std::map<std::string, std::vector<std::uint8_t>> Snapshot(const std::string& dir,
                                                                 const std::string& unread = {}) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    out[name] = name == unread ? std::vector<std::uint8_t>{} : ReadBytes(e.path().string());
  }
  return out;
}

// A snapshot with the update time of each .DB header (0x60) zeroed: the one byte range two runs
// of one change may set differently.
inline std::map<std::string, std::vector<std::uint8_t>> Masked(
    std::map<std::string, std::vector<std::uint8_t>> files) {
  for (auto& [name, bytes] : files)
    if (Lower(std::filesystem::path(name).extension().string()) == ".db" && bytes.size() > 0x64)
      std::fill(bytes.begin() + 0x60, bytes.begin() + 0x64, 0);
  return files;
}

// Passes everything to the real environment but one kind of change. kNoInPlace: files cannot be
// opened for writing in place, so every change rewrites the table. kNoRename: nothing can be
// renamed, so a change that is not made in place fails.
class LimitedEnv : public EnvWrapper {
 public:
  enum class Limit { kNoInPlace, kNoRename };
  explicit LimitedEnv(Limit limit) : EnvWrapper(Env::Default()), limit_(limit) {}
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& p) override {
    if (limit_ == Limit::kNoInPlace)
      throw Error(Error::Kind::kUnsupported, p + ": not opened for writing in place here");
    return EnvWrapper::OpenForUpdate(p);
  }
  void Rename(const std::string& a, const std::string& b) override {
    if (limit_ == Limit::kNoRename)
      throw Error(Error::Kind::kUnsupported, a + ": not renamed here (a rewrite, not in place)");
    EnvWrapper::Rename(a, b);
  }

 private:
  Limit limit_;
};

// Passes everything to the real environment, and from the `fail_at`-th change on (creating,
// writing, writing in place, setting a size, flushing, renaming, removing) fails every change, as a
// machine that lost power would never make them.
class FaultEnv : public EnvWrapper {
 public:
  explicit FaultEnv(long fail_at = -1)
      : EnvWrapper(Env::Default()), base_(Env::Default()), fail_at_(fail_at) {}
  long operations() const { return ops_; }

  void Step(const std::string& what) {
    long n = ops_++;
    if (fail_at_ >= 0 && n >= fail_at_)
      throw Error(Error::Kind::kIo, "injected failure at " + what);
  }

  class File : public WritableFile {
   public:
    File(FaultEnv& env, std::unique_ptr<WritableFile> f) : env_(env), f_(std::move(f)) {}
    void Append(const std::uint8_t* d, std::size_t n) override {
      env_.Step("append");
      f_->Append(d, n);
    }
    void Sync() override {
      env_.Step("sync");
      f_->Sync();
    }
    void Close() override {
      env_.Step("close");
      f_->Close();
    }

   private:
    FaultEnv& env_;
    std::unique_ptr<WritableFile> f_;
  };

  class Updatable : public UpdatableFile {
   public:
    Updatable(FaultEnv& env, std::unique_ptr<UpdatableFile> f) : env_(env), f_(std::move(f)) {}
    std::size_t Read(std::uint64_t o, std::size_t n, std::uint8_t* out) override {
      return f_->Read(o, n, out);
    }
    std::uint64_t Size() override { return f_->Size(); }
    void Write(std::uint64_t o, const std::uint8_t* d, std::size_t n) override {
      env_.Step("write");
      f_->Write(o, d, n);
    }
    void Truncate(std::uint64_t size) override {
      env_.Step("truncate");
      f_->Truncate(size);
    }
    void Sync() override {
      env_.Step("sync");
      f_->Sync();
    }

   private:
    FaultEnv& env_;
    std::unique_ptr<UpdatableFile> f_;
  };

  std::unique_ptr<WritableFile> Create(const std::string& p) override {
    Step("create " + p);
    return std::make_unique<File>(*this, base_.Create(p));
  }
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& p) override {
    return std::make_unique<Updatable>(*this, base_.OpenForUpdate(p));
  }
  void Rename(const std::string& a, const std::string& b) override {
    Step("rename " + a);
    base_.Rename(a, b);
  }
  void Remove(const std::string& p) override {
    Step("remove " + p);
    base_.Remove(p);
  }
  void SyncDirectory(const std::string& d) override {
    Step("sync directory");
    base_.SyncDirectory(d);
  }

 private:
  Env& base_;
  long fail_at_;
  long ops_ = 0;
};

}  // namespace pdx::testing
