/*
 * Writes a secondary index as two files from records that already come in index order. MakeHeaders
 * settles both headers and the block count from the record count alone, before a record is read.
 * One pass of ForEach then feeds XBlockWriter, which packs the records into chained .X blocks and
 * keeps one entry per block. Those entries exist in full only after the last block, so the .Y tree
 * is written after the .X is finished and closed. The two headers are tied by the .X's new change
 * count, which the .Y repeats as its sync byte.
 */
#include "pdx/index/secondary_writer.h"

#include <algorithm>
#include <cstring>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/index/primary_index.h"

namespace pdx {
namespace {

// One descending field is enough to set the descending flag for the whole index, so {false, true}
// sets it.
std::uint8_t IndexFlags(const SecondaryDefinition& d) {
  int flags = 0;
  if (d.case_insensitive) flags |= kIndexCaseInsensitiveFlag;
  if (std::any_of(d.descending.begin(), d.descending.end(), [](bool x) { return x; })) {
    flags |= kIndexDescendingFlag;
  }
  if (d.unique) flags |= kIndexUniqueFlag;
  return static_cast<std::uint8_t>(flags);
}

// The X data blocks, filled full in index order and chained 1, 2, 3..., as the engine fills
// blocks it builds; returns the level-1 entries of the Y tree that point at them.
class XBlockWriter {
 public:
  // `blocks` must be known up front, because the last block's link to the next has to be 0 when it
  // is written. At least one record must fit beside the 6-byte block header; MakeHeaders refuses
  // the index otherwise.
  XBlockWriter(WritableFile& out, int block_size, int record_size, int key_size, int blocks)
      : out_(out),
        record_size_(record_size),
        key_size_(key_size),
        per_block_((block_size - 6) / record_size),
        blocks_(blocks),
        block_(static_cast<std::size_t>(block_size)) {}

  void Add(const std::uint8_t* record) {
    if (in_block_ == 0) {
      // The buffer is reused for every block, so without this the tail of a part-filled last block
      // would hold records of the block before.
      std::fill(block_.begin(), block_.end(), 0);
      IndexEntry entry;
      // The key is the leading `key_size_` bytes of the block's first record; the entry's count
      // stays open until Flush knows it.
      entry.key.assign(record, record + key_size_);
      entry.block = static_cast<int>(level1_.size()) + 1;
      level1_.push_back(std::move(entry));
    }
    std::memcpy(block_.data() + 6 + static_cast<std::size_t>(in_block_) * record_size_, record,
                static_cast<std::size_t>(record_size_));
    if (++in_block_ == per_block_) Flush();
  }

  // Ends the file with the part-filled block and the bytes still pending. Call it once, after the
  // last Add, as it moves the entries out. With no records it appends nothing and returns no
  // entries, which matches a block count of 0.
  std::vector<IndexEntry> Finish() {
    if (in_block_ > 0) Flush();
    if (!pending_.empty()) out_.Append(pending_.data(), pending_.size());
    if (static_cast<int>(level1_.size()) != blocks_)
      throw Error(Error::Kind::kCorrupt,
                  "an index rebuild wrote another number of records "
                  "than it counted");
    return std::move(level1_);
  }

 private:
  void Flush() {
    // Add has already entered the current block in `level1_`, so its size is this block's number.
    // Of three blocks, the first gets next 2 and previous 0, the last next 0 and previous 2.
    const std::uint32_t number = static_cast<std::uint32_t>(level1_.size());
    PutLe16(block_.data(), static_cast<int>(number) < blocks_ ? number + 1 : 0);
    PutLe16(block_.data() + 2, number > 1 ? number - 1 : 0);
    // Holds the offset of the last record, not a count: 5 records of 20 bytes give 80.
    PutLe16(block_.data() + 4, static_cast<std::uint32_t>((in_block_ - 1) * record_size_));
    level1_.back().count = in_block_;
    // Few large writes rather than one per block.
    pending_.insert(pending_.end(), block_.begin(), block_.end());
    if (pending_.size() >= (1u << 20)) {
      out_.Append(pending_.data(), pending_.size());
      // On its way to the disk while the rest is made: the sync at the end waits less.
      unsynced_ += pending_.size();
      if (unsynced_ >= (4u << 20)) {
        out_.StartWriteback();
        unsynced_ = 0;
      }
      pending_.clear();
    }
    in_block_ = 0;
  }

  WritableFile& out_;
  int record_size_;
  int key_size_;
  int per_block_;
  int blocks_;
  std::vector<std::uint8_t> block_;
  // Whole finished blocks not yet appended to `out_`; Finish must write what is left here.
  std::vector<std::uint8_t> pending_;
  std::size_t unsynced_ = 0;
  // 0 means that no block is open and the next Add starts one.
  int in_block_ = 0;
  std::vector<IndexEntry> level1_;
};

// The headers of both files, and the .X's data blocks.
struct SecondaryHeaders {
  // Already serialized, while `y` stays a header that WriteIndexFile takes along with the entries.
  std::vector<std::uint8_t> x;
  TableHeader y;
  int blocks = 0;
};

// Appends nothing, so a refusal here comes before any byte of the .X.
SecondaryHeaders MakeHeaders(const SecondaryWriteInput& in) {
  const TableHeader& db = *in.db;
  const SecondaryDefinition& def = *in.definition;
  const SecondaryLayout& layout = in.builder->layout();
  const std::size_t count = in.builder->size();
  const int per_block = (db.BlockSize() - 6) / layout.record_size;
  if (per_block < 1) {
    throw Error(Error::Kind::kUnsupported,
                in.builder->Label() + ": records of " + std::to_string(layout.record_size) +
                    " bytes do not fit blocks of " + std::to_string(db.BlockSize()) + " bytes");
  }
  // Rounds up: blocks of 1024 bytes hold 20 records of 50 bytes, so 41 records need (41 + 19) / 20
  // = 3 blocks.
  const std::size_t blocks =
      (count + static_cast<std::size_t>(per_block) - 1) / static_cast<std::size_t>(per_block);
  // The links between blocks are 16 bits wide, so a higher block number could not be stored.
  if (blocks > 0xFFFF)
    throw Error(Error::Kind::kUnsupported, in.builder->Label() + " needs more than 65535 blocks");
  const int block_count = static_cast<int>(blocks);

  // .X: a table header copied from the table (or the index's own previous header), data blocks
  // filled full.
  TableHeader x;
  x.raw = in.previous_x ? in.previous_x->raw : db.raw;
  // The fixed offsets patched below must exist even when the copied header is shorter.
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
  x.num_records = static_cast<std::uint32_t>(count);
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
  // Kept to one byte, so 255 is followed by 0. The .Y's sync byte below must take this same value.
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
    // The top bit is masked for the maximum only and stays in the stored id: numbers 1, 3 and
    // 0x8002 give a highest of 3, so `hi_field_id` is 4.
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
  // The tree's keys hold just the key parts, which lead the layout's fields, so the fields after
  // them are left out.
  y.fields.assign(layout.fields.begin(), layout.fields.begin() + layout.key_part_count);

  return {std::move(x_bytes), std::move(y), block_count};
}

}  // namespace

// Reads no records: as MakeHeaders also sets the block count for the writer and each block is
// written at full size, the sum matches the file. It throws the same refusals.
std::uint64_t SecondaryXFileSize(const SecondaryWriteInput& in) {
  const SecondaryHeaders h = MakeHeaders(in);
  return h.x.size() +
         static_cast<std::uint64_t>(h.blocks) * static_cast<std::uint64_t>(in.db->BlockSize());
}

void WriteSecondaryFiles(const SecondaryWriteInput& in, WritableFile& x,
                         const std::function<std::unique_ptr<WritableFile>()>& create_y,
                         Flush flush) {
  SecondaryHeaders h = MakeHeaders(in);
  const SecondaryLayout& layout = in.builder->layout();
  x.Append(h.x.data(), h.x.size());
  XBlockWriter writer(x, in.db->BlockSize(), layout.record_size, layout.key_size, h.blocks);
  // A stream built with its checks left to the writer throws their errors from this pass, before
  // the .Y is created.
  in.builder->ForEach([&writer](const std::uint8_t* record) { writer.Add(record); });
  const std::vector<IndexEntry> level1 = writer.Finish();
  if (flush == Flush::kNow) x.Sync();
  x.Close();
  auto y = create_y();
  WriteIndexFile(*y, std::move(h.y), level1);
  if (flush == Flush::kNow) y->Sync();
  y->Close();
}

void WriteSecondaryFiles(Env& env, const SecondaryWriteInput& in, const std::string& x_path,
                         const std::string& y_path, Flush flush) {
  // The .Y is created through the callback once the .X is closed, so an error while the .X is
  // written leaves `y_path` untouched.
  auto x = env.Create(x_path);
  WriteSecondaryFiles(
      in, *x, [&] { return env.Create(y_path); }, flush);
}

}  // namespace pdx
