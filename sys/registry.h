#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/registry_error.h"
#include "sys/registry_store.h"

namespace sys {

// A registry reader with one open key at a time, following the run-time library's TRegistry:
// it starts at HKEY_CURRENT_USER with access KEY_ALL_ACCESS and nothing open.
class TRegistry {
 public:
  TRegistry();
  // Reads `store` instead of the platform's registry; `store` must outlive the object.
  explicit TRegistry(RegistryStore& store);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  RootKey GetRootKey() const { return root_; }
  // Closes the open key, as paths are now taken from another root.
  void SetRootKey(RootKey root);
  std::uint32_t Access() const { return access_; }
  void SetAccess(std::uint32_t access) { access_ = access; }
  // The open key's path below the root, without a leading "\".
  const std::u16string& CurrentPath() const { return current_path_; }
  bool HasOpenKey() const { return key_ != nullptr; }

  // Opens `key` for reading, trying KEY_READ, then KEY_READ without KEY_NOTIFY, then
  // KEY_QUERY_VALUE, each with the view bits of Access(). A leading "\" takes the path from the
  // root, otherwise from the open key if any. On failure the open key stays as it was.
  bool OpenKeyReadOnly(std::u16string_view key);
  bool ValueExists(std::u16string_view name);
  // The text of a REG_SZ or REG_EXPAND_SZ value up to its first NUL (unexpanded); "" for data of
  // zero length or a value whose size cannot be queried. Throws ERegistryException for another
  // type ("Invalid data type for '<name>'") or data that cannot be read after its size was
  // queried ("Failed to get data for '<name>'").
  std::u16string ReadString(std::u16string_view name);
  // Names of the open key's values, in the store's order.
  std::vector<std::u16string> GetValueNames();
  void CloseKey();

 private:
  RegistryStore& store_;
  RootKey root_ = RootKey::CurrentUser;
  std::uint32_t access_ = reg::kAllAccess;
  std::unique_ptr<RegistryKey> key_;
  std::u16string current_path_;
};

}  // namespace sys
