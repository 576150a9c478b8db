/*
 * Produces the tables of the sample database from one seed, row by row. For each table a layout
 * function sets up the fields and a row function fills them by name and hands the rows to a sink;
 * SampleGenerator builds the layouts in its constructor and picks the row function in Rows. The
 * tables share one Random and one PersonGenerator, so they must be produced in order, though the
 * current one may be repeated. Tables that refer to taxpayers do not store the households but have
 * them drawn again from the seed, which works only while BelplichtigeRows makes the same draws
 * with and without a sink. MakeSampleDatabase runs the whole sequence and collects the rows in
 * memory.
 */
#include "tools/make_sample_db/sample_database.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "tools/make_sample_db/country_lists.h"
#include "tools/make_sample_db/person_generator.h"

namespace sample {

// Rows that exist already get an empty value for the new field, so that position i in a row keeps
// matching field i of the spec.
void SampleTable::AddField(std::string name, pdx::FieldType type, int size) {
  spec.fields.push_back(pdx::Field{std::move(name), type, size});
  for (pdx::Row& row : rows) row.emplace_back();
}

// Looks the field up by its exact name, letter case included. A name that the layout function does
// not have throws, so a mismatch between layout and row function shows on the first row that sets
// the field. The row must have a value for every field, as one from NewRow has.
void SampleTable::Set(pdx::Row& row, std::string_view field, pdx::Value value) const {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].name == field) {
      row[i] = std::move(value);
      return;
    }
  }
  throw std::logic_error(file_name + " has no field " + std::string(field));
}

namespace {

using pdx::FieldType;

// In-record widths of the fixed-size types.
void Alpha(SampleTable& t, std::string name, int width) {
  t.AddField(std::move(name), FieldType::kAlpha, width);
}
void Short(SampleTable& t, std::string name) {
  t.AddField(std::move(name), FieldType::kShort, 2);
}
void Long(SampleTable& t, std::string name) {
  t.AddField(std::move(name), FieldType::kLong, 4);
}
void Date(SampleTable& t, std::string name) {
  t.AddField(std::move(name), FieldType::kDate, 4);
}
void Money(SampleTable& t, std::string name) {
  t.AddField(std::move(name), FieldType::kMoney, 8);
}
void Number(SampleTable& t, std::string name) {
  t.AddField(std::move(name), FieldType::kNumber, 8);
}
void Logical(SampleTable& t, std::string name) {
  t.AddField(std::move(name), FieldType::kLogical, 1);
}
void Timestamp(SampleTable& t, std::string name) {
  t.AddField(std::move(name), FieldType::kTimestamp, 8);
}
// A memo keeps `leader` bytes in the record and the whole text in the .MB file.
void Memo(SampleTable& t, std::string name, int leader) {
  t.AddField(std::move(name), FieldType::kMemo, leader + 10);
}

std::u16string Text(std::u16string_view text) {
  return std::u16string(text);
}

// Writes the number without leading zeros. The loop runs at least once, so 0 becomes "0"; negative
// values are not provided for.
std::u16string Decimal(int value) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value > 0);
  return text;
}

struct Adviser {
  std::u16string_view code;
  std::u16string_view name;
  std::u16string_view office;
  std::u16string_view becon;
};

// Sorted by code, because ConsulentRows writes them in this order to a table keyed on the code.
// BelplichtigeRows draws its ConsulentCode from the same list, so each code used there has a
// record in Consulent.DB when that table is made.
constexpr std::array<Adviser, 12> kAdvisers{{
    {u"AB01", u"A. Brinkman", u"Brinkman Belastingadvies", u"123456"},
    {u"AB02", u"M. Brinkman-de Wit", u"Brinkman Belastingadvies", u"123457"},
    {u"HV01", u"H. Verbeek", u"Verbeek & Partners", u"204711"},
    {u"HV02", u"S. Oosterhuis", u"Verbeek & Partners", u"204712"},
    {u"JK01", u"J. Kramer", u"Administratiekantoor Kramer", u"318820"},
    {u"LT01", u"L. Terpstra", u"Terpstra Fiscaal", u"402255"},
    {u"MS01", u"M. Sanders", u"Sanders Accountants", u"517001"},
    {u"MS02", u"P. van Rijn", u"Sanders Accountants", u"517002"},
    {u"PB01", u"P. Bosman", u"Bosman Belastingzaken", u"620318"},
    {u"RD01", u"R. Dekkers", u"Dekkers Advies", u"733410"},
    {u"WG01", u"W. Groen", u"Groen Administraties", u"845521"},
    {u"WG02", u"E. Groen-Visser", u"Groen Administraties", u"845522"},
}};

// MailboxRows compares with the texts "Verzonden" and "Ontvangen"; changing them here alone would
// leave such households without messages.
constexpr std::array<std::u16string_view, 5> kStatuses{u"Nieuw", u"In bewerking", u"Gereed",
                                                       u"Verzonden", u"Ontvangen"};

constexpr std::array<std::u16string_view, 9> kNotes{
    u"Let op: WOZ-waarde nog opvragen.",
    u"Belastingplichtige heeft in 2012 een eigen woning gekocht; hypotheekakte en "
    u"WOZ-beschikking opgevraagd, nog niet ontvangen.",
    u"Partner is per 1 juli 2012 gaan samenwonen, fiscaal partnerschap voor het hele jaar "
    u"gekozen.",
    u"Giften aan ANBI's: bewijsstukken in dossier.",
    u"Zorgkosten boven de drempel; specificatie van de apotheek en de tandarts bijgevoegd. "
    u"Reiskosten ziekenbezoek nagevraagd bij klant, antwoord volgt per e-mail.",
    u"Voorlopige aanslag 2013 aanpassen na ontvangst van de jaaropgaven.",
    u"Bel terug na 16.00 uur.",
    u"Lijfrentepremie 2012 betaald op 28-12-2012, jaaropgave van de verzekeraar ontbreekt.",
    u"Ondernemer sinds maart 2012; urencriterium gehaald volgens urenadministratie. "
    u"Startersaftrek toegepast. Investeringen: bestelauto (kleinschaligheidsinvesteringsaftrek) "
    u"en gereedschap. Nog na te gaan: privégebruik auto, bijtelling of kilometeradministratie. "
    u"Klant wil graag een toelichting op de voorlopige aanslag 2013 voordat de aangifte wordt "
    u"ingediend."};

// The position matters to MailboxRows: the first kind is used for message 1, the second for
// message 2 and the last three for later messages.
constexpr std::array<std::u16string_view, 5> kMessageKinds{
    u"Aangifte IB/PVV 2012", u"Ontvangstbevestiging", u"Foutbericht", u"Verzoek voorlopige aanslag",
    u"Statusmelding"};

// AlimentatieRows recognises the two Belgian places by their text, so a further foreign place
// needs adding there too.
constexpr std::array<std::u16string_view, 6> kAlimonyPlaces{u"AMSTERDAM", u"UTRECHT", u"ZWOLLE",
                                                            u"EINDHOVEN", u"BRUSSEL", u"ANTWERPEN"};

// What the tables after Belplichtige need to know about a taxpayer. `partner` has meaning only
// when `has_partner` is set.
struct Household {
  int number;
  Person taxpayer;
  bool has_partner;
  Person partner;
  int children;
  std::u16string status;
};

using HouseholdFn = std::function<void(const Household&)>;
// Goes over the taxpayers' households in order, without holding them.
using Households = std::function<void(const HouseholdFn&)>;

// The key consists of the first field, so BplNummer has to stay in front. The names must equal
// those used in BelplichtigeRows, to the letter case.
SampleTable BelplichtigeLayout(const Options& options) {
  SampleTable t;
  t.file_name = "Belplichtige.DB";
  t.spec.key_field_count = 1;
  Long(t, "BplNummer");
  Short(t, "Aangiftejaar");
  Alpha(t, "Sofinummer_Bpl", 9);
  Alpha(t, "Voorletters_Bpl", 10);
  Alpha(t, "Voornaam_Bpl", 30);
  Alpha(t, "Tussenvoegsel_Bpl", 10);
  Alpha(t, "Achternaam_Bpl", 40);
  Alpha(t, "Geslacht_Bpl", 1);
  Date(t, "Geboortedatum_Bpl");
  Alpha(t, "Straat", 40);
  Short(t, "Huisnummer");
  Alpha(t, "Huisnummer_Toev", 6);
  Alpha(t, "Postcode", 7);
  Alpha(t, "Woonplaats", 40);
  Alpha(t, "Telefoon", 15);
  Alpha(t, "Email", 60);
  Alpha(t, "Bankrekening_Bpl", 10);
  Logical(t, "HeeftPartner");
  Alpha(t, "Sofinummer_Par", 9);
  Alpha(t, "Voorletters_Par", 10);
  Alpha(t, "Voornaam_Par", 30);
  Alpha(t, "Tussenvoegsel_Par", 10);
  Alpha(t, "Achternaam_Par", 40);
  Alpha(t, "Geslacht_Par", 1);
  Date(t, "Geboortedatum_Par");
  Alpha(t, "Bankrekening_Par", 10);
  Alpha(t, "ConsulentCode", 4);
  Short(t, "AantalKinderen");
  Alpha(t, "Status", 20);
  Memo(t, "Opmerkingen", 40);
  Timestamp(t, "LaatstGewijzigd");
  // Appended after the regular fields, so the positions of the others are the same with and
  // without this option. Statusinfo_DA_Bpl is never filled by BelplichtigeRows.
  if (options.fields_present) {
    Alpha(t, "bank_iban_bpl", 34);
    Alpha(t, "Statusinfo_DA_Bpl", 120);
  }
  t.indexes.push_back(pdx::SecondaryIndexSpec{"", {"Achternaam_Bpl"}, false, false, false});
  return t;
}

// The taxpayers and their households come from the same draws: the households are had again
// by running this anew from the seed.
void BelplichtigeRows(const SampleTable& t, const Options& options, Random& random,
                      PersonGenerator& people, const RowSink& sink, const HouseholdFn& household) {
  for (int i = 0; i < options.taxpayers; ++i) {
    Household h;
    // Numbers rise by one from 1001, which puts the rows in key order; 2500 taxpayers get 1001 to
    // 3500.
    h.number = 1001 + i;
    h.taxpayer = people.MakePerson(1935, 1994);
    h.has_partner = random.Chance(58);
    // Drawn only when there is a partner, so the number of draws differs per household. A replay
    // stays in step because it makes the same choices.
    if (h.has_partner) h.partner = people.MakePartner(h.taxpayer);
    h.children = random.Chance(40) ? random.Between(1, 4) : 0;
    h.status = Text(random.Pick(std::span<const std::u16string_view>(kStatuses)));

    const Address address = people.MakeAddress();
    pdx::Row row = t.NewRow();
    // Had again only for the households, the row is not filled; the draws are made all the same.
    auto set = [&](std::string_view field, pdx::Value value) {
      // The value has been worked out before this test, so arguments that draw from `random` or
      // `people` do so without a sink too. Putting a draw behind the test would make replayed
      // households differ from the written ones after the first.
      if (sink) t.Set(row, field, std::move(value));
    };
    set("BplNummer", h.number);
    set("Aangiftejaar", 2012);
    set("Sofinummer_Bpl", h.taxpayer.bsn);
    set("Voorletters_Bpl", h.taxpayer.initials);
    set("Voornaam_Bpl", h.taxpayer.first_name);
    // Fields without a value are not set and stay as NewRow made them, here and in the other row
    // functions.
    if (!h.taxpayer.prefix.empty()) set("Tussenvoegsel_Bpl", h.taxpayer.prefix);
    set("Achternaam_Bpl", h.taxpayer.surname);
    set("Geslacht_Bpl", std::u16string(1, h.taxpayer.gender));
    set("Geboortedatum_Bpl", h.taxpayer.birth_date);
    set("Straat", address.street);
    set("Huisnummer", address.house_number);
    if (!address.addition.empty()) set("Huisnummer_Toev", address.addition);
    set("Postcode", address.postcode);
    set("Woonplaats", address.town);
    // The number is generated only when the chance succeeds, so changing the percentage also
    // changes all the people that follow.
    if (random.Chance(85)) set("Telefoon", people.MakePhoneNumber());
    if (random.Chance(60)) set("Email", people.MakeEmail(h.taxpayer));
    set("Bankrekening_Bpl", h.taxpayer.bank_account);
    set("HeeftPartner", h.has_partner);
    if (h.has_partner) {
      set("Sofinummer_Par", h.partner.bsn);
      set("Voorletters_Par", h.partner.initials);
      set("Voornaam_Par", h.partner.first_name);
      if (!h.partner.prefix.empty()) set("Tussenvoegsel_Par", h.partner.prefix);
      set("Achternaam_Par", h.partner.surname);
      set("Geslacht_Par", std::u16string(1, h.partner.gender));
      set("Geboortedatum_Par", h.partner.birth_date);
      if (random.Chance(70)) set("Bankrekening_Par", h.partner.bank_account);
    }
    if (random.Chance(35)) {
      set("ConsulentCode", Text(random.Pick(std::span<const Adviser>(kAdvisers)).code));
    }
    set("AantalKinderen", h.children);
    set("Status", h.status);
    if (random.Chance(20)) {
      set("Opmerkingen", Text(random.Pick(std::span<const std::u16string_view>(kNotes))));
    }
    set("LaatstGewijzigd",
        MakeTimestamp(2013, random.Between(2, 5), random.Between(1, 28), random.Between(8, 21),
                      random.Below(60), random.Below(60)));
    // Without fields_present the chance is not drawn at all. The option therefore changes the
    // draws, and the same seed gives other people from the second taxpayer on.
    if (options.fields_present && random.Chance(10)) {
      set("bank_iban_bpl", u"NL91ABNA0" + h.taxpayer.bank_account);
    }
    // A normal run has a sink and no household function; a replay has it the other way round.
    if (sink) sink(row);
    if (household) household(h);
  }
}

SampleTable MailboxLayout(const Options& options) {
  SampleTable t;
  t.file_name = "Mailbox.DB";
  // The key is the taxpayer's number with the sequence number, which starts at 1 for each
  // taxpayer. MailboxRows goes over both in rising order.
  t.spec.key_field_count = 2;
  Long(t, "BplNummer");
  Short(t, "Volgnummer");
  Alpha(t, "Richting", 1);
  Alpha(t, "Soort", 30);
  Date(t, "Datum");
  Timestamp(t, "Tijdstip");
  Alpha(t, "Kenmerk", 20);
  Alpha(t, "Status", 20);
  Alpha(t, "Bestand", 80);
  if (options.fields_present) Alpha(t, "INZENDENVIA", 10);
  return t;
}

// Writes messages only for households whose return was sent or received: one for "Verzonden", two
// to four for "Ontvangen". The details come from the running `random`, while the households come
// from a replay with a generator of its own.
void MailboxRows(const SampleTable& t, const Options& options, Random& random,
                 const Households& households, const RowSink& sink) {
  households([&](const Household& h) {
    if (h.status != u"Verzonden" && h.status != u"Ontvangen") return;
    const int messages = h.status == u"Ontvangen" ? random.Between(2, 4) : 1;
    const int month = random.Between(3, 5);
    // Message m is dated m - 1 days later. Starting on day 25 at the latest, a fourth message
    // falls on day 28, so the date never runs past the end of a month.
    const int day = random.Between(1, 25);
    for (int m = 1; m <= messages; ++m) {
      pdx::Row row = t.NewRow();
      // Messages 1 and 4 go out and 2 and 3 come in. The direction also decides whether a file
      // name is set further down.
      const bool outgoing = m == 1 || m == 4;
      t.Set(row, "BplNummer", h.number);
      t.Set(row, "Volgnummer", m);
      t.Set(row, "Richting", Text(outgoing ? u"U" : u"I"));
      t.Set(row, "Soort",
            Text(m == 1   ? kMessageKinds[0]
                 : m == 2 ? kMessageKinds[1]
                          : kMessageKinds[static_cast<std::size_t>(random.Between(2, 4))]));
      t.Set(row, "Datum", MakeDate(2013, month, day + m - 1));
      t.Set(row, "Tijdstip",
            MakeTimestamp(2013, month, day + m - 1, random.Between(8, 22), random.Below(60),
                          random.Below(60)));
      std::u16string mark = u"IB12-";
      for (int d = 0; d < 10; ++d) mark += static_cast<char16_t>(u'0' + random.Below(10));
      t.Set(row, "Kenmerk", mark);
      // Only the last message of a received return counts as processed; all others are marked as
      // delivered.
      t.Set(row, "Status",
            Text(m == messages && h.status == u"Ontvangen" ? u"Verwerkt" : u"Afgeleverd"));
      if (outgoing) t.Set(row, "Bestand", u"IB2012_" + h.taxpayer.bsn + u".xml");
      if (options.fields_present) t.Set(row, "INZENDENVIA", Text(u"Digipoort"));
      sink(row);
    }
  });
}

SampleTable ConsulentLayout(const Options& options) {
  SampleTable t;
  t.file_name = "Consulent.DB";
  t.spec.key_field_count = 1;
  Alpha(t, "ConsulentCode", 4);
  Alpha(t, "Naam", 40);
  Alpha(t, "Kantoor", 40);
  Alpha(t, "Straat", 40);
  Short(t, "Huisnummer");
  Alpha(t, "Postcode", 7);
  Alpha(t, "Plaats", 40);
  Alpha(t, "Telefoon", 15);
  Alpha(t, "Email", 60);
  Alpha(t, "BECON_Nummer", 6);
  Logical(t, "Actief");
  if (options.fields_present) Alpha(t, "LastFileName_CVU", 255);
  return t;
}

// The advisers are fixed and only their addresses and telephone numbers are drawn. Those draws
// come from the shared generator, so leaving the table out changes what the tables after it
// contain, but not Belplichtige or Mailbox.
void ConsulentRows(const SampleTable& t, PersonGenerator& people, const RowSink& sink) {
  for (const Adviser& adviser : kAdvisers) {
    const Address address = people.MakeAddress();
    pdx::Row row = t.NewRow();
    t.Set(row, "ConsulentCode", Text(adviser.code));
    t.Set(row, "Naam", Text(adviser.name));
    t.Set(row, "Kantoor", Text(adviser.office));
    t.Set(row, "Straat", address.street);
    t.Set(row, "Huisnummer", address.house_number);
    t.Set(row, "Postcode", address.postcode);
    t.Set(row, "Plaats", address.town);
    t.Set(row, "Telefoon", people.MakePhoneNumber());
    t.Set(row, "Email", u"info@" + std::u16string(adviser.code) + u".example.nl");
    t.Set(row, "BECON_Nummer", Text(adviser.becon));
    // One adviser is inactive, so the column holds both values.
    t.Set(row, "Actief", adviser.code != u"WG02");
    sink(row);
  }
}

SampleTable KinderenLayout(const Options& options) {
  SampleTable t;
  t.file_name = "Kinderen.DB";
  t.spec.key_field_count = 2;
  Long(t, "BplNummer");
  Short(t, "Volgnummer");
  Alpha(t, "Voornaam", 30);
  Alpha(t, "Tussenvoegsel", 10);
  Alpha(t, "Achternaam", 40);
  Date(t, "Geboortedatum");
  Logical(t, "Inwonend");
  Money(t, "Kinderopvang");
  // Upper case and a long, where the citizen service numbers in Belplichtige are text.
  // KinderenRows never sets it.
  if (options.fields_present) Long(t, "SOFINUMMER");
  return t;
}

// Children are drawn from the shared generator and not from the replay, so the numbers given to
// them are checked against those of all taxpayers and partners. The number itself is not stored in
// this table, but it stays used.
void KinderenRows(const SampleTable& t, PersonGenerator& people, const Households& households,
                  const RowSink& sink) {
  households([&](const Household& h) {
    for (int c = 1; c <= h.children; ++c) {
      const Person child = people.MakeChild(h.taxpayer, 1990, 2012);
      pdx::Row row = t.NewRow();
      t.Set(row, "BplNummer", h.number);
      t.Set(row, "Volgnummer", c);
      t.Set(row, "Voornaam", child.first_name);
      if (!child.prefix.empty()) t.Set(row, "Tussenvoegsel", child.prefix);
      t.Set(row, "Achternaam", child.surname);
      t.Set(row, "Geboortedatum", child.birth_date);
      // True for children born after 1 January 1994; a child born on that very day gets false.
      t.Set(row, "Inwonend", child.birth_date.days > MakeDate(1994, 1, 1).days);
      // A fixed amount, set only for children born after 1 January 2008.
      if (child.birth_date.days > MakeDate(2008, 1, 1).days) t.Set(row, "Kinderopvang", 4250.0);
      sink(row);
    }
  });
}

SampleTable WinstVragenLayout(const Options& options) {
  SampleTable t;
  t.file_name = "Winst_Vragen.DB";
  t.spec.key_field_count = 2;
  Long(t, "BplNummer");
  Alpha(t, "Wie", 1);
  Alpha(t, "Onderneming", 60);
  Alpha(t, "KvKNummer", 8);
  Money(t, "Winst");
  Money(t, "Investeringsaftrek");
  Logical(t, "Urencriterium");
  Logical(t, "Zelfstandigenaftrek");
  Logical(t, "Startersaftrek");
  Money(t, "MKBVrijstelling");
  // A number field, where the amounts around it are money fields.
  if (options.fields_present) Number(t, "ZvwTB3Vermogen");
  return t;
}

// Gives some households a record for the taxpayer, the partner or both. The key is the taxpayer's
// number with "B" or "P", and taking "B" first keeps the rows in key order.
void WinstVragenRows(const SampleTable& t, const Options& options, Random& random,
                     PersonGenerator& people, const Households& households, const RowSink& sink) {
  households([&](const Household& h) {
    for (const char16_t* who : {u"B", u"P"}) {
      const bool taxpayer = who[0] == u'B';
      // Skipped before any draw, so a household without a partner uses up none for "P".
      if (!taxpayer && !h.has_partner) continue;
      // About 14 in 100 taxpayers and 5 in 100 partners have a business.
      if (!random.Chance(taxpayer ? 14 : 5)) continue;
      const Person& person = taxpayer ? h.taxpayer : h.partner;
      pdx::Row row = t.NewRow();
      // A whole amount from -5000 to 95000 plus 0 to 99 cents, so losses occur as well.
      const double profit = random.Between(-5'000, 95'000) + random.Below(100) / 100.0;
      const bool hours = random.Chance(80);
      t.Set(row, "BplNummer", h.number);
      t.Set(row, "Wie", Text(who));
      t.Set(row, "Onderneming", people.MakeCompanyName(person));
      std::u16string kvk;
      for (int d = 0; d < 8; ++d) kvk += static_cast<char16_t>(u'0' + random.Below(10));
      t.Set(row, "KvKNummer", kvk);
      t.Set(row, "Winst", profit);
      if (random.Chance(30)) t.Set(row, "Investeringsaftrek", random.Between(500, 12'000) * 1.0);
      t.Set(row, "Urencriterium", hours);
      t.Set(row, "Zelfstandigenaftrek", hours);
      // The second chance is drawn only when the hours criterion is met, so the deduction never
      // appears without it.
      t.Set(row, "Startersaftrek", hours && random.Chance(15));
      // Twelve percent of the profit, cut off to whole euros: 10000.50 gives 1200.06 and is stored
      // as 1200. With a loss or no profit the field is not set.
      if (profit > 0)
        t.Set(row, "MKBVrijstelling", static_cast<double>(static_cast<long>(profit * 0.12)));
      if (options.fields_present && random.Chance(50)) t.Set(row, "ZvwTB3Vermogen", 0.0);
      sink(row);
    }
  });
}

SampleTable AlimentatieLayout() {
  SampleTable t;
  t.file_name = "PGA_AlimentatieAlg.DB";
  t.spec.key_field_count = 2;
  Long(t, "BplNummer");
  Short(t, "Volgnummer");
  Alpha(t, "BET_AAN_Naam", 60);
  Alpha(t, "BET_AAN_Adres", 60);
  Alpha(t, "BET_AAN_Postcode", 7);
  Alpha(t, "BET_AAN_Woonplaats", 40);
  Alpha(t, "BET_AAN_Land", 3);
  Money(t, "Bedrag");
  Date(t, "Periode_Van");
  Date(t, "Periode_Tot");
  return t;
}

// Makes up one or two payments to a former partner for some of the taxpayers who have no partner
// now. Each payment gets a recipient and an address of its own.
void AlimentatieRows(const SampleTable& t, Random& random, PersonGenerator& people,
                     const Households& households, const RowSink& sink) {
  households([&](const Household& h) {
    // With a partner the chance is not drawn. Of the other households about 9 in 100 go on.
    if (h.has_partner || !random.Chance(9)) return;
    const int payments = random.Chance(85) ? 1 : 2;
    for (int p = 1; p <= payments; ++p) {
      const Person former = people.MakePartner(h.taxpayer);
      const Address address = people.MakeAddress();
      const std::u16string_view place =
          random.Pick(std::span<const std::u16string_view>(kAlimonyPlaces));
      // Decides both the country code and the postcode. MakeAddress knows Dutch postcodes only, so
      // none is set for a Belgian place; its town is ignored in favour of `place`.
      const bool abroad = place == u"BRUSSEL" || place == u"ANTWERPEN";
      pdx::Row row = t.NewRow();
      t.Set(row, "BplNummer", h.number);
      t.Set(row, "Volgnummer", p);
      std::u16string name = former.initials + u" ";
      if (!former.prefix.empty()) name += former.prefix + u" ";
      t.Set(row, "BET_AAN_Naam", name + former.surname);
      t.Set(row, "BET_AAN_Adres", address.street + u" " + Decimal(address.house_number));
      if (!abroad) t.Set(row, "BET_AAN_Postcode", address.postcode);
      t.Set(row, "BET_AAN_Woonplaats", Text(place));
      t.Set(row, "BET_AAN_Land", Text(abroad ? u"BEL" : u"NLD"));
      // Twelve times a whole monthly amount, from 720 to 10800.
      t.Set(row, "Bedrag", random.Between(60, 900) * 12.0);
      // A single payment runs from 1 January to 31 December 2012. Of two payments the first ends
      // on 30 June and the second starts on 1 July, so the periods join without overlapping.
      t.Set(row, "Periode_Van", MakeDate(2012, p == 1 ? 1 : 7, 1));
      t.Set(row, "Periode_Tot",
            MakeDate(2012, p == 1 && payments == 2 ? 6 : 12, p == 1 && payments == 2 ? 30 : 31));
      sink(row);
    }
  });
}

// The layout shared by both country tables. The key is left to the callers, as only one of them
// always has it.
SampleTable CountryLayout(std::string file_name) {
  SampleTable t;
  t.file_name = std::move(file_name);
  Alpha(t, "LANDCODE", 3);
  Alpha(t, "LANDNAAM", 40);
  return t;
}

// A keyed table's rows go out in key order.
void CountryRows(const SampleTable& t, std::vector<Country> countries, const RowSink& sink) {
  // `countries` is a copy, so sorting leaves the source list alone. Without a key the rows keep
  // the order of the list, with the entries added by Landcodes at the end.
  if (t.spec.key_field_count > 0) {
    std::stable_sort(countries.begin(), countries.end(),
                     [](const Country& a, const Country& b) { return a.code < b.code; });
  }
  for (const Country& country : countries) {
    pdx::Row row = t.NewRow();
    t.Set(row, "LANDCODE", Text(country.code));
    t.Set(row, "LANDNAAM", Text(country.name));
    sink(row);
  }
}

SampleTable LandcodesLayout(const Options& options) {
  SampleTable t = CountryLayout("Landcodes.DB");
  // With the option the table is keyed on LANDCODE, its first field, which must then be unique.
  // The constructor of SampleGenerator refuses the combination with duplicate_code for that
  // reason.
  t.spec.key_field_count = options.primary_index ? 1 : 0;
  t.indexes.push_back(pdx::SecondaryIndexSpec{"Index_Code", {"LANDCODE"}, false, false, false});
  return t;
}

// Copies the list and appends the entries the options ask for, so LandcodesBronh.DB is not
// affected. DEU comes in a second time under another name, which works only while the table has no
// key.
std::vector<Country> Landcodes(const Options& options) {
  std::vector<Country> countries(Countries2012().begin(), Countries2012().end());
  if (options.duplicate_code) countries.push_back({u"DEU", u"Bondsrepubliek Duitsland"});
  if (options.fields_present) countries.push_back({u"HRV", u"Kroatië (Hrvatska)"});
  return countries;
}

SampleTable LandcodesBronhLayout() {
  SampleTable t = CountryLayout("LandcodesBronh.DB");
  t.spec.key_field_count = 1;
  return t;
}

// Tells Rows which row function belongs to a table. The index alone cannot: without Consulent,
// index 2 is Kinderen.
enum class Kind {
  kBelplichtige,
  kMailbox,
  kConsulent,
  kKinderen,
  kWinstVragen,
  kAlimentatie,
  kLandcodes,
  kLandcodesBronh
};

}  // namespace

// The generator's draws so far, and where the table being produced started from.
struct SampleGenerator::State {
  // `people` keeps a reference to `random`, so `random` has to be declared first, and a copied or
  // moved State would have people drawing from the old one.
  explicit State(std::uint32_t seed) : random(seed), people(random), start_random(seed) {}
  Random random;
  PersonGenerator people;
  std::vector<Kind> kinds;
  // The largest value, so that adding one wraps to 0 and makes table 0 the first that Rows
  // accepts.
  std::size_t current = static_cast<std::size_t>(-1);
  // With `start_used`, a snapshot from just before the current table, to which Rows goes back when
  // that table is asked for again.
  Random start_random;
  UsedNumbers start_used;
};

// Refuses impossible options before anything is built, then sets up the layouts without generating
// a row. `kinds` and `tables_` are filled together and stay parallel.
SampleGenerator::SampleGenerator(const Options& options) : options_(options) {
  if (options.duplicate_code && options.primary_index) {
    throw std::invalid_argument("a keyed \"Landcodes.DB\" cannot hold a code twice");
  }
  if (options.taxpayers < 1 || options.taxpayers > 100'000) {
    throw std::invalid_argument("the number of taxpayers must lie between 1 and 100000");
  }
  state_ = std::make_unique<State>(options.seed);
  auto add = [&](Kind kind, SampleTable table) {
    state_->kinds.push_back(kind);
    tables_.push_back(std::move(table));
  };
  // Belplichtige has to be first: Rows takes its layout from the front of `tables_`, and its
  // households can be drawn again because they start directly from the seed. The order of the
  // others decides which draws each gets.
  add(Kind::kBelplichtige, BelplichtigeLayout(options));
  add(Kind::kMailbox, MailboxLayout(options));
  if (!options.without_consulent) add(Kind::kConsulent, ConsulentLayout(options));
  add(Kind::kKinderen, KinderenLayout(options));
  add(Kind::kWinstVragen, WinstVragenLayout(options));
  add(Kind::kAlimentatie, AlimentatieLayout());
  add(Kind::kLandcodes, LandcodesLayout(options));
  add(Kind::kLandcodesBronh, LandcodesBronhLayout());
}

// Defined here because State is complete only in this source file, and deleting it through the
// unique_ptr needs that.
SampleGenerator::~SampleGenerator() = default;

// Hands the rows of one table to `sink`. Calls must go through the tables in order, but the
// current one may be asked for any number of times and gives the same rows each time, even after
// the sink broke off with an exception. `table` must be an index into the tables.
void SampleGenerator::Rows(std::size_t table, const RowSink& sink) {
  State& s = *state_;
  if (table == s.current) {
    // This also puts `people` back, as it draws through a reference to the same Random. Its used
    // numbers are a separate state; without restoring them MakeBsn would reject the numbers of the
    // first pass and draw others.
    s.random = s.start_random;
    s.people.Restore(s.start_used);
  } else {
    // A skipped or earlier table would start from the wrong point in the draws and give different
    // rows.
    if (table != s.current + 1) throw std::logic_error("sample tables are produced in order");
    s.current = table;
    // Taken before the first draw of the table. The set of used numbers is copied whole.
    s.start_random = s.random;
    s.start_used = s.people.Used();
  }
  // Belplichtige comes first, from the seed: its households are had again by doing it anew.
  const Options& options = options_;
  const SampleTable& first = tables_.front();
  // Uses a Random and PersonGenerator of its own, so a replay leaves the running draws alone. It
  // starts with the same seed, options and empty set of numbers as the first pass, hence gives the
  // same households. Each call generates all taxpayers again, trading time for memory.
  Households households = [&options, &first](const HouseholdFn& fn) {
    Random random(options.seed);
    PersonGenerator people(random);
    BelplichtigeRows(first, options, random, people, nullptr, fn);
  };
  const SampleTable& t = tables_[table];
  switch (s.kinds[table]) {
    case Kind::kBelplichtige:
      // The one table written from the running draws without a replay, as it is where the
      // households originate.
      BelplichtigeRows(t, options, s.random, s.people, sink, nullptr);
      break;
    case Kind::kMailbox:
      MailboxRows(t, options, s.random, households, sink);
      break;
    case Kind::kConsulent:
      ConsulentRows(t, s.people, sink);
      break;
    case Kind::kKinderen:
      KinderenRows(t, s.people, households, sink);
      break;
    case Kind::kWinstVragen:
      WinstVragenRows(t, options, s.random, s.people, households, sink);
      break;
    case Kind::kAlimentatie:
      AlimentatieRows(t, s.random, s.people, households, sink);
      break;
    case Kind::kLandcodes:
      CountryRows(t, Landcodes(options), sink);
      break;
    case Kind::kLandcodesBronh:
      CountryRows(t, {SourceTaxCountries2012().begin(), SourceTaxCountries2012().end()}, sink);
      break;
  }
}

// Keeps all rows in memory, unlike SampleGenerator itself, which hands them out one at a time. The
// loop goes from 0 upwards because Rows demands that order.
std::vector<SampleTable> MakeSampleDatabase(const Options& options) {
  SampleGenerator generator(options);
  std::vector<SampleTable> tables = generator.Tables();
  for (std::size_t i = 0; i < tables.size(); ++i)
    generator.Rows(i, [&](const pdx::Row& row) { tables[i].rows.push_back(row); });
  return tables;
}

}  // namespace sample
