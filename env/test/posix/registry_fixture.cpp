// On POSIX the registry is a file: write the values as a registry export and point
// VELDA_REGISTRY_FILE at it.
#include "env/test/registry_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "sys/text.h"

namespace {

std::string FixturePath() {
  return "/tmp/velda_env_test_" + std::to_string(::getpid()) + ".reg";
}

std::string Quoted(const std::u16string& text) {
  std::string out = "\"";
  for (char c : sys::ToUtf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

RegistryFixture::RegistryFixture(const std::vector<FixtureValue>& values) {
  std::ofstream out(FixturePath(), std::ios::binary | std::ios::trunc);
  out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" << sys::ToUtf8(KeyPath())
      << "]\n";
  for (const FixtureValue& value : values) {
    char type[16];
    std::snprintf(type, sizeof type, "hex(%x):", static_cast<unsigned>(value.type));
    out << (value.name.empty() ? std::string("@") : Quoted(value.name)) << "=" << type;
    for (std::size_t i = 0; i < value.data.size(); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02x", value.data[i]);
      out << (i ? "," : "") << byte;
    }
    out << "\n";
  }
  if (!out) throw std::runtime_error("cannot write " + FixturePath());
  if (const char* old = std::getenv("VELDA_REGISTRY_FILE")) saved_ = old, had_saved_ = true;
  ::setenv("VELDA_REGISTRY_FILE", FixturePath().c_str(), 1);
}

RegistryFixture::~RegistryFixture() {
  std::remove(FixturePath().c_str());
  if (had_saved_) {
    ::setenv("VELDA_REGISTRY_FILE", saved_.c_str(), 1);
  } else {
    ::unsetenv("VELDA_REGISTRY_FILE");
  }
}

std::u16string RegistryFixture::KeyPath() const {
  return u"Software\\VeldaTest\\Fixture";
}
