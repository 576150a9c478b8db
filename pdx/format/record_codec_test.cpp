#include "pdx/format/record_codec.h"

#include <gtest/gtest.h>

#include <optional>

#include "pdx/error.h"
#include "pdx/format/value.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

// The header of a new, empty table with these fields, as the engine writes it.
TableHeader NewHeader(const testing::TempDir& dir, std::vector<Field> fields, int code_page) {
  TableSpec spec;
  spec.fields = std::move(fields);
  spec.code_page = code_page;
  std::string path = dir.File("T.DB");
  CreateTable(Env::Default(), path, spec);
  return TableHeader::Read(*Env::Default().OpenForRead(path), path);
}

// Whole-record decoding takes shortcuts (text into the row's own strings, numbers without the
// general decoder); it must give what decoding one field at a time gives, whatever the row held.
TEST(RecordCodec, DecodeIntoAReusedRowAgreesWithFieldByField) {
  testing::TempDir dir;
  TableHeader h = NewHeader(dir,
                            {{"a", FieldType::kAlpha, 8},
                             {"s", FieldType::kShort, 2},
                             {"l", FieldType::kLong, 4},
                             {"i", FieldType::kAutoinc, 4},
                             {"m", FieldType::kMoney, 8},
                             {"n", FieldType::kNumber, 8},
                             {"d", FieldType::kDate, 4},
                             {"t", FieldType::kTime, 4},
                             {"ts", FieldType::kTimestamp, 8},
                             {"b", FieldType::kLogical, 1},
                             {"c", FieldType::kBcd, 2},
                             {"y", FieldType::kBytes, 3}},
                            1252);
  RecordCodec codec(h, "T.DB");
  const std::vector<Row> rows = {
      {std::u16string(u"Caf\u00e9 \u20ac"), std::int32_t{-32767}, std::int32_t{-1}, std::int32_t{1},
       -12.34, -1e300, DateFromYmd(1, 1, 1), Time{0}, Timestamp{86400000.0}, false, Bcd{"-1.23"},
       Bytes{0, 0, 1}},
      {},  // every field NULL
      {std::u16string(u"12345678"), std::int32_t{0}, std::int32_t{2147483647}, std::int32_t{7}, 0.0,
       3.25, DateFromYmd(9999, 12, 31), Time{86399999}, Timestamp{63700000000000.0}, true,
       Bcd{"99999"}, Bytes{1, 2, 3}},
      {std::u16string(u"x"), Value(), std::int32_t{0}, Value(), 1e-300, Value(),
       DateFromYmd(2013, 1, 1), Value(), Value(), false, Value(), Value()},
  };
  std::vector<std::vector<std::uint8_t>> records;
  for (const Row& row : rows) records.push_back(codec.Encode(row, nullptr));
  // Text that stops at a NUL before the field's end, and text whose first byte is NUL.
  auto odd = codec.Encode({std::u16string(u"ab")}, nullptr);
  odd[static_cast<std::size_t>(codec.offset(0)) + 3] = 'z';
  records.push_back(odd);
  odd[static_cast<std::size_t>(codec.offset(0))] = 0;
  records.push_back(odd);

  Row row;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t r = 0; r < records.size(); ++r) {
      SCOPED_TRACE("record " + std::to_string(r));
      codec.Decode(records[r].data(), row, nullptr);
      ASSERT_EQ(row.size(), h.fields.size());
      for (std::size_t i = 0; i < h.fields.size(); ++i) {
        SCOPED_TRACE(h.fields[i].name);
        EXPECT_EQ(row[i], codec.DecodeOne(records[r].data(), static_cast<int>(i), nullptr));
        if (r < rows.size()) {
          const Value& given = i < rows[r].size() ? rows[r][i] : Value();
          EXPECT_EQ(row[i], given);
        }
      }
    }
  }
  EXPECT_EQ(row[0], Value());
  codec.Decode(records[4].data(), row, nullptr);
  EXPECT_EQ(row[0], Value(std::u16string(u"ab")));
}

// The name of the file and field is put together only when a field fails, and then it is there.
TEST(RecordCodec, ErrorsNameTheFileAndField) {
  testing::TempDir dir;
  {
    TableHeader h =
        NewHeader(dir, {{"Naam", FieldType::kAlpha, 4}, {"Ok", FieldType::kLogical, 1}}, 1252);
    RecordCodec codec(h, "T.DB");
    auto rec = codec.Encode({std::u16string(u"x"), true}, nullptr);
    rec[static_cast<std::size_t>(codec.offset(1))] = 0x42;
    Row row;
    try {
      codec.Decode(rec.data(), row, nullptr);
      FAIL() << "a bad logical byte was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kCorrupt);
      EXPECT_STREQ(e.what(), "T.DB, field \"Ok\": logical byte is not 0x80 or 0x81");
    }
  }
  testing::TempDir other;
  // A code page the engine has no table for decodes ASCII only.
  TableHeader h = NewHeader(other, {{"Naam", FieldType::kAlpha, 4}}, 9999);
  RecordCodec codec(h, "U.DB");
  auto rec = codec.Encode({std::u16string(u"ab")}, nullptr);
  Row row;
  codec.Decode(rec.data(), row, nullptr);
  EXPECT_EQ(row[0], Value(std::u16string(u"ab")));
  rec[static_cast<std::size_t>(codec.offset(0))] = 0xE9;
  try {
    codec.Decode(rec.data(), row, nullptr);
    FAIL() << "a byte of an unknown code page was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kUnsupported);
    EXPECT_EQ(std::string(e.what()).rfind("U.DB, field \"Naam\": text in code page 9999", 0), 0u)
        << e.what();
  }
}

// Decodes tells good records from bad without making rows; a scan that trusts it keeps or drops
// exactly the records Decode would, and refuses the table where Decode would.
TEST(RecordCodec, DecodesAgreesWithDecodeOnAnyBytes) {
  for (int code_page : {1252, 9999}) {
    SCOPED_TRACE("code page " + std::to_string(code_page));
    testing::TempDir dir;
    TableHeader h = NewHeader(dir,
                              {{"a", FieldType::kAlpha, 3},
                               {"s", FieldType::kShort, 2},
                               {"n", FieldType::kNumber, 8},
                               {"d", FieldType::kDate, 4},
                               {"b", FieldType::kLogical, 1},
                               {"c", FieldType::kBcd, 2},
                               {"y", FieldType::kBytes, 2},
                               {"m", FieldType::kMemo, 11}},
                              code_page);
    RecordCodec codec(h, "T.DB");
    std::uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<std::uint8_t>(seed >> 16);
    };
    int good = 0;
    int bad = 0;
    int refused = 0;
    Row row;
    for (int n = 0; n < 20000; ++n) {
      // Each field NULL half the time, else zeros and the bytes that mean something among
      // others, so that every field is met whole, NULL and broken.
      std::vector<std::uint8_t> rec(static_cast<std::size_t>(h.record_size));
      for (std::size_t i = 0; i < h.fields.size(); ++i) {
        if (next() < 128) continue;
        const auto at = static_cast<std::size_t>(codec.offset(static_cast<int>(i)));
        for (int k = 0; k < FieldWidth(h.fields[i]); ++k) {
          const std::uint8_t r = next();
          rec[at + static_cast<std::size_t>(k)] = r < 64 ? 0
                                                  : r < 128
                                                      ? static_cast<std::uint8_t>(0x80 + (r & 1))
                                                      : next();
        }
      }
      std::optional<Error> thrown;
      try {
        codec.Decode(rec.data(), row, nullptr);
      } catch (const Error& e) {
        thrown = e;
      }
      if (thrown && thrown->kind() == Error::Kind::kUnsupported) {
        ++refused;
        try {
          codec.Decodes(rec.data());
          FAIL() << "Decode refused what Decodes took: " << thrown->what();
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), thrown->what());
        }
        continue;
      }
      EXPECT_EQ(codec.Decodes(rec.data()), !thrown) << (thrown ? thrown->what() : "");
      ++(thrown ? bad : good);
    }
    EXPECT_GT(good, 100);
    EXPECT_GT(bad, 100);
    EXPECT_EQ(refused > 0, code_page == 9999);
  }
}

}  // namespace
}  // namespace pdx
