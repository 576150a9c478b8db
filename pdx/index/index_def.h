#pragma once

#include <string>
#include <vector>

namespace pdx {

// One index of a table, as the engine lists it. The files have no place for the name of a primary
// index: it is listed with an empty name, and a name given when it is created is accepted and
// not kept (see FORMAT.md).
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
