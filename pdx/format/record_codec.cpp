/*
 * Converts fixed-width records to rows and back, using field offsets and a text table worked out
 * once when the codec is built. Decoding tries fast paths that write straight into the row and
 * leaves what they decline to the general field decoders, whose errors gain the file and field
 * name on the way out. Blob fields keep short data in the record and go through the reader or
 * writer for longer data. Decodes checks a record without producing a row, so its verdict has to
 * stay in step with Decode.
 */
#include "pdx/format/record_codec.h"

#include <bit>
#include <cstring>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"

namespace pdx {

int EffectiveCodePage(const TableHeader& h) {
  // Files below version 5, and PX and Y files of any version, carry no extra header, so code_page
  // is not consulted for them.
  if (!h.HasExtraHeader()) return 437;
  // The BLROM800 driver leaves the code page out; its character set is HP Roman-8 (1051).
  if (h.code_page == 0 && h.sort_order_name == "BLROM800") return 1051;
  return h.code_page;
}

// Keeps a reference to `h`, not a copy, so the header must outlive the codec, and its fields must
// not change while the offsets computed here are in use.
RecordCodec::RecordCodec(const TableHeader& h, std::string path) : h_(h), path_(std::move(path)) {
  text_.cp_number = EffectiveCodePage(h);
  text_.cp = CodePage::Find(text_.cp_number);
  // Without a table to_unicode_ stays all zero, which is why DecodeAlphaInto tests text_.cp before
  // using it.
  if (text_.cp != nullptr)
    for (int b = 0; b < 256; ++b)
      to_unicode_[static_cast<std::size_t>(b)] = text_.cp->ToUnicode(static_cast<std::uint8_t>(b));
  int at = 0;
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    offsets_.push_back(at);
    at += FieldWidth(h.fields[i]);
    // Key fields come first, so the last assignment leaves the end of the key: widths 8, 2, 4 give
    // offsets 0, 8, 10, and two key fields give a key width of 10.
    if (static_cast<int>(i) < h.key_fields) key_width_ = at;
  }
}

std::string RecordCodec::Where(int field) const {
  return path_ + ", field \"" + h_.fields[field].name + "\"";
}

namespace {

// Decoding names no field unless it fails: the decoders' messages begin with the `where` they
// are given, so an empty one is passed and the name put in front on the way out.
const std::string kNoWhere;

template <class F>
auto Named(const RecordCodec& codec, int field, F&& decode) {
  try {
    return decode();
  } catch (const Error& e) {
    // The kind must survive the rethrow, because Decodes tells kUnsupported from other failures by
    // it.
    throw Error(e.kind(), codec.Where(field) + e.what());
  }
}

}  // namespace

Value RecordCodec::DecodeOne(const std::uint8_t* record, int i, BlobReader* blobs) const {
  const Field& f = h_.fields[i];
  const std::uint8_t* p = record + offsets_[i];
  if (IsBlobType(f.type)) {
    BlobRef ref = ReadBlobRef(f, p);
    // A zero length is NULL, and needs no reader.
    if (ref.length == 0) return {};
    std::vector<std::uint8_t> data;
    // Data held in the leader is copied from the record even when a reader is present, so such
    // values decode without the .MB file.
    if (ref.InLeader() || blobs == nullptr) {
      if (!ref.InLeader())
        throw Error(Error::Kind::kNotFound,
                    Where(i) + ": the blob lives in the .MB file, which is missing");
      data.assign(ref.leader, ref.leader + ref.length);
    } else {
      try {
        data = blobs->Read(ref, Where(i));
      } catch (const Error& e) {
        // A lenient reader turns a missing or corrupt blob into NULL after noting it through
        // Unavailable. Other kinds still propagate, as do errors from BlobValue below, which is
        // outside this try.
        if (!blobs->lenient() ||
            (e.kind() != Error::Kind::kNotFound && e.kind() != Error::Kind::kCorrupt))
          throw;
        blobs->Unavailable(i, Where(i), e.what());
        return {};
      }
    }
    return Named(*this, i, [&] { return BlobValue(f, data, text_, kNoWhere); });
  }
  return Named(*this, i, [&] { return DecodeField(f, p, text_, kNoWhere); });
}

// Returning false leaves `out` untouched, so the caller can hand the field to the general decoder.
bool RecordCodec::DecodeAlphaInto(const std::uint8_t* p, int width, Value& out) const {
  if (text_.cp == nullptr) return false;
  // Text ends at the first NUL or at the full width: the bytes 'a', 'b', 0, 'z' give "ab".
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(p, 0, width));
  const auto n = static_cast<std::size_t>(nul != nullptr ? nul - p : width);
  // A leading NUL means NULL, whatever bytes follow it.
  if (n == 0) {
    out = std::monostate{};
    return true;
  }
  auto* s = std::get_if<std::u16string>(&out);
  if (s == nullptr) s = &out.emplace<std::u16string>();
  s->resize(n);
  char16_t* d = s->data();
  for (std::size_t k = 0; k < n; ++k) d[k] = to_unicode_[p[k]];
  return true;
}

namespace {

bool Zero(const std::uint8_t* p, int n) {
  for (int k = 0; k < n; ++k)
    if (p[k] != 0) return false;
  return true;
}

std::uint64_t Be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

// Record numbers are big-endian with the sign bit flipped; negative doubles have every bit
// flipped, so that bytes compare as the values do (see FORMAT.md).
std::int32_t Int32Field(const std::uint8_t* p) {
  // For example, 80 00 00 07 is 7 and 7F FF FF FF is -1. Zero is stored as 80 00 00 00, which
  // leaves all-zero bytes free to mean NULL.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(Be(p, 4)) ^ 0x80000000u);
}
double DoubleField(const std::uint8_t* p) {
  std::uint64_t bits = Be(p, 8);
  // A set top bit marks a non-negative value: 1.0 is stored as BFF0 followed by zeros, while -1.0
  // is stored as 400F followed by all F digits.
  bits = (bits & 0x8000000000000000ull) != 0 ? bits ^ 0x8000000000000000ull : ~bits;
  return std::bit_cast<double>(bits);
}

// The fixed-width types that cannot fail to decode, written into the value the row holds.
// Returns false for every other type (and a bad logical byte), which the general decoder handles.
bool DecodeFixedInto(FieldType type, const std::uint8_t* p, Value& out) {
  // Three ways out: break reaches the NULL assignment below, true means a value was written, and
  // false leaves `out` as it was.
  switch (type) {
    case FieldType::kShort:
      if (Zero(p, 2)) break;
      out = static_cast<std::int32_t>(GetShortField(p));
      return true;
    case FieldType::kLong:
    case FieldType::kAutoinc:
      if (Zero(p, 4)) break;
      out = Int32Field(p);
      return true;
    case FieldType::kDate:
      if (Zero(p, 4)) break;
      out = Date{Int32Field(p)};
      return true;
    case FieldType::kTime:
      if (Zero(p, 4)) break;
      out = Time{Int32Field(p)};
      return true;
    case FieldType::kMoney:
    case FieldType::kNumber:
      if (Zero(p, 8)) break;
      out = DoubleField(p);
      return true;
    case FieldType::kTimestamp:
      if (Zero(p, 8)) break;
      out = Timestamp{DoubleField(p)};
      return true;
    case FieldType::kLogical:
      if (p[0] == 0) break;
      if (p[0] != 0x80 && p[0] != 0x81) return false;
      out = p[0] == 0x81;
      return true;
    default:
      return false;
  }
  out = std::monostate{};
  return true;
}

}  // namespace

// If a field throws, the fields before it already hold the new record and the later ones still
// hold what the row had.
void RecordCodec::Decode(const std::uint8_t* record, Row& row, BlobReader* blobs) const {
  row.resize(h_.fields.size());
  for (std::size_t i = 0; i < h_.fields.size(); ++i) {
    const Field& f = h_.fields[i];
    // Text goes into the string the row holds already, so a scan reusing its row does not
    // allocate for every field.
    const std::uint8_t* p = record + offsets_[i];
    if (f.type == FieldType::kAlpha ? DecodeAlphaInto(p, FieldWidth(f), row[i])
                                    : DecodeFixedInto(f.type, p, row[i]))
      continue;
    if (IsBlobType(f.type)) {
      row[i] = DecodeOne(record, static_cast<int>(i), blobs);
    } else {
      row[i] =
          Named(*this, static_cast<int>(i), [&] { return DecodeField(f, p, text_, kNoWhere); });
    }
  }
}

bool RecordCodec::Decodes(const std::uint8_t* record) const {
  for (std::size_t i = 0; i < h_.fields.size(); ++i) {
    const Field& f = h_.fields[i];
    const std::uint8_t* p = record + offsets_[i];
    switch (f.type) {
      case FieldType::kShort:
      case FieldType::kLong:
      case FieldType::kAutoinc:
      case FieldType::kDate:
      case FieldType::kTime:
      case FieldType::kMoney:
      case FieldType::kNumber:
      case FieldType::kTimestamp:
        continue;  // every byte pattern is a value or NULL
      case FieldType::kLogical:
        if (p[0] != 0 && p[0] != 0x80 && p[0] != 0x81) return false;
        continue;
      case FieldType::kAlpha:
        if (text_.cp != nullptr) continue;  // every byte has its character
        break;
      default:
        break;
    }
    try {
      // With no reader, a blob stored outside its leader throws kNotFound here and the record
      // counts as bad, just as Decode with a null reader would fail.
      DecodeOne(record, static_cast<int>(i), nullptr);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::kUnsupported) throw;
      return false;
    }
  }
  return true;
}

bool RecordCodec::NeedsBlobFile(const Row& row) const {
  for (std::size_t i = 0; i < row.size() && i < h_.fields.size(); ++i) {
    const Field& f = h_.fields[i];
    if (!IsBlobType(f.type) || IsNull(row[i])) continue;
    auto data = BlobBytes(f, row[i], text_, Where(static_cast<int>(i)));
    // The leader holds f.size - 10 bytes, so a size of 11 keeps one byte in the record and two
    // bytes need the file. Encode uses the same limit and the two must agree, or it would throw
    // for want of a writer.
    if (data.size() > static_cast<std::size_t>(f.size - 10)) return true;
  }
  return false;
}

std::vector<std::uint8_t> RecordCodec::Encode(const Row& row, BlobWriter* blobs) const {
  if (row.size() > h_.fields.size())
    throw Error(Error::Kind::kInvalidArgument, path_ + ": " + std::to_string(row.size()) +
                                                   " values for " +
                                                   std::to_string(h_.fields.size()) + " fields");
  // Zero bytes read back as NULL, so fields beyond the end of a short row need no further work.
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
        // The blob is added first because its reference in the record needs the returned position;
        // `at` stays 0 when the leader holds everything.
        at = blobs->Add(data);
      }
      EncodeBlobRef(f, data, at, p);
    } else if (!TryEncodeField(f, row[i], p, text_)) {
      // The field's name is put together only for the error.
      EncodeField(f, row[i], p, text_, Where(static_cast<int>(i)));
    }
  }
  return rec;
}

}  // namespace pdx
