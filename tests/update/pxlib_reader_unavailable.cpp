// Builds without pxlib (Windows) have no second reader.
#include "tests/update/pxlib_reader.h"

std::optional<PxlibTable> ReadWithPxlib(const std::string&) {
  return std::nullopt;
}
