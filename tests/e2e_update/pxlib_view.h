#pragma once

#include <optional>
#include <string>
#include <vector>

// A table as pxlib, a reader independent of our engine, sees it.
struct PxlibView {
  struct Field {
    std::string name;
    int type = 0;  // the header's type byte
    int size = 0;
  };
  std::vector<Field> fields;
  int key_fields = 0;
  int records = 0;
  std::vector<std::string> first_field;  // the first field of every record, for Alpha fields
};

// std::nullopt where the build has no pxlib; throws std::runtime_error when pxlib cannot read
// the table or one of its records.
std::optional<PxlibView> ReadWithPxlib(const std::string& path);
