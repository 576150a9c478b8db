#pragma once

#include <string>
#include <string_view>

#include "db/string_list.h"

namespace db {

// The engine's default session. Aliases are the engine's configuration: machine-wide registry
// keys under kAliasesKeyPath, one subkey per alias holding string values such as TYPE and PATH.
class Session {
 public:
  static constexpr std::u16string_view kAliasesKeyPath = u"\\Software\\Pdx\\Aliases";

  bool IsAlias(std::u16string_view name);
  // Empties `list` and fills it with the alias's parameters, one NAME=VALUE entry each; throws
  // db::Error when the alias is unknown.
  void GetAliasParams(std::u16string_view name, TStringList& list);
  // The directory of an alias (its PATH), or, when `name` is not an alias but an existing
  // directory, that directory itself; throws db::Error otherwise.
  std::u16string DatabaseDirectory(std::u16string_view name);

  // Both refuse a directory that does not exist, with an error naming it.
  void SetNetFileDir(const std::u16string& dir);
  void SetPrivateDir(const std::u16string& dir);
  const std::u16string& NetFileDir() const { return net_file_dir_; }
  const std::u16string& PrivateDir() const { return private_dir_; }

 private:
  std::u16string net_file_dir_;
  std::u16string private_dir_;
};

// The process's default session, created on first use.
Session& DefaultSession();

}  // namespace db
