#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdx/storage/env.h"

namespace test_support {

// An Env that passes every call on to another and counts the calls that change files: create,
// append, write in place, set size, flush, close, rename, remove, link and directory flush. The
// call with the chosen number (from 1) fails as a full or broken disk would, or ends the process on
// the spot as a kill would (an append or a write then writes only its first half). kPause counts
// exclusive table locks instead: the process holds before the one with the chosen number, as a
// slow workstation between a step's test and its change would (see PauseFiles).
class FaultEnv : public pdx::Env {
 public:
  enum class Fault { kNone, kKill, kNoSpace, kIoError, kPause };
  // The exit status of a process ended by kKill.
  static constexpr int kKilledStatus = 86;

  explicit FaultEnv(pdx::Env& base, Fault fault = Fault::kNone, long at = 0);

  // For kPause: the call creates `reached`, then waits until `release` exists.
  void PauseFiles(std::string reached, std::string release) {
    reached_ = std::move(reached);
    release_ = std::move(release);
  }

  // How many file-changing calls were made, and which kind each was ("create", "append", ...).
  long count() const { return static_cast<long>(kinds_.size()); }
  const std::vector<std::string>& kinds() const { return kinds_; }
  long exclusive_locks() const { return exclusive_locks_; }

  std::unique_ptr<pdx::RandomAccessFile> OpenForRead(const std::string& path) override;
  std::unique_ptr<pdx::WritableFile> Create(const std::string& path) override;
  std::unique_ptr<pdx::WritableFile> CreateWrittenBehind(const std::string& path) override;
  std::unique_ptr<pdx::UpdatableFile> OpenForUpdate(const std::string& path) override;
  bool FileExists(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  std::vector<std::string> ListDirectory(const std::string& dir) override;
  void Rename(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  bool Link(const std::string& from, const std::string& to) override {
    Step("link", to);
    return base_.Link(from, to);
  }
  void SyncDirectory(const std::string& dir) override;
  void SyncFile(const std::string& path) override {
    Step("sync", path);
    base_.SyncFile(path);
  }
  std::unique_ptr<pdx::FileLock> Lock(const std::string& path, bool exclusive) override;
  std::unique_ptr<pdx::FileLock> LockRange(const std::string& path, bool exclusive) override {
    return base_.LockRange(path, exclusive);
  }
  std::string ProcessDescription() override { return base_.ProcessDescription(); }

  // Counts one call of `kind` on `path`; true when it is the one to cut short (kKill on an
  // append or a write); otherwise fails it or ends the process when its number has come.
  bool Step(const char* kind, const std::string& path);

 private:
  void Pause();

  pdx::Env& base_;
  Fault fault_;
  long at_;
  std::string reached_, release_;
  long exclusive_locks_ = 0;
  std::vector<std::string> kinds_;
};

// Installs `env` as the engine's default for as long as it lives.
class ScopedDefaultEnv {
 public:
  explicit ScopedDefaultEnv(pdx::Env& env) { pdx::Env::SetDefault(&env); }
  ~ScopedDefaultEnv() { pdx::Env::SetDefault(nullptr); }
  ScopedDefaultEnv(const ScopedDefaultEnv&) = delete;
  ScopedDefaultEnv& operator=(const ScopedDefaultEnv&) = delete;
};

}  // namespace test_support
