#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

struct PreparedSum;

// A change to a table family, prepared as new files beside the table and switched in with a
// journal, so that a crash at any moment leaves the family as before or as after:
//   1. new files are written under temporary names (TempFor) and flushed by their writers, or
//      closed unflushed and named to SyncAtCommit, which flushes them before the journal;
//   2. Commit writes the journal naming every replacement and removal and flushes it and the
//      directory; from then on the change is decided;
//   3. the files are renamed into place (the .DB last), the directory flushed, the journal
//      removed.
// The table's exclusive lock is held from before step 1 until the switch is complete; while the
// journal exists its writer also holds it locked, so that nobody settles a switch that a live
// process is still making. LockFamily settles what a crashed change left.
class PendingSwitch {
 public:
  // `db_path` is the .DB as found on disk.
  PendingSwitch(Env& env, std::string db_path);
  PendingSwitch(const PendingSwitch&) = delete;
  PendingSwitch& operator=(const PendingSwitch&) = delete;
  // Removes the temporary files of a switch that was not committed.
  ~PendingSwitch();

  // A temporary path in the table's directory that will replace (or create) `final_path`.
  std::string TempFor(const std::string& final_path);
  // Creates `temp` (from TempFor) for a writer that knows it will append `size` bytes: they are
  // summed as they pass, so that Commit need not read the file again. Another count, or a file
  // of another size at Commit, is summed from the disk.
  std::unique_ptr<WritableFile> CreateTemp(const std::string& temp, std::uint64_t size);
  // `temp` (from TempFor) is written and closed without a Sync: Commit flushes it first. A
  // change with more to work out after a large file lets the disk take that file meanwhile,
  // where a flush would wait for it.
  void SyncAtCommit(const std::string& temp);
  // `final_path` is removed by the switch.
  void Remove(const std::string& final_path);
  // True when the switch replaces or removes `final_path` (letter case ignored).
  bool Touches(const std::string& final_path) const;

  // Switches the files in. `table_lock` is the exclusive lock on the .DB the caller holds: on
  // return it locks the table as switched in. Where the platform renames by handle
  // (Env::PrepareRenames), the handles are taken before the journal is written: another
  // program that keeps them from being taken fails the change with Error kInUse, nothing
  // changed. Otherwise, where the platform cannot replace a locked file, the lock is let go
  // during the renames (the journal's lock keeps others out) and `table_lock` is empty on
  // return: the caller takes it again. Throws when a prepared file has gone.
  void Commit(std::unique_ptr<FileLock>& table_lock);
  // True once Commit has written the journal: the change is decided, and a failure after that
  // leaves it to be finished, never undone.
  bool committed() const { return committed_; }

 private:
  Env& env_;
  std::string dir_;
  std::string base_;
  std::vector<std::pair<std::string, std::string>> replaces_;  // temp, final (names in dir_)
  std::vector<std::string> removes_;
  std::vector<std::string> unsynced_;                           // temporary paths Commit flushes
  std::map<std::string, std::shared_ptr<PreparedSum>> summed_;  // by temporary name
  bool committed_ = false;
};

// Takes the table's lock (shared or exclusive) on the family of `db_path`, after finishing or
// discarding a switch a crashed change left; that is done under the exclusive lock only, and
// never to a switch whose writer is alive. While another holder has the table (or a switch is
// under way) it waits briefly, then throws Error kInUse. A journal that names files outside
// the family, is far too large to be one, removes the .DB without replacing it, or whose
// prepared files are neither there nor in place as it recorded them, is refused with Error
// kCorrupt; nothing is done. An incomplete journal is discarded with a warning (warning.h).
std::unique_ptr<FileLock> LockFamily(Env& env, const std::string& db_path, bool exclusive);
// Rolls back a change in place (rollback_journal.h), then finishes or discards a switch of the
// family of `db_path`, that a crash left. The caller holds the
// table's exclusive lock, `table_lock`; where the platform cannot replace a locked file it is let
// go for the renames (and empty on return). Returns false, doing nothing, when the switch's
// writer is still at it.
bool RecoverFamily(Env& env, const std::string& db_path, std::unique_ptr<FileLock>& table_lock);
// True when RecoverFamily has something to do (a journal or temporary files of the table).
bool SwitchLeftOver(Env& env, const std::string& db_path);

// The journal that switches in the prepared files `replaces` (temporary, final name in `dir`)
// and removes `removes`: each prepared file's size and checksum, and a checksum of the whole.
std::string SwitchJournalText(Env& env, const std::string& dir,
                              const std::vector<std::pair<std::string, std::string>>& replaces,
                              const std::vector<std::string>& removes);

// Directory and file name of a path (either separator).
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);
// A file name without its last extension, and a name in ASCII lower case (file names of a family
// are matched without regard to letter case).
std::string Stem(const std::string& name);
std::string Lower(std::string s);

}  // namespace pdx
