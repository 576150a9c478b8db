#pragma once

#include <optional>
#include <string>
#include <vector>

// A table as pxlib, a reader independent of our engine, sees it: the tests cross-check what the
// engine writes with it.
struct PxlibTable {
  struct Field {
    std::string name;
    int type = 0;  // the type byte of the header
    int size = 0;
  };
  std::vector<Field> fields;
  int key_fields = 0;
  // One row per record, each record read whole. Alpha values as stored, whole numbers (Short,
  // Long, Date days, Autoinc) in decimal, NULL as "", other types as "?".
  std::vector<std::vector<std::string>> rows;
};

// std::nullopt when this build has no pxlib (Windows); throws std::runtime_error when pxlib cannot
// read the table or one of its records.
std::optional<PxlibTable> ReadWithPxlib(const std::string& path);
