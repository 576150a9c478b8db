#include "pdx/storage/block_reader.h"

#include <cstring>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"

namespace pdx {
namespace {

std::string Where(const std::string& path, int number) {
  return path + ": block " + std::to_string(number);
}

void CheckNumber(const TableHeader& h, int number, const std::string& path) {
  if (number < 1 || number > h.file_blocks)
    throw Error(Error::Kind::kCorrupt, Where(path, number) + " is outside the file's " +
                                           std::to_string(h.file_blocks) + " blocks");
}

// Sets the block's links and count from its head, `got` bytes of it read; returns the bytes its
// records take.
std::size_t ReadHead(const TableHeader& h, int number, const std::string& path,
                     const std::uint8_t* head, std::size_t got, Block& b) {
  if (got < 6) throw Error(Error::Kind::kCorrupt, Where(path, number) + " is truncated");
  b.number = number;
  b.next = GetLe16(head);
  b.prev = GetLe16(head + 2);
  int add = static_cast<std::int16_t>(GetLe16(head + 4));
  if (add % h.record_size != 0 || add < -h.record_size)
    throw Error(Error::Kind::kCorrupt,
                Where(path, number) + " has an invalid record count (" + std::to_string(add) + ")");
  b.count = add / h.record_size + 1;
  if (b.count > h.RecordsPerBlock())
    throw Error(Error::Kind::kCorrupt, Where(path, number) + " claims " + std::to_string(b.count) +
                                           " records, more than a block holds");
  std::size_t bytes = static_cast<std::size_t>(b.count) * static_cast<std::size_t>(h.record_size);
  if (got < 6 + bytes) throw Error(Error::Kind::kCorrupt, Where(path, number) + " is truncated");
  return bytes;
}

}  // namespace

void ReadBlock(RandomAccessFile& file, const TableHeader& h, int number, const std::string& path,
               Block& b) {
  CheckNumber(h, number, path);
  // One read of the whole block; the records then move down over its 6-byte head. The buffer
  // keeps its capacity, so a reader going down the chain allocates once.
  const auto block_size = static_cast<std::size_t>(h.BlockSize());
  b.records.resize(block_size);
  std::size_t got = file.Read(h.BlockOffset(number), block_size, b.records.data());
  const std::size_t bytes = ReadHead(h, number, path, b.records.data(), got, b);
  std::memmove(b.records.data(), b.records.data() + 6, bytes);
  b.records.resize(bytes);
}

void ReadBlock(ReadAheadFile& file, const TableHeader& h, int number, const std::string& path,
               Block& b) {
  CheckNumber(h, number, path);
  const std::span<const std::uint8_t> block =
      file.View(h.BlockOffset(number), static_cast<std::size_t>(h.BlockSize()));
  const std::size_t bytes = ReadHead(h, number, path, block.data(), block.size(), b);
  b.records.assign(block.data() + 6, block.data() + 6 + bytes);
}

Block ReadBlock(RandomAccessFile& file, const TableHeader& h, int number, const std::string& path) {
  Block b;
  ReadBlock(file, h, number, path, b);
  return b;
}

bool BlockReader::Next(Block& block) {
  if (next_ == 0) return false;
  if (++visited_ > h_.file_blocks)
    throw Error(Error::Kind::kCorrupt,
                path_ + ": the block chain loops (at block " + std::to_string(next_) + ")");
  if (ahead_ != nullptr) {
    ReadBlock(*ahead_, h_, next_, path_, block);
  } else {
    ReadBlock(file_, h_, next_, path_, block);
  }
  prev_ = block.number;
  next_ = block.next;
  return true;
}

}  // namespace pdx
