#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pdx {

// Large files this process wrote and then renamed over or removed, kept under a hidden second
// name in their directory, so that the next large file written there goes over their blocks
// instead of new ones. A change rewrites a table into a new file and drops the old one: on
// storage that is thin provisioned or told of every freed extent (ext4 with `discard` on a
// virtual disk), writing over blocks in use is about twice as fast as writing fresh ones, and
// nothing is freed meanwhile. Recycled log files serve databases the same way.
//
// Only a file this process created and that has no other name is kept, so that no bytes of a
// file another program made, or that a second name keeps (a repair's kept folder), are written
// over. A spare is named ".pdxspare-PID-N": one whose process has ended was left by a crash, and
// goes when this process first locks or drops a file in that directory. The destructor removes the
// spares still kept. Another process that removes one of ours only costs us the spare.
class SpareFiles {
 public:
  explicit SpareFiles(std::uint64_t min_size = std::uint64_t{4} << 20, std::size_t max_spares = 4);
  SpareFiles(const SpareFiles&) = delete;
  SpareFiles& operator=(const SpareFiles&) = delete;
  ~SpareFiles();

  // A file of the directory of `path` is used: spares left there by ended processes go, once.
  void Visit(const std::string& path);
  // `fd` is a file this process has just created.
  void NoteCreated(int fd);
  // `path` is about to lose its name (renamed over or removed): keeps its blocks when it
  // qualifies. Returns the spare's name, or "" when nothing was kept. When the rename or removal
  // then fails, the caller hands the name to Drop: the file still has `path`.
  std::string Keep(const std::string& path);
  void Drop(const std::string& spare);
  // A kept spare of the directory of `path`, which must not exist, renamed to `path` and opened
  // for writing at its start with its size set to `size`; -1 when there is none to take.
  int Take(const std::string& path, std::uint64_t size);

  // Removes every spare, their storage freed before the return: a full disk gives them up
  // before a write fails. False when there was none.
  bool FreeAll();

  // Files from `bytes` up are kept (tests use small tables).
  void SetMinSize(std::uint64_t bytes);

 private:
  struct Spare {
    std::string path;
    std::string dir;
    int fd = -1;  // read only: the file the name had when kept
    std::uint64_t size = 0;
  };
  // In a forked child, lets go of the parent's spares: they are not its own.
  void FollowFork();
  void VisitLocked(const std::string& dir);
  void Forget(std::size_t i);  // removes its name too

  std::uint64_t min_size_;
  const std::size_t max_spares_;
  pid_t owner_;
  std::mutex m_;
  std::set<std::pair<dev_t, ino_t>> created_;
  std::set<std::string> dirs_seen_;
  std::vector<Spare> spares_;  // oldest first
  std::uint64_t next_ = 0;
};

// The platform Env's spares: files from `bytes` up are kept (tests use small tables).
void SetMinimumSpareSize(std::uint64_t bytes);

}  // namespace pdx
