#include "sys/registry_store.h"

namespace sys {

namespace {

RegistryStore* override_store = nullptr;

}  // namespace

RegistryStore& PlatformRegistry() {
  return override_store ? *override_store : NativeRegistry();
}

ScopedRegistryStore::ScopedRegistryStore(RegistryStore& store) : previous_(override_store) {
  override_store = &store;
}

ScopedRegistryStore::~ScopedRegistryStore() {
  override_store = previous_;
}

}  // namespace sys
