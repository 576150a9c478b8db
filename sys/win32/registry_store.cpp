#include "sys/registry_store.h"

#include <windows.h>

#include "sys/win32/wide.h"

namespace sys {

namespace {

HKEY RootHandle(RootKey root) {
  switch (root) {
    case RootKey::ClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RootKey::CurrentUser:
      return HKEY_CURRENT_USER;
    case RootKey::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case RootKey::Users:
      return HKEY_USERS;
    case RootKey::CurrentConfig:
      return HKEY_CURRENT_CONFIG;
  }
  return HKEY_LOCAL_MACHINE;
}

class Win32RegistryKey : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  ~Win32RegistryKey() override { RegCloseKey(key_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  std::optional<RegistryValueInfo> QueryValueInfo(std::u16string_view name) override {
    const std::wstring wide = ToWide(name);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key_, wide.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return RegistryValueInfo{type, size};
  }

  std::optional<RegistryValueData> QueryValue(std::u16string_view name,
                                              std::uint32_t capacity) override {
    const std::wstring wide = ToWide(name);
    RegistryValueData data;
    data.bytes.resize(capacity);
    DWORD type = 0;
    DWORD size = capacity;
    if (RegQueryValueExW(key_, wide.c_str(), nullptr, &type, data.bytes.data(), &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    data.type = type;
    data.bytes.resize(size);
    return data;
  }

  std::vector<std::u16string> ValueNames() override {
    std::vector<std::u16string> names;
    DWORD count = 0;
    DWORD max_name = 0;
    if (RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &max_name, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return names;
    std::wstring buffer(max_name + 1, L'\0');
    for (DWORD i = 0; i < count; ++i) {
      DWORD length = static_cast<DWORD>(buffer.size());
      if (RegEnumValueW(key_, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      names.push_back(FromWide(std::wstring_view(buffer.data(), length)));
    }
    return names;
  }

 private:
  HKEY key_;
};

class Win32RegistryStore : public RegistryStore {
 public:
  std::unique_ptr<RegistryKey> OpenKey(RootKey root, std::u16string_view path,
                                       std::uint32_t access) override {
    const std::wstring wide = ToWide(path);
    HKEY key = nullptr;
    if (RegOpenKeyExW(RootHandle(root), wide.c_str(), 0, access, &key) != ERROR_SUCCESS)
      return nullptr;
    return std::make_unique<Win32RegistryKey>(key);
  }
};

}  // namespace

RegistryStore& NativeRegistry() {
  static Win32RegistryStore store;
  return store;
}

}  // namespace sys
