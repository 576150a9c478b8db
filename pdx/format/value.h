#pragma once

#include <string>

#include "pdx/format/types.h"

namespace pdx {

// Equality as SQL sees it: NULL equals nothing, text compares exactly, numbers by value
// (a Short, Long or Autoinc equals a Money or Number of the same value), dates, times and
// timestamps by value, BCD by its numeric value.
bool ValuesEqual(const Value& a, const Value& b);

// Calendar helpers for Date values (days from 0001-01-01 = 1, proleptic Gregorian).
Date DateFromYmd(int year, int month, int day);
void YmdFromDate(Date d, int& year, int& month, int& day);

// Plain text of a value, as tools print it: NULL is empty, dates YYYY-MM-DD, times
// HH:MM:SS.mmm, logicals true/false, bytes in hex, numbers in the shortest exact form.
std::string ValueToText(const Value& v);

}  // namespace pdx
