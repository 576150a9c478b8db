#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pdx/format/types.h"

// The pieces every export format builds its text from. Each appends to `out`, so that a record is
// put together in one reused buffer.
namespace table_export {

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD. Returns a bit for each character below
// 64 the text holds (bit 10 for a line feed), so that a writer sees what it must escape without a
// second look.
std::uint64_t AppendUtf8(std::string& out, std::u16string_view text);

// The fewest digits that read back as the same double: in plain decimals from 1e-5 up to 1e15
// ("1000000", "0.00012"), with an exponent beyond ("1e-300", "1.7976931348623157e+308"). The
// non-finite values as "Infinity", "-Infinity" and "NaN".
void AppendDouble(std::string& out, double d);
void AppendInt(std::string& out, long long i);

void AppendBase64(std::string& out, const pdx::Bytes& bytes);
void AppendHex(std::string& out, const pdx::Bytes& bytes);

// ISO 8601: YYYY-MM-DD; HH:MM:SS.mmm; the timestamp's date and time joined by `separator`.
// A timestamp that is not a finite number is written as AppendDouble writes it.
void AppendDate(std::string& out, pdx::Date d);
void AppendTime(std::string& out, pdx::Time t);
void AppendTimestamp(std::string& out, pdx::Timestamp t, char separator);

// A name as an SQL identifier: in double quotes, a double quote in it doubled.
std::string QuoteIdentifier(std::string_view name);

}  // namespace table_export
