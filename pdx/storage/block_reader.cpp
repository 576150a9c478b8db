#include "pdx/storage/block_reader.h"

#include "pdx/format/byte_order.h"
#include "pdx/error.h"

namespace pdx {

Block ReadBlock(RandomAccessFile& file, const TableHeader& h, int number, const std::string& path) {
  auto where = [&] { return path + ": block " + std::to_string(number); };
  if (number < 1 || number > h.file_blocks)
    throw Error(Error::Kind::kCorrupt,
                where() + " is outside the file's " + std::to_string(h.file_blocks) + " blocks");
  std::uint8_t head[6];
  std::uint64_t at = h.BlockOffset(number);
  if (file.Read(at, 6, head) != 6) throw Error(Error::Kind::kCorrupt, where() + " is truncated");
  Block b;
  b.number = number;
  b.next = GetLe16(head);
  b.prev = GetLe16(head + 2);
  int add = static_cast<std::int16_t>(GetLe16(head + 4));
  if (add % h.record_size != 0 || add < -h.record_size)
    throw Error(Error::Kind::kCorrupt,
                where() + " has an invalid record count (" + std::to_string(add) + ")");
  b.count = add / h.record_size + 1;
  if (b.count > h.RecordsPerBlock())
    throw Error(Error::Kind::kCorrupt, where() + " claims " + std::to_string(b.count) +
                                           " records, more than a block holds");
  std::size_t bytes = static_cast<std::size_t>(b.count) * static_cast<std::size_t>(h.record_size);
  b.records.resize(bytes);
  if (bytes > 0 && file.Read(at + 6, bytes, b.records.data()) != bytes)
    throw Error(Error::Kind::kCorrupt, where() + " is truncated");
  return b;
}

bool BlockReader::Next(Block& block) {
  if (next_ == 0) return false;
  if (++visited_ > h_.file_blocks)
    throw Error(Error::Kind::kCorrupt,
                path_ + ": the block chain loops (at block " + std::to_string(next_) + ")");
  block = ReadBlock(file_, h_, next_, path_);
  prev_ = block.number;
  next_ = block.next;
  return true;
}

}  // namespace pdx
