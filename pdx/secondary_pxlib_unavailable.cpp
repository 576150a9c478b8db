#include "pdx/secondary_pxlib.h"

namespace pdx {

std::optional<std::size_t> PxlibRecordCount(const std::string&) {
  return std::nullopt;
}

}  // namespace pdx
