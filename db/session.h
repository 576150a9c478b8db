#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/error.h"
#include "db/string_list.h"

namespace pdx {
class DatabaseLock;
}

namespace db {

// The wait for a database's lock ran out (Session::LockDatabase); the message names the holder
// and the directory.
class DatabaseBusy : public Error {
 public:
  DatabaseBusy(const std::string& message, std::u16string holder)
      : Error(message), holder_(std::move(holder)) {}
  // The program that holds it, as it described itself: "NAME (pid N, USER@HOST)".
  const std::u16string& Holder() const { return holder_; }

 private:
  std::u16string holder_;
};

// A database held by this process (Session::LockDatabase), let go when this goes.
class DatabaseLock {
 public:
  explicit DatabaseLock(std::unique_ptr<pdx::DatabaseLock> lock);
  DatabaseLock(DatabaseLock&&) noexcept;
  DatabaseLock& operator=(DatabaseLock&&) noexcept;
  ~DatabaseLock();

 private:
  std::unique_ptr<pdx::DatabaseLock> lock_;
};

// Exclusive: a run that changes the database as a whole. Shared: work that may go on beside
// other shared holders but not beside such a run.
enum class LockMode { kShared, kExclusive };

// The engine's default session. Aliases are the engine's configuration: machine-wide registry
// keys under kAliasesKeyPath, one subkey per alias holding string values such as TYPE and PATH.
class Session {
 public:
  static constexpr std::u16string_view kAliasesKeyPath = u"\\Software\\Pdx\\Aliases";

  bool IsAlias(std::u16string_view name);
  // Empties `list` and fills it with the alias's parameters, one NAME=VALUE entry each; throws
  // db::Error when the alias is unknown.
  void GetAliasParams(std::u16string_view name, TStringList& list);
  // The directory of an alias (its PATH), or, when `name` is not an alias but an existing
  // directory, that directory itself; throws db::Error otherwise.
  std::u16string DatabaseDirectory(std::u16string_view name);

  // Holds the database in `directory` against the runs of every workstation that shares it
  // (pdx::DatabaseLock). While another holder is in the way, calls `while_waiting` with its
  // description every few tenths of a second; past `wait_limit` throws DatabaseBusy. Engine
  // errors (the lock file cannot be made) pass through as pdx::Error.
  DatabaseLock LockDatabase(
      const std::u16string& directory, LockMode mode, std::chrono::milliseconds wait_limit,
      const std::function<void(const std::u16string& holder)>& while_waiting = {});

  // Both refuse a directory that does not exist, with an error naming it.
  void SetNetFileDir(const std::u16string& dir);
  void SetPrivateDir(const std::u16string& dir);
  const std::u16string& NetFileDir() const { return net_file_dir_; }
  const std::u16string& PrivateDir() const { return private_dir_; }

 private:
  std::u16string net_file_dir_;
  std::u16string private_dir_;
};

// The process's default session, created on first use.
Session& DefaultSession();

}  // namespace db
