#pragma once

#include <string>

#include "pdx/format/types.h"

namespace pdx {

// Equality as SQL sees it: NULL equals nothing, text compares exactly, numbers by value
// (a Short, Long or Autoinc equals a Money or Number of the same value), dates, times and
// timestamps by value, BCD by its numeric value.
bool ValuesEqual(const Value& a, const Value& b);

// The value of a Short, Long, Autoinc, Money or Number; false for every other kind.
bool BinaryNumber(const Value& v, double& d);

// Calendar helpers for Date values (days from 0001-01-01 = 1, proleptic Gregorian).
Date DateFromYmd(int year, int month, int day);
void YmdFromDate(Date d, int& year, int& month, int& day);

// ISO 8601 text of a date in the proleptic Gregorian calendar with astronomical year numbers:
// day 1 is 0001-01-01, day 0 is 0000-12-31 (year 0 = 1 BC, a leap year), day -366 is
// -0001-12-31. Years outside 0-9999 get a sign or more digits.
std::string DateToText(Date d);
// The day and the time of day (0 to 86 399 999 ms) of a timestamp, also before year 1.
void SplitTimestamp(Timestamp t, Date& day, Time& time);

// Plain text of a value, as tools print it: NULL is empty, dates YYYY-MM-DD, times
// HH:MM:SS.mmm, logicals true/false, bytes in hex, numbers in the shortest exact form.
std::string ValueToText(const Value& v);

}  // namespace pdx
