#pragma once

#include <string>
#include <string_view>

#include "sys/registry_error.h"

// Raised for a registry value that exists but holds no text.
using ERegistryException = sys::ERegistryException;

// The text of `value_name` in the key `key_path` under HKEY_LOCAL_MACHINE, opened read-only;
// `default_text` when the key cannot be opened or has no such value. A value with zero bytes of
// data gives "". Throws ERegistryException for data that is not REG_SZ or REG_EXPAND_SZ.
std::u16string ReadLocalMachineString(std::u16string_view key_path, std::u16string_view value_name,
                                      std::u16string_view default_text);
std::u16string ReadLocalMachineString(std::u16string_view key_path, std::u16string_view value_name);
