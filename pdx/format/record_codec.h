#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pdx/format/blob_file.h"
#include "pdx/format/field_codec.h"
#include "pdx/format/header.h"
#include "pdx/table.h"

namespace pdx {

// Turns whole records into rows and back for one table.
class RecordCodec {
 public:
  RecordCodec(const TableHeader& h, std::string path);

  const TextCodec& text() const { return text_; }
  int offset(int field) const { return offsets_[field]; }
  int key_width() const { return key_width_; }
  std::string Where(int field) const;

  // `blobs` may be null when the table has no blob fields.
  void Decode(const std::uint8_t* record, Row& row, BlobReader* blobs) const;
  Value DecodeOne(const std::uint8_t* record, int field, BlobReader* blobs) const;
  // Whether Decode(record, row, nullptr) makes a row without error, told without making it: a
  // scan that only sorts good records from bad need not convert their text. What Decode throws
  // as unsupported it throws too.
  bool Decodes(const std::uint8_t* record) const;
  // Encodes a full row (NULL where the row is short). Blob data longer than its leader goes
  // through `blobs` (may be null only when no such value is given).
  std::vector<std::uint8_t> Encode(const Row& row, BlobWriter* blobs) const;
  // True when some blob value in `row` needs the .MB.
  bool NeedsBlobFile(const Row& row) const;

 private:
  // False when the code page has no table; the general decoder then reports the bytes it cannot.
  bool DecodeAlphaInto(const std::uint8_t* p, int width, Value& out) const;

  const TableHeader& h_;
  std::string path_;
  TextCodec text_;
  std::vector<int> offsets_;
  int key_width_ = 0;
  std::array<char16_t, 256> to_unicode_{};  // the code page as one table, for text in scans
};

// The code page a table's text is in: the header's, or 437 for levels without one.
int EffectiveCodePage(const TableHeader& h);

}  // namespace pdx
