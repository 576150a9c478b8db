// pdxinfo: shows a Paradox table's structure and, with --records, its records.
#include "tools/pdxinfo/pdxinfo.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "pdx/error.h"
#include "pdx/format/value.h"
#include "pdx/index/secondary_check.h"
#include "pdx/index/secondary_indexes.h"
#include "pdx/table.h"

namespace {

// Maps ranges of the file version to a level: 5 to 9 give "4", 10 and 11 give "5", and 12 upwards
// "7".
const char* Level(int version) {
  if (version <= 3) return "3.0";
  if (version == 4) return "3.5";
  if (version <= 9) return "4";
  if (version <= 11) return "5";
  return "7";
}

// Records print one a line; a field's own line breaks and separators would break that.
std::string OneLine(std::string s) {
  // The backslash is doubled too, so that an escaped line break cannot be confused with a
  // backslash and an "n" that stood in the value.
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '|')
      out += "\\|";
    else
      out += c;
  }
  return out;
}

// Returns 2 so that a caller can return it directly; --help ignores that and returns 0.
int Usage() {
  std::fprintf(stderr, "usage: pdxinfo [--records] TABLE.DB\n       pdxinfo --check TABLE.DB\n");
  return 2;
}

}  // namespace

// Returns 0 when all went well, 1 for an error or a failed --check, and 2 for a wrong command
// line. Warnings and errors go to standard error, the listing to standard output.
int RunPdxinfo(const std::vector<std::string>& args) {
  bool records = false;
  bool check = false;
  std::string path;
  for (const std::string& a : args) {
    if (a == "--records") {
      records = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (path.empty()) {
      path = a;
    } else {
      return Usage();
    }
  }
  // Also catches an empty argument, which leaves the path empty.
  if (path.empty()) return Usage();
  try {
    auto table = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kShared);
    const pdx::TableInfo& info = table->info();
    // A damaged table still shows what can be read; no change would be made to it.
    const std::vector<std::string> damage = table->FindDamage();
    for (const auto& d : damage) std::fprintf(stderr, "pdxinfo: warning: %s\n", d.c_str());
    if (!damage.empty())
      std::fprintf(stderr,
                   "pdxinfo: warning: the table cannot be read whole and is refused for changes; "
                   "what follows is what could be read\n");
    // --check returns from here, so with both options given no structure or records are printed.
    if (check) {
      // Every index against the table's data; non-zero when one disagrees.
      bool all_ok = damage.empty();
      if (!all_ok) std::printf("table: DAMAGED\n");
      for (const auto& c : pdx::CheckIndexes(pdx::Env::Default(), info.path)) {
        // Once false it stays false, but the loop goes on, so that every index gets its line.
        all_ok = all_ok && c.ok;
        std::printf("%s: %s\n", c.index.c_str(), c.ok ? "ok" : "DISAGREES");
        for (const auto& note : c.notes) std::printf("  %s\n", note.c_str());
      }
      std::printf("%s\n",
                  all_ok ? "every index agrees with the data" : "an index disagrees with the data");
      return all_ok ? 0 : 1;
    }
    std::printf("table: %s\n", info.path.c_str());
    std::printf("name in header: %s\n", info.table_name.c_str());
    std::printf("level: %s (file version %d)\n", Level(info.file_version), info.file_version);
    std::printf("block size: %d\n", info.block_size);
    std::printf("code page: %d\n", info.code_page);
    std::printf("sort order: %s (0x%02X)\n",
                info.sort_order_name.empty() ? "-" : info.sort_order_name.c_str(), info.sort_order);
    std::printf("encrypted: %s\n", info.encrypted ? "yes" : "no");
    std::printf("autoincrement: %u\n", info.autoinc);
    std::printf("fields: %zu\n", info.fields.size());
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      const auto& f = info.fields[i];
      std::printf("  %zu. %s %s", i + 1, f.name.c_str(), pdx::FieldTypeName(f.type));
      // For a BCD field the size is shown as its number of decimals, for the others as a plain
      // size.
      if (f.type == pdx::FieldType::kBcd) {
        std::printf("(%d decimals)", f.size);
      } else {
        std::printf("(%d)", f.size);
      }
      // The list of ids may be shorter than the list of fields, so it is checked before it is
      // indexed.
      if (i < info.field_ids.size()) std::printf(" id %d", info.field_ids[i]);
      // The key is made of the leading fields: a count of 2 marks fields 1 and 2.
      if (static_cast<int>(i) < info.key_field_count) std::printf(" key");
      std::printf("\n");
    }
    std::printf("key fields: %d\n", info.key_field_count);
    auto indexes = table->Indexes();
    std::printf("indexes: %zu\n", indexes.size());
    for (const auto& ix : indexes) {
      std::printf("  %s", ix.primary ? "primary" : ix.name.c_str());
      std::printf(" (");
      for (std::size_t k = 0; k < ix.fields.size(); ++k)
        std::printf("%s%s", k ? ", " : "", ix.fields[k].c_str());
      std::printf(")");
      // Uniqueness is printed for secondary indexes only; the primary index is left without the
      // word.
      if (!ix.primary && ix.unique) std::printf(" unique");
      if (ix.descending) std::printf(" descending");
      if (ix.case_insensitive) std::printf(" case-insensitive");
      if (!ix.maintained) std::printf(" not maintained");
      std::printf("\n");
    }
    // Listed apart from the indexes above, as files that are ignored.
    for (const auto& stray : pdx::StraySecondaryIndexes(pdx::Env::Default(), info.path))
      std::printf("ignored: %s\n", stray.c_str());
    std::printf("records: %u\n", info.record_count);
    if (records) {
      auto cursor = table->Scan();
      pdx::Row row;
      // Reads and prints one record at a time, reusing the row, so the listing is not gathered in
      // memory first.
      while (cursor->Next(row)) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (i) line += " | ";
          // A '|' inside a value comes out as "\|", so a bare one in the line is a separator: the
          // values "a|b" and "c" print as "a\|b | c".
          line += OneLine(pdx::ValueToText(row[i]));
        }
        std::printf("%s\n", line.c_str());
      }
    }
    return 0;
  } catch (const std::exception& e) {
    // Lines already printed come out before the message when both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "pdxinfo: %s\n", e.what());
    return 1;
  }
}
