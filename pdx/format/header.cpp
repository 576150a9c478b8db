/*
 * Reads, checks and writes the header at the start of a table or index file. Read loads the header
 * and hands it to Parse, which refuses inconsistent numbers so that later code can use them for
 * offsets and sizes. Parse also keeps the original bytes in raw, and Serialize draws on them to
 * preserve what the members do not describe. BlockSizeForRewrite picks a block size for a given
 * number of records within the limits of the file's version.
 */
#include "pdx/format/header.h"

#include <algorithm>
#include <cstring>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"

namespace pdx {
namespace {

[[noreturn]] void Corrupt(const std::string& path, const std::string& what) {
  throw Error(Error::Kind::kCorrupt, path + ": " + what);
}

// The codes have gaps, for example 0x07, 0x08 and 0x11 to 0x13, so a range check would not do.
// Parse calls this before it casts the byte to FieldType.
bool KnownFieldType(std::uint8_t t) {
  switch (t) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x09:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18:
      return true;
    default:
      return false;
  }
}

// Reads an ASCIIZ string at `pos`, never past `end`.
std::string ReadZ(const std::uint8_t* data, std::size_t pos, std::size_t end, std::size_t& next) {
  std::string s;
  while (pos < end && data[pos] != 0) s.push_back(static_cast<char>(data[pos++]));
  // Steps over the terminating NUL. If the string ran into `end` without one, the next position is
  // `end` itself.
  next = pos < end ? pos + 1 : end;
  return s;
}

}  // namespace

// A BCD field takes one byte for sign and decimals plus 16 bytes for 32 digits. Its size member
// holds the number of decimals and says nothing about the width.
int FieldWidth(const Field& f) {
  return f.type == FieldType::kBcd ? 17 : f.size;
}

// In tables from version 5 on, 0xFF00FF00 in the first field is a marker and the second field
// decides. In other cases a nonzero first field means encrypted.
bool TableHeader::Encrypted() const {
  if (file_version >= 5 && !IsIndexLayout() && encryption1 == 0xFF00FF00u) return encryption2 != 0;
  return encryption1 != 0;
}

// Reads four bytes first, since they hold the header's size, and compares that size with the file
// before allocating and reading the whole header. This way a damaged size gives a clear message
// instead of a short read.
TableHeader TableHeader::Read(RandomAccessFile& file, const std::string& path) {
  std::uint64_t size = file.Size();
  if (size < 0x58)
    Corrupt(path, "file too short for a Paradox header (" + std::to_string(size) + " bytes)");
  std::uint8_t fixed[4];
  if (file.Read(0, 4, fixed) != 4) Corrupt(path, "cannot read the header");
  std::size_t header_size = GetLe16(fixed + 2);
  if (header_size < 0x58)
    Corrupt(path, "header size " + std::to_string(header_size) + " is too small");
  if (header_size > size)
    Corrupt(path, "truncated: header of " + std::to_string(header_size) + " bytes in a file of " +
                      std::to_string(size));
  std::vector<std::uint8_t> buf(header_size);
  if (file.Read(0, header_size, buf.data()) != header_size) Corrupt(path, "cannot read the header");
  return Parse(buf.data(), buf.size(), size, path);
}

// Works in an order that keeps each read inside the buffer: the fixed part after the check for
// 0x58 bytes, then the counts, and then the variable part whose layout depends on those counts. An
// inconsistency throws kCorrupt with the path in the message.
TableHeader TableHeader::Parse(const std::uint8_t* d, std::size_t n, std::uint64_t file_size,
                               const std::string& path) {
  if (n < 0x58) Corrupt(path, "header too short");
  TableHeader h;
  h.record_size = GetLe16(d + 0x00);
  h.header_size = GetLe16(d + 0x02);
  if (d[0x04] > 8) Corrupt(path, "unknown file type " + std::to_string(d[0x04]));
  h.file_type = static_cast<FileType>(d[0x04]);
  h.block_kb = d[0x05];
  h.num_records = GetLe32(d + 0x06);
  h.used_blocks = GetLe16(d + 0x0A);
  h.file_blocks = GetLe16(d + 0x0C);
  h.first_block = GetLe16(d + 0x0E);
  h.last_block = GetLe16(d + 0x10);
  h.index_field_number = d[0x15];
  h.index_root = GetLe16(d + 0x1E);
  h.index_levels = d[0x20];
  // Read as signed, so a damaged high byte can give a negative count, which the range check below
  // refuses along with 0 and more than 255.
  int nf = static_cast<std::int16_t>(GetLe16(d + 0x21));
  h.key_fields = static_cast<std::int16_t>(GetLe16(d + 0x23));
  h.encryption1 = GetLe32(d + 0x25);
  h.sort_order = d[0x29];
  h.index_sync = d[0x2C];
  h.change_count = d[0x2D];
  h.family = d[0x2E];
  h.file_version = d[0x39];
  h.autoinc = GetLe32(d + 0x49);
  h.first_free = GetLe16(d + 0x4D);
  h.index_flags = d[0x55];

  if (h.file_version < 3 || h.file_version > 12)
    Corrupt(path, "unknown file version " + std::to_string(h.file_version));
  // The stated size must lie within the buffer because that many bytes are copied into raw at the
  // end.
  if (h.header_size > static_cast<int>(n)) Corrupt(path, "header shorter than its stated size");
  if (h.block_kb < 1 || h.block_kb > 32)
    Corrupt(path, "block size of " + std::to_string(h.block_kb) + " KB is not valid");
  if (nf < 1 || nf > 255) Corrupt(path, "field count " + std::to_string(nf) + " is not valid");
  // Six bytes of a block are not available to records, so a 2 KB block takes a record of at most
  // 2042 bytes.
  if (h.record_size < 1 || h.record_size > h.BlockSize() - 6)
    Corrupt(path, "record size " + std::to_string(h.record_size) + " does not fit a block of " +
                      std::to_string(h.BlockSize()) + " bytes");
  if (h.key_fields < 0 || h.key_fields > nf) Corrupt(path, "key field count out of range");

  // The variable part starts at 0x78 when the extra header is present and at 0x58 otherwise, so
  // the members of the extra header may be read only in the first case.
  std::size_t pos = h.HasExtraHeader() ? 0x78 : 0x58;
  const std::size_t end = n;
  if (pos > n) Corrupt(path, "header too short for its level");
  if (h.HasExtraHeader()) {
    h.encryption2 = GetLe32(d + 0x5C);
    h.hi_field_id = GetLe16(d + 0x64);
    h.code_page = GetLe16(d + 0x6A);
  }
  // Each field has two bytes here, type and size. Checking the whole array once covers the reads
  // in the loop.
  if (pos + 2 * nf > end) Corrupt(path, "header too short for " + std::to_string(nf) + " fields");
  int width = 0;
  for (int i = 0; i < nf; ++i) {
    Field f;
    std::uint8_t t = d[pos + 2 * i];
    if (!KnownFieldType(t))
      Corrupt(
          path, "field " + std::to_string(i + 1) + " has unknown type 0x" + [t] {
            char b[4];
            std::snprintf(b, sizeof b, "%02X", t);
            return std::string(b);
          }());
    f.type = static_cast<FieldType>(t);
    f.size = d[pos + 2 * i + 1];
    if (f.type != FieldType::kBcd && f.size == 0)
      Corrupt(path, "field " + std::to_string(i + 1) + " has size 0");
    int fixed = 0;
    switch (f.type) {
      case FieldType::kShort:
        fixed = 2;
        break;
      case FieldType::kLogical:
        fixed = 1;
        break;
      case FieldType::kDate:
      case FieldType::kLong:
      case FieldType::kTime:
      case FieldType::kAutoinc:
        fixed = 4;
        break;
      case FieldType::kMoney:
      case FieldType::kNumber:
      case FieldType::kTimestamp:
        fixed = 8;
        break;
      default:
        break;
    }
    // A wrong size for a fixed-size type would make decoding read beyond the field, since
    // DecodeField takes 4 or 8 bytes by type and not by size.
    if (fixed != 0 && f.size != fixed)
      Corrupt(path, "field " + std::to_string(i + 1) + " has size " + std::to_string(f.size) +
                        " where its type has " + std::to_string(fixed));
    bool blob = t >= 0x0C && t <= 0x10;
    if (blob && f.size < 10)
      Corrupt(path,
              "blob field " + std::to_string(i + 1) + " is narrower than its 10-byte descriptor");
    if (f.type == FieldType::kBcd && f.size > 32)
      Corrupt(path,
              "field " + std::to_string(i + 1) + " has " + std::to_string(f.size) + " decimals");
    width += FieldWidth(f);
    h.fields.push_back(f);
  }
  pos += 2 * nf;
  // The variable part continues with one 4-byte pointer and, outside index files, one more for
  // each field. Their contents are skipped here; Serialize copies them from raw.
  pos += 4;  // table name pointer
  if (!h.IsIndexLayout()) pos += 4 * nf;
  std::size_t tn = h.TableNameLength();
  if (pos + tn > end) Corrupt(path, "header too short for the table name");
  {
    std::size_t next = 0;
    // The table name occupies a slot of fixed length, so the position moves on by that length and
    // not by the string's end, which ReadZ returns in `next`.
    h.table_name = ReadZ(d, pos, pos + tn, next);
  }
  pos += tn;
  if (!h.IsIndexLayout()) {
    for (auto& f : h.fields) {
      if (pos >= end) Corrupt(path, "header too short for the field names");
      // Field names follow each other without padding, so here the position does move to the end
      // of each string.
      f.name = ReadZ(d, pos, end, pos);
    }
  }
  if (h.file_version == 4 && !h.IsIndexLayout()) {
    const std::size_t real = GetLe16(d + 0x51);
    // In version 4 the word at 0x51 tells where the used part of the header ends. Bytes between
    // the last field name and that point are kept so that Serialize can put them back.
    if (real > pos && real <= end) h.after_names.assign(d + pos, d + real);
  }
  if (h.HasFieldNumbers()) {
    // The offsets stored here count from 0x58, not from the start of the file. Serialize subtracts
    // the same base.
    std::size_t fn = 0x58 + static_cast<std::size_t>(GetLe16(d + 0x66));
    if (fn + 2 * nf > end) Corrupt(path, "field number array lies outside the header");
    for (int i = 0; i < nf; ++i)
      h.field_ids.push_back(static_cast<std::int16_t>(GetLe16(d + fn + 2 * i)));
    std::size_t so = 0x58 + static_cast<std::size_t>(GetLe16(d + 0x6E));
    if (so < end) h.sort_order_name = ReadZ(d, so, end, so);
    std::size_t in = GetLe16(d + 0x68);
    // An offset of 0 means that there is no index name.
    if (in != 0 && 0x58 + in < end) h.index_name = ReadZ(d, 0x58 + in, end, in);
  }
  bool is_db = h.file_type == FileType::kKeyedDb || h.file_type == FileType::kUnkeyedDb;
  // Table records consist of their fields and nothing else, so the sum must match exactly. Later
  // code can then find a field by adding up the widths before it.
  if (is_db && width != h.record_size)
    Corrupt(path, "record size " + std::to_string(h.record_size) +
                      " differs from the sum of the field sizes (" + std::to_string(width) + ")");
  if (!h.IsIndexLayout() && width > h.record_size)
    Corrupt(path, "fields of " + std::to_string(width) + " bytes do not fit records of " +
                      std::to_string(h.record_size));
  if (h.IsIndexLayout() && h.record_size <= 6)
    Corrupt(path, "index entries of " + std::to_string(h.record_size) + " bytes cannot hold a key");
  // An entry of a primary index is the key followed by 6 more bytes. A 4-byte key therefore needs
  // a record size of 10.
  if (h.file_type == FileType::kPrimaryIndex && width + 6 != h.record_size)
    Corrupt(path, "index entry size " + std::to_string(h.record_size) +
                      " differs from its key fields (" + std::to_string(width) + " + 6)");
  if (h.file_blocks < h.used_blocks) Corrupt(path, "more blocks in use than in the file");
  // The last block has to reach only its first 6 bytes, so a file whose final block is not written
  // out to full size is accepted.
  std::uint64_t min_size = h.file_blocks == 0 ? h.header_size : h.BlockOffset(h.file_blocks) + 6;
  if (file_size < min_size)
    Corrupt(path, "truncated: " + std::to_string(h.file_blocks) + " blocks need at least " +
                      std::to_string(min_size) + " bytes, the file has " +
                      std::to_string(file_size));
  // Zero passes for these three, since an empty table has no such blocks.
  if (h.first_block > h.file_blocks || h.last_block > h.file_blocks || h.first_free > h.file_blocks)
    Corrupt(path,
            "block number beyond the " + std::to_string(h.file_blocks) + " blocks of the file");
  // The 64-bit product cannot overflow. The check stops an inflated record count from being
  // believed by code that relies on it.
  std::uint64_t capacity = static_cast<std::uint64_t>(h.file_blocks) * h.RecordsPerBlock();
  if (is_db && h.num_records > capacity)
    Corrupt(path, std::to_string(h.num_records) + " records cannot fit in " +
                      std::to_string(h.file_blocks) + " blocks");
  // Serialize needs these bytes to recognise an unchanged layout and to carry over what the
  // members leave out.
  h.raw.assign(d, d + h.header_size);
  return h;
}

// Builds the variable part first, because its length decides the header size, then lays it over a
// copy of the old bytes and writes the members on top. It changes the object: header_size may be
// adjusted and raw is replaced, so read header_size after the call.
std::vector<std::uint8_t> TableHeader::Serialize() {
  const bool index = IsIndexLayout();
  const std::size_t var_start = HasExtraHeader() ? 0x78 : 0x58;
  const int nf = static_cast<int>(fields.size());

  std::vector<std::uint8_t> var;
  auto put = [&var](const void* p, std::size_t k) {
    auto* b = static_cast<const std::uint8_t*>(p);
    var.insert(var.end(), b, b + k);
  };
  for (const auto& f : fields) {
    var.push_back(static_cast<std::uint8_t>(f.type));
    var.push_back(static_cast<std::uint8_t>(f.size));
  }
  // The pointers that follow are the original engine's memory addresses: meaningless, but kept
  // as found so that an unchanged layout stays byte for byte the same.
  const std::size_t pointers = 4 + (index ? 0 : 4 * static_cast<std::size_t>(nf));
  // The old field count comes from raw, not from `fields`, as fields may have been added or
  // removed since parsing. A new header has an empty raw, which gives 0 and leaves the pointers
  // zeroed.
  const int old_nf = raw.size() >= 0x23 ? static_cast<std::int16_t>(GetLe16(raw.data() + 0x21)) : 0;
  const std::size_t old_at = var_start + 2 * static_cast<std::size_t>(std::max(old_nf, 0));
  const std::size_t old_pointers =
      old_nf > 0 ? 4 + (index ? 0 : 4 * static_cast<std::size_t>(old_nf)) : 0;
  for (std::size_t i = 0; i < pointers; ++i)
    var.push_back(i < old_pointers && old_at + i < raw.size() ? raw[old_at + i] : 0);
  std::size_t tn = TableNameLength();
  // The name is cut to one less than its slot, which leaves room for the terminating NUL.
  std::string name = table_name.substr(0, tn - 1);
  put(name.data(), name.size());
  // Bytes after the name's end are left from earlier names: kept while the name stays.
  const std::size_t old_name_at = old_at + old_pointers;
  // The comparison takes in the NUL as well; otherwise the name "ORD" would match an old "ORDERS".
  const bool same_name = old_nf > 0 && old_name_at + tn <= raw.size() &&
                         std::memcmp(raw.data() + old_name_at, name.c_str(), name.size() + 1) == 0;
  for (std::size_t i = name.size(); i < tn; ++i)
    var.push_back(same_name ? raw[old_name_at + i] : 0);
  std::size_t fn_offset = 0, so_offset = 0, in_offset = 0;
  if (!index) {
    for (const auto& f : fields) {
      put(f.name.data(), f.name.size());
      var.push_back(0);
    }
    if (file_version == 4) var.insert(var.end(), after_names.begin(), after_names.end());
  }
  if (HasFieldNumbers()) {
    // Offsets are noted while the parts are appended, as the position of each depends on the
    // length of those before it.
    fn_offset = var_start + var.size() - 0x58;
    for (int i = 0; i < nf; ++i) {
      std::uint8_t b[2];
      // Fields beyond the known ids are numbered by position, starting from 1.
      PutLe16(b, static_cast<std::uint32_t>(i < static_cast<int>(field_ids.size()) ? field_ids[i]
                                                                                   : i + 1));
      put(b, 2);
    }
    so_offset = var_start + var.size() - 0x58;
    put(sort_order_name.data(), sort_order_name.size());
    var.push_back(0);
    if (!index_name.empty()) {
      in_offset = var_start + var.size() - 0x58;
      put(index_name.data(), index_name.size());
      var.push_back(0);
    }
  }
  const std::size_t real = var_start + var.size();
  // Version 3 headers are exactly as long as their contents. Later ones grow in steps of 2048
  // bytes and do not shrink: contents of 0x801 bytes raise a header of 0x800 to 0x1000.
  if (file_version == 3) {
    header_size = static_cast<int>(real);
  } else if (static_cast<std::size_t>(header_size) < real) {
    header_size = static_cast<int>((real + 0x7FF) / 0x800 * 0x800);
  }
  std::vector<std::uint8_t> out(header_size, 0);
  // Starting from the old fixed part preserves the bytes that have no member; the assignments
  // further down replace the ones that do.
  std::copy_n(raw.begin(), std::min(raw.size(), var_start), out.begin());
  std::copy(var.begin(), var.end(), out.begin() + static_cast<std::ptrdiff_t>(var_start));
  if (old_nf == nf && same_name) {
    // An unchanged layout keeps whatever the rest of the header held.
    for (std::size_t i = real; i < out.size() && i < raw.size(); ++i) out[i] = raw[i];
  }

  // The members are written after the copies from raw, so current values win over old ones.
  std::uint8_t* d = out.data();
  PutLe16(d + 0x00, static_cast<std::uint32_t>(record_size));
  PutLe16(d + 0x02, static_cast<std::uint32_t>(header_size));
  d[0x04] = static_cast<std::uint8_t>(file_type);
  d[0x05] = static_cast<std::uint8_t>(block_kb);
  PutLe32(d + 0x06, num_records);
  PutLe16(d + 0x0A, static_cast<std::uint32_t>(used_blocks));
  PutLe16(d + 0x0C, static_cast<std::uint32_t>(file_blocks));
  PutLe16(d + 0x0E, static_cast<std::uint32_t>(first_block));
  PutLe16(d + 0x10, static_cast<std::uint32_t>(last_block));
  d[0x15] = static_cast<std::uint8_t>(index_field_number);
  PutLe16(d + 0x1E, static_cast<std::uint32_t>(index_root));
  d[0x20] = static_cast<std::uint8_t>(index_levels);
  PutLe16(d + 0x21, static_cast<std::uint32_t>(nf));
  PutLe16(d + 0x23, static_cast<std::uint32_t>(key_fields));
  PutLe32(d + 0x25, encryption1);
  d[0x29] = static_cast<std::uint8_t>(sort_order);
  d[0x2C] = index_sync;
  d[0x2D] = change_count;
  d[0x2E] = family;
  d[0x39] = static_cast<std::uint8_t>(file_version);
  PutLe16(d + 0x3A, static_cast<std::uint32_t>(file_blocks));
  PutLe32(d + 0x49, autoinc);
  PutLe16(d + 0x4D, static_cast<std::uint32_t>(first_free));
  // Marks the end of the used part, which Parse reads back for version 4.
  PutLe16(d + 0x51, file_version >= 4 ? static_cast<std::uint32_t>(real) : 0u);
  d[0x55] = static_cast<std::uint8_t>(index_flags);
  // Without the extra header these offsets lie in the variable part, which then starts at 0x58,
  // and writing them would overwrite the field types and names.
  if (HasExtraHeader()) {
    PutLe32(d + 0x5C, encryption2);
    PutLe16(d + 0x64, static_cast<std::uint32_t>(hi_field_id));
    PutLe16(d + 0x66, static_cast<std::uint32_t>(fn_offset));
    PutLe16(d + 0x68, static_cast<std::uint32_t>(in_offset));
    PutLe16(d + 0x6A, static_cast<std::uint32_t>(code_page));
    PutLe16(d + 0x6E, static_cast<std::uint32_t>(so_offset));
  }
  // The next call has to compare with what was just produced, not with the header as first read.
  raw = out;
  return out;
}

// Sizes are in KB and must stay in ascending order: BlockSizeForRewrite takes the first that fits
// and treats the last as the largest.
std::vector<int> BlockSizesOfLevel(int file_version) {
  if (file_version <= 9) return {1, 2, 3, 4};
  return {1, 2, 3, 4, 16, 32};
}

// Keeps the present block size if the records fit and otherwise takes the smallest larger one that
// works. It throws kUnsupported when none does, and leaves the header unchanged.
int BlockSizeForRewrite(const TableHeader& h, std::uint64_t records, const std::string& path) {
  auto fits = [&](int kb) {
    const int per_block = (kb * 1024 - 6) / h.record_size;
    if (per_block < 1) return false;
    // Block numbers are stored in 16 bits, which caps a file at 65535 blocks. The division rounds
    // up: 2 KB blocks hold 20 records of 100 bytes, so 41 records need (41 + 19) / 20 = 3 blocks.
    return (records + per_block - 1) / per_block <= 0xFFFF;
  };
  if (fits(h.block_kb)) return h.block_kb;
  const std::vector<int> sizes = BlockSizesOfLevel(h.file_version);
  for (int kb : sizes)
    if (kb > h.block_kb && fits(kb)) return kb;
  // The present size may be larger than those listed for the version, so it takes part in the
  // maximum.
  const int largest = std::max(sizes.back(), h.block_kb);
  const std::string level = h.file_version <= 3    ? "3.0"
                            : h.file_version == 4  ? "3.5"
                            : h.file_version <= 9  ? "4"
                            : h.file_version <= 11 ? "5"
                                                   : "7";
  // Separates two causes for the message: here not even one record fits a block, while below the
  // number of records is the problem.
  if ((largest * 1024 - 6) / h.record_size < 1)
    throw Error(Error::Kind::kUnsupported, path + ": records of " + std::to_string(h.record_size) +
                                               " bytes do not fit the largest block of a level " +
                                               level + " table (" + std::to_string(largest) +
                                               " KB)");
  throw Error(Error::Kind::kUnsupported,
              path + ": " + std::to_string(records) + " records of " +
                  std::to_string(h.record_size) + " bytes need more than 65535 blocks even of " +
                  std::to_string(largest) + " KB, the largest block a level " + level +
                  " table can have");
}

}  // namespace pdx
