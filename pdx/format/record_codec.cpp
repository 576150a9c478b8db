#include "pdx/format/record_codec.h"

#include <cstring>

#include "pdx/error.h"

namespace pdx {

int EffectiveCodePage(const TableHeader& h) {
  if (!h.HasExtraHeader()) return 437;
  // The BLROM800 driver leaves the code page out; its character set is HP Roman-8 (1051).
  if (h.code_page == 0 && h.sort_order_name == "BLROM800") return 1051;
  return h.code_page;
}

RecordCodec::RecordCodec(const TableHeader& h, std::string path) : h_(h), path_(std::move(path)) {
  text_.cp_number = EffectiveCodePage(h);
  text_.cp = CodePage::Find(text_.cp_number);
  int at = 0;
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    offsets_.push_back(at);
    at += FieldWidth(h.fields[i]);
    if (static_cast<int>(i) < h.key_fields) key_width_ = at;
  }
}

std::string RecordCodec::Where(int field) const {
  return path_ + ", field \"" + h_.fields[field].name + "\"";
}

Value RecordCodec::DecodeOne(const std::uint8_t* record, int i, BlobReader* blobs) const {
  const Field& f = h_.fields[i];
  const std::uint8_t* p = record + offsets_[i];
  if (IsBlobType(f.type)) {
    BlobRef ref = ReadBlobRef(f, p);
    if (ref.length == 0) return {};
    std::vector<std::uint8_t> data;
    if (ref.InLeader() || blobs == nullptr) {
      if (!ref.InLeader())
        throw Error(Error::Kind::kNotFound,
                    Where(i) + ": the blob lives in the .MB file, which is missing");
      data.assign(ref.leader, ref.leader + ref.length);
    } else {
      data = blobs->Read(ref, Where(i));
    }
    return BlobValue(f, data, text_, Where(i));
  }
  return DecodeField(f, p, text_, Where(i));
}

void RecordCodec::Decode(const std::uint8_t* record, Row& row, BlobReader* blobs) const {
  row.resize(h_.fields.size());
  for (std::size_t i = 0; i < h_.fields.size(); ++i)
    row[i] = DecodeOne(record, static_cast<int>(i), blobs);
}

bool RecordCodec::NeedsBlobFile(const Row& row) const {
  for (std::size_t i = 0; i < row.size() && i < h_.fields.size(); ++i) {
    const Field& f = h_.fields[i];
    if (!IsBlobType(f.type) || IsNull(row[i])) continue;
    auto data = BlobBytes(f, row[i], text_, Where(static_cast<int>(i)));
    if (data.size() > static_cast<std::size_t>(f.size - 10)) return true;
  }
  return false;
}

std::vector<std::uint8_t> RecordCodec::Encode(const Row& row, BlobWriter* blobs) const {
  if (row.size() > h_.fields.size())
    throw Error(Error::Kind::kInvalidArgument, path_ + ": " + std::to_string(row.size()) +
                                                   " values for " +
                                                   std::to_string(h_.fields.size()) + " fields");
  std::vector<std::uint8_t> rec(h_.record_size, 0);
  for (std::size_t i = 0; i < row.size(); ++i) {
    const Field& f = h_.fields[i];
    std::uint8_t* p = rec.data() + offsets_[i];
    if (IsBlobType(f.type)) {
      auto data = BlobBytes(f, row[i], text_, Where(static_cast<int>(i)));
      std::uint32_t at = 0;
      if (data.size() > static_cast<std::size_t>(f.size - 10)) {
        if (blobs == nullptr)
          throw Error(Error::Kind::kInvalidArgument,
                      Where(static_cast<int>(i)) + ": no .MB file to hold the blob");
        at = blobs->Add(data);
      }
      EncodeBlobRef(f, data, at, p);
    } else {
      EncodeField(f, row[i], p, text_, Where(static_cast<int>(i)));
    }
  }
  return rec;
}

}  // namespace pdx
