#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <string>

#include "pdx/error.h"

namespace pdx {

// A 32-bit build without _FILE_OFFSET_BITS=64 has a 32-bit off_t: every position past 2 GB would
// wrap to the start of the file.
static_assert(sizeof(off_t) == 8, "file positions need a 64-bit off_t: -D_FILE_OFFSET_BITS=64");

constexpr std::uint64_t kLargestFileOffset =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// `offset` as the system calls take it; a position past the largest they take fails, naming
// `path`, rather than wrap to a negative one.
inline off_t FileOffset(std::uint64_t offset, const std::string& path) {
  if (offset > kLargestFileOffset)
    throw Error(Error::Kind::kIo, path + ": file position " + std::to_string(offset) +
                                      " is past the largest the system takes");
  return static_cast<off_t>(offset);
}

}  // namespace pdx
