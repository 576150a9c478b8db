#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdx/storage/env.h"

namespace test_support {

using Files = std::map<std::string, std::vector<std::uint8_t>>;

// An Env that passes every call on to another and logs, with their data, the calls that change
// the files of one directory, so that a test can rebuild what that directory may hold after the
// power went at any of them. The model (after LevelDB's fault-injection env):
// - the files there when the env is made are durable as they are;
// - a file's durable bytes are those it held at its last Sync (none for a file never synced);
//   each write, append and size change since then is lost or kept at the cut, a write also
//   torn (its first half kept);
// - creating, renaming and removing a name is durable only once SyncDirectory of the directory
//   followed it; until then each is lost or kept, but a kept one keeps the earlier ones of the
//   same file (a rename cannot survive without the file's creation).
// Flushes are logged, not made: nothing here survives a real power loss. Calls are counted as
// FaultEnv counts them; cut N means calls 1..N-1 were made and call N was
// not (an append or a write at N half made), N = count() + 1 that the run ended.
class PowerLossEnv : public pdx::EnvWrapper {
 public:
  // kTorn keeps a write's first half; kHeadPage and kTailPage what lies in its first or last
  // memory page, which a file system writes back page by page.
  enum class Fate { kLost, kKept, kTorn, kHeadPage, kTailPage };
  static constexpr std::uint64_t kPageSize = 4096;

  struct Op {
    enum class Kind { kOther, kCreate, kWrite, kTruncate, kSync, kRename, kRemove, kSyncDir };
    Kind kind = Kind::kOther;
    int file = -1;  // which file (as a file system's inode), -1 outside the directory
    std::string name, to;
    std::uint64_t at = 0;  // offset of a write, size of a truncate
    std::vector<std::uint8_t> bytes;
  };

  // What the directory holds durably at a cut, and what was still pending there.
  class Cut {
   public:
    // Pending operations, in the order they were made.
    std::size_t size() const { return pending_.size(); }
    bool IsDirectoryOp(std::size_t i) const;
    // A write or an append, which can also be torn.
    bool IsWrite(std::size_t i) const;
    std::string Describe(std::size_t i) const;
    const Op& op(std::size_t i) const { return pending_.at(i).op; }
    // The directory with each pending operation lost, kept or torn as `fates` says (one each;
    // kTorn on anything but a write keeps it).
    Files Build(const std::vector<Fate>& fates) const;

   private:
    friend class PowerLossEnv;
    struct Pending {
      Op op;
      bool directory = false;
    };
    std::map<std::string, int> directory_;             // name -> file, as durable
    std::map<int, std::vector<std::uint8_t>> synced_;  // file -> durable bytes
    std::vector<Pending> pending_;
  };

  // `dir` is the directory modelled; its files now are the starting state.
  PowerLossEnv(pdx::Env& base, const std::string& dir);

  long count() const { return static_cast<long>(kinds_.size()); }
  const std::vector<std::string>& kinds() const { return kinds_; }
  const std::vector<Op>& log() const { return log_; }
  // 1 <= cut <= count() + 1. The call cut, when a write, is half made; with `pages`, made up to
  // its first page boundary (a kill cuts a write only there), or not at all within one page.
  Cut CutAt(long cut, bool pages = false) const;

  std::unique_ptr<pdx::WritableFile> Create(const std::string& path) override;
  std::unique_ptr<pdx::UpdatableFile> OpenForUpdate(const std::string& path) override;
  void Rename(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  void SyncFile(const std::string& path) override;
  // The model gives a file one name: callers copy instead.
  bool Link(const std::string&, const std::string&) override { return false; }
  void SyncDirectory(const std::string& dir) override;

  // For the file wrappers: logs one call (`file` -1 when outside the directory).
  void Record(const char* kind, Op op);
  std::uint64_t& LiveSize(int file) { return sizes_[static_cast<std::size_t>(file)]; }

 private:
  // The file's name when `path` is in the modelled directory, else empty.
  std::string NameIn(const std::string& path) const;
  int FileNamed(const std::string& name) const;

  std::string dir_;
  std::map<std::string, int> live_;   // name -> file, as the directory is now
  std::vector<std::uint64_t> sizes_;  // by file, now
  std::map<int, std::vector<std::uint8_t>> start_;
  std::map<std::string, int> start_names_;
  std::vector<Op> log_;
  std::vector<std::string> kinds_;
};

// Writes `files` into the empty directory `dir`.
void WriteFiles(const std::string& dir, const Files& files);

}  // namespace test_support
