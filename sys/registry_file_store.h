#pragma once

#include <functional>
#include <memory>

#include "sys/registry_file.h"
#include "sys/registry_store.h"

namespace sys {

// A registry store answered from a registry export file. The file grants every right, so the
// first access mask asked for always succeeds.
class RegistryFileStore : public RegistryStore {
 public:
  using Loader = std::function<std::shared_ptr<const RegistryFile>()>;
  // `load` is called for every key opened, so a store can follow a file that changes.
  explicit RegistryFileStore(Loader load) : load_(std::move(load)) {}
  // A store over a fixed set of keys.
  explicit RegistryFileStore(std::shared_ptr<const RegistryFile> file)
      : load_([file] { return file; }) {}

  std::unique_ptr<RegistryKey> OpenKey(RootKey root, std::u16string_view path,
                                       std::uint32_t access) override;

 private:
  Loader load_;
};

}  // namespace sys
