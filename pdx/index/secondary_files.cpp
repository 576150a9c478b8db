/*
 * Recognises secondary index files by name and finds those that belong to a table. A directory
 * listing is filtered by the table's stem, and each extension is parsed into a kind: tree or
 * records, named or single-field, and a number. Files of equal kind apart from the tree flag are
 * then paired, and trees left without a partner are listed separately. Letter case is ignored when
 * matching, and path strings are split but never checked against the disk.
 */
#include "pdx/index/secondary_files.h"

#include <algorithm>
#include <cctype>

namespace pdx {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string BaseName(const std::string& entry) {
  const std::size_t slash = entry.find_last_of("/\\");
  return slash == std::string::npos ? entry : entry.substr(slash + 1);
}

struct Entry {
  std::string path;
  SecondaryFileKind kind;
};

// Paths are rebuilt from the table's own directory prefix, so a table given as "t.db" yields
// "t.X01" even though "." was listed. Sorting makes the result independent of the listing order.
std::vector<Entry> SecondaryEntries(Env& env, const std::string& db_path) {
  const PathParts table = SplitTablePath(db_path);
  std::vector<Entry> entries;
  for (const std::string& listed : env.ListDirectory(table.dir.empty() ? "." : table.dir)) {
    const std::string name = BaseName(listed);
    const PathParts parts = SplitTablePath(name);
    if (!SameLetters(parts.stem, table.stem)) continue;
    if (const auto kind = ParseSecondaryExtension(parts.extension)) {
      entries.push_back({table.dir + name, *kind});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

// The tree flag is left out on purpose, as it is what tells an .X from its .Y. The named flag is
// needed because .X05 and .XG5 both have number 5.
bool SameIndex(const SecondaryFileKind& a, const SecondaryFileKind& b) {
  return a.named == b.named && a.number == b.number;
}

}  // namespace

// Examples: ".X1A" gives number 1 * 16 + 10 = 26, and ".yg3" gives a named tree with number 3. G
// is no hex digit, so the two forms cannot be confused.
std::optional<SecondaryFileKind> ParseSecondaryExtension(std::string_view extension) {
  if (extension.size() != 4 || extension[0] != '.') return std::nullopt;
  SecondaryFileKind kind;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(extension[1])));
  if (letter != 'X' && letter != 'Y') return std::nullopt;
  kind.tree = letter == 'Y';
  if (extension[2] == 'G' || extension[2] == 'g') {
    kind.named = true;
    kind.number = HexDigit(extension[3]);
    if (kind.number < 0) return std::nullopt;
    return kind;
  }
  const int high = HexDigit(extension[2]);
  const int low = HexDigit(extension[3]);
  if (high < 0 || low < 0) return std::nullopt;
  kind.number = high * 16 + low;
  // Single-field indexes are numbered by field position starting at 1, so zero is refused here,
  // while ".XG0" is accepted above.
  if (kind.number == 0) return std::nullopt;
  return kind;
}

// Reverses ParseSecondaryExtension: 26 becomes "1A". The masks keep only the low bits, so a number
// must fit one hex digit when named and two otherwise.
std::string SecondaryExtension(const SecondaryFileKind& kind, bool lower_case) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = ".";
  out += kind.tree ? 'Y' : 'X';
  if (kind.named) {
    out += 'G';
    out += kHex[kind.number & 15];
  } else {
    out += kHex[(kind.number >> 4) & 15];
    out += kHex[kind.number & 15];
  }
  if (lower_case) {
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::vector<SecondaryFiles> FindSecondaryFiles(Env& env, const std::string& db_path) {
  const std::vector<Entry> entries = SecondaryEntries(env, db_path);
  std::vector<SecondaryFiles> found;
  for (const Entry& x : entries) {
    if (x.kind.tree) continue;
    SecondaryFiles files;
    files.kind = x.kind;
    files.x_path = x.path;
    for (const Entry& y : entries) {
      // y_path stays empty when no tree matches. If several match, as with names differing only in
      // case, the last in sorted order is kept.
      if (y.kind.tree && SameIndex(x.kind, y.kind)) files.y_path = y.path;
    }
    found.push_back(files);
  }
  return found;
}

std::vector<std::string> FindOrphanSecondaryTrees(Env& env, const std::string& db_path) {
  const std::vector<Entry> entries = SecondaryEntries(env, db_path);
  std::vector<std::string> orphans;
  for (const Entry& y : entries) {
    if (!y.kind.tree) continue;
    const bool has_x = std::any_of(entries.begin(), entries.end(), [&](const Entry& x) {
      return !x.kind.tree && SameIndex(x.kind, y.kind);
    });
    if (!has_x) orphans.push_back(y.path);
  }
  return orphans;
}

// The directory keeps its trailing separator, so dir + stem + extension gives the path back:
// "joins/case.db" splits into "joins/", "case" and ".db". A name whose only dot comes first is all
// stem.
PathParts SplitTablePath(const std::string& path) {
  PathParts parts;
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  parts.dir = path.substr(0, name_start);
  const std::string name = path.substr(name_start);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) {
    parts.stem = name;
  } else {
    parts.stem = name.substr(0, dot);
    parts.extension = name.substr(dot);
  }
  return parts;
}

// Judged by the last character alone, so an extension ending in a digit, or no extension, gives
// false.
bool LowerCaseExtension(const std::string& db_path) {
  const std::string ext = SplitTablePath(db_path).extension;
  return !ext.empty() && std::islower(static_cast<unsigned char>(ext.back())) != 0;
}

}  // namespace pdx
