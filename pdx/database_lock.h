#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pdx/error.h"
#include "pdx/storage/env.h"

namespace pdx {

// The lock file in a database's directory. Never removed: a waiter that opened it could
// otherwise lock a name that a newcomer has already made afresh.
inline constexpr char kDatabaseLockName[] = ".pdxdatabase.lock";
// Left in database directories by older versions of the engine; nothing reads them.
inline constexpr char kOldSparePrefix[] = ".pdxspare-";

// The wait for a database's lock ran out: who held it, and where.
class DatabaseBusy : public Error {
 public:
  DatabaseBusy(std::string directory, std::string holder, std::string message)
      : Error(Kind::kInUse, std::move(message)),
        directory_(std::move(directory)),
        holder_(std::move(holder)) {}
  const std::string& directory() const { return directory_; }
  const std::string& holder() const { return holder_; }

 private:
  std::string directory_;
  std::string holder_;
};

// One database held by this process: exclusive for a run that changes it as a whole (the
// update), shared for tools, which may run beside each other but not beside such a run. It is
// a range lock (Env::LockRange) on kDatabaseLockName in the directory, so workstations that
// share the directory through a file server see each other; a process that ends lets go of it
// with everything else it held.
//
// A process holds a directory at most once: a second Acquire of a directory this process holds
// fails at once with kInUse rather than wait for itself. Directories are told apart by their
// path as given (trailing separators aside).
class DatabaseLock {
 public:
  using WhileWaiting = std::function<void(const std::string& holder)>;
  // How often a waiter tries again.
  static constexpr std::chrono::milliseconds kRetryInterval{150};

  // Takes the lock, trying again while another holder has it and calling `while_waiting` with
  // that holder's description between the tries; past `wait_limit` throws DatabaseBusy naming
  // the holder and the directory. An exclusive holder then removes the spare files older
  // engines left in the directory.
  static DatabaseLock Acquire(Env& env, const std::string& directory, bool exclusive,
                              std::chrono::milliseconds wait_limit,
                              const WhileWaiting& while_waiting = {});

  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  ~DatabaseLock();

  // Lets go now rather than when destroyed.
  void Release();
  bool held() const { return !key_.empty(); }

  // The holder a lock file names, or "another program" where it names none.
  static std::string HolderOf(Env& env, const std::string& directory);
  static std::string LockPath(const std::string& directory);

 private:
  DatabaseLock(std::string key, std::unique_ptr<FileLock> lock)
      : key_(std::move(key)), lock_(std::move(lock)) {}

  std::string key_;  // empty once released
  std::unique_ptr<FileLock> lock_;
};

}  // namespace pdx
