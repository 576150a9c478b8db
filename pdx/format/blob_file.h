#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/storage/env.h"
#include "pdx/format/field_codec.h"

namespace pdx {

// Reads blob data from a .MB file (4 KB units; block type 2 holds one large blob, type 3 up to
// 64 small ones).
class BlobReader {
 public:
  BlobReader(std::unique_ptr<RandomAccessFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)), size_(file_ ? file_->Size() : 0) {}
  // `file` may be null when the table has no .MB; then only leader-held values can be read.
  std::vector<std::uint8_t> Read(const BlobRef& ref, const std::string& where);

 private:
  std::unique_ptr<RandomAccessFile> file_;
  std::string path_;
  std::uint64_t size_;
};

// Appends blobs to a .MB being written. A new file gets its header block first; for an existing
// file, the caller has copied it into `out` already and passes its size.
class BlobWriter {
 public:
  BlobWriter(WritableFile& out, std::uint64_t existing_size);
  // Returns the descriptor offset to store in the record.
  std::uint32_t Add(const std::vector<std::uint8_t>& data);
  void Finish();

 private:
  void FlushSmall();
  WritableFile& out_;
  std::uint64_t end_;
  std::vector<std::uint8_t> small_;  // the small-blob block being filled
  int small_slots_ = 0;
  int small_next_unit_ = 0;
};

// The header block of a new .MB.
std::vector<std::uint8_t> NewBlobFileHeader();

}  // namespace pdx
