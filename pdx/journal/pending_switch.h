#pragma once

#include <string>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

// A change to a table family, prepared as new files beside the table and switched in with a
// journal, so that a crash at any moment leaves the family as before or as after:
//   1. new files are written under temporary names (TempFor) and flushed by their writers;
//   2. Commit writes the journal naming every replacement and removal and flushes it and the
//      directory; from then on the change is decided;
//   3. the files are renamed into place (the .DB last), the directory flushed, the journal
//      removed.
// RecoverFamily finishes a decided switch or discards an undecided one.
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
  // `final_path` is removed by the switch.
  void Remove(const std::string& final_path);
  // True when the switch replaces or removes `final_path` (letter case ignored).
  bool Touches(const std::string& final_path) const;

  void Commit();

 private:
  Env& env_;
  std::string dir_;
  std::string base_;
  std::vector<std::pair<std::string, std::string>> replaces_;  // temp, final (names in dir_)
  std::vector<std::string> removes_;
  bool committed_ = false;
};

// Finishes or discards a switch of the family of `db_path` left by a crash. Call it holding the
// table's lock, before reading the table.
void RecoverFamily(Env& env, const std::string& db_path);
// True when RecoverFamily has something to do (a journal or temporary files of the table).
bool SwitchLeftOver(Env& env, const std::string& db_path);

// Directory and file name of a path (either separator).
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace pdx
