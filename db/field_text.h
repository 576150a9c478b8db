#pragma once

#include <string>
#include <string_view>

#include "pdx/format/types.h"

namespace db {

// The value that `text` stands for in a field of type `field`:
//   Alpha, memo: the text as is (the engine cuts Alpha to the field's width);
//   Date: M/D/Y ("12/31/2013") or Y-M-D ("2013-12-31");
//   Time: H:M[:S[.mmm]]; Timestamp: a date, a blank or "T", a time;
//   Short, Long, Autoinc: a whole number; Money, Number: a number with "." as decimal point;
//   BCD: a number with at most the field's decimals; Logical: True or False.
// The empty text is NULL for every type. Throws db::Error naming the field and the text when the
// text does not fit the type.
pdx::Value ParseFieldText(const pdx::Field& field, std::u16string_view text);

// How a value is shown (dates as Y-M-D, times as H:M:S, logicals as True/False, binary data in
// hexadecimal); NULL is the empty text.
std::u16string FormatFieldText(const pdx::Field& field, const pdx::Value& value);

}  // namespace db
