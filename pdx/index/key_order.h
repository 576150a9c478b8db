#pragma once

#include "pdx/format/types.h"

namespace pdx {

// The order of two values of `field` as a keyed table sorts them (<0, 0, >0): the order of
// their encoded bytes in the table's code page (see FORMAT.md, "Key order"). NULL sorts first;
// a value that the field cannot store sorts after every value it can.
int CompareKeyValues(const Field& field, const Value& a, const Value& b, int code_page);

}  // namespace pdx
