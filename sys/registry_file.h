#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/registry_error.h"
#include "sys/registry_store.h"

namespace sys {

// A registry export file that cannot be read; the message names the file and, for bad text, the
// line.
class RegistryFileError : public ERegistryException {
 public:
  using ERegistryException::ERegistryException;
};

struct RegistryFileValue {
  std::u16string name;  // as written; "" is the default value (@)
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;  // as the registry stores it: texts in UTF-16LE
};

struct RegistryFileKey {
  std::u16string name;
  std::vector<RegistryFileValue> values;                               // in file order
  std::map<std::u16string, std::unique_ptr<RegistryFileKey>> subkeys;  // by folded name

  const RegistryFileValue* FindValue(std::u16string_view name) const;
};

// The keys and values of a file in the Windows registry export format, as importing it into an
// empty registry would leave them. Both headers are accepted: "Windows Registry Editor Version
// 5.00" (UTF-16LE with BOM, or UTF-8) and "REGEDIT4" (8-bit text: UTF-8 when the file is valid
// UTF-8, else Windows-1252). Key deletions ([-KEY]) and value deletions ("name"=-) apply to what
// came before them in the file.
class RegistryFile {
 public:
  RegistryFile();
  ~RegistryFile();
  RegistryFile(RegistryFile&&) noexcept;
  RegistryFile& operator=(RegistryFile&&) noexcept;

  // `source` names the text in error messages (normally the file's path).
  static RegistryFile Parse(std::string_view bytes, const std::string& source);
  // A missing file is an empty registry; an unreadable or malformed one throws RegistryFileError.
  static RegistryFile Load(const std::string& path);

  // The key at `path` (components separated by "\", letter case ignored), or nullptr.
  const RegistryFileKey* FindKey(RootKey root, std::u16string_view path) const;

  // Largest file accepted; registry files are small and a bigger one is a mistake.
  static constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

 private:
  std::map<RootKey, std::unique_ptr<RegistryFileKey>> roots_;
  friend class RegistryFileParser;
};

// Folds letter case the way key and value names are compared.
std::u16string FoldRegistryName(std::u16string_view name);

}  // namespace sys
