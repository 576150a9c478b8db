#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pdx/format/field_codec.h"
#include "pdx/storage/env.h"

namespace pdx {

// Reads blob data from a .MB file (4 KB units; block type 2 holds one large blob, type 3 up to
// 64 small ones).
class BlobReader {
 public:
  // `file` may be null when the table has no .MB; then only leader-held values can be read.
  // A `lenient` reader is for reading only: a value it cannot read (the .MB missing or damaged)
  // is given as NULL with a warning, once per field, instead of stopping the read.
  BlobReader(std::unique_ptr<RandomAccessFile> file, std::string path, bool lenient = false)
      : file_(std::move(file)),
        path_(std::move(path)),
        size_(file_ ? file_->Size() : 0),
        lenient_(lenient) {}
  std::vector<std::uint8_t> Read(const BlobRef& ref, const std::string& where);

  bool lenient() const { return lenient_; }
  // A value of field number `field` could not be read for `reason`: warns the first time.
  void Unavailable(int field, const std::string& where, const std::string& reason);

 private:
  std::unique_ptr<RandomAccessFile> file_;
  std::string path_;
  std::uint64_t size_;
  bool lenient_;
  std::set<int> warned_;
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
