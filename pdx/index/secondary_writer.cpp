#include "pdx/index/secondary_writer.h"

#include <algorithm>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/index/primary_index.h"

namespace pdx {
namespace {

std::uint8_t IndexFlags(const SecondaryDefinition& d) {
  int flags = 0;
  if (d.case_insensitive) flags |= kIndexCaseInsensitiveFlag;
  if (std::any_of(d.descending.begin(), d.descending.end(), [](bool x) { return x; })) {
    flags |= kIndexDescendingFlag;
  }
  if (d.unique) flags |= kIndexUniqueFlag;
  return static_cast<std::uint8_t>(flags);
}

void WriteFile(Env& env, const std::string& path, const std::vector<std::uint8_t>& header,
               const std::vector<std::vector<std::uint8_t>>& blocks) {
  auto file = env.Create(path);
  file->Append(header.data(), header.size());
  for (const auto& block : blocks) file->Append(block.data(), block.size());
  file->Sync();
  file->Close();
}

}  // namespace

void WriteSecondaryFiles(Env& env, const SecondaryWriteInput& in, const std::string& x_path,
                         const std::string& y_path) {
  const TableHeader& db = *in.db;
  const SecondaryDefinition& def = *in.definition;
  const SecondaryLayout& layout = in.builder->layout();
  const SecondaryIndexBuilder::Blocks data = in.builder->LayOut(db.BlockSize());
  const int block_count = static_cast<int>(data.blocks.size());

  // .X: a table header copied from the table (or the index's own previous header), data blocks
  // filled full.
  TableHeader x;
  x.raw = in.previous_x ? in.previous_x->raw : db.raw;
  x.raw.resize(std::max<std::size_t>(x.raw.size(), 0x78), 0);
  x.raw[0x14] = 0;  // nothing for a rebuild to do
  x.raw[0x2A] = 0;
  x.raw[0x4F] = 0;
  x.raw[0x6C] = 1;  // 01 01 in every index header seen
  x.raw[0x6D] = 1;
  PutLe16(x.raw.data() + 0x70, 0);
  x.record_size = layout.record_size;
  x.header_size = 0x800;
  x.file_type = def.named ? (def.maintained ? FileType::kMaintainedXG : FileType::kSecondaryXG)
                          : (def.maintained ? FileType::kMaintainedX : FileType::kSecondaryX);
  x.block_kb = db.block_kb;
  x.num_records = static_cast<std::uint32_t>(in.builder->size());
  x.used_blocks = block_count;
  x.file_blocks = block_count;
  x.first_block = block_count > 0 ? 1 : 0;
  x.last_block = block_count;
  x.index_field_number = def.fields.front() + 1;
  x.index_root = 0;
  x.index_levels = 0;
  x.key_fields = layout.key_part_count;
  x.encryption1 = db.encryption1;
  x.encryption2 = 0;
  x.sort_order = db.sort_order;
  x.index_sync = 0xFF;
  x.change_count = static_cast<std::uint8_t>(in.previous_x ? in.previous_x->change_count + 1 : 1);
  x.family = db.family;
  x.file_version = db.file_version;
  x.autoinc = db.autoinc;
  x.first_free = 0;
  x.index_flags = IndexFlags(def);
  x.code_page = db.code_page;
  int highest = 0;
  x.field_ids.clear();
  for (std::uint16_t n : layout.field_numbers) {
    highest = std::max(highest, n & 0x7FFF);
    x.field_ids.push_back(static_cast<std::int16_t>(n));
  }
  x.hi_field_id = highest + 1;
  x.fields = layout.fields;
  x.table_name = in.x_name;
  x.sort_order_name = db.sort_order_name;
  x.index_name = def.named ? def.name : std::string();
  std::vector<std::uint8_t> x_bytes = x.Serialize();
  // The table's change count when the index was last brought up to date (see FORMAT.md).
  x_bytes[0x2F] = db.change_count;

  // .Y: a primary-index-style tree over the X blocks, its sync byte following the .X's change
  // count as a .PX follows its table.
  TableHeader y;
  if (in.previous_y) {
    y = *in.previous_y;
  } else {
    y.raw.assign(0x58, 0);
    y.raw[0x49] = 0x02;  // as in most engine-written .Y files; meaning unknown
    y.header_size = 0x800;
    y.block_kb = 2;
  }
  y.raw[0x14] = 0;
  y.raw[0x2A] = 0;
  y.raw[0x4F] = 0;
  y.file_type = def.named ? FileType::kSecondaryYG : FileType::kSecondaryY;
  y.file_version = db.file_version;
  y.sort_order = db.sort_order;
  y.index_sync = x.change_count;
  y.change_count = 0;
  y.family = 0;
  y.encryption1 = 0;
  y.index_flags = 0;
  y.table_name = in.y_name;
  y.fields.assign(layout.fields.begin(), layout.fields.begin() + layout.key_part_count);

  WriteFile(env, x_path, x_bytes, data.blocks);
  auto y_file = env.Create(y_path);
  WriteIndexFile(*y_file, std::move(y), data.level1);
  y_file->Sync();
  y_file->Close();
}

}  // namespace pdx
