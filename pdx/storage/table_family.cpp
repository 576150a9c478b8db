#include "pdx/storage/table_family.h"

#include <cctype>

#include "pdx/error.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/table.h"

namespace pdx {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// The name as the directory spells it, also where the file system ignores case.
std::string FindFile(Env& env, const std::string& dir, std::string_view name) {
  if (!env.DirectoryExists(dir.empty() ? "." : dir)) return {};
  std::string found;
  for (const auto& entry : env.ListDirectory(dir)) {
    if (entry == name) {
      found = entry;
      break;
    }
    if (found.empty() && EqualNoCase(entry, name)) found = entry;
  }
  if (!found.empty() && env.FileExists(JoinPath(dir, found))) return JoinPath(dir, found);
  return {};
}

TableFamily TableFamily::Find(Env& env, const std::string& db_path) {
  TableFamily f;
  f.dir = DirName(db_path);
  std::string found = FindFile(env, f.dir, BaseName(db_path));
  if (found.empty()) {
    // A switch on Windows has the old .DB aside for a moment (pending_switch.cpp); the lock
    // waits for the new one, or puts the old one back after a crash.
    const std::string aside = ".pdxold";
    found = FindFile(env, f.dir, BaseName(db_path) + aside);
    if (!found.empty())
      found.resize(found.size() - aside.size());
    else
      found = FindFile(env, f.dir, BaseName(db_path));  // the switch ended meanwhile
  }
  if (found.empty()) throw Error(Error::Kind::kNotFound, db_path + ": no such table");
  f.db = found;
  std::string base = BaseName(found);
  auto dot = base.rfind('.');
  f.stem = dot == std::string::npos ? base : base.substr(0, dot);
  return f;
}

std::string TableFamily::Companion(Env& env, const std::string& ext) const {
  return FindFile(env, dir, stem + "." + ext);
}

std::string TableFamily::CompanionPath(Env& env, const std::string& ext) const {
  std::string existing = Companion(env, ext);
  if (!existing.empty()) return existing;
  std::string db_ext = BaseName(db).substr(stem.size());
  bool lower = db_ext.size() > 1 && std::islower(static_cast<unsigned char>(db_ext[1]));
  std::string e = ext;
  if (lower)
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return JoinPath(dir, stem + "." + e);
}

}  // namespace pdx
