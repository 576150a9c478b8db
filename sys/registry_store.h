#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// The predefined keys, numbered as Windows numbers them.
enum class RootKey : std::uint32_t {
  ClassesRoot = 0x80000000,
  CurrentUser = 0x80000001,
  LocalMachine = 0x80000002,
  Users = 0x80000003,
  CurrentConfig = 0x80000005,
};

// Access rights and value types with their Windows values, so that both platforms speak the same
// numbers.
namespace reg {
inline constexpr std::uint32_t kQueryValue = 0x0001;
inline constexpr std::uint32_t kSetValue = 0x0002;
inline constexpr std::uint32_t kCreateSubKey = 0x0004;
inline constexpr std::uint32_t kEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kNotify = 0x0010;
inline constexpr std::uint32_t kCreateLink = 0x0020;
inline constexpr std::uint32_t kWow64_64Key = 0x0100;
inline constexpr std::uint32_t kWow64_32Key = 0x0200;
inline constexpr std::uint32_t kViewBits = kWow64_64Key | kWow64_32Key;
inline constexpr std::uint32_t kStandardRightsRead = 0x00020000;
inline constexpr std::uint32_t kRead =
    kStandardRightsRead | kQueryValue | kEnumerateSubKeys | kNotify;  // 0x20019
inline constexpr std::uint32_t kAllAccess = 0x000F003F;

inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kSz = 1;
inline constexpr std::uint32_t kExpandSz = 2;
inline constexpr std::uint32_t kBinary = 3;
inline constexpr std::uint32_t kDword = 4;
inline constexpr std::uint32_t kMultiSz = 7;
inline constexpr std::uint32_t kQword = 11;
}  // namespace reg

struct RegistryValueInfo {
  std::uint32_t type = 0;
  std::uint32_t size = 0;  // bytes
};

struct RegistryValueData {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;
};

// An open key of a registry store. Value names are matched without regard to letter case; the
// empty name is the key's default value.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Type and size of a value, or nothing when the query fails.
  virtual std::optional<RegistryValueInfo> QueryValueInfo(std::u16string_view name) = 0;
  // Type and data of a value whose data fits in `capacity` bytes; nothing when the value is gone
  // or has grown past `capacity`.
  virtual std::optional<RegistryValueData> QueryValue(std::u16string_view name,
                                                      std::uint32_t capacity) = 0;
  virtual std::vector<std::u16string> ValueNames() = 0;
};

// Where registry keys come from: the real registry on Windows, a registry export file elsewhere.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // Opens `path` (components separated by "\", no leading "\") under `root` with `access`;
  // nullptr when the key is missing or the access is refused. May throw ERegistryException when
  // the store itself cannot be read.
  virtual std::unique_ptr<RegistryKey> OpenKey(RootKey root, std::u16string_view path,
                                               std::uint32_t access) = 0;
};

// The process's registry: the platform's own, unless a ScopedRegistryStore says otherwise.
RegistryStore& PlatformRegistry();
// The platform's own registry (one implementation per platform).
RegistryStore& NativeRegistry();

// Makes PlatformRegistry() answer `store` while this object lives, so that tests can give code
// a registry of their own without touching the machine's.
class ScopedRegistryStore {
 public:
  explicit ScopedRegistryStore(RegistryStore& store);
  ~ScopedRegistryStore();
  ScopedRegistryStore(const ScopedRegistryStore&) = delete;
  ScopedRegistryStore& operator=(const ScopedRegistryStore&) = delete;

 private:
  RegistryStore* previous_;
};

}  // namespace sys
