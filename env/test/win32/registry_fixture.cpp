// On Windows the values go into the real registry through its API.
#include "env/test/registry_fixture.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace {

std::wstring KeyName() {
  return L"Software\\VeldaTest\\Fixture" + std::to_wstring(GetCurrentProcessId());
}

}  // namespace

RegistryFixture::RegistryFixture(const std::vector<FixtureValue>& values) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyName().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("cannot create the test key under HKEY_LOCAL_MACHINE");
  for (const FixtureValue& value : values) {
    const std::wstring name(value.name.begin(), value.name.end());
    const LONG status = RegSetValueExW(key, name.c_str(), 0, value.type,
                                       value.data.empty() ? nullptr : value.data.data(),
                                       static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) {
      RegCloseKey(key);
      throw std::runtime_error("cannot write a test value, error " + std::to_string(status));
    }
  }
  RegCloseKey(key);
}

RegistryFixture::~RegistryFixture() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyName().c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\VeldaTest");  // only when nothing else is left
}

std::u16string RegistryFixture::KeyPath() const {
  const std::wstring name = KeyName();
  return {name.begin(), name.end()};
}
