#include "env/registry_procs.h"

#include "sys/registry.h"

std::u16string ReadLocalMachineString(std::u16string_view key_path, std::u16string_view value_name,
                                      std::u16string_view default_text) {
  std::u16string result(default_text);
  sys::TRegistry registry;
  registry.SetRootKey(sys::RootKey::LocalMachine);
  if (registry.OpenKeyReadOnly(key_path)) {
    if (registry.ValueExists(value_name)) result = registry.ReadString(value_name);
    registry.CloseKey();
  }
  return result;
}

std::u16string ReadLocalMachineString(std::u16string_view key_path,
                                      std::u16string_view value_name) {
  return ReadLocalMachineString(key_path, value_name, u"");
}
