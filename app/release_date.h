#pragma once

#include <cstdint>

// The program's one export (ordinal 1): writes the release date of this build, 28 July 2014,
// into the caller's three integers. Plain C calling convention on every platform.
extern "C" void GetReleaseDate(std::int32_t& year, std::int32_t& month, std::int32_t& day);
