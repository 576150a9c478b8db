#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

// A change made in the live files of a table family, under a rollback journal, so that a crash
// at any moment leaves the family as before or as after:
//   1. every byte range to be overwritten (and each file's size) is read, and these pre-images
//      go into `<TABLE>.pdxrollback`, which is flushed with its directory;
//   2. the new bytes are written, a flush between each step of their order (write_order.h) and
//      after the last;
//   3. the journal is removed: that is the moment the change is made.
// A journal left by a crash is rolled back by LockFamily (RollBackFamily). The caller holds the
// table's exclusive lock throughout; the journal's writer also holds the journal locked.
class InPlaceChange {
 public:
  // `db_path` is the .DB as found on disk; every file changed must be of its family.
  InPlaceChange(Env& env, std::string db_path);
  InPlaceChange(const InPlaceChange&) = delete;
  InPlaceChange& operator=(const InPlaceChange&) = delete;

  // Opens `path` to be changed; throws when it cannot be (then nothing has been written).
  void Open(const std::string& path);
  // Bytes to put at `offset` of an opened file; a later write at the same offset replaces one.
  // `step` (a WriteStep) orders the file's writes: see write_order.h.
  void Write(const std::string& path, std::uint64_t offset, std::vector<std::uint8_t> bytes,
             int step = 0);
  // Bytes written at `step` on the way (one offset may pass through several), and then
  // overwritten by the Write at the same offset, which must cover them, or cut off by the file's
  // new size (Resize).
  void Interim(const std::string& path, std::uint64_t offset, std::vector<std::uint8_t> bytes,
               int step);
  // The file's size after the change.
  void Resize(const std::string& path, std::uint64_t size);
  bool Empty() const;
  // Makes the change. On failure the files are put back as they were where possible; what
  // cannot be put back is left to the journal, for the next open.
  void Commit();

 private:
  struct Pending {
    std::unique_ptr<UpdatableFile> file;
    std::map<std::uint64_t, std::vector<std::uint8_t>> writes;
    std::map<std::uint64_t, int> steps;  // of the writes
    std::multimap<std::uint64_t, std::pair<int, std::vector<std::uint8_t>>> interim;
    std::int64_t new_size = -1;
  };
  Env& env_;
  std::string dir_;
  std::string base_;
  std::map<std::string, Pending> files_;  // by base name
};

// True when the family of `db_path` has a rollback journal.
bool RollbackLeftOver(Env& env, const std::string& db_path);
// Rolls back a journal a crashed change left; the caller holds the table's exclusive lock.
// A torn journal (its checksum does not match) is from before the first overwrite and is
// discarded. Returns false, doing nothing, while the journal's writer is at it. A journal that
// names files outside the family, or is larger than the family could need, throws kCorrupt and
// is left alone.
bool RollBackFamily(Env& env, const std::string& db_path);

}  // namespace pdx
