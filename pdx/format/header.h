#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/format/types.h"
#include "pdx/storage/env.h"

namespace pdx {

// File types of header byte 0x04.
enum class FileType : std::uint8_t {
  kKeyedDb = 0,
  kPrimaryIndex = 1,
  kUnkeyedDb = 2,
  kSecondaryX = 3,
  kSecondaryY = 4,
  kMaintainedX = 5,
  kSecondaryXG = 6,
  kSecondaryYG = 7,
  kMaintainedXG = 8,
};

// Record width of a field: the header's size byte, except BCD (17 bytes, size = decimals).
int FieldWidth(const Field& f);

// The header shared by every Paradox file (.DB, .PX, .Xnn, .Ynn, .XGn, .YGn). `raw` keeps the
// bytes as read so that the ones the engine does not interpret are written back unchanged.
struct TableHeader {
  std::vector<std::uint8_t> raw;

  int record_size = 0;
  int header_size = 0;
  FileType file_type = FileType::kUnkeyedDb;
  int block_kb = 0;
  std::uint32_t num_records = 0;
  int used_blocks = 0;
  int file_blocks = 0;
  int first_block = 0;
  int last_block = 0;
  int index_field_number = 0;  // 0x15, X/XG
  int index_root = 0;          // PX/Y
  int index_levels = 0;        // PX/Y
  int key_fields = 0;          // 0x23
  std::uint32_t encryption1 = 0;
  std::uint32_t encryption2 = 0;
  int sort_order = 0;
  std::uint8_t index_sync = 0;    // 0x2C
  std::uint8_t change_count = 0;  // 0x2D
  std::uint8_t family = 0;        // 0x2E
  int file_version = 0;           // 0x39
  std::uint32_t autoinc = 0;
  int first_free = 0;
  int index_flags = 0;  // 0x55
  int code_page = 0;    // 0 when the header has none
  int hi_field_id = 0;

  std::vector<Field> fields;
  std::vector<int> field_ids;  // empty in files that have none
  std::string table_name;
  std::string sort_order_name;
  std::string index_name;  // XGn only
  // Level 3.5 .DB: the bytes between the field names and the real header end (0x51); six zero
  // bytes in every sample. They follow the names wherever these end.
  std::vector<std::uint8_t> after_names;

  bool IsIndexLayout() const {  // PX and Y files have no extra header and no field names
    return file_type == FileType::kPrimaryIndex || file_type == FileType::kSecondaryY ||
           file_type == FileType::kSecondaryYG;
  }
  bool HasExtraHeader() const { return file_version >= 5 && !IsIndexLayout(); }
  bool HasFieldNumbers() const { return file_version >= 5 && !IsIndexLayout(); }
  int TableNameLength() const { return file_version >= 12 ? 261 : 79; }
  int BlockSize() const { return block_kb * 1024; }
  bool Encrypted() const;
  std::uint64_t BlockOffset(int block) const {
    return static_cast<std::uint64_t>(header_size) +
           static_cast<std::uint64_t>(block - 1) * static_cast<std::uint64_t>(BlockSize());
  }
  int RecordsPerBlock() const { return record_size > 0 ? (BlockSize() - 6) / record_size : 0; }

  // Reads and checks the header of `file`; errors name `path`.
  static TableHeader Read(RandomAccessFile& file, const std::string& path);
  static TableHeader Parse(const std::uint8_t* data, std::size_t n, std::uint64_t file_size,
                           const std::string& path);
  // The header as `header_size` bytes. When the fields changed, the variable part is laid out
  // anew and header_size grows if it must.
  std::vector<std::uint8_t> Serialize();
};

// The block sizes (KB) a table of `file_version` may have, smallest first: 1-4 KB up to level 4
// (their 256 MB limit is 65 535 blocks of 4 KB), 16 and 32 KB too from level 5 on.
std::vector<int> BlockSizesOfLevel(int file_version);

// The block size (KB) for rewriting `h`'s table with `records` records of `h.record_size`
// bytes: the current one when it serves, else the smallest larger one of the level that holds a
// record and keeps the table within 65 535 blocks. Throws kUnsupported naming `path` when none
// does.
int BlockSizeForRewrite(const TableHeader& h, std::uint64_t records, const std::string& path);

}  // namespace pdx
