// What our engine writes, read back by pxlib: an independent reader of the format.
#include <gtest/gtest.h>
extern "C" {
#include <paradox.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "pdx/format/code_page.h"
#include "pdx/format/value.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

// Non-blob fields of every record, each record as one comparable text, sorted (pxlib may not
// follow the block chain).
std::vector<std::string> ViaPxlib(const std::string& path, int code_page) {
  static const bool booted = [] {
    PX_boot();
    return true;
  }();
  (void)booted;
  pxdoc_t* doc = PX_new();
  EXPECT_GE(PX_open_file(doc, path.c_str()), 0) << path;
  int n = PX_get_num_records(doc);
  int nf = PX_get_num_fields(doc);
  pxfield_t* fields = PX_get_fields(doc);
  std::vector<std::string> out;
  for (int r = 0; r < n; ++r) {
    pxval_t** vals = PX_retrieve_record(doc, r);
    if (vals == nullptr) {
      ADD_FAILURE() << "pxlib cannot read record " << r << " of " << path;
      break;
    }
    std::string line;
    for (int f = 0; f < nf; ++f) {
      pxval_t* v = vals[f];
      std::string cell;
      switch (fields[f].px_ftype) {
        case pxfAlpha:
          if (!v->isnull) {
            std::string bytes(
                v->value.str.val,
                strnlen(v->value.str.val, static_cast<std::size_t>(v->value.str.len)));
            cell = Utf16ToUtf8(DecodeText(CodePage::Find(code_page), code_page,
                                          reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size(), path));
          }
          break;
        case pxfShort:
        case pxfLong:
        case pxfAutoInc:
          if (!v->isnull) cell = std::to_string(v->value.lval);
          break;
        case pxfDate:
          // pxlib does not mark a blank date as NULL; it gives a value before day 1.
          if (!v->isnull && v->value.lval > 0)
            cell = ValueToText(Date{static_cast<std::int32_t>(v->value.lval)});
          break;
        case pxfNumber:
        case pxfCurrency:
          if (!v->isnull) cell = ValueToText(v->value.dval);
          break;
        case pxfLogical:
          if (!v->isnull) cell = v->value.lval ? "true" : "false";
          break;
        default:
          cell = "-";
      }
      line += cell + "|";
      if (fields[f].px_ftype == pxfAlpha && !v->isnull && v->value.str.val)
        doc->free(doc, v->value.str.val);
      doc->free(doc, v);
    }
    doc->free(doc, vals);
    out.push_back(line);
  }
  PX_close(doc);
  PX_delete(doc);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ViaEngine(const std::string& path) {
  auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
  std::vector<std::string> out;
  auto c = t->Scan();
  Row r;
  while (c->Next(r)) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      FieldType ft = t->info().fields[i].type;
      bool compared = ft == FieldType::kAlpha || ft == FieldType::kShort ||
                      ft == FieldType::kLong || ft == FieldType::kAutoinc ||
                      ft == FieldType::kDate || ft == FieldType::kNumber ||
                      ft == FieldType::kMoney || ft == FieldType::kLogical;
      // pxlib reads a blank number as 0.
      bool number = ft == FieldType::kShort || ft == FieldType::kLong ||
                    ft == FieldType::kAutoinc || ft == FieldType::kNumber ||
                    ft == FieldType::kMoney;
      std::string text = number && IsNull(r[i]) ? "0" : ValueToText(r[i]);
      line += (compared ? text : std::string("-")) + "|";
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Pxlib, ReadsTheSamplesAsWeDo) {
  for (const char* s : {"db/ORDERS.DB", "db/CONTACTS.DB", "areas/ZIPCODES.DB", "fields/date7.db"}) {
    SCOPED_TRACE(s);
    auto t = Table::Open(Env::Default(), testing::SamplePath(s), OpenMode::kShared);
    EXPECT_EQ(ViaPxlib(testing::SamplePath(s), t->info().code_page),
              ViaEngine(testing::SamplePath(s)));
  }
}

TEST(Pxlib, ReadsWhatWeChangedAndCreated) {
  testing::TempDir dir;
  std::string orders = testing::CopyFamily("db/ORDERS.DB", dir.path());
  std::string contacts = testing::CopyFamily("db/CONTACTS.DB", dir.path());
  std::string level35 = testing::CopyFamily("fields/date35.db", dir.path());
  {
    auto t = Table::Open(Env::Default(), level35, OpenMode::kExclusive);
    t->AddField({"Opmerking", FieldType::kAlpha, 20});
    t->Insert({{0, DateFromYmd(1995, 5, 17)}, {1, std::u16string(u"na ADD")}});
  }
  {
    auto t = Table::Open(Env::Default(), orders, OpenMode::kExclusive);
    t->AddField({"Opmerking", FieldType::kAlpha, 120});
    t->AddField({"Datum", FieldType::kDate, 0});
    t->AddField({"Bedrag", FieldType::kMoney, 0});
    for (int i = 0; i < 60; ++i)
      t->Insert({{0, 1000.5 + i * 11},
                 {11, std::u16string(u"caf\u00e9 ") + Utf8ToUtf16(std::to_string(i))},
                 {12, DateFromYmd(2013, 12, 31)},
                 {13, 12.5 * i}});
    t->DeleteWhere(4, Value(std::u16string(u"UPS")));
  }
  {
    auto t = Table::Open(Env::Default(), contacts, OpenMode::kExclusive);
    t->AddField({"Land", FieldType::kAlpha, 2});
    t->Insert({{0, std::u16string(u"Jansen")}, {4, std::u16string(u"NL")}});
  }
  std::string created = dir.File("NIEUW.DB");
  TableSpec spec;
  spec.fields = {{"Code", FieldType::kAlpha, 3},
                 {"Naam", FieldType::kAlpha, 40},
                 {"Actief", FieldType::kLogical, 0},
                 {"Aantal", FieldType::kLong, 0},
                 {"Klein", FieldType::kShort, 0}};
  spec.key_field_count = 1;
  std::vector<Row> rows;
  for (int i = 0; i < 700; ++i)
    rows.push_back({Utf8ToUtf16(std::to_string(100 + i)), std::u16string(u"Land \u00eb"),
                    i % 2 == 1, std::int32_t{-i * 1000}, std::int32_t{i}});
  CreateTable(Env::Default(), created, spec, rows);
  for (const auto& p : {orders, contacts, level35, created}) {
    SCOPED_TRACE(p);
    auto t = Table::Open(Env::Default(), p, OpenMode::kShared);
    int cp = t->info().code_page;
    t.reset();
    EXPECT_EQ(ViaPxlib(p, cp), ViaEngine(p));
  }
}

}  // namespace
}  // namespace pdx
