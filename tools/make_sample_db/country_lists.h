#pragma once

#include <span>
#include <string_view>

namespace sample {

struct Country {
  std::u16string_view code;
  std::u16string_view name;
};

// The general country list of the 2012 edition, Dutch names, with its obsolete codes (ANT, ROM,
// YUG, ZWF, GUE) and without the countries that came later.
std::span<const Country> Countries2012();

// The countries of the source-tax list of the 2012 edition.
std::span<const Country> SourceTaxCountries2012();

}  // namespace sample
