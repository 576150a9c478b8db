#pragma once

#include <string>

#include "pdx/format/types.h"

namespace pdx {

// Checks a field for a new table or an added field and fills in the size of fixed-size types
// (given as 0). Throws kInvalidArgument naming `where` and the field.
Field NormalizeField(const Field& f, const std::string& where);

// The sort byte (header 0x29) of a sortOrderID such as "ANSIINTL"; -1 when unknown.
int SortOrderByte(const std::string& name);

}  // namespace pdx
