#include "app/release_date.h"

extern "C" void GetReleaseDate(std::int32_t& year, std::int32_t& month, std::int32_t& day) {
  year = 2014;
  month = 7;
  day = 28;
}
