// Fuzz target: a damaged table family given to the repair's scanner (a dry run in memory). The
// repair must answer with pdx::Error or an account that adds up and finds no more records than
// the file has room for in bytes that are not zeros.
//
// The input is a .DB alone, or a family: "PDXFAM" followed by files, each a byte giving the
// length of its extension, the extension, four bytes (little endian) giving the
// length of its bytes, and the bytes. A file cut short keeps what is there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/header.h"
#include "pdx/fuzz/memory_env.h"
#include "pdx/storage/memory_file.h"
#include "tools/pdxrepair/repair.h"

namespace {

constexpr char kMagic[] = "PDXFAM";
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
const std::string kDb = "fz/T.DB";

void Fail(const char* what) {
  std::fprintf(stderr, "repair_scan_fuzz: %s\n", what);
  std::abort();
}

// Put the input's files into `env`; returns false when it holds no .DB.
bool Unpack(pdx_fuzz::MemoryEnv& env, const std::uint8_t* data, std::size_t size) {
  if (size < kMagicSize || std::memcmp(data, kMagic, kMagicSize) != 0) {
    env.Put(kDb, data, size);
    return true;
  }
  bool db = false;
  std::size_t at = kMagicSize;
  while (at < size) {
    const std::size_t ext_size = data[at++];
    if (ext_size == 0 || ext_size > 3 || at + ext_size + 4 > size) break;
    std::string ext(reinterpret_cast<const char*>(data + at), ext_size);
    at += ext_size;
    const std::size_t n = std::min<std::size_t>(pdx::GetLe32(data + at), size - at - 4);
    at += 4;
    for (char c : ext)
      if (!std::isalnum(static_cast<unsigned char>(c))) return db;
    env.Put("fz/T." + ext, data + at, n);
    db = db || ext == "DB";
    at += n;
  }
  return db;
}

// Records the .DB has room for outside its header, in slots that are not all zeros.
std::uint64_t NonZeroSlots(pdx_fuzz::MemoryEnv& env) {
  auto file = env.OpenForRead(kDb);
  pdx::TableHeader h;
  try {
    h = pdx::TableHeader::Read(*file, kDb);
  } catch (const pdx::Error&) {
    // The repair read the layout from a header with its counts set aside; any slot may count.
    return file->Size();
  }
  const std::uint64_t size = file->Size();
  const std::size_t rs = static_cast<std::size_t>(h.record_size);
  std::uint64_t slots = 0;
  std::string block(static_cast<std::size_t>(h.BlockSize()), '\0');
  for (int n = 1; h.BlockOffset(n) < size && n <= 65535; ++n) {
    const std::size_t got =
        file->Read(h.BlockOffset(n), block.size(), reinterpret_cast<std::uint8_t*>(block.data()));
    for (std::size_t at = 6; at + rs <= got; at += rs)
      if (block.find_first_not_of('\0', at) < at + rs) ++slots;
  }
  return slots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pdx_fuzz::MemoryEnv env;
  if (!Unpack(env, data, size)) return 0;
  pdx::RepairOptions options;
  options.dry_run = true;
  pdx::RepairReport report;
  try {
    report = pdx::Repair(env, kDb, options);
  } catch (const pdx::Error&) {
    return 0;
  }
  if (report.changed) Fail("a dry run changed the table");
  if (report.records_found + report.records_lost != report.records_expected)
    Fail("found + lost is not the records expected");
  if (report.outcome == pdx::RepairReport::Outcome::kWhole) {
    if (report.records_found != 0 || !report.damage.empty()) Fail("a whole table with findings");
    return 0;
  }
  if (report.damage.empty()) Fail("repaired without damage found");
  if (report.records_found + report.duplicates_dropped.size() > NonZeroSlots(env))
    Fail("more records found than the file holds");
  return 0;
}
