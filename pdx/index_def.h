#pragma once

#include <string>
#include <vector>

namespace pdx {

// One index of a table, as the engine lists it. The primary index has no name in the files; it
// is listed under the name given when it was created in this process, else as "" (see FORMAT.md).
struct IndexDef {
  std::string name;
  std::vector<std::string> fields;
  bool primary = false;
  bool unique = false;
  bool descending = false;
  bool case_insensitive = false;
  bool maintained = true;
};

// What to build for a new secondary index.
struct SecondaryIndexSpec {
  std::string name;  // empty: a single-field .Xnn/.Ynn index
  std::vector<std::string> fields;
  bool unique = false;
  bool case_insensitive = false;
  bool descending = false;
};

}  // namespace pdx
