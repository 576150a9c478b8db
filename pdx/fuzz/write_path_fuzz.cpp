// Fuzz target for the write path: any bytes as a table, changed by adding a field, inserting a
// record and deleting records, each on a fresh copy. Each change must either fail with
// pdx::Error or, on a table that read whole, leave one that reads back whole with the records it
// should hold: never fewer than the table claimed before the change, less those it deleted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdx/error.h"
#include "pdx/fuzz/memory_env.h"
#include "pdx/table.h"

namespace {

const std::string kPath = "db/FUZZ.DB";

[[noreturn]] void Violation(const char* change, std::uint32_t before, std::size_t expected,
                            std::size_t after) {
  std::fprintf(stderr,
               "%s: the table claimed %u records; %zu expected after the change, %zu read back\n",
               change, before, expected, after);
  std::abort();
}

// Records that read back after a change; a table that cannot be read back whole is a violation.
std::size_t ReadBack(pdx_fuzz::MemoryEnv& env, const char* change) {
  try {
    auto table = pdx::Table::Open(env, kPath, pdx::OpenMode::kShared);
    std::size_t n = 0;
    pdx::Row row;
    for (auto cursor = table->Scan(); cursor->Next(row);) ++n;
    if (n != table->info().record_count) Violation(change, table->info().record_count, n, n);
    return n;
  } catch (const pdx::Error& e) {
    std::fprintf(stderr, "%s succeeded but the table no longer reads: %s\n", change, e.what());
    std::abort();
  }
}

// Whether the table reads whole as it is: a change need not make a damaged table readable, only
// lose nothing of one that is.
bool ReadsWhole(pdx_fuzz::MemoryEnv& env) {
  try {
    auto table = pdx::Table::Open(env, kPath, pdx::OpenMode::kShared);
    std::size_t n = 0;
    pdx::Row row;
    for (auto cursor = table->Scan(); cursor->Next(row);) ++n;
    return n == table->info().record_count;
  } catch (const pdx::Error&) {
    return false;
  }
}

enum class Change { kAddField, kInsert, kDelete };

void Try(const std::uint8_t* data, std::size_t size, Change change) {
  pdx_fuzz::MemoryEnv env;
  env.Put(kPath, data, size);
  const bool whole = ReadsWhole(env);
  std::uint32_t before = 0;
  std::size_t expected = 0;
  const char* name = "";
  try {
    auto table = pdx::Table::Open(env, kPath, pdx::OpenMode::kExclusive);
    before = table->info().record_count;
    switch (change) {
      case Change::kAddField:
        name = "ALTER ADD";
        table->AddField({"FUZZ_ADDED", pdx::FieldType::kAlpha, 12});
        expected = before;
        break;
      case Change::kInsert: {
        name = "INSERT";
        std::vector<std::pair<int, pdx::Value>> values;
        if (!table->info().fields.empty() && table->info().fields[0].type == pdx::FieldType::kAlpha)
          values.emplace_back(0, pdx::Value(std::u16string(u"ZZZ")));
        table->Insert(values);
        expected = std::size_t{before} + 1;
        break;
      }
      case Change::kDelete: {
        name = "DELETE";
        pdx::Value value;
        pdx::Row row;
        if (table->Scan()->Next(row) && !row.empty()) value = row[0];
        const std::size_t deleted = table->DeleteWhere(0, value);
        if (deleted > before) Violation(name, before, 0, deleted);
        expected = before - deleted;
        break;
      }
    }
  } catch (const pdx::Error&) {
    return;  // refused: nothing to check, the copy is thrown away
  }
  if (!whole) return;
  const std::size_t after = ReadBack(env, name);
  if (after != expected) Violation(name, before, expected, after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (Change change : {Change::kAddField, Change::kInsert, Change::kDelete})
    Try(data, size, change);
  return 0;
}
