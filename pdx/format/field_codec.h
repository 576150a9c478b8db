#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/format/code_page.h"
#include "pdx/format/types.h"

namespace pdx {

bool IsBlobType(FieldType t);

// Where a blob field's data lives: the leader (the first width-10 bytes of the field) and a
// descriptor pointing into the .MB file.
struct BlobRef {
  std::uint32_t offset = 0;  // absolute .MB offset; low byte = slot in a small-blob block or 0xFF
  std::uint32_t length = 0;
  std::uint16_t modification = 0;
  const std::uint8_t* leader = nullptr;
  std::size_t leader_length = 0;
  bool InLeader() const { return offset == 0 && length <= leader_length; }
};
BlobRef ReadBlobRef(const Field& f, const std::uint8_t* p);

// The text context of a table: its code page and a name for messages.
struct TextCodec {
  const CodePage* cp = nullptr;
  int cp_number = 0;
};

// Decodes one non-blob field of `FieldWidth(f)` bytes. `where` names the file and field.
Value DecodeField(const Field& f, const std::uint8_t* p, const TextCodec& text,
                  const std::string& where);
// Encodes one non-blob field into `FieldWidth(f)` bytes. Alpha text longer than the field is cut
// to its width; a value of the wrong kind or out of range throws kInvalidArgument naming `where`.
void EncodeField(const Field& f, const Value& v, std::uint8_t* out, const TextCodec& text,
                 const std::string& where);
// True when the value can be stored in the field (used to answer "no match" in searches).
bool TryEncodeField(const Field& f, const Value& v, std::uint8_t* out, const TextCodec& text);

// A blob descriptor for a value held in the leader only, or pointing to the .MB.
void EncodeBlobRef(const Field& f, const std::vector<std::uint8_t>& data, std::uint32_t mb_offset,
                   std::uint8_t* out);

// A graphic blob starts with 01 00 00 01 and the image's length (u32); its value is the image
// alone, as other readers show it. Data without that prefix is shown whole.
inline constexpr std::size_t kGraphicPrefix = 8;
bool HasGraphicPrefix(const std::vector<std::uint8_t>& data);

// The bytes of a blob value: text through the code page for memos; a formatted memo is binary.
std::vector<std::uint8_t> BlobBytes(const Field& f, const Value& v, const TextCodec& text,
                                    const std::string& where);
Value BlobValue(const Field& f, const std::vector<std::uint8_t>& data, const TextCodec& text,
                const std::string& where);

// Encoded key of a record: its first `key_fields` fields. Byte order is key order.
inline std::vector<std::uint8_t> KeyOf(const std::uint8_t* record, int key_width) {
  return {record, record + key_width};
}

}  // namespace pdx
