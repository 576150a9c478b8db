// The 64 steps of the 2013 update, one line each in the order of the list they were taken from.
#include "update/update_script.h"

#include <array>

#include "app/main_form.h"

namespace {

constexpr auto Add = UpdateOperation::AddFieldIfMissing;
constexpr auto Delete = UpdateOperation::DeleteRecords;
constexpr auto Insert = UpdateOperation::InsertRecordIfMissing;
constexpr auto EnsurePrimaryIndex = UpdateOperation::EnsureLandcodesPrimaryIndex;

// clang-format off
constexpr std::array<UpdateStep, 64> Steps{{
    // step   operation, table, field, type or value, name value
    /*  1 */ {Add, u"Mailbox.DB", u"InzendenVia", u"CHAR(25)", u""},
    /*  2 */ {Add, u"Mailbox.DB", u"Omgeving", u"CHAR(16)", u""},
    /*  3 */ {Add, u"Mailbox.DB", u"PKI_UitgegevenDoor", u"CHAR(250)", u""},
    /*  4 */ {Add, u"Mailbox.DB", u"PKI_Serienummer", u"CHAR(80)", u""},
    /*  5 */ {Add, u"Mailbox.DB", u"PKI_GeldigTot", u"DATE", u""},
    /*  6 */ {Add, u"Belplichtige.DB", u"DigipoortKenmerk_DA_Bpl", u"CHAR(36)", u""},
    /*  7 */ {Add, u"Belplichtige.DB", u"DigipoortKenmerk_DA_Par", u"CHAR(36)", u""},
    /*  8 */ {Add, u"Belplichtige.DB", u"Statusinfo_DA_Bpl", u"CHAR(80)", u""},
    /*  9 */ {Add, u"Belplichtige.DB", u"Statusinfo_DA_Par", u"CHAR(80)", u""},
    /* 10 */ {Add, u"Belplichtige.DB", u"DigipoortKenmerk_VA_Bpl", u"CHAR(36)", u""},
    /* 11 */ {Add, u"Belplichtige.DB", u"DigipoortKenmerk_VA_Par", u"CHAR(36)", u""},
    /* 12 */ {Add, u"Belplichtige.DB", u"Statusinfo_VA_Bpl", u"CHAR(80)", u""},
    /* 13 */ {Add, u"Belplichtige.DB", u"Statusinfo_VA_Par", u"CHAR(80)", u""},
    /* 14 */ {Delete, u"LandcodesBronh.DB", u"LANDCODE", u"ANT", u""},
    /* 15 */ {Delete, u"LandcodesBronh.DB", u"LANDCODE", u"BEL", u""},
    /* 16 */ {Delete, u"LandcodesBronh.DB", u"LANDCODE", u"GUE", u""},
    /* 17 */ {Insert, u"LandcodesBronh.DB", u"LANDCODE", u"CUW", u"Curacao"},
    /* 18 */ {Insert, u"LandcodesBronh.DB", u"LANDCODE", u"GGY", u"Guernsey"},
    /* 19 */ {Insert, u"LandcodesBronh.DB", u"LANDCODE", u"SXM", u"Sint Maarten"},
    /* 20 */ {Delete, u"Landcodes.DB", u"LANDCODE", u"ANT", u""},
    /* 21 */ {Delete, u"Landcodes.DB", u"LANDCODE", u"ROM", u""},
    /* 22 */ {Delete, u"Landcodes.DB", u"LANDCODE", u"YUG", u""},
    /* 23 */ {Delete, u"Landcodes.DB", u"LANDCODE", u"ZWF", u""},
    /* 24 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"ALB", u"Albanie"},
    /* 25 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"AND", u"Andorra"},
    /* 26 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"BES", u"Bonaire, St Eustatius en Saba"},
    /* 27 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"BIH", u"Bosnie en Herzegovina"},
    /* 28 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"CUW", u"Curacao"},
    /* 29 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"CYP", u"Cyprus"},
    /* 30 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"GGY", u"Guernsey"},
    /* 31 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"GIB", u"Gibraltar"},
    /* 32 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"HKG", u"Hongkong"},
    /* 33 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"HRV", u"Kroatie"},
    /* 34 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"IMN", u"Island of Man"},
    /* 35 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"JEY", u"Jersey"},
    /* 36 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"LIE", u"Liechtenstein"},
    /* 37 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"MCO", u"Monaco"},
    /* 38 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"MDA", u"Moldavie"},
    /* 39 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"MNE", u"Montenegro"},
    /* 40 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"ROU", u"Roemenie"},
    /* 41 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"SMR", u"San Marino"},
    /* 42 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"SRB", u"Servie"},
    /* 43 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"SVN", u"Slovenie"},
    /* 44 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"SXM", u"Sint Maarten"},
    /* 45 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"TCA", u"Turks- en Caicoseilanden"},
    /* 46 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"TWN", u"Taiwan"},
    /* 47 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"VAT", u"Vaticaanstad"},
    /* 48 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"VGB", u"Britse Maagdeneilanden"},
    /* 49 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"ARE", u"Verenigde Arabische Emiraten"},
    /* 50 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"AZE", u"Azerbeidzjan"},
    /* 51 */ {EnsurePrimaryIndex, u"Landcodes.DB", u"", u"", u""},
    /* 52 */ {Add, u"Consulent.DB", u"DigipoortKenmerk_CVU", u"CHAR(36)", u""},
    /* 53 */ {Add, u"Consulent.DB", u"Statusinfo_CVU", u"CHAR(80)", u""},
    /* 54 */ {Add, u"Consulent.DB", u"LastFileName_CVU", u"CHAR(32)", u""},
    /* 55 */ {Add, u"Belplichtige.DB", u"Bank_IBAN_Bpl", u"CHAR(35)", u""},
    /* 56 */ {Add, u"Belplichtige.DB", u"Bank_BIC_Bpl", u"CHAR(12)", u""},
    /* 57 */ {Add, u"Belplichtige.DB", u"Bank_IBAN_Par", u"CHAR(35)", u""},
    /* 58 */ {Add, u"Belplichtige.DB", u"Bank_BIC_Par", u"CHAR(12)", u""},
    /* 59 */ {Add, u"Kinderen.DB", u"Sofinummer", u"CHAR(12)", u""},
    /* 60 */ {Add, u"Winst_Vragen.DB", u"ZvwTB3Vermogen", u"MONEY", u""},
    /* 61 */ {Add, u"Winst_Vragen.DB", u"ZvwTB3Vrijstelling", u"MONEY", u""},
    /* 62 */ {Add, u"PGA_AlimentatieAlg.DB", u"BET_AAN_Sofinummer", u"CHAR(12)", u""},
    /* 63 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"CMR", u"Kameroen"},
    /* 64 */ {Insert, u"Landcodes.DB", u"LANDCODE", u"COL", u"Colombia"},
}};
// clang-format on

}  // namespace

std::span<const UpdateStep> UpdateScript() {
  return Steps;
}

// No test, pause or message between the steps: the first error ends the script where it stands.
void TFormVeldaIB20xxDBUpdate::RunUpdateScript() {
  PerformUpdateScript(*this);
}
