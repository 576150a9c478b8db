// Builds without pxlib (Windows) have no second reader.
#include "tests/support/pxlib_table.h"

std::optional<PxlibTable> ReadWithPxlib(const std::string&) {
  return std::nullopt;
}
