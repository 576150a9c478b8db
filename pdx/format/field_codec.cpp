/*
 * Converts between typed values and the fixed-width bytes of a record, using encodings whose byte
 * order matches the order of the values. Encode does the work for both EncodeField, which turns
 * its explanation into an exception, and TryEncodeField, which turns it into false. Zero bytes
 * throughout a field mean NULL in both directions. Blobs take a separate path: BlobBytes produces
 * the data to store and EncodeBlobRef the descriptor for the record, while ReadBlobRef and
 * BlobValue lead back to the value.
 */
#include "pdx/format/field_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/header.h"
#include "pdx/format/value.h"

namespace pdx {
namespace {

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

std::uint32_t GetBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Flipping the top bit puts signed numbers in unsigned order: -1 is stored as 7F FF FF FF, 0 as 80
// 00 00 00 and 1 as 80 00 00 01. The high byte comes first so that memcmp sees that order.
std::int32_t DecodeInt32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(GetBe32(p) ^ 0x80000000u);
}
void EncodeInt32(std::uint8_t* p, std::int32_t v) {
  PutBe32(p, static_cast<std::uint32_t>(v) ^ 0x80000000u);
}

// Undoes EncodeDouble: a set top bit marks a value that was zero or positive and needs just that
// bit flipped back, while a clear one marks a negative whose bits were all inverted.
double DecodeDouble(const std::uint8_t* p) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  if (bits & 0x8000000000000000ull) {
    bits ^= 0x8000000000000000ull;
  } else {
    bits = ~bits;
  }
  return std::bit_cast<double>(bits);
}
// Positive doubles already sort by their bits, and setting the top bit lifts them above the
// negatives. Negative doubles sort backwards, the larger magnitude having the larger bits, so all
// their bits are inverted. The leading bytes 3F F0 of 1.0 become BF F0, and BF F0 of -1.0 become
// 40 0F.
void EncodeDouble(std::uint8_t* p, double v) {
  if (v == 0) v = 0;  // -0.0 sorts and stores as +0.0
  std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  if (bits & 0x8000000000000000ull) {
    bits = ~bits;
  } else {
    bits ^= 0x8000000000000000ull;
  }
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(bits);
    bits >>= 8;
  }
}

// Byte 0 holds the sign (0x80 positive, 0x40 negative) and the decimals. Without either sign
// bit and with all-zero digits the field is NULL; `null` tells the caller so.
std::string DecodeBcd(const Field& f, const std::uint8_t* p, const std::string& where, bool& null) {
  const bool positive = (p[0] & 0x80) != 0;
  // This test has to come before the digits are read: without the 0x80 bit they count as
  // complemented, and zeros would then be reported as damage.
  null = (p[0] & 0xC0) == 0 && AllZero(p + 1, 16);
  if (null) return {};
  int dec = f.size;
  std::string digits;
  bool noise = false;
  for (int i = 0; i < 32; ++i) {
    // Two digits share a byte, the high nibble first, so digits 0 and 1 are the upper and lower
    // half of p[1].
    int nib = (p[1 + i / 2] >> ((i % 2) ? 0 : 4)) & 0x0F;
    // The digits of a negative number are stored as 15 minus the digit, which makes larger
    // magnitudes sort lower.
    if (!positive) nib = 0x0F - nib;
    // The engine leaves noise after the last fractional digit a double carries (nibbles above 9
    // among them); in the integer part such a nibble is damage.
    if (nib > 9 && i < 32 - dec)
      throw Error(Error::Kind::kCorrupt, where + ": BCD digit " + std::to_string(i + 1) + " is " +
                                             std::to_string(nib) + ", not 0-9");
    // Noise is sticky: once a nibble above 9 appears, the later ones read as 0 even if they are
    // valid digits. Decimals of 3, 11, 7 come out as 300.
    noise = noise || nib > 9;
    digits.push_back(noise ? '0' : static_cast<char>('0' + nib));
  }
  std::string ip = digits.substr(0, 32 - dec);
  std::string fp = digits.substr(32 - dec);
  // For a string of zeros find_first_not_of returns npos, which min turns into erasing the whole
  // string.
  ip.erase(0, std::min(ip.find_first_not_of('0'), ip.size()));
  if (ip.empty()) ip = "0";
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  std::string s = ip;
  if (!fp.empty()) s += "." + fp;
  if (!positive && s != "0") s = "-" + s;
  return s;
}

// Takes an optional sign, digits and at most one point, and returns false for other text or too
// many integer digits. With two decimals "-1.239" is cut to 1.23 and padded to 32 digits. The
// result is 0x42, then complemented digits ending in 0xFE 0xDC.
bool EncodeBcd(const Field& f, const std::string& text, std::uint8_t* out) {
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  std::size_t dot = s.find('.');
  std::string ip = s.substr(0, dot);
  std::string fp = dot == std::string::npos ? "" : s.substr(dot + 1);
  // Refuses an empty text, a lone sign and a lone point, while ".5" and "5." stay valid.
  if (ip.empty() && fp.empty()) return false;
  for (char c : ip + fp)
    if (c < '0' || c > '9') return false;
  int dec = f.size;
  if (static_cast<int>(fp.size()) > dec) fp.resize(dec);  // extra decimals are cut
  fp.append(dec - fp.size(), '0');
  ip.erase(0, std::min(ip.find_first_not_of('0'), ip.size()));
  if (static_cast<int>(ip.size()) > 32 - dec) return false;
  std::string digits = std::string(32 - dec - ip.size(), '0') + ip + fp;
  // A value cut down to zero, such as -0.001 with two decimals, loses its sign so that zero has
  // one encoding.
  if (digits.find_first_not_of('0') == std::string::npos) negative = false;
  out[0] = static_cast<std::uint8_t>((negative ? 0x40 : 0xC0) | dec);
  for (int i = 0; i < 16; ++i) {
    int hi = digits[2 * i] - '0', lo = digits[2 * i + 1] - '0';
    if (negative) {
      hi = 0x0F - hi;
      lo = 0x0F - lo;
    }
    out[1 + i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

std::string FormatDouble(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

[[noreturn]] void Bad(const std::string& where, const std::string& what) {
  throw Error(Error::Kind::kInvalidArgument, where + ": " + what);
}

// Returns an empty string on success, else why the value does not fit.
std::string Encode(const Field& f, const Value& v, std::uint8_t* out, const TextCodec& text,
                   const std::string& where) {
  const int w = FieldWidth(f);
  // Clearing the field first completes the NULL case and gives short text and bytes their zero
  // padding. It also means that the buffer is overwritten even when the value is then refused.
  std::memset(out, 0, w);
  if (IsNull(v)) return {};
  auto wrong = [&f] {
    return std::string("a value of the wrong kind for a ") + FieldTypeName(f.type) + " field";
  };
  switch (f.type) {
    case FieldType::kAlpha: {
      auto* s = std::get_if<std::u16string>(&v);
      if (!s) return wrong();
      std::string bytes = EncodeText(text.cp, text.cp_number, *s, where);
      // The cut is made on the encoded bytes, after the code page conversion, because the field's
      // width counts bytes.
      std::size_t n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(w));
      std::memcpy(out, bytes.data(), n);
      return {};
    }
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoinc: {
      double d = 0;
      // NaN is refused here along with fractions, since it compares unequal to itself.
      if (!BinaryNumber(v, d) || d != std::floor(d)) return wrong();
      // The lower limit is one above the type's minimum. For a long, -2147483648 would be stored
      // as four zero bytes and read back as NULL.
      double lim = f.type == FieldType::kShort ? 32767.0 : 2147483647.0;
      if (d > lim || d < -lim) return "the value " + FormatDouble(d) + " is out of range";
      auto i = static_cast<std::int32_t>(d);
      if (f.type == FieldType::kShort) {
        PutShortField(out, i);
      } else {
        EncodeInt32(out, i);
      }
      return {};
    }
    case FieldType::kMoney:
    case FieldType::kNumber: {
      double d = 0;
      if (!BinaryNumber(v, d) || !std::isfinite(d)) return wrong();
      EncodeDouble(out, d);
      return {};
    }
    case FieldType::kDate: {
      auto* x = std::get_if<Date>(&v);
      if (!x) return wrong();
      if (x->days <= 0) return "date out of range";
      EncodeInt32(out, x->days);
      return {};
    }
    case FieldType::kTime: {
      auto* x = std::get_if<Time>(&v);
      if (!x) return wrong();
      if (x->ms < 0 || x->ms >= 86400000) return "time out of range";
      EncodeInt32(out, x->ms);
      return {};
    }
    case FieldType::kTimestamp: {
      auto* x = std::get_if<Timestamp>(&v);
      if (!x) return wrong();
      // The negated comparison refuses NaN as well as zero and negative values.
      if (!(x->ms > 0)) return "timestamp out of range";
      EncodeDouble(out, x->ms);
      return {};
    }
    case FieldType::kLogical: {
      auto* x = std::get_if<bool>(&v);
      if (!x) return wrong();
      out[0] = *x ? 0x81 : 0x80;
      return {};
    }
    case FieldType::kBcd: {
      std::string s;
      if (auto* x = std::get_if<Bcd>(&v)) {
        s = x->text;
      } else if (auto* i = std::get_if<std::int32_t>(&v)) {
        s = std::to_string(*i);
      } else if (auto* d = std::get_if<double>(&v)) {
        char buf[64];
        // Rounds to the field's decimals. Output cut off by the buffer has more integer digits
        // than the field can hold, so EncodeBcd refuses it, as it does the text for infinity or
        // NaN.
        std::snprintf(buf, sizeof buf, "%.*f", f.size, *d);
        s = buf;
      } else {
        return wrong();
      }
      if (!EncodeBcd(f, s, out)) return "\"" + s + "\" is not a number that fits the BCD field";
      return {};
    }
    case FieldType::kBytes: {
      auto* x = std::get_if<Bytes>(&v);
      if (!x) return wrong();
      if (x->size() > static_cast<std::size_t>(w)) return "more bytes than the field holds";
      std::copy(x->begin(), x->end(), out);
      return {};
    }
    default:
      return "blob fields are not encoded here";
  }
}

}  // namespace

// The stored length must equal the remaining size exactly, so data that merely begins with 1, 0,
// 0, 1 is not mistaken for a prefixed image.
bool HasGraphicPrefix(const std::vector<std::uint8_t>& data) {
  return data.size() >= kGraphicPrefix && data[0] == 1 && data[1] == 0 && data[2] == 0 &&
         data[3] == 1 && GetLe32(data.data() + 4) == data.size() - kGraphicPrefix;
}

bool IsBlobType(FieldType t) {
  return t == FieldType::kMemo || t == FieldType::kBlob || t == FieldType::kFmtMemo ||
         t == FieldType::kOle || t == FieldType::kGraphic;
}

// The last 10 bytes of the field are the descriptor and whatever precedes them is the leader. A
// field of size 11 has a leader of 1 byte, the offset at 1, the length at 5 and the modification
// number at 9. The result points into the record, so it must not outlive that buffer.
BlobRef ReadBlobRef(const Field& f, const std::uint8_t* p) {
  BlobRef r;
  std::size_t lead = f.size >= 10 ? static_cast<std::size_t>(f.size - 10) : 0;
  r.leader = p;
  r.leader_length = lead;
  r.offset = GetLe32(p + lead);
  r.length = GetLe32(p + lead + 4);
  r.modification = GetLe16(p + lead + 8);
  return r;
}

Value DecodeField(const Field& f, const std::uint8_t* p, const TextCodec& text,
                  const std::string& where) {
  const int w = FieldWidth(f);
  // NULL is settled before the type is looked at. A stored zero still differs from it: the long 0,
  // for instance, has 0x80 as its first byte.
  if (AllZero(p, w)) return {};
  switch (f.type) {
    case FieldType::kAlpha: {
      std::u16string s = DecodeText(text.cp, text.cp_number, p, w, where);
      if (s.empty()) return {};
      return s;
    }
    case FieldType::kShort:
      return static_cast<std::int32_t>(GetShortField(p));
    case FieldType::kLong:
    case FieldType::kAutoinc:
      return DecodeInt32(p);
    case FieldType::kMoney:
    case FieldType::kNumber:
      return DecodeDouble(p);
    case FieldType::kDate:
      return Date{DecodeInt32(p)};
    case FieldType::kTime:
      return Time{DecodeInt32(p)};
    case FieldType::kTimestamp:
      return Timestamp{DecodeDouble(p)};
    case FieldType::kLogical:
      if (p[0] != 0x80 && p[0] != 0x81)
        throw Error(Error::Kind::kCorrupt, where + ": logical byte is not 0x80 or 0x81");
      return p[0] == 0x81;
    case FieldType::kBcd: {
      bool null = false;
      std::string text = DecodeBcd(f, p, where, null);
      // Reached when byte 0 holds decimals but no sign bit, which the zero test above lets
      // through.
      if (null) return {};
      return Bcd{std::move(text)};
    }
    case FieldType::kBytes:
      return Bytes(p, p + w);
    default:
      throw Error(Error::Kind::kUnsupported, where + ": blob field decoded without its .MB");
  }
}

void EncodeField(const Field& f, const Value& v, std::uint8_t* out, const TextCodec& text,
                 const std::string& where) {
  std::string why = Encode(f, v, out, text, where);
  if (!why.empty()) Bad(where, why);
}

// Encode reports most misfits through its return text, but EncodeText throws for a character
// outside the code page; both become false here. NULL counts as storable. Do not use the contents
// of the buffer after false.
bool TryEncodeField(const Field& f, const Value& v, std::uint8_t* out, const TextCodec& text) {
  try {
    return Encode(f, v, out, text, {}).empty();
  } catch (const Error&) {
    return false;
  }
}

// Data that fits the leader gets offset 0 and modification 0, which BlobRef::InLeader recognises.
// With size 11, one byte of data stays in the record, while two bytes put the first in the leader
// and refer to mb_offset for the value. Empty data leaves the field zeroed, hence NULL.
void EncodeBlobRef(const Field& f, const std::vector<std::uint8_t>& data, std::uint32_t mb_offset,
                   std::uint8_t* out) {
  std::size_t lead = f.size >= 10 ? static_cast<std::size_t>(f.size - 10) : 0;
  std::memset(out, 0, f.size);
  if (data.empty()) return;
  std::copy_n(data.begin(), std::min(lead, data.size()), out);
  PutLe32(out + lead, data.size() <= lead ? 0u : mb_offset);
  PutLe32(out + lead + 4, static_cast<std::uint32_t>(data.size()));
  PutLe16(out + lead + 8, data.size() <= lead ? 0u : 1u);
}

std::vector<std::uint8_t> BlobBytes(const Field& f, const Value& v, const TextCodec& text,
                                    const std::string& where) {
  if (IsNull(v)) return {};
  if (auto* s = std::get_if<std::u16string>(&v)) {
    if (f.type != FieldType::kMemo) Bad(where, "text given for a binary blob field");
    std::string b = EncodeText(text.cp, text.cp_number, *s, where);
    return {b.begin(), b.end()};
  }
  if (auto* b = std::get_if<Bytes>(&v)) {
    // An empty graphic gets no prefix, so it remains empty data and is stored as NULL.
    if (f.type != FieldType::kGraphic || b->empty()) return *b;
    std::vector<std::uint8_t> out(kGraphicPrefix, 0);
    out[0] = 1;
    out[3] = 1;
    PutLe32(out.data() + 4, static_cast<std::uint32_t>(b->size()));
    out.insert(out.end(), b->begin(), b->end());
    return out;
  }
  Bad(where, "a value of the wrong kind for a blob field");
}

Value BlobValue(const Field& f, const std::vector<std::uint8_t>& data, const TextCodec& text,
                const std::string& where) {
  if (data.empty()) return {};
  if (f.type == FieldType::kMemo) {
    // Memo text may hold NUL bytes only as a terminator.
    return DecodeText(text.cp, text.cp_number, data.data(), data.size(), where);
  }
  // Reverses the prefix added by BlobBytes. A graphic stored without one falls through and is
  // returned whole.
  if (f.type == FieldType::kGraphic && HasGraphicPrefix(data))
    return Bytes(data.begin() + kGraphicPrefix, data.end());
  return Bytes(data);
}

}  // namespace pdx
