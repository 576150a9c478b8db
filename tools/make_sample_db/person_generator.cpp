/*
 * Invents the people, addresses, telephone numbers and company names of the sample database, and
 * converts calendar dates to the day and millisecond counts of the pdx types. Choices come from
 * fixed lists and from the Random that PersonGenerator refers to but does not own. Each method
 * takes its draws in a fixed sequence, so adding, dropping or moving a draw changes everything
 * generated after it from the same seed. The one other state is the set of citizen service numbers
 * handed out, which MakeBsn consults. MakePartner and MakeChild start from a complete MakePerson
 * and then overwrite what has to fit the other person.
 */
#include "tools/make_sample_db/person_generator.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace sample {

namespace {

using Texts = std::span<const std::u16string_view>;

constexpr std::array<std::u16string_view, 40> kMaleNames{
    u"Jan",    u"Pieter", u"Kees",   u"Willem", u"Hendrik", u"Johannes", u"Gerrit", u"Cornelis",
    u"Dirk",   u"Thomas", u"Bram",   u"Daan",   u"Sander",  u"Mark",     u"Erik",   u"Martijn",
    u"Jeroen", u"Ruud",   u"Henk",   u"Joost",  u"Bas",     u"Rob",      u"Frank",  u"Marco",
    u"Arjen",  u"Wouter", u"Sjoerd", u"Jelle",  u"Maarten", u"Niels",    u"Ties",   u"Koen",
    u"Stefan", u"Roel",   u"Teun",   u"Jasper", u"Michiel", u"Floris",   u"Gijs",   u"Lars"};

constexpr std::array<std::u16string_view, 40> kFemaleNames{
    u"Maria",   u"Anna",     u"Johanna", u"Cornelia", u"Elisabeth", u"Wilhelmina", u"Sanne",
    u"Lotte",   u"Emma",     u"Sophie",  u"Anouk",    u"Linda",     u"Marieke",    u"Inge",
    u"Petra",   u"Monique",  u"Ingrid",  u"Saskia",   u"Esther",    u"Marloes",    u"Femke",
    u"Ilse",    u"Eva",      u"Noor",    u"Julia",    u"Fleur",     u"Karin",      u"Ans",
    u"Wilma",   u"Tineke",   u"Hanneke", u"Jolanda",  u"Mirjam",    u"Renée",      u"Chantal",
    u"Janneke", u"Annemiek", u"Lieke",   u"Romy",     u"Iris"};

// The prefix is kept apart from the name because callers store it in a field of its own, and
// MakeCompanyName capitalises it separately.
struct Surname {
  std::u16string_view prefix;
  std::u16string_view name;
};

constexpr std::array<Surname, 50> kSurnames{{
    {u"de", u"Jong"},       {u"", u"Jansen"},        {u"de", u"Vries"},       {u"van den", u"Berg"},
    {u"van", u"Dijk"},      {u"", u"Bakker"},        {u"", u"Janssen"},       {u"", u"Visser"},
    {u"", u"Smit"},         {u"", u"Meijer"},        {u"de", u"Boer"},        {u"", u"Mulder"},
    {u"de", u"Groot"},      {u"", u"Bos"},           {u"", u"Vos"},           {u"", u"Peters"},
    {u"", u"Hendriks"},     {u"van", u"Leeuwen"},    {u"", u"Dekker"},        {u"", u"Brouwer"},
    {u"de", u"Wit"},        {u"", u"Dijkstra"},      {u"", u"Smits"},         {u"de", u"Graaf"},
    {u"van der", u"Meer"},  {u"van der", u"Linden"}, {u"", u"Kok"},           {u"", u"Jacobs"},
    {u"de", u"Haan"},       {u"", u"Vermeulen"},     {u"van den", u"Heuvel"}, {u"van der", u"Veen"},
    {u"van den", u"Broek"}, {u"de", u"Bruijn"},      {u"", u"Schouten"},      {u"van", u"Beek"},
    {u"", u"Willems"},      {u"van", u"Vliet"},      {u"van de", u"Ven"},     {u"", u"Hoekstra"},
    {u"", u"Maas"},         {u"", u"Verhoeven"},     {u"", u"Koster"},        {u"van", u"Dam"},
    {u"van der", u"Wal"},   {u"", u"Prins"},         {u"", u"Blom"},          {u"", u"Huisman"},
    {u"", u"Yilmaz"},       {u"", u"Kaya"},
}};

// Both postcode bounds can be drawn, as Between includes its upper limit. The area code serves
// MakePhoneNumber, not the address.
struct Town {
  std::u16string_view name;
  int postcode_from;  // four-digit ranges of the town
  int postcode_to;
  std::u16string_view area_code;
};

constexpr std::array<Town, 20> kTowns{{
    {u"AMSTERDAM", 1011, 1109, u"020"},     {u"ROTTERDAM", 3011, 3089, u"010"},
    {u"'S-GRAVENHAGE", 2491, 2597, u"070"}, {u"UTRECHT", 3511, 3585, u"030"},
    {u"EINDHOVEN", 5611, 5658, u"040"},     {u"GRONINGEN", 9711, 9747, u"050"},
    {u"TILBURG", 5011, 5049, u"013"},       {u"ALMERE", 1311, 1363, u"036"},
    {u"BREDA", 4811, 4839, u"076"},         {u"NIJMEGEN", 6511, 6546, u"024"},
    {u"APELDOORN", 7311, 7335, u"055"},     {u"HAARLEM", 2011, 2037, u"023"},
    {u"ARNHEM", 6811, 6846, u"026"},        {u"ENSCHEDE", 7511, 7548, u"053"},
    {u"AMERSFOORT", 3811, 3829, u"033"},    {u"ZWOLLE", 8011, 8043, u"038"},
    {u"LEEUWARDEN", 8911, 8939, u"058"},    {u"MAASTRICHT", 6211, 6229, u"043"},
    {u"DORDRECHT", 3311, 3329, u"078"},     {u"LEIDEN", 2311, 2334, u"071"},
}};

constexpr std::array<std::u16string_view, 24> kStreets{u"Kerkstraat",
                                                       u"Schoolstraat",
                                                       u"Molenweg",
                                                       u"Dorpsstraat",
                                                       u"Stationsweg",
                                                       u"Julianastraat",
                                                       u"Beatrixlaan",
                                                       u"Wilhelminastraat",
                                                       u"Nieuwstraat",
                                                       u"Marktplein",
                                                       u"Eikenlaan",
                                                       u"Beukenlaan",
                                                       u"Lindelaan",
                                                       u"Parallelweg",
                                                       u"Industrieweg",
                                                       u"Prins Bernhardlaan",
                                                       u"Oranjestraat",
                                                       u"Kastanjelaan",
                                                       u"Irenestraat",
                                                       u"Sportlaan",
                                                       u"Van Goghstraat",
                                                       u"Rembrandtplein",
                                                       u"Burgemeester de Withstraat",
                                                       u"Emmakade"};

constexpr std::array<std::u16string_view, 6> kAdditions{u"A", u"B", u"bis", u"2-hoog", u"I", u"rd"};

constexpr std::array<std::u16string_view, 8> kMailDomains{
    u"ziggo.nl",  u"kpnmail.nl", u"gmail.com", u"hotmail.com",
    u"planet.nl", u"xs4all.nl",  u"live.nl",   u"home.nl"};

constexpr std::array<std::u16string_view, 10> kTrades{
    u"Installatiebedrijf", u"Schildersbedrijf",    u"Adviesbureau", u"Kapsalon",
    u"Bouwbedrijf",        u"Transportbedrijf",    u"Webdesign",    u"Fysiotherapie",
    u"Hoveniersbedrijf",   u"Administratiekantoor"};

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Expects a month from 1 to 12, as it indexes the list with month - 1. February takes 28 from the
// list unless the year is a leap year.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int year, int month, int day) {
  // Years are counted from March, so that the leap day is the last day of the year. January and
  // February thus belong to the year before.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Eras are blocks of 400 years, after which the calendar repeats. Subtracting 399 makes the
  // division round down for negative years: y = -1 gives era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  // Months count from March = 0, and (153 * m + 2) / 5 gives the days before month m: 0 for March,
  // 31 for April, 61 for May.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days, and 719468 days lie between 1 March of year 0 and 1 January 1970. For
  // that last date era 4 gives 584388 and day_of_era is 135080, together 719468, so the result is
  // 0.
  return era * 146097 + day_of_era - 719468;
}

// Fills the text from the right and leaves zeros in front: 7 in width 2 becomes "07". A value with
// more digits than `width` loses its leading ones, so callers keep their ranges within it.
std::u16string Digits(int value, int width) {
  std::u16string text(static_cast<std::size_t>(width), u'0');
  for (int i = width - 1; i >= 0; --i, value /= 10) {
    text[static_cast<std::size_t>(i)] = static_cast<char16_t>(u'0' + value % 10);
  }
  return text;
}

// Keeps the letters A to Z only and drops everything else, blanks and accented letters included:
// "van der" becomes "vander" and "Renée" becomes "rene".
std::u16string Lower(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c >= u'A' && c <= u'Z')
      out += static_cast<char16_t>(c - u'A' + u'a');
    else if (c >= u'a' && c <= u'z')
      out += c;
  }
  return out;
}

}  // namespace

// Day 1 is 1 January of year 1, hence the + 1 after taking the difference. 1 January 1970 becomes
// day 719163.
pdx::Date MakeDate(int year, int month, int day) {
  return pdx::Date{
      static_cast<std::int32_t>(DaysFromCivil(year, month, day) - DaysFromCivil(1, 1, 1) + 1)};
}

// Milliseconds on the same day count as MakeDate, so one second past midnight on day 1 is
// 86,401,000. The values for present-day years are whole numbers well within what a double holds
// exactly.
pdx::Timestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second) {
  const double days = MakeDate(year, month, day).days;
  return pdx::Timestamp{days * 86'400'000.0 + ((hour * 60 + minute) * 60 + second) * 1000.0};
}

// Looks for `n` from its hashed slot onwards and puts it in the first free slot when it is not
// found. The number of slots is always a power of two.
bool UsedNumbers::Insert(std::uint32_t n) {
  // Keeps at most half the slots in use, so the search below always meets a free slot and ends.
  // The first call makes 1024 slots; with 512 numbers stored, the next call doubles them.
  if (2 * (size_ + 1) > slots_.size()) {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(1024, 2 * old.size()), 0);
    size_ = 0;
    // The slot of a number depends on the size of the table, so all are put in anew. The calls
    // cannot grow the table again, since the old numbers fill at most a quarter of it.
    for (std::uint32_t v : old)
      if (v != 0) Insert(v);
  }
  const std::size_t mask = slots_.size() - 1;
  // The multiplication spreads numbers that lie close together, wrapping at 32 bits. The mask
  // takes the place of a modulo and carries the search from the last slot back to the first.
  for (std::size_t i = (n * 2654435761u) & mask;; i = (i + 1) & mask) {
    // Compared before the test for a free slot, so an `n` of 0 would match a free slot and be
    // reported as present.
    if (slots_[i] == n) return false;
    if (slots_[i] == 0) {
      slots_[i] = n;
      ++size_;
      return true;
    }
  }
}

// Draws eight digits, derives the ninth and starts over when none fits or the number has been
// handed out before. The first digit is 1 to 6, so the number is never 0, which UsedNumbers needs,
// and always has nine digits.
std::u16string PersonGenerator::MakeBsn() {
  for (;;) {
    int digits[9];
    int sum = 0;
    for (int i = 0; i < 8; ++i) {
      digits[i] = i == 0 ? random_.Between(1, 6) : random_.Below(10);
      sum += digits[i] * (9 - i);
    }
    // The eleven test: weights 9..2 on the first eight digits, -1 on the last.
    digits[8] = sum % 11;
    // A remainder of 10 fits no single digit, so all digits are drawn again. Otherwise 1 followed
    // by seven zeros has sum 9 and becomes 100000009, where 9 - 9 is 0.
    if (digits[8] > 9) continue;
    std::u16string bsn;
    std::uint32_t number = 0;
    for (int d : digits) {
      bsn += static_cast<char16_t>(u'0' + d);
      number = number * 10 + static_cast<std::uint32_t>(d);
    }
    // Insert both tests and records the number, so a number counts as used as soon as it is
    // returned.
    if (bsns_.Insert(number)) return bsn;
  }
}

// Works like MakeBsn but keeps no record, so nothing here rules out that two people get the same
// account.
std::u16string PersonGenerator::MakeBankAccount() {
  for (;;) {
    int digits[9];
    int sum = 0;
    for (int i = 0; i < 8; ++i) {
      digits[i] = i == 0 ? random_.Between(1, 9) : random_.Below(10);
      sum += digits[i] * (9 - i);
    }
    // Weights 9..1 on all nine digits: the last digit makes the sum a multiple of eleven.
    const int last = (11 - sum % 11) % 11;
    // A sum with remainder 1 would need a last digit of 10 and is drawn again. The outer modulo
    // above turns 11 into 0 when the sum is already a multiple of eleven. 1 followed by seven
    // zeros has sum 9 and gets last digit 2, which makes 11.
    if (last > 9) continue;
    digits[8] = last;
    std::u16string account;
    for (int d : digits) account += static_cast<char16_t>(u'0' + d);
    return account;
  }
}

std::u16string PersonGenerator::MakeFirstName(char16_t gender) {
  return std::u16string(gender == u'M' ? random_.Pick(Texts(kMaleNames))
                                       : random_.Pick(Texts(kFemaleNames)));
}

// The day is drawn last because its upper limit depends on the year and month. Both years are
// included.
pdx::Date PersonGenerator::MakeBirthDate(int year_from, int year_to) {
  const int year = random_.Between(year_from, year_to);
  const int month = random_.Between(1, 12);
  return MakeDate(year, month, random_.Between(1, DaysInMonth(year, month)));
}

// Fills every field of the person and uses up a citizen service number, even when the caller
// overwrites or ignores part of the result.
Person PersonGenerator::MakePerson(int birth_year_from, int birth_year_to) {
  Person person;
  person.gender = random_.Chance(50) ? u'M' : u'V';
  person.first_name = MakeFirstName(person.gender);
  person.initials = person.first_name.substr(0, 1) + u".";
  // The second initial comes from another name of the same list, which is not kept.
  if (random_.Chance(40)) {
    person.initials += MakeFirstName(person.gender).substr(0, 1) + u".";
  }
  const Surname& surname = random_.Pick(std::span<const Surname>(kSurnames));
  person.prefix = surname.prefix;
  person.surname = surname.name;
  person.birth_date = MakeBirthDate(birth_year_from, birth_year_to);
  person.bsn = MakeBsn();
  person.bank_account = MakeBankAccount();
  return person;
}

// Keeps the numbers, and mostly the surname, of the person drawn first. Gender, first name,
// initials and birth date are replaced, so the years passed to MakePerson do not show in the
// result.
Person PersonGenerator::MakePartner(const Person& person) {
  Person partner = MakePerson(1940, 1990);
  const char16_t other = person.gender == u'M' ? u'V' : u'M';
  partner.gender = random_.Chance(96) ? other : person.gender;
  partner.first_name = MakeFirstName(partner.gender);
  partner.initials = partner.first_name.substr(0, 1) + u".";
  const int year_shift = random_.Between(-4, 4);
  // Shifts the birth date by whole years of 365 days plus 0 to 199 days, which puts the partner
  // between 1460 days older and 1659 days younger.
  partner.birth_date = pdx::Date{person.birth_date.days + year_shift * 365 + random_.Below(200)};
  if (random_.Chance(30)) {
    partner.prefix = person.prefix;
    partner.surname = person.surname;
  }
  return partner;
}

Person PersonGenerator::MakeChild(const Person& parent, int birth_year_from, int birth_year_to) {
  Person child = MakePerson(birth_year_from, birth_year_to);
  child.prefix = parent.prefix;
  child.surname = parent.surname;
  return child;
}

Address PersonGenerator::MakeAddress() {
  Address address;
  const Town& town = random_.Pick(std::span<const Town>(kTowns));
  address.town = town.name;
  address.street = random_.Pick(Texts(kStreets));
  // Low numbers are the more common: 70 in 100 lie from 1 to 80, the others from 81 to 350.
  address.house_number = random_.Chance(70) ? random_.Between(1, 80) : random_.Between(81, 350);
  if (random_.Chance(12)) address.addition = random_.Pick(Texts(kAdditions));
  address.postcode = Digits(random_.Between(town.postcode_from, town.postcode_to), 4) + u" ";
  // Postcode letters never use F, I, O, Q, U or Y.
  static constexpr std::u16string_view kLetters = u"ABCDEGHJKLMNPRSTVWXZ";
  for (int i = 0; i < 2; ++i) {
    address.postcode += kLetters[static_cast<std::size_t>(random_.Below(kLetters.size()))];
  }
  return address;
}

// Mobile numbers have eight digits after "06" and the others seven after a three-digit area code,
// so both have ten. The town is drawn afresh here and need not be that of the person's address.
std::u16string PersonGenerator::MakePhoneNumber() {
  if (random_.Chance(45)) return u"06-" + Digits(random_.Between(10'000'000, 69'999'999), 8);
  const Town& town = random_.Pick(std::span<const Town>(kTowns));
  return std::u16string(town.area_code) + u"-" + Digits(random_.Between(1'000'000, 9'999'999), 7);
}

// Joins first name and surname, with or without a dot and a two-digit number: Renée van der Meer
// may become "rene.vandermeer07" before the @. Nothing keeps two people from getting the same
// address.
std::u16string PersonGenerator::MakeEmail(const Person& person) {
  std::u16string local = Lower(person.first_name);
  local += random_.Chance(50) ? u"." : u"";
  local += Lower(person.prefix) + Lower(person.surname);
  if (random_.Chance(40)) local += Digits(random_.Between(1, 99), 2);
  return local + u"@" + std::u16string(random_.Pick(Texts(kMailDomains)));
}

std::u16string PersonGenerator::MakeCompanyName(const Person& person) {
  std::u16string name(random_.Pick(Texts(kTrades)));
  name += u" ";
  if (!person.prefix.empty()) {
    // "Van der Meer" when the prefix does not follow a first name.
    std::u16string prefix = person.prefix;
    // Relies on the prefixes in kSurnames starting with an unaccented small letter; only this
    // first letter changes.
    prefix[0] = static_cast<char16_t>(prefix[0] - u'a' + u'A');
    name += prefix + u" ";
  }
  return name + person.surname;
}

}  // namespace sample
