// The script against an independent transcription of the 64-step list, through a recorder that
// stands in for the progress window.
#include "update/update_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c > 0x7E) throw std::runtime_error("the script's texts are plain ASCII");
    out += static_cast<char>(c);
  }
  return out;
}

// Writes each call down as one line; throws on the call numbered `fail_at` (from 1).
struct Recorder {
  std::vector<std::string> calls;
  std::size_t fail_at = 0;

  void Note(std::string line) {
    calls.push_back(std::move(line));
    if (calls.size() == fail_at) throw std::runtime_error("table not found");
  }
  void AddFieldIfMissing(std::u16string_view table, std::u16string_view field,
                         std::u16string_view type) {
    Note("AddFieldIfMissing(" + Narrow(table) + ", " + Narrow(field) + ", " + Narrow(type) + ")");
  }
  void InsertRecordIfMissing(std::u16string_view table, std::u16string_view key_field,
                             std::u16string_view name_field, std::u16string_view key_value,
                             std::u16string_view name_value) {
    Note("InsertRecordIfMissing(" + Narrow(table) + ", " + Narrow(key_field) + ", " +
         Narrow(name_field) + ", " + Narrow(key_value) + ", " + Narrow(name_value) + ")");
  }
  void DeleteRecords(std::u16string_view table, std::u16string_view field,
                     std::u16string_view value) {
    Note("DeleteRecords(" + Narrow(table) + ", " + Narrow(field) + ", " + Narrow(value) + ")");
  }
  void EnsureLandcodesPrimaryIndex() { Note("EnsureLandcodesPrimaryIndex()"); }
};

// Copied by hand from the list of steps, one call per step, in order.
const std::vector<std::string> kExpectedCalls = {
    "AddFieldIfMissing(Mailbox.DB, InzendenVia, CHAR(25))",
    "AddFieldIfMissing(Mailbox.DB, Omgeving, CHAR(16))",
    "AddFieldIfMissing(Mailbox.DB, PKI_UitgegevenDoor, CHAR(250))",
    "AddFieldIfMissing(Mailbox.DB, PKI_Serienummer, CHAR(80))",
    "AddFieldIfMissing(Mailbox.DB, PKI_GeldigTot, DATE)",
    "AddFieldIfMissing(Belplichtige.DB, DigipoortKenmerk_DA_Bpl, CHAR(36))",
    "AddFieldIfMissing(Belplichtige.DB, DigipoortKenmerk_DA_Par, CHAR(36))",
    "AddFieldIfMissing(Belplichtige.DB, Statusinfo_DA_Bpl, CHAR(80))",
    "AddFieldIfMissing(Belplichtige.DB, Statusinfo_DA_Par, CHAR(80))",
    "AddFieldIfMissing(Belplichtige.DB, DigipoortKenmerk_VA_Bpl, CHAR(36))",
    "AddFieldIfMissing(Belplichtige.DB, DigipoortKenmerk_VA_Par, CHAR(36))",
    "AddFieldIfMissing(Belplichtige.DB, Statusinfo_VA_Bpl, CHAR(80))",
    "AddFieldIfMissing(Belplichtige.DB, Statusinfo_VA_Par, CHAR(80))",
    "DeleteRecords(LandcodesBronh.DB, LANDCODE, ANT)",
    "DeleteRecords(LandcodesBronh.DB, LANDCODE, BEL)",
    "DeleteRecords(LandcodesBronh.DB, LANDCODE, GUE)",
    "InsertRecordIfMissing(LandcodesBronh.DB, LANDCODE, LANDNAAM, CUW, Curacao)",
    "InsertRecordIfMissing(LandcodesBronh.DB, LANDCODE, LANDNAAM, GGY, Guernsey)",
    "InsertRecordIfMissing(LandcodesBronh.DB, LANDCODE, LANDNAAM, SXM, Sint Maarten)",
    "DeleteRecords(Landcodes.DB, LANDCODE, ANT)",
    "DeleteRecords(Landcodes.DB, LANDCODE, ROM)",
    "DeleteRecords(Landcodes.DB, LANDCODE, YUG)",
    "DeleteRecords(Landcodes.DB, LANDCODE, ZWF)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, ALB, Albanie)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, AND, Andorra)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, BES, Bonaire, St Eustatius en Saba)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, BIH, Bosnie en Herzegovina)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, CUW, Curacao)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, CYP, Cyprus)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, GGY, Guernsey)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, GIB, Gibraltar)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, HKG, Hongkong)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, HRV, Kroatie)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, IMN, Island of Man)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, JEY, Jersey)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, LIE, Liechtenstein)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, MCO, Monaco)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, MDA, Moldavie)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, MNE, Montenegro)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, ROU, Roemenie)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, SMR, San Marino)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, SRB, Servie)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, SVN, Slovenie)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, SXM, Sint Maarten)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, TCA, Turks- en Caicoseilanden)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, TWN, Taiwan)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, VAT, Vaticaanstad)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, VGB, Britse Maagdeneilanden)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, ARE, Verenigde Arabische Emiraten)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, AZE, Azerbeidzjan)",
    "EnsureLandcodesPrimaryIndex()",
    "AddFieldIfMissing(Consulent.DB, DigipoortKenmerk_CVU, CHAR(36))",
    "AddFieldIfMissing(Consulent.DB, Statusinfo_CVU, CHAR(80))",
    "AddFieldIfMissing(Consulent.DB, LastFileName_CVU, CHAR(32))",
    "AddFieldIfMissing(Belplichtige.DB, Bank_IBAN_Bpl, CHAR(35))",
    "AddFieldIfMissing(Belplichtige.DB, Bank_BIC_Bpl, CHAR(12))",
    "AddFieldIfMissing(Belplichtige.DB, Bank_IBAN_Par, CHAR(35))",
    "AddFieldIfMissing(Belplichtige.DB, Bank_BIC_Par, CHAR(12))",
    "AddFieldIfMissing(Kinderen.DB, Sofinummer, CHAR(12))",
    "AddFieldIfMissing(Winst_Vragen.DB, ZvwTB3Vermogen, MONEY)",
    "AddFieldIfMissing(Winst_Vragen.DB, ZvwTB3Vrijstelling, MONEY)",
    "AddFieldIfMissing(PGA_AlimentatieAlg.DB, BET_AAN_Sofinummer, CHAR(12))",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, CMR, Kameroen)",
    "InsertRecordIfMissing(Landcodes.DB, LANDCODE, LANDNAAM, COL, Colombia)",
};

TEST(UpdateScript, CallsTheListedStepsInOrderWithTheirArguments) {
  Recorder recorder;
  PerformUpdateScript(recorder);
  ASSERT_EQ(recorder.calls.size(), 64u);
  for (std::size_t i = 0; i < kExpectedCalls.size(); ++i) {
    EXPECT_EQ(recorder.calls[i], kExpectedCalls[i]) << "step " << i + 1;
  }
}

TEST(UpdateScript, StopsAtTheFirstFailingStep) {
  Recorder recorder;
  recorder.fail_at = 52;  // the first step on "Consulent.DB"
  EXPECT_THROW(PerformUpdateScript(recorder), std::runtime_error);
  ASSERT_EQ(recorder.calls.size(), 52u);
  EXPECT_EQ(recorder.calls.back(), kExpectedCalls[51]);
}

// What the update promises as a whole: a second run changes nothing only if no deleted code is
// inserted again, and every text must fit in a statement without quoting.
TEST(UpdateScript, HoldsTogetherAsAWhole) {
  std::map<UpdateOperation, int> counts;
  std::map<std::u16string_view, std::set<std::u16string_view>> deleted, inserted;
  std::size_t index_step = 0, last_country_change = 0, first_field_after_index = 0;
  const auto steps = UpdateScript();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const UpdateStep& step = steps[i];
    ++counts[step.Operation];
    for (auto text : {step.Table, step.Field, step.TypeOrValue, step.NameValue}) {
      EXPECT_EQ(text.find(u'"'), std::u16string_view::npos) << "step " << i + 1;
    }
    switch (step.Operation) {
      case UpdateOperation::DeleteRecords:
      case UpdateOperation::InsertRecordIfMissing: {
        const bool deletion = step.Operation == UpdateOperation::DeleteRecords;
        EXPECT_EQ(step.Field, u"LANDCODE") << "step " << i + 1;
        EXPECT_EQ(step.TypeOrValue.size(), 3u) << "step " << i + 1;
        EXPECT_TRUE(std::all_of(step.TypeOrValue.begin(), step.TypeOrValue.end(),
                                [](char16_t c) { return c >= u'A' && c <= u'Z'; }))
            << "step " << i + 1;
        if (deletion) {
          EXPECT_TRUE(inserted[step.Table].empty()) << "deletion after insertion, step " << i + 1;
          deleted[step.Table].insert(step.TypeOrValue);
        } else {
          inserted[step.Table].insert(step.TypeOrValue);
        }
        if (index_step == 0) last_country_change = i + 1;
        break;
      }
      case UpdateOperation::EnsureLandcodesPrimaryIndex:
        index_step = i + 1;
        break;
      case UpdateOperation::AddFieldIfMissing:
        if (index_step != 0 && first_field_after_index == 0) first_field_after_index = i + 1;
        break;
    }
  }
  EXPECT_EQ(counts[UpdateOperation::AddFieldIfMissing], 24);
  EXPECT_EQ(counts[UpdateOperation::DeleteRecords], 7);
  EXPECT_EQ(counts[UpdateOperation::InsertRecordIfMissing], 32);
  EXPECT_EQ(counts[UpdateOperation::EnsureLandcodesPrimaryIndex], 1);
  EXPECT_EQ(index_step, 51u);
  EXPECT_EQ(last_country_change, 50u);
  EXPECT_EQ(first_field_after_index, 52u);

  for (const auto& [table, codes] : deleted) {
    for (const auto& [other_table, other_codes] : inserted) {
      for (auto code : codes) EXPECT_FALSE(other_codes.contains(code)) << Narrow(code);
    }
  }
  EXPECT_EQ(inserted[u"Landcodes.DB"].size(), 29u);
  EXPECT_EQ(inserted[u"LandcodesBronh.DB"].size(), 3u);
  EXPECT_EQ(deleted[u"Landcodes.DB"],
            (std::set<std::u16string_view>{u"ANT", u"ROM", u"YUG", u"ZWF"}));
  EXPECT_EQ(deleted[u"LandcodesBronh.DB"], (std::set<std::u16string_view>{u"ANT", u"BEL", u"GUE"}));
}

}  // namespace
