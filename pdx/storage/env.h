#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pdx/error.h"

namespace pdx {

// The byte a range lock covers: far past any text of its file, which holders and waiters read.
inline constexpr std::uint64_t kRangeLockByte = std::uint64_t{1} << 30;

// A file opened for reading at arbitrary offsets.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to n bytes at offset; returns how many were read (fewer only at end of file).
  virtual std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) = 0;
  virtual std::uint64_t Size() = 0;
};

// A file created for writing; Sync makes its contents durable.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual void Append(const std::uint8_t* data, std::size_t n) = 0;
  // Asks the system to start writing what was appended so far to disk, without waiting for it,
  // so that a later Sync has less left to do. Only a hint: it makes nothing durable.
  virtual void StartWriteback() {}
  // Has `each` see every byte appended from now on, in order, maybe on another thread, all of
  // them before Sync or Close returns. False where the file cannot: the caller sees them itself.
  virtual bool Observe(std::function<void(const std::uint8_t*, std::size_t)> each) {
    (void)each;
    return false;
  }
  virtual void Sync() = 0;
  virtual void Close() = 0;
};

// A file opened to be changed in place: positioned writes, and a size that can be set. Writing
// past the end extends the file.
class UpdatableFile : public RandomAccessFile {
 public:
  virtual void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n) = 0;
  virtual void Truncate(std::uint64_t size) = 0;
  virtual void Sync() = 0;
};

// An advisory lock on a table, held until destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// The renames of a switch with every handle they need already taken (Env::PrepareRenames).
class PreparedRenames {
 public:
  virtual ~PreparedRenames() = default;
  // Makes the renames in their order, the removals just before the last one. Returns the
  // exclusive lock on the file that took the name of one this process held locked (the new .DB),
  // or nullptr.
  virtual std::unique_ptr<FileLock> Apply() = 0;
};

// The engine's only view of the platform. Paths are UTF-8; every failure throws pdx::Error
// naming the path.
class Env {
 public:
  virtual ~Env() = default;
  // The platform's Env, or the one given to SetDefault.
  static Env& Default();
  // Puts `env` (not owned; nullptr: the platform's again) in place of the platform's, so that
  // tests can count or fail the file operations of everything built on the engine.
  static void SetDefault(Env* env);
  static Env& Platform();

  virtual std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) = 0;
  // Creates or truncates.
  virtual std::unique_ptr<WritableFile> Create(const std::string& path) = 0;
  // Create, for a large file written from start to end: where the platform can, a thread of the
  // file's own writes what is appended while the caller goes on (WriteBehind). Errors may then
  // come back from a later call, so the caller must Close or Sync the file to know it is written.
  // Wrappers that change Create keep this default, which is their Create.
  virtual std::unique_ptr<WritableFile> CreateWrittenBehind(const std::string& path) {
    return Create(path);
  }
  // An existing file, for reading and writing. Where a file cannot be changed in place (read
  // only, or an Env that only stages whole files) this throws, and the caller rewrites instead.
  virtual std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) = 0;
  // False only when nothing is there; a look that fails otherwise (I/O error, no access) throws.
  virtual bool FileExists(const std::string& path) = 0;
  virtual bool DirectoryExists(const std::string& path) = 0;
  // Every entry, or throws: a listing cut short by an error is never returned as complete.
  virtual std::vector<std::string> ListDirectory(const std::string& dir) = 0;
  // Replaces `to` if it exists.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  virtual void Remove(const std::string& path) = 0;
  // Gives the file `from` a second name `to` (a new file; a hard link), so that its bytes stay
  // there after `from` is renamed over or removed. False, with nothing done, where the file
  // system or the platform has no such names: the caller copies instead.
  virtual bool Link(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
    return false;
  }
  // Makes renames and creations in a directory durable (no-op where the platform has none).
  virtual void SyncDirectory(const std::string& dir) = 0;
  // Makes a file its writer closed without a Sync durable, as that Sync would have.
  virtual void SyncFile(const std::string& path) { OpenForUpdate(path)->Sync(); }
  // True when this process may not write `path` (a file, or a directory: may not create, rename
  // or remove in it): a read-only file or file system, or no permission.
  virtual bool ReadOnly(const std::string& path) {
    (void)path;
    return false;
  }
  // Gives `to` the permissions and attributes of `from`, so that a file replaced by a change
  // keeps them.
  virtual void KeepAttributes(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
  }
  // Shared (readers) or exclusive (a writer or an exclusive open); throws Error kInUse naming the
  // path when another holder conflicts. Never waits.
  virtual std::unique_ptr<FileLock> Lock(const std::string& path, bool exclusive) = 0;
  // True when a file this process holds locked can be renamed over, the lock staying with the
  // replaced file (POSIX); false where the lock holds the file open against that (Windows).
  virtual bool ReplacesLockedFiles() { return false; }
  // Who keeps `path` locked or open against this process: "process N (name)", or "another
  // program" where the system does not tell. Asked only once a file is found in use.
  virtual std::string Holder(const std::string& path) {
    (void)path;
    return "another program";
  }
  // A lock that other workstations see through the file server: a byte-range lock on one byte
  // of `path` far past its text (kRangeLockByte), shared or exclusive. Creates the file where it
  // is missing and never removes it; once locked, writes ProcessDescription() as the file's only
  // line, so that a waiter can name the holder. Throws Error kInUse when another holder
  // conflicts; never waits. A shared lock in a folder this process may not write is taken
  // through a read-only open of the file, or is nullptr where the file is not there either: a
  // reader of read-only media has nothing to lock.
  virtual std::unique_ptr<FileLock> LockRange(const std::string& path, bool exclusive) {
    (void)exclusive;
    throw Error(Error::Kind::kUnsupported, path + ": this file system view has no range locks");
  }
  // This process as another workstation's user would want it named: program, process id, user
  // and host.
  virtual std::string ProcessDescription() { return "another program"; }
  // Where another program that holds a file open keeps it from being renamed over (Windows):
  // takes, before a switch is decided, every handle its renames (from, to; `to` replaced where it
  // exists) and removals need, so that no other program can stop them half way, and keeps a
  // locked `to` locked through them. Throws Error kInUse, having changed nothing, when another
  // program holds one of the files; never waits. nullptr where Rename and Remove serve.
  virtual std::unique_ptr<PreparedRenames> PrepareRenames(
      const std::vector<std::pair<std::string, std::string>>& renames,
      const std::vector<std::string>& removes) {
    (void)renames;
    (void)removes;
    return nullptr;
  }
};

// What every refusal of a table that another program holds says: who (Env::Holder), and what
// to do about it.
inline std::string InUseMessage(const std::string& path, const std::string& holder) {
  return path + ": the table is in use by " + holder + "; close that program, then try again";
}

// An Env that passes every call to another; a wrapper overrides what it changes (counting,
// failing, refusing) and leaves the rest to this.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& base) : base_(base) {}
  Env& base() const { return base_; }

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    return base_.OpenForRead(path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    return base_.Create(path);
  }
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override {
    return base_.OpenForUpdate(path);
  }
  bool FileExists(const std::string& path) override { return base_.FileExists(path); }
  bool DirectoryExists(const std::string& path) override { return base_.DirectoryExists(path); }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    return base_.ListDirectory(dir);
  }
  void Rename(const std::string& from, const std::string& to) override { base_.Rename(from, to); }
  void Remove(const std::string& path) override { base_.Remove(path); }
  bool Link(const std::string& from, const std::string& to) override {
    return base_.Link(from, to);
  }
  void SyncDirectory(const std::string& dir) override { base_.SyncDirectory(dir); }
  void SyncFile(const std::string& path) override { base_.SyncFile(path); }
  bool ReadOnly(const std::string& path) override { return base_.ReadOnly(path); }
  void KeepAttributes(const std::string& from, const std::string& to) override {
    base_.KeepAttributes(from, to);
  }
  std::unique_ptr<FileLock> Lock(const std::string& path, bool exclusive) override {
    return base_.Lock(path, exclusive);
  }
  bool ReplacesLockedFiles() override { return base_.ReplacesLockedFiles(); }
  std::unique_ptr<FileLock> LockRange(const std::string& path, bool exclusive) override {
    return base_.LockRange(path, exclusive);
  }
  std::string ProcessDescription() override { return base_.ProcessDescription(); }
  std::string Holder(const std::string& path) override { return base_.Holder(path); }
  // PrepareRenames is not passed on: a wrapper sees (and counts, or fails) every rename.

 private:
  Env& base_;
};

}  // namespace pdx
