#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A value as the registry stores it: texts in UTF-16LE.
struct FixtureValue {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// Puts `values` into a fresh key under HKEY_LOCAL_MACHINE the way this platform's registry is
// written, and removes them again when destroyed.
class RegistryFixture {
 public:
  explicit RegistryFixture(const std::vector<FixtureValue>& values);
  ~RegistryFixture();
  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;

  // The key's path below HKEY_LOCAL_MACHINE, without a leading "\".
  std::u16string KeyPath() const;

 private:
  std::string saved_;  // what the fixture replaced, to put back
  bool had_saved_ = false;
};
