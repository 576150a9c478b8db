#include "sys/registry_file_store.h"

namespace sys {

namespace {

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

}  // namespace

std::unique_ptr<RegistryKey> RegistryFileStore::OpenKey(RootKey root, std::u16string_view path,
                                                        std::uint32_t /*access*/) {
  std::shared_ptr<const RegistryFile> file = load_();
  const RegistryFileKey* key = file->FindKey(root, path);
  if (!key) return nullptr;
  return std::make_unique<FileRegistryKey>(std::move(file), *key);
}

}  // namespace sys
