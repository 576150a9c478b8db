#include "tools/make_sample_db/country_lists.h"

#include <array>

namespace sample {

namespace {

// clang-format off
constexpr std::array<Country, 101> kCountries{{
    {u"ABW", u"Aruba"},
    {u"AFG", u"Afghanistan"},
    {u"AGO", u"Angola"},
    {u"ANT", u"Nederlandse Antillen"},
    {u"ARG", u"Argentinië"},
    {u"ARM", u"Armenië"},
    {u"AUS", u"Australië"},
    {u"AUT", u"Oostenrijk"},
    {u"BEL", u"België"},
    {u"BGD", u"Bangladesh"},
    {u"BGR", u"Bulgarije"},
    {u"BHR", u"Bahrein"},
    {u"BHS", u"Bahama's"},
    {u"BLR", u"Wit-Rusland"},
    {u"BOL", u"Bolivia"},
    {u"BRA", u"Brazilië"},
    {u"BRB", u"Barbados"},
    {u"CAN", u"Canada"},
    {u"CHE", u"Zwitserland"},
    {u"CHL", u"Chili"},
    {u"CHN", u"China"},
    {u"CRI", u"Costa Rica"},
    {u"CUB", u"Cuba"},
    {u"CZE", u"Tsjechië"},
    {u"DEU", u"Duitsland"},
    {u"DNK", u"Denemarken"},
    {u"DOM", u"Dominicaanse Republiek"},
    {u"DZA", u"Algerije"},
    {u"ECU", u"Ecuador"},
    {u"EGY", u"Egypte"},
    {u"ESP", u"Spanje"},
    {u"EST", u"Estland"},
    {u"ETH", u"Ethiopië"},
    {u"FIN", u"Finland"},
    {u"FRA", u"Frankrijk"},
    {u"GBR", u"Verenigd Koninkrijk"},
    {u"GEO", u"Georgië"},
    {u"GHA", u"Ghana"},
    {u"GRC", u"Griekenland"},
    {u"GUE", u"Guernsey"},
    {u"HUN", u"Hongarije"},
    {u"IDN", u"Indonesië"},
    {u"IND", u"India"},
    {u"IRL", u"Ierland"},
    {u"IRN", u"Iran"},
    {u"IRQ", u"Irak"},
    {u"ISL", u"IJsland"},
    {u"ISR", u"Israël"},
    {u"ITA", u"Italië"},
    {u"JAM", u"Jamaica"},
    {u"JOR", u"Jordanië"},
    {u"JPN", u"Japan"},
    {u"KAZ", u"Kazachstan"},
    {u"KEN", u"Kenia"},
    {u"KOR", u"Zuid-Korea"},
    {u"KWT", u"Koeweit"},
    {u"LBN", u"Libanon"},
    {u"LKA", u"Sri Lanka"},
    {u"LTU", u"Litouwen"},
    {u"LUX", u"Luxemburg"},
    {u"LVA", u"Letland"},
    {u"MAR", u"Marokko"},
    {u"MEX", u"Mexico"},
    {u"MKD", u"Macedonië"},
    {u"MLT", u"Malta"},
    {u"MYS", u"Maleisië"},
    {u"NGA", u"Nigeria"},
    {u"NLD", u"Nederland"},
    {u"NOR", u"Noorwegen"},
    {u"NZL", u"Nieuw-Zeeland"},
    {u"PAK", u"Pakistan"},
    {u"PAN", u"Panama"},
    {u"PER", u"Peru"},
    {u"PHL", u"Filipijnen"},
    {u"POL", u"Polen"},
    {u"PRT", u"Portugal"},
    {u"QAT", u"Qatar"},
    {u"ROM", u"Roemenië"},
    {u"RUS", u"Rusland"},
    {u"SAU", u"Saoedi-Arabië"},
    {u"SGP", u"Singapore"},
    {u"SUR", u"Suriname"},
    {u"SVK", u"Slowakije"},
    {u"SWE", u"Zweden"},
    {u"SYR", u"Syrië"},
    {u"THA", u"Thailand"},
    {u"TUN", u"Tunesië"},
    {u"TUR", u"Turkije"},
    {u"UKR", u"Oekraïne"},
    {u"URY", u"Uruguay"},
    {u"USA", u"Verenigde Staten"},
    {u"UZB", u"Oezbekistan"},
    {u"VEN", u"Venezuela"},
    {u"VNM", u"Vietnam"},
    {u"YEM", u"Jemen"},
    {u"YUG", u"Joegoslavië"},
    {u"ZAF", u"Zuid-Afrika"},
    {u"ZMB", u"Zambia"},
    {u"ZWE", u"Zimbabwe"},
    {u"ZWF", u"Zuidwest-Afrika"},
    {u"LBY", u"Libië"},
}};

// The savings-interest source tax: the countries that withhold it, their dependencies, and the
// stale entries that a 2012 database carried along.
constexpr std::array<Country, 14> kSourceTaxCountries{{
    {u"ABW", u"Aruba"},
    {u"AND", u"Andorra"},
    {u"ANT", u"Nederlandse Antillen"},
    {u"AUT", u"Oostenrijk"},
    {u"BEL", u"België"},
    {u"CHE", u"Zwitserland"},
    {u"GUE", u"Guernsey"},
    {u"LIE", u"Liechtenstein"},
    {u"LUX", u"Luxemburg"},
    {u"MCO", u"Monaco"},
    {u"ROM", u"Roemenië"},
    {u"SMR", u"San Marino"},
    {u"YUG", u"Joegoslavië"},
    {u"ZWF", u"Zuidwest-Afrika"},
}};
// clang-format on

}  // namespace

std::span<const Country> Countries2012() {
  return kCountries;
}
std::span<const Country> SourceTaxCountries2012() {
  return kSourceTaxCountries;
}

}  // namespace sample
