// Builds without pxlib (Windows) read with our engine only.
#include "tests/e2e_update/pxlib_view.h"

std::optional<PxlibView> ReadWithPxlib(const std::string&) {
  return std::nullopt;
}
