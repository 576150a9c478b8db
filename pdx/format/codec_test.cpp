/*
 * Checks the storage format from single fields up to whole table files. The field tests encode a
 * value into a buffer and decode it again, while literal byte strings and dates with known day
 * numbers pin the format itself. Key order is tested twice, once on encoded bytes and once through
 * CompareKeyValues. The last test writes damaged copies of a sample table to a temporary directory
 * and expects opening or scanning them to fail with a corruption error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "pdx/format/code_page.h"
#include "pdx/format/code_page_tables.h"
#include "pdx/format/field_codec.h"
#include "pdx/format/header.h"
#include "pdx/format/value.h"
#include "pdx/index/key_order.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

// Each list rises from NULL, so one pass checks two properties: a value comes back equal after
// encoding, and its bytes compare above those of the value before it. Keys depend on the second.
TEST(FieldCodec, ValuesSurviveAndSortInByteOrder) {
  TextCodec text{CodePage::Find(1252), 1252};
  struct Case {
    Field field;
    std::vector<Value> ascending;  // every value, in the engine's key order
  };
  // The lists cover the spots where byte order could break: both sides of zero, the ends of a
  // range, and a short text against a longer one. A short starts at -32767 because Encode refuses
  // -32768. The BCD texts have no trailing zeros, the form decoding yields, so "-100.5" matches
  // although two decimals are stored.
  const std::vector<Case> cases = {
      {{"s", FieldType::kShort, 2},
       {Value(), std::int32_t{-32767}, std::int32_t{-1}, std::int32_t{0}, std::int32_t{1},
        std::int32_t{32767}}},
      {{"l", FieldType::kLong, 4},
       {Value(), std::int32_t{-2000000000}, std::int32_t{-1}, std::int32_t{0}, std::int32_t{7},
        std::int32_t{2147483647}}},
      {{"n", FieldType::kNumber, 8}, {Value(), -1e300, -2.5, -0.001, 0.0, 1e-300, 3.25, 1e300}},
      {{"m", FieldType::kMoney, 8}, {Value(), -12.34, 0.0, 12.34}},
      {{"d", FieldType::kDate, 4},
       {Value(), DateFromYmd(1, 1, 1), DateFromYmd(1899, 12, 30), DateFromYmd(2013, 1, 1),
        DateFromYmd(9999, 12, 31)}},
      {{"t", FieldType::kTime, 4}, {Value(), Time{0}, Time{1}, Time{86399999}}},
      {{"ts", FieldType::kTimestamp, 8},
       {Value(), Timestamp{86400000.0}, Timestamp{63700000000000.0}}},
      {{"b", FieldType::kLogical, 1}, {Value(), false, true}},
      {{"a", FieldType::kAlpha, 6},
       {Value(), std::u16string(u"A"), std::u16string(u"AB"), std::u16string(u"B"),
        std::u16string(u"b\u00e9")}},
      {{"c", FieldType::kBcd, 2},
       {Value(), Bcd{"-100.5"}, Bcd{"-1.23"}, Bcd{"0"}, Bcd{"1.23"}, Bcd{"99999"}}},
      {{"y", FieldType::kBytes, 3}, {Value(), Bytes{0, 0, 1}, Bytes{1, 2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.name);
    std::vector<std::uint8_t> prev;
    for (const auto& v : c.ascending) {
      // The BCD field's size of 2 means two decimals while its width is 17 bytes, so the buffer
      // length must come from FieldWidth and not from the size.
      std::vector<std::uint8_t> buf(FieldWidth(c.field));
      EncodeField(c.field, v, buf.data(), text, "test");
      EXPECT_EQ(DecodeField(c.field, buf.data(), text, "test"), v) << ValueToText(v);
      if (!prev.empty()) {
        // The strict comparison also proves that neighbouring values do not share an encoding.
        EXPECT_LT(std::memcmp(prev.data(), buf.data(), buf.size()), 0) << ValueToText(v);
      }
      prev = buf;
    }
  }
}

// Byte 0 without a sign bit and all-zero digits is NULL, whatever the decimals. A nibble above 9
// is damage in the integer digits; in the fraction it starts the noise the engine leaves after
// the digits a double carries, which reads as zeros.
TEST(FieldCodec, BcdNullAndDamagedDigits) {
  TextCodec text{CodePage::Find(1252), 1252};
  const Field f{"c", FieldType::kBcd, 2};
  // Byte 0 is 0x02, so DecodeField's shortcut for a field of zero bytes does not apply and
  // DecodeBcd has to recognise the NULL itself.
  std::uint8_t buf[17] = {0x02};
  EXPECT_TRUE(IsNull(DecodeField(f, buf, text, "T.DB, field \"c\"")));
  buf[16] = 0x05;  // a digit, but no sign bit
  // Without the 0x80 bit the digits are read as complemented, so the first nibble, 0, becomes 15,
  // which the integer part does not allow.
  EXPECT_THROW(DecodeField(f, buf, text, "t"), Error) << "";
  struct Damaged {
    std::uint8_t sign;
    std::uint8_t digits;
  };
  for (const Damaged& d : {Damaged{0xC0, 0x0A}, Damaged{0xC0, 0xF0}, Damaged{0x40, 0x05}}) {
    std::uint8_t rec[17] = {d.sign};
    for (int i = 1; i < 17; ++i) rec[i] = d.sign == 0x42 ? 0xFF : 0x00;
    // With two decimals the first 30 nibbles are integer digits. Byte 10 holds digits 19 and 20,
    // so 0x0A puts a 10 in digit 20 and 0xF0 a 15 in digit 19.
    rec[10] = d.digits;
    try {
      DecodeField(f, rec, text, "T.DB, field \"c\"");
      ADD_FAILURE() << "damaged BCD decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kCorrupt);
      EXPECT_NE(std::string(e.what()).find("field \"c\""), std::string::npos) << e.what();
    }
  }
  std::uint8_t noisy[17] = {0xC2};
  // Byte 15 holds digits 29 and 30, the last two of the integer part. Byte 16 holds the decimals 3
  // and 11; the 11 reads as 0 and is then dropped as a trailing zero.
  noisy[15] = 0x12;
  noisy[16] = 0x3B;  // 12.3 and a second decimal of 11
  EXPECT_EQ(DecodeField(f, noisy, text, "t"), Value(Bcd{"12.3"}));
  // All 32 digits may be decimals; "0.5" then has no integer digit.
  const Field fine{"f", FieldType::kBcd, 32};
  std::uint8_t out[17];
  // EncodeBcd strips the integer part "0" to nothing before checking it against the 32 - 32 = 0
  // digits available, so the value fits. Decoding shows the empty integer part as "0" again.
  EncodeField(fine, Bcd{"0.5"}, out, text, "t");
  EXPECT_EQ(DecodeField(fine, out, text, "t"), Value(Bcd{"0.5"}));
}

// A formatted memo is binary; a graphic's value is the image without its 8-byte prefix.
TEST(FieldCodec, FormattedMemoAndGraphicBlobs) {
  TextCodec text{CodePage::Find(1252), 1252};
  const Field fmt{"f", FieldType::kFmtMemo, 11};
  const std::vector<std::uint8_t> rtf = {'{', '\\', 'r', 't', 'f', 0, 1, 2};
  EXPECT_EQ(BlobValue(fmt, rtf, text, "t"), Value(Bytes(rtf)));
  EXPECT_EQ(BlobBytes(fmt, Bytes(rtf), text, "t"), rtf);

  const Field g{"g", FieldType::kGraphic, 10};
  const Bytes image = {'B', 'M', 6, 0};
  // The four image bytes get 1, 0, 0, 1 and then their length, 4, as a little-endian number in
  // front.
  auto stored = BlobBytes(g, image, text, "t");
  EXPECT_EQ(stored, (std::vector<std::uint8_t>{1, 0, 0, 1, 4, 0, 0, 0, 'B', 'M', 6, 0}));
  EXPECT_EQ(BlobValue(g, stored, text, "t"), Value(image));
  // Without the prefix the data is shown whole.
  EXPECT_EQ(BlobValue(g, image, text, "t"), Value(image));
}

// One calendar for every date: proleptic Gregorian, astronomical years, ISO text.
TEST(DateText, ProlepticWithAstronomicalYears) {
  struct Case {
    std::int32_t days;
    const char* text;
  };
  // Day 1 is 1 January of year 1, so day 0 ends year 0. Year 0 is a leap year and covers the 366
  // days from -365 to 0; year -1 covers the 365 days from -730 to -366.
  for (const Case& c : {Case{1, "0001-01-01"}, Case{0, "0000-12-31"}, Case{-365, "0000-01-01"},
                        Case{-366, "-0001-12-31"}, Case{-730, "-0001-01-01"},
                        Case{DateFromYmd(2013, 12, 31).days, "2013-12-31"}}) {
    EXPECT_EQ(DateToText(Date{c.days}), c.text) << c.days;
  }
  EXPECT_EQ(DateFromYmd(-1, 12, 31).days, -366);
  EXPECT_EQ(ValueToText(Timestamp{-366.0 * 86400000 + 3600000}), "-0001-12-31 01:00:00.000");
  // One second before day 0 belongs to day -1, at 23:59:59. Truncating towards zero would give day
  // 0 with a negative time of day, so the split has to round down.
  EXPECT_EQ(ValueToText(Timestamp{-1000.0}), "0000-12-30 23:59:59.000");
}

// Comparing values has to agree with comparing their stored bytes. "AB" precedes "B" because the
// first differing character decides, not the length, and NULL precedes text.
TEST(KeyOrder, FollowsTheEncodedBytes) {
  const Field text{"a", FieldType::kAlpha, 10};
  EXPECT_LT(CompareKeyValues(text, Value(std::u16string(u"AB")), Value(std::u16string(u"B")), 1252),
            0);
  EXPECT_LT(CompareKeyValues(text, Value(), Value(std::u16string(u"A")), 1252), 0);
  EXPECT_EQ(
      CompareKeyValues(text, Value(std::u16string(u"NL")), Value(std::u16string(u"NL")), 1252), 0);
  const Field number{"n", FieldType::kNumber, 8};
  // An integer and a double are compared by amount, so the integer 2 equals 2.0 below although the
  // two values hold different types.
  EXPECT_LT(CompareKeyValues(number, Value(-3.5), Value(std::int32_t{2}), 1252), 0);
  EXPECT_EQ(CompareKeyValues(number, Value(2.0), Value(std::int32_t{2}), 1252), 0);
  // A text cannot be stored in a number field, but comparing it still yields an order: it lands
  // above even 1e300.
  EXPECT_GT(CompareKeyValues(number, Value(std::u16string(u"x")), Value(1e300), 1252), 0);
}

TEST(FieldCodec, RefusesWhatDoesNotFitAndCutsLongText) {
  TextCodec text{CodePage::Find(1252), 1252};
  std::uint8_t buf[17];
  Field alpha{"a", FieldType::kAlpha, 3};
  EncodeField(alpha, Value(std::u16string(u"abcdef")), buf, text, "t");
  EXPECT_EQ(DecodeField(alpha, buf, text, "t"), Value(std::u16string(u"abc")));
  struct Bad {
    Field f;
    Value v;
  };
  // 40000 exceeds the short limit of 32767 and 1.5 is not whole. The text "1" shows that strings
  // are not converted to numbers, and the integer 1 that a plain number is not taken as a date.
  const std::vector<Bad> bad = {
      {{"s", FieldType::kShort, 2}, std::int32_t{40000}},
      {{"s", FieldType::kShort, 2}, 1.5},
      {{"l", FieldType::kLong, 4}, std::u16string(u"1")},
      {{"d", FieldType::kDate, 4}, std::int32_t{1}},
      {{"a", FieldType::kAlpha, 5}, std::u16string(u"\u4e2d")},  // not in code page 1252
      {{"c", FieldType::kBcd, 2}, Bcd{"1x"}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.f.name + " " + ValueToText(b.v));
    try {
      EncodeField(b.f, b.v, buf, text, "T.DB, field \"" + b.f.name + "\"");
      ADD_FAILURE();
    } catch (const Error& e) {
      // The character outside the code page fails in EncodeText and the other cases in Encode, yet
      // the caller must see the same error kind and location text.
      EXPECT_EQ(e.kind(), Error::Kind::kInvalidArgument);
      EXPECT_NE(std::string(e.what()).find("T.DB"), std::string::npos);
    }
  }
}

TEST(CodePages, RoundTripTheirUpperHalves) {
  for (int cp : {437, 737, 775, 850,  852,  855,  857,  858,  860,  861,  862,  863,  865,
                 866, 869, 874, 1051, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) {
    SCOPED_TRACE(cp);
    const CodePage* page = CodePage::Find(cp);
    ASSERT_NE(page, nullptr);
    // Byte 0 is left out because it pads and ends text in a field.
    for (int b = 1; b < 256; ++b) {
      std::uint8_t byte = static_cast<std::uint8_t>(b);
      std::u16string s = DecodeText(page, cp, &byte, 1, "t");
      // This has to be an ASSERT, which leaves the test, because the next line reads s[0].
      ASSERT_EQ(s.size(), 1u);
      if (s[0] == kNoCharacter) continue;  // a byte without a character decodes, never encodes
      EXPECT_EQ(EncodeText(page, cp, s, "t"), std::string(1, static_cast<char>(byte)));
    }
  }
  // A few letters each, as the code page charts show them.
  struct Known {
    int cp;
    std::uint8_t byte;
    char16_t c;
  };
  // A round trip cannot notice two characters swapped in a table, so these pairs tie some bytes to
  // their known characters.
  for (const Known& k :
       {Known{866, 0xE4, u'\u0444'}, Known{1251, 0xC6, u'\u0416'}, Known{1255, 0xE0, u'\u05D0'},
        Known{1253, 0xC1, u'\u0391'}, Known{1254, 0xF0, u'\u011F'}, Known{860, 0x84, u'\u00E3'},
        Known{861, 0x8C, u'\u00F0'}, Known{863, 0x84, u'\u00C2'}, Known{865, 0x9B, u'\u00F8'},
        Known{1051, 0xC0, u'\u00E2'}}) {
    SCOPED_TRACE(k.cp);
    EXPECT_EQ(DecodeText(CodePage::Find(k.cp), k.cp, &k.byte, 1, "t"), std::u16string(1, k.c));
  }
  std::uint8_t hole = 0xFB;  // no character in 1255
  // Decoding a byte without a character succeeds and gives a placeholder. Encoding must refuse
  // that placeholder, or the byte would be written back as something else.
  EXPECT_THROW(EncodeText(CodePage::Find(1255), 1255,
                          DecodeText(CodePage::Find(1255), 1255, &hole, 1, "t"), "t"),
               Error);
  std::uint8_t e_acute = 0x82;
  EXPECT_EQ(DecodeText(CodePage::Find(850), 850, &e_acute, 1, "t"), u"\u00e9");
  std::uint8_t euro = 0x80;
  EXPECT_EQ(DecodeText(CodePage::Find(1252), 1252, &euro, 1, "t"), u"\u20ac");
  EXPECT_EQ(CodePage::Find(936), nullptr);
  // The literals are split because a hex escape takes in every hex digit that follows: joined up,
  // \xa7 would swallow the "a" of "ais".
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("Fran\xc3\xa7"
                                    "ais \xe2\x82\xac")),
            "Fran\xc3\xa7"
            "ais \xe2\x82\xac");
}

// Damaged copies of a real table are refused with an error naming the file, never a crash.
TEST(DamagedFiles, GiveClearErrors) {
  const std::string sample = testing::SamplePath("db/ORDERS.DB");
  auto original = testing::ReadBytes(sample);
  // The damages below write into its first three data blocks.
  ASSERT_GE(original.size(), 0x800u + 3 * 2048) << "sample table missing or short: " << sample;
  struct Damage {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> apply;
  };
  const std::vector<Damage> damages = {
      {"truncated header", [](auto& b) { b.resize(0x40); }},
      {"truncated blocks", [](auto& b) { b.resize(0x800 + 3000); }},
      {"chain loops",
       [](auto& b) {
         // The first two bytes of a block link to the next one. Sending the third block back to
         // block 1 gives a chain without an end, which a scan must notice instead of running
         // forever.
         b[0x800 + 2 * 2048] = 1;
         b[0x800 + 2 * 2048 + 1] = 0;
       }},
      {"chain leaves the file", [](auto& b) { b[0x800] = 0xF0; }},
      {"absurd record count",
       [](auto& b) {
         b[0x804] = 0xFF;
         b[0x805] = 0x7F;
       }},
      {"absurd field count",
       [](auto& b) {
         // This makes 0x7FFF, or 32767 fields, where TableHeader::Parse accepts at most 255.
         b[0x21] = 0xFF;
         b[0x22] = 0x7F;
       }},
      {"record size",
       [](auto& b) {
         // A record of 65535 bytes is larger than the biggest block, 32 KB.
         b[0] = 0xFF;
         b[1] = 0xFF;
       }},
      {"block size", [](auto& b) { b[5] = 0; }},
      {"unknown field type", [](auto& b) { b[0x78] = 0x33; }},
      {"absurd numRecords", [](auto& b) { b[9] = 0x7F; }},
      {"header size",
       [](auto& b) {
         b[2] = 0xFF;
         b[3] = 0xFF;
       }},
  };
  testing::TempDir dir;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    // A fresh copy for each entry keeps the damages from adding up.
    auto bytes = original;
    d.apply(bytes);
    std::string path = dir.File("ORDERS.DB");
    {
      // The inner scope closes the stream, and so flushes it, before the table is opened.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    try {
      auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
      auto c = t->Scan();
      Row r;
      // Parsing the header cannot reveal damage inside the blocks, so the rows are read to the
      // end.
      while (c->Next(r)) {
      }
      ADD_FAILURE() << "read without complaint";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kCorrupt) << e.what();
      EXPECT_NE(std::string(e.what()).find("ORDERS.DB"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace pdx
