#include "sys/registry.h"

#include <array>

#include "sys/text.h"

namespace sys {

TRegistry::TRegistry() : TRegistry(PlatformRegistry()) {}

TRegistry::TRegistry(RegistryStore& store) : store_(store) {}

TRegistry::~TRegistry() {
  CloseKey();
}

void TRegistry::SetRootKey(RootKey root) {
  CloseKey();
  root_ = root;
}

bool TRegistry::OpenKeyReadOnly(std::u16string_view key) {
  const bool relative = key.empty() || key.front() != u'\\';
  if (!relative) key.remove_prefix(1);
  std::u16string path;
  if (relative && key_) {
    path = current_path_;
    if (!key.empty()) path += u'\\';
  }
  path += key;

  static constexpr std::array<std::uint32_t, 3> kMasks = {reg::kRead, reg::kRead & ~reg::kNotify,
                                                          reg::kQueryValue};
  const std::uint32_t view = access_ & reg::kViewBits;
  for (const std::uint32_t mask : kMasks) {
    if (auto opened = store_.OpenKey(root_, path, mask | view)) {
      CloseKey();
      key_ = std::move(opened);
      current_path_ = std::move(path);
      access_ = mask | view;
      return true;
    }
  }
  return false;
}

bool TRegistry::ValueExists(std::u16string_view name) {
  return key_ && key_->QueryValueInfo(name).has_value();
}

std::u16string TRegistry::ReadString(std::u16string_view name) {
  if (!key_) return {};
  const auto info = key_->QueryValueInfo(name);
  if (!info || info->size == 0) return {};
  const auto data = key_->QueryValue(name, info->size);
  if (!data) throw ERegistryException("Failed to get data for '" + ToUtf8(name) + "'");
  if (data->type != reg::kSz && data->type != reg::kExpandSz)
    throw ERegistryException("Invalid data type for '" + ToUtf8(name) + "'");
  std::u16string text;
  const std::vector<std::uint8_t>& bytes = data->bytes;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == u'\0') break;
    text += c;
  }
  return text;
}

std::vector<std::u16string> TRegistry::GetValueNames() {
  return key_ ? key_->ValueNames() : std::vector<std::u16string>{};
}

void TRegistry::CloseKey() {
  key_.reset();
  current_path_.clear();
}

}  // namespace sys
