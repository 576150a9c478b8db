/*
 * Reads and appends work directly on a byte vector held by shared_ptr, so a reader and a writer
 * given the same vector see the same bytes, which last as long as anyone holds the pointer.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

// Files whose bytes are held in memory: changes staged before they are written, and the
// fuzzers' directories.
class MemoryFile : public RandomAccessFile {
 public:
  explicit MemoryFile(std::shared_ptr<const std::vector<std::uint8_t>> data)
      : data_(std::move(data)) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    // Returning here keeps the subtraction below from wrapping for an offset past the end. With 10
    // bytes held, a read of 8 at offset 6 gives 4.
    if (offset >= data_->size()) return 0;
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, data_->size() - offset));
    std::memcpy(out, data_->data() + offset, k);
    return k;
  }
  std::uint64_t Size() override { return data_->size(); }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
};

class MemoryWriter : public WritableFile {
 public:
  explicit MemoryWriter(std::shared_ptr<std::vector<std::uint8_t>> data) : data_(std::move(data)) {}
  void Append(const std::uint8_t* data, std::size_t n) override {
    data_->insert(data_->end(), data, data + n);
  }
  void Sync() override {}
  void Close() override {}

 private:
  std::shared_ptr<std::vector<std::uint8_t>> data_;
};

}  // namespace pdx
