#include "db/session.h"

#include "db/error.h"
#include "pdx/database_lock.h"
#include "pdx/storage/env.h"
#include "sys/files.h"
#include "sys/registry.h"
#include "sys/text.h"

namespace db {

namespace {

std::string Quoted(std::u16string_view text) {
  return "\"" + sys::ToUtf8(text) + "\"";
}

std::u16string AliasKeyPath(std::u16string_view name) {
  return std::u16string(Session::kAliasesKeyPath) + u"\\" + std::u16string(name);
}

// Opens the alias's key; false for a name that cannot be an alias: empty, or reaching into
// another key.
bool OpenAliasKey(sys::TRegistry& registry, std::u16string_view name) {
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return false;
  registry.SetRootKey(sys::RootKey::LocalMachine);
  return registry.OpenKeyReadOnly(AliasKeyPath(name));
}

void RequireDirectory(const std::u16string& dir, const std::string& role, const std::string& hint) {
  if (dir.empty()) throw Error("Cannot use an empty directory name as the " + role + hint);
  if (!sys::DirectoryExists(dir))
    throw Error(std::string("The ") + role + " " + Quoted(dir) + " is not an existing directory");
}

}  // namespace

bool Session::IsAlias(std::u16string_view name) {
  sys::TRegistry registry;
  return OpenAliasKey(registry, name);
}

void Session::GetAliasParams(std::u16string_view name, TStringList& list) {
  list.Clear();
  sys::TRegistry registry;
  if (!OpenAliasKey(registry, name)) throw Error("Unknown alias " + Quoted(name));
  for (const std::u16string& value : registry.GetValueNames()) {
    if (value.empty()) continue;  // the key's default value is no parameter
    try {
      list.Add(value + u"=" + registry.ReadString(value));
    } catch (const sys::ERegistryException& error) {
      throw Error("Alias " + Quoted(name) + " (HKEY_LOCAL_MACHINE" +
                  sys::ToUtf8(AliasKeyPath(name)) + "): " + error.what());
    }
  }
}

std::u16string Session::DatabaseDirectory(std::u16string_view name) {
  if (IsAlias(name)) {
    TStringList params;
    GetAliasParams(name, params);
    std::u16string path = params.Values(u"PATH");
    if (path.empty()) throw Error("Alias " + Quoted(name) + " has no PATH");
    return path;
  }
  if (!name.empty() && sys::DirectoryExists(name)) return std::u16string(name);
  throw Error("Unknown database " + Quoted(name) + ": neither an alias nor an existing directory");
}

void Session::SetNetFileDir(const std::u16string& dir) {
  RequireDirectory(dir, "network control directory (NetFileDir)", "; does the alias have a PATH?");
  net_file_dir_ = dir;
}

void Session::SetPrivateDir(const std::u16string& dir) {
  RequireDirectory(dir, "private directory (PrivateDir)", "");
  private_dir_ = dir;
}

DatabaseLock::DatabaseLock(std::unique_ptr<pdx::DatabaseLock> lock) : lock_(std::move(lock)) {}
DatabaseLock::DatabaseLock(DatabaseLock&&) noexcept = default;
DatabaseLock& DatabaseLock::operator=(DatabaseLock&&) noexcept = default;
DatabaseLock::~DatabaseLock() = default;

DatabaseLock Session::LockDatabase(
    const std::u16string& directory, LockMode mode, std::chrono::milliseconds wait_limit,
    const std::function<void(const std::u16string& holder)>& while_waiting) {
  pdx::DatabaseLock::WhileWaiting each;
  if (while_waiting)
    each = [&while_waiting](const std::string& holder) { while_waiting(sys::ToUtf16(holder)); };
  try {
    return DatabaseLock(std::make_unique<pdx::DatabaseLock>(
        pdx::DatabaseLock::Acquire(pdx::Env::Default(), sys::ToUtf8(directory),
                                   mode == LockMode::kExclusive, wait_limit, each)));
  } catch (const pdx::DatabaseBusy& busy) {
    throw DatabaseBusy(busy.what(), sys::ToUtf16(busy.holder()));
  }
}

Session& DefaultSession() {
  static Session session;
  return session;
}

}  // namespace db
