// The machine-wide registry of a system without one: a registry export file, read anew on every
// key opened so that a change to it counts at once.
#include "sys/registry_store.h"

#include <cstdlib>

#include "sys/registry_file.h"

namespace sys {

namespace {

constexpr const char* kDefaultRegistryFile = "/etc/velda/registry.reg";
constexpr const char* kRegistryFileVariable = "VELDA_REGISTRY_FILE";

std::string RegistryFilePath() {
  const char* path = std::getenv(kRegistryFileVariable);
  return path && *path ? path : kDefaultRegistryFile;
}

class FileRegistryKey : public RegistryKey {
 public:
  FileRegistryKey(std::shared_ptr<const RegistryFile> file, const RegistryFileKey& key)
      : file_(std::move(file)), key_(key) {}

  std::optional<RegistryValueInfo> QueryValueInfo(std::u16string_view name) override {
    const RegistryFileValue* value = key_.FindValue(name);
    if (!value) return std::nullopt;
    return RegistryValueInfo{value->type, static_cast<std::uint32_t>(value->data.size())};
  }

  std::optional<RegistryValueData> QueryValue(std::u16string_view name,
                                              std::uint32_t capacity) override {
    const RegistryFileValue* value = key_.FindValue(name);
    if (!value || value->data.size() > capacity) return std::nullopt;
    return RegistryValueData{value->type, value->data};
  }

  std::vector<std::u16string> ValueNames() override {
    std::vector<std::u16string> names;
    for (const RegistryFileValue& value : key_.values) names.push_back(value.name);
    return names;
  }

 private:
  std::shared_ptr<const RegistryFile> file_;  // keeps key_ alive
  const RegistryFileKey& key_;
};

// A file grants every right, so the first access mask asked for always succeeds.
class FileRegistryStore : public RegistryStore {
 public:
  std::unique_ptr<RegistryKey> OpenKey(RootKey root, std::u16string_view path,
                                       std::uint32_t /*access*/) override {
    auto file = std::make_shared<const RegistryFile>(RegistryFile::Load(RegistryFilePath()));
    const RegistryFileKey* key = file->FindKey(root, path);
    if (!key) return nullptr;
    return std::make_unique<FileRegistryKey>(std::move(file), *key);
  }
};

}  // namespace

RegistryStore& PlatformRegistry() {
  static FileRegistryStore store;
  return store;
}

}  // namespace sys
