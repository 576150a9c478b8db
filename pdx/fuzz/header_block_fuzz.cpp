// Fuzz target: any bytes as a table or index file. The reader must answer with pdx::Error or
// records, never crash, hang or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pdx/storage/block_reader.h"
#include "pdx/error.h"
#include "pdx/format/header.h"
#include "pdx/index/primary_index.h"
#include "pdx/format/record_codec.h"

namespace {

class MemoryFile : public pdx::RandomAccessFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    if (offset >= size_) return 0;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::memcpy(out, data_ + offset, k);
    return k;
  }
  std::uint64_t Size() override { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile file(data, size);
  try {
    pdx::TableHeader h = pdx::TableHeader::Read(file, "fuzz.db");
    if (h.IsIndexLayout()) {
      pdx::ReadIndexLeaves(file, h, "fuzz.px");
      return 0;
    }
    pdx::RecordCodec codec(h, "fuzz.db");
    pdx::BlockReader reader(file, h, "fuzz.db");
    pdx::Block block;
    pdx::Row row;
    while (reader.Next(block))
      for (int i = 0; i < block.count; ++i)
        codec.Decode(block.Record(i, h.record_size), row, nullptr);
    h.Serialize();
  } catch (const pdx::Error&) {
  }
  return 0;
}
