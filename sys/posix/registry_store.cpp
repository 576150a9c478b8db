// A system without a registry of its own keeps the machine's in a registry export file, read anew
// for every key opened so that a change to it counts at once.
#include <cstdlib>
#include <string>

#include "sys/registry_file_store.h"

namespace sys {

namespace {

constexpr const char* kDefaultRegistryFile = "/etc/velda/registry.reg";
constexpr const char* kRegistryFileVariable = "VELDA_REGISTRY_FILE";

std::string RegistryFilePath() {
  const char* path = std::getenv(kRegistryFileVariable);
  return path && *path ? path : kDefaultRegistryFile;
}

}  // namespace

RegistryStore& NativeRegistry() {
  static RegistryFileStore store(
      [] { return std::make_shared<const RegistryFile>(RegistryFile::Load(RegistryFilePath())); });
  return store;
}

}  // namespace sys
