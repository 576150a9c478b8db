// What the engine reads, in a form the export tests compare every format against. It shares no
// code with the writers: doubles as hexadecimal floats, dates as day numbers, times as
// milliseconds, text with every code unit outside printable ASCII escaped.
//
//   export_dump TABLE.DB        one JSON line for the table, then one per record; exit 3 (and
//                               {"error": ...}) where the engine refuses the table
//   export_dump --fixtures DIR  writes the test tables the samples lack
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "pdx/format/value.h"
#include "pdx/table.h"

namespace {

std::string JsonText(std::u16string_view s) {
  std::string out = "\"";
  char buf[8];
  for (const char16_t c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

std::string Ascii(const std::string& s) {
  return JsonText(std::u16string(s.begin(), s.end()));
}

std::string Utf8Name(const std::string& utf8) {
  // Field names come as UTF-8; the test compares them as Unicode.
  std::u16string wide;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = c;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) cp = c & (0x3F >> more);
    for (int k = 1; k <= more && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(more) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide += static_cast<char16_t>(0xD800 + (cp >> 10));
      wide += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      wide += static_cast<char16_t>(cp);
    }
  }
  return JsonText(wide);
}

std::string HexFloat(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return std::string("\"") + buf + "\"";
}

std::string Dump(const pdx::Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const std::u16string& s) const { return "[\"s\"," + JsonText(s) + "]"; }
    std::string operator()(std::int32_t i) const { return "[\"i\"," + std::to_string(i) + "]"; }
    std::string operator()(double d) const { return "[\"d\"," + HexFloat(d) + "]"; }
    std::string operator()(bool b) const {
      return std::string("[\"b\",") + (b ? "true]" : "false]");
    }
    std::string operator()(pdx::Date d) const {
      return "[\"date\"," + std::to_string(d.days) + "]";
    }
    std::string operator()(pdx::Time t) const { return "[\"time\"," + std::to_string(t.ms) + "]"; }
    std::string operator()(pdx::Timestamp t) const { return "[\"ts\"," + HexFloat(t.ms) + "]"; }
    std::string operator()(const pdx::Bcd& b) const { return "[\"bcd\"," + Ascii(b.text) + "]"; }
    std::string operator()(const pdx::Bytes& b) const {
      std::string hex;
      char buf[4];
      for (auto c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
      }
      return "[\"x\",\"" + hex + "\"]";
    }
  };
  return std::visit(Visitor{}, v);
}

int DumpTable(const std::string& path) {
  std::string out;
  try {
    auto table = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kShared);
    const auto& info = table->info();
    auto cursor = table->Scan();
    const auto damage = table->FindDamage();
    if (!damage.empty()) throw std::runtime_error("damaged: " + damage.front());
    int secondary = 0;
    for (const auto& index : table->Indexes()) secondary += index.primary ? 0 : 1;
    out = "{\"fields\":[";
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      const auto& f = info.fields[i];
      out += (i ? ",[" : "[") + Utf8Name(f.name) + ",\"" + pdx::FieldTypeName(f.type) + "\"," +
             std::to_string(f.size) + "]";
    }
    out += "],\"keys\":" + std::to_string(info.key_field_count) +
           ",\"indexes\":" + std::to_string(secondary) +
           ",\"records\":" + std::to_string(info.record_count) + "}\n";
    pdx::Row row;
    while (cursor->Next(row)) {
      out += '[';
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + Dump(row[i]);
      out += "]\n";
    }
  } catch (const std::exception& e) {
    std::printf("{\"error\":%s}\n", Ascii(e.what()).c_str());
    return 3;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// What the samples lack: every awkward text and number in one table, a second code page, and a
// table whose code page the engine has no table for.
void MakeFixtures(const std::string& dir) {
  using pdx::FieldType;
  pdx::Env& env = pdx::Env::Default();
  pdx::TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4},          {"Naam, \"bijnaam\"", FieldType::kAlpha, 40},
                 {"Notitie", FieldType::kMemo, 11},    {"Bedrag", FieldType::kMoney, 8},
                 {"Getal", FieldType::kNumber, 8},     {"Klein", FieldType::kShort, 2},
                 {"Dag", FieldType::kDate, 4},         {"Tijd", FieldType::kTime, 4},
                 {"Moment", FieldType::kTimestamp, 8}, {"Ja", FieldType::kLogical, 1},
                 {"Exact", FieldType::kBcd, 4},        {"Ruw", FieldType::kBytes, 6},
                 {"Blob", FieldType::kBlob, 11}};
  spec.key_field_count = 1;
  using pdx::Row;
  using B = pdx::Bytes;
  std::vector<Row> rows;
  rows.push_back({std::int32_t{1}, std::u16string(u"komma, \"quote\" en ''"),
                  std::u16string(u"regel 1\r\nregel 2\nregel 3\r\"einde\", klaar"), 0.1 + 0.2,
                  1e-300, std::int32_t{-32767}, pdx::DateFromYmd(1, 1, 1), pdx::Time{86399999},
                  pdx::Timestamp{(pdx::DateFromYmd(2013, 12, 31).days * 86400000.0) + 86399999},
                  true, pdx::Bcd{"-12345678901234567890.1234"}, B{0, 1, 0, 0xFF},
                  B{0, 'M', 'Z', 0, 0xFE}});
  rows.push_back({std::int32_t{2}, std::u16string(u"één € ß"), std::u16string(), -0.0,
                  1.7976931348623157e308, std::int32_t{0}, pdx::DateFromYmd(9999, 12, 31),
                  pdx::Time{0}, pdx::Timestamp{pdx::DateFromYmd(1, 1, 1).days * 86400000.0 + 1},
                  false, pdx::Bcd{"0.0001"}, B{}, B{}});
  rows.push_back({std::int32_t{3}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
  rows.push_back({std::int32_t{4}, std::u16string(u" spaties "), std::u16string(u"\t"), 1234567.89,
                  4.9406564584124654e-324, std::int32_t{32767}, pdx::DateFromYmd(2000, 2, 29),
                  pdx::Time{45296789}, pdx::Timestamp{63400000000123.0}, true,
                  pdx::Bcd{"99999999999999999999.9999"}, B{'a'}, B(70000, 0x5A)});
  pdx::CreateTable(env, dir + "/Tricky.DB", spec, rows);
  pdx::Table::Open(env, dir + "/Tricky.DB", pdx::OpenMode::kExclusive)
      ->CreateSecondaryIndex({"Op naam", {"Naam, \"bijnaam\"", "Dag"}, false, true, false});

  pdx::TableSpec cyr;
  cyr.fields = {{"Слово", FieldType::kAlpha, 20}, {"Tekst", FieldType::kMemo, 11}};
  cyr.code_page = 866;
  cyr.sort_order_name = "ascii";
  pdx::CreateTable(
      env, dir + "/Cyrillic.DB", cyr,
      {{std::u16string(u"Привет"), std::u16string(u"Длинный текст, \"с кавычками\"\n")},
       {std::u16string(u"ёЁ"), {}}});

  // Text only the code page 1252 can give, in a table that says it is in code page 936.
  pdx::TableSpec odd;
  odd.fields = {{"Naam", FieldType::kAlpha, 10}};
  pdx::CreateTable(env, dir + "/Unknown.DB", odd,
                   {{std::u16string(u"plain")}, {std::u16string(u"café")}});
  std::fstream f(dir + "/Unknown.DB", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(0x6A);
  const char cp936[2] = {static_cast<char>(936 & 0xFF), static_cast<char>(936 >> 8)};
  f.write(cp936, 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--fixtures") == 0) {
    try {
      MakeFixtures(argv[2]);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "export_dump: %s\n", e.what());
      return 1;
    }
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_dump TABLE.DB | --fixtures DIR\n");
    return 2;
  }
  return DumpTable(argv[1]);
}
