/*
 * Gives one holder at a time within this process, and shared or exclusive holders across
 * processes, a lock on a database directory. Acquire first claims the directory in a process-wide
 * set, then retries a range lock on the lock file until it succeeds or the wait limit passes. The
 * claim and the file lock then live in the DatabaseLock, which gives both up when released or
 * destroyed.
 */
#include "pdx/database_lock.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "pdx/journal/pending_switch.h"

namespace pdx {
namespace {

// The directories this process holds. Two range locks of one process on one file would, by
// platform, conflict (a wait for ourselves) or merge (one release would free both).
std::mutex& HeldMutex() {
  static std::mutex m;
  return m;
}
// To be touched only with HeldMutex() locked.
std::set<std::string>& Held() {
  static std::set<std::string> held;
  return held;
}

// Brings spellings of one directory to the same text: "db\" and "db/" both give "db", an empty
// name gives ".", and a lone "/" stays. The result is never empty, so an empty key can mean that
// nothing is held.
std::string Key(const std::string& directory) {
  std::string key = directory.empty() ? "." : directory;
  std::replace(key.begin(), key.end(), '\\', '/');
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

void Unregister(const std::string& key) {
  std::lock_guard<std::mutex> guard(HeldMutex());
  Held().erase(key);
}

// Holds a directory's place in Held() until handed on.
class Registration {
 public:
  explicit Registration(std::string key) : key_(std::move(key)) {}
  ~Registration() {
    if (!key_.empty()) Unregister(key_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // Leaves the key empty, so the destructor no longer frees the place.
  std::string Release() { return std::exchange(key_, {}); }

 private:
  std::string key_;
};

// Rounds to whole seconds unless the wait is under a second or a whole number of minutes: 1500
// gives "2 seconds", 90000 "90 seconds", 120000 "2 minutes".
std::string WaitText(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
  return std::to_string((ms + 500) / 1000) + " seconds";
}

// Spare files only ever held storage for the engine that made them; a leftover one is waste.
// Removing them is housekeeping: a failure leaves one for the next run and stops nothing.
void RemoveOldSpares(Env& env, const std::string& directory) {
  try {
    for (const std::string& name : env.ListDirectory(directory)) {
      if (name.rfind(kOldSparePrefix, 0) != 0) continue;
      // Caught for each file, so one that cannot be removed does not keep the rest.
      try {
        env.Remove(JoinPath(directory, name));
      } catch (const Error&) {
      }
    }
  } catch (const Error&) {
  }
}

}  // namespace

std::string DatabaseLock::LockPath(const std::string& directory) {
  return JoinPath(directory, kDatabaseLockName);
}

std::string DatabaseLock::HolderOf(Env& env, const std::string& directory) {
  std::string text;
  try {
    auto file = env.OpenForRead(LockPath(directory));
    std::uint8_t buf[512];
    const std::size_t n = file->Read(0, sizeof buf, buf);
    text.assign(reinterpret_cast<const char*>(buf), n);
  } catch (const Error&) {
    // Who it is only makes the message kinder.
  }
  // Only the first line counts. Without a line break, find_first_of gives npos and the whole text
  // stays.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.find_first_not_of(" \t") == std::string::npos) return "another program";
  return text;
}

DatabaseLock DatabaseLock::Acquire(Env& env, const std::string& directory, bool exclusive,
                                   std::chrono::milliseconds wait_limit,
                                   const WhileWaiting& while_waiting) {
  std::string key = Key(directory);
  {
    // The mutex covers only the claim, not the wait below, so threads locking other directories
    // are not held up.
    std::lock_guard<std::mutex> guard(HeldMutex());
    if (!Held().insert(key).second)
      throw Error(Error::Kind::kInUse,
                  directory + ": this program holds the database's lock already");
  }
  // From here an exception on any path out frees the claim.
  Registration registration(key);
  const std::string path = LockPath(directory);
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  for (;;) {
    try {
      std::unique_ptr<FileLock> lock = env.LockRange(path, exclusive);
      DatabaseLock held(registration.Release(), std::move(lock));
      // Only under an exclusive lock, when no other holder can be at work in the directory.
      if (exclusive) RemoveOldSpares(env, directory);
      return held;
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::kInUse) throw;
    }
    const std::string holder = HolderOf(env, directory);
    const auto now = std::chrono::steady_clock::now();
    // Tested after an attempt, so a wait limit of zero still tries once.
    if (now >= deadline)
      throw DatabaseBusy(directory, holder,
                         directory + ": the database is in use by " + holder + " (waited " +
                             WaitText(wait_limit) + "); try again once it has finished");
    if (while_waiting) while_waiting(holder);
    // Cut to the time left, so the last attempt comes at about the deadline. Should the callback
    // have run past it, the duration is negative and the sleep returns at once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kRetryInterval, deadline - std::chrono::steady_clock::now()));
  }
}

// The source is left with an empty key, so its destructor does not free the claim that moved here.
DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept
    : key_(std::exchange(other.key_, {})), lock_(std::move(other.lock_)) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    Release();
    key_ = std::exchange(other.key_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  Release();
}

void DatabaseLock::Release() {
  // The file lock goes first: were the claim freed before it, another thread could claim the
  // directory and run into our own range lock.
  lock_.reset();
  if (!key_.empty()) Unregister(std::exchange(key_, {}));
}

}  // namespace pdx
