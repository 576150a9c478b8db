/*
 * Wraps another environment and lets one chosen file-changing call fail, end the process or wait.
 * Each such call, whether on the environment or on a file it opened, first goes through Step,
 * which records it and applies the fault when its number comes up; then the real call is made. The
 * file wrappers hold a reference to the environment, so it has to outlive them. Reads and queries
 * pass straight through and are not counted.
 */
#include "tests/support/fault_env.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "pdx/error.h"

namespace test_support {
namespace {

class FaultFile : public pdx::WritableFile {
 public:
  FaultFile(FaultEnv& env, std::unique_ptr<pdx::WritableFile> file, std::string path)
      : env_(env), file_(std::move(file)), path_(std::move(path)) {}
  void Append(const std::uint8_t* data, std::size_t n) override {
    // True only for the call chosen by kKill: half of the data, rounded down, reaches the file, so
    // 7 bytes leave 3, and the process ends without running destructors.
    if (env_.Step("append", path_)) {
      file_->Append(data, n / 2);
      std::_Exit(FaultEnv::kKilledStatus);
    }
    file_->Append(data, n);
  }
  void Sync() override {
    env_.Step("sync", path_);
    file_->Sync();
  }
  void Close() override {
    env_.Step("close", path_);
    file_->Close();
  }

 private:
  FaultEnv& env_;
  std::unique_ptr<pdx::WritableFile> file_;
  std::string path_;
};

class FaultUpdatable : public pdx::UpdatableFile {
 public:
  FaultUpdatable(FaultEnv& env, std::unique_ptr<pdx::UpdatableFile> file, std::string path)
      : env_(env), file_(std::move(file)), path_(std::move(path)) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    return file_->Read(offset, n, out);
  }
  std::uint64_t Size() override { return file_->Size(); }
  void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
    if (env_.Step("write", path_)) {
      file_->Write(offset, data, n / 2);
      std::_Exit(FaultEnv::kKilledStatus);
    }
    file_->Write(offset, data, n);
  }
  void Truncate(std::uint64_t size) override {
    env_.Step("truncate", path_);
    file_->Truncate(size);
  }
  void Sync() override {
    env_.Step("sync", path_);
    file_->Sync();
  }

 private:
  FaultEnv& env_;
  std::unique_ptr<pdx::UpdatableFile> file_;
  std::string path_;
};

}  // namespace

// Waits no longer than a test may run: a test that never releases fails on its own.
void FaultEnv::Pause() {
  // Goes through base_, so the marker file's create and close do not enter the count.
  base_.Create(reached_)->Close();
  // 30000 waits of 10 ms make at least five minutes; after that the lock is taken even if
  // `release` never appeared.
  for (int i = 0; i < 30000 && !base_.FileExists(release_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FaultEnv::FaultEnv(pdx::Env& base, Fault fault, long at) : base_(base), fault_(fault), at_(at) {}

bool FaultEnv::Step(const char* kind, const std::string& path) {
  // Recorded before the comparison, so count() is already this call's own number, starting at 1.
  // The default `at` of 0 therefore never matches.
  kinds_.emplace_back(kind);
  if (fault_ == Fault::kNone || count() != at_) return false;
  switch (fault_) {
    case Fault::kKill:
      // Appends and writes return to the caller, which holds the data to cut in half. The other
      // kinds end the process here, before the real call, and so leave no effect.
      if (kinds_.back() == "append" || kinds_.back() == "write") return true;
      std::_Exit(kKilledStatus);
    case Fault::kNoSpace:
      throw pdx::Error(pdx::Error::Kind::kIo,
                       path + ": " + kind + " failed: No space left on device");
    case Fault::kIoError:
      throw pdx::Error(pdx::Error::Kind::kIo, path + ": " + kind + " failed: Input/output error");
    // A pause is numbered by exclusive locks, which Lock handles, so a matching count of file
    // calls does nothing here.
    case Fault::kPause:
    case Fault::kNone:
      break;
  }
  return false;
}

std::unique_ptr<pdx::RandomAccessFile> FaultEnv::OpenForRead(const std::string& path) {
  return base_.OpenForRead(path);
}

std::unique_ptr<pdx::WritableFile> FaultEnv::Create(const std::string& path) {
  Step("create", path);
  return std::make_unique<FaultFile>(*this, base_.Create(path), path);
}

// The faults stay on the caller's thread, ahead of the thread that writes behind.
std::unique_ptr<pdx::WritableFile> FaultEnv::CreateWrittenBehind(const std::string& path) {
  Step("create", path);
  return std::make_unique<FaultFile>(*this, base_.CreateWrittenBehind(path), path);
}

std::unique_ptr<pdx::UpdatableFile> FaultEnv::OpenForUpdate(const std::string& path) {
  return std::make_unique<FaultUpdatable>(*this, base_.OpenForUpdate(path), path);
}

bool FaultEnv::FileExists(const std::string& path) {
  return base_.FileExists(path);
}

bool FaultEnv::DirectoryExists(const std::string& path) {
  return base_.DirectoryExists(path);
}

std::vector<std::string> FaultEnv::ListDirectory(const std::string& dir) {
  return base_.ListDirectory(dir);
}

void FaultEnv::Rename(const std::string& from, const std::string& to) {
  Step("rename", from);
  base_.Rename(from, to);
}

void FaultEnv::Remove(const std::string& path) {
  Step("remove", path);
  base_.Remove(path);
}

void FaultEnv::SyncDirectory(const std::string& dir) {
  Step("sync-dir", dir);
  base_.SyncDirectory(dir);
}

std::unique_ptr<pdx::FileLock> FaultEnv::Lock(const std::string& path, bool exclusive) {
  // Counts exclusive locks under every fault, and pauses before the lock is requested, so another
  // process can still take it meanwhile.
  if (exclusive && ++exclusive_locks_ == at_ && fault_ == Fault::kPause) Pause();
  return base_.Lock(path, exclusive);
}

}  // namespace test_support
