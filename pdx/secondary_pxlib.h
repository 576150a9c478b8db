#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pdx {

// How many records pxlib, an independent reader, reads from a table (each record read whole);
// std::nullopt when the build has no pxlib. Throws std::runtime_error when pxlib cannot read it.
std::optional<std::size_t> PxlibRecordCount(const std::string& db_path);

}  // namespace pdx
