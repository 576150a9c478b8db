#pragma once

#include <optional>
#include <string>
#include <vector>

// A table as an independent reader (pxlib) sees it, to cross-check what our engine writes.
struct PxlibTable {
  struct Field {
    std::string name;
    int type = 0;  // the type byte of the header
    int size = 0;
  };
  std::vector<Field> fields;
  int primary_key_fields = 0;
  // Alpha values as stored, whole numbers (Short, Long, Date days) in decimal, NULL as "", other
  // types as "?".
  std::vector<std::vector<std::string>> rows;
};

// std::nullopt when this build has no second reader; throws std::runtime_error when the reader
// cannot read the file.
std::optional<PxlibTable> ReadWithPxlib(const std::string& path);
